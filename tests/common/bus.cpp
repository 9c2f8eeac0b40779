// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "bus.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

namespace testing_support {

namespace {

const char bus_variable[] = "DBUS_SYSTEM_BUS_ADDRESS";

const char stock_system_config[] = "/usr/share/dbus-1/system.conf";

// Replaces the one match of element in text; throws when there is none, so
// that a changed stock file is noticed rather than half run.
void replace_once(std::string& text, const std::string& element, const std::string& by)
{
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(element))) {
        throw std::runtime_error(std::string(stock_system_config) + " has no " + element);
    }
    text = found.prefix().str() + by + found.suffix().str();
}

// The stock system configuration with only what a private bus needs changed:
// its own socket, no user to switch to, no fork and pid file (run with
// --nofork), no service activation, and the test's own system.d in place
// of every included file and folder.
std::string stock_config_text(const std::string& socket, const std::string& system_d)
{
    std::ifstream in(stock_system_config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        throw std::runtime_error(std::string("can't read ") + stock_system_config);
    }
    replace_once(text, "<user>[^<]*</user>", "");
    replace_once(text, "<fork/>", "");
    replace_once(text, "<pidfile>[^<]*</pidfile>", "");
    replace_once(text, "<standard_system_servicedirs/>", "");
    replace_once(text, "<servicehelper>[^<]*</servicehelper>", "");
    replace_once(text, "<listen>[^<]*</listen>", "<listen>unix:path=" + socket + "</listen>");
    replace_once(text, "<includedir>system.d</includedir>", "<includedir>" + system_d + "</includedir>");
    replace_once(text, "<includedir>/etc/dbus-1/system.d</includedir>", "");
    replace_once(text, "<include ignore_missing=\"yes\">/etc/dbus-1/system.conf</include>", "");
    replace_once(text, "<include ignore_missing=\"yes\">/etc/dbus-1/system-local.conf</include>", "");
    return text;
}

std::string config_text(const std::string& socket, const std::string& extra)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + socket + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           // Room for a few thousand calls awaiting their answers at once
           // (the system bus's own limit is 128 per connection).
           "  <limit name=\"max_replies_per_connection\">10000</limit>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n" +
           extra + "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus(const BusPolicy& policy)
{
    char dir[] = "/tmp/bus-XXXXXX";
    if (!mkdtemp(dir)) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = dir;
    chmod(dir_.c_str(), 0755);
    const std::string config = dir_ + "/bus.conf";
    try {
        if (policy.system_d.empty()) {
            std::ofstream(config) << config_text(dir_ + "/socket", policy.extra);
        } else {
            const std::string system_d = dir_ + "/system.d";
            std::filesystem::create_directory(system_d);
            for (const auto& [name, text] : policy.system_d) {
                std::ofstream(system_d + "/" + name) << text;
            }
            std::ofstream(config) << stock_config_text(dir_ + "/socket", system_d);
        }
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    if (!daemon_->wait_out("\n")) {
        const std::string err = daemon_->err();
        daemon_.reset();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("dbus-daemon did not start: " + err);
    }
    address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
    if (const char* previous = getenv(bus_variable)) {
        had_previous_ = true;
        previous_ = previous;
    }
    setenv(bus_variable, address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (had_previous_) {
        setenv(bus_variable, previous_.c_str(), 1);
    } else {
        unsetenv(bus_variable);
    }
}

void PrivateBus::stop()
{
    if (daemon_) {
        daemon_->signal(SIGKILL);
        daemon_->wait_exit();
        daemon_.reset();
    }
}

}  // namespace testing_support

namespace testing_support {

BusClient::BusClient()
{
    DBusError error;
    dbus_error_init(&error);
    // libdbus reads the bus's address once per process, and each test has
    // its own bus: connect to the address of now.
    const char* address = getenv(bus_variable);
    connection_ = dbus_connection_open_private(address ? address : "", &error);
    if (connection_ && !dbus_bus_register(connection_, &error)) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    if (!connection_) {
        const std::string text = error.message ? error.message : "";
        dbus_error_free(&error);
        throw std::runtime_error("can't connect to the bus: " + text);
    }
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
}

BusClient::~BusClient()
{
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

std::string BusClient::unique_name() const
{
    const char* name = dbus_bus_get_unique_name(connection_);
    return name ? name : "";
}

void BusClient::sync()
{
    // The bus handles one connection's messages in order, so its answer to
    // this call comes after everything sent before it was delivered.
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, call, -1, nullptr);
    dbus_message_unref(call);
    if (reply) {
        dbus_message_unref(reply);
    }
}

}  // namespace testing_support
