// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "ProximitySensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ProximityIndex.h"
#include "board.h"
#include "log.h"
#include "sensor_handles.h"

namespace {
const char kTag[] = "ProximitySensor";
const char kNamePath[] = BRELT_CHIP_NAME_PATH;
const char kEnablePath[] = BRELT_CHIP_ENABLE_PATH;
const char kShowPath[] = BRELT_CHIP_SHOW_PATH;
const char kInputName[] = BRELT_PROXIMITY_INPUT_NAME;
const size_t kRingCapacity = 4;
// How far the wall clock's offset from the monotonic one may move between
// two readings without a step: the readings of the two clocks are not taken
// at one instant, and time adjustments slew the wall clock.
const int64_t kOffsetToleranceNs = 1000000;

int64_t wallClock()
{
    struct timespec t = {0, 0};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The wall clock's offset from the monotonic one now.
int64_t wallOffset()
{
    const int64_t wall = wallClock();
    return wall - SensorBase::getTimestamp();
}

uint64_t absDiff(int64_t a, int64_t b)
{
    return a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
}

// Whether a read of fd would return at once: it has data, or an error or
// hang-up that read() reports without waiting.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}
}  // namespace

ProximitySensor::ProximitySensor()
    : SensorBase(kNamePath, kInputName),
      enabled(0),
      reader(kRingCapacity),
      pendingEvent(),
      eventPending(false),
      initialSequence(0),
      initialDistance(0.0f),
      initialTime(0),
      initialOffset(0),
      kernelClock(false),
      haveState(false),
      stateTime(0),
      haveShow(false),
      showTime(0),
      showOffset(0),
      readTime(0),
      readOffset(0),
      readLowest(0),
      drainedAt(0),
      reportHasDistance(false),
      reportDistance(0.0f),
      dropping(false)
{
    // The kernel's evdev stamps events with the wall clock unless the reader
    // asks for another; every event of the module carries the monotonic
    // clock. A kernel that refuses (before 3.4) keeps its own clock: the
    // wall clock, or on some device kernels the monotonic one anyway.
    if (dataFd >= 0) {
        int clock = CLOCK_MONOTONIC;
        kernelClock = ioctl(dataFd, EVIOCSCLOCKID, &clock) != 0;
    }
    // A reader just opened is handed nothing made before.
    if (kernelClock) {
        drainedAt = getTimestamp();
    }
    pendingEvent.version = sizeof(sensors_event_t);
    pendingEvent.sensor = PROXIMITY_HANDLE;
    pendingEvent.type = SENSOR_TYPE_PROXIMITY;

    open_device();
    if (ProximitySensor::write_int(kEnablePath, 1) == 0) {
        enabled = 1;
        setInitialState();
    }
    if (!enabled) {
        close_device();
    }
}

ProximitySensor::~ProximitySensor() = default;

int ProximitySensor::setInitialState()
{
    // Stamped as the read begins: a report the chip made before it is older
    // than what "show" tells, one made later comes after it.
    const int64_t offset = kernelClock ? wallOffset() : 0;
    const int64_t time = getTimestamp();
    int index = 0;
    if (read_sysfs(kShowPath, &index) == 0) {
        publishInitialState(indexToValue(uint32_t(index)), time, offset);
        eventPending = true;
    }
    return 0;
}

// Writers are one at a time (enable() holds `switching`, the constructor
// runs before anyone else can call). Every access is sequentially
// consistent: a reader that sees any part of a new read also sees the count
// it changed.
void ProximitySensor::publishInitialState(float distance, int64_t time, int64_t offset)
{
    const uint32_t sequence = initialSequence;
    initialSequence = sequence + 1;
    initialDistance = distance;
    initialTime = time;
    initialOffset = offset;
    initialSequence = sequence + 2;
}

void ProximitySensor::takeInitialState(float* distance, int64_t* time, int64_t* offset) const
{
    for (;;) {
        const uint32_t before = initialSequence;
        *distance = initialDistance;
        *time = initialTime;
        *offset = initialOffset;
        if (before % 2 == 0 && initialSequence == before) {
            return;
        }
    }
}

bool ProximitySensor::hasPendingEvents() const
{
    return eventPending;
}

bool ProximitySensor::isEnabled(int32_t) const
{
    return enabled != 0;
}

int ProximitySensor::enable(int32_t, int en)
{
    std::lock_guard<std::mutex> guard(switching);
    const int newState = en ? 1 : 0;
    if (newState == enabled) {
        return 0;
    }
    if (!enabled) {
        open_device();
    }
    int err = write_int(kEnablePath, newState);
    if (err < 0) {
        LOGE(kTag, "GP2AP_DEVICE_ENABLE failed (%s)", strerror(-err));
    } else {
        err = 0;
        enabled = newState;
        if (newState) {
            setInitialState();
        }
    }
    if (!enabled) {
        close_device();
    }
    return err;
}

int ProximitySensor::readEvents(sensors_event_t* data, int count)
{
    if (count < 1) {
        return -EINVAL;
    }
    if (eventPending.exchange(false)) {
        float distance;
        int64_t time;
        int64_t offset;
        takeInitialState(&distance, &time, &offset);
        // The same read again (a switch-on published it again while it was
        // being taken), or one older than a report already taken, is no
        // news: the device is read instead.
        if (!haveState || time > stateTime) {
            haveShow = true;
            showTime = time;
            showOffset = offset;
            pendingEvent.distance = distance;
            pendingEvent.timestamp = takeState(time);
            *data = pendingEvent;
            return enabled ? 1 : 0;
        }
    }

    // The poll loop may call again without a fresh poll: read the device
    // only when that cannot wait. Held events come out first either way,
    // since fill() appends behind them.
    if (dataFd >= 0 && readable(dataFd)) {
        const ssize_t n = reader.fill(dataFd);
        // A device that has gone (ENODEV) never gives anything again: what
        // was read from it before still comes out, the error with the next
        // call.
        const input_event* held;
        if (n < 0 && !(n == -ENODEV && reader.readEvent(&held))) {
            return int(n);
        }
        if (n > 0 && kernelClock) {
            readOffset = wallOffset();
            readTime = getTimestamp();
            readLowest = drainedAt;
            if (!readable(dataFd)) {
                drainedAt = readTime;
            }
        }
    }

    int numEventReceived = 0;
    const input_event* event;
    while (count && reader.readEvent(&event)) {
        switch (event->type) {
        case EV_ABS:
            if (event->code == ABS_DISTANCE && !dropping) {
                reportDistance = indexToValue(uint32_t(event->value));
                reportHasDistance = true;
            }
            break;
        case EV_SYN: {
            // The kernel's queue overran and dropped events: what follows up
            // to the next SYN_REPORT is a report cut short, and no report.
            if (event->code == SYN_DROPPED) {
                dropping = true;
                reportHasDistance = false;
                break;
            }
            // SYN_CONFIG, SYN_MT_REPORT and the like do not end a report.
            if (event->code != SYN_REPORT) {
                break;
            }
            // Unsigned arithmetic: a time field out of any real range (64-bit
            // on some ABIs) wraps instead of overflowing; in range the result
            // is the same.
            const int64_t kernelTime = int64_t(uint64_t(int64_t(event->input_event_sec)) * 1000000000u +
                                               uint64_t(int64_t(event->input_event_usec)) * 1000u);
            bool converted = false;
            const int64_t time = reportTime(kernelTime, &converted);
            const bool hasDistance = reportHasDistance;
            reportHasDistance = false;
            if (dropping) {
                dropping = false;
                // Go on from the device's own state; a distance that changed
                // unseen is handed out, or the service would keep a wrong one
                // until the chip changes again.
                if (staleReport(time, converted) || !refreshDistance()) {
                    break;
                }
            } else if (staleReport(time, converted)) {
                break;
            } else if (hasDistance) {
                pendingEvent.distance = reportDistance;
            }
            pendingEvent.timestamp = takeState(time);
            if (enabled) {
                *data++ = pendingEvent;
                count--;
                numEventReceived++;
            }
            break;
        }
        default:
            LOGE(kTag, "ProximitySensor: unknown event (type=%d, code=%d)", event->type, event->code);
            break;
        }
        reader.next();
    }
    return numEventReceived;
}

// On a kernel that took the monotonic clock a report's time is the kernel's
// stamp. One that refused stamps with its own clock: a stamp nearer the wall
// clock than the monotonic one is brought onto the monotonic clock with the
// offset between the two when the device was read. That is exact unless the
// wall clock stepped between the kernel's stamp and the read (or while the
// report waited in the ring): then it is off by the step, and is only known
// to lie between the last time the device was found drained before the
// read and the read, where it is put.
int64_t ProximitySensor::reportTime(int64_t kernelTime, bool* converted) const
{
    if (!kernelClock) {
        return kernelTime;
    }
    int64_t time = kernelTime;
    *converted = absDiff(kernelTime, readTime + readOffset) < absDiff(kernelTime, readTime);
    if (*converted) {
        time = int64_t(uint64_t(kernelTime) - uint64_t(readOffset));
    }
    return std::min(std::max(time, readLowest), readTime);
}

// A converted time is trusted to tell a report made before "show" was read
// only while the wall clock has kept the offset it had then: a report judged
// stale by a stepped clock would be lost, and with it the chip's state,
// while one wrongly taken for new is followed by the reports made after it,
// the last of which tells the state.
bool ProximitySensor::staleReport(int64_t time, bool converted) const
{
    if (!haveShow || time > showTime) {
        return false;
    }
    return !converted || absDiff(readOffset, showOffset) <= uint64_t(kOffsetToleranceNs);
}

// Reports come out in the order they arrive, whatever their stamps say: two
// in one tick of the kernel's clock (far, then near) both count, the later
// one stamped just after the earlier.
int64_t ProximitySensor::takeState(int64_t time)
{
    stateTime = haveState ? stampAfter(time, stateTime) : time;
    haveState = true;
    return stateTime;
}

bool ProximitySensor::refreshDistance()
{
    struct input_absinfo info;
    if (ioctl(dataFd, EVIOCGABS(ABS_DISTANCE), &info) != 0) {
        return false;
    }
    const float distance = indexToValue(uint32_t(info.value));
    if (distance == pendingEvent.distance) {
        return false;
    }
    pendingEvent.distance = distance;
    return true;
}

float ProximitySensor::indexToValue(uint32_t index) const
{
    return float(index) * 9.0f;
}

int ProximitySensor::write_int(const char* path, int value)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        LOGE(kTag, "write_int failed to open %s\n", path);
        return -err;
    }
    char buf[16];
    const int len = snprintf(buf, sizeof(buf), "%d\n", value);
    const ssize_t written = write(fd, buf, size_t(len));
    const int err = errno;
    close(fd);
    return written == -1 ? -err : 0;
}

int ProximitySensor::read_sysfs(const char* path, int* value)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGE(kTag, "can not read %s (%s)", path, strerror(errno));
        return -1;
    }
    char text[kSysfsAttributeMaxSize + 1];
    size_t size;
    const int err = readSysfsAttribute(fd, text, &size);
    close(fd);
    if (err == EFBIG) {
        LOGE(kTag, "can not read %s whole (more than %zu bytes)", path, kSysfsAttributeMaxSize);
        return -1;
    }
    if (err != 0) {
        LOGE(kTag, "can not read %s (%s)", path, strerror(err));
        return -1;
    }
    uint32_t index;
    if (!parseProximityIndex(text, size, &index)) {
        LOGE(kTag, "no proximity index in %s", path);
        return -1;
    }
    *value = int(index);
    return 0;
}
