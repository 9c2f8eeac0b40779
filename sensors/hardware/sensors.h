// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

/*
 * The platform's sensors records: the module and poll device a sensors
 * module exports, the sensor list rows and the event record.
 * Sizes and offsets are asserted below; the event is 104 bytes everywhere.
 */
#ifndef BRELT_HARDWARE_SENSORS_H
#define BRELT_HARDWARE_SENSORS_H

#include "hardware.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"

// VelSensor copies a daemon packet's handle into an event's type and compares it with these
// values, so daemon handles 1 to 11 are read as these types.
#define SENSOR_TYPE_ACCELEROMETER 1
#define SENSOR_TYPE_MAGNETIC_FIELD 2
#define SENSOR_TYPE_ORIENTATION 3
#define SENSOR_TYPE_GYROSCOPE 4
#define SENSOR_TYPE_LIGHT 5
#define SENSOR_TYPE_PRESSURE 6
#define SENSOR_TYPE_TEMPERATURE 7
#define SENSOR_TYPE_PROXIMITY 8
#define SENSOR_TYPE_GRAVITY 9
#define SENSOR_TYPE_LINEAR_ACCELERATION 10
#define SENSOR_TYPE_ROTATION_VECTOR 11

/* Standard gravity, m/s^2. */
#define GRAVITY_EARTH (9.80665f)

// The three floats read as x, y, z or as azimuth, pitch, roll through the anonymous union; status
// follows at offset 12, and the three reserved bytes pad the record to 16.
typedef struct sensors_vec_t {
    union {
        float v[3];
        struct {
            float x;
            float y;
            float z;
        };
        struct {
            float azimuth;
            float pitch;
            float roll;
        };
    };
    // Inside an event this byte lies at offset 36, the first byte of data[3], so writing
    // acceleration.status overlays that float; VelSensor writes it for every type but the rotation
    // vector.
    int8_t status;
    uint8_t reserved[3];
} sensors_vec_t;

// 104 bytes: four 32-bit words, the 64-bit timestamp at 16, a 64-byte union of 16 floats from 24
// to 88, and 16 reserved bytes up to 104.
typedef struct sensors_event_t {
    int32_t version;
    // The sensor's handle in the list; the poll context maps it to a driver's slot and drops
    // events of a sensor switched off while it collected.
    int32_t sensor;
    int32_t type;
    int32_t reserved0;
    // Nanoseconds of the monotonic clock; VelSensor keeps each sensor's stamps strictly
    // increasing.
    int64_t timestamp;
    union {
        float data[16];
        sensors_vec_t acceleration;
        sensors_vec_t magnetic;
        sensors_vec_t orientation;
        sensors_vec_t gyro;
        float temperature;
        float distance;
        float light;
        float pressure;
    };
    uint32_t reserved1[4];
} sensors_event_t;

// One row of the sensor list. On the 32-bit device W is 4, minDelay ends at 36, already a word
// boundary, so the row is 36 + 32 = 68 bytes; on a 64-bit host 44 rounds up to 48 and the row is
// 112.
typedef struct sensor_t {
    const char* name;
    const char* vendor;
    int version;
    int handle;
    int type;
    float maxRange;
    float resolution;
    float power;
    int32_t minDelay;
    void* reserved[8];
} sensor_t;

// Begins with its hw_module_t, so a pointer to one is a pointer to the other; 128 + 4 = 132 bytes
// on ARM.
struct sensors_module_t {
    struct hw_module_t common;
    int (*get_sensors_list)(struct sensors_module_t* module, const struct sensor_t** list);
};

// init_nusensors fills these pointers and hands back &device.common; as the device record lies at
// offset 0 of the poll context, the entry points cast that address back to the context.
struct sensors_poll_device_t {
    struct hw_device_t common;
    int (*activate)(struct sensors_poll_device_t* dev, int handle, int enabled);
    int (*setDelay)(struct sensors_poll_device_t* dev, int handle, int64_t ns);
    // Returns how many events it wrote, at most count, 0 for a count of 0, or a negative errno; a
    // negative count gives -EINVAL.
    int (*poll)(struct sensors_poll_device_t* dev, sensors_event_t* data, int count);
};

#ifdef __cplusplus
}
#endif

BRELT_LAYOUT(sizeof(sensors_vec_t) == 16);
BRELT_LAYOUT(offsetof(sensors_vec_t, v) == 0);
BRELT_LAYOUT(offsetof(sensors_vec_t, status) == 12);
BRELT_LAYOUT(offsetof(sensors_vec_t, reserved) == 13);

BRELT_LAYOUT(sizeof(sensors_event_t) == 104);
BRELT_LAYOUT(offsetof(sensors_event_t, version) == 0);
BRELT_LAYOUT(offsetof(sensors_event_t, sensor) == 4);
BRELT_LAYOUT(offsetof(sensors_event_t, type) == 8);
BRELT_LAYOUT(offsetof(sensors_event_t, reserved0) == 12);
BRELT_LAYOUT(offsetof(sensors_event_t, timestamp) == 16);
BRELT_LAYOUT(offsetof(sensors_event_t, data) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, acceleration) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, magnetic) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, orientation) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, gyro) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, temperature) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, distance) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, light) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, pressure) == 24);
BRELT_LAYOUT(offsetof(sensors_event_t, reserved1) == 88);

BRELT_LAYOUT(offsetof(sensor_t, name) == 0);
BRELT_LAYOUT(offsetof(sensor_t, vendor) == BRELT_W);
BRELT_LAYOUT(offsetof(sensor_t, version) == 2 * BRELT_W);
BRELT_LAYOUT(offsetof(sensor_t, handle) == 2 * BRELT_W + 4);
BRELT_LAYOUT(offsetof(sensor_t, type) == 2 * BRELT_W + 8);
BRELT_LAYOUT(offsetof(sensor_t, maxRange) == 2 * BRELT_W + 12);
BRELT_LAYOUT(offsetof(sensor_t, resolution) == 2 * BRELT_W + 16);
BRELT_LAYOUT(offsetof(sensor_t, power) == 2 * BRELT_W + 20);
BRELT_LAYOUT(offsetof(sensor_t, minDelay) == 2 * BRELT_W + 24);
/* reserved follows minDelay at the next word boundary. */
BRELT_LAYOUT(offsetof(sensor_t, reserved) == ((2 * BRELT_W + 28 + BRELT_W - 1) / BRELT_W) * BRELT_W);
BRELT_LAYOUT(sizeof(sensor_t) == offsetof(sensor_t, reserved) + 8 * BRELT_W);

BRELT_LAYOUT(offsetof(struct sensors_module_t, common) == 0);
BRELT_LAYOUT(offsetof(struct sensors_module_t, get_sensors_list) == sizeof(hw_module_t));
BRELT_LAYOUT(sizeof(struct sensors_module_t) == sizeof(hw_module_t) + BRELT_W);
BRELT_LAYOUT(offsetof(struct sensors_poll_device_t, common) == 0);
BRELT_LAYOUT(offsetof(struct sensors_poll_device_t, activate) == sizeof(hw_device_t));
BRELT_LAYOUT(offsetof(struct sensors_poll_device_t, setDelay) == sizeof(hw_device_t) + BRELT_W);
BRELT_LAYOUT(offsetof(struct sensors_poll_device_t, poll) == sizeof(hw_device_t) + 2 * BRELT_W);
BRELT_LAYOUT(sizeof(struct sensors_poll_device_t) == sizeof(hw_device_t) + 3 * BRELT_W);
#if defined(__arm__)
BRELT_LAYOUT(sizeof(sensor_t) == 68);
BRELT_LAYOUT(sizeof(struct sensors_poll_device_t) == 76);
BRELT_LAYOUT(sizeof(struct sensors_module_t) == 132);
#endif

#endif
