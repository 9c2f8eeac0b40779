// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The drivers and the poll device under the sensor service's threading: a
// poll thread reading events while other threads switch sensors and set
// rates, and the device opened and closed in a loop. Run under the tsan
// configuration these find data races; in every configuration they check
// that no event comes out torn, no command record is mixed with another and
// no descriptor is lost or leaked.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ProximitySensor.h"
#include "VelSensor.h"
#include "daemon.h"
#include "host.h"
#include "process.h"
#include "rig.h"
#include "sens_channel.h"

using namespace testing_support;
using std::chrono::milliseconds;

namespace {

const milliseconds kBound(20000);

// Waits up to ms for fd to be readable.
bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Runs body over and over on a thread of its own until stop().
class PollThread {
public:
    template <typename Body>
    explicit PollThread(Body body)
        : thread_([this, body] {
              while (!stopping_) {
                  body();
              }
          })
    {
    }
    ~PollThread() { stop(); }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class ProximityThreads : public ::testing::Test {
protected:
    ProximityThreads() { chip.set("show", "1\n"); }

    // The poll thread's work: read whatever the driver has, check each event.
    void poll_once(ProximitySensor& sensor)
    {
        if (!sensor.hasPendingEvents() && !readable(sensor.getFd(), 5)) {
            return;
        }
        sensors_event_t events[4];
        const int n = sensor.readEvents(events, 4);
        if (n < 0 || n > 4) {
            ++bad;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const sensors_event_t& e = events[i];
            if (e.version != 104 || e.sensor != 7 || e.type != 8 || (e.distance != 0.0f && e.distance != 9.0f)) {
                ++bad;
            }
        }
    }

    ProximityChip chip;
    InputDevice device{"event0", std::string(BRELT_PROXIMITY_INPUT_NAME)};
    std::atomic<int> bad{0};
};

TEST_F(ProximityThreads, SwitchingOnAndOffWhileThePollThreadReads)
{
    ProximitySensor sensor;
    {
        PollThread poller([&] { poll_once(sensor); });
        std::thread feeder([&] {
            for (int i = 0; i < 300; ++i) {
                device.send({abs_distance(i % 2), syn_report_now()});
            }
        });
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(0, sensor.enable(7, 0));
            EXPECT_EQ(0, sensor.enable(7, 1));
        }
        EXPECT_EQ(0, sensor.enable(7, 0));
        feeder.join();
        poller.stop();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ("0\n", chip.get("enable"));
    EXPECT_EQ(0, open_descriptors(ProximityChip::path("name")));

    // The driver still works as a whole: switched on, it hands out "show".
    ASSERT_EQ(0, sensor.enable(7, 1));
    EXPECT_TRUE(sensor.hasPendingEvents());
    sensors_event_t event{};
    ASSERT_EQ(1, sensor.readEvents(&event, 1));
    EXPECT_EQ(9.0f, event.distance);
}

// A driver whose chip takes a while to switch, as on a slow bus: time in
// which another thread's switch could overtake one that has written the chip.
class SlowSwitch : public ProximitySensor {
public:
    int write_int(const char* path, int value) override
    {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const int result = ProximitySensor::write_int(path, value);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return result;
    }
};

// Two threads switching the one sensor in opposite turns: after every round
// the chip, the driver's belief and its "name" descriptor agree (a switch is
// one step), and each "name" descriptor the driver opens is kept or closed
// exactly once.
TEST_F(ProximityThreads, TwoSwitchingThreadsLeaveChipAndDriverAgreeing)
{
    SlowSwitch sensor;
    const std::string name = ProximityChip::path("name");
    ASSERT_EQ(1, open_descriptors(name));
    int disagreements = 0;
    {
        PollThread poller([&] { poll_once(sensor); });
        for (int round = 0; round < 200; ++round) {
            // Both start together.
            std::atomic<int> started{0};
            auto toggle = [&](int first) {
                ++started;
                while (started < 2) {
                }
                for (int i = 0; i < 4; ++i) {
                    sensor.enable(7, (first + i) % 2);
                }
            };
            std::thread other(toggle, 1);
            toggle(0);
            other.join();
            // The chip holds what was written last. A driver that believes
            // the same writes nothing when asked for that state.
            const bool on = chip.get("enable") == "1\n";
            chip.set("enable", "");
            EXPECT_EQ(0, sensor.enable(7, on));
            if (chip.get("enable") != "" || open_descriptors(name) != (on ? 1 : 0)) {
                ++disagreements;
            }
        }
        poller.stop();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, disagreements);
    ASSERT_EQ(0, sensor.enable(7, 0));
    EXPECT_EQ(0, open_descriptors(name));
    ASSERT_EQ(0, sensor.enable(7, 1));
    EXPECT_EQ(1, open_descriptors(name));
}

// Command threads and the poll thread share the fused driver while the
// simulated daemon streams packets: each thread's records reach the daemon
// whole and in its order, every event read is whole, and no read that
// begins after a sensor's switch-off has returned (and before its next
// switch-on) gives an event of it, though the daemon's packets are still in
// the pipe.
TEST(VelSensorThreads, CommandsFromTwoThreadsWhileThePollThreadReads)
{
    SensDir dir;
    sensord::Daemon daemon;
    std::string error;
    ASSERT_TRUE(daemon.start(&error)) << error;
    VelSensor sensor;
    std::atomic<int> events{0};
    std::atomic<int> bad{0};
    std::atomic<int> afterOff{0};
    // By sensor handle: counts switches, odd from a switch-off's return (or
    // the start) up to the next switch-on.
    std::atomic<unsigned> offTurn[11] = {};
    offTurn[0] = offTurn[10] = 1;
    std::promise<void> streaming;
    const int rounds = 200;
    {
        PollThread poller([&] {
            if (!readable(sensor.getFd(), 5)) {
                return;
            }
            const unsigned turns[2] = {offTurn[0], offTurn[10]};
            sensors_event_t e{};
            const int n = sensor.readEvents(&e, 1);
            if (n == 1) {
                if (e.version != 104 || !((e.sensor == 0 && e.type == 1) || (e.sensor == 10 && e.type == 11))) {
                    ++bad;
                }
                const unsigned before = turns[e.sensor == 0 ? 0 : 1];
                if (before % 2 == 1 && offTurn[e.sensor] == before) {
                    ++afterOff;
                }
                if (++events == 20) {
                    streaming.set_value();
                }
                // Falling behind the daemon, so that its packets wait in
                // the pipe across switches.
                std::this_thread::sleep_for(milliseconds(20));
            } else if (n != 0) {
                ++bad;
            }
        });
        auto commands = [&](int handle) {
            for (int i = 0; i < rounds; ++i) {
                ++offTurn[handle];
                EXPECT_EQ(0, sensor.enable(handle, 1));
                EXPECT_EQ(0, sensor.setDelay(handle, int64_t(10 + i % 3) * 1000000));
                // Now and then a packet in the pipe as the sensor goes off,
                // and time for the poll thread to come to it.
                const bool slow = i % 4 == 3;
                if (slow) {
                    sensord::Packet p;
                    p.handle = handle + 1;
                    EXPECT_TRUE(daemon.write_packet(p));
                }
                EXPECT_EQ(0, sensor.enable(handle, 0));
                ++offTurn[handle];
                if (slow) {
                    std::this_thread::sleep_for(milliseconds(15));
                }
            }
            ++offTurn[handle];
            EXPECT_EQ(0, sensor.enable(handle, 1));
        };
        std::thread accelerometer(commands, 0);
        commands(10);
        accelerometer.join();
        ASSERT_TRUE(daemon.wait_commands(2 * (3 * rounds + 1), kBound));
        // The poll thread reads on while the commands were going on and after.
        EXPECT_EQ(std::future_status::ready, streaming.get_future().wait_for(kBound));
        poller.stop();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, afterOff.load()) << "of " << events.load() << " events";

    std::map<uint16_t, std::vector<ChannelBytes>> byHandle;
    for (const auto& rec : daemon.commands()) {
        ChannelBytes bytes;
        std::copy(rec.begin(), rec.end(), bytes.begin());
        byHandle[uint16_t(bytes[10] | bytes[11] << 8)].push_back(bytes);
    }
    ASSERT_EQ(2u, byHandle.size());
    for (const uint16_t daemonHandle : {1, 11}) {
        std::vector<ChannelBytes> want;
        for (int i = 0; i < rounds; ++i) {
            want.push_back(command_record(1, daemonHandle, 1));
            want.push_back(command_record(2, daemonHandle, uint16_t(10 + i % 3)));
            want.push_back(command_record(1, daemonHandle, 0));
        }
        want.push_back(command_record(1, daemonHandle, 1));
        EXPECT_EQ(want, byHandle[daemonHandle]) << "daemon handle " << daemonHandle;
    }
}

// Events the service's poll thread has seen, for waiting on them.
class Seen {
public:
    void add(const sensors_event_t& e)
    {
        static const int kTypeOfHandle[11] = {1, 2, 3, 0, 0, 0, 0, 8, 0, 0, 11};
        const bool whole = e.version == 104 && e.sensor >= 0 && e.sensor <= 10 && e.type != 0 &&
                           e.type == kTypeOfHandle[e.sensor];
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        bad_ += whole ? 0 : 1;
        changed_.notify_all();
    }
    bool wait_beyond(long n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return count_ > n; });
    }
    long count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    long bad()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bad_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
    long bad_ = 0;
};

// The sensor service's pattern on the module loaded with dlopen: one poll
// thread with a small buffer, one thread switching the fused sensors and
// setting their rates, one switching the proximity sensor, the device
// closed and opened again round after round while the daemon streams.
TEST(PollDeviceThreads, ActivateAndSetDelayThreadsAgainstThePollThreadAcrossOpenAndClose)
{
    SensDir dir;
    ProximityChip chip;
    chip.set("show", "1\n");
    InputDevice device("event0", std::string(BRELT_PROXIMITY_INPUT_NAME));
    sensord::Daemon daemon;
    std::string error;
    ASSERT_TRUE(daemon.start(&error)) << error;
    sensorhost::Module module(BRELT_MODULE_PATH);
    Seen seen;

    const int descriptors = open_descriptor_count();
    for (int round = 0; round < 10; ++round) {
        sensorhost::Device open(module);
        sensorhost::PollThread poller(open, [&](const sensors_event_t& e) { seen.add(e); }, 2);
        const long before = seen.count();
        std::thread fused([&] {
            for (int i = 0; i < 50; ++i) {
                for (const int handle : {0, 1, 2, 10}) {
                    EXPECT_EQ(0, open.activate(handle, i % 5 != 4));
                    EXPECT_EQ(0, open.setDelay(handle, int64_t(10 + i % 7) * 1000000));
                }
            }
        });
        std::thread proximity([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(0, open.activate(7, i % 2));
                device.send({abs_distance(i % 2), syn_report_now()});
            }
        });
        fused.join();
        proximity.join();
        EXPECT_TRUE(seen.wait_beyond(before)) << "round " << round;
        poller.stop();
        EXPECT_EQ(0, poller.error());
    }
    EXPECT_EQ(0, seen.bad());
    EXPECT_EQ(descriptors, open_descriptor_count());
}

}  // namespace
