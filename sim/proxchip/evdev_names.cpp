// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// libsim-evdev-names: a preload library that lets FIFOs stand in for input
// devices. For the paths named in BRELT_EVDEV_NAMES ("PATH=NAME", several
// separated by ':') it answers, the way evdev does, EVIOCGNAME (the name and
// its terminator, cut to the given length, and the count copied), EVIOCGBIT
// as a proximity chip's device (EV_SYN and EV_ABS with ABS_DISTANCE) and
// EVIOCSCLOCKID (the three clocks evdev takes). Every other request goes on
// to the C library. Only for demonstrations and the tests of programs: there
// is no uinput where they run, and nothing else can give a FIFO a device name.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// The name given to path in BRELT_EVDEV_NAMES, if any.
bool nameOf(const std::string& path, std::string* name)
{
    const char* names = getenv("BRELT_EVDEV_NAMES");
    if (names == nullptr) {
        return false;
    }
    const std::string all = names;
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string entry = all.substr(start, end - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos && entry.compare(0, eq, path) == 0 && eq == path.size()) {
            *name = entry.substr(eq + 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string pathOf(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target));
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    const unsigned long sizeBits = (unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT;
    const unsigned long sized = request & ~sizeBits;
    std::string name;
    if ((sized == EVIOCGNAME(0) || sized == EVIOCGBIT(0, 0) || sized == EVIOCGBIT(EV_ABS, 0) ||
         request == EVIOCSCLOCKID) &&
        nameOf(pathOf(fd), &name)) {
        if (request == EVIOCSCLOCKID) {
            const int clock = *static_cast<const int*>(arg);
            if (clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME) {
                return 0;
            }
            errno = EINVAL;
            return -1;
        }
        if (sized == EVIOCGNAME(0)) {
            const size_t n = std::min(size_t(_IOC_SIZE(request)), name.size() + 1);
            memcpy(arg, name.c_str(), n);
            return int(n);
        }
        // The event types, or the absolute axes, of a proximity device.
        uint8_t bits[(ABS_MAX + 8) / 8] = {};
        size_t size = sizeof(bits);
        if (sized == EVIOCGBIT(0, 0)) {
            bits[0] = uint8_t(1u << EV_SYN | 1u << EV_ABS);
            size = (EV_MAX + 8) / 8;
        } else {
            bits[ABS_DISTANCE / 8] = uint8_t(1u << (ABS_DISTANCE % 8));
        }
        const size_t n = std::min(size_t(_IOC_SIZE(request)), size);
        memcpy(arg, bits, n);
        return int(n);
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
