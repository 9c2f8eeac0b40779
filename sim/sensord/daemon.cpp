// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "board.h"
#include "motion.h"

namespace sensord {

const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;

namespace {

// Reads errno, so it must run straight after the failing call, before anything else can change
// errno; the result is what, then ": ", then the C library's text for errno.
std::string system_error(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// Makes sure a named pipe exists at path, open to everyone whatever the
// umask, so that a module running under another user can use it.
bool make_pipe(const char* path, std::string* error)
{
    struct stat st;
    // An existing FIFO is accepted as it stands and its mode is left alone; only a pipe made here
    // is opened up to 0666.
    if (stat(path, &st) == 0) {
        if (S_ISFIFO(st.st_mode)) {
            return true;
        }
        *error = std::string(path) + " exists and is not a named pipe";
        return false;
    }
    // mkfifo applies the umask to 0666, so the chmod is what actually leaves the pipe usable by
    // every user.
    if (mkfifo(path, 0666) != 0 || chmod(path, 0666) != 0) {
        *error = system_error(std::string("creating ") + path);
        return false;
    }
    return true;
}

// Gives "handle 3 (NAME)" when sensor_name knows the handle, and just "handle 3" when it returns
// null.
std::string describe(int handle)
{
    const char* name = sensor_name(handle);
    return "handle " + std::to_string(handle) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace

const char* fault_name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::ShortWrite:
        return "short write";
    case FaultKind::WrongKind:
        return "wrong kind";
    case FaultKind::UnknownHandle:
        return "unknown handle";
    case FaultKind::Burst:
        return "burst";
    case FaultKind::Restart:
        return "restart";
    }
    return "fault";
}

// Faults are indexed by the packet number they hit, so two faults for the same packet leave only
// the later one. epoch_ is the zero of the time that emit passes to simulate.
Daemon::Daemon(Options options) : options_(std::move(options)), epoch_(Clock::now())
{
    for (const Fault& f : options_.faults) {
        faults_[f.packet] = f;
    }
}

Daemon::~Daemon()
{
    stop();
}

// Runs with mutex_ held, from start and, after a restart, from serve. It returns true only with
// both pipes open; on failure neither stays open.
bool Daemon::open_pipes(std::string* error)
{
    if (options_.create_pipes) {
        // The pipes' directory and those above it, outermost first.
        const std::string pipeDir = BRELT_SENSORS_PIPE_DIR;
        // Each pass takes the path up to the next '/', searching past the leading one. For "/a/b"
        // it makes "/a", then "/a/b" once find returns npos, which also ends the loop. An existing
        // directory counts as success.
        for (size_t end = 0; end != std::string::npos;) {
            end = pipeDir.find('/', end + 1);
            const std::string dir = pipeDir.substr(0, end);
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = system_error("creating " + dir);
                return false;
            }
        }
        if (!make_pipe(kCommandPipe, error) || !make_pipe(kDataPipe, error)) {
            return false;
        }
    }
    // Read-write opens never wait for the other side, and the daemon's
    // writes never fail for want of a reader. Data writes must not block:
    // a packet that does not fit whole is dropped instead.
    commandFd_ = open(kCommandPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (commandFd_ < 0) {
        *error = system_error(std::string("opening ") + kCommandPipe);
        return false;
    }
    dataFd_ = open(kDataPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (dataFd_ < 0) {
        *error = system_error(std::string("opening ") + kDataPipe);
        close_pipes();
        return false;
    }
    // Counts every successful opening, the first and each restart's; wait_openings waits on
    // changed_ for this count.
    ++openings_;
    changed_.notify_all();
    return true;
}

void Daemon::close_pipes()
{
    // Leaves both descriptors at -1, which serve takes as the daemon being down and write_whole as
    // nowhere to write.
    for (int* fd : {&commandFd_, &dataFd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    // What an exiting daemon loses: its sensors and a half-read record.
    sensors_.clear();
    partialSize_ = 0;
    dataFull_ = false;
    // A default time_point lies before any now, so this ends any stall.
    stalledUntil_ = Clock::time_point();
}

bool Daemon::start(std::string* error)
{
    std::string ignored;
    // error may be null; the failure text then goes to a local string.
    std::string& why = error ? *error : ignored;
    Lock lock(mutex_);
    if (thread_.joinable()) {
        why = "already running";
        return false;
    }
    if (!open_pipes(&why)) {
        return false;
    }
    int wake[2];
    // The wake pipe lets stop and a Restart fault interrupt serve's poll. Because it is
    // non-blocking, those writes never stall the writer, and serve's drain loop ends on EAGAIN.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = system_error("creating the wake pipe");
        close_pipes();
        return false;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    stopping_ = false;
    // -1 means no restart is pending; emit stores a delay here for a Restart fault.
    restartDownMs_ = -1;
    thread_ = std::thread(&Daemon::serve, this);
    return true;
}

void Daemon::stop()
{
    Lock lock(mutex_);
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    // serve checks stopping_ after each poll, and the byte makes that poll return at once instead
    // of at its timeout.
    const char byte = 's';
    (void)!write(wakeWrite_, &byte, 1);
    // serve must retake mutex_ to leave its loop, so joining with the lock held would never end.
    lock.unlock();
    thread_.join();
    lock.lock();
    // The pipes close only once the thread is gone, so serve never polls or writes a closed
    // descriptor.
    close_pipes();
    close(wakeRead_);
    close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

std::vector<Record> Daemon::commands() const
{
    Lock lock(mutex_);
    return commands_;
}

bool Daemon::wait_commands(size_t n, std::chrono::milliseconds timeout) const
{
    Lock lock(mutex_);
    // apply notifies changed_ after every record, so discarded records count toward n too; the
    // result is false on timeout.
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

SensorState Daemon::sensor(int handle) const
{
    Lock lock(mutex_);
    auto it = sensors_.find(handle);
    if (it == sensors_.end()) {
        // An unknown handle reads as off, with the period that entry would give it; asking never
        // creates a sensor.
        return SensorState{false, std::max(options_.default_period_ms, kMinPeriodMs)};
    }
    return SensorState{it->second.on, it->second.period_ms};
}

uint32_t Daemon::packets() const
{
    Lock lock(mutex_);
    return packets_;
}

uint32_t Daemon::openings() const
{
    Lock lock(mutex_);
    return openings_;
}

bool Daemon::wait_openings(uint32_t n, std::chrono::milliseconds timeout) const
{
    Lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return openings_ >= n; });
}

bool Daemon::send_now(int handle)
{
    Lock lock(mutex_);
    // Sends one packet outside the schedule. It takes the next sequence number, and any fault set
    // for that number applies, but send_due's stall check does not.
    return emit(handle);
}

bool Daemon::write_packet(const Packet& p)
{
    // Encoded before locking. The packet goes out as given, with no sequence number, scaling or
    // fault added, and packets_ is unchanged.
    const Record rec = encode_packet(p);
    Lock lock(mutex_);
    return write_whole(rec.data(), rec.size());
}

void Daemon::note(const std::string& line)
{
    // Most callers hold mutex_, so the report callback runs under the lock, on serve's thread or
    // the calling thread.
    if (options_.report) {
        options_.report(line);
    }
}

void Daemon::serve()
{
    Lock lock(mutex_);
    Clock::time_point upAgain;
    while (!stopping_) {
        // A Restart fault in emit set this: the pipes and sensors are dropped now and reopened
        // after the delay.
        if (restartDownMs_ >= 0) {
            note("stopping for a restart");
            close_pipes();
            upAgain = Clock::now() + std::chrono::milliseconds(restartDownMs_);
            restartDownMs_ = -1;
        }
        const bool down = commandFd_ < 0;
        const auto now = Clock::now();
        int timeout = poll_timeout_ms(now);
        // While down there is no command pipe to watch, and poll ignores the -1 descriptor. The
        // wait lasts until upAgain, rounded up, or 0 if that time has passed.
        if (down) {
            timeout = int(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(upAgain - now).count()));
        }
        struct pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {commandFd_, POLLIN, 0}};
        // The lock is released while waiting so that other threads can read state, send packets or
        // stop.
        lock.unlock();
        const int n = poll(fds, 2, timeout);
        lock.lock();
        if (n < 0 && errno != EINTR) {
            note(system_error("poll"));
        }
        if (fds[0].revents & POLLIN) {
            // Emptied so the next poll does not return at once for an old wake-up.
            char drain[16];
            while (read(wakeRead_, drain, sizeof(drain)) > 0) {
            }
        }
        if (stopping_) {
            break;
        }
        if (down) {
            std::string error;
            if (Clock::now() >= upAgain) {
                if (open_pipes(&error)) {
                    note("restarted");
                } else {
                    note("restart failed: " + error);
                    // The thread ends here with the pipes closed; stop still joins it and cleans
                    // up.
                    break;
                }
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            read_commands();
        }
        // Runs after every wake-up, whether from a timeout or a command, so any packet due by now
        // goes out.
        send_due(Clock::now());
    }
}

int Daemon::poll_timeout_ms(Clock::time_point now) const
{
    // -1 makes poll wait without end when no sensor is on; only a command or a wake-up ends the
    // wait.
    int timeout = -1;
    for (const auto& entry : sensors_) {
        if (!entry.second.on) {
            continue;
        }
        const Clock::time_point next = std::max(entry.second.due, stalledUntil_);
        // Rounded up so poll never wakes just short of the due time and spins. A packet due in 2.3
        // ms gives 3, and an overdue one gives 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        const int ms = int(std::max<int64_t>(0, wait));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

Daemon::Clock::duration Daemon::interval(const Sensor& s) const
{
    // rate_factor scales the whole schedule: a 100 ms period with factor 2 gives 50 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(s.period_ms / options_.rate_factor));
}

void Daemon::read_commands()
{
    // Records may arrive in pieces; put them together before acting.
    for (;;) {
        // Asks for no more than the rest of the current record, so partial_ never holds bytes of
        // the next one. A 5-byte piece leaves partialSize_ at 5 until the rest arrives.
        const ssize_t n = read(commandFd_, partial_.data() + partialSize_, kRecordSize - partialSize_);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                note(system_error("reading the command pipe"));
            }
            return;
        }
        partialSize_ += size_t(n);
        if (partialSize_ == kRecordSize) {
            partialSize_ = 0;
            apply(partial_);
        }
    }
}

Daemon::Sensor& Daemon::entry(int handle)
{
    // An existing sensor comes back unchanged; only a new one gets the default period, raised to
    // kMinPeriodMs.
    auto inserted = sensors_.emplace(handle, Sensor{});
    if (inserted.second) {
        inserted.first->second.period_ms = std::max(options_.default_period_ms, kMinPeriodMs);
    }
    return inserted.first->second;
}

void Daemon::apply(const Record& rec)
{
    const Command c = decode_command(rec);
    const auto now = Clock::now();
    // Whatever branch runs, the record is appended to commands_ and waiters are woken. An unknown
    // handle creates no sensor entry.
    if (c.kind != kCommandKind) {
        note("discarded a record of kind " + std::to_string(c.kind));
    } else if (!sensor_name(c.handle)) {
        note("command " + std::to_string(c.cmd) + " for unknown " + describe(c.handle) + " ignored");
    } else if (c.cmd == kEnable) {
        Sensor& s = entry(c.handle);
        // Only an off-to-on change resets due; enabling a sensor that is already on, or lingering,
        // keeps its grid.
        if (c.value != 0 && !s.on) {
            s.due = now;  // the first packet goes out at once
        }
        std::string lingering;
        // A disable with linger_ms set keeps the sensor on until send_due reaches off_at. Repeated
        // disables keep the first deadline, and an enable in between cancels it.
        if (c.value == 0 && s.on && options_.linger_ms > 0) {
            if (!s.off_at) {
                s.off_at = now + std::chrono::milliseconds(options_.linger_ms);
            }
            lingering = " (lingering " + std::to_string(options_.linger_ms) + " ms)";
        } else {
            s.on = c.value != 0;
            s.off_at.reset();
        }
        note("enable " + describe(c.handle) + (c.value != 0 ? ": on" : ": off") + lingering);
    } else if (c.cmd == kSetDelay) {
        Sensor& s = entry(c.handle);
        // A value below kMinPeriodMs is raised to it, and the grid restarts one interval from now.
        s.period_ms = std::max<uint32_t>(c.value, kMinPeriodMs);
        s.due = now + interval(s);
        note("set delay " + describe(c.handle) + ": " + std::to_string(c.value) + " ms" +
             (c.value < kMinPeriodMs ? ", using " + std::to_string(kMinPeriodMs) + " ms" : ""));
    } else {
        note("unknown command " + std::to_string(c.cmd) + " for " + describe(c.handle) + " ignored");
    }
    commands_.push_back(rec);
    changed_.notify_all();
}

void Daemon::send_due(Clock::time_point now)
{
    // During a stall nothing is sent, and a lingering sensor stays on until the stall ends.
    if (now < stalledUntil_) {
        return;
    }
    for (auto& entry : sensors_) {
        Sensor& s = entry.second;
        if (s.off_at && now >= *s.off_at) {
            s.on = false;
            s.off_at.reset();
        }
        if (!s.on || s.due > now) {
            continue;
        }
        emit(entry.first);
        // Keep to the period's grid unless the daemon fell behind by more
        // than a period; never send a catch-up flood.
        s.due += interval(s);
        // With a 100 ms interval and due at 1000: at now 1030 the next is 1100. At now 1250 it
        // would be 1100, already past, so it becomes 1350.
        if (s.due <= now) {
            s.due = now + interval(s);
        }
        if (restartDownMs_ >= 0) {
            return;  // the sensors are about to be forgotten
        }
        // packets_ is read after the emit and also counts burst copies and send_now packets, so
        // one of those can step over a multiple of stall_every and skip that stall.
        if (options_.stall_every != 0 && packets_ % options_.stall_every == 0) {
            stalledUntil_ = now + std::chrono::milliseconds(options_.stall_ms);
            note("stalling " + std::to_string(options_.stall_ms) + " ms after packet " + std::to_string(packets_));
            return;
        }
    }
}

bool Daemon::emit(int handle)
{
    // simulate gets seconds since construction, so values follow one timeline across restarts.
    const double seconds = std::chrono::duration<double>(Clock::now() - epoch_).count();
    Packet p = simulate(handle, seconds);
    for (float& v : p.values) {
        v *= options_.scale;
    }
    p.sequence = ++packets_;
    size_t size = kRecordSize;
    int count = 1;
    // The fault is looked up once, by the first packet's number.
    auto fault = faults_.find(p.sequence);
    if (fault != faults_.end()) {
        const Fault& f = fault->second;
        switch (f.kind) {
        case FaultKind::ShortWrite:
            // Only the first param bytes, from 0 to kRecordSize, are written: a torn record.
            size = size_t(std::clamp(f.param, 0, int(kRecordSize)));
            break;
        case FaultKind::WrongKind:
            p.kind = f.param;
            break;
        case FaultKind::UnknownHandle:
            p.handle = f.param;
            break;
        case FaultKind::Burst:
            // Each copy takes its own next sequence number; faults set for those extra numbers are
            // never applied.
            count = std::max(f.param, 1);
            break;
        case FaultKind::Restart:
            restartDownMs_ = std::max(f.param, 0);
            (void)!write(wakeWrite_, "r", 1);
            break;
        }
        note(std::string(fault_name(f.kind)) + " at packet " + std::to_string(p.sequence));
    }
    // True only if every copy went out whole, where a ShortWrite's shortened size counts as whole.
    bool whole = true;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            p.sequence = ++packets_;
        }
        const Record rec = encode_packet(p);
        whole = write_whole(rec.data(), size) && whole;
    }
    return whole;
}

bool Daemon::write_whole(const uint8_t* bytes, size_t size)
{
    // The daemon is down between a restart's close and reopen, and the packet is lost.
    if (dataFd_ < 0) {
        return false;
    }
    // Below the pipe's atomic size a non-blocking write goes in whole or
    // not at all, so the stream stays in step when the reader lags.
    const ssize_t n = write(dataFd_, bytes, size);
    if (n == ssize_t(size)) {
        if (dataFull_) {
            note("data pipe has room again");
            dataFull_ = false;
        }
        return true;
    }
    // EAGAIN means the reader has fallen behind. The note is made once per full spell, and the
    // next complete write reports the recovery.
    if (n < 0 && errno == EAGAIN) {
        if (!dataFull_) {
            note("data pipe full, dropping packets");
            dataFull_ = true;
        }
    } else {
        note(system_error("writing the data pipe"));
    }
    return false;
}

}  // namespace sensord
