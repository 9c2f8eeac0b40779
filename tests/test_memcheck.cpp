// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// valgrind's memcheck over the agent's whole lifecycles (agent mode ended by
// a signal, by Release and by the daemon's departure; pairing mode), over
// the drivers' repeated lifecycles and over the module's (load, 1,000
// open/close cycles with every sensor on and events, unload). Any invalid
// access, and any definite leak of the agent or any leak at all of the
// drivers and the module, fails the run.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "btdaemon.h"
#include "bus.h"

using namespace testing_support;
using sim::BtDaemon;
using sim::Reply;
using sim::Value;

namespace {

using Clock = std::chrono::steady_clock;
// Programs run 20 to 50 times slower under valgrind.
const milliseconds kBound(120000);
const char kDevice[] = "/org/corvane/hci0/dev_00_11_22_33_44_55";
constexpr int kErrorStatus = 99;

// A log file for one valgrind run, removed with the object.
class ValgrindLog {
public:
    ValgrindLog()
    {
        char name[] = "/tmp/memcheck-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        path_ = name;
    }
    ~ValgrindLog() { unlink(path_.c_str()); }
    ValgrindLog(const ValgrindLog&) = delete;
    ValgrindLog& operator=(const ValgrindLog&) = delete;

    const std::string& path() const { return path_; }
    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The summary lines: errors and leaks.
    std::string summary() const
    {
        std::istringstream in(text());
        std::string lines;
        for (std::string line; std::getline(in, line);) {
            for (const char* key : {"ERROR SUMMARY", "definitely lost", "indirectly lost", "possibly lost",
                                    "still reachable", "All heap blocks"}) {
                if (line.find(key) != std::string::npos) {
                    lines += line.substr(line.find(' ') + 1) + "\n";
                }
            }
        }
        return lines;
    }

private:
    std::string path_;
};

std::vector<std::string> under_valgrind(const ValgrindLog& log, const std::string& leak_kinds,
                                        const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"valgrind", "--error-exitcode=" + std::to_string(kErrorStatus),
                                     "--leak-check=full", "--errors-for-leak-kinds=" + leak_kinds,
                                     "--log-file=" + log.path(), build_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class AgentMemcheck : public ::testing::Test {
protected:
    PrivateBus bus;
    BtDaemon daemon;
    ValgrindLog log;

    void SetUp() override { daemon.join(); }

    std::unique_ptr<Child> start(const std::vector<std::string>& args)
    {
        return std::make_unique<Child>(under_valgrind(log, "definite", "agent/agent", args));
    }

    bool serving(const std::string& member)
    {
        return daemon.wait_for_call(member, kBound).has_value();
    }

    // Asks every kind of request the agent answers.
    void ask_everything()
    {
        EXPECT_TRUE(daemon.call_agent("RequestPinCode", {Value::path(kDevice)}, kBound).is_string("0042"));
        EXPECT_TRUE(daemon.call_agent("RequestPasskey", {Value::path(kDevice)}, kBound).is_uint32(42));
        EXPECT_TRUE(
            daemon.call_agent("RequestConfirmation", {Value::path(kDevice), Value::uint32(7)}, kBound).is_empty());
        EXPECT_TRUE(
            daemon.call_agent("Authorize", {Value::path(kDevice), Value::string("uuid")}, kBound).is_empty());
        EXPECT_TRUE(daemon.call_agent("Cancel", {}, kBound).is_empty());
        // Wrong arguments: no answer of the agent's own.
        EXPECT_EQ(Reply::Error, daemon.call_agent("RequestPinCode", {Value::string("x")}, kBound).kind);
    }

    // Waits for the end while the daemon serves; checks memcheck's verdict.
    void expect_clean_end(Child& agent)
    {
        const auto deadline = Clock::now() + kBound;
        int status = -1;
        while (status < 0 && Clock::now() < deadline) {
            status = agent.wait_exit(milliseconds(50));
            daemon.pump(milliseconds(50));
        }
        EXPECT_EQ(0, status) << agent.err() << log.text();
        const std::string summary = log.summary();
        EXPECT_NE(std::string::npos, summary.find("ERROR SUMMARY: 0 errors")) << log.text();
        std::cout << summary;
    }
};

}  // namespace

TEST_F(AgentMemcheck, AgentModeEndedByASignal)
{
    auto agent = start({"0042"});
    ASSERT_TRUE(serving("RegisterAgent"));
    ask_everything();
    agent->signal(SIGINT);
    ASSERT_TRUE(serving("UnregisterAgent"));
    expect_clean_end(*agent);
}

TEST_F(AgentMemcheck, AgentModeEndedByRelease)
{
    auto agent = start({"--reject", "0042"});
    ASSERT_TRUE(serving("RegisterAgent"));
    EXPECT_TRUE(daemon.call_agent("RequestPinCode", {Value::path(kDevice)}, kBound).is_error("org.corvane.Error.Rejected"));
    EXPECT_TRUE(daemon.call_agent("Release", {}, kBound).is_empty());
    expect_clean_end(*agent);
}

TEST_F(AgentMemcheck, AgentModeEndedByTheDaemonLeaving)
{
    auto agent = start({"--adapter", "hci0", "--path", "/memcheck", "0042"});
    ASSERT_TRUE(serving("RegisterAgent"));
    ask_everything();
    daemon.release_name();
    expect_clean_end(*agent);
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentMemcheck, PairingModeEndedByASignal)
{
    auto agent = start({"0042", "00:11:22:33:44:55"});
    ASSERT_TRUE(serving("CreatePairedDevice"));
    ask_everything();
    agent->signal(SIGTERM);
    expect_clean_end(*agent);
}

namespace {

// Runs a lifecycle program for 1,000 cycles under valgrind and expects its
// own verdict, no error and every block freed.
void expect_nothing_left(const std::string& program, const std::string& verdict)
{
    ValgrindLog log;
    Child run(under_valgrind(log, "all", program, {"1000"}));
    EXPECT_EQ(0, run.wait_exit(kBound)) << run.out() << log.text();
    EXPECT_EQ(verdict, run.out());
    const std::string summary = log.summary();
    EXPECT_NE(std::string::npos, summary.find("ERROR SUMMARY: 0 errors")) << log.text();
    EXPECT_NE(std::string::npos, summary.find("All heap blocks were freed -- no leaks are possible")) << log.text();
    std::cout << summary;
}

}  // namespace

TEST(DriverMemcheck, ThousandLifecyclesOfEachDriverLeakNothing)
{
    expect_nothing_left("tests/memcheck_drivers",
                        "VelSensor: 1000 lifecycles: ok\nProximitySensor: 1000 lifecycles: ok\n");
}

TEST(ModuleMemcheck, LoadAThousandOpenCloseCyclesAndUnloadLeakNothing)
{
    expect_nothing_left("tests/memcheck_module", "module: 1000 open/close cycles: ok\n");
}
