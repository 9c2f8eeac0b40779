// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The clocks as the code under test reads them. This executable defines
// clock_gettime(): exported like the rig's ioctl(), so that a module loaded
// with dlopen binds to it too, it forwards to the C library's but can make
// the monotonic clock coarse, as a board with a 32 kHz clock source has it,
// and step the wall clock this process sees. Both last while their object
// lives; without one the clocks are the machine's own.
#ifndef BRELT_TESTS_CLOCKS_H
#define BRELT_TESTS_CLOCKS_H

#include <stdint.h>

namespace testing_support {

// The monotonic clock advances in steps of this many nanoseconds.
class CoarseMonotonicClock {
public:
    explicit CoarseMonotonicClock(int64_t stepNs);
    ~CoarseMonotonicClock();
    CoarseMonotonicClock(const CoarseMonotonicClock&) = delete;
    CoarseMonotonicClock& operator=(const CoarseMonotonicClock&) = delete;
};

// The wall clock stepped by this many nanoseconds, back again at the end.
// With machine set (the test VM, whose kernel stamps input events itself;
// never on the host) the machine's own clock is stepped, else only the one
// this process reads.
class WallClockStep {
public:
    WallClockStep(int64_t stepNs, bool machine);
    ~WallClockStep();
    WallClockStep(const WallClockStep&) = delete;
    WallClockStep& operator=(const WallClockStep&) = delete;

private:
    const int64_t step_;
    const bool machine_;
};

// The wall clock in nanoseconds, as this process reads it.
int64_t wall_ns();

}  // namespace testing_support

#endif
