// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "host.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace sensorhost {

namespace {

// Formats a 32-bit value as "0x" and eight hex digits, e.g. 255 as "0x000000ff"; those ten
// characters and the terminator fit the 16-byte buffer.
std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08x", unsigned(v));
    return buf;
}

// Only there to make a waiting poll return with EINTR.
void onInterrupt(int) {}

// One row per sensor type the tool knows; lookups by number and by name both scan kTypes in order,
// so a type missing here has no name or unit and prints as a single value.
struct TypeInfo {
    int type;
    const char* name;
    const char* unit;
    // Three values with an accuracy status, or one value.
    bool vector;
};

const TypeInfo kTypes[] = {
    {SENSOR_TYPE_ACCELEROMETER, "accelerometer", "m/s^2", true},
    {SENSOR_TYPE_MAGNETIC_FIELD, "magnetic-field", "uT", true},
    {SENSOR_TYPE_ORIENTATION, "orientation", "deg", true},
    {SENSOR_TYPE_GYROSCOPE, "gyroscope", "rad/s", true},
    {SENSOR_TYPE_LIGHT, "light", "lux", false},
    {SENSOR_TYPE_PRESSURE, "pressure", "hPa", false},
    {SENSOR_TYPE_TEMPERATURE, "temperature", "degC", false},
    {SENSOR_TYPE_PROXIMITY, "proximity", "cm", false},
    {SENSOR_TYPE_GRAVITY, "gravity", "m/s^2", true},
    {SENSOR_TYPE_LINEAR_ACCELERATION, "linear-acceleration", "m/s^2", true},
    {SENSOR_TYPE_ROTATION_VECTOR, "rotation-vector", "", true},
};

const TypeInfo* typeInfo(int type)
{
    for (const TypeInfo& t : kTypes) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

// Accuracy statuses 0 to 3 map to a word; any other number prints as "?".
const char* accuracyName(int status)
{
    switch (status) {
    case 0:
        return "unreliable";
    case 1:
        return "low";
    case 2:
        return "medium";
    case 3:
        return "high";
    default:
        return "?";
    }
}

}  // namespace

Module::Module(const std::string& path)
{
    // RTLD_NOW resolves every symbol at load, so a module with an unresolvable symbol fails here
    // with dlerror's text rather than later during a call.
    dso_ = dlopen(path.c_str(), RTLD_NOW);
    if (dso_ == nullptr) {
        throw Error("cannot load " + path + ": " + dlerror());
    }
    // A constructor that throws runs no destructor, so every failure after dlopen must close the
    // library here before the same Error is rethrown.
    try {
        record_ = static_cast<sensors_module_t*>(dlsym(dso_, HAL_MODULE_INFO_SYM_AS_STR));
        if (record_ == nullptr) {
            throw Error(path + " has no " HAL_MODULE_INFO_SYM_AS_STR " record");
        }
        const hw_module_t& common = record_->common;
        if (common.tag != HARDWARE_MODULE_TAG) {
            throw Error("bad module tag " + hex(common.tag) + ", expected " + hex(HARDWARE_MODULE_TAG));
        }
        if (common.version_major != 1) {
            throw Error("unsupported module version " + std::to_string(common.version_major) + "." +
                        std::to_string(common.version_minor));
        }
        // The id is compared only after the null check, so a module with no id is reported as
        // "null" rather than passing null to strcmp.
        if (common.id == nullptr || strcmp(common.id, SENSORS_HARDWARE_MODULE_ID) != 0) {
            throw Error(std::string("not a sensors module (id ") + (common.id ? common.id : "null") + ")");
        }
        if (common.methods == nullptr || common.methods->open == nullptr || record_->get_sensors_list == nullptr) {
            throw Error("module lacks its open or list operation");
        }
        // The module stores its list pointer in list_ and returns the count; a negative count, or
        // a positive one with no list, is a failure, while zero sensors with no list is accepted.
        count_ = record_->get_sensors_list(record_, &list_);
        if (count_ < 0 || (count_ > 0 && list_ == nullptr)) {
            throw Error("get_sensors_list failed (" + std::to_string(count_) + ")");
        }
    } catch (...) {
        dlclose(dso_);
        throw;
    }
}

Module::~Module()
{
    dlclose(dso_);
}

// Linear scan in the module's order: the first row with the handle, or null for a handle not
// listed.
const sensor_t* Module::find(int handle) const
{
    for (int i = 0; i < count_; ++i) {
        if (list_[i].handle == handle) {
            return &list_[i];
        }
    }
    return nullptr;
}

Device::Device(const Module& module, const char* id)
{
    const hw_module_t* common = &module.record().common;
    hw_device_t* dev = nullptr;
    const int err = common->methods->open(common, id, &dev);
    if (err != 0 || dev == nullptr) {
        throw Error("opening the sensors device failed (" + std::to_string(err) + ")");
    }
    const char* problem = nullptr;
    if (dev->tag != HARDWARE_DEVICE_TAG) {
        problem = "bad device tag";
    } else if (dev->module != common) {
        problem = "device names another module";
    } else if (dev->close == nullptr) {
        problem = "device has no close operation";
    }
    // The poll device begins with its hw_device_t, so the same pointer is reinterpreted; its
    // operations are looked at only once that common header has passed its checks.
    auto* poll = reinterpret_cast<sensors_poll_device_t*>(dev);
    if (problem == nullptr && (!poll->activate || !poll->setDelay || !poll->poll)) {
        problem = "device lacks activate, setDelay or poll";
    }
    // The device is already open and this object's destructor will not run, so it is closed
    // through its own close operation, when it has one, before throwing.
    if (problem) {
        if (dev->close) {
            dev->close(dev);
        }
        throw Error(problem);
    }
    dev_ = poll;
}

Device::~Device()
{
    dev_->common.close(&dev_->common);
}

// Goes on through the whole list after a failure, so one refused switch-off does not leave later
// sensors on.
std::vector<std::pair<int, int>> switchAllOff(Device& device, const Module& module)
{
    std::vector<std::pair<int, int>> failed;
    for (int i = 0; i < module.sensorCount(); ++i) {
        const int handle = module.sensors()[i].handle;
        const int err = device.activate(handle, false);
        if (err != 0) {
            failed.emplace_back(handle, err);
        }
    }
    return failed;
}

// Wraps the per-event callback in a result callback that walks one poll's events in array order,
// then delegates to the other constructor.
PollThread::PollThread(Device& device, Callback onEvent, int bufferEvents)
    : PollThread(
          device,
          [onEvent = std::move(onEvent)](const PollResult& r) {
              for (int i = 0; i < r.count; ++i) {
                  onEvent(r.events[i]);
              }
          },
          bufferEvents)
{
}

PollThread::PollThread(Device& device, ResultCallback onResult, int bufferEvents)
    : device_(device), onResult_(std::move(onResult)), bufferEvents_(bufferEvents)
{
    // sigaction sets the handler for the whole process, not just the poll thread.
    struct sigaction sa = {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the interrupted poll must return.
    sigaction(SIGUSR2, &sa, nullptr);
    // Started last, once every member the thread reads has been initialised.
    thread_ = std::thread(&PollThread::run, this);
}

PollThread::~PollThread()
{
    stop();
}

void PollThread::run()
{
    // A thread inherits its creator's signal mask, so SIGUSR2 is unblocked here to let stop()
    // reach this thread even if the creator had it blocked.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGUSR2);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

    std::vector<sensors_event_t> buffer(static_cast<size_t>(bufferEvents_));
    while (!stopping_) {
        // Fields a module leaves alone read as zero rather than stale.
        memset(buffer.data(), 0, buffer.size() * sizeof(buffer[0]));
        const int64_t started = monotonicNs();
        const int n = device_.poll(buffer.data(), bufferEvents_);
        const int64_t returned = monotonicNs();
        // An interrupted poll loops back to test stopping_; any other negative result is kept for
        // error() and ends the thread. A result of 0 hands nothing on.
        if (n < 0 && n != -EINTR) {
            error_ = n;
            break;
        }
        if (n > 0) {
            onResult_(PollResult{buffer.data(), n, started, returned});
        }
    }
    // finished_ is set under the mutex that stop() and finish() hold while testing it, so their
    // waits cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    ended_.notify_all();
}

void PollThread::stop(std::chrono::milliseconds grace)
{
    if (!thread_.joinable()) {
        return;
    }
    // Setting the flag first lets a thread whose poll comes back with events end by itself within
    // grace, without a signal.
    stopping_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_for(lock, grace, [this] { return finished_; });
    // A signal that lands just before the thread enters poll is lost, so
    // repeat it until the thread has seen the flag.
    while (!finished_) {
        pthread_kill(thread_.native_handle(), SIGUSR2);
        ended_.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    thread_.join();
}

bool PollThread::finish(std::chrono::milliseconds grace)
{
    if (!thread_.joinable()) {
        return true;
    }
    stopping_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    // On a timeout the thread keeps running with stopping_ set and stays joinable, so the
    // destructor's stop() can later interrupt and join it.
    if (!ended_.wait_for(lock, grace, [this] { return finished_; })) {
        return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

int64_t monotonicNs()
{
    struct timespec t = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // E.g. 2 s and 5 ns give 2000000005.
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A handle's first event fixes its start timestamp; later ones move only the end and the count, so
// rate() spans first to most recent event.
void RateMeter::add(const sensors_event_t& event)
{
    Seen& s = seen_[event.sensor];
    if (s.count == 0) {
        s.first = event.timestamp;
    }
    s.last = event.timestamp;
    ++s.count;
}

long RateMeter::count(int handle) const
{
    auto it = seen_.find(handle);
    return it == seen_.end() ? 0 : it->second.count;
}

// Counts intervals, not events: 11 events whose timestamps span 2 s give (11 - 1) * 1e9 / 2e9 = 5
// Hz. A span of zero or a backward one gives 0 instead of being divided by.
double RateMeter::rate(int handle) const
{
    auto it = seen_.find(handle);
    if (it == seen_.end() || it->second.count < 2 || it->second.last <= it->second.first) {
        return 0.0;
    }
    const Seen& s = it->second;
    return double(s.count - 1) * 1e9 / double(s.last - s.first);
}

// std::map iterates in key order, so the handles come back ascending.
std::vector<int> RateMeter::handles() const
{
    std::vector<int> all;
    for (const auto& entry : seen_) {
        all.push_back(entry.first);
    }
    return all;
}

const char* unitOf(int type)
{
    const TypeInfo* t = typeInfo(type);
    return t ? t->unit : "";
}

const char* typeName(int type)
{
    const TypeInfo* t = typeInfo(type);
    return t ? t->name : "";
}

// Exact, case-sensitive match against the table's short names.
int typeOfName(const std::string& name)
{
    for (const TypeInfo& t : kTypes) {
        if (name == t.name) {
            return t.type;
        }
    }
    return -1;
}

std::string formatEvent(const sensor_t* sensor, const sensors_event_t& event, double rateHz)
{
    char line[512];
    // Seconds with six decimals: a timestamp of 1234567890123 ns prints as 1234.567890.
    int len = snprintf(line, sizeof(line), "%14.6f  ", double(event.timestamp) / 1e9);
    auto append = [&](const char* fmt, auto... args) {
        // snprintf returns the length it would have written, so len passes the buffer size on
        // truncation; this test then stops further appends and the line ends at 511 characters.
        if (len >= 0 && size_t(len) < sizeof(line)) {
            len += snprintf(line + len, sizeof(line) - size_t(len), fmt, args...);
        }
    };
    // A handle the module does not list is shown as "handle N".
    const std::string name = sensor ? sensor->name : "handle " + std::to_string(event.sensor);
    append("%-36s", name.c_str());
    const TypeInfo* t = typeInfo(event.type);
    const char* unit = t ? t->unit : "";
    if (t && t->vector) {
        const bool angles = event.type == SENSOR_TYPE_ORIENTATION;
        append(angles ? "  azimuth=%9.3f pitch=%9.3f roll=%9.3f %s" : "  x=%9.4f y=%9.4f z=%9.4f %s",
               double(event.data[0]), double(event.data[1]), double(event.data[2]), unit);
        // Rotation vectors, gravity and linear acceleration carry no accuracy.
        if (event.type <= SENSOR_TYPE_GYROSCOPE) {
            // The status is read through the acceleration member for all four types, whose vectors
            // share one layout in the event's union.
            const int status = event.acceleration.status;
            append("  accuracy %d (%s)", status, accuracyName(status));
        }
    } else if (event.type == SENSOR_TYPE_PROXIMITY) {
        // Near means strictly below the sensor's maximum range; without a listed sensor every
        // reading shows as far.
        const bool near = sensor && event.distance < sensor->maxRange;
        append("  distance=%5.1f %s (%s)", double(event.distance), unit, near ? "near" : "far");
    } else {
        // Any other type, known or not, shows only its first value.
        append("  value=%9.4f %s", double(event.data[0]), unit);
    }
    append("  %6.1f Hz", rateHz);
    return line;
}

}  // namespace sensorhost
