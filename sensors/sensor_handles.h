// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The sensor handles the module publishes: each is its platform sensor type
// number less one.
#ifndef BRELT_SENSORS_SENSOR_HANDLES_H
#define BRELT_SENSORS_SENSOR_HANDLES_H

#define ACCELEROMETER_HANDLE 0
#define MAGNETIC_FIELD_HANDLE 1
#define ORIENTATION_HANDLE 2
#define PROXIMITY_HANDLE 7
#define ROTATION_VECTOR_HANDLE 10

#endif
