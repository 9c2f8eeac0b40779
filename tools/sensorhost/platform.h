// What the sensors module expects of the device, fixed when it is built:
// the proximity chip's sysfs files and input device, and the directory of
// the sensor daemon's pipes.
#ifndef BRELT_TOOLS_SENSORHOST_PLATFORM_H
#define BRELT_TOOLS_SENSORHOST_PLATFORM_H

#include <string>

namespace sensorhost {

extern const char kChipDir[];
extern const char kChipName[];
extern const char kChipEnable[];
extern const char kChipShow[];
extern const char kInputDir[];
extern const char kInputName[];
extern const char kPipeDir[];
extern const char kCommandPipe[];
extern const char kDataPipe[];

// The distance of one step of the proximity index, in centimetres: index 1
// (far) is the sensor's maximum range.
constexpr float kCmPerIndex = 9.0f;

// The proximity index in the text of "show", read as the module reads it:
// decimal, signed or not, within 32 bits, spaces and a line end after it.
bool parseIndex(const std::string& text, long long* index);

// The file's first line (at most 31 bytes, as the module reads "show"), or
// false with errno set.
bool readFirstLine(const char* path, std::string* line);

}  // namespace sensorhost

#endif
