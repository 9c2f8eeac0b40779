// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "board.h"

namespace sensorhost {

// These paths and names come from board.h macros, so they are fixed when the tool is built.
const char kChipDir[] = BRELT_CHIP_SYSFS_DIR;
const char kChipName[] = BRELT_CHIP_NAME_PATH;
const char kChipEnable[] = BRELT_CHIP_ENABLE_PATH;
const char kChipShow[] = BRELT_CHIP_SHOW_PATH;
const char kInputDir[] = "/dev/input";
const char kInputName[] = BRELT_PROXIMITY_INPUT_NAME;
const char kPipeDir[] = BRELT_SENSORS_PIPE_DIR;
const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;

bool parseIndex(const std::string& text, uint32_t* index)
{
    // Hands over the string's bytes together with its length, so the text need not end in a NUL.
    return parseProximityIndex(text.data(), text.size(), index);
}

bool readAttribute(const char* path, std::string* text)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[kSysfsAttributeMaxSize + 1];
    size_t size;
    const int err = readSysfsAttribute(fd, buffer, &size);
    // The descriptor is closed before the result is looked at, so it is released on both paths.
    close(fd);
    if (err != 0) {
        // This is set after close, which may change errno itself, so the caller sees the read's
        // own error.
        errno = err;
        return false;
    }
    text->assign(buffer, size);
    return true;
}

}  // namespace sensorhost
