// libsim-evdev-names: a preload library that lets FIFOs stand in for input
// devices. It answers EVIOCGNAME for the paths named in BRELT_EVDEV_NAMES
// ("PATH=NAME", several separated by ':'), the way evdev does: the name and
// its terminator, cut to the given length, and the count copied. Every other
// request goes on to the C library. Only for demonstrations: there is no
// uinput where they run, and nothing else can give a FIFO a device name.
#include <dlfcn.h>
#include <limits.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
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
    std::string name;
    if ((request & ~sizeBits) == EVIOCGNAME(0) && nameOf(pathOf(fd), &name)) {
        const size_t n = std::min(size_t(_IOC_SIZE(request)), name.size() + 1);
        memcpy(arg, name.c_str(), n);
        return int(n);
    }
    using IoctlFn = int (*)(int, unsigned long, ...);
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
