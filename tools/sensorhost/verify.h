// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sensorhost --verify: the platform's sensor-test rules, applied to the
// module on this device.
#ifndef BRELT_TOOLS_SENSORHOST_VERIFY_H
#define BRELT_TOOLS_SENSORHOST_VERIFY_H

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

namespace sensorhost {

struct VerifyOptions {
    std::string module;
    // How long each sensor is measured, alone and then with the others: at
    // the default rate 120 events, of which 1 % may follow a gap.
    double seconds = 12.0;
    // The rate of every continuous sensor; 0 lets each have its own.
    double rate = 0.0;
    // The device lies still: the accelerometer must read standard gravity.
    bool atRest = false;
    // The sensors to verify, by handle, each with its rate (0: as above);
    // none means the whole list.
    std::vector<std::pair<int, double>> sensors;
};

// Loads the module, opens the device as the sensor service does (every
// sensor off), then switches each sensor on alone at its rate, measures it,
// switches it off, and does the same with all of them together. Prints one
// table of every rule with its figure, limit and result, then a summary.
// Returns the exit status (0 only when every rule holds); ends the process
// itself once the device is open. A signal of endSignals ends the run early.
int runVerify(const VerifyOptions& options, const sigset_t& endSignals);

}  // namespace sensorhost

#endif
