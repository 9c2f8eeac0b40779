// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Whole lifecycles of each driver, repeated: construct, switch on, feed and
// read events, change the rate, switch off, destroy. The fault tests run
// them to count descriptors, the memory check runs them under valgrind.
// Each returns "" or a description of the first thing that went wrong.
#ifndef BRELT_TESTS_LIFECYCLES_H
#define BRELT_TESTS_LIFECYCLES_H

#include <string>

#include "process.h"
#include "rig.h"

namespace testing_support {

// Needs the pipes' directory (SensDir); plays the sensor daemon itself through
// its own descriptors on both pipes.
std::string velsensor_lifecycles(int cycles);

// Needs the chip's sysfs files (ProximityChip) and its input device.
std::string proximity_lifecycles(int cycles, ProximityChip& chip, InputDevice& device);

}  // namespace testing_support

#endif
