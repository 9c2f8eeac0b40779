// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The proximity driver against the emulated chip: its sysfs files and its
// input device (a FIFO on the host, a real one in the test VM,
// where every event's time must come from the monotonic clock).
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ProximitySensor.h"
#include "clocks.h"
#include "lifecycles.h"
#include "process.h"
#include "rig.h"

using namespace testing_support;

namespace {

const std::string kEnable = ProximityChip::path("enable");
const std::string kShow = ProximityChip::path("show");

class Proximity : public ::testing::Test {
protected:
    Proximity() { device.emplace("event0", BRELT_PROXIMITY_INPUT_NAME); }

    std::vector<std::string> logged(const char* tag = "ProximitySensor")
    {
        return log_messages(capture.text(), tag);
    }

    // readEvents must come back without waiting for the device; should it
    // still wait after a generous bound, a report sets it free and the test
    // fails.
    int read(ProximitySensor& sensor, int count = 4)
    {
        events.assign(size_t(std::max(count, 1)), sensors_event_t{});
        auto result = std::async(std::launch::async, [&] { return sensor.readEvents(events.data(), count); });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "readEvents waited for the device";
            if (device) {
                device->send({syn_report_now(), syn_report_now(), syn_report_now(), syn_report_now()});
            }
        }
        return result.get();
    }

    // Whether the driver holds the chip's "name" file open.
    bool nameOpen() { return open_descriptors(ProximityChip::path("name")) > 0; }

    ProximityChip chip;
    std::optional<InputDevice> device;
    StderrCapture capture;
    std::vector<sensors_event_t> events;
};

void expect_event(const sensors_event_t& event, float distance, int64_t timestamp)
{
    EXPECT_EQ(104, event.version);
    EXPECT_EQ(7, event.sensor);
    EXPECT_EQ(8, event.type);
    EXPECT_EQ(distance, event.distance);
    EXPECT_EQ(timestamp, event.timestamp);
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(0.0f, event.data[i]) << "data[" << i << "]";
    }
}

// An event of a report sent at a time within the range.
void expect_event(const sensors_event_t& event, float distance, const TimeRange& sent)
{
    expect_event(event, distance, event.timestamp);
    EXPECT_TRUE(sent.holds(event.timestamp))
        << event.timestamp << " outside [" << sent.earliest << ", " << sent.latest << "]";
}

TEST_F(Proximity, ConstructionSwitchesTheChipOnAndHoldsTheStateOfShow)
{
    chip.set("show", "1\n");
    const int64_t before = SensorBase::getTimestamp();
    ProximitySensor sensor;
    const int64_t constructed = SensorBase::getTimestamp();

    EXPECT_EQ("1\n", chip.get("enable"));
    EXPECT_TRUE(nameOpen());
    EXPECT_EQ(device->path(), descriptor_path(sensor.getFd()));
    EXPECT_TRUE(sensor.hasPendingEvents());

    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, events[0].timestamp);
    // Stamped with the monotonic clock when "show" was read, not when the
    // event is handed out.
    EXPECT_LE(before, events[0].timestamp);
    EXPECT_GE(constructed, events[0].timestamp);
    EXPECT_FALSE(sensor.hasPendingEvents());
    EXPECT_EQ(0, read(sensor));
    EXPECT_EQ(std::vector<std::string>{}, logged());
}

TEST_F(Proximity, ConstructionWithoutAUsableEnableFileLeavesTheChipOff)
{
    const std::string openFailed = "write_int failed to open " + kEnable;
    struct Case {
        const char* what;
        void (ProximityChip::*breakIt)(const std::string&);
        std::vector<std::string> messages;
    };
    for (const Case& c : {Case{"missing", &ProximityChip::remove, {openFailed}},
                          Case{"unopenable", &ProximityChip::make_unopenable, {openFailed}},
                          Case{"unwritable", &ProximityChip::make_unwritable, {}}}) {
        SCOPED_TRACE(c.what);
        StderrCapture own;
        (chip.*c.breakIt)("enable");
        ProximitySensor sensor;
        EXPECT_FALSE(nameOpen());
        EXPECT_FALSE(sensor.hasPendingEvents());
        device->send({abs_distance(1), syn_report_now()});
        EXPECT_EQ(0, read(sensor));
        EXPECT_EQ(c.messages, log_messages(own.text(), "ProximitySensor"));
    }
}

TEST_F(Proximity, SwitchesOnWithoutShowNameOrInputDevice)
{
    const std::string noIndex = "no proximity index in " + kShow;
    // More than sysfs hands out of an attribute, a page.
    const std::string overPage = std::string(4096, '0') + "1";
    for (const auto& [show, message] : std::vector<std::pair<std::string, std::string>>{
             {"missing", "can not read " + kShow + " (No such file or directory)"},
             {"unopenable", "can not read " + kShow + " (Too many levels of symbolic links)"},
             {"near\n", noIndex},
             {"", noIndex},
             {"1x\n", noIndex},
             {"99999999999\n", noIndex},
             {overPage, "can not read " + kShow + " whole (more than 4096 bytes)"}}) {
        SCOPED_TRACE(show.substr(0, 20));
        if (show == "missing") {
            chip.remove("show");
        } else if (show == "unopenable") {
            chip.make_unopenable("show");
        } else {
            chip.set("show", show);
        }
        StderrCapture own;
        ProximitySensor sensor;
        EXPECT_EQ("1\n", chip.get("enable"));
        EXPECT_TRUE(nameOpen());
        EXPECT_FALSE(sensor.hasPendingEvents());
        EXPECT_EQ(std::vector<std::string>{message}, log_messages(own.text(), "ProximitySensor"));
    }
    chip.set("show", "1\n");

    chip.remove("name");
    {
        ProximitySensor sensor;
        EXPECT_TRUE(sensor.hasPendingEvents());
        EXPECT_EQ(std::vector<std::string>{"Couldn't open " + ProximityChip::path("name") +
                                           " (No such file or directory)"},
                  logged("velhal"));
    }
    chip.set("name", "GP2A\n");

    device.reset();
    StderrCapture own;
    ProximitySensor sensor;
    EXPECT_EQ(-1, sensor.getFd());
    EXPECT_EQ(std::vector<std::string>{"couldn't find 'proximity' input device"},
              log_messages(own.text(), "velhal"));
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, events[0].timestamp);
    EXPECT_EQ(0, read(sensor));
}

TEST_F(Proximity, EnableActsOnlyOnAChangeOfState)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));

    chip.set("enable", "");
    EXPECT_EQ(0, sensor.enable(7, 1));
    EXPECT_EQ("", chip.get("enable"));
    EXPECT_FALSE(sensor.hasPendingEvents());

    EXPECT_EQ(0, sensor.enable(7, 0));
    EXPECT_EQ("0\n", chip.get("enable"));
    EXPECT_FALSE(nameOpen());
    chip.set("enable", "");
    EXPECT_EQ(0, sensor.enable(7, 0));
    EXPECT_EQ("", chip.get("enable"));

    // Any non-zero value means on; the state of "show" comes with it.
    chip.set("show", "1\n");
    EXPECT_EQ(0, sensor.enable(7, 5));
    EXPECT_EQ("1\n", chip.get("enable"));
    EXPECT_TRUE(nameOpen());
    EXPECT_TRUE(sensor.hasPendingEvents());
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, events[0].timestamp);
    EXPECT_EQ(std::vector<std::string>{}, logged());
}

TEST_F(Proximity, FailedSwitchKeepsTheOldState)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));

    chip.make_unwritable("enable");
    EXPECT_EQ(-ENOSPC, sensor.enable(7, 0));
    chip.make_unopenable("enable");
    EXPECT_EQ(-ELOOP, sensor.enable(7, 0));
    EXPECT_TRUE(nameOpen());
    const std::vector<TimeRange> sent = device->send({abs_distance(1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[0]);

    chip.set("enable", "");
    ASSERT_EQ(0, sensor.enable(7, 0));
    chip.make_unopenable("enable");
    EXPECT_EQ(-ELOOP, sensor.enable(7, 1));
    EXPECT_FALSE(nameOpen());
    EXPECT_FALSE(sensor.hasPendingEvents());
    device->send({abs_distance(1), syn_report_now()});
    EXPECT_EQ(0, read(sensor));

    const std::string openFailed = "write_int failed to open " + kEnable;
    EXPECT_EQ((std::vector<std::string>{"GP2AP_DEVICE_ENABLE failed (No space left on device)", openFailed,
                                        "GP2AP_DEVICE_ENABLE failed (Too many levels of symbolic links)",
                                        openFailed,
                                        "GP2AP_DEVICE_ENABLE failed (Too many levels of symbolic links)"}),
              logged());
}

TEST_F(Proximity, ReportsBecomeDistanceEventsStampedWithTheInputTime)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));

    // On a FIFO the range is the report's own time.
    std::vector<TimeRange> sent = device->send({abs_distance(1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[0]);

    // Only SYN_REPORT ends a report.
    const auto syn_now = [](uint16_t code) {
        input_event e = syn_report_now();
        e.code = code;
        return e;
    };
    sent = device->send({abs_distance(0), syn_now(SYN_CONFIG), syn_now(SYN_MT_REPORT), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 0.0f, sent[0]);
    EXPECT_EQ(0, read(sensor));

    // The index is unsigned: -1 is 2^32 - 1.
    sent = device->send({abs_distance(-1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 38654705664.0f, sent[0]);

    // Other codes change nothing; other types are logged and passed over.
    sent = device->send({make_event(EV_ABS, ABS_X, 1), make_event(EV_KEY, KEY_A, 1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 38654705664.0f, sent[0]);
    EXPECT_EQ(std::vector<std::string>{"ProximitySensor: unknown event (type=1, code=30)"}, logged());

    // Two reports in one tick of the kernel's clock, far then near: both
    // come out, in the order they came, the later stamped after the earlier.
    const input_event tick = syn_report_now();
    sent = device->send({abs_distance(0), tick, abs_distance(1), tick});
    ASSERT_EQ(2, read(sensor));
    expect_event(events[0], 0.0f, sent[0]);
    expect_event(events[1], 9.0f, events[1].timestamp);
    EXPECT_GT(events[1].timestamp, events[0].timestamp);
    EXPECT_LE(events[1].timestamp, std::max(sent[1].latest, events[0].timestamp + 1));

    if (device->real()) {
        return;  // whose reads never end within an event
    }
    // A report stamped no later than the one before is stale: it changes
    // nothing.
    device->send({abs_distance(0), syn_report(14, 0)});
    EXPECT_EQ(0, read(sensor));
    sent = device->send({make_event(EV_ABS, ABS_X, 1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[0]);
    // A partial event is refused and dropped.
    const std::vector<input_event> report = {abs_distance(1), syn_report_now()};
    device->send_bytes(report.data(), sizeof(input_event) * 3 / 2);
    EXPECT_EQ(-EINVAL, read(sensor));
    EXPECT_EQ(0, read(sensor));
}

TEST_F(Proximity, ReportsWhileOffUpdateTheStateWithoutBeingDelivered)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));
    ASSERT_EQ(0, sensor.enable(7, 0));

    device->send({abs_distance(1), syn_report_now()});
    EXPECT_EQ(0, read(sensor));

    chip.remove("show");
    ASSERT_EQ(0, sensor.enable(7, 1));
    // A report without a distance (a real device lets none through that
    // carries nothing at all).
    const std::vector<TimeRange> sent = device->send({make_event(EV_ABS, ABS_X, 1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[0]);
}

TEST_F(Proximity, EventsBeyondTheCountWaitInTheRingInOrder)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));

    // Two reports in one read; the second stays held, and is handed out
    // although the device has nothing new.
    std::vector<TimeRange> sent =
        device->send({abs_distance(1), syn_report_now(), abs_distance(0), syn_report_now()});
    ASSERT_EQ(1, read(sensor, 1));
    expect_event(events[0], 9.0f, sent[0]);
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 0.0f, sent[1]);

    // Held events come before those that arrived after them.
    sent = device->send({abs_distance(1), syn_report_now(), abs_distance(0), syn_report_now()});
    ASSERT_EQ(1, read(sensor, 1));
    const std::vector<TimeRange> later = device->send({abs_distance(1), syn_report_now()});
    ASSERT_EQ(2, read(sensor));
    expect_event(events[0], 0.0f, sent[1]);
    expect_event(events[1], 9.0f, later[0]);

    EXPECT_EQ(0, read(sensor));
    EXPECT_EQ(-EINVAL, read(sensor, 0));

    // A device that goes away takes nothing already read from it along; on
    // a real one the failure (ENODEV) comes with the next call.
    sent = device->send({abs_distance(0), syn_report_now(), abs_distance(1), syn_report_now()});
    ASSERT_EQ(1, read(sensor, 1));
    const bool real = device->real();
    device.reset();
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[1]);
    EXPECT_EQ(real ? -ENODEV : 0, read(sensor));
}

// The kernel's queue for the driver overran (SYN_DROPPED): nothing comes out
// for that or for the rest of the cut report, up to the next SYN_REPORT;
// there the driver asks the device for its distance, hands it out if it
// changed, and goes on with what follows.
TEST_F(Proximity, AfterAnOverrunOnlyTheDevicesOwnStateComesOut)
{
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));
    if (device->real()) {
        // Ever larger distances, far more reports than the queue holds,
        // while the driver does not read.
        const int kReports = 200;
        std::vector<input_event> burst;
        for (int i = 1; i <= kReports; ++i) {
            burst.push_back(abs_distance(i));
            burst.push_back(syn_report(0, 0));
        }
        const std::vector<TimeRange> sent = device->send(burst);
        const TimeRange span{sent.front().earliest, sent.back().latest};
        std::vector<sensors_event_t> got;
        for (int n; (n = read(sensor)) > 0;) {
            got.insert(got.end(), events.begin(), events.begin() + n);
        }
        ASSERT_FALSE(got.empty());
        EXPECT_LT(got.size(), size_t(kReports)) << "the queue did not overrun";
        // The device's state first, then the reports queued behind the cut
        // one, in order.
        const float last = float(kReports) * 9.0f;
        expect_event(got.front(), last, span);
        for (size_t i = 1; i < got.size(); ++i) {
            expect_event(got[i], got[i].distance, span);
            if (i > 1) {
                EXPECT_EQ(got[i - 1].distance + 9.0f, got[i].distance) << i;
            }
        }
        EXPECT_EQ(last, got.back().distance);
        return;
    }
    // The queue as an overrun leaves it: SYN_DROPPED, the newest event, what
    // came after; the device's distance has moved on meanwhile.
    device->set_distance(1);
    std::vector<TimeRange> sent =
        device->send({make_event(EV_SYN, SYN_DROPPED, 0, 1, 0), abs_distance(1), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, sent[0]);
    // Cut at a report's end, the distance unchanged: nothing at all.
    device->send({make_event(EV_SYN, SYN_DROPPED, 0, 3, 0), syn_report_now()});
    EXPECT_EQ(0, read(sensor));
    device->set_distance(0);
    sent = device->send({abs_distance(0), syn_report_now()});
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 0.0f, sent[0]);
}

// Every event is newer than the one before it, and the last one tells the
// chip's state: the state of "show" carries the time it was read, and
// reports queued before that are stale.
TEST_F(Proximity, PendingInitialEventComesBeforeInput)
{
    chip.set("show", "1\n");
    ProximitySensor sensor;
    // A report made after the switch-on, before anything was read.
    const std::vector<TimeRange> sent = device->send({abs_distance(0), syn_report_now()});

    EXPECT_EQ(-EINVAL, read(sensor, 0));
    EXPECT_TRUE(sensor.hasPendingEvents());
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 9.0f, events[0].timestamp);
    EXPECT_LT(events[0].timestamp, sent[0].earliest);
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 0.0f, sent[0]);

    // Reports queued while nobody read, then the sensor switched off and on:
    // what "show" says now comes out, and the older reports do not.
    const std::vector<TimeRange> queued = device->send({abs_distance(1), syn_report_now()});
    ASSERT_EQ(0, sensor.enable(7, 0));
    chip.set("show", "0\n");
    const int64_t switched = SensorBase::getTimestamp();
    ASSERT_EQ(0, sensor.enable(7, 1));
    ASSERT_EQ(1, read(sensor));
    expect_event(events[0], 0.0f, events[0].timestamp);
    EXPECT_LE(switched, events[0].timestamp);
    EXPECT_LT(queued[0].latest, events[0].timestamp);
    EXPECT_EQ(0, read(sensor));

    // Switched off before it was collected: handed over but not counted.
    ASSERT_EQ(0, sensor.enable(7, 0));
    ASSERT_EQ(0, sensor.enable(7, 1));
    ASSERT_EQ(0, sensor.enable(7, 0));
    EXPECT_TRUE(sensor.hasPendingEvents());
    EXPECT_EQ(0, read(sensor));
    EXPECT_FALSE(sensor.hasPendingEvents());
}

// A kernel before 3.4 takes no clock id and stamps input events with the
// wall clock: every event still carries the monotonic clock. A step of the
// wall clock, back or forward, made after a switch-on before a report or
// while it waits to be read, loses neither that report nor the state of
// "show" at the next switch-on.
TEST_F(Proximity, OnAKernelThatStampsWithTheWallClockEveryEventIsMonotonic)
{
    device->refuse_clock_id();
    // What a kernel stamps a report made now with; a real one stamps it
    // itself.
    const auto wall_report = [] {
        const int64_t wall = wall_ns();
        return syn_report(long(wall / 1000000000LL), long(wall % 1000000000LL / 1000));
    };
    // From a time to now. The kernel's wall-clock stamps have whole
    // microseconds of the wall clock, which do not begin where those of the
    // monotonic clock do: a stamp brought onto it may lie up to 1 us early.
    const auto since = [](int64_t ns) { return TimeRange{ns - 1000, monotonic_ns()}; };
    // Each report's index differs from the one before (a real device drops
    // a repeated one).
    int32_t index = 0;
    const auto next_index = [&] { return index = 1 - index; };
    const int64_t kMinute = 60000000000LL;
    struct Case {
        const char* what;
        int64_t step;
        bool whileWaiting;
    };
    for (const Case& c : {Case{"no step", 0, false}, Case{"back, then a report", -kMinute, false},
                          Case{"forward, then a report", kMinute, false},
                          Case{"back while a report waits", -kMinute, true},
                          Case{"forward while a report waits", kMinute, true}}) {
        SCOPED_TRACE(c.what);
        chip.set("show", "1\n");
        ProximitySensor sensor;
        ASSERT_EQ(1, read(sensor));
        device->send({abs_distance(next_index()), wall_report()});
        // Read whole: from here on the device is known to hold nothing older.
        const int64_t lastRead = monotonic_ns();
        ASSERT_EQ(1, read(sensor));
        expect_event(events[0], 9.0f * float(index), since(0));
        // Switched off and on: what "show" says comes out.
        const auto switch_on_again = [&] {
            ASSERT_EQ(0, sensor.enable(7, 0));
            const int64_t switched = monotonic_ns();
            ASSERT_EQ(0, sensor.enable(7, 1));
            ASSERT_EQ(1, read(sensor));
            expect_event(events[0], 45.0f, since(switched));
        };
        chip.set("show", "5\n");
        switch_on_again();

        std::optional<WallClockStep> step;
        if (c.step != 0 && !c.whileWaiting) {
            step.emplace(c.step, device->real());
        }
        const int64_t before = monotonic_ns();
        device->send({abs_distance(next_index()), wall_report()});
        if (c.step != 0 && c.whileWaiting) {
            step.emplace(c.step, device->real());
        }
        ASSERT_EQ(1, read(sensor));
        // A step while it waited leaves its time known only as far as when
        // the device was last read whole.
        expect_event(events[0], 9.0f * float(index), since(c.whileWaiting ? lastRead : before));
        switch_on_again();

        const int64_t next = monotonic_ns();
        device->send({abs_distance(next_index()), wall_report()});
        ASSERT_EQ(1, read(sensor));
        expect_event(events[0], 9.0f * float(index), since(next));
    }
}

TEST_F(Proximity, SysfsAccessWritesAndReadsDecimalText)
{
    ProximitySensor sensor;
    chip.set("enable", "");
    EXPECT_EQ(0, sensor.write_int(kEnable.c_str(), -5));
    EXPECT_EQ("-5\n", chip.get("enable"));
    EXPECT_EQ(-ENOENT, sensor.write_int("/sys/devices/platform/none", 1));
    EXPECT_EQ(std::vector<std::string>{"write_int failed to open /sys/devices/platform/none"}, logged());

    const std::string show = ProximityChip::path("show");
    for (const auto& [text, index] : std::vector<std::pair<std::string, int>>{
             {"0\n", 0},
             {"1\n", 1},
             {"7", 7},
             {" 12 \n", 12},
             {"-1\n", -1},
             {"4294967295\n", -1},
             // White space of any kind around it, and leading zeros of any
             // length, up to the page an attribute holds at most.
             {"1\r\n", 1},
             {"  1 ", 1},
             {std::string(40, '0') + "1", 1},
             {std::string(4095, '0') + "1", 1}}) {
        chip.set("show", text);
        int value = 99;
        EXPECT_EQ(0, sensor.read_sysfs(show.c_str(), &value)) << text;
        EXPECT_EQ(index, value) << text;
    }
    int value = 0;
    chip.remove("show");
    EXPECT_EQ(-1, sensor.read_sysfs(show.c_str(), &value));
}

// Bytes that are not whole input events, cut at every offset of a report:
// each read of them is refused and its bytes dropped, so the cut report is
// lost, while the events the ring already held come out, in order, before
// those that follow.
TEST_F(Proximity, PartialRecordsAtEveryCutAreRefusedAndHeldEventsSurvive)
{
    if (device->real()) {
        GTEST_SKIP() << "a real input device hands out whole events only";
    }
    ProximitySensor sensor;
    ASSERT_EQ(1, read(sensor));
    const size_t size = sizeof(input_event);
    int cuts = 0;
    for (size_t cut = 1; cut < 2 * size; ++cut) {
        if (cut % size == 0) {
            continue;
        }
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        // Two reports; room for one leaves the second held in the ring.
        const std::vector<TimeRange> two =
            device->send({abs_distance(1), syn_report_now(), abs_distance(0), syn_report_now()});
        ASSERT_EQ(1, read(sensor, 1));
        expect_event(events[0], 9.0f, two[0]);

        const std::vector<input_event> cutReport = {abs_distance(1), syn_report_now()};
        device->send_bytes(cutReport.data(), cut);
        EXPECT_EQ(-EINVAL, read(sensor));
        device->send_bytes(reinterpret_cast<const char*>(cutReport.data()) + cut, 2 * size - cut);
        EXPECT_EQ(-EINVAL, read(sensor));

        const std::vector<TimeRange> after = device->send({abs_distance(1), syn_report_now()});
        ASSERT_EQ(2, read(sensor));
        expect_event(events[0], 0.0f, two[1]);
        expect_event(events[1], 9.0f, after[0]);
        EXPECT_EQ(0, read(sensor));
        ++cuts;
    }
    EXPECT_EQ(std::vector<std::string>{}, logged());
    std::cout << "input_event of " << size << " bytes: " << cuts << " cuts refused\n";
}

TEST_F(Proximity, AThousandLifecyclesLeaveNoDescriptorOpen)
{
    EXPECT_EQ("", proximity_lifecycles(1000, chip, *device));
}

}  // namespace
