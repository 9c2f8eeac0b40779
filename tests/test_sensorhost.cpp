// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sensorhost, the porter's bring-up tool, as a program against the emulated
// device: the proximity chip (sim-proxchip; a uinput device where the kernel
// has uinput, as in the test VM, else a FIFO whose name the preload
// libsim-evdev-names answers for sensorhost) and the sensor daemon
// (sim-sensord, with its faults). Each case builds the device afresh, plants
// one problem and looks for it in what sensorhost says and its status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sens_channel.h"

using namespace testing_support;
using std::chrono::milliseconds;

namespace {

const std::string kChip = BRELT_CHIP_SYSFS_DIR "/";
const std::string kInputName = BRELT_PROXIMITY_INPUT_NAME;
const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;
const int kNobody = 65534;

bool real_kernel()
{
    return access("/dev/uinput", W_OK) == 0;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Lines of text that begin with head and hold every one of parts.
bool has_line(const std::string& text, const std::string& head, const std::vector<std::string>& parts = {})
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool all = line.compare(0, head.size(), head) == 0;
        for (const std::string& p : parts) {
            all = all && line.find(p) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// The emulated device: the chip, and unless told otherwise the daemon,
// both ended (and what they leave removed) when it goes.
class Device {
public:
    explicit Device(bool daemon = true, std::vector<std::string> daemonArgs = {},
                    const std::string& chipName = kInputName, int chipPeriodMs = 1500)
        : chipName_(chipName)
    {
        std::vector<std::string> args = {"-p", std::to_string(chipPeriodMs)};
        if (real_kernel()) {
            args.insert(args.end(), {"-u", "-n", chipName});
        }
        chip_ = std::make_unique<Child>(built_program(build_path("sim/proxchip/sim-proxchip"), args));
        if (!chip_->wait_out("sim-proxchip: chip at")) {
            throw std::runtime_error("sim-proxchip did not start: " + chip_->err());
        }
        if (daemon) {
            daemon_ = std::make_unique<Child>(built_program(build_path("sim/sensord/sim-sensord"), daemonArgs));
            if (!daemon_->wait_out("sim-sensord: serving")) {
                throw std::runtime_error("sim-sensord did not start: " + daemon_->err());
            }
        }
    }
    ~Device()
    {
        stop(daemon_);
        stop(chip_);
        std::error_code ignored;
        // The chip's directory and those above it up to the platform's.
        std::filesystem::path top(kChip);
        while (top.parent_path() != "/sys/devices/platform") {
            top = top.parent_path();
        }
        std::filesystem::remove_all(top, ignored);
        if (!real_kernel()) {
            std::filesystem::remove("/dev/input/event0", ignored);
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void stop_daemon() { stop(daemon_); }

    // sensorhost with the built module, as the given user.
    Outcome sensorhost(std::vector<std::string> args, int asUser = -1) const
    {
        const std::string program = build_path("tools/sensorhost/sensorhost");
        args.insert(args.begin(), {"-m", build_path("sensors/" BRELT_MODULE_FILE)});
        const std::vector<std::string> argv = built_program(program, args);
        std::vector<std::string> env;
        if (!real_kernel()) {
            // Under qemu-user the preload is the emulated program's, not
            // the emulator's own.
            const std::string preload = "LD_PRELOAD=" + build_path("sim/proxchip/libsim-evdev-names.so");
            env = {argv.front() == program ? preload : "QEMU_SET_ENV=" + preload,
                   "BRELT_EVDEV_NAMES=/dev/input/event0=" + chipName_, "ASAN_OPTIONS=verify_asan_link_order=0"};
        }
        Child host(argv, env, false, asUser);
        const int status = host.wait_exit(milliseconds(180000));
        return {status, host.out(), host.err()};
    }

private:
    static void stop(std::unique_ptr<Child>& child)
    {
        if (child) {
            child->signal(SIGTERM);
            child->wait_exit();
            child.reset();
        }
    }

    SensDir dir_{false};
    std::string chipName_;
    std::unique_ptr<Child> chip_;
    std::unique_ptr<Child> daemon_;
};

// The sandbox makes the directories above its binds (the build tree) for
// root alone; another user must be able to reach the programs.
void let_everyone_reach(const std::string& path)
{
    for (std::filesystem::path p(path); p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
            chmod(p.c_str(), (st.st_mode & 07777) | 0555);
        }
    }
}

std::string show(const Outcome& o)
{
    return "status " + std::to_string(o.status) + "\n" + o.out + o.err;
}

}  // namespace

// Switched on alone, a sensor is the only one that reports, and the run
// ends without interrupting the module's poll.
TEST(Sensorhost, SwitchesEverySensorOffFirstAndStopsWithoutInterruptingThePoll)
{
    {
        Device device;
        const Outcome o = device.sensorhost({"-t", "1", "accelerometer"});
        EXPECT_EQ(o.status, 0) << show(o);
        EXPECT_TRUE(has_line(o.out, "", {"HXA310 3-axis Accelerometer", "m/s^2"})) << show(o);
        EXPECT_FALSE(has_line(o.out, "", {"GP2A Proximity", "distance="})) << show(o);
        std::ifstream enable(kChip + "enable");
        std::string state;
        std::getline(enable, state);
        EXPECT_EQ(state, "0");
        EXPECT_EQ(o.err.find("poll() failed"), std::string::npos) << show(o);
    }
    {
        // Nothing reports once the chip's state is out: only a signal could
        // end the waiting poll.
        Device device(true, {}, kInputName, 60000);
        const Outcome o = device.sensorhost({"-t", "1", "proximity"});
        EXPECT_EQ(o.status, 0) << show(o);
        EXPECT_TRUE(has_line(o.out, "", {"GP2A Proximity", "distance="})) << show(o);
        EXPECT_EQ(o.err.find("poll() failed"), std::string::npos) << show(o);
    }
    {
        Device device;
        std::filesystem::remove(kChip + "enable");
        std::filesystem::create_directory(kChip + "enable");
        const Outcome o = device.sensorhost({"-t", "1", "proximity", "accelerometer"});
        EXPECT_EQ(o.status, 1) << show(o);
        EXPECT_TRUE(has_line(o.out, "switching on 7 GP2A Proximity failed")) << show(o);
        EXPECT_TRUE(has_line(o.out, "switched on 0 HXA310 3-axis Accelerometer")) << show(o);
    }
    {
        // Switched on, but the daemon is gone: a sensor that gave nothing
        // fails the run.
        Device device;
        device.stop_daemon();
        const Outcome o = device.sensorhost({"-t", "1", "accelerometer"});
        EXPECT_EQ(o.status, 1) << show(o);
        EXPECT_TRUE(has_line(o.out, "  HXA310 3-axis Accelerometer", {"no events"})) << show(o);
    }
}

TEST(Sensorhost, CheckNamesEachPlantedProblem)
{
    struct Planted {
        const char* problem;
        std::function<void(Device&)> plant;
        // What a FAIL line must say; null when nothing may fail.
        const char* failing;
        bool daemon = true;
        std::string chipName = kInputName;
        int asUser = -1;
        // What some line must say besides (a warning, a value read).
        const char* saying = nullptr;
    };
    const auto chmodChip = [](const char* file, mode_t mode) {
        return [=](Device&) { ASSERT_EQ(chmod((kChip + file).c_str(), mode), 0); };
    };
    const std::vector<Planted> rows = {
        {"nothing", nullptr, nullptr},
        {"no directory", nullptr, BRELT_SENSORS_PIPE_DIR " does not exist", false},
        {"no daemon", [](Device& d) { d.stop_daemon(); }, "no process holds fifo_cmd and fifo_dat open"},
        {"an unwritable enable", chmodChip("enable", 0444), BRELT_CHIP_ENABLE_PATH " has mode 0444"},
        {"an unreadable show", chmodChip("show", 0200), BRELT_CHIP_SHOW_PATH " has mode 0200"},
        {"a link at a pipe path",
         [](Device&) {
             ASSERT_EQ(unlink(kDataPipe), 0);
             ASSERT_EQ(symlink(kCommandPipe, kDataPipe), 0);
         },
         "fifo_dat is a symbolic link (to " BRELT_COMMAND_PIPE ")"},
        {"no proximity device", nullptr, "no device under /dev/input is named \"" BRELT_PROXIMITY_INPUT_NAME "\"", true,
         kInputName + "-2"},
        {"the chip's device under its driver's name", nullptr,
         "\"gp2a_prox\" looks like the chip (it reports EV_ABS/ABS_DISTANCE): rebuild the module with the board's "
         "input device name (BRELT_PROXIMITY_INPUT_NAME=gp2a_prox)",
         true, "gp2a_prox"},
        {"a user who may not write enable", [](Device&) { let_everyone_reach(build_path("")); },
         BRELT_CHIP_ENABLE_PATH " cannot be opened for reading and writing by uid 65534", true, kInputName, kNobody},
        // The module opens it for reading as well.
        {"a write-only enable", chmodChip("enable", 0220),
         BRELT_CHIP_ENABLE_PATH " has mode 0220, no read permission for anyone, so it cannot be opened for reading and writing"},
        // The switch works without it.
        {"an unreadable name", chmodChip("name", 0000), nullptr, true, kInputName, -1,
         BRELT_CHIP_NAME_PATH " has mode 0000"},
        {"an index with white space and leading zeros past 32 bytes",
         [](Device&) {
             std::ofstream(kChip + "show") << "  " << std::string(45, '0') << "1\r\n";
         },
         nullptr, true, kInputName, -1, BRELT_CHIP_SHOW_PATH " reads index 1 (9 cm)"},
    };
    for (const Planted& row : rows) {
        SCOPED_TRACE(row.problem);
        Device device(row.daemon, {}, row.chipName);
        if (row.plant) {
            row.plant(device);
        }
        const Outcome o = device.sensorhost({"--check"}, row.asUser);
        if (row.failing == nullptr) {
            EXPECT_EQ(o.status, 0) << show(o);
            EXPECT_FALSE(has_line(o.out, "FAIL")) << show(o);
            EXPECT_TRUE(has_line(o.out, "ok    sensor daemon", {"held open: fifo_cmd by"})) << show(o);
            EXPECT_TRUE(has_line(o.out, "check: nothing the module needs is missing")) << show(o);
        } else {
            EXPECT_EQ(o.status, 1) << show(o);
            EXPECT_TRUE(has_line(o.out, "FAIL", {row.failing})) << show(o);
        }
        if (row.saying) {
            EXPECT_TRUE(has_line(o.out, "", {row.saying})) << show(o);
        }
    }
}

// One fault of the daemon's (or the chip's) at a time, against one sensor
// alone: the rule it breaks is named in the table and the summary, and for a
// silent or slow sensor the likely cause after the table. Events of a
// sensor that is off are the module's to hold back: a daemon that goes on
// sending after a switch-off, or sends for another sensor, breaks no rule.
TEST(Sensorhost, VerifyNamesTheRuleEachDaemonFaultBreaks)
{
    struct Fault {
        std::vector<std::string> daemon;
        const char* rule;
        std::vector<std::string> options;
        std::string sensor = "accelerometer";
        // A chip file's mode, where the fault is the chip's.
        const char* chipFile = nullptr;
        mode_t mode = 0;
        const char* cause = nullptr;
        bool daemonGone = false;
        // Whether the module holds the rule despite the fault.
        bool held = false;
    };
    const std::vector<Fault> rows = {
        {{"--rate-factor", "0.5"}, "rate", {}, "accelerometer", nullptr, 0,
         "Hz where 10 Hz were asked: the sensor daemon's rate; the gaps follow from it"},
        {{}, "rate", {}, "accelerometer", nullptr, 0, "no events at all: look at the sensor daemon", true},
        {{"--burst", "3:60"}, "rate", {}},
        {{"--stall", "5:300"}, "gaps", {}, "accelerometer", nullptr, 0, ": stalls of the daemon"},
        {{"--linger", "1000"}, "stops", {}, "accelerometer", nullptr, 0, nullptr, false, true},
        {{"--unknown-handle", "3:2"}, "off sensors silent", {}, "accelerometer", nullptr, 0, nullptr, false, true},
        {{"--scale", "9.80665"}, "mean magnitude", {"--at-rest"}},
        // sysfs refuses it to root as well, the emulated chip's tmpfs not.
        {{}, "switch on", {}, "proximity", "enable", 0444},
    };
    for (const Fault& row : rows) {
        SCOPED_TRACE(row.rule);
        Device device(true, row.daemon);
        if (row.chipFile) {
            ASSERT_EQ(chmod((kChip + row.chipFile).c_str(), row.mode), 0);
        }
        if (row.daemonGone) {
            device.stop_daemon();
        }
        std::vector<std::string> args = {"--verify", "-t", "1", row.sensor};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const Outcome o = device.sensorhost(args);
        if (row.held) {
            EXPECT_TRUE(has_line(o.out, row.sensor + " ", {" " + std::string(row.rule) + " ", "PASS"})) << show(o);
            EXPECT_FALSE(has_line(o.out, "verify: FAIL", {row.rule})) << show(o);
            continue;
        }
        EXPECT_EQ(o.status, 1) << show(o);
        EXPECT_TRUE(has_line(o.out, row.sensor + " ", {" " + std::string(row.rule) + " ", "FAIL"})) << show(o);
        EXPECT_TRUE(has_line(o.out, "verify: FAIL", {row.sensor + " " + row.rule})) << show(o);
        if (row.cause) {
            EXPECT_TRUE(has_line(o.out, "likely cause: " + row.sensor + ": ", {row.cause})) << show(o);
        }
    }
}

// Every rule holds for every sensor, alone and together, when the daemon and
// the chip are healthy. The rates leave room for a loaded (or emulated)
// machine: a gap is over 360 ms. One run that breaks a rule anyway (a stall
// of the whole machine) is shown and tried again; a fault breaks it twice.
TEST(Sensorhost, VerifyPassesAHealthyDevice)
{
    Outcome o{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        Device device;
        o = device.sensorhost({"--verify", "-t", "1.5", "-r", "5"});
        if (o.status == 0) {
            break;
        }
        std::cout << "attempt " << attempt + 1 << " broke a rule:\n" << show(o);
    }
    EXPECT_EQ(o.status, 0) << show(o);
    EXPECT_TRUE(has_line(o.out, "verify: PASS")) << show(o);
    for (const char* rule : {"first event", "distances", "silent after off", "rate", "gaps", "stops"}) {
        EXPECT_TRUE(has_line(o.out, "all/", {" " + std::string(rule) + " ", "PASS"})) << rule;
    }
}
