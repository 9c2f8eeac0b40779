// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The proximity chip's index as its sysfs attribute "show" holds it. The
// module reads it at each switch-on, and the bring-up tool checks a device
// for it: both read the file and its index here, so that they read them
// alike.
#ifndef BRELT_SENSORS_PROXIMITYINDEX_H
#define BRELT_SENSORS_PROXIMITYINDEX_H

#include <ctype.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

// The most a sysfs attribute holds: a page.
constexpr size_t kSysfsAttributeMaxSize = 4096;

// Reads the whole attribute open on fd into text, which has room for
// kSysfsAttributeMaxSize + 1 bytes: one more than an attribute may hold
// tells a longer file. 0 and the size read, or an errno value: EFBIG for a
// longer file.
inline int readSysfsAttribute(int fd, char* text, size_t* size)
{
    *size = 0;
    while (*size <= kSysfsAttributeMaxSize) {
        const ssize_t got = read(fd, text + *size, kSysfsAttributeMaxSize + 1 - *size);
        if (got == 0) {
            break;
        }
        if (got < 0 && errno != EINTR) {
            return errno;
        }
        *size += got > 0 ? size_t(got) : 0;
    }
    return *size > kSysfsAttributeMaxSize ? EFBIG : 0;
}

// Decimal text with white space around it, such as "1\n" or "1\r\n", any
// number of leading zeros; the index is the value an ABS_DISTANCE event
// carries: a 32-bit number, written signed or unsigned. False for anything
// else.
inline bool parseProximityIndex(const char* text, size_t size, uint32_t* index)
{
    size_t at = 0;
    while (at < size && isspace((unsigned char)text[at])) {
        ++at;
    }
    const bool negative = at < size && text[at] == '-';
    at += at < size && (text[at] == '-' || text[at] == '+') ? 1 : 0;
    const size_t digits = at;
    // Saturates just past the largest index, whatever the leading zeros.
    uint64_t number = 0;
    while (at < size && isdigit((unsigned char)text[at])) {
        number = std::min<uint64_t>(number * 10 + uint64_t(text[at] - '0'), uint64_t(UINT32_MAX) + 1);
        ++at;
    }
    const bool anyDigit = at > digits;
    while (at < size && isspace((unsigned char)text[at])) {
        ++at;
    }
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(UINT32_MAX);
    if (!anyDigit || at != size || number > limit) {
        return false;
    }
    *index = uint32_t(negative ? 0 - number : number);
    return true;
}

#endif
