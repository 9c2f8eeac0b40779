// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the fuzz targets share: start-up, a check that reports and aborts
// even when libFuzzer has sent stderr (where liblog prints) to /dev/null,
// the clock, and a byte reader for the inputs.
#ifndef BRELT_FUZZ_FUZZ_SUPPORT_H
#define BRELT_FUZZ_FUZZ_SUPPORT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "sens_channel.h"

namespace fuzz_support {

// A copy of stderr taken before libFuzzer (-close_fd_mask=2) discards it.
// Call from LLVMFuzzerInitialize.
inline int report_fd()
{
    static const int fd = dup(2);
    return fd;
}

[[noreturn]] inline void fail(const char* file, int line, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    dprintf(report_fd(), "%s:%d: check failed: %s\n", file, line, text);
    abort();
}

// What every target's LLVMFuzzerInitialize does first: keep the report
// descriptor, and refuse to run outside the test sandbox, since the code
// under test works on fixed paths (why says which).
inline void start(const char* why)
{
    report_fd();
    if (!testing_support::inside_sandbox()) {
        dprintf(report_fd(), "run inside scripts/sandbox.sh: %s\n", why);
        abort();
    }
}

// The monotonic clock in nanoseconds, as the drivers stamp events.
inline int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Reads an input front to back. Past its end, numbers read as 0 and byte
// runs come out short.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    uint8_t u8()
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }

    uint32_t le32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= uint32_t(u8()) << (8 * i);
        }
        return v;
    }

    // Points *run at up to n bytes and steps past them; returns how many.
    size_t bytes(size_t n, const uint8_t** run)
    {
        const size_t taken = n < left_ ? n : left_;
        *run = data_;
        data_ += taken;
        left_ -= taken;
        return taken;
    }

private:
    const uint8_t* data_;
    size_t left_;
};

}  // namespace fuzz_support

#define FUZZ_CHECK(cond)                                                  \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fuzz_support::fail(__FILE__, __LINE__, "%s", #cond);          \
        }                                                                 \
    } while (0)

#define FUZZ_CHECK_MSG(cond, ...)                                         \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fuzz_support::fail(__FILE__, __LINE__, __VA_ARGS__);          \
        }                                                                 \
    } while (0)

#endif
