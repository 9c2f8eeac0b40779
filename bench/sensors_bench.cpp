// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The sensors module under load. The BUILT module is loaded with dlopen and
// opened through the host library, as sensorhost and the tests load it; the
// proximity chip and its input device come from the test rig; the sensor
// daemon's side of the pipes is played by writers that use the simulated
// daemon's packet codec, so that they can write faster than its schedule
// allows and note when each packet went in.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench.h"
#include "host.h"
#include "rig.h"
#include "sens_channel.h"
#include "sensor_handles.h"
#include "wire.h"

namespace bench {

namespace {

using testing_support::InputDevice;
using testing_support::ProximityChip;
using testing_support::SensDir;
using testing_support::UniqueFd;

const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;

// The room the host's poll thread hands the module, as sensorhost does.
constexpr int kBufferEvents = 16;
constexpr float kStandardGravity = 9.80665f;
constexpr float kProximityScale = 9.0f;

constexpr int kFusedHandles[] = {ACCELEROMETER_HANDLE, MAGNETIC_FIELD_HANDLE, ORIENTATION_HANDLE,
                                 ROTATION_VECTOR_HANDLE};

constexpr int64_t kMs = 1000000;
// 200 Hz.
constexpr int64_t kFusedPeriod = 5 * kMs;
constexpr size_t kProximityReports = 10000;
const char kRealTimeWay[] = "poll thread and writer real-time on one processor";

// The module's world inside the sandbox and the module opened in it, with
// the sensor daemon's ends of the pipes.
struct Rig {
    SensDir dir;
    ProximityChip chip;
    // Removed for the last measurement.
    std::optional<InputDevice> input{std::in_place, "event0", BRELT_PROXIMITY_INPUT_NAME};
    sensorhost::Module module{BRELT_MODULE_PATH};
    sensorhost::Device device{module};
    // Opened after the module has made the pipes and holds them open.
    UniqueFd commands{open(kCommandPipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    UniqueFd data{open(kDataPipe, O_WRONLY | O_CLOEXEC)};
    // Further readers of the data pipe: the bare loop's, and one that
    // empties the pipe between measurements.
    UniqueFd bare{open(kDataPipe, O_RDONLY | O_CLOEXEC)};
    UniqueFd drain{open(kDataPipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};

    Rig()
    {
        if (commands.get() < 0 || data.get() < 0 || bare.get() < 0 || drain.get() < 0) {
            throw std::runtime_error("cannot open the module's pipes");
        }
        // Switching on at open left the proximity driver holding its state.
        sensors_event_t initial[kBufferEvents];
        if (device.poll(initial, kBufferEvents) != 1) {
            throw std::runtime_error("the proximity sensor's initial event did not come");
        }
        // The packets written below are the accelerometer's.
        switch_on_accelerometer();
    }

    void switch_on_accelerometer()
    {
        if (device.activate(ACCELEROMETER_HANDLE, true) != 0) {
            throw std::runtime_error("the module refused to switch the accelerometer on");
        }
        take_commands();
    }

    void empty_pipe()
    {
        sensord::Record rec;
        while (read(drain.get(), rec.data(), rec.size()) > 0) {
        }
    }

    // The command records the module has written since the last call.
    std::vector<sensord::Command> take_commands()
    {
        std::vector<sensord::Command> out;
        sensord::Record rec;
        while (read(commands.get(), rec.data(), rec.size()) == ssize_t(rec.size())) {
            out.push_back(sensord::decode_command(rec));
        }
        return out;
    }
};

sensord::Record packet(int daemonHandle, uint32_t sequence)
{
    sensord::Packet p;
    p.handle = daemonHandle;
    p.sequence = sequence;
    // The values carry the sequence number through the module.
    for (float& v : p.values) {
        v = float(sequence);
    }
    p.status = 3;
    return sensord::encode_packet(p);
}

// The sequence number a fused event carries (0 for none).
int64_t fused_sequence(const sensors_event_t& e)
{
    const double scale = e.type == SENSOR_TYPE_ACCELEROMETER ? double(kStandardGravity) : 1.0;
    return llround(double(e.data[2]) / scale);
}

// Writes one packet into the data pipe over and over, as fast as the pipe
// takes it, from a thread of its own, until it goes. It leaves the pipe empty.
class Flood {
public:
    Flood(Rig& rig, const sensord::Record& rec) : rig_(rig), rec_(rec), thread_([this] { run(); }) {}
    ~Flood()
    {
        stopping_ = true;
        // Emptying the pipe frees a write that waits for room.
        while (!done_) {
            rig_.empty_pipe();
            sched_yield();
        }
        thread_.join();
        rig_.empty_pipe();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

private:
    void run()
    {
        const int fd = rig_.data.get();
        while (!stopping_ && write(fd, rec_.data(), rec_.size()) == ssize_t(rec_.size())) {
        }
        done_ = true;
    }

    Rig& rig_;
    const sensord::Record rec_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Puts the calling thread under the real-time FIFO policy at a priority,
// on processor 0, while it lives (priority 0: leaves it alone), so that
// other processes' load neither queues nor moves it. The poll thread and the
// writer both there, the poll thread higher, stand for an otherwise idle
// machine: a write wakes the poll thread at once, on the same processor.
class RealTime {
public:
    explicit RealTime(int priority)
    {
        if (priority > 0) {
            pthread_getschedparam(pthread_self(), &policy_, &param_);
            pthread_getaffinity_np(pthread_self(), sizeof(cpus_), &cpus_);
            const struct sched_param fifo = {priority};
            on_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        }
    }
    ~RealTime()
    {
        if (on_) {
            pthread_setschedparam(pthread_self(), policy_, &param_);
            pthread_setaffinity_np(pthread_self(), sizeof(cpus_), &cpus_);
        }
    }
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;

    bool on() const { return on_; }

private:
    bool on_ = false;
    int policy_ = SCHED_OTHER;
    struct sched_param param_ = {};
    cpu_set_t cpus_;
};

// Calls tick(n) for n = 0 .. ticks-1 on a fixed grid of the monotonic
// clock, from a thread of its own (real-time if asked). Afterwards, until finish(), it calls
// idle() every 50 ms, so that a poll still waiting for an event that was
// lost comes back.
class Pacer {
public:
    template <typename Tick, typename Idle>
    Pacer(int64_t periodNs, int ticks, bool realtime, Tick tick, Idle idle)
        : thread_([=] {
              // Below the poll thread: a woken poll thread runs at once.
              const RealTime priority(realtime ? 10 : 0);
              struct timespec at;
              clock_gettime(CLOCK_MONOTONIC, &at);
              for (int n = 0; n < ticks; ++n) {
                  advance(at, periodNs);
                  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                  tick(n);
              }
              while (!finished_) {
                  advance(at, 50 * kMs);
                  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                  if (!finished_) {
                      idle();
                  }
              }
          })
    {
    }
    ~Pacer()
    {
        finished_ = true;
        thread_.join();
    }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

private:
    static void advance(struct timespec& t, int64_t ns)
    {
        const int64_t sum = int64_t(t.tv_nsec) + ns;
        t.tv_sec += time_t(sum / 1000000000LL);
        t.tv_nsec = long(sum % 1000000000LL);
    }

    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// What the poll path cost over a stretch of polling. System calls are
// counted only where asked: the kernel's counter slows every system call
// while it exists, so rates and latencies are taken without it.
struct Cost {
    uint64_t events = 0;
    bool syscallsCounted = false;
    uint64_t syscalls = 0;
    uint64_t allocations = 0;
};

// Events per second over a window, and what they cost.
struct Rate {
    double perSecond = 0;
    Cost cost;
};

// System calls the clock makes per reading (0 where the vDSO serves it).
double clock_syscalls(SyscallCounter& counter)
{
    const uint64_t before = counter.value();
    for (int i = 0; i < 1000; ++i) {
        (void)now_ns();
    }
    return double(counter.value() - before) / 1000.0;
}

// Counts, from construction to finish(), the calling thread's system calls
// (if asked; those of its own clock readings taken out) and the
// allocations it counts.
class CostWindow {
public:
    explicit CostWindow(bool countSyscalls) : allocations_(allocations())
    {
        if (countSyscalls) {
            counter_.emplace();
            if (counter_->available()) {
                clockCalls_ = clock_syscalls(*counter_);
                syscalls_ = counter_->value();
            } else {
                counter_.reset();
            }
        }
    }

    void clock_read() { ++clockReads_; }

    Cost finish(uint64_t events)
    {
        Cost c;
        c.events = events;
        c.allocations = allocations() - allocations_;
        if (counter_) {
            c.syscallsCounted = true;
            c.syscalls = counter_->value() - syscalls_ - uint64_t(llround(clockCalls_ * double(clockReads_)));
        }
        return c;
    }

private:
    std::optional<SyscallCounter> counter_;
    double clockCalls_ = 0;
    uint64_t syscalls_ = 0;
    uint64_t allocations_;
    uint64_t clockReads_ = 0;
};

// One stream of timed writes: when each sequence number (from 1) was
// written, and, once its event is back, how long that took.
struct Stream {
    explicit Stream(size_t expected) : expected(expected), sent(expected + 1)
    {
        latency.reserve(expected);
        toRead.reserve(expected);
    }

    // Notes the write of the next sequence number; returns it.
    uint32_t send(int64_t at)
    {
        const uint32_t seq = ++last;
        sent[seq].store(at, std::memory_order_release);
        return seq;
    }

    void arrived(int64_t seq, int64_t back, int64_t stamp)
    {
        if (seq < 1 || size_t(seq) >= sent.size()) {
            return;
        }
        const int64_t at = sent[size_t(seq)].load(std::memory_order_acquire);
        if (at != 0 && latency.size() < expected) {
            latency.push_back(back - at);
            toRead.push_back(stamp - at);
        }
    }

    bool complete() const { return latency.size() >= expected; }

    const size_t expected;
    std::vector<std::atomic<int64_t>> sent;
    uint32_t last = 0;
    // Write to the return from the module's poll.
    std::vector<int64_t> latency;
    // Write to the event's own timestamp: the time the driver read the
    // packet (fused), or the EV_SYN's time (proximity).
    std::vector<int64_t> toRead;
};

// The voluntary context switches of one of this process's threads so far:
// each time it waited (in poll) and was woken.
uint64_t voluntary_switches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    throw std::runtime_error("no context switch count for thread " + std::to_string(tid));
}

class SensorsBench {
public:
    void run(Table& table);
    // Wake-ups of an idle poll thread, every sensor off, then with the
    // proximity input device removed (which ends what else can be measured).
    void idle(Table& table);

private:
    Rate module_rate(int64_t windowNs, bool countSyscalls);
    Rate bare_rate(int64_t windowNs, bool countSyscalls);
    // Polls until both streams are complete or the deadline passes.
    Cost collect(Stream& fused, Stream& proximity, int64_t deadline, bool countSyscalls);
    void switch_fused(bool on, int64_t periodNs);
    // Fused packets for the four sensors every 5 ms and a proximity report
    // every 20th time, each write timed, collected as they come.
    // The poll thread and the writer can run as real-time threads.
    Cost fused_at_200hz(Stream& fused, Stream& proximity, int ticks, bool countSyscalls, bool realtime);
    // Proximity reports at 1 kHz, each write timed, collected as they come.
    Cost proximity_at_1khz(Stream& proximity, bool realtime);
    // Proximity reports at 10 Hz while the data pipe holds a backlog of the
    // accelerometer's packets and more come at 800 a second, collected by a
    // caller with room for one event that spends 1 ms on each.
    void proximity_under_backlog(Stream& proximity);
    // Writes the next report of the proximity chip, timed.
    void send_proximity(Stream& s);
    // An untimed packet, to bring back a poll that waits for a lost one.
    void sentinel();
    // Wake-ups per second of a poll thread over a window in which nothing
    // is sent.
    double wakeups_per_second(int64_t windowNs);

    Rig rig_;
    // Whether the last run asked to be real-time got it.
    bool realtimeGranted_ = false;
};

Rate SensorsBench::module_rate(int64_t windowNs, bool countSyscalls)
{
    const Flood flood(rig_, packet(ACCELEROMETER_HANDLE + 1, 1));
    sensors_event_t buf[kBufferEvents];
    const int64_t warm = now_ns() + 100 * kMs;
    while (now_ns() < warm) {
        rig_.device.poll(buf, kBufferEvents);
    }
    uint64_t events = 0;
    CostWindow window(countSyscalls);
    const int64_t start = now_ns();
    int64_t t = start;
    count_allocations(true);
    while (t < start + windowNs) {
        const int n = rig_.device.poll(buf, kBufferEvents);
        events += uint64_t(n > 0 ? n : 0);
        t = now_ns();
        window.clock_read();
    }
    count_allocations(false);
    Rate r;
    r.cost = window.finish(events);
    r.perSecond = double(events) * 1e9 / double(t - start);
    return r;
}

Rate SensorsBench::bare_rate(int64_t windowNs, bool countSyscalls)
{
    const Flood flood(rig_, packet(ACCELEROMETER_HANDLE + 1, 1));
    sensord::Record rec;
    const int fd = rig_.bare.get();
    const int64_t warm = now_ns() + 100 * kMs;
    while (now_ns() < warm) {
        (void)!read(fd, rec.data(), rec.size());
    }
    uint64_t events = 0;
    CostWindow window(countSyscalls);
    const int64_t start = now_ns();
    int64_t t = start;
    while (t < start + windowNs) {
        if (read(fd, rec.data(), rec.size()) == ssize_t(rec.size())) {
            ++events;
        }
        t = now_ns();
        window.clock_read();
    }
    Rate r;
    r.cost = window.finish(events);
    r.perSecond = double(events) * 1e9 / double(t - start);
    return r;
}

Cost SensorsBench::collect(Stream& fused, Stream& proximity, int64_t deadline, bool countSyscalls)
{
    sensors_event_t buf[kBufferEvents];
    uint64_t events = 0;
    CostWindow window(countSyscalls);
    while (!(fused.complete() && proximity.complete()) && now_ns() < deadline) {
        count_allocations(true);
        const int n = rig_.device.poll(buf, kBufferEvents);
        count_allocations(false);
        const int64_t back = now_ns();
        window.clock_read();
        window.clock_read();
        for (int i = 0; i < n; ++i) {
            const sensors_event_t& e = buf[i];
            if (e.sensor == PROXIMITY_HANDLE) {
                proximity.arrived(llround(double(e.distance / kProximityScale)), back, e.timestamp);
            } else {
                fused.arrived(fused_sequence(e), back, e.timestamp);
            }
        }
        events += uint64_t(n > 0 ? n : 0);
    }
    return window.finish(events);
}

void SensorsBench::switch_fused(bool on, int64_t periodNs)
{
    for (int handle : kFusedHandles) {
        if (rig_.device.activate(handle, on) != 0 || (on && rig_.device.setDelay(handle, periodNs) != 0)) {
            throw std::runtime_error("the module refused to switch handle " + std::to_string(handle));
        }
    }
    // The daemon would now serve these; check that they went out as meant.
    int enables = 0;
    int delays = 0;
    for (const sensord::Command& c : rig_.take_commands()) {
        enables += c.cmd == sensord::kEnable && c.value == (on ? 1 : 0);
        delays += c.cmd == sensord::kSetDelay && int64_t(c.value) * kMs == periodNs;
    }
    if (enables != 4 || (on && delays != 4)) {
        throw std::runtime_error("the module's commands to the daemon are not the ones expected");
    }
}

// Whether the allocation counter sees an allocation made on purpose (it
// cannot where a sanitizer's allocator takes malloc's place).
bool allocation_counting_works()
{
    const uint64_t before = allocations();
    count_allocations(true);
    void* volatile block = malloc(16);
    count_allocations(false);
    free(block);
    return allocations() - before == 1;
}

void SensorsBench::send_proximity(Stream& s)
{
    input_event report[2] = {testing_support::abs_distance(0), testing_support::syn_report(0, 0)};
    const int64_t at = now_ns();
    report[0].value = int32_t(s.send(at));
    report[1] = testing_support::syn_report(long(at / 1000000000LL), long(at % 1000000000LL / 1000));
    rig_.input->send_bytes(report, sizeof(report));
}

Cost SensorsBench::fused_at_200hz(Stream& fused, Stream& proximity, int ticks, bool countSyscalls, bool realtime)
{
    const int dataFd = rig_.data.get();
    const RealTime priority(realtime ? 20 : 0);
    realtimeGranted_ = priority.on();
    Pacer pacer(
        kFusedPeriod, ticks, realtime,
        [&](int n) {
            for (int handle : kFusedHandles) {
                const sensord::Record rec = packet(handle + 1, fused.last + 1);
                fused.send(now_ns());
                (void)!write(dataFd, rec.data(), rec.size());
            }
            if (n % 20 == 10) {
                send_proximity(proximity);
            }
        },
        [this] { sentinel(); });
    return collect(fused, proximity, now_ns() + int64_t(ticks) * kFusedPeriod + 2000 * kMs, countSyscalls);
}

Cost SensorsBench::proximity_at_1khz(Stream& proximity, bool realtime)
{
    const RealTime priority(realtime ? 20 : 0);
    realtimeGranted_ = priority.on();
    Pacer pacer(1 * kMs, int(proximity.expected), realtime, [&](int) { send_proximity(proximity); },
                [this] { sentinel(); });
    Stream none(0);
    return collect(none, proximity, now_ns() + int64_t(proximity.expected) * kMs + 2000 * kMs, false);
}

void SensorsBench::proximity_under_backlog(Stream& proximity)
{
    rig_.empty_pipe();
    const int dataFd = rig_.data.get();
    for (int i = 0; i < 400; ++i) {
        const sensord::Record rec = packet(ACCELEROMETER_HANDLE + 1, 0);
        (void)!write(dataFd, rec.data(), rec.size());
    }
    // 800 packets a second, a report every 80th.
    const int64_t period = 1250000;
    const int ticks = int(proximity.expected) * 80;
    Pacer pacer(
        period, ticks, false,
        [&](int n) {
            const sensord::Record rec = packet(ACCELEROMETER_HANDLE + 1, 0);
            (void)!write(dataFd, rec.data(), rec.size());
            if (n % 80 == 40) {
                send_proximity(proximity);
            }
        },
        [this] { sentinel(); });
    const int64_t deadline = now_ns() + int64_t(ticks) * period + 5000 * kMs;
    sensors_event_t event;
    while (!proximity.complete() && now_ns() < deadline) {
        if (rig_.device.poll(&event, 1) == 1 && event.sensor == PROXIMITY_HANDLE) {
            proximity.arrived(llround(double(event.distance / kProximityScale)), now_ns(), event.timestamp);
        }
        const struct timespec spent = {0, long(kMs)};
        nanosleep(&spent, nullptr);
    }
}

void SensorsBench::sentinel()
{
    const sensord::Record rec = packet(ACCELEROMETER_HANDLE + 1, 0);
    (void)!write(rig_.data.get(), rec.data(), rec.size());
}

double SensorsBench::wakeups_per_second(int64_t windowNs)
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stopping{false};
    std::thread poller([&] {
        tid = pid_t(syscall(SYS_gettid));
        sensors_event_t buf[kBufferEvents];
        while (!stopping) {
            rig_.device.poll(buf, kBufferEvents);
        }
    });
    while (tid == 0) {
        sched_yield();
    }
    // Let it settle into its wait.
    struct timespec pause = {0, 200 * kMs};
    nanosleep(&pause, nullptr);
    const uint64_t before = voluntary_switches(tid);
    const int64_t start = now_ns();
    pause = {time_t(windowNs / 1000000000LL), long(windowNs % 1000000000LL)};
    nanosleep(&pause, nullptr);
    const uint64_t after = voluntary_switches(tid);
    const int64_t end = now_ns();
    stopping = true;
    // Every sensor is off: the state of "show" brings the poll back.
    rig_.device.activate(PROXIMITY_HANDLE, true);
    poller.join();
    rig_.device.activate(PROXIMITY_HANDLE, false);
    rig_.empty_pipe();
    return double(after - before) * 1e9 / double(end - start);
}

void SensorsBench::idle(Table& table)
{
    for (const int handle : kFusedHandles) {
        rig_.device.activate(handle, false);
    }
    rig_.device.activate(PROXIMITY_HANDLE, false);
    rig_.take_commands();
    rig_.empty_pipe();
    const int64_t window = 2000 * kMs;
    const double off = wakeups_per_second(window);
    table.add({"Poll-thread wake-ups per second, every sensor off (2 s)", fixed(off, 1), "", "", "0",
               verdict(off == 0)});
    const bool real = rig_.input->real();
    rig_.input.reset();
    const double removed = wakeups_per_second(window);
    if (real) {
        table.add({"Poll-thread wake-ups per second, the proximity input device removed (2 s)", fixed(removed, 1), "",
                   "", "0", verdict(removed == 0)});
    } else {
        table.add({"Poll-thread wake-ups per second, the proximity input device's writer gone (a FIFO here, 2 s)",
                   fixed(removed, 1), "", "", "", ""});
        table.note("The rig's input device is a FIFO on this machine (no uinput): a FIFO that has lost its writer "
                   "may get another, so the module looks at it again every 250 ms. A removed input device (ENODEV) "
                   "exists where uinput does, as in the test VM: BRELT_BUILD_DIR=$PWD/build/armhf "
                   "scripts/vm-run.sh build/armhf/bench/brelt-bench idle.");
    }
}

void SensorsBench::run(Table& table)
{
    // (1) Throughput, the bare loop and the module in turn, three rounds.
    const int64_t window = 1000 * kMs;
    std::vector<Rate> bare;
    std::vector<Rate> module;
    for (int round = 0; round < 3; ++round) {
        bare.push_back(bare_rate(window, false));
        module.push_back(module_rate(window, false));
    }
    auto median = [](std::vector<Rate> rates) {
        std::sort(rates.begin(), rates.end(),
                  [](const Rate& a, const Rate& b) { return a.perSecond < b.perSecond; });
        return rates[rates.size() / 2];
    };
    const Rate bareRate = median(bare);
    const Rate moduleRate = median(module);
    const double throughputRatio = moduleRate.perSecond / bareRate.perSecond;
    table.add({"Fused sensor throughput, pollEvents with a 16-event buffer (median of 3 × 1 s)",
               whole(moduleRate.perSecond) + " events/s", whole(bareRate.perSecond) + " records/s (bare read loop)",
               fixed(throughputRatio, 2), "≥ 0.5", verdict(throughputRatio >= 0.5)});
    std::string rounds;
    for (size_t i = 0; i < module.size(); ++i) {
        rounds += (i ? ", " : "") + whole(module[i].perSecond) + " / " + whole(bare[i].perSecond);
    }
    table.note("Throughput rounds, module / bare loop, in order (events or records per second): " + rounds + ".");
    const Rate bareCost = bare_rate(window / 2, true);
    const Rate moduleCost = module_rate(window / 2, true);

    // (2) Latency of the fused sensors at 200 Hz each, proximity on and
    // reporting at 10 Hz; then the same load once more to count its cost.
    switch_fused(true, kFusedPeriod);
    const int ticks = 2600;
    Stream fused(size_t(ticks) * 4);
    Stream proximity(size_t(ticks / 20));
    const Cost fusedLatencyCost = fused_at_200hz(fused, proximity, ticks, false, false);
    const Spread fusedSpread = spread_of(fused.latency);
    const Spread fusedRead = spread_of(fused.toRead);
    table.add({"Fused sensor latency, write → return from poll, 4 × 200 Hz, proximity on (n = " +
                   std::to_string(fusedSpread.count) + ")",
               micros(fusedSpread), "", "", "p99 < 100 µs", verdict(fusedSpread.p99 < 100000)});
    table.note("Fused latency up to the driver's read of the packet (the event's timestamp): " + micros(fusedRead) +
               "; the rest is the way back out of pollEvents.");
    // The same with the poll thread and the writer ahead of every other
    // process: the latency of an otherwise idle machine.
    Stream fusedAlone(size_t(ticks) * 4);
    Stream proximityBeside(size_t(ticks / 20));
    const Cost fusedAloneCost = fused_at_200hz(fusedAlone, proximityBeside, ticks, false, true);
    const Spread firstSpread = spread_of(fusedAlone.latency);
    table.add({std::string("Fused sensor latency as above, ") + kRealTimeWay + " (n = " +
                   std::to_string(firstSpread.count) + ")",
               realtimeGranted_ ? micros(firstSpread) : "n/a (real-time scheduling refused)", "", "", "p99 < 100 µs",
               realtimeGranted_ ? verdict(firstSpread.p99 < 100000) : ""});
    const int costTicks = 600;
    Stream fusedAgain(size_t(costTicks) * 4);
    Stream proximityAgain(size_t(costTicks / 20));
    const Cost pacedCost = fused_at_200hz(fusedAgain, proximityAgain, costTicks, true, false);

    // (3) Proximity latency at 1 kHz, the fused sensors off (but for the
    // accelerometer, whose packets bring back a poll that waits for a lost
    // report), in the same two ways.
    switch_fused(false, 0);
    rig_.switch_on_accelerometer();
    rig_.empty_pipe();
    Stream proximityOnly(kProximityReports);
    const Cost proximityCost = proximity_at_1khz(proximityOnly, false);
    const Spread proxSpread = spread_of(proximityOnly.latency);
    table.add({"Proximity latency, write of EV_SYN → return from poll, 1 kHz (n = " +
                   std::to_string(proxSpread.count) + ")",
               micros(proxSpread), "", "", "", ""});
    Stream proximityFirst(kProximityReports);
    const Cost proximityFirstCost = proximity_at_1khz(proximityFirst, true);
    const Spread proxFirstSpread = spread_of(proximityFirst.latency);
    table.add({std::string("Proximity latency as above, ") + kRealTimeWay + " (n = " + std::to_string(proxFirstSpread.count) + ")",
               realtimeGranted_ ? micros(proxFirstSpread) : "n/a (real-time scheduling refused)", "", "", "", ""});
    Stream proximityBehind(20);
    proximity_under_backlog(proximityBehind);
    const Spread behindSpread = spread_of(proximityBehind.latency);
    table.add({"Proximity latency, write of EV_SYN → return from poll, room for 1 event and 1 ms per event, 400 "
               "fused packets queued and 800/s more (n = " +
                   std::to_string(behindSpread.count) + ")",
               "p50 " + fixed(double(behindSpread.p50) / 1e6, 1) + " / max " + fixed(double(behindSpread.max) / 1e6, 1) +
                   " ms",
               "", "", "", ""});

    // (4) What each delivered event costs on the poll path.
    if (pacedCost.syscallsCounted && bareCost.cost.syscallsCounted && moduleCost.cost.syscallsCounted) {
        auto perEvent = [](const Cost& c) { return double(c.syscalls) / double(std::max<uint64_t>(c.events, 1)); };
        const double bareCalls = perEvent(bareCost.cost);
        auto callsRow = [&](const std::string& load, const Cost& cost) {
            table.add({"System calls per event, " + load + " (counted by the kernel)", fixed(perEvent(cost), 2),
                       fixed(bareCalls, 2) + " (bare read loop)", fixed(perEvent(cost) / bareCalls, 2), "", ""});
        };
        callsRow("4 × 200 Hz + proximity, " + std::to_string(pacedCost.events) + " events", pacedCost);
        callsRow("saturated pipe, " + std::to_string(moduleCost.cost.events) + " events", moduleCost.cost);
    } else {
        table.add({"System calls per event", "n/a (the kernel offers no counter here)", "", "", "", ""});
    }
    uint64_t allocs = 0;
    uint64_t events = 0;
    for (const Cost* c : {&moduleCost.cost, &fusedLatencyCost, &fusedAloneCost, &pacedCost, &proximityCost,
                          &proximityFirstCost}) {
        allocs += c->allocations;
        events += c->events;
    }
    for (const Rate& r : module) {
        allocs += r.cost.allocations;
        events += r.cost.events;
    }
    if (allocation_counting_works()) {
        table.add({"Heap allocations per event on the poll path (" + std::to_string(allocs) + " in " +
                       std::to_string(events) + " events)",
                   fixed(double(allocs) / double(std::max<uint64_t>(events, 1)), 2), "", "", "0", verdict(allocs == 0)});
    } else {
        table.add({"Heap allocations per event on the poll path", "n/a (allocations cannot be counted here)", "", "",
                   "0", ""});
    }
}

}  // namespace

void bench_sensors(Table& table)
{
    SensorsBench bench;
    bench.run(table);
    bench.idle(table);
}

void bench_sensors_idle(Table& table)
{
    SensorsBench bench;
    bench.idle(table);
}

}  // namespace bench
