// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The simulated sensor daemon against the channel's record formats: command
// records are written here byte by byte, data packets read back raw.
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon.h"
#include "motion.h"
#include "process.h"
#include "sens_channel.h"

using namespace testing_support;
using sensord::Record;
using std::chrono::milliseconds;

namespace {

// Upper bound for every wait in these tests: read_exact's deadline, Reports::wait_for and the
// daemon's wait_commands and wait_openings calls all give up after these 10 s instead of hanging.
const milliseconds kBound(10000);

// Reads the i-th float of a data packet: the floats start at byte 32, four bytes apiece, so i = 2
// takes bytes 40..43. They are taken little-endian through le32, and memcpy turns the bits into a
// float without breaking aliasing rules.
float value(const Record& r, int i)
{
    const uint32_t bits = le32(r, 32 + 4 * size_t(i));
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Checks that a packet's bytes outside its fields are all zero. The fields are the kind and
// sequence (0..7), the handle (12..15), and the three floats plus the status byte (32..44). Bytes
// 8..11, 16..31 and everything from 45 to the record's end must be 0.
bool reserved_bytes_zero(const Record& r)
{
    for (size_t i = 0; i < r.size(); ++i) {
        const bool field = i < 8 || (i >= 12 && i < 16) || (i >= 32 && i < 45);
        if (!field && r[i] != 0) {
            return false;
        }
    }
    return true;
}

// Reads exactly size bytes, waiting at most kBound for them.
bool read_exact(int fd, uint8_t* out, size_t size)
{
    // One deadline for the whole read, so a packet arriving in several pieces still shares the
    // single 10 s bound.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    size_t got = 0;
    while (got < size) {
        // The time left is recomputed on each pass, because poll takes a relative timeout in whole
        // milliseconds.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        // Gives up when the deadline has passed, or when poll times out or fails; the bytes read
        // so far are lost to the caller.
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
            return false;
        }
        // A pipe read may return fewer bytes than asked, so progress accumulates in got. A read
        // yielding nothing leaves got unchanged and the loop polls again.
        const ssize_t n = read(fd, out + got, size - got);
        if (n > 0) {
            got += size_t(n);
        }
    }
    return true;
}

// Bytes queued in the pipe, counted by FIONREAD without consuming them. The result stays -1 if the
// ioctl leaves n untouched.
int pending_bytes(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// The daemon's report lines, awaited with a bound.
class Reports {
public:
    // Appends under the mutex and wakes every waiter, so each pending wait_for rescans the lines.
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // The predicate scans all lines collected so far, so a line reported before the call also
    // counts. The match is by substring. Returns false if no line matches within kBound.
    bool wait_for(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] {
            for (const auto& l : lines_) {
                if (l.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class SensordTest : public ::testing::Test {
protected:
    // Every daemon built through this helper routes its report lines into reports, so tests can
    // await them; faults default to none.
    sensord::Options options(std::vector<sensord::Fault> faults = {})
    {
        sensord::Options o;
        o.faults = std::move(faults);
        o.report = [this](const std::string& line) { reports.add(line); };
        return o;
    }

    // The module's ends of both pipes, opened as the module opens them.
    void open_pipes()
    {
        // Opening a FIFO read-write does not block on Linux waiting for the other end. Holding
        // both ends also keeps each pipe open while the daemon stops and starts.
        cmd = std::make_unique<UniqueFd>(open(sensord::kCommandPipe, O_RDWR | O_CLOEXEC));
        dat = std::make_unique<UniqueFd>(open(sensord::kDataPipe, O_RDWR | O_CLOEXEC));
        ASSERT_GE(cmd->get(), 0);
        ASSERT_GE(dat->get(), 0);
    }

    // Byte-by-byte sending makes the daemon reassemble a record from 1-byte reads; the other path
    // writes the record in one call.
    void send(const Record& r, bool byte_by_byte = false)
    {
        if (byte_by_byte) {
            for (uint8_t b : r) {
                ASSERT_EQ(write(cmd->get(), &b, 1), 1);
            }
        } else {
            ASSERT_EQ(write(cmd->get(), r.data(), r.size()), ssize_t(r.size()));
        }
    }

    // On timeout the failure is recorded and a zeroed record is returned, which is why callers
    // check HasFailure before using it.
    Record next_packet()
    {
        Record r{};
        EXPECT_TRUE(read_exact(dat->get(), r.data(), r.size())) << "no packet";
        return r;
    }

    SensDir dir{false};
    Reports reports;
    std::unique_ptr<UniqueFd> cmd;
    std::unique_ptr<UniqueFd> dat;
};

}  // namespace

TEST(Motion, ValuesOfAStillDeviceTurningSlowly)
{
    // Degrees-to-radians factor; the checks below work in degrees.
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    // Times span the start, both sides of the one-minute mark and an hour later.
    for (double t : {0.0, 7.5, 20.0, 31.0, 44.4, 59.9, 61.0, 3600.5}) {
        SCOPED_TRACE(t);
        const auto acc = sensord::simulate(1, t);
        EXPECT_EQ(acc.values[0], 0.0f);
        EXPECT_EQ(acc.values[1], 0.0f);
        EXPECT_EQ(acc.values[2], 1.0f);  // one g, straight up
        const double azimuth = sensord::simulate(3, t).values[0];
        EXPECT_GE(azimuth, 0.0);
        EXPECT_LT(azimuth, 360.0);
        EXPECT_EQ(sensord::simulate(3, t).values[1], 0.0f);
        EXPECT_EQ(sensord::simulate(3, t).values[2], 0.0f);

        // The compass and the rotation vector agree with the azimuth.
        const auto mag = sensord::simulate(2, t);
        const double field = hypot(hypot(mag.values[0], mag.values[1]), mag.values[2]);
        EXPECT_GT(field, 25.0);
        EXPECT_LT(field, 65.0);
        // Heading in degrees from the horizontal field components, shifted by 360 and reduced into
        // [0, 360). For example, x = 0 with y > 0 gives 0.
        const double heading = fmod(atan2(-mag.values[0], mag.values[1]) / kRad + 360.0, 360.0);
        // The difference is wrapped into [-180, 180). For heading 359.99 and azimuth 0: (359.99 +
        // 540) mod 360 − 180 = −0.01, within tolerance.
        EXPECT_NEAR(fmod(heading - azimuth + 540.0, 360.0) - 180.0, 0.0, 0.01);
        const auto rot = sensord::simulate(11, t);
        EXPECT_EQ(rot.values[0], 0.0f);
        EXPECT_EQ(rot.values[1], 0.0f);
        ASSERT_LE(fabs(rot.values[2]), 1.0f);
        // The z component of a rotation about z is sin(θ/2), so −2·asin gives the turn in [−180,
        // 180]; adding 720 keeps fmod's argument positive. For example, z = −0.5 gives asin = −30°
        // and a turn of 60°.
        const double turned = fmod(-2.0 * asin(rot.values[2]) / kRad + 720.0, 360.0);
        EXPECT_NEAR(fmod(turned - azimuth + 540.0, 360.0) - 180.0, 0.0, 0.01);

        // A slow clockwise turn: a few degrees a second, matched by the gyroscope.
        const double step = fmod(sensord::simulate(3, t + 1).values[0] - azimuth + 360.0, 360.0);
        EXPECT_GT(step, 1.0);
        EXPECT_LT(step, 30.0);
        // The gyroscope's z rate in rad/s, converted to degrees, is minus the step: the azimuth
        // grows while z rotation is negative.
        EXPECT_NEAR(sensord::simulate(4, t).values[2] / kRad, -step, 0.01);
        EXPECT_FLOAT_EQ(sensord::simulate(9, t).values[2], 9.80665f);
        for (int h : {1, 2, 3, 4, 9, 10, 11}) {
            // Every handle checked reports status 3 and echoes its own handle.
            EXPECT_EQ(sensord::simulate(h, t).status, 3);
            EXPECT_EQ(sensord::simulate(h, t).handle, h);
        }
    }
}

TEST_F(SensordTest, CreatesTheMissingDirectoryAndPipesOpenToAll)
{
    // Under umask 022, a FIFO made with plain mode 0666 would come out 0644, so 0666 shows the
    // daemon sets the mode itself. The umask is restored before the ASSERT, so a failed start
    // still restores it.
    const mode_t old = umask(022);
    sensord::Daemon daemon(options());
    std::string error;
    const bool started = daemon.start(&error);
    umask(old);
    ASSERT_TRUE(started) << error;
    for (const char* path : {sensord::kCommandPipe, sensord::kDataPipe}) {
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0) << path;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0666u) << path;
    }
    // A second start on a running daemon is refused with this exact message.
    EXPECT_FALSE(daemon.start(&error));
    EXPECT_EQ(error, "already running");
}

TEST_F(SensordTest, RefusesPipesItMayNotCreateOrThatAreNoPipes)
{
    {
        sensord::Options o = options();
        // Without permission to create them, the missing pipes make start fail, and the error
        // names the command pipe.
        o.create_pipes = false;
        sensord::Daemon daemon(o);
        std::string error;
        EXPECT_FALSE(daemon.start(&error));
        EXPECT_NE(error.find(sensord::kCommandPipe), std::string::npos) << error;
    }
    std::filesystem::create_directories(BRELT_SENSORS_PIPE_DIR);
    // A regular file at the data pipe path must be refused, not reused.
    std::ofstream(sensord::kDataPipe) << "not a pipe";
    sensord::Daemon daemon(options());
    std::string error;
    EXPECT_FALSE(daemon.start(&error));
    EXPECT_EQ(error, std::string(sensord::kDataPipe) + " exists and is not a named pipe");
}

TEST_F(SensordTest, EnabledSensorsStreamWholePacketsUntilSwitchedOff)
{
    sensord::Daemon daemon(options());
    ASSERT_TRUE(daemon.start());
    open_pipes();
    // Command 2 sets a handle's period and command 1 switches it on or off (see the report texts
    // below). The first record arrives one byte at a time.
    send(command_record(2, 1, 10), true);
    send(command_record(2, 3, 10));
    send(command_record(1, 1, 1));
    send(command_record(1, 3, 1));
    // Waiting for four records read makes the state checks below see all of them.
    ASSERT_TRUE(daemon.wait_commands(4, kBound));
    EXPECT_TRUE(daemon.sensor(1).on);
    EXPECT_EQ(daemon.sensor(1).period_ms, 10u);

    uint32_t sequence = 0;
    int seen[2] = {0, 0};
    while (seen[0] < 2 || seen[1] < 2) {
        const Record p = next_packet();
        ASSERT_FALSE(HasFailure());
        // Kind 68 is 0x44, the data packet kind.
        EXPECT_EQ(le32(p, 0), 68u);
        EXPECT_GT(le32(p, 4), sequence);  // sequence numbers only grow
        sequence = le32(p, 4);
        EXPECT_TRUE(reserved_bytes_zero(p));
        EXPECT_EQ(p[44], 3);
        const uint32_t handle = le32(p, 12);
        ASSERT_TRUE(handle == 1 || handle == 3) << handle;
        if (handle == 1) {
            EXPECT_EQ(value(p, 0), 0.0f);
            EXPECT_EQ(value(p, 1), 0.0f);
            EXPECT_EQ(value(p, 2), 1.0f);
        } else {
            EXPECT_GE(value(p, 0), 0.0f);
            EXPECT_LT(value(p, 0), 360.0f);
        }
        // Index 1 counts orientation (handle 3), index 0 the accelerometer.
        ++seen[handle == 3];
    }

    // Once the switch-off is read, the next packets are all orientation.
    send(command_record(1, 1, 0));
    ASSERT_TRUE(daemon.wait_commands(5, kBound));
    EXPECT_FALSE(daemon.sensor(1).on);
    EXPECT_EQ(daemon.sensor(1).period_ms, 10u);
    // Packets already queued before the switch-off may still be accelerometer ones, so only
    // sequence numbers beyond the count at this point are checked.
    const uint32_t switchedOff = daemon.packets();
    int later = 0;
    while (later < 3) {
        const Record p = next_packet();
        ASSERT_FALSE(HasFailure());
        if (le32(p, 4) > switchedOff) {
            EXPECT_EQ(le32(p, 12), 3u);
            ++later;
        }
    }
    EXPECT_TRUE(reports.wait_for("enable handle 1 (accelerometer): off"));
}

TEST_F(SensordTest, KeepsEachSensorsPeriod)
{
    sensord::Daemon daemon(options());
    ASSERT_TRUE(daemon.start());
    open_pipes();
    EXPECT_EQ(daemon.sensor(2).period_ms, sensord::kDefaultPeriodMs);
    send(command_record(1, 2, 1));
    send(command_record(2, 3, 66));
    send(command_record(2, 11, 4464));
    // A period of 0 is raised to kMinPeriodMs; the report shows 10 ms.
    send(command_record(2, 1, 0));
    ASSERT_TRUE(daemon.wait_commands(4, kBound));
    EXPECT_EQ(daemon.sensor(2).period_ms, sensord::kDefaultPeriodMs);
    EXPECT_EQ(daemon.sensor(3).period_ms, 66u);
    EXPECT_FALSE(daemon.sensor(3).on);  // a period alone does not switch on
    EXPECT_EQ(daemon.sensor(11).period_ms, 4464u);
    EXPECT_EQ(daemon.sensor(1).period_ms, sensord::kMinPeriodMs);
    EXPECT_TRUE(reports.wait_for("set delay handle 1 (accelerometer): 0 ms, using 10 ms"));
}

TEST_F(SensordTest, PutsRecordsTogetherAndIgnoresWhatItDoesNotKnow)
{
    sensord::Daemon daemon(options());
    ASSERT_TRUE(daemon.start());
    open_pipes();
    // Only the last record is valid; the others must be read and skipped without losing record
    // boundaries.
    const Record records[] = {
        command_record(1, 5, 1),          // light: a handle the daemon does not serve
        command_record(1, 12, 1),         // beyond the sensor types
        command_record(3, 2, 1),          // no such command
        command_record(1, 2, 1, 0x44),    // a data packet's kind
        command_record(1, 2, 1),
    };
    for (const Record& r : records) {
        send(r, true);
    }
    ASSERT_TRUE(daemon.wait_commands(5, kBound));
    EXPECT_TRUE(daemon.sensor(2).on);
    EXPECT_FALSE(daemon.sensor(5).on);
    EXPECT_FALSE(daemon.sensor(12).on);
    // commands() keeps every record read, ignored ones included, byte for byte, which shows that
    // reassembly from single bytes kept each record whole.
    const auto got = daemon.commands();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], records[i]) << i;
    }
    EXPECT_TRUE(reports.wait_for("command 1 for unknown handle 5 ignored"));
    EXPECT_TRUE(reports.wait_for("command 1 for unknown handle 12 ignored"));
    EXPECT_TRUE(reports.wait_for("unknown command 3 for handle 2 (magnetic field) ignored"));
    EXPECT_TRUE(reports.wait_for("discarded a record of kind 68"));
    // Only the switch-on made packets, all of them for the magnetic field.
    EXPECT_EQ(le32(next_packet(), 12), 2u);
}

TEST_F(SensordTest, FaultsHitTheChosenPackets)
{
    using sensord::FaultKind;
    // Each fault is {kind, packet number, argument}: packet 1 is cut to 60 bytes, packet 2 gets
    // kind 67, packet 3 handle 13, and from packet 4 a burst of three packets.
    sensord::Daemon daemon(options({{FaultKind::ShortWrite, 1, 60},
                                    {FaultKind::WrongKind, 2, 67},
                                    {FaultKind::UnknownHandle, 3, 13},
                                    {FaultKind::Burst, 4, 3}}));
    ASSERT_TRUE(daemon.start());
    open_pipes();

    EXPECT_TRUE(daemon.send_now(1));
    // Only 60 bytes are queued, so the truncated packet was written as is, and reading exactly 60
    // empties the pipe.
    ASSERT_EQ(pending_bytes(dat->get()), 60);
    Record p{};
    ASSERT_TRUE(read_exact(dat->get(), p.data(), 60));
    EXPECT_EQ(le32(p, 0), 68u);
    EXPECT_EQ(le32(p, 4), 1u);

    EXPECT_TRUE(daemon.send_now(1));
    p = next_packet();
    EXPECT_EQ(le32(p, 0), 67u);
    EXPECT_EQ(le32(p, 12), 1u);

    EXPECT_TRUE(daemon.send_now(1));
    p = next_packet();
    EXPECT_EQ(le32(p, 0), 68u);
    EXPECT_EQ(le32(p, 12), 13u);

    // The burst is in the pipe all at once, each packet whole.
    EXPECT_TRUE(daemon.send_now(1));
    // A packet is 112 bytes; the burst carries sequence numbers 4, 5 and 6 at once.
    ASSERT_EQ(pending_bytes(dat->get()), 3 * 112);
    for (uint32_t seq = 4; seq <= 6; ++seq) {
        p = next_packet();
        EXPECT_EQ(le32(p, 0), 68u);
        EXPECT_EQ(le32(p, 4), seq);
        EXPECT_EQ(le32(p, 12), 1u);
    }
    EXPECT_TRUE(daemon.send_now(1));
    // After the burst, packet 7 is a single packet again.
    EXPECT_EQ(pending_bytes(dat->get()), 112);
    EXPECT_TRUE(reports.wait_for("burst at packet 4"));
}

TEST_F(SensordTest, DropsWholePacketsWhileTheDataPipeIsFull)
{
    sensord::Daemon daemon(options());
    ASSERT_TRUE(daemon.start());
    open_pipes();
    int sent = 0;
    // send_now returns false once the full pipe refuses a packet; the cap stops the loop if the
    // pipe never fills.
    while (daemon.send_now(11)) {
        ASSERT_LT(++sent, 100000) << "the data pipe never filled";
    }
    EXPECT_TRUE(reports.wait_for("data pipe full, dropping packets"));
    // Whatever went in went in whole: the stream is still in step.
    const int pending = pending_bytes(dat->get());
    // A multiple of 112 shows no packet went in partly.
    ASSERT_EQ(pending % 112, 0);
    ASSERT_GT(pending, 0);
    for (int i = 0; i < pending / 112; ++i) {
        const Record p = next_packet();
        ASSERT_EQ(le32(p, 0), 68u);
        ASSERT_EQ(le32(p, 4), uint32_t(i + 1));
        ASSERT_EQ(le32(p, 12), 11u);
    }
    // Every accepted packet is in the pipe, and the refused ones took no sequence numbers.
    EXPECT_EQ(pending / 112, sent);
    // With the pipe drained, sending succeeds again and the daemon reports it.
    EXPECT_TRUE(daemon.send_now(11));
    EXPECT_TRUE(reports.wait_for("data pipe has room again"));
}

TEST_F(SensordTest, StopForgetsSensorsAndRestartReadsCommandsThatWaited)
{
    sensord::Daemon daemon(options());
    ASSERT_TRUE(daemon.start());
    open_pipes();
    send(command_record(1, 1, 1));
    ASSERT_TRUE(daemon.wait_commands(1, kBound));
    // Stopping switches every sensor off, and send_now fails while the daemon is stopped.
    daemon.stop();
    EXPECT_FALSE(daemon.sensor(1).on);
    EXPECT_FALSE(daemon.send_now(1));
    // The module's write end keeps the pipe, and the record, alive.
    send(command_record(1, 3, 1));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.wait_commands(2, kBound));
    // The command history runs on across the restart: the record written while the daemon was
    // stopped is the second one read.
    EXPECT_EQ(daemon.commands()[1], command_record(1, 3, 1));
    EXPECT_TRUE(daemon.sensor(3).on);
    EXPECT_FALSE(daemon.sensor(1).on);
}

TEST_F(SensordTest, RestartFaultReopensThePipesWithEverySensorOff)
{
    // A Restart fault at packet 1 makes the daemon reopen its pipes after the first packet.
    sensord::Daemon daemon(options({{sensord::FaultKind::Restart, 1, 0}}));
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(daemon.openings(), 1u);
    open_pipes();
    send(command_record(1, 1, 1));
    // The first packet carries sequence 1 and is read before the reopening is awaited.
    EXPECT_EQ(le32(next_packet(), 4), 1u);
    ASSERT_TRUE(daemon.wait_openings(2, kBound));
    EXPECT_TRUE(reports.wait_for("restarted"));
    EXPECT_FALSE(daemon.sensor(1).on);
    // After the reopening, a new switch-on is read (the second command in total) and streams
    // again.
    send(command_record(1, 2, 1));
    ASSERT_TRUE(daemon.wait_commands(2, kBound));
    EXPECT_EQ(le32(next_packet(), 12), 2u);
}

TEST_F(SensordTest, ProgramPrintsCommandsInjectsFaultsAndStopsOnSigterm)
{
    // A malformed --burst value ends the program with status 2 and names the value.
    Child bad(built_program(build_path("sim/sensord/sim-sensord"), {"--burst", "x"}));
    EXPECT_EQ(bad.wait_exit(), 2);
    EXPECT_NE(bad.err().find("bad value for --burst: x"), std::string::npos) << bad.err();

    Child daemon(built_program(build_path("sim/sensord/sim-sensord"), {"-p", "20", "--wrong-kind", "2:0"}));
    ASSERT_TRUE(daemon.wait_out("serving " + std::string(sensord::kCommandPipe))) << daemon.out() << daemon.err();
    open_pipes();
    send(command_record(1, 1, 1), true);
    EXPECT_TRUE(daemon.wait_out("enable handle 1 (accelerometer): on"));
    EXPECT_EQ(le32(next_packet(), 0), 68u);
    const Record second = next_packet();
    // --wrong-kind 2:0 gives packet 2 kind 0 while its sequence stays 2.
    EXPECT_EQ(le32(second, 0), 0u);
    EXPECT_EQ(le32(second, 4), 2u);
    EXPECT_EQ(le32(next_packet(), 0), 68u);
    // SIGTERM ends the program with status 0 after it prints the fault it injected and "stopped".
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    EXPECT_NE(daemon.out().find("wrong kind at packet 2"), std::string::npos) << daemon.out();
    EXPECT_NE(daemon.out().find("stopped"), std::string::npos) << daemon.out();
}
