// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The agent program, run as a child on a private system bus against the
// simulated Bluetooth daemon: its exact output, exit status and what the
// daemon saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

#include "agent.h"
#include "btdaemon.h"
#include "bus.h"
#include "policies.h"

using namespace testing_support;
using sim::BtDaemon;
using sim::Reply;
using sim::Value;

namespace {

using Clock = std::chrono::steady_clock;
const milliseconds bound(10000);

const char usage_text[] =
    "Bluetooth agent ver 4.93\n\n"
    "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n";
const char device[] = "/org/corvane/hci0/dev_00_11_22_33_44_55";
const char unknown_method[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char rejected[] = "org.corvane.Error.Rejected";

std::string agent_program()
{
    return build_path("agent/agent");
}

// Waits for the agent to end while the daemon goes on serving it (the agent
// may be in a blocking call to it).
int wait_exit_serving(Child& agent, BtDaemon& daemon)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        const int status = agent.wait_exit(milliseconds(20));
        if (status >= 0) {
            return status;
        }
        daemon.pump(milliseconds(20));
    }
    return -1;
}

// A NameOwnerChanged signal of the bus's interface carrying the name and
// then the given strings or numbers.
DBusMessage* name_owner_changed(const char* name, const std::vector<Value>& args)
{
    DBusMessage* m = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    for (const Value& v : args) {
        if (v.type == 's') {
            const char* s = v.text.c_str();
            dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
        } else {
            const dbus_uint32_t n = dbus_uint32_t(std::stoul(v.text));
            dbus_message_append_args(m, DBUS_TYPE_UINT32, &n, DBUS_TYPE_INVALID);
        }
    }
    return m;
}

// "Can't unregister agent\n", then the bus error's text on one line.
void expect_unregistration_failed(const std::string& err)
{
    const std::string head = "Can't unregister agent\n";
    ASSERT_EQ(head, err.substr(0, head.size())) << err;
    const std::string rest = err.substr(head.size());
    EXPECT_GT(rest.size(), 1u);
    EXPECT_EQ(rest.size() - 1, rest.find('\n')) << "the bus error's text on one line: " << err;
}

// The arguments of a process, as any user of the machine may read them.
std::vector<std::string> command_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) {
        args.push_back(arg);
    }
    return args;
}

// Stops a process and waits until it is stopped.
void stop_process(pid_t pid)
{
    kill(pid, SIGSTOP);
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (const auto deadline = Clock::now() + bound; Clock::now() < deadline;) {
        std::ifstream stat(path);
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') {
            return;
        }
    }
    ADD_FAILURE() << "process " << pid << " did not stop";
}

template <class Bus>
class AgentOn : public ::testing::Test {
protected:
    Bus bus;
    BtDaemon daemon{{{"hci0", "/org/corvane/hci0"}, {"hci1", "/org/corvane/hci1"}}};

    void SetUp() override { daemon.join(); }

    std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& program = agent_program(),
                                 const std::vector<std::string>& env = {})
    {
        return std::make_unique<Child>(built_program(program, args), env);
    }

    // Waits for the newest agent's registration (or pairing request) and
    // then for its main loop to answer a ping, so that its stop signals are
    // in place.
    std::optional<sim::Call> wait_serving(const std::string& member = "RegisterAgent")
    {
        const auto call = daemon.wait_for_call(member, bound, daemon.count(member) + 1);
        if (call) {
            const Reply ping = daemon.call(daemon.agent_owner(), daemon.agent_path(), "org.freedesktop.DBus.Peer",
                                           "Ping", {}, bound);
            EXPECT_TRUE(ping.is_empty()) << describe(ping);
        }
        return call;
    }

    int wait_exit(Child& agent) { return wait_exit_serving(agent, daemon); }

    Reply ask(const std::string& method, const std::vector<Value>& args = {})
    {
        return daemon.call_agent(method, args);
    }

    // Releases the agent and expects it to end normally.
    void release(Child& agent)
    {
        const Reply r = ask("Release");
        EXPECT_TRUE(r.is_empty()) << describe(r);
        EXPECT_EQ(0, wait_exit(agent));
        EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
    }
};

using AgentTest = AgentOn<PrivateBus>;

}  // namespace

TEST_F(AgentTest, AnswersEachRequestAsItComesAndEndsOnRelease)
{
    auto agent = start({"0042abc"});
    const auto reg = wait_serving();
    ASSERT_TRUE(reg);
    const std::string path = "/org/corvane/agent_" + std::to_string(agent->pid());
    ASSERT_EQ(2u, daemon.calls().size());
    EXPECT_EQ("DefaultAdapter", daemon.calls()[0].member);
    EXPECT_TRUE(daemon.calls()[0].args.empty());
    EXPECT_EQ("/org/corvane/hci0", reg->path);
    EXPECT_EQ("org.corvane.Adapter", reg->interface);
    EXPECT_EQ((std::vector<Value>{Value::path(path), Value::string("DisplayYesNo")}), reg->args);
    EXPECT_EQ(daemon.calls()[0].sender, reg->sender);
    EXPECT_EQ(path, daemon.agent_path());

    // Each progress line is on the pipe by the time the answer arrives.
    std::string out = "Pincode request for device " + std::string(device) + "\n";
    Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("0042abc")) << describe(r);
    EXPECT_EQ(out, agent->out());

    out += "Passkey request for device " + std::string(device) + "\n";
    r = ask("RequestPasskey", {Value::path(device)});
    EXPECT_TRUE(r.is_uint32(42)) << describe(r);
    EXPECT_EQ(out, agent->out());

    out += "Confirmation request of 987654 for device " + std::string(device) + "\n";
    r = ask("RequestConfirmation", {Value::path(device), Value::uint32(987654)});
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(out, agent->out());

    out += "Authorizing request for " + std::string(device) + "\n";
    r = ask("Authorize", {Value::path(device), Value::string("0000111f-0000-1000-8000-00805f9b34fb")});
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(out, agent->out());

    out += "Request canceled\n";
    r = ask("Cancel", {Value::string("ignored")});
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(out, agent->out());

    // Arguments beyond those a request reads are not looked at.
    out += "Pincode request for device " + std::string(device) + "\n";
    r = ask("RequestPinCode", {Value::path(device), Value::string("text")});
    EXPECT_TRUE(r.is_string("0042abc")) << describe(r);
    EXPECT_EQ(out, agent->out());

    // Wrong argument types: a diagnostic and no answer of the agent's own,
    // so libdbus reports the method as unknown.
    std::string err;
    const std::vector<std::pair<std::string, std::vector<Value>>> wrong = {
        {"RequestPinCode", {Value::string(device)}},
        {"RequestPinCode", {}},
        {"RequestPasskey", {Value::uint32(1)}},
        {"RequestConfirmation", {Value::path(device), Value::string("123")}},
        {"RequestConfirmation", {Value::path(device), Value::int32(7)}},
        {"Authorize", {Value::path(device)}},
        {"Authorize", {Value::string(device), Value::string("uuid")}},
    };
    for (const auto& [method, args] : wrong) {
        r = ask(method, args);
        EXPECT_TRUE(r.is_error(unknown_method)) << method << ": " << describe(r);
        err += "Invalid arguments for " + method + " method";
        EXPECT_TRUE(agent->wait_err(err, bound)) << agent->err();
    }
    r = ask("Pair", {Value::path(device)});
    EXPECT_TRUE(r.is_error(unknown_method)) << describe(r);
    r = daemon.call(daemon.agent_owner(), path, "org.corvane.Other", "RequestPinCode", {Value::path(device)}, bound);
    EXPECT_TRUE(r.is_error(unknown_method)) << describe(r);

    release(*agent);
    EXPECT_EQ(out, agent->out());
    EXPECT_EQ(err + "Agent has been released\n", agent->err());
}

struct PasskeyCase {
    const char* text;
    uint32_t number;
};

void PrintTo(const PasskeyCase& c, std::ostream* os)
{
    *os << '"' << c.text << "\" -> " << c.number;
}

class PasskeyTest : public AgentTest, public ::testing::WithParamInterface<PasskeyCase> {
};

// The answer is what the device's 32-bit strtoul makes of the text, on
// every build; the PIN code is the text itself.
TEST_P(PasskeyTest, PasskeyIsTheDevicesStrtoulOfTheTextAndPinCodeTheTextItself)
{
    // "--" lets a passkey start with a minus sign.
    auto agent = start({"--", GetParam().text});
    ASSERT_TRUE(wait_serving());
    // Every user of the device may read a process's arguments; under
    // qemu-user they are qemu's own, holding the agent's.
    if (built_program(agent_program()).size() == 1) {
        const std::vector<std::string> args = command_line(agent->pid());
        EXPECT_EQ(0, std::count(args.begin(), args.end(), GetParam().text));
    }
    Reply r = ask("RequestPasskey", {Value::path(device)});
    EXPECT_TRUE(r.is_uint32(GetParam().number)) << describe(r);
    r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string(GetParam().text)) << describe(r);
    release(*agent);
}

INSTANTIATE_TEST_SUITE_P(Texts, PasskeyTest,
                         ::testing::Values(PasskeyCase{"99999999999", 4294967295u}, PasskeyCase{"4294967296", 4294967295u},
                                           PasskeyCase{"4294967295", 4294967295u}, PasskeyCase{"-5", 4294967291u},
                                           PasskeyCase{"-99999999999", 4294967295u}, PasskeyCase{"PIN 12", 0u},
                                           PasskeyCase{" +123456x", 123456u}));

TEST_F(AgentTest, RejectRefusesRequestsAtOnceButAnswersCancelAndRelease)
{
    // A delay longer than the daemon waits: a rejection that waited would
    // come too late.
    auto agent = start({"--reject", "--delay", "30", "1234"});
    ASSERT_TRUE(wait_serving());
    const std::vector<std::pair<std::string, std::vector<Value>>> requests = {
        {"RequestPinCode", {Value::path(device)}},
        {"RequestPasskey", {Value::path(device)}},
        {"RequestConfirmation", {Value::path(device), Value::uint32(1)}},
        {"Authorize", {Value::path(device), Value::string("uuid")}},
    };
    for (const auto& [method, args] : requests) {
        const Reply r = ask(method, args);
        EXPECT_TRUE(r.is_error(rejected)) << method << ": " << describe(r);
        EXPECT_EQ("", r.error_message);
    }
    const Reply r = ask("Cancel");
    EXPECT_TRUE(r.is_empty()) << describe(r);
    release(*agent);
    EXPECT_EQ("Request canceled\n", agent->out());
    EXPECT_EQ("Agent has been released\n", agent->err());
}

TEST_F(AgentTest, DelayHoldsPinPasskeyAndConfirmationAnswersButNotAuthorize)
{
    auto agent = start({"-d", "1", "1234"});
    ASSERT_TRUE(wait_serving());
    std::string out = "Authorizing request for " + std::string(device) + "\n";
    Reply r = ask("Authorize", {Value::path(device), Value::string("uuid")});
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(out, agent->out());

    const std::vector<std::pair<std::string, std::vector<Value>>> requests = {
        {"RequestPinCode", {Value::path(device)}},
        {"RequestPasskey", {Value::path(device)}},
        {"RequestConfirmation", {Value::path(device), Value::uint32(7)}},
    };
    for (const auto& [method, args] : requests) {
        const auto asked = Clock::now();
        r = ask(method, args);
        EXPECT_EQ(Reply::Return, r.kind) << method << ": " << describe(r);
        EXPECT_GE(Clock::now() - asked, std::chrono::seconds(1)) << method;
    }
    out += "Pincode request for device " + std::string(device) + "\nWaiting for 1 seconds\n";
    out += "Passkey request for device " + std::string(device) + "\nWaiting for 1 seconds\n";
    out += "Confirmation request of 7 for device " + std::string(device) + "\nWaiting for 1 seconds\n";
    release(*agent);
    EXPECT_EQ(out, agent->out());
}

TEST_F(AgentTest, NonNumericOrNegativeDelayMeansNoWait)
{
    // Below the range of an int the value saturates, never wrapping round to
    // a positive one.
    for (const char* value : {"--delay=abc", "--delay=-3", "--delay=-2147483649"}) {
        auto agent = start({value, "1234"});
        ASSERT_TRUE(wait_serving()) << value;
        const Reply r = ask("RequestPinCode", {Value::path(device)});
        EXPECT_TRUE(r.is_string("1234")) << value << ": " << describe(r);
        release(*agent);
        EXPECT_EQ("Pincode request for device " + std::string(device) + "\n", agent->out()) << value;
    }
}

TEST_F(AgentTest, StopSignalsUnregisterTheAgentInAgentMode)
{
    // Repeated options: the last one counts.
    auto agent = start({"-p", "/first", "--path=/second", "-c", "KeyboardOnly", "--capabilites", "DisplayOnly", "1"});
    const auto reg = wait_serving();
    ASSERT_TRUE(reg);
    EXPECT_EQ((std::vector<Value>{Value::path("/second"), Value::string("DisplayOnly")}), reg->args);
    agent->signal(SIGINT);
    const auto unreg = daemon.wait_for_call("UnregisterAgent", bound);
    ASSERT_TRUE(unreg);
    EXPECT_EQ("/org/corvane/hci0", unreg->path);
    EXPECT_EQ(reg->sender, unreg->sender);
    EXPECT_EQ(std::vector<Value>{Value::path("/second")}, unreg->args);
    EXPECT_EQ(0, wait_exit(*agent));
    EXPECT_EQ("", agent->out());
    EXPECT_EQ("", agent->err());

    // SIGHUP (the terminal gone) stops it as SIGTERM does.
    size_t unregistrations = 1;
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        auto next = start({"1"});
        const auto reg2 = wait_serving();
        ASSERT_TRUE(reg2);
        next->signal(sig);
        const auto unreg2 = daemon.wait_for_call("UnregisterAgent", bound, ++unregistrations);
        ASSERT_TRUE(unreg2);
        EXPECT_EQ(std::vector<Value>{reg2->args[0]}, unreg2->args);
        EXPECT_EQ(0, wait_exit(*next));
        EXPECT_EQ("", next->err());
    }

    // A signal that comes once the daemon has answered the registration,
    // before the agent has even read that answer, is caught all the same.
    std::unique_ptr<Child> answered;
    daemon.on_call([&](const sim::Call& call) {
        if (call.member == "RegisterAgent") {
            stop_process(answered->pid());
        }
    });
    answered = start({"1"});
    ASSERT_TRUE(daemon.wait_for_call("RegisterAgent", bound, 4));
    daemon.on_call({});
    answered->signal(SIGINT);
    answered->signal(SIGCONT);
    EXPECT_TRUE(daemon.wait_for_call("UnregisterAgent", bound, ++unregistrations));
    EXPECT_EQ(0, wait_exit(*answered));
    EXPECT_EQ("", answered->err());

    // Started with SIGHUP ignored (nohup), the agent keeps ignoring it.
    std::vector<std::string> argv = {"sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
    for (const std::string& word : built_program(agent_program(), {"1"})) {
        argv.push_back(word);
    }
    Child nohup(argv);
    ASSERT_TRUE(wait_serving());
    nohup.signal(SIGHUP);
    const Reply r = ask("Cancel");
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(unregistrations, daemon.count("UnregisterAgent"));
    nohup.signal(SIGINT);
    EXPECT_TRUE(daemon.wait_for_call("UnregisterAgent", bound, ++unregistrations));
    EXPECT_EQ(0, wait_exit(nohup));
}

TEST_F(AgentTest, UnansweredUnregisterIsReportedOrCutShortByASecondStopSignal)
{
    daemon.set_answer("UnregisterAgent", BtDaemon::Answer::Silent);
    // A second stop signal while the agent waits for the answer ends it at
    // once, by that signal (a wait_exit shorter than libdbus's timeout tells
    // it from the wait running out); without one, the bus answers for a
    // daemon that leaves without replying.
    size_t unregistrations = 0;
    for (const int second : {SIGTERM, SIGINT, 0}) {
        SCOPED_TRACE(second ? strsignal(second) : "no second signal");
        auto agent = start({"1234"});
        ASSERT_TRUE(wait_serving());
        agent->signal(SIGTERM);
        ASSERT_TRUE(daemon.wait_for_call("UnregisterAgent", bound, ++unregistrations));
        if (second) {
            agent->signal(second);
            EXPECT_EQ(128 + second, agent->wait_exit());
            EXPECT_EQ("", agent->err());
        } else {
            daemon.disconnect();
            EXPECT_EQ(0, agent->wait_exit());
            expect_unregistration_failed(agent->err());
        }
    }
}

TEST_F(AgentTest, DaemonLeavingTheBusEndsTheAgentWithoutUnregistering)
{
    auto agent = start({"1234"});
    ASSERT_TRUE(wait_serving());
    daemon.release_name();
    EXPECT_EQ(0, wait_exit(*agent));
    EXPECT_EQ("Agent has been terminated\n", agent->err());
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentTest, OwnerChangesSentByAnyOtherPeerChangeNothing)
{
    // Anyone may send a signal of that name, addressed to the agent or to
    // every connection whose match rule it fits; neither ends the agent, and
    // a malformed one draws no diagnostic.
    BusClient forger;
    for (const bool addressed : {true, false}) {
        SCOPED_TRACE(addressed ? "addressed to the agent" : "broadcast");
        auto agent = start({"1234"});
        ASSERT_TRUE(wait_serving());
        for (const Value& new_owner : {Value::string(""), Value::uint32(0)}) {
            DBusMessage* m = name_owner_changed("org.corvane", {Value::string(daemon.unique_name()), new_owner});
            if (addressed) {
                dbus_message_set_destination(m, daemon.agent_owner().c_str());
            }
            dbus_connection_send(forger.get(), m, nullptr);
            dbus_message_unref(m);
        }
        forger.sync();
        const Reply r = ask("Cancel");
        EXPECT_TRUE(r.is_empty()) << describe(r);
        EXPECT_EQ("", agent->err());
        release(*agent);
    }
}

TEST_F(AgentTest, PairingModeAsksForOnePairingAndNeverRegisters)
{
    // Values that can't go on the bus count for nothing once repeated.
    auto agent = start({"-a", "hci\xff", "--adapter=hci1", "--path", "/x", "-c", "\xc3", "-c", "NoInputNoOutput",
                        "1234", "00:11:22:33:44:55", "ignored"});
    const auto pair = wait_serving("CreatePairedDevice");
    ASSERT_TRUE(pair);
    const auto find = daemon.wait_for_call("FindAdapter", bound);
    ASSERT_TRUE(find);
    EXPECT_EQ(std::vector<Value>{Value::string("hci1")}, find->args);
    EXPECT_EQ("/org/corvane/hci1", pair->path);
    EXPECT_EQ((std::vector<Value>{Value::string("00:11:22:33:44:55"), Value::path("/x"),
                                  Value::string("NoInputNoOutput")}),
              pair->args);
    const Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("1234")) << describe(r);
    agent->signal(SIGTERM);
    EXPECT_EQ(0, wait_exit(*agent));
    EXPECT_EQ(0u, daemon.count("RegisterAgent"));
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
    EXPECT_EQ("", agent->err());
}

TEST_F(AgentTest, OptionScanningStopsAtThePasskey)
{
    auto agent = start({"1234", "--reject"});
    const auto pair = wait_serving("CreatePairedDevice");
    ASSERT_TRUE(pair);
    EXPECT_EQ(Value::string("--reject"), pair->args[0]);
    const Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("1234")) << describe(r);
    agent->signal(SIGINT);
    EXPECT_EQ(0, wait_exit(*agent));
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentTest, CommandLineMistakesAndHelp)
{
    const std::string program = agent_program();
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, usage_text, "", 1},
        {{"--help", "1234", "device"}, usage_text, "", 0},
        {{"-h"}, usage_text, "", 0},
        {{"--path", "relative/x", "--help"}, "", "Invalid path\n", 1},
        // Values libdbus would end the process on are refused up front.
        {{"--path", "/x/", "1234"}, "", "Invalid path\n", 1},
        {{"--path=/a//b", "--help"}, "", "Invalid path\n", 1},
        // libdbus refuses every message whose path begins with the local
        // one: the daemon's calls to such an agent would cut it off the bus.
        {{"--path", "/org/freedesktop/DBus/Local", "1234"}, "", "Invalid path\n", 1},
        {{"--path=/org/freedesktop/DBus/LocalAgent", "1234"}, "", "Invalid path\n", 1},
        {{"-a", "hci\xff", "1234"}, "", "Invalid adapter\n", 1},
        {{"--capabilites", "\xc3", "1234"}, "", "Invalid capability\n", 1},
        {{"--adapter", "\xff", "--help"}, usage_text, "", 0},
        {{"--capabilites=\xc3", "-h", "1234"}, usage_text, "", 0},
        {{"12\xff"}, "", "Invalid passkey\n", 1},
        {{"1234", "00:11\xfe"}, "", "Invalid device\n", 1},
        {{"--capabilities", "DisplayOnly", "1234"}, "", program + ": unrecognized option '--capabilities'\n", 1},
        {{"-x", "1234"}, "", program + ": invalid option -- 'x'\n", 1},
        {{"--delay"}, "", program + ": option '--delay' requires an argument\n", 1},
    };
    for (const Case& c : cases) {
        auto agent = start(c.args);
        EXPECT_EQ(c.status, agent->wait_exit()) << c.err;
        EXPECT_EQ(c.out, agent->out());
        EXPECT_EQ(c.err, agent->err());
    }
    EXPECT_TRUE(daemon.calls().empty());
}

TEST_F(AgentTest, NoBusAtAll)
{
    auto agent = start({"1234"}, agent_program(), {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/no-such-bus"});
    EXPECT_EQ(1, agent->wait_exit());
    EXPECT_EQ("Can't get on system bus", agent->err());
    EXPECT_EQ("", agent->out());

    // A bus that takes the connection and never says a word: the agent
    // gives up after libdbus's default timeout (through the seam build, a
    // second here).
    const std::string path = bus.dir() + "/silent";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listening, 8));
    auto silent = start({"1234"}, build_path("tests/agent_alloc_seam"),
                        {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + path, "BRELT_ALARM_SECONDS=1"});
    EXPECT_EQ(1, silent->wait_exit());
    EXPECT_EQ("Can't get on system bus", silent->err());
    close(listening);
}

// Where DBUS_SYSTEM_BUS_ADDRESS is not set, the agent looks for the bus at
// the address its build names (the seam build's is the tests' own path); a
// variable that is set wins over it.
TEST_F(AgentTest, BuiltInBusAddressCountsOnlyWhenTheEnvironmentNamesNone)
{
    struct Link {
        Link(const std::string& target) { EXPECT_EQ(0, symlink(target.c_str(), BRELT_SEAM_BUS_PATH)); }
        ~Link() { unlink(BRELT_SEAM_BUS_PATH); }
    } built_in(bus.dir() + "/socket");

    // A name without "=": glibc's putenv removes the variable.
    auto agent = start({"1234"}, build_path("tests/agent_alloc_seam"), {"DBUS_SYSTEM_BUS_ADDRESS"});
    ASSERT_TRUE(wait_serving()) << agent->err();
    release(*agent);

    auto elsewhere = start({"1234"}, build_path("tests/agent_alloc_seam"),
                           {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/no-such-bus"});
    EXPECT_EQ(1, elsewhere->wait_exit());
    EXPECT_EQ("Can't get on system bus", elsewhere->err());
}

TEST_F(AgentTest, AdapterLookupFailuresShowTheBusErrorOnTheNextLine)
{
    // Without the daemon the bus itself answers; ask it the same question.
    daemon.disconnect();
    BusClient client;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* call = dbus_message_new_method_call("org.corvane", "/", "org.corvane.Manager", "DefaultAdapter");
    EXPECT_EQ(nullptr, dbus_connection_send_with_reply_and_block(client.get(), call, -1, &error));
    dbus_message_unref(call);
    ASSERT_TRUE(dbus_error_is_set(&error));
    const std::string bus_text = error.message;
    dbus_error_free(&error);
    auto absent = start({"1234"});
    EXPECT_EQ(1, absent->wait_exit());
    EXPECT_EQ("Can't get default adapter\n" + bus_text + "\n", absent->err());

    BtDaemon bare{{}};
    bare.join();
    auto no_adapter = start({"1234"});
    EXPECT_EQ(1, wait_exit_serving(*no_adapter, bare));
    EXPECT_EQ("Can't get default adapter\n" + std::string(BtDaemon::no_adapter_text) + "\n", no_adapter->err());
    ASSERT_EQ(1u, bare.calls().size());
    EXPECT_EQ("DefaultAdapter", bare.calls()[0].member);
    bare.disconnect();

    daemon.join();
    auto unknown = start({"-a", "hci7", "1234"});
    EXPECT_EQ(1, wait_exit(*unknown));
    EXPECT_EQ("Can't find adapter hci7\n" + std::string(BtDaemon::no_adapter_text) + "\n", unknown->err());
    const auto find = daemon.wait_for_call("FindAdapter", bound);
    ASSERT_TRUE(find);
    EXPECT_EQ(std::vector<Value>{Value::string("hci7")}, find->args);
}

TEST_F(AgentTest, ReplyWithoutAnAdapterPathOrARefusedRegistrationOrPairingEndTheAgent)
{
    daemon.set_answer("DefaultAdapter", BtDaemon::Answer::WrongType);
    auto mistyped = start({"1234"});
    EXPECT_EQ(1, wait_exit(*mistyped));
    // The text is libdbus's own for reading a string as an object path.
    DBusMessage* reply = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
    const char* text = "/org/corvane/hci0";
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    EXPECT_FALSE(dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &text, DBUS_TYPE_INVALID));
    const std::string libdbus_text = error.message;
    dbus_error_free(&error);
    dbus_message_unref(reply);
    EXPECT_EQ("Can't get reply arguments\n" + libdbus_text + "\n", mistyped->err());
    EXPECT_EQ(0u, daemon.count("RegisterAgent"));

    daemon.set_answer("DefaultAdapter", BtDaemon::Answer::Normal);
    daemon.set_answer("RegisterAgent", BtDaemon::Answer::Refuse);
    auto refused = start({"1234"});
    EXPECT_EQ(1, wait_exit(*refused));
    EXPECT_EQ("Can't register agent\n" + std::string(BtDaemon::refused_text) + "\n", refused->err());
    EXPECT_EQ("", refused->out());
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));

    // The pairing's answer comes while the agent serves: no request of that
    // pairing will follow a refusal.
    daemon.set_answer("CreatePairedDevice", BtDaemon::Answer::Refuse);
    auto unpaired = start({"1234", "00:11:22:33:44:55"});
    EXPECT_EQ(1, wait_exit(*unpaired));
    EXPECT_EQ("Can't create paired device\n" + std::string(BtDaemon::refused_text) + "\n", unpaired->err());
    EXPECT_EQ("", unpaired->out());
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentTest, LosingTheBusEndsServingWithStatusZero)
{
    auto agent = start({"1234"});
    ASSERT_TRUE(wait_serving());
    bus.stop();
    EXPECT_EQ(0, agent->wait_exit());
    expect_unregistration_failed(agent->err());
}

// Allocation failures no peer can bring about, through the seam-linked build.
class AgentAllocationTest : public AgentTest {
protected:
    std::unique_ptr<Child> start_failing(const std::string& failing, const std::vector<std::string>& args)
    {
        return start(args, build_path("tests/agent_alloc_seam"), {"BRELT_FAIL_ALLOC=" + failing});
    }
};

TEST_F(AgentAllocationTest, CallMessagesThatCantBeCreated)
{
    // The first call asks the bus who owns the daemon's name, the second
    // looks the adapter up.
    for (const char* failing : {"dbus_message_new_method_call:1", "dbus_message_new_method_call:2"}) {
        auto lookup = start_failing(failing, {"1234"});
        EXPECT_EQ(1, wait_exit(*lookup)) << failing;
        EXPECT_EQ("Can't allocate new method call\n", lookup->err());
        EXPECT_TRUE(daemon.calls().empty());
    }

    auto registration = start_failing("dbus_message_new_method_call:3", {"1234"});
    EXPECT_EQ(1, wait_exit(*registration));
    EXPECT_EQ("Can't allocate new method call\n", registration->err());
    EXPECT_EQ(1u, daemon.count("DefaultAdapter"));
    EXPECT_EQ(0u, daemon.count("RegisterAgent"));

    // Without the question to the bus whether the daemon is still there, the
    // agent serves all the same.
    auto owner_check = start_failing("dbus_message_new_method_call:4", {"1234"});
    ASSERT_TRUE(wait_serving());
    owner_check->signal(SIGINT);
    EXPECT_TRUE(daemon.wait_for_call("UnregisterAgent", bound));
    EXPECT_EQ(0, wait_exit(*owner_check));
    EXPECT_EQ("Can't allocate new method call\n", owner_check->err());

    auto unregistration = start_failing("dbus_message_new_method_call:5", {"1234"});
    ASSERT_TRUE(wait_serving());
    unregistration->signal(SIGINT);
    EXPECT_EQ(0, wait_exit(*unregistration));
    EXPECT_EQ("Can't allocate new method call\n", unregistration->err());
    EXPECT_EQ(1u, daemon.count("UnregisterAgent"));

    // Sends: the owner question, the lookup, then the pairing request.
    auto pairing = start_failing("dbus_connection_send:3", {"1234", "00:11:22:33:44:55"});
    EXPECT_EQ(1, wait_exit(*pairing));
    EXPECT_EQ("Not enough memory for message send\n", pairing->err());
    EXPECT_EQ(0u, daemon.count("CreatePairedDevice"));

    // A call that can't be sent fails as libdbus's blocking call did.
    auto unsent = start_failing("dbus_connection_send:2", {"1234"});
    EXPECT_EQ(1, wait_exit(*unsent));
    EXPECT_EQ("Can't get default adapter\nNot enough memory\n", unsent->err());
}

TEST_F(AgentAllocationTest, AnswersThatCantBeBuiltAreRetriedByLibdbus)
{
    // Needing memory leaves the message queued; the next dispatch answers it.
    // The first reply the agent builds is its answer to the readiness Ping.
    auto agent = start_failing("dbus_message_new_method_return:2", {"1234"});
    ASSERT_TRUE(wait_serving());
    Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("1234")) << describe(r);
    EXPECT_EQ("Can't create reply message\n", agent->err());
    EXPECT_EQ("Pincode request for device " + std::string(device) + "\n", agent->out());
    release(*agent);

    auto rejecting = start_failing("dbus_message_new_error:1", {"--reject", "1234"});
    ASSERT_TRUE(wait_serving());
    r = ask("RequestPasskey", {Value::path(device)});
    EXPECT_TRUE(r.is_error(rejected)) << describe(r);
    EXPECT_EQ("Can't create reply message\n", rejecting->err());
    release(*rejecting);
}

TEST_F(AgentAllocationTest, ReleaseEndsTheAgentEvenWhenItsAnswerCantBeBuilt)
{
    // The first reply the agent builds is its answer to the readiness Ping,
    // the second the one to Release.
    auto agent = start_failing("dbus_message_new_method_return:2", {"1234"});
    ASSERT_TRUE(wait_serving());
    const Reply r = ask("Release");
    EXPECT_EQ(Reply::Error, r.kind) << describe(r);
    EXPECT_EQ(0, wait_exit(*agent));
    EXPECT_EQ("Agent has been released\nCan't create reply message\n", agent->err());
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

// A Release that arrives while the process is already stopping on a signal
// can only be reached by a race in the program; the handler is checked
// directly.
TEST(AgentHandler, ReleaseAfterAStopSignalEndsTheAgentSilently)
{
    PrivateBus bus;
    BusClient client;
    std::string daemon_name = client.unique_name();
    daemon_unique_name = daemon_name.data();
    for (const int signalled : {0, 1}) {
        stop_signalled = signalled;
        agent_ended = 0;
        DBusMessage* release = dbus_message_new_method_call(nullptr, "/a", "org.corvane.Agent", "Release");
        dbus_message_set_serial(release, 1);
        dbus_message_set_sender(release, daemon_unique_name);
        StderrCapture captured;
        EXPECT_EQ(DBUS_HANDLER_RESULT_HANDLED, handle_agent_call(client.get(), release, nullptr));
        dbus_message_unref(release);
        EXPECT_EQ(1, agent_ended);
        EXPECT_EQ(signalled ? "" : "Agent has been released\n", captured.text());
    }

    // So does a request's wait: a signal that landed before it began (while
    // its progress line was written, say) cuts it short as well.
    char text[] = "1234";
    passkey = text;
    delay = 30;
    DBusMessage* request = dbus_message_new_method_call(nullptr, "/a", "org.corvane.Agent", "RequestPinCode");
    const char* device_path = device;
    dbus_message_append_args(request, DBUS_TYPE_OBJECT_PATH, &device_path, DBUS_TYPE_INVALID);
    dbus_message_set_serial(request, 2);
    dbus_message_set_sender(request, daemon_unique_name);
    const auto asked = Clock::now();
    EXPECT_EQ(DBUS_HANDLER_RESULT_HANDLED, handle_agent_call(client.get(), request, nullptr));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(delay)) << "the wait ran in full";
    dbus_message_unref(request);
    passkey = nullptr;
    delay = 0;
    stop_signalled = 0;
    agent_ended = 0;
    daemon_unique_name = nullptr;
}

// Signals that only the bus itself can send, next to the same sent by a
// peer: handed to the filter directly.
TEST(AgentHandler, OnlyTheBusReportingTheDaemonsNameWithoutOwnerEndsTheAgent)
{
    struct Case {
        const char* sender;
        const char* name;
        Value new_owner;
        int ended;
        const char* err;
    };
    std::string daemon_name = ":1.8";
    daemon_unique_name = daemon_name.data();
    const Case cases[] = {
        {DBUS_SERVICE_DBUS, "org.corvane", Value::string(""), 1, "Agent has been terminated\n"},
        // Straight to another owner (one queued for the name): gone as well.
        {DBUS_SERVICE_DBUS, "org.corvane", Value::string(":1.9"), 1, "Agent has been terminated\n"},
        {":1.9", "org.corvane", Value::string(""), 0, ""},
        {DBUS_SERVICE_DBUS, "org.other", Value::string(""), 0, ""},
        {DBUS_SERVICE_DBUS, "org.corvane", Value::string(":1.8"), 0, ""},
        {DBUS_SERVICE_DBUS, "org.corvane", Value::uint32(0), 0, "Invalid arguments for NameOwnerChanged signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " " + c.name + " " + describe(c.new_owner));
        agent_ended = 0;
        DBusMessage* m = name_owner_changed(c.name, {Value::string(":1.7"), c.new_owner});
        dbus_message_set_sender(m, c.sender);
        StderrCapture captured;
        EXPECT_EQ(DBUS_HANDLER_RESULT_NOT_YET_HANDLED, daemon_watch_filter(nullptr, m, nullptr));
        dbus_message_unref(m);
        EXPECT_EQ(c.ended, agent_ended);
        EXPECT_EQ(c.err, captured.text());
    }
    agent_ended = 0;
    daemon_unique_name = nullptr;
}

// Faults around a serving agent: the bus or the daemon going away, signals
// at every stage, floods of requests and a second peer calling it.
class AgentFaults : public AgentTest {
};

// Runs f on a thread of its own for the length of a scope.
class Beside {
public:
    explicit Beside(std::function<void()> f) : thread_(std::move(f)) {}
    ~Beside() { thread_.join(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

private:
    std::thread thread_;
};

TEST_F(AgentFaults, BusKilledDuringADelayEndsServingAndTheUnregistrationFails)
{
    auto agent = start({"--delay", "2", "1234"});
    ASSERT_TRUE(wait_serving());
    // A request the daemon stops waiting for at once, and the bus gone
    // while the agent sleeps before its answer.
    EXPECT_EQ(Reply::NoReply, daemon.call_agent("RequestPinCode", {Value::path(device)}, milliseconds(1)).kind);
    ASSERT_TRUE(agent->wait_out("Waiting for 2 seconds\n", bound));
    bus.stop();
    // The agent sleeps out its delay, then finds the connection gone.
    EXPECT_EQ(0, agent->wait_exit());
    EXPECT_EQ("Pincode request for device " + std::string(device) + "\nWaiting for 2 seconds\n", agent->out());
    expect_unregistration_failed(agent->err());
}

TEST_F(AgentFaults, BusKilledUnderAPairingAgentEndsItQuietly)
{
    auto agent = start({"1234", "00:11:22:33:44:55"});
    ASSERT_TRUE(wait_serving("CreatePairedDevice"));
    bus.stop();
    EXPECT_EQ(0, agent->wait_exit());
    EXPECT_EQ("", agent->err());
    EXPECT_EQ("", agent->out());
}

TEST_F(AgentFaults, DaemonLeavingAndReturningEndsTheAgentOnceAndServesTheNext)
{
    for (const bool pairing : {false, true}) {
        SCOPED_TRACE(pairing ? "pairing mode" : "agent mode");
        std::vector<std::string> args = {"1234"};
        if (pairing) {
            args.push_back("00:11:22:33:44:55");
        }
        auto agent = start(args);
        ASSERT_TRUE(wait_serving(pairing ? "CreatePairedDevice" : "RegisterAgent"));
        // Gone and back before the agent reads either change of owner.
        daemon.disconnect();
        daemon.join();
        EXPECT_EQ(0, wait_exit(*agent));
        EXPECT_EQ("Agent has been terminated\n", agent->err());
        EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
    }
    // The returned daemon serves a new agent as before.
    auto next = start({"5678"});
    ASSERT_TRUE(wait_serving());
    const Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("5678")) << describe(r);
    release(*next);
}

TEST_F(AgentFaults, DaemonGoneBeforeTheWatchWasInPlaceEndsTheAgent)
{
    // The daemon gives its name up (and another peer may take it) between
    // the agent's lookup and its registration's answer: the bus's signal of
    // that went out before the agent asked for it.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "left");
        BtDaemon successor;
        daemon.on_call([&](const sim::Call& call) {
            if (call.member == "RegisterAgent") {
                daemon.release_name();
                if (replaced) {
                    successor.join();
                }
            }
        });
        auto agent = start({"1234"});
        EXPECT_EQ(0, wait_exit(*agent));
        EXPECT_EQ("Agent has been terminated\n", agent->err());
        EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
        daemon.on_call({});
        successor.release_name();
        daemon.join();
    }
}

// Fills the pipe on descriptor fd of process pid, through a file description
// of the test's own, as a reader that stopped reading leaves it, all but
// free_pages pages; returns what it wrote.
std::string fill_pipe(pid_t pid, int fd, int free_pages)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const int pipe_end = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LE(0, pipe_end) << path;
    const int pages = fcntl(pipe_end, F_GETPIPE_SZ) / PIPE_BUF - free_pages;
    const std::string page(PIPE_BUF, 'x');
    std::string written;
    for (int i = 0; i < pages && write(pipe_end, page.data(), page.size()) == PIPE_BUF; ++i) {
        written += page;
    }
    close(pipe_end);
    return written;
}

// Sends the named connection signals carrying four descriptors each, as
// any peer may.
void send_descriptors(const std::string& destination, int signals)
{
    BusClient sender;
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    for (int i = 0; i < signals; ++i) {
        DBusMessage* m = dbus_message_new_signal("/", "org.example.Flood", "Descriptors");
        dbus_message_set_destination(m, destination.c_str());
        for (int j = 0; j < 4; ++j) {
            dbus_message_append_args(m, DBUS_TYPE_UNIX_FD, &ends[0], DBUS_TYPE_INVALID);
        }
        dbus_connection_send(sender.get(), m, nullptr);
        dbus_message_unref(m);
    }
    sender.sync();
    close(ends[0]);
    close(ends[1]);
}

TEST_F(AgentFaults, ClosedBrokenOrStuckOutputAndFewDescriptorsNeitherReachTheBusNorStopServing)
{
    // Started through a shell (POSIX sh: the test VM has no bash): stdout
    // or stderr closed, a pipe whose reader is gone, or one whose reader
    // stopped reading; or with few descriptors allowed. A wrongly typed
    // request prints on stderr, a PIN code request on stdout before it is
    // answered, Release on stderr; an agent that SIGPIPE ends leaves the
    // request unanswered, one stuck in a write answers nothing more.
    const std::string long_device = std::string(device) + "/" + std::string(5000, 'd');
    const std::string pin = "Pincode request for device " + std::string(device) + "\n";
    const std::string long_pin = "Pincode request for device " + long_device + "\n";
    const std::string bad = "Invalid arguments for RequestPinCode method";
    const std::string released = "Agent has been released\n";
    const std::string lost = "Lines not written: 1\n";
    const struct {
        const char* script;  // "$@" runs the agent
        int stuck;           // the descriptor whose pipe the test fills, or -1
        int free_pages;      // of that pipe
        std::string dev;
        bool flood;          // of descriptors from another peer
        std::string out;     // after the test's own filling
        std::string err;
    } cases[] = {
        {"\"$@\" >&-", -1, 0, device, false, "", bad + released},
        {"\"$@\" 2>&-", -1, 0, device, false, pin + pin, ""},
        {"\"$@\" | true", -1, 0, device, false, "", bad + released},
        // What could not be written is counted, and the count comes first
        // once there is room again.
        {"exec \"$@\"", 1, 0, device, false, lost + pin, bad + released},
        {"exec \"$@\"", 2, 0, device, false, pin + pin, lost + released},
        // Room for part of a line: the rest of it is lost.
        {"exec \"$@\"", 1, 1, long_device, false, long_pin.substr(0, PIPE_BUF) + "\n" + lost + long_pin,
         bad + released},
        // Descriptors beyond the limit would be cut from what the agent
        // reads, and libdbus then drops the connection.
        {"ulimit -S -n 32 && exec \"$@\"", -1, 0, device, true, pin + pin, bad + released},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " stuck " + std::to_string(c.stuck) + " free " +
                     std::to_string(c.free_pages));
        std::vector<std::string> argv = {"sh", "-c", c.script, "sh"};
        for (const std::string& word : built_program(agent_program(), {"1234"})) {
            argv.push_back(word);
        }
        Child agent(argv);
        ASSERT_TRUE(wait_serving());
        const std::string filler = c.stuck < 0 ? "" : fill_pipe(agent.pid(), c.stuck, c.free_pages);
        if (c.flood) {
            send_descriptors(daemon.agent_owner(), 200);
        }
        Reply r = ask("RequestPinCode", {Value::string(c.dev)});
        EXPECT_TRUE(r.is_error(unknown_method)) << describe(r);
        r = ask("RequestPinCode", {Value::path(c.dev)});
        EXPECT_TRUE(r.is_string("1234")) << describe(r);
        // The reader reads again.
        agent.out();
        agent.err();
        r = ask("RequestPinCode", {Value::path(c.dev)});
        EXPECT_TRUE(r.is_string("1234")) << describe(r);
        release(agent);
        std::string out = agent.out();
        std::string err = agent.err();
        std::string& filled = c.stuck == 1 ? out : err;
        EXPECT_EQ(0, filled.compare(0, filler.size(), filler)) << "the test's own bytes come first";
        filled.erase(0, c.stuck < 0 ? 0 : filler.size());
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(c.err, err);
    }
}

TEST_F(AgentFaults, StopSignalsBeforeServingBeganTakeTheirDefaultAction)
{
    // Lookup and registration come before the handlers are installed. A
    // request the daemon sends before it answers the registration is served
    // meanwhile, and a signal cuts its wait short like any other.
    const struct {
        const char* member;
        int sig;
        const char* delay;
    } cases[] = {
        {"DefaultAdapter", SIGTERM, "0"},
        {"DefaultAdapter", SIGINT, "0"},
        {"RegisterAgent", SIGINT, "0"},
        {"RegisterAgent", SIGTERM, "0"},
        {"RegisterAgent", SIGHUP, "2147483647"},
    };
    for (const auto& [member, sig, delay] : cases) {
        SCOPED_TRACE(std::string(member) + " " + strsignal(sig) + " delay " + delay);
        daemon.set_answer(member, BtDaemon::Answer::Silent);
        const size_t seen = daemon.count(member);
        auto agent = start({"--delay", delay, "1234"});
        ASSERT_TRUE(daemon.wait_for_call(member, bound, seen + 1));
        std::string out;
        if (strcmp(delay, "0") != 0) {
            daemon.send_to_agent("RequestPinCode", {Value::path(device)});
            out = "Pincode request for device " + std::string(device) + "\nWaiting for " + delay + " seconds\n";
            ASSERT_TRUE(agent->wait_out(out, bound));
            EXPECT_TRUE(wait_sleeping(agent->pid()));
        }
        agent->signal(sig);
        EXPECT_EQ(128 + sig, wait_exit(*agent));
        EXPECT_EQ(out, agent->out());
        EXPECT_EQ("", agent->err());
        daemon.set_answer(member, BtDaemon::Answer::Normal);
    }
    EXPECT_EQ(0u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentFaults, StopSignalDuringADelayCutsItShortAndTheAnswerStillGoes)
{
    // Delays well beyond the daemon's patience: only a cut wait answers in
    // time. Values beyond the range of an int saturate.
    const std::pair<const char*, const char*> delays[] = {
        {"60", "Waiting for 60 seconds\n"},
        {"99999999999", "Waiting for 2147483647 seconds\n"},
        {"2147483648", "Waiting for 2147483647 seconds\n"},
    };
    for (const auto& [value, waiting] : delays) {
        SCOPED_TRACE(value);
        const size_t unregistrations = daemon.count("UnregisterAgent");
        auto agent = start({"--delay", value, "1234"});
        ASSERT_TRUE(wait_serving());
        Reply r;
        {
            Beside signaller([&] {
                // Once its line is out, the next thing that puts the agent to
                // sleep is the delay itself.
                EXPECT_TRUE(agent->wait_out(waiting, bound));
                EXPECT_TRUE(wait_sleeping(agent->pid()));
                agent->signal(SIGINT);
            });
            r = ask("RequestPinCode", {Value::path(device)});
        }
        EXPECT_TRUE(r.is_string("1234")) << describe(r);
        ASSERT_TRUE(daemon.wait_for_call("UnregisterAgent", bound, unregistrations + 1));
        EXPECT_EQ(0, wait_exit(*agent));
        EXPECT_EQ("Pincode request for device " + std::string(device) + "\n" + waiting, agent->out());
        EXPECT_EQ("", agent->err());
    }
}

TEST_F(AgentFaults, FloodOfPipelinedRequestsIsAnsweredInOrderWithNoneLost)
{
    constexpr size_t kRequests = 2000;
    auto agent = start({"123456"});
    ASSERT_TRUE(wait_serving());
    std::vector<std::pair<std::string, std::vector<Value>>> calls;
    std::string expected_out;
    for (size_t i = 0; i < kRequests; ++i) {
        const std::string dev = std::string(device) + "_" + std::to_string(i);
        const bool pin = i % 2 == 0;
        calls.push_back({pin ? "RequestPinCode" : "RequestPasskey", {Value::path(dev)}});
        expected_out += std::string(pin ? "Pincode" : "Passkey") + " request for device " + dev + "\n";
    }
    std::vector<size_t> order;
    // The agent's progress lines are read as they come, so that it never
    // waits for room in its output pipe.
    const std::vector<Reply> replies =
        daemon.call_agent_pipelined(calls, milliseconds(120000), &order, [&] { agent->out(); });
    ASSERT_EQ(kRequests, replies.size());
    size_t answered = 0;
    for (size_t i = 0; i < kRequests; ++i) {
        const bool right = i % 2 == 0 ? replies[i].is_string("123456") : replies[i].is_uint32(123456);
        EXPECT_TRUE(right) << i << ": " << describe(replies[i]);
        answered += right;
    }
    EXPECT_EQ(kRequests, answered);
    std::vector<size_t> sent(kRequests);
    std::iota(sent.begin(), sent.end(), 0);
    EXPECT_EQ(sent, order);
    release(*agent);
    EXPECT_EQ(expected_out, agent->out());
    EXPECT_EQ("Agent has been released\n", agent->err());
}

TEST_F(AgentFaults, AnyPeerButTheDaemonGetsNoAnswerOutputOrWait)
{
    // The delay would hold a served request longer than the peer waits.
    // Strangers get no answer at all, not even libdbus's own: answers they
    // never read would pile up at the bus until it stopped reading the agent.
    auto agent = start({"--delay", "30", "4321"});
    ASSERT_TRUE(wait_serving());
    BtDaemon stranger;
    stranger.connect();
    const std::string agent_path = daemon.agent_path();
    const struct {
        std::string path;
        std::string interface;
        std::string method;
        std::vector<Value> args;
    } calls[] = {
        {agent_path, "org.corvane.Agent", "RequestPinCode", {Value::path(device)}},
        {agent_path, "org.corvane.Agent", "RequestPasskey", {Value::path(device)}},
        {agent_path, "org.corvane.Agent", "RequestConfirmation", {Value::path(device), Value::uint32(7)}},
        {agent_path, "org.corvane.Agent", "Authorize", {Value::path(device), Value::string("uuid")}},
        {agent_path, "org.corvane.Agent", "Cancel", {}},
        {agent_path, "org.corvane.Agent", "Release", {}},
        {agent_path, "org.corvane.Agent", "RequestPinCode", {Value::string(device)}},
        {agent_path, "org.corvane.Agent", "Pair", {Value::path(device)}},
        {agent_path, "org.freedesktop.DBus.Introspectable", "Introspect", {}},
        {"/", "org.freedesktop.DBus.Peer", "Ping", {}},
        {"/org/corvane/elsewhere", "org.corvane.Agent", "RequestPinCode", {Value::path(device)}},
    };
    std::string out;
    for (const auto& c : calls) {
        const Reply r = stranger.call(daemon.agent_owner(), c.path, c.interface, c.method, c.args, milliseconds(250));
        EXPECT_EQ(Reply::NoReply, r.kind) << c.method << ": " << describe(r);
        // The daemon is still served, at once where no delay applies.
        const std::string dev = std::string(device) + "_" + std::to_string(out.size());
        out += "Authorizing request for " + dev + "\n";
        const Reply served = ask("Authorize", {Value::path(dev), Value::string("uuid")});
        EXPECT_TRUE(served.is_empty()) << c.method << ": " << describe(served);
    }
    release(*agent);
    EXPECT_EQ(out, agent->out());
    EXPECT_EQ("Agent has been released\n", agent->err());
}

// A bus that passes replies nobody asked for, as a session bus does.
class EveryReplyBus : public PrivateBus {
public:
    EveryReplyBus()
        : PrivateBus({{},
                      "  <policy context=\"default\">\n"
                      "    <allow send_type=\"method_return\" send_requested_reply=\"false\"/>\n"
                      "    <allow receive_type=\"method_return\" receive_requested_reply=\"false\"/>\n"
                      "  </policy>\n"})
    {
    }
};

using AgentOnEveryReplyBus = AgentOn<EveryReplyBus>;

TEST_F(AgentOnEveryReplyBus, AnswersToTheAgentsCallsCountOnlyFromTheirAddressee)
{
    // A peer that sees the agent join the bus answers its next calls, by
    // their serials, before the daemon and the bus can: the owner question
    // and the adapter lookup among them.
    BusClient forger;
    daemon.on_call([&](const sim::Call& call) {
        if (call.member != "DefaultAdapter") {
            return;
        }
        for (dbus_uint32_t serial = 1; serial <= 16; ++serial) {
            DBusMessage* m = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
            dbus_message_set_destination(m, call.sender.c_str());
            dbus_message_set_reply_serial(m, serial);
            const char* forged = "/org/corvane/forged";
            dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &forged, DBUS_TYPE_INVALID);
            dbus_connection_send(forger.get(), m, nullptr);
            dbus_message_unref(m);
        }
        forger.sync();
    });
    auto agent = start({"1234"});
    const auto reg = wait_serving();
    ASSERT_TRUE(reg) << agent->err();
    EXPECT_EQ("/org/corvane/hci0", reg->path);
    const Reply r = ask("RequestPinCode", {Value::path(device)});
    EXPECT_TRUE(r.is_string("1234")) << describe(r);
    release(*agent);
}

TEST(AgentOnABusThatStopsReadingIt, StopSignalEndsItWithinASecondWithoutUnregistering)
{
    // The bus stops reading a connection while more than a megabyte that it
    // sent waits at the bus for a peer that reads nothing: here the daemon,
    // which sends forty requests for 100 kB answers and reads no answer.
    PrivateBus bus({{}, "  <limit name=\"max_incoming_bytes\">1000000</limit>\n"});
    BtDaemon daemon;
    daemon.join();
    Child agent(built_program(agent_program(), {std::string(100000, '7')}));
    ASSERT_TRUE(daemon.wait_for_call("RegisterAgent", bound));
    const Reply ping =
        daemon.call(daemon.agent_owner(), daemon.agent_path(), "org.freedesktop.DBus.Peer", "Ping", {}, bound);
    ASSERT_TRUE(ping.is_empty()) << describe(ping);
    const std::string line = "Pincode request for device " + std::string(device) + "\n";
    for (int i = 0; i < 40; ++i) {
        daemon.send_to_agent("RequestPinCode", {Value::path(device)});
    }
    // Stuck once its output stops short of the forty lines.
    std::string out;
    do {
        out = agent.out();
        agent.wait_out(out + "P", milliseconds(500));
    } while (agent.out() != out);
    ASSERT_LT(out.size(), 40 * line.size()) << "the bus never stopped reading the agent";
    agent.signal(SIGTERM);
    // Well before libdbus's default timeout; a flush that waits for the bus
    // would never end.
    EXPECT_EQ(0, agent.wait_exit(milliseconds(10000)));
    EXPECT_EQ("Can't unregister agent\nThe bus did not take the agent's messages within a second\n", agent.err());
}

// The daemon dies with the pairing request unanswered: the bus reports its
// name gone, then answers the request with an error of its own. Before the
// agent's watch is in place (here: a bus that keeps no match rules for it)
// only that error tells. Either way the daemon has left; it refused nothing.
TEST(AgentPairing, DaemonDyingWithTheRequestUnansweredIsADepartureWhicheverIsReadFirst)
{
    for (const char* limit : {"", "  <limit name=\"max_match_rules_per_connection\">0</limit>\n"}) {
        SCOPED_TRACE(*limit ? "no watch" : "watched");
        PrivateBus bus({{}, limit});
        BtDaemon daemon;
        daemon.join();
        daemon.set_answer("CreatePairedDevice", BtDaemon::Answer::Silent);
        Child agent(built_program(agent_program(), {"1234", "00:11:22:33:44:55"}));
        ASSERT_TRUE(daemon.wait_for_call("CreatePairedDevice", bound));
        // Answered once the agent has asked for its watch.
        const Reply ping =
            daemon.call(daemon.agent_owner(), daemon.agent_path(), "org.freedesktop.DBus.Peer", "Ping", {}, bound);
        ASSERT_TRUE(ping.is_empty()) << describe(ping);
        daemon.disconnect();
        EXPECT_EQ(0, agent.wait_exit(bound));
        EXPECT_EQ("Agent has been terminated\n", agent.err());
    }
}

// A stopped bus takes the last call into its socket and answers nothing:
// the agent gives up on it after a second, not after libdbus's timeout.
TEST_F(AgentTest, StopSignalEndsItWithinASecondWhenTheBusIsStopped)
{
    auto agent = start({"1234"});
    ASSERT_TRUE(wait_serving());
    bus.signal(SIGSTOP);
    agent->signal(SIGTERM);
    const int status = agent->wait_exit(milliseconds(10000));
    bus.signal(SIGCONT);
    EXPECT_EQ(0, status);
    EXPECT_EQ("Can't unregister agent\nThe bus did not take the agent's messages within a second\n", agent->err());
}

// The dbus package's own system policy (owning names and method calls
// denied by default) with only the policy files the device and tools
// components install, and one of the test's own.
const char test_policy_text[] = R"(<busconfig>
  <!-- The test's readiness ping of the agent. -->
  <policy user="root">
    <allow send_interface="org.freedesktop.DBus.Peer" send_member="Ping"/>
  </policy>
  <!-- A user who may look adapters up and nothing more. -->
  <policy user="system">
    <allow send_destination="org.corvane" send_interface="org.corvane.Manager"/>
  </policy>
</busconfig>
)";

class StockPolicyBus : public PrivateBus {
public:
    StockPolicyBus()
        : PrivateBus({{{agent_policy_name, agent_policy_text},
                       {daemon_policy_name, daemon_policy_text},
                       {"test.conf", test_policy_text}},
                      ""})
    {
    }
};

// Android's ids, as the sandbox and the test VM have them.
const char* const bluetooth_ids[] = {"1002", "1002"};
const char* const system_ids[] = {"1000", "1000"};
const char* const nobody_ids[] = {"65534", "65534"};

class AgentOnStockPolicy : public AgentOn<StockPolicyBus> {
protected:
    // The agent run as the given user and group, from a copy in the bus's
    // directory (which every user may enter, whatever the build tree's
    // permissions are).
    std::unique_ptr<Child> start_as(const char* const ids[2], const std::vector<std::string>& args)
    {
        const std::string copy = bus.dir() + "/agent";
        if (access(copy.c_str(), X_OK) != 0) {
            std::ifstream in(agent_program(), std::ios::binary);
            std::ofstream(copy, std::ios::binary) << in.rdbuf();
            chmod(copy.c_str(), 0755);
        }
        std::vector<std::string> argv = {ids[0], ids[1]};
        for (const std::string& word : built_program(copy, args)) {
            argv.push_back(word);
        }
        // The thread sanitizer's suppressions are the tests' own, in a tree
        // that user may not read.
        return std::make_unique<Child>(built_program(build_path("tests/run-as"), argv),
                                       std::vector<std::string>{"TSAN_OPTIONS="});
    }
};

TEST_F(AgentOnStockPolicy, AsBluetoothTheAgentServesTheDaemon)
{
    auto agent = start_as(bluetooth_ids, {"0042"});
    ASSERT_TRUE(wait_serving()) << agent->err();
    const std::string dev = device;
    const struct {
        const char* method;
        std::vector<Value> args;
        std::function<bool(const Reply&)> right;
        std::string line;
    } requests[] = {
        {"RequestPinCode", {Value::path(dev)}, [](const Reply& r) { return r.is_string("0042"); },
         "Pincode request for device " + dev + "\n"},
        {"RequestPasskey", {Value::path(dev)}, [](const Reply& r) { return r.is_uint32(42); },
         "Passkey request for device " + dev + "\n"},
        {"RequestConfirmation", {Value::path(dev), Value::uint32(7)}, [](const Reply& r) { return r.is_empty(); },
         "Confirmation request of 7 for device " + dev + "\n"},
        {"Authorize", {Value::path(dev), Value::string("uuid")}, [](const Reply& r) { return r.is_empty(); },
         "Authorizing request for " + dev + "\n"},
        {"Cancel", {}, [](const Reply& r) { return r.is_empty(); }, "Request canceled\n"},
    };
    std::string out;
    for (const auto& request : requests) {
        const Reply r = ask(request.method, request.args);
        EXPECT_TRUE(request.right(r)) << request.method << ": " << describe(r);
        out += request.line;
        EXPECT_EQ(out, agent->out());
    }
    release(*agent);
    EXPECT_EQ("Agent has been released\n", agent->err());

    auto interrupted = start_as(bluetooth_ids, {"1234"});
    ASSERT_TRUE(wait_serving()) << interrupted->err();
    interrupted->signal(SIGINT);
    EXPECT_TRUE(daemon.wait_for_call("UnregisterAgent", bound));
    EXPECT_EQ(0, wait_exit(*interrupted));
    EXPECT_EQ("", interrupted->err());

    auto pairing = start_as(bluetooth_ids, {"--adapter", "hci1", "0000", "00:11:22:33:44:55"});
    ASSERT_TRUE(wait_serving("CreatePairedDevice")) << pairing->err();
    Reply r = ask("RequestPinCode", {Value::path(dev)});
    EXPECT_TRUE(r.is_string("0000")) << describe(r);
    r = ask("Release");
    EXPECT_TRUE(r.is_empty()) << describe(r);
    EXPECT_EQ(0, wait_exit(*pairing));
    EXPECT_EQ(1u, daemon.count("UnregisterAgent"));
}

TEST_F(AgentOnStockPolicy, TheBusRefusesUsersThePolicyDoesNotName)
{
    // Nobody may look an adapter up.
    auto stranger = start_as(nobody_ids, {"1234"});
    EXPECT_EQ(1, wait_exit(*stranger));
    const std::string refused = "Can't get default adapter\nRejected send message, ";
    EXPECT_EQ(refused, stranger->err().substr(0, refused.size()));
    EXPECT_TRUE(daemon.calls().empty());

    // A user who may look one up but not pair: the bus's refusal of the
    // pairing request ends the agent as the daemon's would.
    auto unpaired = start_as(system_ids, {"1234", "00:11:22:33:44:55"});
    EXPECT_EQ(1, wait_exit(*unpaired));
    const std::string unpaired_err = "Can't create paired device\nRejected send message, ";
    EXPECT_EQ(unpaired_err, unpaired->err().substr(0, unpaired_err.size()));
    EXPECT_EQ(1u, daemon.count("DefaultAdapter"));
    EXPECT_EQ(0u, daemon.count("CreatePairedDevice"));
}
