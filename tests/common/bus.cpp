#include "bus.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

const char bus_variable[] = "DBUS_SYSTEM_BUS_ADDRESS";

std::string config_text(const std::string& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" + socket + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus()
{
    char dir[] = "/tmp/bus-XXXXXX";
    if (!mkdtemp(dir)) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = dir;
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << config_text(dir_ + "/socket");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"});
    if (!daemon_->wait_out("\n")) {
        const std::string err = daemon_->err();
        daemon_.reset();
        unlink(config.c_str());
        rmdir(dir_.c_str());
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
    unlink((dir_ + "/socket").c_str());
    unlink((dir_ + "/bus.conf").c_str());
    rmdir(dir_.c_str());
    if (had_previous_) {
        setenv(bus_variable, previous_.c_str(), 1);
    } else {
        unsetenv(bus_variable);
    }
}

void PrivateBus::stop()
{
    if (daemon_) {
        daemon_->signal(SIGTERM);
        daemon_->wait_exit();
        daemon_.reset();
    }
}

}  // namespace testing_support
