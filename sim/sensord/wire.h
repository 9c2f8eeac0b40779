// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The sensor daemon's view of its two pipes' records: 112-byte command
// records that it reads and 112-byte data packets that it writes, both
// little-endian at fixed byte offsets.
#ifndef BRELT_SIM_SENSORD_WIRE_H
#define BRELT_SIM_SENSORD_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace sensord {

constexpr size_t kRecordSize = 112;
using Record = std::array<uint8_t, kRecordSize>;

constexpr int32_t kCommandKind = 67;
constexpr int32_t kDataKind = 68;

constexpr uint16_t kEnable = 1;
constexpr uint16_t kSetDelay = 2;

struct Command {
    int32_t kind;
    uint16_t cmd;
    uint16_t handle;
    uint16_t value;
};

Command decode_command(const Record& rec);

// A data packet. The module reads kind, handle, values and status; the
// sequence number (bytes 4 to 7) lets whoever watches the stream see where
// packets were lost or cut. Every other byte is zero.
struct Packet {
    int32_t kind = kDataKind;
    uint32_t sequence = 0;
    int32_t handle = 0;
    float values[3] = {0, 0, 0};
    int8_t status = 0;
};

Record encode_packet(const Packet& p);

}  // namespace sensord

#endif
