// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "SensorBase.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "log.h"

namespace {
const char kTag[] = "velhal";

// Two events of one sensor can fall within one step of a coarse monotonic
// clock (a 32 kHz clock source steps by 30.5 us), and a backlog brings them
// back to back. The later one is stamped 1 ns after the earlier, and so a
// little ahead of the clock: it is handed out only once the clock has got
// there, so that no event is stamped later than the service's reading of the
// clock when it arrives. The wait is for a stamp at most 1 ms ahead and for
// at most 10,000 readings of the clock (a clock of 10 ms steps, or one that
// has stopped, must not hold the poll thread); beyond that the stamp goes
// out ahead of the clock. Nothing waits on a clock of fine resolution.
constexpr int64_t kStampWaitNs = 1000000;
constexpr int kStampWaitReads = 10000;
}  // namespace

SensorBase::SensorBase(const char* devicePath, const char* inputName)
    : devicePath(devicePath), inputName(inputName), deviceFd(-1), dataFd(-1)
{
    dataFd = openInput(inputName);
}

SensorBase::~SensorBase()
{
    if (dataFd >= 0) {
        close(dataFd);
    }
    const int fd = deviceFd;
    if (fd >= 0) {
        close(fd);
    }
}

int SensorBase::open_device()
{
    if (deviceFd < 0 && devicePath) {
        const int fd = open(devicePath, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            LOGE(kTag, "Couldn't open %s (%s)", devicePath, strerror(errno));
            return 0;
        }
        // Another thread's open may have got there first.
        int none = -1;
        if (!deviceFd.compare_exchange_strong(none, fd)) {
            close(fd);
        }
    }
    return 0;
}

int SensorBase::close_device()
{
    const int fd = deviceFd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    return 0;
}

bool SensorBase::hasPendingEvents() const
{
    return false;
}

int SensorBase::getFd() const
{
    return dataFd;
}

int SensorBase::setDelay(int32_t, int64_t)
{
    return 0;
}

bool SensorBase::isEnabled(int32_t) const
{
    return true;
}

int64_t SensorBase::getTimestamp()
{
    struct timespec t = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int64_t SensorBase::stampAfter(int64_t time, int64_t last)
{
    if (time > last) {
        return time;
    }
    // Only a stamp out of any clock's range can be the largest there is.
    const int64_t stamp = last == INT64_MAX ? last : last + 1;
    int64_t now = getTimestamp();
    for (int reads = 0;
         now < stamp && uint64_t(stamp) - uint64_t(now) <= uint64_t(kStampWaitNs) && reads < kStampWaitReads;
         ++reads) {
        now = getTimestamp();
    }
    return stamp;
}

int SensorBase::openInput(const char* inputName)
{
    static const char kDirName[] = "/dev/input";
    DIR* dir = opendir(kDirName);
    if (dir == nullptr) {
        return -1;
    }
    char devname[4096];
    strcpy(devname, kDirName);
    char* filename = devname + strlen(devname);
    *filename++ = '/';

    int fd = -1;
    struct dirent* de;
    while ((de = readdir(dir))) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
            continue;
        }
        // An entry name (at most NAME_MAX bytes) always fits after the prefix.
        strcpy(filename, de->d_name);
        fd = open(devname, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char name[80];
        if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), &name) < 1) {
            name[0] = '\0';
        }
        // The kernel does not promise a terminator within the given length.
        name[sizeof(name) - 1] = '\0';
        if (strcmp(name, inputName) == 0) {
            break;
        }
        close(fd);
        fd = -1;
    }
    closedir(dir);
    if (fd < 0) {
        LOGE(kTag, "couldn't find '%s' input device", inputName);
    }
    return fd;
}
