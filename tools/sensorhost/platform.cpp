#include "platform.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace sensorhost {

#define BRELT_CHIP_DIR "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044"
#define BRELT_PIPE_DIR "/data/misc/sens"

const char kChipDir[] = BRELT_CHIP_DIR;
const char kChipName[] = BRELT_CHIP_DIR "/name";
const char kChipEnable[] = BRELT_CHIP_DIR "/enable";
const char kChipShow[] = BRELT_CHIP_DIR "/show";
const char kInputDir[] = "/dev/input";
const char kInputName[] = "proximity";
const char kPipeDir[] = BRELT_PIPE_DIR;
const char kCommandPipe[] = BRELT_PIPE_DIR "/fifo_cmd";
const char kDataPipe[] = BRELT_PIPE_DIR "/fifo_dat";

bool parseIndex(const std::string& text, long long* index)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = strtoll(start, &end, 10);
    const bool ranged = errno != ERANGE && number >= INT32_MIN && number <= int64_t(UINT32_MAX);
    if (end == start || !ranged) {
        return false;
    }
    while (*end == ' ' || *end == '\t' || *end == '\n') {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    *index = number;
    return true;
}

bool readFirstLine(const char* path, std::string* line)
{
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char text[32];
    errno = 0;
    const bool got = fgets(text, sizeof(text), file) != nullptr;
    const int err = errno;
    fclose(file);
    errno = err;
    if (got) {
        *line = text;
    }
    return got;
}

}  // namespace sensorhost
