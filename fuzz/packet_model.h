// The fused sensors' data packets as the fuzz targets expect the driver to
// convert them, spelled out from the conversion table independently of the
// driver's code.
#ifndef BRELT_FUZZ_PACKET_MODEL_H
#define BRELT_FUZZ_PACKET_MODEL_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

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

// Fills *e with the event the driver must produce from the whole packet at
// p. False when it must produce none (return 0 and leave *e as it was):
// only the sensors of the list, daemon handles 1, 2, 3 and 11, give events.
inline bool expected_event(const uint8_t* p, sensors_event_t* e)
{
    const int32_t handle = le_int(p + 12);
    if (handle != 1 && handle != 2 && handle != 3 && handle != 11) {
        return false;
    }
    // Whatever the driver does not set is zero.
    memset(e, 0, sizeof(*e));
    e->version = sizeof(sensors_event_t);
    e->sensor = handle - 1;
    e->type = handle;
    for (int i = 0; i < 3; ++i) {
        const float v = le_float(p + 32 + 4 * i);
        e->data[i] = handle == 1 ? v * 9.80665f : v;
    }
    if (handle != 11) {
        e->acceleration.status = int8_t(p[44]);
    }
    return true;
}

// Where the driver must find whole packets in the data stream, from the
// bytes alone, whatever pieces they came in and whenever it read them:
// - a packet begins where four bytes read 68 (little-endian);
// - it was cut short when another one visibly begins 1 to 96 bytes into it:
//   68 again and, 12 bytes further on, a 32-bit handle 1 to 12; the search
//   goes on from there;
// - after a packet taken whole at offset a, the next one may begin from
//   a + 97 on (a packet's last 15 bytes cannot show a whole beginning).
class PacketStream {
public:
    void append(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    size_t size() const { return bytes_.size(); }
    const uint8_t* at(size_t offset) const { return bytes_.data() + offset; }

    // Offset of the next packet to be taken, when all of it has been
    // written; -1 while the bytes written do not hold it yet.
    long next()
    {
        for (size_t a = from_; a + 4 <= bytes_.size(); ++a) {
            from_ = a;
            if (le_int(at(a)) != 68) {
                continue;
            }
            size_t inner = 1;
            while (inner <= 96 && a + inner + 16 <= bytes_.size() && !begins(a + inner)) {
                ++inner;
            }
            if (inner <= 96 && a + inner + 16 <= bytes_.size()) {
                a += inner - 1;
                continue;
            }
            return a + kPacketSize <= bytes_.size() ? long(a) : -1;
        }
        return -1;
    }

    // The packet at offset a was taken.
    void taken(size_t a) { from_ = a + 97; }
    // A new driver starts reading the stream at offset a.
    void restart(size_t a) { from_ = a; }

private:
    bool begins(size_t a) const
    {
        const int32_t handle = le_int(at(a + 12));
        return le_int(at(a)) == 68 && handle >= 1 && handle <= 12;
    }

    std::vector<uint8_t> bytes_;
    size_t from_ = 0;
};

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
