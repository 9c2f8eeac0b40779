// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The proximity chip and the Linux input subsystem, emulated at the sensors
// module's paths (the board's, board.h) inside the test sandbox
// (scripts/sandbox.sh gives each test program a private /dev/input and
// /sys/devices/platform):
// - ProximityChip: the chip's sysfs directory with its "name", "enable" and
//   "show" files, which a test sets, reads back, removes or breaks;
// - InputDevice: on the host, a FIFO under /dev/input, held open by the
//   test, into which it writes input_event records of this build's own size.
//   The name that EVIOCGNAME reports for it comes from an ioctl() override in
//   this process (the host has no uinput, and qemu-user does not translate
//   evdev requests); a module loaded with dlopen binds to the override as
//   well. Such a device takes the monotonic clock (EVIOCSCLOCKID) as a
//   kernel of 3.4 or later does. Where /dev/uinput exists (the test VM), a
//   named device is a real uinput device instead: the kernel answers
//   EVIOCGNAME, stamps the events itself, drops an ABS_DISTANCE equal to
//   the last one and lets no report through that carries nothing, and
//   overruns a reader that falls behind.
#ifndef BRELT_TESTS_RIG_H
#define BRELT_TESTS_RIG_H

#include <linux/input.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "board.h"

namespace testing_support {

class ProximityChip {
public:
    // The board's chip directory (board.h), with a trailing "/".
    static const char kDir[];

    // Creates the directory (and the parents it lacks) with "name" holding
    // "GP2A\n", "enable" empty and "show" holding "0\n".
    ProximityChip();
    // Removes the directory and the parents it created.
    ~ProximityChip();
    ProximityChip(const ProximityChip&) = delete;
    ProximityChip& operator=(const ProximityChip&) = delete;

    static std::string path(const std::string& file);
    // Replaces whatever is at file with a regular file holding text.
    void set(const std::string& file, const std::string& text);
    // The file's content; throws if it cannot be read.
    std::string get(const std::string& file) const;
    void remove(const std::string& file);
    // A symlink to itself: every open fails with ELOOP (permission bits
    // would not stop the root user the tests run as).
    void make_unopenable(const std::string& file);
    // A symlink to /dev/full: opens for writing, every write fails (ENOSPC).
    void make_unwritable(const std::string& file);

private:
    // The directories this object created, innermost first.
    std::vector<std::string> createdDirs;
};

input_event make_event(uint16_t type, uint16_t code, int32_t value, long sec = 0, long usec = 0);
// A proximity report's value event, and the EV_SYN that closes a report.
input_event abs_distance(int32_t value);
input_event syn_report(long sec, long usec);
// An EV_SYN closing a report made now, as a real device stamps it: the
// monotonic clock, rounded up to the microsecond and later than the last
// one this gave (the driver takes only reports newer than the state it
// holds).
input_event syn_report_now();

// When a report's events may be stamped, in nanoseconds of the monotonic
// clock on a real device.
struct TimeRange {
    int64_t earliest;
    int64_t latest;
    bool holds(int64_t ns) const { return earliest <= ns && ns <= latest; }
};

class InputDevice {
public:
    // Creates the FIFO /dev/input/<node> and holds it open (read-write, so
    // that readers' opens do not wait). With a name, EVIOCGNAME on any
    // descriptor of the node answers it; without, the request fails as on
    // a device that cannot tell its name. Where /dev/uinput exists and a
    // name is given, creates a uinput device of that name instead, at the
    // node the kernel chooses.
    InputDevice(const std::string& node, std::optional<std::string> name);
    // Forgets the name, closes and removes the FIFO, or destroys the real
    // device: its readers then see POLLHUP | POLLERR and ENODEV.
    ~InputDevice();
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    const std::string& path() const { return path_; }
    // Whether this is a real (uinput) device.
    bool real() const { return uinput_; }
    // Writes the events with a single write(), so one read takes them all,
    // and returns when each SYN_REPORT among them is stamped: its own time
    // on a FIFO, the span of the write on a real device. A real device
    // takes only EV_SYN, ABS_DISTANCE, ABS_X and KEY_A events.
    std::vector<TimeRange> send(const std::vector<input_event>& events);
    // Raw bytes; a real device refuses a partial event (the call throws).
    void send_bytes(const void* bytes, size_t size);
    // The distance index that EVIOCGABS(ABS_DISTANCE) reports for a FIFO
    // from now on (before, the request fails as on a FIFO); a real device
    // reports the last one it let through.
    void set_distance(int32_t index);
    // How many EVIOCGNAME requests on this node the override has answered.
    int name_queries() const;
    // From now on EVIOCSCLOCKID on the node fails (EINVAL), as on a kernel
    // before 3.4: a real device then stamps its events with the wall clock,
    // and a test writes wall-clock stamps into a FIFO.
    void refuse_clock_id();

private:
    void create_uinput(const std::string& name);

    std::string path_;
    int fd_ = -1;
    bool uinput_ = false;
};

// The monotonic clock in nanoseconds.
int64_t monotonic_ns();

// The path a descriptor of this process is open on ("" if none).
std::string descriptor_path(int fd);
// Number of this process's descriptors open on path.
int open_descriptors(const std::string& path);

}  // namespace testing_support

#endif
