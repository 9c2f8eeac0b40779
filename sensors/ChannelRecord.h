// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The fixed-size records exchanged with the sensor daemon through its two
// named pipes: command records going out, data packets coming back. Both are
// 112 bytes, little-endian, and are built and read byte by byte at fixed
// offsets so that neither host padding nor host byte order can change them.
#ifndef BRELT_SENSORS_CHANNELRECORD_H
#define BRELT_SENSORS_CHANNELRECORD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

constexpr size_t CHANNEL_RECORD_SIZE = 112;
static_assert(sizeof(float) == 4, "packet values are IEEE 754 single precision");

constexpr int32_t REC_COMMAND = 67;
constexpr int32_t REC_DATA = 68;

constexpr uint16_t CMD_ENABLE = 1;
constexpr uint16_t CMD_SET_DELAY = 2;

namespace channel_record {

// Field offsets shared by both records.
constexpr size_t KIND_OFFSET = 0;
// Command record.
constexpr size_t CMD_OFFSET = 8;
constexpr size_t CMD_HANDLE_OFFSET = 10;
constexpr size_t CMD_VALUE_OFFSET = 12;
// Data packet.
constexpr size_t DATA_HANDLE_OFFSET = 12;
constexpr size_t DATA_VALUES_OFFSET = 32;
constexpr size_t DATA_STATUS_OFFSET = 44;

inline void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

inline uint32_t getLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Fills rec with a command record; every reserved byte is zero.
inline void encodeCommand(uint8_t (&rec)[CHANNEL_RECORD_SIZE], uint16_t cmd, uint16_t handle,
                          uint16_t value)
{
    memset(rec, 0, sizeof(rec));
    putLe32(rec + KIND_OFFSET, uint32_t(REC_COMMAND));
    putLe16(rec + CMD_OFFSET, cmd);
    putLe16(rec + CMD_HANDLE_OFFSET, handle);
    putLe16(rec + CMD_VALUE_OFFSET, value);
}

inline int32_t recordKind(const uint8_t (&rec)[CHANNEL_RECORD_SIZE])
{
    return int32_t(getLe32(rec + KIND_OFFSET));
}

inline int32_t packetHandle(const uint8_t (&rec)[CHANNEL_RECORD_SIZE])
{
    return int32_t(getLe32(rec + DATA_HANDLE_OFFSET));
}

// Value i (0 to 2) of a data packet, an IEEE 754 single-precision number.
inline float packetValue(const uint8_t (&rec)[CHANNEL_RECORD_SIZE], int i)
{
    const uint32_t bits = getLe32(rec + DATA_VALUES_OFFSET + 4 * size_t(i));
    float v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

inline int8_t packetStatus(const uint8_t (&rec)[CHANNEL_RECORD_SIZE])
{
    return int8_t(rec[DATA_STATUS_OFFSET]);
}

}  // namespace channel_record

#endif
