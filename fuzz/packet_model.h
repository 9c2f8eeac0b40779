// The fused sensors' data packets as the fuzz targets expect the driver to
// convert them, spelled out from the conversion table independently of the
// driver's code.
#ifndef BRELT_FUZZ_PACKET_MODEL_H
#define BRELT_FUZZ_PACKET_MODEL_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_support.h"
#include "hardware/sensors.h"

namespace fuzz_support {

constexpr size_t kPacketSize = 112;

inline int32_t le_int(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

inline float le_float(const uint8_t* p)
{
    const uint32_t bits = uint32_t(le_int(p));
    float v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

// Fills the event the driver must produce from the packet at p into *e,
// which holds what the caller's array held. False when the driver must
// return 0 (it may still have written version, sensor and timestamp).
inline bool expected_event(const uint8_t* p, sensors_event_t* e)
{
    // The event's sensor field for daemon handles 1 to 11; -1 elsewhere.
    static const int32_t kSensorOfHandle[11] = {0, 1, 2, 3, -1, -1, -1, -1, 8, 9, 10};
    if (le_int(p) != 68) {
        return false;
    }
    const int32_t handle = le_int(p + 12);
    e->version = sizeof(sensors_event_t);
    e->sensor = handle >= 1 && handle <= 11 ? kSensorOfHandle[handle - 1] : -1;
    if (handle < 1 || handle > 12) {
        return false;
    }
    e->type = handle == 12 ? 3 : handle;
    const int values = handle >= 5 && handle <= 8 ? 1 : 3;
    for (int i = 0; i < values; ++i) {
        const float v = le_float(p + 32 + 4 * i);
        e->data[i] = handle == 1 ? v * 9.80665f : v;
    }
    if (handle <= 4 || handle == 12) {
        e->acceleration.status = int8_t(p[44]);
    }
    return true;
}

// Compares two events byte for byte, except that NaN values match any NaN
// (the scaling may give another payload).
inline void same_event(const sensors_event_t& got, const sensors_event_t& want)
{
    for (int i = 0; i < 16; ++i) {
        if (isnan(got.data[i]) && isnan(want.data[i])) {
            continue;
        }
        FUZZ_CHECK_MSG(memcmp(&got.data[i], &want.data[i], sizeof(float)) == 0, "data[%d] is %a, expected %a", i,
                       double(got.data[i]), double(want.data[i]));
    }
    sensors_event_t a = got;
    sensors_event_t b = want;
    memset(a.data, 0, sizeof(a.data));
    memset(b.data, 0, sizeof(b.data));
    a.acceleration.status = got.acceleration.status;
    b.acceleration.status = want.acceleration.status;
    FUZZ_CHECK_MSG(memcmp(&a, &b, sizeof(a)) == 0, "event: version %d sensor %d type %d status %d", got.version,
                   got.sensor, got.type, got.acceleration.status);
}

}  // namespace fuzz_support

#endif
