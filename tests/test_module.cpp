// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sensors.<board>.so as a sensor service sees it: the BUILT module loaded with
// dlopen through the host library (tools/sensorhost), never linked in. The
// proximity chip and its input device come from the rig; the daemon's pipes
// are read and written directly, or served by the simulated daemon.
//
// This executable defines poll(), pipe2() and fcntl(). Like the rig's
// ioctl(), they are exported, and the module binds to them: each forwards to
// the C library, but can count the module's own polls (the ones over its
// three entries), fail one of them, watch the module's waits for room in its
// command pipe (and make room there), fail the module's next pipe2(), and
// record which descriptors the module gave flags.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"
#include "host.h"
#include "process.h"
#include "rig.h"
#include "sens_channel.h"
#include "sensor_handles.h"
#include "wire.h"

using namespace testing_support;
using std::chrono::milliseconds;

namespace {

// --- the overrides' shared state --------------------------------------------

struct Interposer {
    std::mutex lock;
    std::condition_variable changed;
    // The module's polls are those over three entries whose last one is
    // this descriptor (its wake pipe's read end, or -1 without one).
    int wakeFd = -2;
    int polls = 0;
    int waits = 0;
    int lastWakeEntryFd = -2;
    int maxTimeout = -1;
    // Fail the module's poll number failAt (counted from 1) with failErrno.
    int failAt = 0;
    int failErrno = 0;
    // The timeout of each wait of the module's for room to write, and what
    // to do before each goes ahead.
    std::vector<int> roomWaits;
    std::function<void()> makeRoom;
    // Run once, in the next poll of the module's that does not wait, before
    // that poll looks at the descriptors.
    std::function<void()> beforeNonWaitingPoll;
    // Fail the module's next pipe2() with this errno.
    int pipeErrno = 0;
    std::vector<int> flagsSetOn;
};

Interposer& interposer()
{
    static Interposer i;
    return i;
}

template <typename Fn>
Fn next_symbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether code at this address belongs to the module. The sanitizers' own
// runtimes call pipe() and fcntl() too, and must not see a planted failure.
bool in_module(void* address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const std::string file = info.dli_fname;
    const std::string name = "/" BRELT_MODULE_FILE;
    return file.size() >= name.size() && file.compare(file.size() - name.size(), name.size(), name) == 0;
}

}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    using PollFn = int (*)(struct pollfd*, nfds_t, int);
    static const PollFn next = next_symbol<PollFn>("poll");
    Interposer& in = interposer();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(in.lock);
        if (nfds == 3 && fds[2].fd == in.wakeFd && timeout == 0) {
            hook.swap(in.beforeNonWaitingPoll);
        }
    }
    // Outside the lock: the hook calls into the module, which may poll.
    if (hook) {
        hook();
    }
    {
        std::lock_guard<std::mutex> guard(in.lock);
        if (nfds == 1 && fds[0].events == POLLOUT && in_module(__builtin_return_address(0))) {
            in.roomWaits.push_back(timeout);
            if (in.makeRoom) {
                in.makeRoom();
            }
        }
        if (nfds == 3 && fds[2].fd == in.wakeFd) {
            ++in.polls;
            in.lastWakeEntryFd = fds[2].fd;
            if (timeout < 0) {
                ++in.waits;
            }
            in.maxTimeout = std::max(in.maxTimeout, timeout);
            in.changed.notify_all();
            if (in.polls == in.failAt) {
                errno = in.failErrno;
                return -1;
            }
        }
    }
    return next(fds, nfds, timeout);
}

extern "C" int pipe2(int fds[2], int flags) noexcept
{
    using PipeFn = int (*)(int*, int);
    static const PipeFn next = next_symbol<PipeFn>("pipe2");
    Interposer& in = interposer();
    if (in_module(__builtin_return_address(0))) {
        std::lock_guard<std::mutex> guard(in.lock);
        if (in.pipeErrno) {
            errno = in.pipeErrno;
            in.pipeErrno = 0;
            return -1;
        }
    }
    return next(fds, flags);
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    using FcntlFn = int (*)(int, int, ...);
    static const FcntlFn next = next_symbol<FcntlFn>("fcntl");
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (cmd == F_SETFL && in_module(__builtin_return_address(0))) {
        Interposer& in = interposer();
        std::lock_guard<std::mutex> guard(in.lock);
        in.flagsSetOn.push_back(fd);
    }
    return next(fd, cmd, arg);
}

namespace {

const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;
const uint8_t kWake = 0x57;

// This process's descriptors and what each is open on, but for the one
// that lists them.
std::map<int, std::string> open_files()
{
    std::map<int, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string path = descriptor_path(fd);
        if (path.rfind("/proc/", 0) != 0) {
            files[fd] = path;
        }
    }
    return files;
}

std::set<int> pipe_descriptors()
{
    std::set<int> fds;
    for (const auto& file : open_files()) {
        if (file.second.rfind("pipe:", 0) == 0) {
            fds.insert(file.first);
        }
    }
    return fds;
}

// A report of the proximity chip: its index, closed by EV_SYN at the given
// monotonic time.
std::vector<input_event> report(int32_t index, int64_t ns)
{
    return {abs_distance(index), syn_report(long(ns / 1000000000LL), long(ns % 1000000000LL / 1000))};
}

sensors_event_t blank_event()
{
    sensors_event_t e;
    memset(&e, 0xab, sizeof(e));
    return e;
}

bool untouched(const sensors_event_t& e)
{
    const sensors_event_t blank = blank_event();
    return memcmp(&e, &blank, sizeof(e)) == 0;
}

// The module's dynamic symbols that other objects can bind to.
struct DynamicSymbol {
    std::string name;
    unsigned type;
    size_t size;
    bool writable;
};

std::vector<DynamicSymbol> exported_symbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<DynamicSymbol> out;
    if (file.size() < sizeof(ElfW(Ehdr))) {
        return out;
    }
    const auto* ehdr = reinterpret_cast<const ElfW(Ehdr)*>(file.data());
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file.data() + ehdr->e_shoff);
    for (int i = 0; i < ehdr->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        const char* names = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto* syms = reinterpret_cast<const ElfW(Sym)*>(file.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(ElfW(Sym)); ++k) {
            const ElfW(Sym)& s = syms[k];
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) {
                continue;
            }
            const bool writable = s.st_shndx < ehdr->e_shnum && (sections[s.st_shndx].sh_flags & SHF_WRITE);
            out.push_back({names + s.st_name, unsigned(ELF64_ST_TYPE(s.st_info)), size_t(s.st_size), writable});
        }
    }
    return out;
}

// --- records ------------------------------------------------------------------

TEST(ModuleRecords, ExportsOnlyTheTwoSymbolsTheServiceLooksUp)
{
    const std::vector<DynamicSymbol> symbols = exported_symbols(BRELT_MODULE_PATH);
    std::map<std::string, DynamicSymbol> byName;
    for (const DynamicSymbol& s : symbols) {
        byName.emplace(s.name, s);
    }
    ASSERT_EQ(symbols.size(), 2u);
    ASSERT_EQ(byName.count("HMI"), 1u);
    ASSERT_EQ(byName.count("init_nusensors"), 1u);
    EXPECT_EQ(byName["HMI"].type, unsigned(STT_OBJECT));
    EXPECT_EQ(byName["HMI"].size, sizeof(sensors_module_t));
    EXPECT_TRUE(byName["HMI"].writable);
    EXPECT_EQ(byName["init_nusensors"].type, unsigned(STT_FUNC));
}

TEST(ModuleRecords, HmiAndSensorListByteForByte)
{
    sensorhost::Module module(BRELT_MODULE_PATH);
    const sensors_module_t& hmi = module.record();
    EXPECT_EQ(dlsym(module.dso(), "HMI"), static_cast<const void*>(&hmi));

    // Pointers are taken over once their targets are checked; every other
    // byte must be as built here, padding and reserved words zero.
    sensors_module_t expected;
    memset(&expected, 0, sizeof(expected));
    expected.common.tag = 0x48574D54;
    expected.common.version_major = 1;
    expected.common.version_minor = 0;
    ASSERT_NE(hmi.common.id, nullptr);
    ASSERT_NE(hmi.common.name, nullptr);
    ASSERT_NE(hmi.common.author, nullptr);
    EXPECT_STREQ(hmi.common.id, "sensors");
    EXPECT_STREQ(hmi.common.name, "Keldan sensor module");
    EXPECT_STREQ(hmi.common.author, "Keldan Vintrel");
    expected.common.id = hmi.common.id;
    expected.common.name = hmi.common.name;
    expected.common.author = hmi.common.author;
    ASSERT_NE(hmi.common.methods, nullptr);
    ASSERT_NE(hmi.common.methods->open, nullptr);
    expected.common.methods = hmi.common.methods;
    ASSERT_NE(hmi.get_sensors_list, nullptr);
    expected.get_sensors_list = hmi.get_sensors_list;
    EXPECT_EQ(memcmp(&hmi, &expected, sizeof(expected)), 0);

    struct Row {
        const char* name;
        const char* vendor;
        int handle;
        int type;
        float range;
        float resolution;
        float power;
    };
    const Row rows[] = {
        {"HXA310 3-axis Accelerometer", "Keldan Vintrel", 0, 1, 39.22f, 0.038300782f, 0.03f},
        {"HXM920 3-axis Magnetic field sensor", "Keldan Vintrel", 1, 2, 800.0f, 0.3f, 0.5f},
        {"HXM920 Orientation sensor", "Keldan Vintrel", 2, 3, 360.0f, 3.0f, 0.53f},
        {"GP2A Proximity", "Sharp", 7, 8, 9.0f, 1.0f, 20.0f},
        {"Rotation Vector", "Keldan Vintrel", 10, 11, 1.0f, 1.0f, 20.0f},
    };
    const sensor_t* list = nullptr;
    ASSERT_EQ(hmi.get_sensors_list(const_cast<sensors_module_t*>(&hmi), &list), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(rows[i].name);
        const sensor_t& got = list[i];
        ASSERT_NE(got.name, nullptr);
        ASSERT_NE(got.vendor, nullptr);
        EXPECT_STREQ(got.name, rows[i].name);
        EXPECT_STREQ(got.vendor, rows[i].vendor);
        sensor_t want;
        memset(&want, 0, sizeof(want));
        want.name = got.name;
        want.vendor = got.vendor;
        want.version = 1;
        want.handle = rows[i].handle;
        want.type = rows[i].type;
        want.maxRange = rows[i].range;
        want.resolution = rows[i].resolution;
        want.power = rows[i].power;
        EXPECT_EQ(memcmp(&got, &want, sizeof(want)), 0);
    }

    // The same table whatever module pointer comes with the call.
    for (sensors_module_t* arg : {static_cast<sensors_module_t*>(nullptr), reinterpret_cast<sensors_module_t*>(8)}) {
        const sensor_t* again = nullptr;
        EXPECT_EQ(hmi.get_sensors_list(arg, &again), 5);
        EXPECT_EQ(again, list);
    }
}

// --- an open device in the emulated world --------------------------------------

class SensorsDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::make_unique<SensDir>();
        chip_ = std::make_unique<ProximityChip>();
        input_ = std::make_unique<InputDevice>("event0", BRELT_PROXIMITY_INPUT_NAME);
        module_ = std::make_unique<sensorhost::Module>(BRELT_MODULE_PATH);
    }

    void TearDown() override
    {
        device_.reset();
        commands_.reset();
        data_.reset();
        module_.reset();
        input_.reset();
        chip_.reset();
        dir_.reset();
    }

    // Opens the device and finds its wake pipe: the two pipe descriptors
    // the open added to this process (the daemon's pipes are named FIFOs,
    // which /proc shows by their paths).
    void open_device()
    {
        const std::set<int> before = pipe_descriptors();
        {
            std::lock_guard<std::mutex> guard(interposer().lock);
            interposer().flagsSetOn.clear();
        }
        device_ = std::make_unique<sensorhost::Device>(*module_);
        std::vector<int> added;
        for (int fd : pipe_descriptors()) {
            if (!before.count(fd)) {
                added.push_back(fd);
            }
        }
        wakeRead_ = wakeWrite_ = -1;
        for (int fd : added) {
            const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            (mode == O_RDONLY ? wakeRead_ : wakeWrite_) = fd;
        }
        watch_polls(wakeRead_);
        commands_ = std::make_unique<UniqueFd>(open(kCommandPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        data_ = std::make_unique<UniqueFd>(open(kDataPipe, O_RDWR | O_CLOEXEC));
        ASSERT_GE(commands_->get(), 0);
        ASSERT_GE(data_->get(), 0);
    }

    static void watch_polls(int wakeFd)
    {
        Interposer& in = interposer();
        std::lock_guard<std::mutex> guard(in.lock);
        in.wakeFd = wakeFd;
        in.polls = in.waits = 0;
        in.failAt = 0;
        in.lastWakeEntryFd = -2;
        in.maxTimeout = -1;
        in.roomWaits.clear();
        in.makeRoom = nullptr;
        in.beforeNonWaitingPoll = nullptr;
    }

    static int module_polls()
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        return interposer().polls;
    }

    static int module_waits()
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        return interposer().waits;
    }

    int poll_events(sensors_event_t* data, int count) { return device_->poll(data, count); }

    // Takes the event the proximity driver holds from switching on.
    void take_initial_event()
    {
        sensors_event_t events[4];
        ASSERT_EQ(poll_events(events, 4), 1);
        ASSERT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    }

    // Switches fused sensors on, as the service does before their packets
    // come, and takes the command records and wake bytes that leaves.
    void switch_on(std::initializer_list<int> handles)
    {
        for (const int handle : handles) {
            ASSERT_EQ(device_->activate(handle, true), 0) << handle;
        }
        take_commands();
        while (!take_wake_bytes().empty()) {
        }
    }

    void send_packet(int daemonHandle, float x, float y, float z, int8_t status = 3)
    {
        sensord::Packet p;
        p.handle = daemonHandle;
        p.values[0] = x;
        p.values[1] = y;
        p.values[2] = z;
        p.status = status;
        const sensord::Record rec = sensord::encode_packet(p);
        ASSERT_EQ(write(data_->get(), rec.data(), rec.size()), ssize_t(rec.size()));
    }

    // Command records the module has written since the last call.
    std::vector<sensord::Command> take_commands()
    {
        std::vector<sensord::Command> out;
        sensord::Record rec;
        while (read(commands_->get(), rec.data(), rec.size()) == ssize_t(rec.size())) {
            out.push_back(sensord::decode_command(rec));
        }
        return out;
    }

    // Bytes waiting in the wake pipe, taken out.
    std::string take_wake_bytes()
    {
        char buf[64];
        const ssize_t n = read(wakeRead_, buf, sizeof(buf));
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

    // The result of a poll running on another thread. One that does not
    // return in time is released with a data packet (or, if even that
    // fails, ends the program: a thread polling for ever cannot be joined).
    template <typename T>
    T finish(std::future<T>& result)
    {
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "poll did not return";
            device_->activate(ACCELEROMETER_HANDLE, true);
            sensord::Packet p;
            p.handle = 1;
            const sensord::Record rec = sensord::encode_packet(p);
            (void)!write(data_->get(), rec.data(), rec.size());
            if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                fprintf(stderr, "poll thread stuck; giving up\n");
                abort();
            }
        }
        return result.get();
    }

    template <typename Fn>
    auto with_deadline(Fn fn) -> decltype(fn())
    {
        auto result = std::async(std::launch::async, fn);
        return finish(result);
    }

    std::unique_ptr<SensDir> dir_;
    std::unique_ptr<ProximityChip> chip_;
    std::unique_ptr<InputDevice> input_;
    std::unique_ptr<sensorhost::Module> module_;
    std::unique_ptr<sensorhost::Device> device_;
    std::unique_ptr<UniqueFd> commands_;
    std::unique_ptr<UniqueFd> data_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

TEST_F(SensorsDevice, OpenWithAnyIdGivesAnIndependentDevice)
{
    open_device();
    ASSERT_GE(wakeRead_, 0);
    ASSERT_GE(wakeWrite_, 0);
    // Both ends non-blocking, so neither a wake nor a drain can stall.
    EXPECT_TRUE(::fcntl(wakeRead_, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(wakeWrite_, F_GETFL) & O_NONBLOCK);

    const hw_module_t* common = &module_->record().common;
    for (const char* id : {"sensors", "", "anything at all"}) {
        SCOPED_TRACE(id);
        hw_device_t* dev = nullptr;
        ASSERT_EQ(common->methods->open(common, id, &dev), 0);
        ASSERT_NE(dev, nullptr);
        EXPECT_NE(dev, &device_->record()->common);
        auto* poll = reinterpret_cast<sensors_poll_device_t*>(dev);
        sensors_poll_device_t want;
        memset(&want, 0, sizeof(want));
        want.common.tag = 0x48574454;
        want.common.version = 0;
        want.common.module = const_cast<hw_module_t*>(common);
        want.common.close = dev->close;
        want.activate = poll->activate;
        want.setDelay = poll->setDelay;
        want.poll = poll->poll;
        EXPECT_EQ(memcmp(dev, &want, sizeof(want)), 0);
        EXPECT_NE(dev->close, nullptr);
        EXPECT_NE(poll->activate, nullptr);
        EXPECT_NE(poll->setDelay, nullptr);
        EXPECT_NE(poll->poll, nullptr);
        EXPECT_EQ(dev->close(dev), 0);
    }
    // The first device is untouched by the others' lives.
    EXPECT_EQ(::fcntl(wakeRead_, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(device_->activate(ACCELEROMETER_HANDLE, true), 0);
    EXPECT_EQ(take_wake_bytes(), std::string(1, char(kWake)));

    EXPECT_EQ(device_->record()->common.close(nullptr), 0);
}

TEST_F(SensorsDevice, RoutesEveryHandleToItsDriverOrRefusesIt)
{
    open_device();
    ASSERT_EQ(chip_->get("enable"), "1\n");
    ASSERT_TRUE(take_commands().empty());
    const std::set<int> fused = {0, 1, 2, 8, 9, 10};
    for (int handle = -1; handle <= 11; ++handle) {
        SCOPED_TRACE(handle);
        const std::string enableBefore = chip_->get("enable");
        const int switched = device_->activate(handle, false);
        const int delayed = device_->setDelay(handle, 66000000);
        const std::vector<sensord::Command> sent = take_commands();
        if (fused.count(handle)) {
            EXPECT_EQ(switched, 0);
            EXPECT_EQ(delayed, 0);
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].cmd, sensord::kEnable);
            EXPECT_EQ(sent[0].handle, handle + 1);
            EXPECT_EQ(sent[0].value, 0);
            EXPECT_EQ(sent[1].cmd, sensord::kSetDelay);
            EXPECT_EQ(sent[1].handle, handle + 1);
            EXPECT_EQ(sent[1].value, 66);
            EXPECT_EQ(chip_->get("enable"), enableBefore);
        } else if (handle == PROXIMITY_HANDLE) {
            EXPECT_EQ(switched, 0);
            EXPECT_EQ(delayed, 0);
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(chip_->get("enable"), "0\n");
        } else {
            EXPECT_EQ(switched, -22);
            EXPECT_EQ(delayed, -22);
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(chip_->get("enable"), enableBefore);
        }
    }
    EXPECT_EQ(take_wake_bytes(), "");
}

TEST_F(SensorsDevice, WakesOnlyAfterASuccessfulSwitchOn)
{
    open_device();
    const std::string one(1, char(kWake));

    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, false), 0);
    EXPECT_EQ(take_wake_bytes(), "");
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, true), 0);
    EXPECT_EQ(take_wake_bytes(), one);
    // Already on: the driver succeeds without a change, and still wakes.
    sensors_poll_device_t* dev = device_->record();
    EXPECT_EQ(dev->activate(dev, PROXIMITY_HANDLE, 5), 0);
    EXPECT_EQ(take_wake_bytes(), one);
    EXPECT_EQ(device_->activate(ROTATION_VECTOR_HANDLE, true), 0);
    EXPECT_EQ(take_wake_bytes(), one);
    EXPECT_EQ(device_->activate(ROTATION_VECTOR_HANDLE, false), 0);
    EXPECT_EQ(device_->setDelay(ROTATION_VECTOR_HANDLE, 20000000), 0);
    EXPECT_EQ(device_->activate(3, true), -22);
    EXPECT_EQ(device_->activate(11, true), -22);
    EXPECT_EQ(take_wake_bytes(), "");

    // A driver's error comes back unchanged, without a wake.
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, false), 0);
    chip_->make_unopenable("enable");
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, true), -ELOOP);
    EXPECT_EQ(take_wake_bytes(), "");
}

// The daemon reads nothing and the command pipe is full: a command waits a
// bounded time for room, then fails as a short write does, and later ones
// fail at once until the pipe takes a record again; room made while a
// command waits lets its record in.
TEST_F(SensorsDevice, ACommandIntoAFullPipeWaitsABoundedTimeForRoom)
{
    open_device();
    const int fd = commands_->get();
    const auto fill = [fd] {
        const sensord::Record filler{};
        while (write(fd, filler.data(), filler.size()) == ssize_t(filler.size())) {
        }
    };
    const auto empty = [fd] {
        char buf[4096];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    };
    const auto room_waits = [] {
        std::lock_guard<std::mutex> guard(interposer().lock);
        std::vector<int> waits;
        waits.swap(interposer().roomWaits);
        return waits;
    };
    fill();
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(with_deadline([&] { return device_->activate(ACCELEROMETER_HANDLE, true); }), -1);
    const std::vector<int> waits = room_waits();
    ASSERT_FALSE(waits.empty());
    for (const int timeout : waits) {
        EXPECT_GT(timeout, 0);
        EXPECT_LE(timeout, 1000);
    }
    // The daemon is known not to read: no second wait.
    EXPECT_EQ(with_deadline([&] { return device_->setDelay(MAGNETIC_FIELD_HANDLE, 20000000); }), -1);
    EXPECT_TRUE(room_waits().empty());
    EXPECT_EQ(take_wake_bytes(), "");

    // It reads again: commands go in, and a full pipe is waited on again.
    empty();
    EXPECT_EQ(device_->activate(ORIENTATION_HANDLE, true), 0);
    EXPECT_EQ(take_wake_bytes(), std::string(1, char(kWake)));
    const std::vector<sensord::Command> first = take_commands();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].handle, ORIENTATION_HANDLE + 1);
    fill();
    {
        // A reader arrives during the wait and empties the pipe.
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().makeRoom = empty;
    }
    EXPECT_EQ(with_deadline([&] { return device_->activate(ROTATION_VECTOR_HANDLE, true); }), 0);
    EXPECT_EQ(take_wake_bytes(), std::string(1, char(kWake)));
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().makeRoom = nullptr;
    }
    EXPECT_EQ(room_waits().size(), 1u);
    // Its record went in whole, and nothing of the ones that failed.
    const std::vector<sensord::Command> sent = take_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, sensord::kCommandKind);
    EXPECT_EQ(sent[0].cmd, sensord::kEnable);
    EXPECT_EQ(sent[0].handle, ROTATION_VECTOR_HANDLE + 1);
    EXPECT_EQ(sent[0].value, 1);

    // A switch that failed left its sensor as it was: the accelerometer,
    // never switched on, gives nothing; the orientation sensor, whose
    // switch-off failed, goes on.
    fill();
    EXPECT_EQ(with_deadline([&] { return device_->activate(ORIENTATION_HANDLE, false); }), -1);
    empty();
    take_initial_event();
    send_packet(1, 1.0f, 0.0f, 0.0f);
    send_packet(3, 90.0f, 0.0f, 0.0f);
    sensors_event_t events[4];
    ASSERT_EQ(with_deadline([&] { return poll_events(events, 4); }), 1);
    EXPECT_EQ(events[0].sensor, ORIENTATION_HANDLE);
}

// Once activate(h, 0) has returned 0, no event of h comes out, whether its
// packets were already waiting in the pipe or the driver had taken one in a
// call that had not yet returned; and a daemon left running by an earlier
// open sends in vain for sensors this one never switched on.
TEST_F(SensorsDevice, NoEventOfASensorComesOutOnceItsSwitchOffHasReturned)
{
    open_device();
    take_initial_event();
    switch_on({ACCELEROMETER_HANDLE, ROTATION_VECTOR_HANDLE});
    for (int i = 0; i < 5; ++i) {
        send_packet(1, float(i), 0.0f, 0.0f);
    }
    send_packet(2, 20.0f, 0.0f, -40.0f);
    ASSERT_EQ(device_->activate(ACCELEROMETER_HANDLE, false), 0);
    send_packet(11, 0.1f, 0.2f, 0.3f);
    sensors_event_t events[8];
    ASSERT_EQ(with_deadline([&] { return poll_events(events, 8); }), 1);
    EXPECT_EQ(events[0].sensor, ROTATION_VECTOR_HANDLE);

    // Switched off on another thread while the call collects (here, from
    // within its poll that does not wait, once it holds the accelerometer's
    // event).
    switch_on({ACCELEROMETER_HANDLE});
    watch_polls(wakeRead_);
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().beforeNonWaitingPoll = [this] {
            auto off = std::async(std::launch::async, [this] { return device_->activate(ACCELEROMETER_HANDLE, false); });
            EXPECT_EQ(off.get(), 0);
        };
    }
    send_packet(1, 5.0f, 0.0f, 0.0f);
    send_packet(11, 0.4f, 0.5f, 0.6f);
    ASSERT_EQ(with_deadline([&] { return poll_events(events, 8); }), 1);
    EXPECT_EQ(events[0].sensor, ROTATION_VECTOR_HANDLE);
    EXPECT_FLOAT_EQ(events[0].data[0], 0.4f);
}

// Every descriptor the module holds is closed on exec: a program that the
// sensor service starts gets none of them.
TEST_F(SensorsDevice, NoDescriptorOfTheModuleSurvivesExec)
{
    const std::map<int, std::string> before = open_files();
    open_device();
    std::map<int, std::string> held;
    for (const auto& file : open_files()) {
        if (!before.count(file.first) && file.first != commands_->get() && file.first != data_->get()) {
            held.insert(file);
        }
    }
    // The input device, the chip's "name" file, both of the daemon's pipes
    // and both ends of the wake pipe.
    ASSERT_EQ(held.size(), 6u);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listing;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        listing.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    ASSERT_NE(listing.find(" 1 -> pipe:["), std::string::npos) << listing;
    for (const auto& file : held) {
        EXPECT_EQ(listing.find(" " + std::to_string(file.first) + " -> " + file.second + "\n"), std::string::npos)
            << file.second << " in\n" << listing;
    }
}

TEST_F(SensorsDevice, CountZeroCallsNoDriverAndDoesNotPoll)
{
    chip_->set("show", "1\n");
    const int64_t before = monotonic_ns();
    open_device();
    sensors_event_t events[4] = {blank_event(), blank_event(), blank_event(), blank_event()};
    EXPECT_EQ(poll_events(events, 0), 0);
    EXPECT_EQ(module_polls(), 0);
    EXPECT_TRUE(untouched(events[0]));

    // The proximity driver's initial event is still there for the next call,
    // which reads it without waiting. It carries the time "show" was read.
    ASSERT_EQ(poll_events(events, 4), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[0].type, SENSOR_TYPE_PROXIMITY);
    EXPECT_EQ(events[0].distance, 9.0f);
    EXPECT_GE(events[0].timestamp, before);
    EXPECT_LE(events[0].timestamp, monotonic_ns());
    EXPECT_TRUE(untouched(events[1]));
    EXPECT_EQ(module_polls(), 1);
    EXPECT_EQ(module_waits(), 0);
}

TEST_F(SensorsDevice, ADriverThatFillsTheRoomIsReadAgainBeforeAnyPoll)
{
    open_device();
    take_initial_event();
    switch_on({ACCELEROMETER_HANDLE, MAGNETIC_FIELD_HANDLE});
    watch_polls(wakeRead_);

    // Three reports; the ring takes two at once, the third stays queued.
    const int64_t t0 = monotonic_ns();
    std::vector<input_event> reports;
    for (int i = 0; i < 3; ++i) {
        const std::vector<input_event> r = report(i % 2 ? 0 : 1, t0 + i * 1000000LL);
        reports.insert(reports.end(), r.begin(), r.end());
    }
    const std::vector<TimeRange> stamped = input_->send(reports);
    send_packet(1, 0.0f, 0.0f, 1.0f);

    sensors_event_t events[4];
    ASSERT_EQ(poll_events(events, 1), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[0].distance, 9.0f);
    EXPECT_EQ(module_polls(), 1);

    // Slot 0 filled the room and keeps its POLLIN; slot 1 never had its turn
    // and keeps its own. Both are read in the next calls without waiting,
    // slot 1 first: the one that did not fill the room goes first.
    ASSERT_EQ(poll_events(events, 1), 1);
    EXPECT_EQ(events[0].sensor, ACCELEROMETER_HANDLE);
    EXPECT_FLOAT_EQ(events[0].acceleration.z, 9.80665f);
    // Then slot 0, from the report its ring held and the one left queued.
    ASSERT_EQ(poll_events(events, 2), 2);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[0].distance, 0.0f);
    EXPECT_TRUE(stamped[1].holds(events[0].timestamp)) << events[0].timestamp;
    EXPECT_EQ(events[1].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[1].distance, 9.0f);
    EXPECT_EQ(module_polls(), 1);

    // Slot 0 filled the room that time: slot 1 is asked first, and once
    // neither has more, a poll that does not wait ends the call.
    send_packet(2, 20.0f, 0.0f, -40.0f);
    ASSERT_EQ(poll_events(events, 4), 1);
    EXPECT_EQ(events[0].sensor, MAGNETIC_FIELD_HANDLE);
    EXPECT_EQ(module_polls(), 2);
    EXPECT_EQ(module_waits(), 1);
}

// The service polls with room for one event while one source has a backlog
// (the daemon's pipe full of packets, or the chip's reports queued): an
// event of the other source comes out within two calls, not after the
// backlog.
TEST_F(SensorsDevice, ABacklogInOneSourceHoldsTheOtherBackByOneCallAtMost)
{
    struct Row {
        const char* what;
        bool fusedBacklog;
    };
    for (const Row& row : {Row{"packets in the pipe", true}, Row{"reports of the chip", false}}) {
        SCOPED_TRACE(row.what);
        open_device();
        take_initial_event();
        switch_on({ACCELEROMETER_HANDLE});
        const int kBacklog = 20;
        for (int i = 0; i < kBacklog; ++i) {
            if (row.fusedBacklog) {
                send_packet(1, float(i), 0.0f, 0.0f);
            } else {
                input_->send(report((i + 1) % 2, monotonic_ns()));
            }
        }
        sensors_event_t events[1];
        ASSERT_EQ(with_deadline([&] { return poll_events(events, 1); }), 1);
        // The other source has one event to give.
        const int other = row.fusedBacklog ? PROXIMITY_HANDLE : ACCELEROMETER_HANDLE;
        if (row.fusedBacklog) {
            input_->send(report(1, monotonic_ns()));
        } else {
            send_packet(1, 100.0f, 0.0f, 0.0f);
        }
        int calls = 0;
        bool came = false;
        while (!came && calls < kBacklog + 2) {
            ASSERT_EQ(with_deadline([&] { return poll_events(events, 1); }), 1);
            ++calls;
            came = events[0].sensor == other;
        }
        EXPECT_TRUE(came);
        EXPECT_LE(calls, 2);
        int left = 0;
        char buf[4096];
        while (ioctl(data_->get(), FIONREAD, &left) == 0 && left > 0) {
            ASSERT_GT(read(data_->get(), buf, std::min(sizeof(buf), size_t(left))), 0);
        }
    }
}

TEST_F(SensorsDevice, OneCallCollectsBothDriversSlotZeroFirst)
{
    open_device();
    take_initial_event();
    switch_on({ACCELEROMETER_HANDLE, ROTATION_VECTOR_HANDLE});
    send_packet(1, 1.0f, 0.0f, -0.5f, 2);
    send_packet(11, 0.1f, 0.2f, 0.3f);
    input_->send(report(1, monotonic_ns()));

    sensors_event_t events[8];
    ASSERT_EQ(poll_events(events, 8), 3);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[1].sensor, ACCELEROMETER_HANDLE);
    EXPECT_EQ(events[1].type, SENSOR_TYPE_ACCELEROMETER);
    EXPECT_FLOAT_EQ(events[1].acceleration.x, 9.80665f);
    EXPECT_FLOAT_EQ(events[1].acceleration.z, -4.903325f);
    EXPECT_EQ(events[1].acceleration.status, 2);
    EXPECT_EQ(events[2].sensor, ROTATION_VECTOR_HANDLE);
    EXPECT_EQ(events[2].type, SENSOR_TYPE_ROTATION_VECTOR);
    EXPECT_FLOAT_EQ(events[2].data[1], 0.2f);
}

TEST_F(SensorsDevice, SwitchingOnFromAnotherThreadEndsAWaitingPoll)
{
    chip_->set("show", "1\n");
    open_device();
    take_initial_event();
    watch_polls(wakeRead_);
    sensors_event_t events[8];
    auto waiting = std::async(std::launch::async, [&] { return poll_events(events, 8); });
    {
        std::unique_lock<std::mutex> lock(interposer().lock);
        EXPECT_TRUE(interposer().changed.wait_for(lock, std::chrono::seconds(10),
                                                  [] { return interposer().waits == 1; }));
    }
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, false), 0);
    chip_->set("show", "0\n");
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, true), 0);
    ASSERT_EQ(finish(waiting), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[0].distance, 0.0f);
    EXPECT_EQ(take_wake_bytes(), "");
}

TEST_F(SensorsDevice, DrainsOneWakeBytePerPassAndLogsUnknownOnes)
{
    open_device();
    take_initial_event();
    watch_polls(wakeRead_);
    const uint8_t bytes[] = {0x01, kWake, 0xff};
    ASSERT_EQ(write(wakeWrite_, bytes, sizeof(bytes)), ssize_t(sizeof(bytes)));
    input_->send(report(1, monotonic_ns()));

    StderrCapture log;
    sensors_event_t events[8];
    ASSERT_EQ(poll_events(events, 8), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    // One byte per pass: a waiting poll, then one that does not wait; the
    // pass after it brings nothing new and ends the call.
    EXPECT_EQ(module_polls(), 2);
    // The last byte goes with the next call.
    input_->send(report(0, monotonic_ns()));
    ASSERT_EQ(poll_events(events, 8), 1);
    EXPECT_EQ(module_polls(), 4);
    EXPECT_EQ(take_wake_bytes(), "");
    EXPECT_EQ(log_messages(log.text(), "Nusensors"),
              (std::vector<std::string>{"unknown message on wake queue (0x01)",
                                        "unknown message on wake queue (0xff)"}));
}

// A descriptor that stays readable without giving events (a storm of wake
// bytes from switching on a sensor that is on, packets for sensors the list
// does not publish, junk) does not keep the call from returning what it has
// collected: here each fills its pipe, and the call returns the chip's
// report after a pass that brought nothing, the rest left for later calls.
TEST_F(SensorsDevice, ASourceBusyWithoutEventsDoesNotHoldCollectedOnesBack)
{
    struct Source {
        const char* what;
        bool wakePipe;
        uint8_t (*fill)(size_t at);
    };
    const Source sources[] = {
        {"wake bytes", true, [](size_t) { return kWake; }},
        {"packets for an unpublished sensor",
         false,
         [](size_t at) {
             static const sensord::Record rec = [] {
                 sensord::Packet p;
                 p.handle = 5;
                 return sensord::encode_packet(p);
             }();
             return rec[at % rec.size()];
         }},
        {"junk", false, [](size_t) { return uint8_t(0x5a); }},
    };
    open_device();
    take_initial_event();
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        const int fd = source.wakePipe ? wakeWrite_ : data_->get();
        const int room = ::fcntl(fd, F_GETPIPE_SZ);
        ASSERT_GT(room, 0);
        // Whole packets only, as the daemon writes them.
        std::vector<uint8_t> bytes(size_t(room) / sensord::kRecordSize * sensord::kRecordSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = source.fill(i);
        }
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        input_->send(report(1, monotonic_ns()));
        watch_polls(wakeRead_);

        sensors_event_t events[8];
        ASSERT_EQ(with_deadline([&] { return poll_events(events, 8); }), 1);
        EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
        EXPECT_LE(module_polls(), 3);
        int left = 0;
        ASSERT_EQ(ioctl(source.wakePipe ? wakeRead_ : data_->get(), FIONREAD, &left), 0);
        EXPECT_GE(left, int(bytes.size()) - 1024);
        if (source.wakePipe) {
            while (!take_wake_bytes().empty()) {
            }
        } else {
            char buf[4096];
            while (left > 0 && read(data_->get(), buf, std::min(sizeof(buf), size_t(left))) > 0) {
                ASSERT_EQ(ioctl(data_->get(), FIONREAD, &left), 0);
            }
        }
        // The chip's next report is read as always.
        input_->send(report(0, monotonic_ns()));
        ASSERT_EQ(with_deadline([&] { return poll_events(events, 8); }), 1);
        EXPECT_EQ(events[0].distance, 0.0f);
    }
}

// A negative readEvents result is no event from that driver in that pass:
// room, count and buffer position stay as they were.
TEST_F(SensorsDevice, AFailedDriverReadYieldsNoEventAndKeepsTheBufferStraight)
{
    if (input_->real()) {
        GTEST_SKIP() << "a real input device hands out whole events only";
    }
    open_device();
    take_initial_event();
    switch_on({ORIENTATION_HANDLE});
    const input_event half = abs_distance(1);
    input_->send_bytes(&half, sizeof(half) / 2);
    send_packet(3, 90.0f, 1.0f, 2.0f);

    sensors_event_t events[3] = {blank_event(), blank_event(), blank_event()};
    ASSERT_EQ(poll_events(events, 2), 1);
    EXPECT_EQ(events[0].sensor, ORIENTATION_HANDLE);
    EXPECT_EQ(events[0].orientation.azimuth, 90.0f);
    EXPECT_TRUE(untouched(events[1]));
    EXPECT_TRUE(untouched(events[2]));

    // The driver works on: a whole report comes through next.
    input_->send(report(1, monotonic_ns()));
    ASSERT_EQ(poll_events(events, 2), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
}

TEST_F(SensorsDevice, AFailedPollReturnsTheEventsAlreadyCollected)
{
    open_device();
    take_initial_event();
    watch_polls(wakeRead_);
    input_->send(report(1, monotonic_ns()));
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().failAt = 2;
        interposer().failErrno = EINTR;
    }
    StderrCapture log;
    sensors_event_t events[4];
    EXPECT_EQ(poll_events(events, 4), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);

    // With nothing collected the error itself comes back.
    watch_polls(wakeRead_);
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().failAt = 1;
        interposer().failErrno = ENOMEM;
    }
    EXPECT_EQ(poll_events(events, 4), -ENOMEM);
    EXPECT_EQ(log_messages(log.text(), "Nusensors"),
              (std::vector<std::string>{std::string("poll() failed (") + strerror(EINTR) + ")",
                                        std::string("poll() failed (") + strerror(ENOMEM) + ")"}));
}

TEST_F(SensorsDevice, WithoutAWakePipeTheDeviceStaysUsable)
{
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        interposer().pipeErrno = EMFILE;
    }
    StderrCapture log;
    open_device();
    EXPECT_EQ(wakeRead_, -1);
    EXPECT_EQ(wakeWrite_, -1);
    {
        // No flags on descriptors the context does not own.
        std::lock_guard<std::mutex> guard(interposer().lock);
        EXPECT_TRUE(interposer().flagsSetOn.empty());
    }

    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, false), 0);
    EXPECT_EQ(device_->activate(PROXIMITY_HANDLE, true), 0);
    EXPECT_EQ(device_->activate(MAGNETIC_FIELD_HANDLE, true), 0);

    // Poll leaves the absent entry out (-1) instead of waiting on garbage.
    sensors_event_t events[4];
    ASSERT_EQ(poll_events(events, 4), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    {
        std::lock_guard<std::mutex> guard(interposer().lock);
        EXPECT_EQ(interposer().lastWakeEntryFd, -1);
    }
    send_packet(2, 1.0f, 2.0f, 3.0f);
    ASSERT_EQ(with_deadline([&] { return poll_events(events, 4); }), 1);
    EXPECT_EQ(events[0].sensor, MAGNETIC_FIELD_HANDLE);

    const std::string failedWake = std::string("error sending wake message (") + strerror(EBADF) + ")";
    EXPECT_EQ(log_messages(log.text(), "Nusensors"),
              (std::vector<std::string>{std::string("error creating wake pipe (") + strerror(EMFILE) + ")",
                                        failedWake, failedWake}));
}

TEST_F(SensorsDevice, AHungUpInputDeviceNeitherHoldsEventsBackNorMakesThePollSpin)
{
    if (input_->real()) {
        GTEST_SKIP() << "a real input device has no writer that leaves and comes back; its removal is the next case";
    }
    open_device();
    take_initial_event();
    // The module's own descriptor of the input device, through which a new
    // writer can come once the rig's has gone.
    int reader = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (descriptor_path(fd) == input_->path() && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            reader = fd;
        }
    }
    ASSERT_GE(reader, 0);
    // The last writer goes: the module's descriptor reports only POLLHUP.
    input_.reset();
    switch_on({ACCELEROMETER_HANDLE});
    watch_polls(wakeRead_);
    send_packet(1, 0.0f, 0.0f, 1.0f);
    sensors_event_t events[4];
    ASSERT_EQ(with_deadline([&] { return poll_events(events, 4); }), 1);
    EXPECT_EQ(events[0].sensor, ACCELEROMETER_HANDLE);

    // A wait goes on in bounded steps that look at the device again, and so
    // finds a writer that comes back.
    auto waiting = std::async(std::launch::async, [&] { return poll_events(events, 4); });
    {
        std::unique_lock<std::mutex> lock(interposer().lock);
        EXPECT_TRUE(interposer().changed.wait_for(lock, std::chrono::seconds(10),
                                                  [] { return interposer().maxTimeout > 0; }));
    }
    UniqueFd writer(open(("/proc/self/fd/" + std::to_string(reader)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::vector<input_event> far = report(1, monotonic_ns());
    const ssize_t size = ssize_t(far.size() * sizeof(far[0]));
    EXPECT_EQ(write(writer.get(), far.data(), size_t(size)), size);
    ASSERT_EQ(finish(waiting), 1);
    EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
    EXPECT_EQ(events[0].distance, 9.0f);
}

// A real input device removed (or revoked) reports POLLHUP | POLLERR for
// ever (with POLLIN too while reports are still queued for the module), and
// every read fails with ENODEV. The poll thread must neither spin on it nor
// hold the fused sensors' events back, and since a removed device never
// comes back, nor wake up for it at all.
TEST_F(SensorsDevice, ARemovedInputDeviceNeitherSpinsNorWakesNorHoldsEventsBack)
{
    if (!input_->real()) {
        GTEST_SKIP() << "only a real input device goes away for good (the test VM)";
    }
    for (const bool queued : {true, false}) {
        SCOPED_TRACE(queued ? "a report queued" : "nothing queued");
        if (!input_) {
            input_ = std::make_unique<InputDevice>("event0", BRELT_PROXIMITY_INPUT_NAME);
        }
        open_device();
        take_initial_event();
        switch_on({ACCELEROMETER_HANDLE});
        if (queued) {
            input_->send(report(1, 0));
        }
        input_.reset();
        watch_polls(wakeRead_);

        std::atomic<size_t> count{0};
        std::vector<sensors_event_t> seen(100);
        sensorhost::PollThread poller(*device_, [&](const sensors_event_t& e) {
            if (count < seen.size()) {
                seen[count] = e;
                ++count;
            }
        });
        const size_t kPackets = 20;
        for (size_t i = 0; i < kPackets; ++i) {
            send_packet(1, float(i), 0.0f, 0.0f);
            std::this_thread::sleep_for(milliseconds(5));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count < kPackets && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        // Nothing comes any more: the poll thread sleeps.
        const int pollsBefore = module_polls();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int idlePolls = module_polls() - pollsBefore;
        if (count != kPackets || idlePolls >= 20) {
            // A poll thread that spins inside the module cannot be stopped.
            fprintf(stderr, "%zu of %zu events came, %d polls in an idle second: the poll thread spins; giving up\n",
                    count.load(), kPackets, idlePolls);
            abort();
        }
        EXPECT_EQ(idlePolls, 0);
        poller.stop();
        ASSERT_EQ(count, kPackets);
        for (size_t i = 0; i < kPackets; ++i) {
            EXPECT_EQ(seen[i].sensor, ACCELEROMETER_HANDLE);
            EXPECT_FLOAT_EQ(seen[i].acceleration.x, float(i) * 9.80665f);
        }
    }
}

TEST_F(SensorsDevice, NegativeRoomIsRefused)
{
    open_device();
    sensors_event_t events[1] = {blank_event()};
    EXPECT_EQ(poll_events(events, -1), -22);
    EXPECT_TRUE(untouched(events[0]));
    EXPECT_EQ(module_polls(), 0);
}

// All five sensors on at different rates, served by the simulated daemon and
// the emulated chip, through the host's own poll thread. Every event, the
// proximity sensor's too, carries the monotonic clock.
TEST_F(SensorsDevice, LongRunDeliversEverySensorInOrder)
{
    const int64_t started = monotonic_ns();
    sensord::Daemon daemon;
    std::string error;
    ASSERT_TRUE(daemon.start(&error)) << error;
    open_device();

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<sensors_event_t> seen;
    sensorhost::PollThread poller(*device_, [&](const sensors_event_t& e) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(e);
        arrived.notify_all();
    });
    const std::map<int, int64_t> periods = {
        {ACCELEROMETER_HANDLE, 20000000}, {MAGNETIC_FIELD_HANDLE, 50000000}, {ORIENTATION_HANDLE, 100000000},
        {ROTATION_VECTOR_HANDLE, 40000000}, {PROXIMITY_HANDLE, 0}};
    for (const auto& p : periods) {
        ASSERT_EQ(device_->setDelay(p.first, p.second), 0);
        ASSERT_EQ(device_->activate(p.first, true), 0);
    }
    const std::map<int, long> wanted = {{ACCELEROMETER_HANDLE, 40}, {MAGNETIC_FIELD_HANDLE, 16},
                                        {ORIENTATION_HANDLE, 8}, {ROTATION_VECTOR_HANDLE, 20},
                                        {PROXIMITY_HANDLE, 11}};
    auto count = [&](int handle) {
        return std::count_if(seen.begin(), seen.end(), [&](const sensors_event_t& e) { return e.sensor == handle; });
    };
    auto enough = [&] {
        for (const auto& w : wanted) {
            if (count(w.first) < w.second) {
                return false;
            }
        }
        return true;
    };
    // The chip reports near and far as the accelerometer's events come in.
    int reportsSent = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!enough()) {
            // Reports follow the chip's initial state, which is stamped when
            // the module hands it out.
            if (reportsSent < 10 && count(PROXIMITY_HANDLE) > 0 && count(ACCELEROMETER_HANDLE) >= 4 * reportsSent) {
                input_->send(report((reportsSent + 1) % 2, monotonic_ns()));
                ++reportsSent;
            }
            ASSERT_NE(arrived.wait_until(guard, deadline), std::cv_status::timeout) << seen.size() << " events";
        }
    }

    // Switched off, the chip's report must not come through; switched on
    // again, its state and the next report do. The first poll that begins
    // after the report was sent finds it readable, and the module reads it
    // before it polls again.
    ASSERT_EQ(device_->activate(PROXIMITY_HANDLE, false), 0);
    const size_t offFrom = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }();
    input_->send(report(5, monotonic_ns()));
    {
        std::unique_lock<std::mutex> guard(interposer().lock);
        const int pollsThen = interposer().polls;
        ASSERT_TRUE(interposer().changed.wait_for(guard, std::chrono::seconds(10),
                                                  [&] { return interposer().polls > pollsThen + 1; }));
    }
    chip_->set("show", "1\n");
    ASSERT_EQ(device_->activate(PROXIMITY_HANDLE, true), 0);
    auto proximityEventsSince = [&](size_t from, long n) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(10), [&] {
            return std::count_if(seen.begin() + long(from), seen.end(),
                                 [](const sensors_event_t& e) { return e.sensor == PROXIMITY_HANDLE; }) >= n;
        });
    };
    ASSERT_TRUE(proximityEventsSince(offFrom, 1));
    input_->send(report(0, monotonic_ns()));
    ASSERT_TRUE(proximityEventsSince(offFrom, 2));
    for (const auto& p : periods) {
        EXPECT_EQ(device_->activate(p.first, false), 0);
    }
    poller.stop();
    ASSERT_EQ(poller.error(), 0);
    const int64_t ended = monotonic_ns();

    std::map<int, int64_t> last;
    std::vector<float> proximityAfterOff;
    for (size_t i = 0; i < seen.size(); ++i) {
        const sensors_event_t& e = seen[i];
        ASSERT_TRUE(periods.count(e.sensor)) << "event from sensor " << e.sensor;
        EXPECT_EQ(e.version, int(sizeof(sensors_event_t)));
        EXPECT_EQ(e.type, e.sensor + 1);
        if (last.count(e.sensor)) {
            EXPECT_GT(e.timestamp, last[e.sensor]) << "sensor " << e.sensor << " event " << i;
        }
        EXPECT_TRUE(e.timestamp >= started && e.timestamp <= ended)
            << "sensor " << e.sensor << " event " << i << " at " << e.timestamp << ", outside [" << started
            << ", " << ended << "]";
        last[e.sensor] = e.timestamp;
        if (e.sensor == ACCELEROMETER_HANDLE) {
            // The simulated device lies still, face up.
            EXPECT_NEAR(e.acceleration.z, 9.80665f, 1e-3f);
        }
        if (e.sensor == PROXIMITY_HANDLE && i >= offFrom) {
            proximityAfterOff.push_back(e.distance);
        }
    }
    EXPECT_EQ(proximityAfterOff, (std::vector<float>{9.0f, 0.0f}));
}

// Several threads switch sensors on and off and set their rates while the
// service's poll thread polls: every call succeeds, every command record
// reaches the daemon whole and in its thread's order, and only the events
// of switched-on sensors come out.
TEST_F(SensorsDevice, ThousandsOfSwitchesFromSeveralThreadsDuringPolling)
{
    open_device();
    constexpr int kCycles = 1000;
    const int fused[] = {ACCELEROMETER_HANDLE, MAGNETIC_FIELD_HANDLE, ROTATION_VECTOR_HANDLE};
    const size_t expected = std::size(fused) * kCycles * 3;
    std::mutex lock;
    std::vector<sensors_event_t> seen;
    sensorhost::PollThread poller(*device_, [&](const sensors_event_t& e) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(e);
    });
    // The daemon's side reads the records as they come, so that the
    // command pipe never fills.
    std::vector<sensord::Command> commands;
    std::thread daemonSide([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (commands.size() < expected && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {commands_->get(), POLLIN, 0};
            ::poll(&p, 1, 100);
            for (const sensord::Command& c : take_commands()) {
                commands.push_back(c);
            }
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> switchers;
    for (const int handle : fused) {
        switchers.emplace_back([&, handle] {
            for (int i = 0; i < kCycles; ++i) {
                failures += device_->activate(handle, true) != 0;
                failures += device_->setDelay(handle, int64_t(i % 100 + 10) * 1000000) != 0;
                failures += device_->activate(handle, false) != 0;
            }
        });
    }
    switchers.emplace_back([&] {
        for (int i = 0; i < kCycles; ++i) {
            failures += device_->activate(PROXIMITY_HANDLE, i % 2) != 0;
        }
    });
    for (std::thread& t : switchers) {
        t.join();
    }
    daemonSide.join();
    poller.stop();
    EXPECT_EQ(poller.error(), 0);
    EXPECT_EQ(failures, 0);

    ASSERT_EQ(commands.size(), expected);
    for (const int handle : fused) {
        SCOPED_TRACE(handle);
        std::vector<sensord::Command> own;
        for (const sensord::Command& c : commands) {
            EXPECT_EQ(c.kind, sensord::kCommandKind);
            if (c.handle == handle + 1) {
                own.push_back(c);
            }
        }
        ASSERT_EQ(own.size(), size_t(kCycles) * 3);
        for (int i = 0; i < kCycles; ++i) {
            const sensord::Command* c = &own[size_t(i) * 3];
            EXPECT_TRUE(c[0].cmd == sensord::kEnable && c[0].value == 1) << i;
            EXPECT_TRUE(c[1].cmd == sensord::kSetDelay && c[1].value == i % 100 + 10) << i;
            EXPECT_TRUE(c[2].cmd == sensord::kEnable && c[2].value == 0) << i;
        }
    }
    // No packet came; the chip's state, read at each switch-on, is all
    // there is to deliver.
    for (const sensors_event_t& e : seen) {
        EXPECT_EQ(e.sensor, PROXIMITY_HANDLE);
        EXPECT_EQ(e.type, SENSOR_TYPE_PROXIMITY);
        EXPECT_EQ(e.version, int(sizeof(sensors_event_t)));
    }
    EXPECT_LE(seen.size(), size_t(kCycles / 2 + 1));
    std::cout << (kCycles * 3 * std::size(fused) + kCycles) << " calls from " << switchers.size()
              << " threads, " << commands.size() << " command records, " << seen.size()
              << " proximity events\n";
}

TEST_F(SensorsDevice, AThousandOpenCloseCyclesLeaveNoDescriptorOpen)
{
    // The first open creates the pipes; the daemon's end of the command
    // pipe is then held throughout, to take the records.
    StderrCapture quiet;
    std::make_unique<sensorhost::Device>(*module_).reset();
    const UniqueFd commands(open(kCommandPipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(commands.get(), 0);
    const int before = open_descriptor_count();
    for (int i = 0; i < 1000; ++i) {
        sensorhost::Device device(*module_);
        ASSERT_EQ(device.activate(ACCELEROMETER_HANDLE, true), 0) << i;
        ASSERT_EQ(device.activate(PROXIMITY_HANDLE, true), 0) << i;
        // The chip's state, pending since the open.
        sensors_event_t events[4];
        ASSERT_EQ(with_deadline([&] { return device.poll(events, 4); }), 1) << i;
        EXPECT_EQ(events[0].sensor, PROXIMITY_HANDLE);
        sensord::Record rec;
        ASSERT_EQ(read(commands.get(), rec.data(), rec.size()), ssize_t(rec.size())) << i;
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
