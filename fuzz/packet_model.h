// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The fused sensors' data packets as the fuzz targets expect the driver to
// convert them, spelled out from the conversion table independently of the
// driver's code.
#ifndef BRELT_FUZZ_PACKET_MODEL_H
#define BRELT_FUZZ_PACKET_MODEL_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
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

// Where the driver must find packets in the data stream, from the bytes
// and the pieces in which it reads them. A readEvents call reads at most
// twice, each time what the pipe holds up to the rest of a packet (112
// bytes less those held), and stops once it has a packet, when the pipe
// runs empty, or after the second read:
// - in step (at first, after a packet taken with nothing kept, and where the
//   pipe ran empty with nothing held), a read of 112 bytes whose first four
//   read 68 (little-endian) is a packet, whatever else it holds;
// - otherwise bytes where no packet may begin (the four there, or as many as
//   have been read, are not those of 68) are dropped up to the next place
//   where one may; a beginning with another one visibly 1 to 96 bytes in
//   (68 again and, 12 bytes further on, a 32-bit handle 1 to 12) is dropped
//   up to that one, which is then only a guessed beginning; 112 bytes held
//   are a packet, and its bytes from the first place at offset 97 or later
//   where one may begin are held on, as a guessed beginning;
// - when the pipe runs empty, a guessed beginning held is dropped.
class PacketStream {
public:
    void append(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
    size_t size() const { return bytes_.size(); }
    const uint8_t* at(size_t offset) const { return bytes_.data() + offset; }
    // How far the driver has read.
    size_t consumed() const { return end_; }

    // One readEvents call, with all bytes appended in the pipe: the offset
    // of the packet it takes, or -1.
    long read()
    {
        for (int reads = 0; reads < 2; ++reads) {
            const size_t wanted = kPacketSize - (end_ - start_);
            const size_t got = std::min(wanted, bytes_.size() - end_);
            if (got == 0) {
                emptied();
                return -1;
            }
            end_ += got;
            if (inStep_ && got == kPacketSize && le_int(at(start_)) == 68) {
                const size_t packet = start_;
                start_ = end_;
                return long(packet);
            }
            inStep_ = false;
            settle();
            if (end_ - start_ == kPacketSize) {
                return take();
            }
            if (got < wanted) {
                emptied();
                return -1;
            }
        }
        return -1;
    }

    // A new driver starts reading where the last one left the pipe.
    void restart()
    {
        start_ = end_;
        inStep_ = true;
        guessed_ = false;
    }

private:
    bool may_begin(size_t a) const
    {
        static const uint8_t head[4] = {68, 0, 0, 0};
        return memcmp(at(a), head, std::min<size_t>(4, end_ - a)) == 0;
    }

    bool begins(size_t a) const
    {
        const int32_t handle = le_int(at(a + 12));
        return le_int(at(a)) == 68 && handle >= 1 && handle <= 12;
    }

    void settle()
    {
        for (;;) {
            if (start_ < end_ && !may_begin(start_)) {
                do {
                    ++start_;
                } while (start_ < end_ && !may_begin(start_));
                guessed_ = false;
                continue;
            }
            size_t inner = 1;
            while (inner <= 96 && start_ + inner + 16 <= end_ && !begins(start_ + inner)) {
                ++inner;
            }
            if (inner > 96 || start_ + inner + 16 > end_) {
                return;
            }
            start_ += inner;
            guessed_ = true;
        }
    }

    long take()
    {
        const size_t packet = start_;
        start_ = packet + 97;
        while (start_ < end_ && !may_begin(start_)) {
            ++start_;
        }
        guessed_ = start_ < end_;
        inStep_ = start_ == end_;
        return long(packet);
    }

    void emptied()
    {
        if (guessed_) {
            start_ = end_;
        }
        guessed_ = false;
        if (start_ == end_) {
            inStep_ = true;
        }
    }

    std::vector<uint8_t> bytes_;
    // The bytes held run from start_ to end_.
    size_t start_ = 0;
    size_t end_ = 0;
    bool inStep_ = true;
    bool guessed_ = false;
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
