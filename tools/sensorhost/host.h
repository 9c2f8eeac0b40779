// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A sensor service of our own: loads a sensors hardware module the way the
// platform's service does (dlopen by path, HMI by its symbol, tag and version
// checks, the sensor list, the poll device) and runs a poll thread over the
// open device while other threads switch sensors and set their rates.
#ifndef BRELT_TOOLS_SENSORHOST_HOST_H
#define BRELT_TOOLS_SENSORHOST_HOST_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hardware/sensors.h"

namespace sensorhost {

// Why a module could not be loaded or opened.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A loaded module. Stays loaded (its records and list valid) while it lives.
class Module {
public:
    // dlopen(path, RTLD_NOW), then checks HMI: module tag, major version 1,
    // id "sensors", the open and list operations. Throws Error.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const sensors_module_t& record() const { return *record_; }
    // The list get_sensors_list returned, in the module's order.
    const sensor_t* sensors() const { return list_; }
    int sensorCount() const { return count_; }
    // The row of a handle, or null.
    const sensor_t* find(int handle) const;
    // The dlopen handle, for looking further symbols up.
    void* dso() const { return dso_; }

private:
    void* dso_ = nullptr;
    sensors_module_t* record_ = nullptr;
    const sensor_t* list_ = nullptr;
    int count_ = 0;
};

// An open poll device, closed when this object goes.
class Device {
public:
    // Opens through the module's methods, then checks the device tag, the
    // module pointer and the four operations. Throws Error.
    explicit Device(const Module& module, const char* id = SENSORS_HARDWARE_MODULE_ID);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    sensors_poll_device_t* record() const { return dev_; }
    int activate(int handle, bool on) { return dev_->activate(dev_, handle, on ? 1 : 0); }
    int setDelay(int handle, int64_t ns) { return dev_->setDelay(dev_, handle, ns); }
    int poll(sensors_event_t* data, int count) { return dev_->poll(dev_, data, count); }

private:
    sensors_poll_device_t* dev_ = nullptr;
};

// What one call of the device's poll returned, and when (monotonic clock,
// nanoseconds) the call began and returned.
struct PollResult {
    const sensors_event_t* events;
    int count;
    int64_t startedNs;
    int64_t returnedNs;
};

// Switches every sensor of the module's list off, as the platform's sensor
// service does right after opening the device: a module may switch sensors
// on as it opens (this one's proximity driver switches its chip on). Returns
// the handles whose switch-off failed, each with the result.
std::vector<std::pair<int, int>> switchAllOff(Device& device, const Module& module);

// The service's poll thread: calls poll on the device over and over and
// hands each event, in order, to the callback on that thread.
class PollThread {
public:
    using Callback = std::function<void(const sensors_event_t&)>;
    using ResultCallback = std::function<void(const PollResult&)>;

    // Starts the thread. SIGUSR2 gets an empty handler: it is how stop()
    // ends a poll that waits.
    PollThread(Device& device, Callback onEvent, int bufferEvents = 16);
    // The same, handing over each poll's whole result instead.
    PollThread(Device& device, ResultCallback onResult, int bufferEvents = 16);
    // Stops the thread if it still runs.
    ~PollThread();
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    // Ends the thread and waits for it. A thread that does not come back
    // with events within grace is interrupted in its wait (the module may
    // log the interrupted poll). The device must stay open until then.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
    // Asks the thread to end once its poll returns and waits up to grace
    // for that, without interrupting the poll. False when the thread still
    // waits in the module's poll: the device must then stay open for as
    // long as the thread may run (the process's life, or a later stop()).
    bool finish(std::chrono::milliseconds grace);
    // The error that ended the thread on its own (a negative poll result
    // other than an interruption), or 0.
    int error() const { return error_; }

private:
    void run();

    Device& device_;
    ResultCallback onResult_;
    int bufferEvents_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> error_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    std::thread thread_;
};

// The rate actually achieved per sensor, from the events' own timestamps.
class RateMeter {
public:
    void add(const sensors_event_t& event);
    // Events seen from a sensor handle.
    long count(int handle) const;
    // Events per second between its first and last event; 0 before two.
    double rate(int handle) const;
    std::vector<int> handles() const;

private:
    struct Seen {
        long count = 0;
        int64_t first = 0;
        int64_t last = 0;
    };
    std::map<int, Seen> seen_;
};

// The monotonic clock, which events carry, in nanoseconds.
int64_t monotonicNs();

// The unit of a sensor type's values ("m/s^2", "uT", ...), "" if none.
const char* unitOf(int type);
// A short name of a sensor type ("accelerometer", ...), "" if unknown.
const char* typeName(int type);
// The platform type number of a short name, or -1.
int typeOfName(const std::string& name);
// One line for an event: timestamp in seconds, sensor, values with units,
// accuracy where the type carries one, and the given achieved rate.
std::string formatEvent(const sensor_t* sensor, const sensors_event_t& event, double rateHz);

}  // namespace sensorhost

#endif
