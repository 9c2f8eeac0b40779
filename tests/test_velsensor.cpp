// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The fused sensors' driver against the simulated sensor daemon: the daemon
// reads its command records raw from the command pipe and writes the data
// packets it converts; the log lines are liblog's real output.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "VelSensor.h"
#include "clocks.h"
#include "daemon.h"
#include "lifecycles.h"
#include "process.h"
#include "sens_channel.h"
#include "sensor_handles.h"

using namespace testing_support;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

namespace {

const milliseconds kBound(10000);
const char kCmdPath[] = BRELT_COMMAND_PIPE;
const char kDatPath[] = BRELT_DATA_PIPE;
const std::string kNoInput = "couldn't find 'null' input device";

std::string cant_access(const char* path)
{
    return std::string("can not access ") + path + ", will be created";
}

class Probe : public VelSensor {
public:
    int command_fd() const { return commandFd; }
};

// Runs f on a thread of its own and waits a bounded time for it. A call
// that is stuck fails and is freed by unstick; one that cannot be freed
// ends the program rather than hang it.
template <typename F, typename U>
auto bounded(F f, U unstick) -> decltype(f())
{
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked";
        unstick();
        if (result.wait_for(kBound) != std::future_status::ready) {
            fprintf(stderr, "a blocked call could not be freed\n");
            abort();
        }
    }
    return result.get();
}

bool is_fifo(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

ino_t inode_of(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

sensors_event_t scribbled_event()
{
    sensors_event_t e;
    memset(&e, 0xA5, sizeof(e));
    return e;
}

}  // namespace

TEST(VelSensorTables, ConvertBothWaysAndLogOnlyOutOfRange)
{
    // Indexed by id + 2 (ids -2 to 12) and by daemon handle + 1 (-1 to 13).
    const int toHandle[] = {-1, -1, 1, 2, 3, 4, -1, -1, -1, -1, 9, 10, 11, -1, -1};
    const int toId[] = {-1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 8, 9, 10, -1, -1};
    StderrCapture capture;
    // Checks one lookup's result and the lines it logged.
    auto check = [&](int (*lookup)(int), int arg, int want, bool outOfRange, const char* complaint) {
        const size_t before = log_messages(capture.text(), "velhal").size();
        EXPECT_EQ(lookup(arg), want) << complaint << " " << arg;
        const Lines logged = log_messages(capture.text(), "velhal");
        EXPECT_EQ(Lines(logged.begin() + long(before), logged.end()), outOfRange ? Lines{complaint} : Lines{})
            << arg;
    };
    for (int id = -2; id <= 12; ++id) {
        check(VelSensor::id2handle, id, toHandle[id + 2], id < 0 || id > 10, "Invalid ID");
    }
    for (int handle = -1; handle <= 13; ++handle) {
        check(VelSensor::handle2id, handle, toId[handle + 1], handle < 1 || handle > 11, "Invalid handle");
    }
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(VelSensor::s_tab_id2handle[i], toHandle[i + 2]) << i;
        EXPECT_EQ(VelSensor::s_tab_handle2id[i], toId[i + 2]) << i;
    }
}

class VelSensorSetup : public ::testing::Test {
protected:
    SensDir dir;
    StderrCapture capture;

    Lines logged() { return log_messages(capture.text(), "velhal"); }
};

TEST_F(VelSensorSetup, OpensPresentPipesAsTheyAreAndClosesThemOnce)
{
    ASSERT_EQ(mkfifo(kCmdPath, 0600), 0);
    ASSERT_EQ(mkfifo(kDatPath, 0600), 0);
    const ino_t cmdInode = inode_of(kCmdPath);
    const ino_t datInode = inode_of(kDatPath);
    auto sensor = std::make_unique<Probe>();
    EXPECT_EQ(logged(), Lines{kNoInput});
    const int cmdFd = sensor->command_fd();
    const int datFd = sensor->getFd();
    ASSERT_GE(cmdFd, 0);
    ASSERT_GE(datFd, 0);
    EXPECT_EQ(inode_of(cmdFd), cmdInode);
    EXPECT_EQ(inode_of(datFd), datInode);
    EXPECT_EQ(fcntl(cmdFd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(datFd, F_GETFL) & O_ACCMODE, O_RDWR);
    // Commands wait for room in a full pipe only a bounded time; reads never
    // wait for a packet.
    EXPECT_TRUE(fcntl(cmdFd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(datFd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(sensor->hasPendingEvents());

    sensor.reset();
    EXPECT_FALSE(fd_open(cmdFd));
    EXPECT_FALSE(fd_open(datFd));
    EXPECT_EQ(inode_of(kCmdPath), cmdInode);  // the files outlive the driver
    EXPECT_EQ(inode_of(kDatPath), datInode);
}

TEST_F(VelSensorSetup, CreatesMissingPipesUnderTheUmask)
{
    const mode_t old = umask(027);
    Probe sensor;
    umask(old);
    EXPECT_EQ(logged(), (Lines{kNoInput, cant_access(kCmdPath), cant_access(kDatPath)}));
    for (const char* path : {kCmdPath, kDatPath}) {
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
    }
    EXPECT_EQ(inode_of(sensor.command_fd()), inode_of(kCmdPath));
    EXPECT_EQ(inode_of(sensor.getFd()), inode_of(kDatPath));
}

// What may lie at a pipe's path besides a FIFO the driver can use: none of
// it is followed, read or written. (Root passes every permission test, so a
// FIFO without access cannot be planted here.)
const char kVictim[] = BRELT_SENSORS_PIPE_DIR "/victim";
const char kOtherFifo[] = BRELT_SENSORS_PIPE_DIR "/other-fifo";

struct Planted {
    const char* what;
    void (*plant)(const char* path);
    // Whether unlink() takes it away (all but a directory).
    bool removable;
};

void link_to(const char* target, const char* path)
{
    ASSERT_EQ(symlink(target, path), 0) << path;
}

const Planted kPlanted[] = {
    {"LinkToNothing", [](const char* p) { link_to(BRELT_SENSORS_PIPE_DIR "/nothing-here", p); }, true},
    {"LinkToAReadOnlyFile", [](const char* p) { link_to("/etc/passwd", p); }, true},
    {"LinkToAWritableFile", [](const char* p) { link_to(kVictim, p); }, true},
    {"LinkToAnotherFifo", [](const char* p) { link_to(kOtherFifo, p); }, true},
    {"LinkToADevice", [](const char* p) { link_to("/dev/null", p); }, true},
    {"RegularFile", [](const char* p) { std::ofstream(p) << "plain"; }, true},
    {"Directory", [](const char* p) { ASSERT_EQ(mkdir(p, 0755), 0); }, false},
};

void PrintTo(const Planted& p, std::ostream* os)
{
    *os << p.what;
}

class VelSensorPlanted : public VelSensorSetup, public ::testing::WithParamInterface<Planted> {
protected:
    void SetUp() override
    {
        std::ofstream(kVictim) << "precious\n";
        ASSERT_TRUE(otherFifoMade);
        ASSERT_GE(otherFifo.get(), 0);
    }

    // What lies at path: its kind and a link's target or a file's content.
    static std::string what_is_at(const char* path)
    {
        struct stat st;
        if (lstat(path, &st) != 0) {
            return "nothing";
        }
        char target[256] = {};
        if (S_ISLNK(st.st_mode)) {
            return std::string("link to ") + (readlink(path, target, sizeof(target) - 1) > 0 ? target : "?");
        }
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path);
            return "file holding " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return S_ISDIR(st.st_mode) ? "directory" : "other";
    }

    // Nothing reached the files a planted link leads to.
    void expect_targets_untouched()
    {
        EXPECT_EQ(what_is_at(kVictim), "file holding precious\n");
        int queued = -1;
        EXPECT_EQ(ioctl(otherFifo.get(), FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 0);
    }

    bool otherFifoMade = mkfifo(kOtherFifo, 0600) == 0;
    UniqueFd otherFifo{open(kOtherFifo, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
};

TEST_P(VelSensorPlanted, AtTheCommandPathIsReplacedByAFifo)
{
    GetParam().plant(kCmdPath);
    Probe sensor;
    if (GetParam().removable) {
        EXPECT_EQ(logged(), (Lines{kNoInput, cant_access(kCmdPath), cant_access(kDatPath)}));
        EXPECT_TRUE(is_fifo(kCmdPath));
        EXPECT_EQ(inode_of(sensor.command_fd()), inode_of(kCmdPath));
        EXPECT_GE(sensor.getFd(), 0);
        EXPECT_EQ(sensor.enable(0, 1), 0);
        EXPECT_EQ(sensor.setDelay(0, 20000000), 0);
        int queued = 0;
        EXPECT_EQ(ioctl(sensor.command_fd(), FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 2 * int(sensord::kRecordSize));
    } else {
        // unlink() leaves a directory, and mknod() cannot replace it.
        EXPECT_EQ(logged(), (Lines{kNoInput, cant_access(kCmdPath), std::string("error creating file: ") + kCmdPath}));
        EXPECT_EQ(sensor.command_fd(), -1);
        EXPECT_EQ(sensor.getFd(), -1);
        EXPECT_EQ(sensor.enable(0, 1), -1);
    }
    expect_targets_untouched();
}

TEST_P(VelSensorPlanted, AtTheDataPathIsLeftAndTheDataPipeMissing)
{
    ASSERT_EQ(mkfifo(kCmdPath, 0600), 0);
    GetParam().plant(kDatPath);
    const std::string planted = what_is_at(kDatPath);
    Probe sensor;
    EXPECT_EQ(logged(), (Lines{kNoInput, cant_access(kDatPath), std::string("error creating file: ") + kDatPath}));
    EXPECT_GE(sensor.command_fd(), 0);
    EXPECT_EQ(sensor.getFd(), -1);
    EXPECT_EQ(what_is_at(kDatPath), planted);
    // Without a data pipe there is nothing to read and nothing to wait for.
    sensors_event_t event = scribbled_event();
    EXPECT_EQ(bounded([&] { return sensor.readEvents(&event, 1); }, [] {}), 0);
    EXPECT_EQ(sensor.enable(0, 1), 0);
    expect_targets_untouched();
}

INSTANTIATE_TEST_SUITE_P(Paths, VelSensorPlanted, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.what); });

TEST_F(VelSensorSetup, WithoutTheDirectoryNothingIsCreatedAndCommandsFail)
{
    std::filesystem::remove(BRELT_SENSORS_PIPE_DIR);
    Probe sensor;
    EXPECT_EQ(logged(), (Lines{kNoInput, cant_access(kCmdPath), std::string("error creating file: ") + kCmdPath}));
    EXPECT_EQ(sensor.command_fd(), -1);
    EXPECT_EQ(sensor.getFd(), -1);
    EXPECT_FALSE(std::filesystem::exists(BRELT_SENSORS_PIPE_DIR));
    EXPECT_EQ(sensor.enable(0, 1), -1);
    EXPECT_EQ(sensor.setDelay(0, 200000000), -1);
    EXPECT_EQ(sensor.enable(7, 1), -22);
}

// Lets this process open only `more` further descriptors while it lives:
// the limit sits just above the lowest free one.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int more)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = dup(0);
        close(lowest);
        struct rlimit limit = saved_;
        limit.rlim_cur = rlim_t(lowest + more);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    struct rlimit saved_;
};

// The FIFOs are there, but the process may open no more descriptors.
TEST_F(VelSensorSetup, AFifoThatCannotBeOpenedIsLogged)
{
    ASSERT_EQ(mkfifo(kCmdPath, 0600), 0);
    ASSERT_EQ(mkfifo(kDatPath, 0600), 0);
    {
        // One: the input lookup's directory, closed again, then the
        // command pipe.
        std::unique_ptr<Probe> sensor;
        {
            const DescriptorLimit one(1);
            sensor = std::make_unique<Probe>();
        }
        EXPECT_EQ(logged(), (Lines{kNoInput, std::string("error openning file: ") + kDatPath}));
        EXPECT_GE(sensor->command_fd(), 0);
        EXPECT_LT(sensor->getFd(), 0);
    }
    const size_t before = logged().size();
    std::unique_ptr<Probe> sensor;
    {
        // None: the input lookup fails silently, then the command pipe.
        const DescriptorLimit none(0);
        sensor = std::make_unique<Probe>();
    }
    const Lines all = logged();
    EXPECT_EQ(Lines(all.begin() + long(before), all.end()), Lines{std::string("error openning file: ") + kCmdPath});
    EXPECT_LT(sensor->command_fd(), 0);
    EXPECT_EQ(sensor->getFd(), -1);  // the data pipe is not even tried
}

// A daemon serving the pipes, and the driver opening them.
class VelSensorChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(daemon->start(&error)) << error;
    }

    sensord::Options faults(std::vector<sensord::Fault> list)
    {
        sensord::Options o;
        o.faults = std::move(list);
        return o;
    }

    // Switches sensors on as the service does before their packets come,
    // but unseen by the daemon, so that it sends only what a test asks for.
    void switch_on_unseen(std::initializer_list<int> ids)
    {
        daemon->stop();
        for (int id : ids) {
            ASSERT_EQ(sensor->enable(id, 1), 0) << id;
        }
        const UniqueFd reader(open(kCmdPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char buf[4096];
        while (read(reader.get(), buf, sizeof(buf)) > 0) {
        }
        ASSERT_TRUE(daemon->start());
    }

    // Reads one event, freeing a stuck call with one more packet.
    int read_event(sensors_event_t* events, int count = 1)
    {
        return bounded([&] { return sensor->readEvents(events, count); },
                       [&] { daemon->write_packet(sensord::Packet{}); });
    }

    Lines logged() { return log_messages(capture.text(), "velhal"); }

    SensDir dir;
    std::unique_ptr<sensord::Daemon> daemon = std::make_unique<sensord::Daemon>();
    std::unique_ptr<VelSensor> sensor = std::make_unique<VelSensor>();
    StderrCapture capture;
};

TEST_F(VelSensorChannel, EachCommandIsOneRecordByteForByte)
{
    struct Case {
        int cmd;  // 1 enable, 2 set delay
        int id;
        int64_t arg;
        ChannelBytes sent;
    };
    const Case cases[] = {
        {1, 0, 5, command_record(1, 1, 1)},  // any non-zero flag is "on"
        {1, 10, 0, command_record(1, 11, 0)},
        {1, 1, 1, command_record(1, 2, 1)},
        {1, 1, 1, command_record(1, 2, 1)},  // sent again although already on
        {1, 3, 1, command_record(1, 4, 1)},
        {1, 8, 1, command_record(1, 9, 1)},
        {1, 9, 0, command_record(1, 10, 0)},
        {2, 2, 200000000, command_record(2, 3, 200)},
        {2, 0, 66667000, command_record(2, 1, 66)},
        {2, 1, 999999, command_record(2, 2, 0)},
        // Longer than the record's 16 bits of milliseconds carry: the
        // longest it can carry, never the low 16 bits (0, the fastest
        // rate, for 65,536 ms).
        {2, 10, 65535999999LL, command_record(2, 11, 65535)},
        {2, 1, 65536000000LL, command_record(2, 2, 65535)},
        {2, 10, 70000000000LL, command_record(2, 11, 65535)},
        {2, 0, INT64_MAX, command_record(2, 1, 65535)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cmd == 1 ? sensor->enable(c.id, int(c.arg)) : sensor->setDelay(c.id, c.arg), 0);
    }
    ASSERT_TRUE(daemon->wait_commands(std::size(cases), kBound));
    const auto got = daemon->commands();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].sent) << "command " << i;
    }
    EXPECT_EQ(logged(), Lines{});
}

TEST_F(VelSensorChannel, RefusedRequestsSendNothing)
{
    for (int id : {4, 5, 6, 7}) {
        EXPECT_EQ(sensor->enable(id, 1), -22) << id;
        EXPECT_EQ(sensor->setDelay(id, 200000000), -22) << id;
    }
    // A negative period means nothing (sent as 0 it would be the fastest).
    for (int64_t ns : {int64_t(-1), int64_t(-20000000), INT64_MIN}) {
        EXPECT_EQ(sensor->setDelay(0, ns), -22) << ns;
    }
    EXPECT_EQ(logged(), Lines{});
    for (int id : {-1, 11}) {
        EXPECT_EQ(sensor->enable(id, 1), -22) << id;
        EXPECT_EQ(sensor->setDelay(id, 200000000), -22) << id;
    }
    EXPECT_EQ(logged(), Lines(4, "Invalid ID"));
    // The first record the daemon sees is the one sent after the refusals.
    ASSERT_EQ(sensor->enable(2, 1), 0);
    ASSERT_TRUE(daemon->wait_commands(1, kBound));
    EXPECT_EQ(daemon->commands(), std::vector<ChannelBytes>{command_record(1, 3, 1)});
}

TEST_F(VelSensorChannel, CommandsWaitForADaemonThatIsNotRunning)
{
    daemon->stop();
    EXPECT_EQ(sensor->setDelay(0, 20000000), 0);
    EXPECT_EQ(sensor->enable(0, 1), 0);
    ASSERT_TRUE(daemon->start());
    ASSERT_TRUE(daemon->wait_commands(2, kBound));
    EXPECT_TRUE(daemon->sensor(1).on);
    EXPECT_EQ(daemon->sensor(1).period_ms, 20u);

    // The daemon's accelerometer stream arrives as events in m/s^2.
    for (int i = 0; i < 3; ++i) {
        struct pollfd p = {sensor->getFd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, int(kBound.count())), 1);
        sensors_event_t event = scribbled_event();
        ASSERT_EQ(read_event(&event), 1);
        EXPECT_EQ(event.sensor, 0);
        EXPECT_EQ(event.type, SENSOR_TYPE_ACCELEROMETER);
        EXPECT_EQ(event.acceleration.x, 0.0f);
        EXPECT_EQ(event.acceleration.y, 0.0f);
        EXPECT_EQ(event.acceleration.z, 9.80665f);
        EXPECT_EQ(event.acceleration.status, 3);
    }
}

// Only the sensors of the list give events, and only while they are on,
// written whole: whatever the driver does not set is zero, whatever the
// caller's array held.
TEST_F(VelSensorChannel, EveryDaemonHandleConvertsByTheTable)
{
    struct Row {
        int handle;
        float in[3];
        int8_t status;
        int sensor;  // -1: no event, the array left as it was
        float out[3];
        bool statusWritten;
        Lines logs;
        // Switched off before the packet comes.
        bool off = false;
    };
    const Row rows[] = {
        {1, {1.0f, 0.0f, -0.5f}, 3, 0, {9.80665f, 0.0f, -4.903325f}, true, {}},
        // Products rounded once, in single precision (-1.7 x g rounds
        // differently when computed in double precision).
        {1, {-1.7f, 3.0f, 0.1f}, 0, 0, {-0x1.0abdacp+4f, 0x1.d6b81ep+4f, 0x1.f619bap-1f}, true, {}},
        {2, {21.5f, -3.25f, -40.0f}, 2, 1, {21.5f, -3.25f, -40.0f}, true, {}},
        {3, {123.5f, -10.0f, 5.0f}, -1, 2, {123.5f, -10.0f, 5.0f}, true, {}},
        {11, {0.1f, 0.2f, 0.3f}, 3, 10, {0.1f, 0.2f, 0.3f}, false, {}},
        // Values whose bytes look like the beginning of another packet (the
        // kind 68, and 12 bytes on a handle 1 to 12): a packet written whole
        // is taken whole.
        {3, {0x1.1p-143f, 0.0f, 1.0f}, 7, 2, {0x1.1p-143f, 0.0f, 1.0f}, true, {}},
        // Sensors the list does not publish.
        {4, {0.1f, 0.2f, 0.3f}, 1, -1, {}, false, {}},
        {5, {320.0f, 1.0f, 2.0f}, 3, -1, {}, false, {}},
        {6, {1013.25f, 1.0f, 2.0f}, 3, -1, {}, false, {}},
        {7, {21.5f, 1.0f, 2.0f}, 3, -1, {}, false, {}},
        {8, {5.0f, 1.0f, 2.0f}, 3, -1, {}, false, {}},
        {9, {0.0f, 0.0f, 9.80665f}, 3, -1, {}, false, {}},
        {10, {0.5f, -0.25f, 0.0f}, 3, -1, {}, false, {}},
        {12, {270.0f, -2.0f, 1.5f}, 2, -1, {}, false, {"Invalid handle"}},
        // Published sensors that are off.
        {1, {1.0f, 0.0f, -0.5f}, 3, -1, {}, false, {}, true},
        {11, {0.1f, 0.2f, 0.3f}, 3, -1, {}, false, {}, true},
    };
    // Every sensor the daemon knows is on; only the published ones give events.
    switch_on_unseen({0, 1, 2, 3, 8, 9, 10});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.handle);
        sensord::Packet p;
        p.handle = r.handle;
        memcpy(p.values, r.in, sizeof(p.values));
        p.status = r.status;
        if (r.off) {
            ASSERT_EQ(sensor->enable(r.handle - 1, 0), 0);
        }
        const size_t logsBefore = logged().size();
        const int64_t before = SensorBase::getTimestamp();
        ASSERT_TRUE(daemon->write_packet(p));
        sensors_event_t event = scribbled_event();
        const int result = read_event(&event);
        const int64_t after = SensorBase::getTimestamp();

        sensors_event_t want = scribbled_event();
        if (r.sensor >= 0) {
            memset(&want, 0, sizeof(want));
            want.version = 104;
            want.sensor = r.sensor;
            want.type = r.handle;
            memcpy(want.data, r.out, sizeof(r.out));
            want.acceleration.status = r.statusWritten ? r.status : 0;
            EXPECT_GE(event.timestamp, before);
            EXPECT_LE(event.timestamp, after);
            want.timestamp = event.timestamp;
        }
        EXPECT_EQ(result, r.sensor >= 0 ? 1 : 0);
        EXPECT_EQ(event.sensor, want.sensor);
        EXPECT_EQ(event.type, want.type);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(event.data[i], want.data[i]) << i;
        }
        EXPECT_EQ(memcmp(&event, &want, sizeof(event)), 0);
        const Lines all = logged();
        EXPECT_EQ(Lines(all.begin() + long(logsBefore), all.end()), r.logs);
    }
}

TEST_F(VelSensorChannel, ABadPacketCostsItselfAndTheNextOneIsRead)
{
    using sensord::FaultKind;
    daemon->stop();
    daemon = std::make_unique<sensord::Daemon>(faults({{FaultKind::ShortWrite, 1, 60},
                                                       {FaultKind::WrongKind, 3, 67},
                                                       {FaultKind::UnknownHandle, 5, 0},
                                                       {FaultKind::UnknownHandle, 7, 13},
                                                       {FaultKind::UnknownHandle, 9, -1}}));
    switch_on_unseen({ORIENTATION_HANDLE});
    // What the call after the bad packet logs, and the one after the good
    // packet that follows: a cut packet's head waits for its rest, and is
    // dropped when the next packet shows that the rest will not come.
    const std::pair<Lines, Lines> expected[] = {
        {{}, {"bad condition, stream needs sync"}},
        {{"discard invalid data packet from stream"}, {}},
        {{"Invalid handle", "Invalid data pkt"}, {}},
        {{"Invalid handle", "Invalid data pkt"}, {}},
        {{"Invalid handle", "Invalid data pkt"}, {}},
    };
    for (const auto& lines : expected) {
        SCOPED_TRACE(::testing::PrintToString(lines));
        size_t before = logged().size();
        ASSERT_TRUE(daemon->send_now(3));
        sensors_event_t event = scribbled_event();
        EXPECT_EQ(read_event(&event), 0);
        Lines all = logged();
        EXPECT_EQ(Lines(all.begin() + long(before), all.end()), lines.first);

        before = all.size();
        ASSERT_TRUE(daemon->send_now(3));
        ASSERT_EQ(read_event(&event), 1);
        EXPECT_EQ(event.type, SENSOR_TYPE_ORIENTATION);
        EXPECT_EQ(event.sensor, 2);
        all = logged();
        EXPECT_EQ(Lines(all.begin() + long(before), all.end()), lines.second);
    }
}

TEST_F(VelSensorChannel, OneEventPerCallAndNoWaitWhenNothingIsThere)
{
    daemon->stop();
    daemon = std::make_unique<sensord::Daemon>(faults({{sensord::FaultKind::Burst, 1, 2}}));
    switch_on_unseen({ROTATION_VECTOR_HANDLE});

    // Nothing there yet: the call returns at once, as it must when the poll
    // context calls again after a call that filled its buffer.
    sensors_event_t events[16];
    for (auto& e : events) {
        e = scribbled_event();
    }
    const sensors_event_t untouched = events[0];
    EXPECT_EQ(read_event(events, 16), 0);
    EXPECT_EQ(memcmp(&events[0], &untouched, sizeof(untouched)), 0);

    ASSERT_TRUE(daemon->send_now(11));  // two packets at once
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(read_event(events, 16), 1) << call;
        EXPECT_EQ(events[0].sensor, 10);
        EXPECT_EQ(memcmp(&events[1], &untouched, sizeof(untouched)), 0);
    }
    EXPECT_EQ(read_event(events, 1), 0);
    EXPECT_EQ(logged(), Lines{});
}

// The stream and the command pipe under faults: packets cut at every byte
// offset, the daemon going away mid-stream, no daemon at all.
class VelSensorFaults : public ::testing::Test {
public:
    // One readEvents call: its result, the event with its timestamp
    // cleared (the only part that differs from run to run) and what it
    // logged.
    struct Outcome {
        int result;
        sensors_event_t event;
        Lines logs;

        bool operator==(const Outcome& o) const
        {
            return result == o.result && memcmp(&event, &o.event, sizeof(event)) == 0 && logs == o.logs;
        }
    };

protected:
    void SetUp() override { ASSERT_GE(feed.get(), 0); }

    void send(const sensord::Record& rec, size_t from = 0, size_t to = kRecordSize)
    {
        ASSERT_EQ(write(feed.get(), rec.data() + from, to - from), ssize_t(to - from));
    }

    // The event record a call that writes nothing leaves behind.
    static sensors_event_t untouched()
    {
        sensors_event_t e = scribbled_event();
        e.timestamp = 0;
        return e;
    }

    // Calls readEvents directly: it never waits (see the no-wait test).
    Outcome read_one()
    {
        StderrCapture call;
        Outcome o{0, scribbled_event(), {}};
        o.result = sensor->readEvents(&o.event, 1);
        o.event.timestamp = 0;
        o.logs = log_messages(call.text(), "velhal");
        return o;
    }

    bool stream_empty()
    {
        struct pollfd p = {sensor->getFd(), POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    static sensord::Record packet(uint32_t sequence, int32_t handle, float first)
    {
        sensord::Packet p;
        p.sequence = sequence;
        p.handle = handle;
        p.values[0] = first;
        p.values[1] = first + 1;
        p.values[2] = first + 2;
        p.status = 3;
        return sensord::encode_packet(p);
    }

    Lines logged() { return log_messages(capture.text(), "velhal"); }

    static constexpr size_t kRecordSize = sensord::kRecordSize;
    SensDir dir;
    StderrCapture capture;
    std::unique_ptr<Probe> sensor = std::make_unique<Probe>();
    // The daemon's end of the data pipe.
    UniqueFd feed{open(kDatPath, O_WRONLY | O_NONBLOCK)};
};

void PrintTo(const VelSensorFaults::Outcome& o, std::ostream* os)
{
    *os << "result " << o.result << ", sensor " << o.event.sensor << ", type " << o.event.type << ", logs {";
    for (const std::string& line : o.logs) {
        *os << " \"" << line << "\"";
    }
    *os << " }";
}

// A packet the daemon cut short, at every byte offset: pieces come out as
// one packet once whole, however the reads fall between them, and a packet
// whose rest never comes costs no more than itself and the next one.
TEST_F(VelSensorFaults, PacketCutAtEveryOffsetCostsAtMostItselfAndTheNext)
{
    for (int id : {ACCELEROMETER_HANDLE, MAGNETIC_FIELD_HANDLE, ROTATION_VECTOR_HANDLE}) {
        ASSERT_EQ(sensor->enable(id, 1), 0);
    }
    const sensord::Record a = packet(1, 1, 1.0f), b = packet(2, 11, 0.25f), c = packet(3, 2, -40.0f);
    const Outcome nothing = {0, untouched(), {}};
    std::map<int, Outcome> whole;
    for (const auto& rec : {a, b, c}) {
        send(rec);
        whole[rec[12]] = read_one();
        ASSERT_EQ(whole[rec[12]].result, 1);
    }
    // Whatever the bytes the driver does not read hold, a packet written
    // whole comes out as it is, alone or with others waiting behind it. Here
    // they hold beginnings of packets (the kind 68, and 12 bytes on a handle
    // 1 to 12) and, at the very end, the first byte of a kind 68.
    const auto planted = [](sensord::Record rec) {
        for (const auto& [at, handle] : {std::pair<size_t, uint8_t>{4, 3}, {60, 1}, {92, 11}}) {
            rec[at] = 68;
            rec[at + 1] = rec[at + 2] = rec[at + 3] = 0;
            rec[at + 12] = handle;
        }
        rec[kRecordSize - 1] = 68;
        return rec;
    };
    for (const auto& rec : {a, b, c}) {
        send(planted(rec));
    }
    for (const auto& rec : {a, b, c}) {
        EXPECT_EQ(read_one(), whole[rec[12]]);
    }
    for (const auto& rec : {a, b, c}) {
        send(planted(rec));
        EXPECT_EQ(read_one(), whole[rec[12]]);
    }
    EXPECT_TRUE(stream_empty());

    // However much junk the pipe holds, one call reads at most two packets'
    // worth of it; the packet after it comes out.
    const std::vector<uint8_t> junk(10 * kRecordSize, 0x5a);
    ASSERT_EQ(write(feed.get(), junk.data(), junk.size()), ssize_t(junk.size()));
    send(c);
    EXPECT_EQ(read_one(), (Outcome{0, untouched(), {"discard invalid data packet from stream"}}));
    int left = 0;
    ASSERT_EQ(ioctl(feed.get(), FIONREAD, &left), 0);
    EXPECT_EQ(left, int(9 * kRecordSize));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_one(), nothing);
    }
    EXPECT_EQ(read_one(), whole[2]);
    EXPECT_TRUE(stream_empty());

    for (size_t k = 1; k < kRecordSize; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " bytes");
        // The rest comes after a read, and with it the next packet's head.
        send(a, 0, k);
        EXPECT_EQ(read_one(), nothing);
        send(a, k);
        send(b, 0, k);
        EXPECT_EQ(read_one(), whole[1]);
        EXPECT_EQ(read_one(), nothing);
        send(b, k);
        EXPECT_EQ(read_one(), whole[11]);

        // The rest comes before the read: the pipe joins the pieces.
        send(a, 0, k);
        send(a, k);
        EXPECT_EQ(read_one(), whole[1]);

        // The rest never comes; new packets follow. Read in between, the cut
        // packet shows itself (the read brings less than a packet): up to 96
        // bytes in, the next packet's beginning shows inside the cut one's
        // 112 bytes, which are dropped up to it. Past that the cut one looks
        // whole, and is: every field the driver reads comes before the cut.
        // Either way the stream is in step again.
        Outcome resynced = whole[11];
        resynced.logs = {k < 4 ? "discard invalid data packet from stream" : "bad condition, stream needs sync"};
        send(a, 0, k);
        EXPECT_EQ(read_one(), nothing);
        send(b);
        send(c);
        if (k <= kRecordSize - 16) {
            EXPECT_EQ(read_one(), resynced);
        } else {
            EXPECT_EQ(read_one(), whole[1]);
            EXPECT_EQ(read_one(), whole[11]);
        }
        EXPECT_EQ(read_one(), whole[2]);
        EXPECT_TRUE(stream_empty());

        // Not read in between, the cut packet and the next one's head come
        // in one read of a packet's size. Its first bytes not a packet's
        // head, they are dropped; otherwise it is taken as one packet, whose
        // event is its own once every field it has comes before the cut,
        // and the next one is lost. The stream is in step again from the
        // one after.
        send(a, 0, k);
        send(b);
        send(c);
        Outcome afterJunk = whole[2];
        afterJunk.logs = {"discard invalid data packet from stream"};
        if (k < 4) {
            EXPECT_EQ(read_one(), resynced);
            EXPECT_EQ(read_one(), whole[2]);
        } else {
            const Outcome first = read_one();
            if (k > 44) {
                EXPECT_EQ(first, whole[1]);
            }
            EXPECT_EQ(read_one(), afterJunk);
        }
        EXPECT_TRUE(stream_empty());
        EXPECT_EQ(read_one(), nothing);
    }

    // A cut among packets whose unread bytes look like beginnings of packets
    // may cost the ones waiting behind it, but where the pipe has run empty
    // the stream is in step again.
    send(a, 0, 60);
    send(planted(b));
    send(planted(c));
    for (int calls = 0; !stream_empty() && calls < 10; ++calls) {
        read_one();
    }
    EXPECT_EQ(read_one(), nothing);
    send(planted(a));
    EXPECT_EQ(read_one(), whole[1]);
}

// On a coarse monotonic clock (a 32 kHz clock source steps by 30.5 us) the
// packets of a backlog are read within one step of it: each sensor's stamps
// still increase, and none lies ahead of the clock as the service reads it
// when the event is handed out.
TEST_F(VelSensorFaults, EachSensorsStampsIncreaseOnACoarseClock)
{
    ASSERT_EQ(sensor->enable(ACCELEROMETER_HANDLE, 1), 0);
    ASSERT_EQ(sensor->enable(ROTATION_VECTOR_HANDLE, 1), 0);
    const CoarseMonotonicClock coarse(30517);
    std::map<int, int64_t> last;
    int behind = 0;
    int ahead = 0;
    const int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        // Two of one sensor back to back, and one of another.
        send(packet(uint32_t(round), 1, 1.0f));
        send(packet(uint32_t(round), 1, 2.0f));
        send(packet(uint32_t(round), 11, 0.5f));
        for (int k = 0; k < 3; ++k) {
            sensors_event_t event{};
            ASSERT_EQ(sensor->readEvents(&event, 1), 1);
            const int64_t received = SensorBase::getTimestamp();
            behind += last.count(event.sensor) && event.timestamp <= last[event.sensor];
            ahead += event.timestamp > received;
            last[event.sensor] = event.timestamp;
        }
    }
    EXPECT_EQ(behind, 0) << "events not stamped after the one before, of " << 3 * kRounds;
    EXPECT_EQ(ahead, 0) << "events stamped ahead of the clock, of " << 3 * kRounds;
}

TEST_F(VelSensorFaults, DaemonStoppingAndRestartingMidStreamLosesNoPacket)
{
    const int cmdFd = sensor->command_fd();
    const int datFd = sensor->getFd();
    const ino_t cmdInode = inode_of(cmdFd);
    const ino_t datInode = inode_of(datFd);
    const size_t setupLogs = logged().size();
    sensord::Daemon daemon;
    ASSERT_TRUE(daemon.start());
    uint32_t events = 0;
    // Reads events until n have come, each as the daemon sent it.
    const auto collect = [&](uint32_t n) {
        while (events < n) {
            struct pollfd p = {sensor->getFd(), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, int(kBound.count())), 1);
            const Outcome o = read_one();
            ASSERT_EQ(o.result, 1);
            EXPECT_EQ(o.event.sensor, 0);
            EXPECT_EQ(o.logs, Lines{});
            ++events;
        }
    };
    const auto drain = [&] {
        while (!stream_empty()) {
            const Outcome o = read_one();
            ASSERT_EQ(o.result, 1);
            EXPECT_EQ(o.logs, Lines{});
            ++events;
        }
    };
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // A restarted daemon knows nothing of the sensors: they are asked
        // for again, and the records wait in the pipe if it is still down.
        ASSERT_EQ(sensor->setDelay(0, 10000000), 0);
        ASSERT_EQ(sensor->enable(0, 1), 0);
        if (run > 0) {
            ASSERT_TRUE(daemon.start());
        }
        collect(events + 5);
        daemon.stop();
        // What it wrote before it went stays in the pipe the driver holds.
        drain();
        EXPECT_EQ(events, daemon.packets());
    }
    EXPECT_EQ(sensor->command_fd(), cmdFd);
    EXPECT_EQ(sensor->getFd(), datFd);
    EXPECT_EQ(inode_of(cmdFd), cmdInode);
    EXPECT_EQ(inode_of(datFd), datInode);
    EXPECT_EQ(logged().size(), setupLogs);
}

// With nobody reading, records fill the command pipe; then every call, on
// any thread, waits a bounded time for room and fails as a short write does,
// leaving nothing of its record behind. A daemon that comes back finds the
// records that were taken, whole and in order, and commands go in again.
TEST_F(VelSensorFaults, WithoutADaemonCommandsFillThePipeThenFailAfterABoundedWait)
{
    const int cmdFd = sensor->command_fd();
    const int capacity = fcntl(cmdFd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const int calls = capacity / int(kRecordSize) + 1;
    const auto command = [&](int i) {
        return i % 2 == 0 ? sensor->enable(0, 1) : sensor->setDelay(0, int64_t(i) * 1000000);
    };
    // A blocked call is freed by a reader that empties the pipe.
    const auto unstick = [] {
        const UniqueFd reader(open(kCmdPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char buf[4096];
        while (read(reader.get(), buf, sizeof(buf)) > 0) {
        }
    };
    // From a caller's thread, until the first call that fails.
    milliseconds waited(0);
    const int taken = bounded(
        [&] {
            int i = 0;
            auto start = std::chrono::steady_clock::now();
            while (i < calls && command(i) == 0) {
                ++i;
                start = std::chrono::steady_clock::now();
            }
            waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            return i;
        },
        unstick);
    ASSERT_LT(taken, calls);
    int queued = 0;
    ASSERT_EQ(ioctl(cmdFd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, taken * int(kRecordSize));

    // Two callers at once, on a full pipe.
    auto other = std::async(std::launch::async, [&] { return sensor->setDelay(2, 20000000); });
    EXPECT_EQ(bounded([&] { return sensor->enable(1, 1); }, unstick), -1);
    if (other.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the other caller blocked";
        unstick();
    }
    EXPECT_EQ(other.get(), -1);
    ASSERT_EQ(ioctl(cmdFd, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, taken * int(kRecordSize));

    // A daemon comes back and reads.
    const UniqueFd daemonEnd(open(kCmdPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::vector<ChannelBytes> got;
    ChannelBytes rec;
    while (read(daemonEnd.get(), rec.data(), kRecordSize) == ssize_t(kRecordSize)) {
        got.push_back(rec);
    }
    std::vector<ChannelBytes> expected;
    for (int i = 0; i < taken; ++i) {
        expected.push_back(i % 2 == 0 ? command_record(1, 1, 1) : command_record(2, 1, uint16_t(i)));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sensor->enable(10, 1), 0);
    ASSERT_EQ(read(daemonEnd.get(), rec.data(), kRecordSize), ssize_t(kRecordSize));
    EXPECT_EQ(rec, command_record(1, 11, 1));
    std::cout << "pipe of " << capacity << " bytes: " << taken << " records taken without a reader; "
              << "the first call into the full pipe returned after " << waited.count() << " ms\n";
}

TEST(VelSensorLifecycles, AThousandLeaveNoDescriptorOpen)
{
    SensDir dir;
    StderrCapture quiet;
    EXPECT_EQ(velsensor_lifecycles(1000), "");
}
