#include "ProximitySensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "sensor_handles.h"

namespace {
const char kTag[] = "ProximitySensor";
const char kNamePath[] = "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/name";
const char kEnablePath[] = "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/enable";
const char kShowPath[] = "/sys/devices/platform/i2c-gpio.6/i2c-6/6-0044/show";
const char kInputName[] = "proximity";
const size_t kRingCapacity = 4;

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
      haveState(false),
      stateTime(0),
      reportHasDistance(false),
      reportDistance(0.0f),
      dropping(false)
{
    // The kernel's evdev stamps events with the wall clock unless the reader
    // asks for another; every other event of the module carries the
    // monotonic clock. A kernel that refuses keeps its own clock (older
    // device kernels stamp input events with the monotonic clock anyway).
    if (dataFd >= 0) {
        int clock = CLOCK_MONOTONIC;
        ioctl(dataFd, EVIOCSCLOCKID, &clock);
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
    const int64_t time = getTimestamp();
    int index = 0;
    if (read_sysfs(kShowPath, &index) == 0) {
        publishInitialState(indexToValue(uint32_t(index)), time);
        eventPending = true;
    }
    return 0;
}

// Writers are one at a time (enable() holds `switching`, the constructor
// runs before anyone else can call). Every access is sequentially
// consistent: a reader that sees any part of a new read also sees the count
// it changed.
void ProximitySensor::publishInitialState(float distance, int64_t time)
{
    const uint32_t sequence = initialSequence;
    initialSequence = sequence + 1;
    initialDistance = distance;
    initialTime = time;
    initialSequence = sequence + 2;
}

void ProximitySensor::takeInitialState(float* distance, int64_t* time) const
{
    for (;;) {
        const uint32_t before = initialSequence;
        *distance = initialDistance;
        *time = initialTime;
        if (before % 2 == 0 && initialSequence == before) {
            return;
        }
    }
}

bool ProximitySensor::hasPendingEvents() const
{
    return eventPending;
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
        takeInitialState(&distance, &time);
        // The same read again (a switch-on published it again while it was
        // being taken), or one older than a report already taken, is no
        // news: the device is read instead.
        if (!stale(time)) {
            haveState = true;
            stateTime = time;
            pendingEvent.distance = distance;
            pendingEvent.timestamp = time;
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
            const int64_t time = int64_t(uint64_t(int64_t(event->input_event_sec)) * 1000000000u +
                                         uint64_t(int64_t(event->input_event_usec)) * 1000u);
            const bool hasDistance = reportHasDistance;
            reportHasDistance = false;
            if (dropping) {
                dropping = false;
                // Go on from the device's own state; a distance that changed
                // unseen is handed out, or the service would keep a wrong one
                // until the chip changes again.
                if (stale(time) || !refreshDistance()) {
                    break;
                }
            } else if (stale(time)) {
                break;
            } else if (hasDistance) {
                pendingEvent.distance = reportDistance;
            }
            haveState = true;
            stateTime = time;
            pendingEvent.timestamp = time;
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
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    // sysfs attributes are short decimal text such as "1\n".
    char text[32];
    const bool got = fgets(text, sizeof(text), file) != nullptr;
    fclose(file);
    if (!got) {
        return -1;
    }
    char* end;
    errno = 0;
    const long long number = strtoll(text, &end, 10);
    while (end != text && (*end == ' ' || *end == '\t' || *end == '\n')) {
        ++end;
    }
    // The index is the value an ABS_DISTANCE event carries: a 32-bit number,
    // written signed or unsigned.
    if (end == text || *end != '\0' || errno == ERANGE || number < INT32_MIN || number > UINT32_MAX) {
        return -1;
    }
    *value = int(uint32_t(number));
    return 0;
}
