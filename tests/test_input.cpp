// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The drivers' base (input device lookup, control device, clock) and the
// input event ring.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "InputEventCircularReader.h"
#include "SensorBase.h"
#include "process.h"
#include "rig.h"

using namespace testing_support;

namespace {

class Pipe {
public:
    Pipe()
    {
        if (pipe(fds_) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~Pipe()
    {
        close(fds_[0]);
        close_write();
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void send_bytes(const void* bytes, size_t size)
    {
        ASSERT_EQ(ssize_t(size), write(fds_[1], bytes, size));
    }
    void send(const std::vector<input_event>& events)
    {
        send_bytes(events.data(), events.size() * sizeof(input_event));
    }
    void close_write()
    {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }

private:
    int fds_[2];
};

// An event told apart from the others by its value.
input_event numbered(int32_t n)
{
    return make_event(EV_ABS, ABS_DISTANCE, n);
}

struct Held {
    int32_t value;
    ptrdiff_t slot;
    bool operator==(const Held& o) const { return value == o.value && slot == o.slot; }
};

std::ostream& operator<<(std::ostream& out, const Held& h)
{
    return out << "{value " << h.value << ", slot " << h.slot << "}";
}

// Consumes up to max held events: their values and their slots in the array.
std::vector<Held> take(InputEventCircularReader& ring, const input_event* start, size_t max = 100)
{
    std::vector<Held> held;
    const input_event* event = nullptr;
    while (held.size() < max && ring.readEvent(&event)) {
        held.push_back({event->value, event - start});
        ring.next();
    }
    return held;
}

// The array's first slot: where an empty, fresh ring points.
const input_event* ring_start(InputEventCircularReader& ring)
{
    const input_event* start = nullptr;
    EXPECT_EQ(0, ring.readEvent(&start));
    EXPECT_NE(nullptr, start);
    return start;
}

TEST(Ring, HandsOutEventsInArrivalOrderAcrossTheWrap)
{
    Pipe pipe;
    InputEventCircularReader ring(4);
    const input_event* start = ring_start(ring);

    pipe.send({numbered(1), numbered(2), numbered(3)});
    ASSERT_EQ(3, ring.fill(pipe.read_end()));
    EXPECT_EQ((std::vector<Held>{{1, 0}, {2, 1}}), take(ring, start, 2));

    // Room for 3: they land in slots 3, 4 and 5; the two past the end are
    // copied back to slots 0 and 1.
    pipe.send({numbered(4), numbered(5), numbered(6), numbered(7)});
    ASSERT_EQ(3, ring.fill(pipe.read_end()));
    // Full: fill() does not read, event 7 stays in the pipe.
    EXPECT_EQ(0, ring.fill(pipe.read_end()));
    EXPECT_EQ((std::vector<Held>{{3, 2}, {4, 3}, {5, 0}, {6, 1}}), take(ring, start));

    const input_event* event = nullptr;
    EXPECT_EQ(0, ring.readEvent(&event));
    EXPECT_EQ(start + 2, event);
    ASSERT_EQ(1, ring.fill(pipe.read_end()));
    EXPECT_EQ((std::vector<Held>{{7, 2}}), take(ring, start));
}

TEST(Ring, ReadEndingOnRingEndIsFollowedByACopyBackInFull)
{
    Pipe pipe;
    InputEventCircularReader ring(4);
    const input_event* start = ring_start(ring);

    pipe.send({numbered(1), numbered(2), numbered(3), numbered(4)});
    ASSERT_EQ(4, ring.fill(pipe.read_end()));
    EXPECT_EQ((std::vector<Held>{{1, 0}, {2, 1}}), take(ring, start, 2));
    pipe.send({numbered(5), numbered(6)});
    ASSERT_EQ(2, ring.fill(pipe.read_end()));
    pipe.send({numbered(7)});
    EXPECT_EQ((std::vector<Held>{{3, 2}, {4, 3}, {5, 0}, {6, 1}}), take(ring, start));
    ASSERT_EQ(1, ring.fill(pipe.read_end()));
    EXPECT_EQ((std::vector<Held>{{7, 2}}), take(ring, start));
}

TEST(Ring, PartialEventFailedReadAndEndOfInputLeaveTheRingAsItWas)
{
    Pipe pipe;
    InputEventCircularReader ring(4);
    const input_event* start = ring_start(ring);

    pipe.send({numbered(1)});
    ASSERT_EQ(1, ring.fill(pipe.read_end()));

    // Two and a half events (40 bytes on the device): the bytes are dropped.
    const std::vector<input_event> three = {numbered(2), numbered(3), numbered(4)};
    pipe.send_bytes(three.data(), sizeof(input_event) * 5 / 2);
    EXPECT_EQ(-EINVAL, ring.fill(pipe.read_end()));

    pipe.send({numbered(5)});
    ASSERT_EQ(1, ring.fill(pipe.read_end()));
    EXPECT_EQ(-EBADF, ring.fill(pipe.write_end()));
    pipe.close_write();
    EXPECT_EQ(0, ring.fill(pipe.read_end()));

    EXPECT_EQ((std::vector<Held>{{1, 0}, {5, 1}}), take(ring, start));
}

// A driver with nothing of its own, to reach the base's protected parts.
class Driver : public SensorBase {
public:
    Driver(const char* devicePath, const char* inputName) : SensorBase(devicePath, inputName) {}
    int readEvents(sensors_event_t*, int) override { return 0; }
    int enable(int32_t, int) override { return 0; }
    using SensorBase::close_device;
    using SensorBase::open_device;
    int controlFd() const { return deviceFd; }
};

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Takes the result of a lookup, closes it and gives back its path.
std::string found(int fd)
{
    if (fd < 0) {
        return "(none)";
    }
    std::string path = descriptor_path(fd);
    close(fd);
    return path;
}

TEST(OpenInput, FindsTheDeviceByItsReportedName)
{
    InputDevice touch("event0", "touch");
    InputDevice hidden(".event1", "proximity");
    InputDevice silent("event2", std::nullopt);
    // An entry that cannot be opened is passed over.
    struct Dangling {
        Dangling() { EXPECT_EQ(0, symlink("/nonexistent", "/dev/input/broken")); }
        ~Dangling() { unlink("/dev/input/broken"); }
    } dangling;
    StderrCapture capture;

    // Names beginning with a dot are tried; only "." and ".." are skipped.
    EXPECT_EQ(hidden.path(), found(SensorBase::openInput("proximity")));
    // A name that cannot be read counts as empty, and "." (a directory,
    // which opens and has no name either) was not taken for it.
    EXPECT_EQ(silent.path(), found(SensorBase::openInput("")));
    EXPECT_EQ("(none)", found(SensorBase::openInput("Proximity")));
    EXPECT_EQ("(none)", found(SensorBase::openInput("touc")));

    // Every descriptor opened for a name that did not match was closed.
    for (const InputDevice* device : {&touch, &hidden, &silent}) {
        EXPECT_EQ(1, open_descriptors(device->path())) << device->path();
    }
    EXPECT_EQ((std::vector<std::string>{"couldn't find 'Proximity' input device",
                                        "couldn't find 'touc' input device"}),
              log_messages(capture.text(), "velhal"));
}

TEST(OpenInput, FirstOfTwoDevicesWithTheNameWins)
{
    InputDevice a("event0", "proximity");
    InputDevice b("event1", "proximity");
    DIR* dir = opendir("/dev/input");
    ASSERT_NE(nullptr, dir);
    std::string first;
    while (const dirent* de = readdir(dir)) {
        if (de->d_name[0] != '.') {
            first = std::string("/dev/input/") + de->d_name;
            break;
        }
    }
    closedir(dir);
    const InputDevice& later = first == a.path() ? b : a;

    EXPECT_EQ(first, found(SensorBase::openInput("proximity")));
    EXPECT_EQ(0, later.name_queries());
}

TEST(OpenInput, NoDeviceDirectoryIsSilent)
{
    ASSERT_EQ(0, rmdir("/dev/input"));
    struct Restore {
        ~Restore() { mkdir("/dev/input", 0755); }
    } restore;
    StderrCapture capture;
    EXPECT_EQ(-1, SensorBase::openInput("proximity"));
    EXPECT_EQ(std::vector<std::string>{}, log_messages(capture.text(), "velhal"));
}

TEST(SensorBase, OwnsItsInputDeviceAndReadsTheMonotonicClock)
{
    InputDevice device("event0", "proximity");
    int dataFd;
    {
        Driver driver(nullptr, "proximity");
        dataFd = driver.getFd();
        EXPECT_EQ(device.path(), descriptor_path(dataFd));
        EXPECT_FALSE(driver.hasPendingEvents());
        EXPECT_EQ(0, driver.setDelay(7, 1000));
        // No control device to open.
        EXPECT_EQ(0, driver.open_device());
        EXPECT_EQ(-1, driver.controlFd());
    }
    EXPECT_FALSE(is_open(dataFd));

    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t stamp = SensorBase::getTimestamp();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_LE(before.tv_sec * 1000000000LL + before.tv_nsec, stamp);
    EXPECT_GE(after.tv_sec * 1000000000LL + after.tv_nsec, stamp);
}

TEST(SensorBase, ControlDeviceOpensOnceAndClosesOnDemand)
{
    const char path[] = "/tmp/control";
    unlink(path);
    StderrCapture capture;
    int controlFd;
    {
        Driver driver(path, "proximity");
        EXPECT_EQ(0, driver.open_device());
        EXPECT_EQ(-1, driver.controlFd());

        // Tried again on the next call.
        const int fd = open(path, O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(2, write(fd, "ab", 2));
        close(fd);
        EXPECT_EQ(0, driver.open_device());
        controlFd = driver.controlFd();
        ASSERT_EQ(path, descriptor_path(controlFd));

        // A second open keeps the same open file: its offset stays.
        char c;
        ASSERT_EQ(1, read(controlFd, &c, 1));
        EXPECT_EQ(0, driver.open_device());
        EXPECT_EQ(controlFd, driver.controlFd());
        EXPECT_EQ(1, lseek(controlFd, 0, SEEK_CUR));
        EXPECT_EQ(1, open_descriptors(path));

        EXPECT_EQ(0, driver.close_device());
        EXPECT_EQ(-1, driver.controlFd());
        EXPECT_FALSE(is_open(controlFd));
        EXPECT_EQ(0, driver.close_device());

        EXPECT_EQ(0, driver.open_device());
        controlFd = driver.controlFd();
        EXPECT_TRUE(is_open(controlFd));
    }
    EXPECT_FALSE(is_open(controlFd));
    const std::vector<std::string> messages = log_messages(capture.text(), "velhal");
    EXPECT_EQ((std::vector<std::string>{"couldn't find 'proximity' input device",
                                        "Couldn't open /tmp/control (No such file or directory)"}),
              messages);
    unlink(path);
}

}  // namespace
