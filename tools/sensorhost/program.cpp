// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "program.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace sensorhost {

bool waitUnlessSignalled(const sigset_t& endSignals, double seconds)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a wait cut short by another signal resumes with only the time
    // left instead of starting over.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        struct timespec left;
        struct timespec* timeout = nullptr;
        // When seconds is not positive, the timeout stays null and sigtimedwait waits without
        // limit.
        if (seconds > 0.0) {
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (ns <= 0) {
                return true;
            }
            // Example: 1.5 s left gives 1 s and 500000000 ns.
            left.tv_sec = time_t(ns / 1000000000LL);
            left.tv_nsec = long(ns % 1000000000LL);
            timeout = &left;
        }
        const int sig = sigtimedwait(&endSignals, nullptr, timeout);
        if (sig > 0) {
            printf("%s received\n", strsignal(sig));
            fflush(stdout);
            return false;
        }
        // EAGAIN means the timeout ran out, so the next pass finds the deadline passed and returns
        // true. EINTR retries. Any other error ends the wait as if it had run its full time.
        if (errno != EINTR && errno != EAGAIN) {
            return true;
        }
    }
}

void exitWhilePolling(int status)
{
    // _exit skips stdio's flush at exit, so buffered output is written here first.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace sensorhost
