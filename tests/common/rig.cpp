#include "rig.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

struct NamedNode {
    std::optional<std::string> name;
    int queries = 0;
};

// Input device nodes by path, as the ioctl() override below answers them.
struct NodeRegistry {
    std::mutex lock;
    std::map<std::string, NamedNode> nodes;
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

}  // namespace

const char ProximityChip::kDir[] = "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/";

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

InputDevice::InputDevice(const std::string& node, std::optional<std::string> name)
    : path_("/dev/input/" + node)
{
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
    r.nodes[path_] = NamedNode{std::move(name), 0};
}

InputDevice::~InputDevice()
{
    {
        NodeRegistry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.nodes.erase(path_);
    }
    close(fd_);
    unlink(path_.c_str());
}

void InputDevice::send(const std::vector<input_event>& events)
{
    send_bytes(events.data(), events.size() * sizeof(input_event));
}

void InputDevice::send_bytes(const void* bytes, size_t size)
{
    if (write(fd_, bytes, size) != ssize_t(size)) {
        throw std::runtime_error("cannot write to " + path_);
    }
}

int InputDevice::name_queries() const
{
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto node = r.nodes.find(path_);
    return node == r.nodes.end() ? 0 : node->second.queries;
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

// The process's ioctl(): EVIOCGNAME on a registered node is answered from the
// registry, every other request goes to the next ioctl (the C library's, or
// a sanitizer's interceptor). Defined in the same object file as the rig's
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
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
