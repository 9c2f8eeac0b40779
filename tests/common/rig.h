// The proximity chip and the Linux input subsystem, emulated at the sensors
// module's fixed paths inside the test sandbox (scripts/sandbox.sh gives each
// test program a private /dev/input and /sys/devices/platform):
// - ProximityChip: the chip's sysfs directory with its "name", "enable" and
//   "show" files, which a test sets, reads back, removes or breaks;
// - InputDevice: a FIFO under /dev/input, held open by the test, into which
//   it writes input_event records of this build's own size. The name that
//   EVIOCGNAME reports for it comes from an ioctl() override in this
//   process (there is no uinput here, and qemu-user does not translate evdev
//   requests); a module loaded with dlopen binds to the override as well.
#ifndef BRELT_TESTS_RIG_H
#define BRELT_TESTS_RIG_H

#include <linux/input.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ProximityChip {
public:
    // "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/"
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

class InputDevice {
public:
    // Creates the FIFO /dev/input/<node> and holds it open (read-write, so
    // that readers' opens do not wait). With a name, EVIOCGNAME on any
    // descriptor of the node answers it; without, the request fails as on
    // a device that cannot tell its name.
    InputDevice(const std::string& node, std::optional<std::string> name);
    // Forgets the name, closes and removes the FIFO.
    ~InputDevice();
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    const std::string& path() const { return path_; }
    // Writes the events with a single write(), so one read takes them all.
    void send(const std::vector<input_event>& events);
    void send_bytes(const void* bytes, size_t size);
    // How many EVIOCGNAME requests on this node the override has answered.
    int name_queries() const;

private:
    std::string path_;
    int fd_ = -1;
};

// The path a descriptor of this process is open on ("" if none).
std::string descriptor_path(int fd);
// Number of this process's descriptors open on path.
int open_descriptors(const std::string& path);

}  // namespace testing_support

#endif
