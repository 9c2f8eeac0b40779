// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The agent's message handling: arbitrary D-Bus messages, demarshalled from
// raw bytes or built from fuzzed names, signatures and values, are sent by a
// peer through a private bus to a second connection, which hands each one it
// receives to stranger_call_filter, daemon_watch_filter and
// handle_agent_call as the main loop's dispatch would. The peer plays the
// daemon, or a stranger whose every call goes unanswered. Checked for every
// message: the handlers' results, that only the daemon's "Release" and the
// bus's report of the daemon's departure set agent_ended, and that the peer
// gets exactly the answers due, each well formed.
//
// Input: one byte of flags (reject, stop_signalled, no passkey, the peer a
// stranger), the passkey's length and text, then messages (see
// next_message).
#include <ctype.h>
#include <string.h>

#include <dbus/dbus.h>

#include <string>
#include <vector>

#include "agent.h"
#include "bus.h"
#include "fuzz_support.h"
#include "sens_channel.h"

using namespace testing_support;
using fuzz_support::ByteReader;

namespace {

const char kAgentInterface[] = "org.corvane.Agent";
const char kFenceInterface[] = "org.brelt.Fuzz";
// Unique names that no connection on the bus holds: the sender of what is
// handed to the handlers without the bus, and the daemon when the peer is a
// stranger.
const char kNobody[] = ":0.0";
const char kAbsentDaemon[] = ":0.1";
// How long a message may take through the bus before the run counts as hung.
const int kBoundMs = 10000;

struct Bus {
    // Calls left unanswered (strangers') expire at the bus instead of
    // filling the peer's allowance of pending calls.
    PrivateBus bus{{{}, "  <limit name=\"reply_timeout\">1000</limit>\n"}};
    BusClient agent;
    BusClient peer;
};

Bus* bus;

// Owns a message reference.
class Message {
public:
    explicit Message(DBusMessage* m = nullptr) : m_(m) {}
    ~Message()
    {
        if (m_) {
            dbus_message_unref(m_);
        }
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    DBusMessage* get() const { return m_; }

private:
    DBusMessage* m_;
};

// What the peer must receive for one message the agent handled.
struct Answer {
    dbus_uint32_t replyTo;
    enum { None, Rejected, PinCode, Passkey, Empty } kind;
};

bool from(DBusMessage* m, const char* name)
{
    const char* sender = dbus_message_get_sender(m);
    return sender && strcmp(sender, name) == 0;
}

bool from_daemon(DBusMessage* m)
{
    return from(m, daemon_unique_name);
}

// The bus stamps the sender of what it passes on, so a signal of its own
// can only be handed over directly.
bool bus_signal(DBusMessage* m)
{
    return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL && from(m, DBUS_SERVICE_DBUS);
}

bool is_call(DBusMessage* m, const char* member)
{
    // libdbus lets a call without an interface match any interface.
    const char* interface = dbus_message_get_interface(m);
    const char* name = dbus_message_get_member(m);
    return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL && name && strcmp(name, member) == 0 &&
           (!interface || strcmp(interface, kAgentInterface) == 0);
}

bool has_args(DBusMessage* m, const std::vector<int>& types)
{
    DBusMessageIter it;
    if (!dbus_message_iter_init(m, &it)) {
        return types.empty();
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (dbus_message_iter_get_arg_type(&it) != types[i]) {
            return false;
        }
        if (i + 1 < types.size() && !dbus_message_iter_next(&it)) {
            return false;
        }
    }
    return true;
}

// The daemon's name gone, or passed to any other owner.
bool is_departure(DBusMessage* m)
{
    const char* name;
    const char* oldOwner;
    const char* newOwner;
    return from(m, DBUS_SERVICE_DBUS) && dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
           has_args(m, {DBUS_TYPE_STRING, DBUS_TYPE_STRING, DBUS_TYPE_STRING}) &&
           dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                                 &newOwner, DBUS_TYPE_INVALID) &&
           strcmp(name, "org.corvane") == 0 && strcmp(newOwner, daemon_unique_name) != 0;
}

bool is_strangers_call(DBusMessage* m)
{
    return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL && !from_daemon(m);
}

// The daemon's Ping, which the agent answers in place of libdbus.
bool is_daemons_ping(DBusMessage* m)
{
    return dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL && from_daemon(m) &&
           dbus_message_has_interface(m, DBUS_INTERFACE_PEER) && dbus_message_has_member(m, "Ping");
}

// The answer the handlers owe a message they take, if any (kind None for a
// stranger's call, taken unanswered); false when they take none.
bool answer_due(DBusMessage* m, Answer* a)
{
    a->replyTo = dbus_message_get_serial(m);
    if (is_strangers_call(m)) {
        a->kind = Answer::None;
        return true;
    }
    if (is_daemons_ping(m)) {
        a->kind = Answer::Empty;
        return true;
    }
    struct Row {
        const char* member;
        std::vector<int> args;
        bool needsPasskey;
        decltype(Answer::kind) answer;
    };
    static const Row kRows[] = {
        {"RequestPinCode", {DBUS_TYPE_OBJECT_PATH}, true, Answer::PinCode},
        {"RequestPasskey", {DBUS_TYPE_OBJECT_PATH}, true, Answer::Passkey},
        {"RequestConfirmation", {DBUS_TYPE_OBJECT_PATH, DBUS_TYPE_UINT32}, false, Answer::Empty},
        {"Authorize", {DBUS_TYPE_OBJECT_PATH, DBUS_TYPE_STRING}, false, Answer::Empty},
    };
    for (const Row& row : kRows) {
        if (is_call(m, row.member)) {
            if ((row.needsPasskey && !passkey) || !has_args(m, row.args)) {
                return false;
            }
            a->kind = reject ? Answer::Rejected : row.answer;
            return true;
        }
    }
    a->kind = Answer::Empty;
    return is_call(m, "Cancel") || is_call(m, "Release");
}

// The number a 32-bit strtoul makes of a passkey that starts with a digit
// or with neither a sign nor a space (those are strtoul's own business).
bool plain_number(const char* text, dbus_uint32_t* value)
{
    if (text[0] == '+' || text[0] == '-' || isspace((unsigned char)text[0])) {
        return false;
    }
    unsigned long long v = 0;
    for (size_t i = 0; text[i] >= '0' && text[i] <= '9' && v <= UINT32_MAX; ++i) {
        v = v * 10 + unsigned(text[i] - '0');
    }
    *value = v > UINT32_MAX ? UINT32_MAX : dbus_uint32_t(v);
    return true;
}

void check_answer(DBusMessage* m, const Answer& want)
{
    FUZZ_CHECK(dbus_message_get_reply_serial(m) == want.replyTo);
    const char* destination = dbus_message_get_destination(m);
    FUZZ_CHECK(destination && bus->peer.unique_name() == destination);
    const std::string signature = dbus_message_get_signature(m);
    if (want.kind == Answer::Rejected) {
        const char* text;
        FUZZ_CHECK(dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR);
        FUZZ_CHECK(strcmp(dbus_message_get_error_name(m), "org.corvane.Error.Rejected") == 0);
        FUZZ_CHECK(signature == "s");
        FUZZ_CHECK(dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text[0] == '\0');
        return;
    }
    FUZZ_CHECK(dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN);
    switch (want.kind) {
    case Answer::PinCode: {
        const char* text;
        FUZZ_CHECK(signature == "s");
        FUZZ_CHECK(dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
        FUZZ_CHECK(strcmp(text, passkey) == 0);
        break;
    }
    case Answer::Passkey: {
        dbus_uint32_t got;
        dbus_uint32_t expected;
        FUZZ_CHECK(signature == "u");
        FUZZ_CHECK(dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &got, DBUS_TYPE_INVALID));
        if (plain_number(passkey, &expected)) {
            FUZZ_CHECK_MSG(got == expected, "passkey \"%s\" answered as %u", passkey, got);
        }
        break;
    }
    default:
        FUZZ_CHECK_MSG(signature.empty(), "answer signature \"%s\"", signature.c_str());
        break;
    }
}

bool is_fence(DBusMessage* m)
{
    return dbus_message_is_signal(m, kFenceInterface, "Fence");
}

void send_fence(DBusConnection* from, const std::string& to)
{
    Message fence(dbus_message_new_signal("/fence", kFenceInterface, "Fence"));
    dbus_message_set_destination(fence.get(), to.c_str());
    FUZZ_CHECK(dbus_connection_send(from, fence.get(), nullptr));
    dbus_connection_flush(from);
}

std::string describe(DBusMessage* m)
{
    auto text = [](const char* s) { return std::string(s ? s : "-"); };
    return "type " + std::to_string(dbus_message_get_type(m)) + " path " + text(dbus_message_get_path(m)) +
           " interface " + text(dbus_message_get_interface(m)) + " member " + text(dbus_message_get_member(m)) +
           " signature " + text(dbus_message_get_signature(m));
}

// Pops the next message of c, waiting a bounded time.
DBusMessage* next_incoming(DBusConnection* c, DBusMessage* sent)
{
    for (int waited = 0; waited < kBoundMs; waited += 100) {
        if (DBusMessage* m = dbus_connection_pop_message(c)) {
            return m;
        }
        FUZZ_CHECK_MSG(dbus_connection_read_write(c, 100), "the bus connection was lost after %s",
                       describe(sent).c_str());
    }
    const bool peerConnected = dbus_connection_read_write(bus->peer.get(), 0);
    fuzz_support::fail(__FILE__, __LINE__, "no message within %d ms after %s (peer %s)", kBoundMs,
                       describe(sent).c_str(), peerConnected ? "connected" : "disconnected");
}

const char kUnhandled[] = "org.brelt.Fuzz.Unhandled";

// Runs both handlers on m as the dispatch would, checks their results and
// agent_ended, and notes the answer due. Returns whether the agent answered.
bool handle(DBusMessage* m, std::vector<Answer>& due)
{
    const bool ends = is_departure(m) || (is_call(m, "Release") && from_daemon(m));
    agent_ended = 0;
    DBusHandlerResult result = stranger_call_filter(bus->agent.get(), m, nullptr);
    FUZZ_CHECK_MSG((result == DBUS_HANDLER_RESULT_HANDLED) == (is_strangers_call(m) || is_daemons_ping(m)),
                   "stranger_call_filter returned %d", int(result));
    if (result == DBUS_HANDLER_RESULT_NOT_YET_HANDLED) {
        FUZZ_CHECK(daemon_watch_filter(bus->agent.get(), m, nullptr) == DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
        result = handle_agent_call(bus->agent.get(), m, nullptr);
    }
    Answer a;
    const bool answered = answer_due(m, &a);
    FUZZ_CHECK_MSG(result == (answered ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED),
                   "handle_agent_call returned %d for %s.%s (%s)", int(result),
                   dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "-",
                   dbus_message_get_member(m) ? dbus_message_get_member(m) : "-", dbus_message_get_signature(m));
    FUZZ_CHECK_MSG(agent_ended == (ends ? 1 : 0), "agent_ended is %d", agent_ended);
    if (answered && a.kind != Answer::None && dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        due.push_back(a);
    }
    return answered;
}

// Sends m from the peer through the bus, lets the agent's side handle
// whatever arrives, and checks what comes back to the peer.
void through_bus(DBusMessage* m)
{
    const std::string agentName = bus->agent.unique_name();
    dbus_message_set_destination(m, agentName.c_str());
    // A call the bus was told needs no answer makes the answer unrequested,
    // which the bus refuses to deliver.
    dbus_message_set_no_reply(m, FALSE);
    FUZZ_CHECK(dbus_connection_send(bus->peer.get(), m, nullptr));
    send_fence(bus->peer.get(), agentName);

    std::vector<Answer> due;
    for (;;) {
        Message in(next_incoming(bus->agent.get(), m));
        if (is_fence(in.get())) {
            break;
        }
        // As libdbus's dispatch does for a call no handler took, answer it
        // with an error, so that the bus does not keep it pending.
        if (!handle(in.get(), due) && dbus_message_get_type(in.get()) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            Message error(dbus_message_new_error(in.get(), kUnhandled, ""));
            FUZZ_CHECK(dbus_connection_send(bus->agent.get(), error.get(), nullptr));
        }
    }
    send_fence(bus->agent.get(), bus->peer.unique_name());

    size_t next = 0;
    for (;;) {
        Message in(next_incoming(bus->peer.get(), m));
        if (is_fence(in.get())) {
            break;
        }
        // The bus's own answers (a refused delivery) are not the agent's.
        const char* sender = dbus_message_get_sender(in.get());
        if (dbus_message_get_reply_serial(in.get()) == 0 || !sender || agentName != sender ||
            dbus_message_is_error(in.get(), kUnhandled)) {
            continue;
        }
        FUZZ_CHECK_MSG(next < due.size(), "an answer that was not due (%s)", dbus_message_get_signature(in.get()));
        check_answer(in.get(), due[next++]);
    }
    FUZZ_CHECK_MSG(next == due.size(), "%zu answers missing", due.size() - next);
}

// A message the bus would not pass on (a reply nobody asked for, the
// reserved local interface, descriptors it does not carry) goes to the
// handlers directly, from a sender no connection holds: a call is a
// stranger's, taken unanswered. A signal of the bus itself keeps its
// sender, as the bus delivers it.
void directly(DBusMessage* m)
{
    if (!bus_signal(m)) {
        dbus_message_set_sender(m, kNobody);
    }
    std::vector<Answer> due;
    handle(m, due);
}

std::string text(ByteReader& in, size_t max)
{
    const uint8_t* bytes;
    const size_t n = in.bytes(in.u8() % (max + 1), &bytes);
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// A name of the given kind: one of the usual ones, or fuzzed text where it
// is valid.
std::string pick(ByteReader& in, const std::vector<std::string>& usual, dbus_bool_t (*valid)(const char*, DBusError*))
{
    const uint8_t choice = in.u8();
    if (choice < 192) {
        return usual[choice % usual.size()];
    }
    const std::string t = text(in, 40);
    return valid(t.c_str(), nullptr) && t.size() == strlen(t.c_str()) ? t : usual[0];
}

dbus_bool_t valid_signature(const char* s, DBusError* e)
{
    return dbus_signature_validate(s, e);
}

void append_args(ByteReader& in, DBusMessage* m)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    const int n = in.u8() % 5;
    for (int i = 0; i < n; ++i) {
        switch (in.u8() % 8) {
        case 0: {
            const std::string p = pick(in, {"/org/corvane/hci0/dev_00_11_22_33_44_55", "/"}, dbus_validate_path);
            const char* s = p.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
            break;
        }
        case 1:
        case 2: {
            std::string t = text(in, 64);
            if (!dbus_validate_utf8(t.c_str(), nullptr) || t.size() != strlen(t.c_str())) {
                t = "0000";
            }
            const char* s = t.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
            break;
        }
        case 3: {
            const dbus_uint32_t v = in.le32();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
            break;
        }
        case 4: {
            const dbus_int32_t v = dbus_int32_t(in.le32());
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
            break;
        }
        case 5: {
            const dbus_bool_t v = in.u8() & 1;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v);
            break;
        }
        case 6: {
            const std::string g = pick(in, {"s", "o", "u", "as"}, valid_signature);
            const char* s = g.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_SIGNATURE, &s);
            break;
        }
        default: {
            const uint8_t v = in.u8();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_BYTE, &v);
            break;
        }
        }
    }
}

// One message from the input: either bytes for dbus_message_demarshal
// (mode byte even) or a method call or signal built from fuzzed parts; a
// built signal may come from the bus itself (mode bit 3).
DBusMessage* next_message(ByteReader& in)
{
    const uint8_t mode = in.u8();
    if (mode % 2 == 0) {
        const uint8_t* bytes;
        const size_t n = in.bytes((size_t(in.u8()) << 2) | (mode >> 6), &bytes);
        DBusMessage* raw = dbus_message_demarshal(reinterpret_cast<const char*>(bytes), int(n), nullptr);
        if (!raw) {
            return nullptr;
        }
        // A demarshalled message is locked; its copy can be addressed.
        DBusMessage* copy = dbus_message_copy(raw);
        dbus_message_unref(raw);
        return copy;
    }
    static const std::vector<std::string> kMembers = {
        "RequestPinCode", "RequestPasskey", "RequestConfirmation", "Authorize",
        "Cancel",         "Release",        "NameOwnerChanged",    "RegisterAgent",
    };
    const std::string path = pick(in, {"/org/corvane/agent", "/"}, dbus_validate_path);
    const std::string interface = pick(in, {kAgentInterface, DBUS_INTERFACE_DBUS, "org.corvane.Adapter"},
                                       dbus_validate_interface);
    const std::string member = pick(in, kMembers, dbus_validate_member);
    DBusMessage* m;
    if (mode & 2) {
        m = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
        if (mode & 8) {
            dbus_message_set_sender(m, DBUS_SERVICE_DBUS);
        }
    } else {
        // Calls may come without an interface.
        m = dbus_message_new_method_call(nullptr, path.c_str(), mode & 4 ? nullptr : interface.c_str(),
                                         member.c_str());
    }
    append_args(in, m);
    return m;
}

bool bus_passes(DBusMessage* m)
{
    if (bus_signal(m)) {
        return false;
    }
    const int type = dbus_message_get_type(m);
    const char* interface = dbus_message_get_interface(m);
    const char* path = dbus_message_get_path(m);
    return (type == DBUS_MESSAGE_TYPE_METHOD_CALL || type == DBUS_MESSAGE_TYPE_SIGNAL) &&
           !(interface && strcmp(interface, DBUS_INTERFACE_LOCAL) == 0) &&
           !(path && strcmp(path, DBUS_PATH_LOCAL) == 0) && !dbus_message_contains_unix_fds(m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::start("the bus lives in its private /tmp");
    bus = new Bus;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    const uint8_t flags = in.u8();
    reject = flags & 1;
    stop_signalled = (flags >> 1) & 1;
    std::string key = text(in, 24);
    if (!dbus_validate_utf8(key.c_str(), nullptr) || key.size() != strlen(key.c_str())) {
        // The agent refuses such a passkey at start-up.
        key = "1234";
    }
    free(passkey);
    passkey = flags & 4 ? nullptr : strdup(key.c_str());
    free(daemon_unique_name);
    daemon_unique_name = strdup(flags & 8 ? kAbsentDaemon : bus->peer.unique_name().c_str());

    while (!in.empty()) {
        Message m(next_message(in));
        if (!m.get()) {
            continue;
        }
        if (bus_passes(m.get())) {
            through_bus(m.get());
        } else {
            directly(m.get());
        }
    }
    return 0;
}
