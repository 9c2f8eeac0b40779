// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "clocks.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <stdexcept>

namespace testing_support {

namespace {

// Nanoseconds the monotonic clock is rounded down to; zero or less leaves it alone. It is atomic
// because clock_gettime() may run on any thread.
std::atomic<int64_t> monotonicStep{0};
// Sum of the steps of every live in-process WallClockStep, added to each CLOCK_REALTIME read;
// nested steps add up and are taken off again one by one.
std::atomic<int64_t> wallStep{0};

int64_t nanoseconds(const struct timespec& t)
{
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct timespec timespec_of(int64_t ns)
{
    struct timespec t;
    t.tv_sec = time_t(ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}

// Steps the machine's wall clock.
void step_machine(int64_t ns)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        throw std::runtime_error("cannot read the wall clock");
    }
    // The reading went through the override below, so it already holds wallStep; taking that off
    // gives the machine's real time before adding ns. With an in-process step of 5 s live, a
    // machine step of 1 s sets real time plus 1 s, not plus 6 s.
    const struct timespec then = timespec_of(nanoseconds(now) - wallStep + ns);
    if (clock_settime(CLOCK_REALTIME, &then) != 0) {
        throw std::runtime_error("cannot set the wall clock");
    }
}

}  // namespace

CoarseMonotonicClock::CoarseMonotonicClock(int64_t stepNs)
{
    // This overwrites rather than nests: a second object replaces the step, and the first one's
    // destructor then turns coarseness off for both.
    monotonicStep = stepNs;
}

CoarseMonotonicClock::~CoarseMonotonicClock()
{
    monotonicStep = 0;
}

WallClockStep::WallClockStep(int64_t stepNs, bool machine) : step_(stepNs), machine_(machine)
{
    if (machine_) {
        step_machine(step_);
    } else {
        wallStep += step_;
    }
}

WallClockStep::~WallClockStep()
{
    if (machine_) {
        // The undo steps back from the time it is now, so time that passed while the step was live
        // is kept.
        step_machine(-step_);
    } else {
        wallStep -= step_;
    }
}

int64_t wall_ns()
{
    struct timespec t;
    // This reads through the override, so any in-process step is included.
    clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

}  // namespace testing_support

// The process's clock_gettime(): the C library's (or a sanitizer's
// interceptor), the monotonic clock rounded down to the coarse step and the
// wall clock moved by the step, while a test asks for them.
extern "C" int clock_gettime(clockid_t clock, struct timespec* t) noexcept
{
    using ClockFn = int (*)(clockid_t, struct timespec*);
    // Resolved once, on the first call, to the next definition after this executable's own. Static
    // initialisation makes this safe if the first calls race.
    static const ClockFn next = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    // A failed read is passed back untouched, with no adjustment.
    const int result = next(clock, t);
    if (result != 0) {
        return result;
    }
    if (clock == CLOCK_MONOTONIC) {
        const int64_t step = testing_support::monotonicStep;
        if (step > 0) {
            // For example, with a step of 1000000 ns, a reading of 5002500000 ns loses 500000 and
            // becomes 5002000000.
            const int64_t ns = testing_support::nanoseconds(*t);
            *t = testing_support::timespec_of(ns - ns % step);
        }
    } else if (clock == CLOCK_REALTIME) {
        const int64_t step = testing_support::wallStep;
        // The test is != 0 rather than > 0 because a step may move the wall clock backwards.
        if (step != 0) {
            *t = testing_support::timespec_of(testing_support::nanoseconds(*t) + step);
        }
    }
    return result;
}
