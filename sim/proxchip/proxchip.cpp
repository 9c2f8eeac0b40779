// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sim-proxchip: the GP2A proximity chip for demonstrations, at the module's
// paths (the board's, board.h) inside the sandbox. It creates the chip's sysfs directory
// ("name", "enable", "show") and an input device FIFO, holds the FIFO open,
// and while "enable" holds 1 reports near and far in turn (ABS_DISTANCE
// index 0 or 1, closed by EV_SYN stamped with the monotonic clock, as the
// platform's input devices are), keeping "show" on the current index.
// The FIFO cannot tell its name to EVIOCGNAME: a reader needs the
// libsim-evdev-names preload for that. With -u (on a kernel with uinput,
// such as the test VM's) the input device is a real one of the board's name
// instead, whose events the kernel stamps (-n gives it another name, to
// stand for a chip whose driver names its device otherwise). Ends at SIGINT
// or SIGTERM and removes what it created.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"

namespace {

const char kDir[] = BRELT_CHIP_SYSFS_DIR;

void usage(FILE* out)
{
    fprintf(out,
            "Usage: sim-proxchip [-p MS] [-d NODE | -u [-n NAME]]\n"
            "Emulates the proximity chip at %s/ and its input device /dev/input/NODE\n"
            "(default event0), reporting near and far in turn every MS ms (default 1000)\n"
            "while the chip is enabled, until SIGINT or SIGTERM. With -u the input device\n"
            "is a uinput device named NAME (default \"%s\").\n",
            kDir, BRELT_PROXIMITY_INPUT_NAME);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out);
}

// The directories of kDir that did not exist, outermost first.
std::vector<std::string> makeDirs()
{
    std::vector<std::string> made;
    std::string path;
    std::istringstream parts(kDir + 1);
    for (std::string part; std::getline(parts, part, '/');) {
        path += "/" + part;
        if (mkdir(path.c_str(), 0755) == 0) {
            made.push_back(path);
        }
    }
    return made;
}

// A real input device of that name that reports ABS_DISTANCE; -1 on
// failure (errno set).
int createUinput(const std::string& name)
{
    const int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    snprintf(setup.name, sizeof(setup.name), "%s", name.c_str());
    uinput_abs_setup distance{};
    distance.code = ABS_DISTANCE;
    distance.absinfo.maximum = 1;
    if (ioctl(fd, UI_SET_EVBIT, EV_SYN) != 0 || ioctl(fd, UI_SET_EVBIT, EV_ABS) != 0 ||
        ioctl(fd, UI_SET_ABSBIT, ABS_DISTANCE) != 0 || ioctl(fd, UI_DEV_SETUP, &setup) != 0 ||
        ioctl(fd, UI_ABS_SETUP, &distance) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

input_event event(uint16_t type, uint16_t code, int32_t value, const struct timespec& t)
{
    input_event e{};
    e.input_event_sec = t.tv_sec;
    e.input_event_usec = t.tv_nsec / 1000;
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

}  // namespace

int main(int argc, char** argv)
{
    long periodMs = 1000;
    std::string node = "event0";
    bool uinput = false;
    std::string name = BRELT_PROXIMITY_INPUT_NAME;
    int c;
    while ((c = getopt(argc, argv, "p:d:un:h")) != -1) {
        switch (c) {
        case 'p':
            periodMs = strtol(optarg, nullptr, 10);
            if (periodMs <= 0) {
                fprintf(stderr, "sim-proxchip: bad period '%s'\n", optarg);
                return 1;
            }
            break;
        case 'd':
            node = optarg;
            break;
        case 'u':
            uinput = true;
            break;
        case 'n':
            name = optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 1;
        }
    }

    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);

    const std::string dir = kDir;
    const std::vector<std::string> madeDirs = makeDirs();
    int index = 1;
    if (!writeFile(dir + "/name", "GP2A\n") || !writeFile(dir + "/enable", "0\n") ||
        !writeFile(dir + "/show", std::to_string(index) + "\n")) {
        fprintf(stderr, "sim-proxchip: cannot create the chip's files in %s\n", kDir);
        return 1;
    }
    const std::string fifo = uinput ? "/dev/uinput" : "/dev/input/" + node;
    int fd = -1;
    if (uinput ? (fd = createUinput(name)) < 0
               : mkfifo(fifo.c_str(), 0666) != 0 || (fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        fprintf(stderr, "sim-proxchip: cannot create %s: %s\n", fifo.c_str(), strerror(errno));
        return 1;
    }
    printf("sim-proxchip: chip at %s/, input device %s\n", kDir,
           uinput ? ("\"" + name + "\" (uinput)").c_str() : fifo.c_str());
    fflush(stdout);

    const struct timespec period = {time_t(periodMs / 1000), long(periodMs % 1000) * 1000000L};
    int status = 0;
    for (;;) {
        const int sig = sigtimedwait(&endSignals, nullptr, &period);
        if (sig > 0) {
            break;
        }
        if (errno != EAGAIN && errno != EINTR) {
            status = 1;
            break;
        }
        // A chip that is switched off does not report.
        if (readFile(dir + "/enable").compare(0, 1, "1") != 0) {
            continue;
        }
        index = 1 - index;
        writeFile(dir + "/show", std::to_string(index) + "\n");
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const input_event report[] = {event(EV_ABS, ABS_DISTANCE, index, now), event(EV_SYN, SYN_REPORT, 0, now)};
        if (write(fd, report, sizeof(report)) != ssize_t(sizeof(report))) {
            fprintf(stderr, "sim-proxchip: write to %s failed: %s\n", fifo.c_str(), strerror(errno));
            status = 1;
            break;
        }
        printf("sim-proxchip: reports %s (index %d)\n", index ? "far" : "near", index);
        fflush(stdout);
    }

    if (uinput) {
        ioctl(fd, UI_DEV_DESTROY);
        close(fd);
    } else {
        close(fd);
        unlink(fifo.c_str());
    }
    for (const char* file : {"name", "enable", "show"}) {
        unlink((dir + "/" + file).c_str());
    }
    for (auto d = madeDirs.rbegin(); d != madeDirs.rend(); ++d) {
        rmdir(d->c_str());
    }
    return status;
}
