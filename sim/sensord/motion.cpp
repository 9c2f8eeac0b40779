// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "motion.h"

#include <math.h>

namespace sensord {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStandardGravity = 9.80665;
// Earth's field at mid northern latitudes, in microtesla: the horizontal
// part points north, the vertical part down into the ground.
constexpr double kFieldNorth = 22.0;
constexpr double kFieldDown = 42.0;

}  // namespace

const char* sensor_name(int handle)
{
    switch (handle) {
    case 1:
        return "accelerometer";
    case 2:
        return "magnetic field";
    case 3:
        return "orientation";
    case 4:
        return "gyroscope";
    case 9:
        return "gravity";
    case 10:
        return "linear acceleration";
    case 11:
        return "rotation vector";
    default:
        return nullptr;
    }
}

Packet simulate(int handle, double seconds)
{
    const double azimuth = fmod(kTurnDegreesPerSecond * seconds, 360.0);
    const double a = azimuth * kPi / 180.0;
    Packet p;
    p.handle = handle;
    p.status = kStatusAccuracyHigh;
    double v[3] = {0, 0, 0};
    switch (handle) {
    case 1:
        v[2] = 1.0;
        break;
    case 2:
        // North seen from a device whose y axis points at the azimuth.
        v[0] = -kFieldNorth * sin(a);
        v[1] = kFieldNorth * cos(a);
        v[2] = -kFieldDown;
        break;
    case 3:
        v[0] = azimuth;
        break;
    case 4:
        // A clockwise turn is a negative rotation about the upward z axis.
        v[2] = -kTurnDegreesPerSecond * kPi / 180.0;
        break;
    case 9:
        v[2] = kStandardGravity;
        break;
    case 11:
    {
        // Vector part of the rotation by -azimuth about z, taken within
        // half a turn so that the implied scalar part is not negative.
        const double turn = azimuth > 180.0 ? 2 * kPi - a : -a;
        v[2] = sin(turn / 2);
        break;
    }
    default:
        break;
    }
    for (int i = 0; i < 3; ++i) {
        p.values[i] = float(v[i]);
    }
    return p;
}

}  // namespace sensord
