// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A private dbus-daemon that behaves as the system bus, for one test or suite.
#ifndef BRELT_TESTS_BUS_H
#define BRELT_TESTS_BUS_H

#include <dbus/dbus.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace testing_support {

// How a private bus decides who may do what.
struct BusPolicy {
    // Empty: every user may own, send and receive everything. Otherwise the
    // dbus package's own system policy (/usr/share/dbus-1/system.conf,
    // which denies owning names and method calls by default), with these
    // files (name, text) alone in the system.d it includes.
    std::vector<std::pair<std::string, std::string>> system_d;
    // Elements added at the end of the permissive configuration (<limit>,
    // <policy>: later rules win).
    std::string extra;
};

// Starts dbus-daemon with a system-bus configuration listening on a socket
// in a fresh temporary directory, and points DBUS_SYSTEM_BUS_ADDRESS at it.
// The destructor kills the daemon, removes its files and restores the
// variable's previous value. The directory and socket are open to every
// user, so that a program run as another user can connect.
class PrivateBus {
public:
    explicit PrivateBus(const BusPolicy& policy = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // The bus's own temporary directory (removed with the bus).
    const std::string& dir() const { return dir_; }
    // Kills the daemon now, as a bus that crashes goes away: its clients
    // just lose their connections.
    void stop();
    // Sends sig to the daemon: SIGSTOP makes a bus that reads and answers
    // nobody, SIGCONT brings it back.
    void signal(int sig) { daemon_->signal(sig); }

private:
    std::string dir_;
    std::string address_;
    std::unique_ptr<Child> daemon_;
    bool had_previous_ = false;
    std::string previous_;
};

// A bare libdbus client of the bus in DBUS_SYSTEM_BUS_ADDRESS: its own
// private connection, closed by the destructor.
class BusClient {
public:
    BusClient();
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    DBusConnection* get() const { return connection_; }
    std::string unique_name() const;
    // Waits until the bus has handled everything this client sent before.
    void sync();

private:
    DBusConnection* connection_ = nullptr;
};

}  // namespace testing_support

#endif
