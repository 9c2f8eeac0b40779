// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sensorhost --check: whether the device gives the module what it needs.
#ifndef BRELT_TOOLS_SENSORHOST_CHECK_H
#define BRELT_TOOLS_SENSORHOST_CHECK_H

#include <string>

namespace sensorhost {

// Looks at everything the module needs, as the user the program runs as,
// without opening the poll device (which would switch the chip on): the
// module file, the proximity input device, the chip's sysfs files, the
// pipes' directory, the pipes and the daemon behind them. Prints one line
// per thing, saying what is wrong and what to do, then a summary. Returns
// the exit status: 0 when nothing needed is missing.
int runCheck(const std::string& modulePath);

// Why the sensor service's user could not open the proximity chip's
// "enable" file for reading and writing, as the module does, where sysfs
// allows it; "" when it could. Root gets through a file without read or
// write permission on the emulated chip's tmpfs, never on sysfs.
std::string chipSwitchProblem();

}  // namespace sensorhost

#endif
