// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "wire.h"

#include <string.h>

namespace sensord {

namespace {

uint32_t le32(const uint8_t* p)
{
    // Assembles the value byte by byte, so the result does not depend on the host's byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

Command decode_command(const Record& rec)
{
    // Command layout: kind at bytes 0–3, cmd at 8–9, handle at 10–11, value at 12–13. Every other
    // byte is ignored.
    return Command{int32_t(le32(&rec[0])), le16(&rec[8]), le16(&rec[10]), le16(&rec[12])};
}

Record encode_packet(const Packet& p)
{
    static_assert(sizeof(float) == 4, "packet values are IEEE 754 single precision");
    Record rec{};
    // Packet layout: kind at 0–3, sequence at 4–7, handle at 12–15, the three floats at 32–43 and
    // status at 44. Everything else stays zero from rec{}.
    put32(&rec[0], uint32_t(p.kind));
    put32(&rec[4], p.sequence);
    put32(&rec[12], uint32_t(p.handle));
    for (int i = 0; i < 3; ++i) {
        uint32_t bits;
        // memcpy takes the float's bit pattern without breaking aliasing rules.
        memcpy(&bits, &p.values[i], sizeof(bits));
        put32(&rec[32 + 4 * size_t(i)], bits);
    }
    rec[44] = uint8_t(p.status);
    return rec;
}

}  // namespace sensord
