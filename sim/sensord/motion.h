// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the simulated daemon measures: a device lying still, face up, with
// gravity along its z axis, slowly turning clockwise (seen from above) in
// the earth's magnetic field.
#ifndef BRELT_SIM_SENSORD_MOTION_H
#define BRELT_SIM_SENSORD_MOTION_H

#include "wire.h"

namespace sensord {

// Azimuth advance of the slow turn: one full turn a minute.
constexpr double kTurnDegreesPerSecond = 6.0;
// Accuracy status of every value: high.
constexpr int8_t kStatusAccuracyHigh = 3;

// Name of a daemon handle the daemon serves, or null for one it does not.
const char* sensor_name(int handle);

// The packet for daemon handle at the given time since the daemon started;
// the sequence number is left 0. Accelerations are in units of standard
// gravity, the field in microtesla, angles in degrees, rates in rad/s.
Packet simulate(int handle, double seconds);

}  // namespace sensord

#endif
