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

// Why the sensor service's user could not switch the proximity chip through
// its "enable" file as sysfs allows it, or "" when it could. Root gets
// through a file without write permission on the emulated chip's tmpfs,
// never on sysfs.
std::string chipSwitchProblem();

}  // namespace sensorhost

#endif
