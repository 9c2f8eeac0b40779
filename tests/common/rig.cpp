// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "rig.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/uinput.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

struct NamedNode {
    std::optional<std::string> name;
    int queries = 0;
    // What EVIOCGABS(ABS_DISTANCE) reports, once a test has said.
    std::optional<int32_t> distance;
};

// Input device nodes by path, as the ioctl() override below answers them.
struct NodeRegistry {
    std::mutex lock;
    std::map<std::string, NamedNode> nodes;
    // Nodes, FIFOs or real, that refuse EVIOCSCLOCKID.
    std::set<std::string> clockRefused;
};

NodeRegistry& registry()
{
    static NodeRegistry r;
    return r;
}

// Answers EVIOCGNAME for a registered node the way evdev does: copies up to
// len bytes of the name and its terminator, returns the count copied.
// False when fd is not a registered node.
bool answer_name(int fd, unsigned long request, void* buffer, int* result)
{
    const std::string path = descriptor_path(fd);
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto node = r.nodes.find(path);
    if (node == r.nodes.end()) {
        return false;
    }
    ++node->second.queries;
    if (!node->second.name) {
        errno = ENOTTY;
        *result = -1;
        return true;
    }
    const std::string& name = *node->second.name;
    const size_t n = std::min(size_t(_IOC_SIZE(request)), name.size() + 1);
    memcpy(buffer, name.c_str(), n);
    *result = int(n);
    return true;
}

// Answers EVIOCGABS(ABS_DISTANCE) for a registered node whose distance a
// test has set; false when fd is not such a node.
bool answer_distance(int fd, void* buffer, int* result)
{
    const std::string path = descriptor_path(fd);
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto node = r.nodes.find(path);
    if (node == r.nodes.end() || !node->second.distance) {
        return false;
    }
    input_absinfo info{};
    info.value = *node->second.distance;
    info.maximum = 1;
    memcpy(buffer, &info, sizeof(info));
    *result = 0;
    return true;
}

// Answers EVIOCSCLOCKID for a node that refuses it, and for a FIFO node
// (which takes it); false for any other descriptor.
bool answer_clock_id(int fd, int* result)
{
    const std::string path = descriptor_path(fd);
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.clockRefused.count(path)) {
        errno = EINVAL;
        *result = -1;
        return true;
    }
    if (r.nodes.count(path)) {
        *result = 0;
        return true;
    }
    return false;
}

}  // namespace

const char ProximityChip::kDir[] = BRELT_CHIP_SYSFS_DIR "/";

ProximityChip::ProximityChip()
{
    const fs::path dir(kDir);
    std::vector<fs::path> missing;
    for (fs::path p = dir.parent_path(); !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
    }
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        fs::create_directory(*p);
    }
    createdDirs.assign(missing.begin(), missing.end());
    set("name", "GP2A\n");
    set("enable", "");
    set("show", "0\n");
}

ProximityChip::~ProximityChip()
{
    std::error_code ignored;
    for (const auto& file : {"name", "enable", "show"}) {
        fs::remove(path(file), ignored);
    }
    // Takes along whatever a test left in them.
    for (const auto& dir : createdDirs) {
        fs::remove_all(dir, ignored);
    }
}

std::string ProximityChip::path(const std::string& file)
{
    return kDir + file;
}

void ProximityChip::set(const std::string& file, const std::string& text)
{
    remove(file);
    const int fd = open(path(file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path(file) + ": " + strerror(errno));
    }
    const bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!whole) {
        throw std::runtime_error("cannot write " + path(file));
    }
}

std::string ProximityChip::get(const std::string& file) const
{
    std::ifstream in(path(file));
    if (!in) {
        throw std::runtime_error("cannot read " + path(file));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ProximityChip::remove(const std::string& file)
{
    std::error_code ignored;
    fs::remove(path(file), ignored);
}

void ProximityChip::make_unopenable(const std::string& file)
{
    remove(file);
    fs::create_symlink(path(file), path(file));
}

void ProximityChip::make_unwritable(const std::string& file)
{
    remove(file);
    fs::create_symlink("/dev/full", path(file));
}

input_event make_event(uint16_t type, uint16_t code, int32_t value, long sec, long usec)
{
    input_event event{};
    event.input_event_sec = sec;
    event.input_event_usec = usec;
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

input_event abs_distance(int32_t value)
{
    return make_event(EV_ABS, ABS_DISTANCE, value);
}

input_event syn_report(long sec, long usec)
{
    return make_event(EV_SYN, SYN_REPORT, 0, sec, usec);
}

input_event syn_report_now()
{
    static std::atomic<int64_t> last{0};
    const int64_t now = (monotonic_ns() + 999) / 1000;
    int64_t before = last.load();
    int64_t us;
    do {
        us = std::max(now, before + 1);
    } while (!last.compare_exchange_weak(before, us));
    return syn_report(long(us / 1000000), long(us % 1000000));
}

InputDevice::InputDevice(const std::string& node, std::optional<std::string> name)
    : path_("/dev/input/" + node)
{
    if (name && access("/dev/uinput", W_OK) == 0) {
        create_uinput(*name);
        return;
    }
    if (mkfifo(path_.c_str(), 0666) != 0) {
        throw std::runtime_error("mkfifo " + path_ + ": " + strerror(errno));
    }
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        unlink(path_.c_str());
        throw std::runtime_error("open " + path_ + ": " + strerror(err));
    }
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.nodes[path_] = NamedNode{std::move(name), 0, std::nullopt};
}

// A device like the chip's: ABS_DISTANCE closed by SYN_REPORT, and the other
// axis and key the tests send to see them passed over. Its first distance
// is one no test reports, so that a first report is never taken for a
// repeat and dropped.
void InputDevice::create_uinput(const std::string& name)
{
    fd_ = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error(std::string("open /dev/uinput: ") + strerror(errno));
    }
    uinput_ = true;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    snprintf(setup.name, sizeof(setup.name), "%s", name.c_str());
    uinput_abs_setup distance{};
    distance.code = ABS_DISTANCE;
    distance.absinfo.maximum = 1;
    distance.absinfo.value = INT32_MIN;
    uinput_abs_setup x{};
    x.code = ABS_X;
    char sysname[64] = {};
    if (ioctl(fd_, UI_SET_EVBIT, EV_SYN) != 0 || ioctl(fd_, UI_SET_EVBIT, EV_ABS) != 0 ||
        ioctl(fd_, UI_SET_EVBIT, EV_KEY) != 0 || ioctl(fd_, UI_SET_ABSBIT, ABS_DISTANCE) != 0 ||
        ioctl(fd_, UI_SET_ABSBIT, ABS_X) != 0 || ioctl(fd_, UI_SET_KEYBIT, KEY_A) != 0 ||
        ioctl(fd_, UI_DEV_SETUP, &setup) != 0 || ioctl(fd_, UI_ABS_SETUP, &distance) != 0 ||
        ioctl(fd_, UI_ABS_SETUP, &x) != 0 || ioctl(fd_, UI_DEV_CREATE) != 0 ||
        ioctl(fd_, UI_GET_SYSNAME(sizeof(sysname) - 1), sysname) < 0) {
        const int err = errno;
        close(fd_);
        throw std::runtime_error("uinput device " + name + ": " + strerror(err));
    }
    // Its event node, named in the input device's sysfs directory.
    const fs::path dir = fs::path("/sys/devices/virtual/input") / sysname;
    path_.clear();
    for (int tries = 0; tries < 200 && path_.empty(); ++tries) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            const std::string leaf = entry.path().filename().string();
            if (leaf.rfind("event", 0) == 0 && access(("/dev/input/" + leaf).c_str(), F_OK) == 0) {
                path_ = "/dev/input/" + leaf;
            }
        }
        if (path_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (path_.empty()) {
        ioctl(fd_, UI_DEV_DESTROY);
        close(fd_);
        throw std::runtime_error("no event node for uinput device " + name + " in " + dir.string());
    }
}

InputDevice::~InputDevice()
{
    {
        NodeRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.clockRefused.erase(path_);
    }
    if (uinput_) {
        ioctl(fd_, UI_DEV_DESTROY);
        close(fd_);
        return;
    }
    {
        NodeRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.nodes.erase(path_);
    }
    close(fd_);
    unlink(path_.c_str());
}

std::vector<TimeRange> InputDevice::send(const std::vector<input_event>& events)
{
    const int64_t before = monotonic_ns();
    send_bytes(events.data(), events.size() * sizeof(input_event));
    const int64_t after = monotonic_ns();
    std::vector<TimeRange> times;
    for (const input_event& e : events) {
        if (e.type != EV_SYN || e.code != SYN_REPORT) {
            continue;
        }
        if (uinput_) {
            // The kernel's stamp has whole microseconds.
            times.push_back({before / 1000 * 1000, after});
        } else {
            const int64_t t = int64_t(e.input_event_sec) * 1000000000LL + int64_t(e.input_event_usec) * 1000;
            times.push_back({t, t});
        }
    }
    return times;
}

void InputDevice::send_bytes(const void* bytes, size_t size)
{
    if (write(fd_, bytes, size) != ssize_t(size)) {
        throw std::runtime_error("cannot write to " + path_);
    }
}

void InputDevice::set_distance(int32_t index)
{
    if (uinput_) {
        return;
    }
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.nodes[path_].distance = index;
}

void InputDevice::refuse_clock_id()
{
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.clockRefused.insert(path_);
}

int InputDevice::name_queries() const
{
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto node = r.nodes.find(path_);
    return node == r.nodes.end() ? 0 : node->second.queries;
}

int64_t monotonic_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string descriptor_path(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target));
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

int open_descriptors(const std::string& path)
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == path) {
            ++count;
        }
    }
    return count;
}

}  // namespace testing_support

// The process's ioctl(): EVIOCGNAME on a registered node, EVIOCGABS of its
// distance once set, and EVIOCSCLOCKID on a registered node or one that
// refuses it are answered from the registry, every other request goes to
// the next ioctl (the C library's, or a sanitizer's
// interceptor). Defined in the same object file as the rig's
// classes, so every program that uses the rig links it, and the executable
// exports it, so a module loaded with dlopen binds to it too.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    const unsigned long sizeBits = (unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT;
    int result;
    if ((request & ~sizeBits) == EVIOCGNAME(0) &&
        testing_support::answer_name(fd, request, arg, &result)) {
        return result;
    }
    if (request == EVIOCGABS(ABS_DISTANCE) && testing_support::answer_distance(fd, arg, &result)) {
        return result;
    }
    if (request == EVIOCSCLOCKID && testing_support::answer_clock_id(fd, &result)) {
        return result;
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
