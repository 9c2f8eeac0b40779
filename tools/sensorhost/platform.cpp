// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "platform.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "board.h"

namespace sensorhost {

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
    size_t at = 0;
    const size_t size = text.size();
    while (at < size && isspace((unsigned char)text[at])) {
        ++at;
    }
    const bool negative = at < size && text[at] == '-';
    at += at < size && (text[at] == '-' || text[at] == '+') ? 1 : 0;
    const size_t digits = at;
    // Saturates just past the largest index, whatever the leading zeros.
    uint64_t number = 0;
    while (at < size && isdigit((unsigned char)text[at])) {
        number = std::min<uint64_t>(number * 10 + uint64_t(text[at] - '0'), uint64_t(UINT32_MAX) + 1);
        ++at;
    }
    const bool anyDigit = at > digits;
    while (at < size && isspace((unsigned char)text[at])) {
        ++at;
    }
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(UINT32_MAX);
    if (!anyDigit || at != size || number > limit) {
        return false;
    }
    *index = uint32_t(negative ? 0 - number : number);
    return true;
}

bool readAttribute(const char* path, std::string* text)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // One byte more than an attribute may hold tells a longer file.
    char buffer[kAttributeMaxSize + 1];
    size_t size = 0;
    ssize_t got = 0;
    while (size < sizeof(buffer) && (got = read(fd, buffer + size, sizeof(buffer) - size)) != 0) {
        if (got < 0 && errno != EINTR) {
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        size += got > 0 ? size_t(got) : 0;
    }
    close(fd);
    if (size > kAttributeMaxSize) {
        errno = EFBIG;
        return false;
    }
    text->assign(buffer, size);
    return true;
}

}  // namespace sensorhost
