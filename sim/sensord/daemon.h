// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A simulated sensor daemon: reads command records from the command pipe,
// keeps each sensor's on/off state and period, and while a sensor is on
// writes its data packets into the data pipe, each whole in one write, at
// its period. Faults can be scheduled on chosen packets for tests.
#ifndef BRELT_SIM_SENSORD_DAEMON_H
#define BRELT_SIM_SENSORD_DAEMON_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace sensord {

extern const char kCommandPipe[];
extern const char kDataPipe[];

// A sensor's period when no command has set one, and the shortest the
// daemon keeps to (a period of 0 ms asks for "as fast as you can").
constexpr uint32_t kDefaultPeriodMs = 200;
constexpr uint32_t kMinPeriodMs = 10;

enum class FaultKind {
    ShortWrite,     // param: bytes written of the packet
    WrongKind,      // param: the record kind written
    UnknownHandle,  // param: the daemon handle written
    Burst,          // param: packets written at once, this one included
    Restart,        // param: milliseconds the daemon stays down
};

const char* fault_name(FaultKind kind);

// A fault applied to the daemon's n-th data packet, counted from 1 since
// the Daemon was created.
struct Fault {
    FaultKind kind;
    uint32_t packet;
    int param;
};

struct Options {
    uint32_t default_period_ms = kDefaultPeriodMs;
    // Create the pipes' directory and the pipes where they are missing.
    bool create_pipes = true;
    std::vector<Fault> faults;
    // Faults of the whole stream, for checking a sensor service's rules:
    // every sensor served at this many times its requested rate;
    double rate_factor = 1.0;
    // after every stall_every-th packet, nothing sent for stall_ms;
    uint32_t stall_every = 0;
    int stall_ms = 0;
    // a sensor switched off goes on sending for linger_ms;
    int linger_ms = 0;
    // every value multiplied by scale (9.80665: accelerations in m/s^2
    // where the module expects units of standard gravity).
    float scale = 1.0f;
    // Receives one line for each command read and each notable event, on
    // the daemon's thread or a sender's; must not call back into the Daemon.
    std::function<void(const std::string&)> report;
};

struct SensorState {
    bool on;
    uint32_t period_ms;
};

class Daemon {
public:
    explicit Daemon(Options options = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Opens both pipes and serves them on a thread of its own. False, with
    // the reason in error, when a pipe cannot be set up or it already runs.
    bool start(std::string* error = nullptr);
    // Stops serving and closes the daemon's ends of the pipes, forgetting
    // every sensor's state as an exiting daemon would. The pipe files stay.
    void stop();

    // Every record read from the command pipe so far, raw and in order.
    std::vector<Record> commands() const;
    // Waits until at least n records have been read and acted upon.
    bool wait_commands(size_t n, std::chrono::milliseconds timeout) const;
    SensorState sensor(int handle) const;
    // Data packets written so far, the sequence number of the last one.
    uint32_t packets() const;
    // Number of times the daemon has (re)opened its pipes.
    uint32_t openings() const;
    bool wait_openings(uint32_t n, std::chrono::milliseconds timeout) const;

    // Writes the next packet of daemon handle now, outside its schedule;
    // scheduled faults apply. False when it was not written in full as
    // intended (no pipe, pipe full).
    bool send_now(int handle);
    // Writes p exactly as given, in one write, outside the sequence.
    bool write_packet(const Packet& p);

private:
    using Clock = std::chrono::steady_clock;
    struct Sensor {
        bool on = false;
        uint32_t period_ms;
        Clock::time_point due;
        // When a lingering sensor really stops; only while it lingers.
        std::optional<Clock::time_point> off_at;
    };
    using Lock = std::unique_lock<std::mutex>;

    bool open_pipes(std::string* error);
    void close_pipes();
    void serve();
    int poll_timeout_ms(Clock::time_point now) const;
    Clock::duration interval(const Sensor& s) const;
    void read_commands();
    Sensor& entry(int handle);
    void apply(const Record& rec);
    void send_due(Clock::time_point now);
    bool emit(int handle);
    bool write_whole(const uint8_t* bytes, size_t size);
    void note(const std::string& line);

    const Options options_;
    const Clock::time_point epoch_;
    std::map<uint32_t, Fault> faults_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    int commandFd_ = -1;
    int dataFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    bool stopping_ = false;
    int restartDownMs_ = -1;
    bool dataFull_ = false;
    Clock::time_point stalledUntil_;
    Record partial_{};
    size_t partialSize_ = 0;
    std::map<int, Sensor> sensors_;
    std::vector<Record> commands_;
    uint32_t packets_ = 0;
    uint32_t openings_ = 0;
};

}  // namespace sensord

#endif
