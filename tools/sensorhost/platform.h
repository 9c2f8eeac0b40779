// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the sensors module expects of the device, fixed when it is built
// (board.h): the proximity chip's sysfs files and input device, and the
// directory of the sensor daemon's pipes.
#ifndef BRELT_TOOLS_SENSORHOST_PLATFORM_H
#define BRELT_TOOLS_SENSORHOST_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ProximityIndex.h"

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

// The proximity index in the text of "show", read as the module reads it
// (parseProximityIndex).
bool parseIndex(const std::string& text, uint32_t* index);

// The whole content of a sysfs attribute, as the module reads "show"; false
// with errno set when it cannot be opened or read, EFBIG when it holds more
// than an attribute may.
bool readAttribute(const char* path, std::string* text);

}  // namespace sensorhost

#endif
