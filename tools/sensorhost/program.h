// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the sensorhost program's modes share about running as a process:
// waiting for the end signals, and ending while the poll thread waits.
#ifndef BRELT_TOOLS_SENSORHOST_PROGRAM_H
#define BRELT_TOOLS_SENSORHOST_PROGRAM_H

#include <signal.h>

namespace sensorhost {

// Waits up to seconds (without limit when not positive) for one of the
// signals, which are blocked in every thread. False when one came, after
// saying so on stdout.
bool waitUnlessSignalled(const sigset_t& endSignals, double seconds);

// Ends the process with status while the poll thread still waits in the
// module's poll. With every sensor off nothing ends that wait but a signal,
// which the module would log as a failed poll; the device cannot be closed
// under a poll that runs either. So the process ends around it, as the
// platform's sensor service does, and the kernel closes the module's
// descriptors.
[[noreturn]] void exitWhilePolling(int status);

}  // namespace sensorhost

#endif
