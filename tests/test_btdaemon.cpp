// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The simulated Bluetooth daemon, checked with bare libdbus clients against
// the conversation the agent relies on, so that its mistakes cannot hide the
// agent's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "btdaemon.h"
#include "bus.h"

using namespace testing_support;
using sim::BtDaemon;
using sim::Reply;
using sim::Value;

namespace {

using Clock = std::chrono::steady_clock;
// Tests the simulated Bluetooth daemon by talking to it with bare libdbus clients in the test's
// own thread, so the daemon only makes progress while a helper pumps it. PendingCall sends one
// method call and then alternately pumps the daemon and its own connection until the reply
// arrives. FakeAgent serves an agent object on a separate thread, so the daemon can make blocking
// calls to it from the test thread. A fixture puts a two-adapter daemon on a private bus before
// each test. bound is the longest any single wait may take, here ten seconds.
const milliseconds bound(10000);

// Writes each Value as one basic argument using its type character as the D-Bus type code. uint32
// values are held as text and converted to a number first. Every other type is passed as a C
// string, and libdbus takes a pointer to that char pointer.
void append(DBusMessage* m, const std::vector<Value>& args)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    for (const Value& v : args) {
        if (v.type == 'u') {
            const dbus_uint32_t n = dbus_uint32_t(std::stoul(v.text));
            dbus_message_iter_append_basic(&it, v.type, &n);
        } else {
            const char* s = v.text.c_str();
            dbus_message_iter_append_basic(&it, v.type, &s);
        }
    }
}

// A call from a bare client to the daemon, answered while the daemon is pumped.
class PendingCall {
public:
    // The call has no libdbus timeout, so reply()'s deadline is the only limit on how long it
    // waits. The flush pushes the call out before the daemon is pumped. The message can be
    // released once it is sent, because the connection keeps its own reference.
    PendingCall(BusClient& client, const char* path, const char* interface, const char* member,
                const std::vector<Value>& args = {})
        : connection_(client.get())
    {
        DBusMessage* m = dbus_message_new_method_call(BtDaemon::bus_name, path, interface, member);
        append(m, args);
        dbus_connection_send_with_reply(connection_, m, &pending_, DBUS_TIMEOUT_INFINITE);
        dbus_connection_flush(connection_);
        dbus_message_unref(m);
    }
    ~PendingCall()
    {
        if (reply_) {
            dbus_message_unref(reply_);
        }
        // Cancelling before the unref ends the wait for a reply that never came.
        dbus_pending_call_cancel(pending_);
        dbus_pending_call_unref(pending_);
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // Pumps the daemon until the reply is here; nullptr on timeout.
    DBusMessage* reply(BtDaemon& daemon, milliseconds timeout = bound)
    {
        const auto deadline = Clock::now() + timeout;
        while (!reply_ && Clock::now() < deadline) {
            daemon.pump(milliseconds(10));
            dbus_connection_read_write_dispatch(connection_, 10);
            if (dbus_pending_call_get_completed(pending_)) {
                reply_ = dbus_pending_call_steal_reply(pending_);
            }
        }
        return reply_;
    }

    // Returns "" both on a timeout and on a normal return, so only a non-empty result means an
    // error came back.
    std::string error_name(BtDaemon& daemon)
    {
        DBusMessage* r = reply(daemon);
        return r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR ? dbus_message_get_error_name(r) : "";
    }

    // The reply's signature, or "(error)" / "(none)".
    std::string signature(BtDaemon& daemon)
    {
        DBusMessage* r = reply(daemon);
        if (!r) {
            return "(none)";
        }
        return dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR ? "(error)" : dbus_message_get_signature(r);
    }

    // The first argument of a reply when it is a string or object path.
    std::string first_text(BtDaemon& daemon)
    {
        DBusMessage* r = reply(daemon);
        DBusMessageIter it;
        if (!r || !dbus_message_iter_init(r, &it)) {
            return "";
        }
        const int type = dbus_message_iter_get_arg_type(&it);
        if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) {
            return "";
        }
        const char* s = nullptr;
        dbus_message_iter_get_basic(&it, &s);
        return s;
    }

private:
    DBusConnection* connection_;
    DBusPendingCall* pending_ = nullptr;
    DBusMessage* reply_ = nullptr;
};

// Asks the bus synchronously whether the name has an owner, passing no error object.
bool name_has_owner(BusClient& client, const char* name)
{
    return dbus_bus_name_has_owner(client.get(), name, nullptr);
}

// Waits for the bus to announce that the daemon's name lost its owner (the
// client must have added a match rule for it).
bool wait_name_lost(BusClient& client)
{
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
        dbus_connection_read_write(client.get(), 50);
        while (DBusMessage* m = dbus_connection_pop_message(client.get())) {
            const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
            const bool lost = dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
                              dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                                    &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
                              std::string(name) == BtDaemon::bus_name && *new_owner == '\0';
            dbus_message_unref(m);
            if (lost) {
                return true;
            }
        }
    }
    return false;
}

// An agent object served by a bare client on its own thread, so that the
// daemon can call it from the test's thread. It answers by member.
class FakeAgent {
public:
    static constexpr const char* path = "/test/agent";

    // The handler sits in the vtable's message-function slot. The path is registered before the
    // thread starts so that no call can arrive unhandled. client_ is declared first, so it is
    // built before the thread uses it.
    FakeAgent()
    {
        static const DBusObjectPathVTable vtable = {nullptr, &FakeAgent::handle, nullptr, nullptr, nullptr, nullptr};
        dbus_connection_register_object_path(client_.get(), path, &vtable, this);
        thread_ = std::thread([this] {
            while (!stop_) {
                // The 20 ms timeout makes the loop check stop_ regularly. Without it the
                // destructor's join could block for good.
                dbus_connection_read_write_dispatch(client_.get(), 20);
            }
        });
    }
    // Joins before the members are destroyed, so the thread never dispatches on a dead client_.
    ~FakeAgent()
    {
        stop_ = true;
        thread_.join();
    }

    std::string unique_name() const { return client_.unique_name(); }
    // "Member signature" of each call received, in order.
    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    // Runs on the agent thread while received() may be reading on the test thread, which is why
    // the mutex is needed. A call with no arguments is recorded with a trailing space, as in
    // "Cancel ".
    static DBusHandlerResult handle(DBusConnection* c, DBusMessage* m, void* self)
    {
        FakeAgent* agent = static_cast<FakeAgent*>(self);
        const std::string member = dbus_message_get_member(m);
        {
            std::lock_guard<std::mutex> lock(agent->mutex_);
            agent->received_.push_back(member + " " + dbus_message_get_signature(m));
        }
        DBusMessage* reply = nullptr;
        if (member == "RequestPinCode") {
            reply = dbus_message_new_method_return(m);
            append(reply, {Value::string("0000")});
        } else if (member == "RequestPasskey") {
            reply = dbus_message_new_method_return(m);
            // The largest 32-bit value, so the whole range of the passkey must get through
            // unchanged.
            append(reply, {Value::uint32(4294967295u)});
        } else if (member == "Authorize") {
            reply = dbus_message_new_error(m, "org.corvane.Error.Rejected", "");
        } else if (member == "Cancel") {
            reply = dbus_message_new_method_return(m);
        } else {
            // Claims the message but never replies, so the caller waits until its own timeout. The
            // test uses this to get a NoReply from Release.
            return DBUS_HANDLER_RESULT_HANDLED;  // no answer at all
        }
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    BusClient client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// bus is declared before daemon, so the private bus exists before the daemon and outlives it.
// SetUp has the daemon take its bus name before each test body runs.
class BtDaemonTest : public ::testing::Test {
protected:
    PrivateBus bus;
    BtDaemon daemon{{{"hci0", "/org/corvane/hci0"}, {"hci1", "/org/corvane/hci1"}}};
    void SetUp() override { daemon.join(); }
};

}  // namespace

TEST_F(BtDaemonTest, ManagerFindsAdaptersAndRecordsCallsWithTheirSender)
{
    BusClient client;
    PendingCall dflt(client, "/", "org.corvane.Manager", "DefaultAdapter");
    EXPECT_EQ("o", dflt.signature(daemon));
    EXPECT_EQ("/org/corvane/hci0", dflt.first_text(daemon));

    PendingCall byId(client, "/", "org.corvane.Manager", "FindAdapter", {Value::string("hci1")});
    EXPECT_EQ("o", byId.signature(daemon));
    EXPECT_EQ("/org/corvane/hci1", byId.first_text(daemon));

    PendingCall unknown(client, "/", "org.corvane.Manager", "FindAdapter", {Value::string("hci7")});
    EXPECT_EQ(BtDaemon::no_adapter_error, unknown.error_name(daemon));
    PendingCall badType(client, "/", "org.corvane.Manager", "FindAdapter", {Value::uint32(1)});
    EXPECT_EQ(DBUS_ERROR_INVALID_ARGS, badType.error_name(daemon));

    // Calls that failed are recorded as well: one DefaultAdapter and three FindAdapter calls make
    // four. Index 1 is the FindAdapter for hci1.
    ASSERT_EQ(4u, daemon.calls().size());
    const sim::Call& find = daemon.calls()[1];
    EXPECT_EQ(client.unique_name(), find.sender);
    EXPECT_EQ("/", find.path);
    EXPECT_EQ("org.corvane.Manager", find.interface);
    EXPECT_EQ("FindAdapter", find.member);
    EXPECT_EQ(std::vector<Value>{Value::string("hci1")}, find.args);
    EXPECT_EQ(std::vector<Value>{Value::uint32(1)}, daemon.calls()[3].args);
    // describe shows the member, each argument as its type and quoted text, and the sender.
    EXPECT_EQ("FindAdapter(s \"hci1\") from " + client.unique_name(), sim::describe(find));
}

TEST_F(BtDaemonTest, WithoutAdaptersTheDefaultAdapterIsAnError)
{
    // The fixture's daemon gives up the bus first. Otherwise the bare daemon's join would collide
    // on the name, as the last fixture test shows.
    daemon.disconnect();
    BtDaemon bare{{}};
    bare.join();
    BusClient client;
    PendingCall dflt(client, "/", "org.corvane.Manager", "DefaultAdapter");
    EXPECT_EQ(BtDaemon::no_adapter_error, dflt.error_name(bare));
}

TEST_F(BtDaemonTest, AdapterRegistersAndUnregistersTheAgentAndPairsDevices)
{
    BusClient client;
    PendingCall reg(client, "/org/corvane/hci1", "org.corvane.Adapter", "RegisterAgent",
                    {Value::path("/my/agent"), Value::string("DisplayYesNo")});
    EXPECT_EQ("", reg.signature(daemon));
    EXPECT_EQ(client.unique_name(), daemon.agent_owner());
    EXPECT_EQ("/my/agent", daemon.agent_path());
    // The RegisterAgent call was already answered above, so this wait is expected to find the
    // recorded call without blocking for the full bound.
    const auto seen = daemon.wait_for_call("RegisterAgent", bound);
    ASSERT_TRUE(seen);
    EXPECT_EQ("/org/corvane/hci1", seen->path);
    EXPECT_EQ((std::vector<Value>{Value::path("/my/agent"), Value::string("DisplayYesNo")}), seen->args);

    // The agent is passed as a string instead of an object path, which must be rejected for its
    // type and not just its value.
    PendingCall wrong(client, "/org/corvane/hci1", "org.corvane.Adapter", "RegisterAgent",
                      {Value::string("/my/agent"), Value::string("DisplayYesNo")});
    EXPECT_EQ(DBUS_ERROR_INVALID_ARGS, wrong.error_name(daemon));

    PendingCall unreg(client, "/org/corvane/hci1", "org.corvane.Adapter", "UnregisterAgent",
                      {Value::path("/my/agent")});
    EXPECT_EQ("", unreg.signature(daemon));
    EXPECT_EQ("", daemon.agent_owner());

    PendingCall pair(client, "/org/corvane/hci0", "org.corvane.Adapter", "CreatePairedDevice",
                     {Value::string("00:11:22:33:44:55"), Value::path("/pair/agent"), Value::string("NoInputNoOutput")});
    EXPECT_EQ("o", pair.signature(daemon));
    EXPECT_EQ("/org/corvane/hci0/dev_00_11_22_33_44_55", pair.first_text(daemon));
    // Pairing with an agent path replaces the path that was registered before.
    EXPECT_EQ("/pair/agent", daemon.agent_path());

    PendingCall elsewhere(client, "/org/corvane/hci9", "org.corvane.Adapter", "RegisterAgent",
                          {Value::path("/my/agent"), Value::string("DisplayYesNo")});
    EXPECT_EQ(DBUS_ERROR_UNKNOWN_METHOD, elsewhere.error_name(daemon));
    EXPECT_EQ(1u, daemon.count("UnregisterAgent"));
    // The count includes rejected calls: the good registration, the mistyped one and the one to
    // the unknown adapter make three.
    EXPECT_EQ(3u, daemon.count("RegisterAgent"));
}

TEST_F(BtDaemonTest, AnswersCanBeWithheldRefusedOrMistyped)
{
    BusClient client;
    daemon.set_answer("DefaultAdapter", BtDaemon::Answer::WrongType);
    PendingCall mistyped(client, "/", "org.corvane.Manager", "DefaultAdapter");
    EXPECT_EQ("s", mistyped.signature(daemon));

    daemon.set_answer("RegisterAgent", BtDaemon::Answer::Refuse);
    PendingCall refused(client, "/org/corvane/hci0", "org.corvane.Adapter", "RegisterAgent",
                        {Value::path("/a"), Value::string("DisplayYesNo")});
    EXPECT_EQ(BtDaemon::refused_error, refused.error_name(daemon));

    daemon.set_answer("UnregisterAgent", BtDaemon::Answer::Silent);
    PendingCall silent(client, "/org/corvane/hci0", "org.corvane.Adapter", "UnregisterAgent", {Value::path("/a")});
    ASSERT_TRUE(daemon.wait_for_call("UnregisterAgent", bound));
    // A withheld answer leaves the caller waiting, so after 300 ms there is still no reply.
    EXPECT_EQ(nullptr, silent.reply(daemon, milliseconds(300)));
    // Leaving the bus makes the bus answer for it.
    daemon.disconnect();
    EXPECT_EQ(DBUS_ERROR_NO_REPLY, silent.error_name(daemon));
}

TEST_F(BtDaemonTest, CallsTheRegisteredAgentAndReportsWhatCameBack)
{
    FakeAgent agent;
    // Before anything registers an agent, the daemon has nobody to call.
    EXPECT_EQ(Reply::NoAgent, daemon.call_agent("Cancel", {}).kind);

    BusClient client;
    PendingCall reg(client, "/org/corvane/hci0", "org.corvane.Adapter", "RegisterAgent",
                    {Value::path("/elsewhere"), Value::string("DisplayYesNo")});
    ASSERT_EQ("", reg.signature(daemon));
    // The registration names the caller; point it at the fake agent instead.
    PendingCall pair(client, "/org/corvane/hci0", "org.corvane.Adapter", "CreatePairedDevice",
                     {Value::string("AA"), Value::path(FakeAgent::path), Value::string("DisplayYesNo")});
    ASSERT_EQ("o", pair.signature(daemon));
    ASSERT_EQ(client.unique_name(), daemon.agent_owner());

    // The daemon is pointed at the fake agent's connection and path directly. The recorded
    // agent_owner still belongs to client.
    const Reply pin = daemon.call(agent.unique_name(), FakeAgent::path, "org.corvane.Agent", "RequestPinCode",
                                  {Value::path("/dev")}, bound);
    EXPECT_TRUE(pin.is_string("0000")) << describe(pin);
    EXPECT_EQ("string \"0000\"", describe(pin));
    const Reply passkey = daemon.call(agent.unique_name(), FakeAgent::path, "org.corvane.Agent", "RequestPasskey",
                                      {Value::string("not a path")}, bound);
    EXPECT_TRUE(passkey.is_uint32(4294967295u)) << describe(passkey);
    const Reply cancel =
        daemon.call(agent.unique_name(), FakeAgent::path, "org.corvane.Agent", "Cancel", {}, bound);
    EXPECT_TRUE(cancel.is_empty()) << describe(cancel);
    EXPECT_EQ("empty return", describe(cancel));
    const Reply auth = daemon.call(agent.unique_name(), FakeAgent::path, "org.corvane.Agent", "Authorize",
                                   {Value::path("/dev"), Value::uint32(7)}, bound);
    EXPECT_TRUE(auth.is_error("org.corvane.Error.Rejected")) << describe(auth);
    EXPECT_EQ("", auth.error_message);
    // The fake agent never answers Release, so a short timeout is enough to see NoReply.
    const Reply none = daemon.call(agent.unique_name(), FakeAgent::path, "org.corvane.Agent", "Release", {},
                                   milliseconds(300));
    EXPECT_EQ(Reply::NoReply, none.kind);
    EXPECT_EQ("no reply", describe(none));

    EXPECT_EQ((std::vector<std::string>{"RequestPinCode o", "RequestPasskey s", "Cancel ", "Authorize ou", "Release "}),
              agent.received());
}

TEST_F(BtDaemonTest, LeavesTheBusAndComesBack)
{
    BusClient watcher;
    // Subscribes to NameOwnerChanged so that wait_name_lost has signals to read. name_has_owner
    // needs no subscription.
    dbus_bus_add_match(watcher.get(), "type='signal',member='NameOwnerChanged',arg0='org.corvane'", nullptr);
    ASSERT_TRUE(name_has_owner(watcher, BtDaemon::bus_name));
    // Releasing the name keeps the connection open, and join takes the name again on that same
    // connection.
    daemon.release_name();
    EXPECT_TRUE(wait_name_lost(watcher));
    EXPECT_FALSE(name_has_owner(watcher, BtDaemon::bus_name));
    EXPECT_TRUE(daemon.connected());
    daemon.join();
    EXPECT_TRUE(name_has_owner(watcher, BtDaemon::bus_name));
    daemon.disconnect();
    EXPECT_TRUE(wait_name_lost(watcher));
    EXPECT_FALSE(name_has_owner(watcher, BtDaemon::bus_name));
    daemon.join();
    EXPECT_TRUE(name_has_owner(watcher, BtDaemon::bus_name));

    // The fixture's daemon holds the name here, so a second daemon's join must throw.
    BtDaemon rival;
    EXPECT_THROW(rival.join(), std::runtime_error);
}

// Text is a type letter, a colon and the value. An unknown letter, a non-numeric uint32 or a
// missing colon gives an empty result. "s:" is a valid empty string.
TEST(BtDaemonValues, ParseTypedWordsAsAPersonTypesThem)
{
    EXPECT_EQ(Value::path("/a/b"), *Value::parse("o:/a/b"));
    EXPECT_EQ(Value::uint32(4294967295u), *Value::parse("u:4294967295"));
    EXPECT_EQ(Value::string(""), *Value::parse("s:"));
    EXPECT_FALSE(Value::parse("x:1"));
    EXPECT_FALSE(Value::parse("u:many"));
    EXPECT_FALSE(Value::parse("plain"));
}
