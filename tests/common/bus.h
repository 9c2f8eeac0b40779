// A private dbus-daemon that behaves as the system bus, for one test or suite.
#ifndef BRELT_TESTS_BUS_H
#define BRELT_TESTS_BUS_H

#include <memory>
#include <string>

#include "process.h"

namespace testing_support {

// Starts dbus-daemon with a system-bus configuration listening on a socket
// in a fresh temporary directory, and points DBUS_SYSTEM_BUS_ADDRESS at it.
// The destructor kills the daemon, removes its files and restores the
// variable's previous value.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Ends the daemon now (as a bus that goes away would).
    void stop();

private:
    std::string dir_;
    std::string address_;
    std::unique_ptr<Child> daemon_;
    bool had_previous_ = false;
    std::string previous_;
};

}  // namespace testing_support

#endif
