// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "btdaemon.h"

#include <stdlib.h>

#include <stdexcept>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The three interface names the simulated daemon deals in: serve routes calls on the first two,
// and every call it makes to a registered agent uses the third.
const char manager_interface[] = "org.corvane.Manager";
const char adapter_interface[] = "org.corvane.Adapter";
const char agent_interface[] = "org.corvane.Agent";

// Turns each argument of message into a Value tagged with its D-Bus type code. Strings, paths and
// signatures keep their text, and 32-bit integers and booleans become decimal or true/false text.
// Any other type, such as an array or variant, is kept with its code and empty text, so the count
// and positions of the values still match the message.
std::vector<Value> read_values(DBusMessage* message)
{
    std::vector<Value> values;
    DBusMessageIter it;
    // A message without arguments gives an empty vector, since iter_init returns false then.
    if (!dbus_message_iter_init(message, &it)) {
        return values;
    }
    do {
        Value v;
        v.type = char(dbus_message_iter_get_arg_type(&it));
        switch (v.type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE: {
            const char* s;
            dbus_message_iter_get_basic(&it, &s);
            v.text = s;
            break;
        }
        case DBUS_TYPE_UINT32: {
            dbus_uint32_t n;
            dbus_message_iter_get_basic(&it, &n);
            v.text = std::to_string(n);
            break;
        }
        case DBUS_TYPE_INT32: {
            dbus_int32_t n;
            dbus_message_iter_get_basic(&it, &n);
            v.text = std::to_string(n);
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            dbus_bool_t b;
            dbus_message_iter_get_basic(&it, &b);
            v.text = b ? "true" : "false";
            break;
        }
        default:
            break;
        }
        values.push_back(v);
    } while (dbus_message_iter_next(&it));
    return values;
}

// False when a value can't be put in a message of its type (such as an
// invalid object path), which libdbus would otherwise treat as fatal.
bool append_values(DBusMessage* message, const std::vector<Value>& values)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(message, &it);
    for (const Value& v : values) {
        bool ok = false;
        switch (v.type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH: {
            if (v.type == DBUS_TYPE_OBJECT_PATH && !dbus_validate_path(v.text.c_str(), nullptr)) {
                return false;
            }
            // Object paths that passed the check above are plain ASCII already, so this test only
            // ever rejects plain strings.
            if (!dbus_validate_utf8(v.text.c_str(), nullptr)) {
                return false;
            }
            // append_basic takes the address of a const char* for string types, not the pointer
            // itself, hence the local.
            const char* s = v.text.c_str();
            ok = dbus_message_iter_append_basic(&it, v.type, &s);
            break;
        }
        case DBUS_TYPE_UINT32: {
            // Numbers travel as decimal text and are converted back here: "42" becomes 42.
            const dbus_uint32_t n = dbus_uint32_t(std::stoul(v.text));
            ok = dbus_message_iter_append_basic(&it, v.type, &n);
            break;
        }
        case DBUS_TYPE_INT32: {
            const dbus_int32_t n = dbus_int32_t(std::stol(v.text));
            ok = dbus_message_iter_append_basic(&it, v.type, &n);
            break;
        }
        // Every other type code, booleans and signatures included, makes the whole append fail, so
        // values read back with such types can't be sent again unchanged.
        default:
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// libdbus getters give null for absent fields, and std::string can't be built from null.
std::string text_or_empty(const char* s)
{
    return s ? s : "";
}

// A device's object path below its adapter, from its address.
std::string device_path(const std::string& adapter_path, const std::string& address)
{
    // Example: adapter "/a/hci0" and address "00:11:AA" give "/a/hci0/dev_00_11_AA". Every
    // character but an ASCII letter or digit becomes '_', so the added element is always a legal
    // path element; an empty address gives ".../dev_".
    std::string path = adapter_path + "/dev_";
    for (char c : address) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        path += plain ? c : '_';
    }
    return path;
}

// Notes, as its answer arrives, where a pipelined call stood in the batch.
struct Arrival {
    // Not owned: it is the vector the caller handed to call_agent_pipelined.
    std::vector<size_t>* order;
    size_t index;
};

// Run by libdbus as a pipelined call completes, from inside pump's dispatch. Example: answers to
// calls 0, 1 and 2 arriving as 2, 0, 1 leave order holding 2, 0, 1.
void note_arrival(DBusPendingCall*, void* data)
{
    const Arrival* a = static_cast<const Arrival*>(data);
    a->order->push_back(a->index);
}

// Given to libdbus as the Arrival's free function, so each Arrival goes when its pending call lets
// go of it.
void free_arrival(void* data)
{
    delete static_cast<Arrival*>(data);
}

}  // namespace

// Opens a private connection, which the caller must close and then unref itself, as disconnect
// does. On failure error is filled and null is returned.
DBusConnection* open_system_bus(DBusError* error)
{
    // libdbus reads the bus's address once per process; read it each time,
    // since tests start a fresh bus for every case.
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    DBusConnection* connection =
        dbus_connection_open_private(address ? address : "unix:path=/var/run/dbus/system_bus_socket", error);
    if (!connection) {
        return nullptr;
    }
    // A bus that goes away must not end the whole process.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Registration gives the connection its unique name. On failure the half-open connection is
    // closed before its last unref, as private connections require.
    if (!dbus_bus_register(connection, error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

// Parses a word "type:text" such as "u:42" or "s:hi". Only s, o, u and i are taken, and "s:" gives
// an empty string. Number text that stoul or stoi can't read, such as "u:x", throws inside and
// becomes nullopt. An "o:" word isn't checked as a path here; append_values does that when it is
// sent.
std::optional<Value> Value::parse(const std::string& word)
{
    if (word.size() < 2 || word[1] != ':') {
        return std::nullopt;
    }
    Value v{word[0], word.substr(2)};
    try {
        switch (v.type) {
        case 's':
        case 'o':
            return v;
        case 'u':
            return uint32(uint32_t(std::stoul(v.text)));
        case 'i':
            return int32(std::stoi(v.text));
        default:
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// String-like values are quoted so empty or spaced text stays visible: s "a b", but u 42.
std::string describe(const Value& value)
{
    if (value.type == 's' || value.type == 'o' || value.type == 'g') {
        return std::string(1, value.type) + " \"" + value.text + "\"";
    }
    return std::string(1, value.type) + " " + value.text;
}

std::string describe(const std::vector<Value>& values)
{
    std::string text;
    for (const Value& v : values) {
        text += (text.empty() ? "" : ", ") + describe(v);
    }
    return text;
}

// Example: member Pair with args s "x" and u 1 from :1.5 gives Pair(s "x", u 1) from :1.5.
std::string describe(const Call& call)
{
    return call.member + "(" + describe(call.args) + ") from " + call.sender;
}

// A lone string or uint32 return is named with its type written out; other returns list their
// values.
std::string describe(const Reply& reply)
{
    switch (reply.kind) {
    case Reply::NoReply:
        return "no reply";
    case Reply::NoAgent:
        return "no agent registered";
    case Reply::Error:
        return "error " + reply.error_name + " \"" + reply.error_message + "\"";
    case Reply::Return:
        break;
    }
    if (reply.values.empty()) {
        return "empty return";
    }
    if (reply.values.size() == 1 && reply.values[0].type == 's') {
        return "string \"" + reply.values[0].text + "\"";
    }
    if (reply.values.size() == 1 && reply.values[0].type == 'u') {
        return "uint32 " + reply.values[0].text;
    }
    return "return (" + describe(reply.values) + ")";
}

BtDaemon::BtDaemon(std::vector<Adapter> adapters) : adapters_(std::move(adapters))
{
}

BtDaemon::~BtDaemon()
{
    disconnect();
}

// Does nothing while connected. The filter gets this as its user data and sends every incoming
// method call to serve, so this object must stay in place while the connection lives.
void BtDaemon::connect()
{
    if (connection_) {
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    connection_ = open_system_bus(&error);
    if (!connection_) {
        const std::string text = text_or_empty(error.message);
        // The message text is copied out before dbus_error_free releases it.
        dbus_error_free(&error);
        throw std::runtime_error("simulated daemon can't connect: " + text);
    }
    dbus_connection_add_filter(connection_, &BtDaemon::filter, this, nullptr);
}

// Connects if needed, then asks for bus_name without queueing, so the request fails at once when
// another connection holds it. Already owning the name counts as success, so join can be repeated.
void BtDaemon::join()
{
    connect();
    DBusError error;
    dbus_error_init(&error);
    const int result = dbus_bus_request_name(connection_, bus_name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    // A refused request without queueing comes back as EXISTS with no error set, so the text in
    // the exception is empty then.
    if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && result != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        const std::string text = text_or_empty(error.message);
        dbus_error_free(&error);
        throw std::runtime_error(std::string("simulated daemon can't own ") + bus_name + ": " + text);
    }
}

// Any error is ignored, and without a connection there is nothing to release.
void BtDaemon::release_name()
{
    if (connection_) {
        dbus_bus_release_name(connection_, bus_name, nullptr);
    }
}

// Private connections must be closed before their last unref; the null check lets the destructor
// repeat the call harmlessly.
void BtDaemon::disconnect()
{
    if (connection_) {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
}

std::string BtDaemon::unique_name() const
{
    return connection_ ? text_or_empty(dbus_bus_get_unique_name(connection_)) : "";
}

// Messages already queued, such as ones read while dbus_bus_request_name waited, are dispatched
// first so read_write doesn't sit out the timeout with work pending. What read_write brought in is
// dispatched afterwards. In this file dispatch happens only here, so serve and note_arrival run
// from inside pump.
void BtDaemon::pump(milliseconds timeout)
{
    if (!connection_) {
        return;
    }
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    dbus_connection_read_write(connection_, int(timeout.count()));
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

// Counts every recorded call with this member, whatever its path, interface or sender.
size_t BtDaemon::count(const std::string& member) const
{
    size_t n = 0;
    for (const Call& c : calls_) {
        n += c.member == member;
    }
    return n;
}

// Returns the nth call with member, counting from 1 over every call recorded so far, earlier steps
// included. nth 0 never matches, since ++seen is at least 1, so it waits out the timeout and
// returns nullopt.
std::optional<Call> BtDaemon::wait_for_call(const std::string& member, milliseconds timeout, size_t nth)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t seen = 0;
        for (const Call& c : calls_) {
            if (c.member == member && ++seen == nth) {
                return c;
            }
        }
        // Example: with 250 ms left the pumps last at most 100, 100 and 50 ms.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !connection_) {
            return std::nullopt;
        }
        pump(std::min(left, milliseconds(100)));
    }
}

// Without a registered agent nothing is sent and a NoAgent reply comes back.
Reply BtDaemon::call_agent(const std::string& method, const std::vector<Value>& args, milliseconds timeout)
{
    if (agent_owner_.empty()) {
        return Reply{Reply::NoAgent, {}, {}, {}};
    }
    return call(agent_owner_, agent_path_, agent_interface, method, args, timeout);
}

// The call is flushed onto the wire, then its pending reply is cancelled so any answer is dropped.
// Unlike call_agent, having no agent throws.
void BtDaemon::send_to_agent(const std::string& method, const std::vector<Value>& args)
{
    if (agent_owner_.empty()) {
        throw std::runtime_error("no agent registered");
    }
    DBusPendingCall* pending = send_call(agent_owner_, agent_path_, agent_interface, method, args);
    dbus_connection_flush(connection_);
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
}

// The deadline is kept here, since send_call sets no libdbus timeout. Each pump lasts 1 to 100 ms,
// so a remainder under one millisecond still pumps 1 ms instead of 0. A call still open when the
// loop ends is cancelled by take_reply and yields the default Reply.
Reply BtDaemon::call(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& method, const std::vector<Value>& args, milliseconds timeout)
{
    DBusPendingCall* pending = send_call(destination, path, interface, method, args);
    const auto deadline = Clock::now() + timeout;
    while (!dbus_pending_call_get_completed(pending) && Clock::now() < deadline && connection_) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pump(std::max(milliseconds(1), std::min(left, milliseconds(100))));
    }
    return take_reply(pending);
}

// Sends every call before waiting for any, so the agent receives them back to back. Replies come
// back in batch order whatever order they arrived in, while order, if given, records the arrival
// order. idle runs after each 20 ms pump, so the caller can act while answers are outstanding.
std::vector<Reply> BtDaemon::call_agent_pipelined(const std::vector<std::pair<std::string, std::vector<Value>>>& calls,
                                                  milliseconds timeout, std::vector<size_t>* order,
                                                  const std::function<void()>& idle)
{
    if (agent_owner_.empty()) {
        return std::vector<Reply>(calls.size(), Reply{Reply::NoAgent, {}, {}, {}});
    }
    std::vector<DBusPendingCall*> pending;
    for (size_t i = 0; i < calls.size(); ++i) {
        pending.push_back(send_call(agent_owner_, agent_path_, agent_interface, calls[i].first, calls[i].second));
        if (order) {
            // Each Arrival is owned by its pending call from here on.
            dbus_pending_call_set_notify(pending.back(), note_arrival, new Arrival{order, i}, free_arrival);
        }
    }
    const auto deadline = Clock::now() + timeout;
    const auto all_done = [&pending] {
        for (DBusPendingCall* p : pending) {
            if (!dbus_pending_call_get_completed(p)) {
                return false;
            }
        }
        return true;
    };
    while (!all_done() && Clock::now() < deadline && connection_) {
        pump(milliseconds(20));
        if (idle) {
            idle();
        }
    }
    std::vector<Reply> replies;
    for (DBusPendingCall* p : pending) {
        replies.push_back(take_reply(p));
    }
    return replies;
}

// Names are checked first because libdbus treats an invalid destination, path, interface or member
// as a fatal error. The infinite timeout leaves the deadline to the caller, who must hand the
// returned pending call to take_reply or cancel and unref it.
DBusPendingCall* BtDaemon::send_call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& method,
                                     const std::vector<Value>& args)
{
    if (!connection_) {
        throw std::runtime_error("simulated daemon is not on the bus");
    }
    if (!dbus_validate_bus_name(destination.c_str(), nullptr) || !dbus_validate_path(path.c_str(), nullptr) ||
        !dbus_validate_interface(interface.c_str(), nullptr) || !dbus_validate_member(method.c_str(), nullptr)) {
        throw std::invalid_argument("not a valid call: " + destination + " " + path + " " + interface + "." + method);
    }
    DBusMessage* message =
        dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), method.c_str());
    if (!message) {
        throw std::runtime_error("can't build a call of " + method);
    }
    if (!append_values(message, args)) {
        dbus_message_unref(message);
        throw std::invalid_argument("can't put the arguments of " + method + " into a message");
    }
    DBusPendingCall* pending = nullptr;
    const bool sent = dbus_connection_send_with_reply(connection_, message, &pending, DBUS_TIMEOUT_INFINITE);
    dbus_message_unref(message);
    if (!sent || !pending) {
        throw std::runtime_error("can't send " + method);
    }
    return pending;
}

// Consumes pending: it steals the reply if one is complete, otherwise cancels the call so a late
// answer is dropped, then unrefs it either way. An error keeps its name and first string argument;
// any other reply becomes a Return holding all its arguments.
Reply BtDaemon::take_reply(DBusPendingCall* pending)
{
    Reply reply;
    DBusMessage* answer = dbus_pending_call_get_completed(pending) ? dbus_pending_call_steal_reply(pending) : nullptr;
    if (!answer) {
        dbus_pending_call_cancel(pending);
    }
    dbus_pending_call_unref(pending);
    if (!answer) {
        return reply;
    }
    if (dbus_message_get_type(answer) == DBUS_MESSAGE_TYPE_ERROR) {
        reply.kind = Reply::Error;
        reply.error_name = text_or_empty(dbus_message_get_error_name(answer));
        const std::vector<Value> text = read_values(answer);
        // An error whose first argument isn't a string gets an empty message.
        reply.error_message = !text.empty() && text[0].type == 's' ? text[0].text : "";
    } else {
        reply.kind = Reply::Return;
        reply.values = read_values(answer);
    }
    dbus_message_unref(answer);
    return reply;
}

// Signals, replies and errors pass on unhandled; every method call is answered by serve, whatever
// its target.
DBusHandlerResult BtDaemon::filter(DBusConnection*, DBusMessage* message, void* self)
{
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static_cast<BtDaemon*>(self)->serve(message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// A member with no configured answer is treated as Normal.
BtDaemon::Answer BtDaemon::answer_for(const std::string& member) const
{
    const auto it = answers_.find(member);
    return it == answers_.end() ? Answer::Normal : it->second;
}

// Takes ownership of reply and ignores null. Flushing at once puts the answer on the wire before
// the next pump waits.
void BtDaemon::send(DBusMessage* reply)
{
    if (reply) {
        dbus_connection_send(connection_, reply, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(reply);
    }
}

// Every incoming call is recorded and shown to observer_ before routing, so bad or unknown calls
// are seen by count and wait_for_call too. Path "/" on the manager interface goes to
// serve_manager, an adapter's own path on the adapter interface goes to serve_adapter, and the
// rest get UnknownMethod.
void BtDaemon::serve(DBusMessage* message)
{
    Call call{text_or_empty(dbus_message_get_sender(message)), text_or_empty(dbus_message_get_path(message)),
              text_or_empty(dbus_message_get_interface(message)), text_or_empty(dbus_message_get_member(message)),
              read_values(message)};
    calls_.push_back(call);
    if (observer_) {
        observer_(call);
    }
    if (call.path == "/" && call.interface == manager_interface) {
        serve_manager(message, call);
        return;
    }
    for (const Adapter& adapter : adapters_) {
        if (call.path == adapter.path && call.interface == adapter_interface) {
            serve_adapter(message, call, adapter);
            return;
        }
    }
    send(dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, ("No method " + call.member).c_str()));
}

// Argument checks come before answer_for, so a malformed call always gets InvalidArgs, even for a
// member set to Silent. FindAdapter matches an adapter's id or path, and when several match the
// last in the list wins. Then Silent sends nothing, Refuse the configured error, no match
// no_adapter_error; otherwise the adapter path is returned, as a string instead of a path under
// WrongType.
void BtDaemon::serve_manager(DBusMessage* message, const Call& call)
{
    const Adapter* found = nullptr;
    if (call.member == "DefaultAdapter" && call.args.empty()) {
        found = adapters_.empty() ? nullptr : &adapters_[0];
    } else if (call.member == "FindAdapter" && call.args.size() == 1 && call.args[0].type == 's') {
        for (const Adapter& adapter : adapters_) {
            if (adapter.id == call.args[0].text || adapter.path == call.args[0].text) {
                found = &adapter;
            }
        }
    } else {
        send(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, ("Bad call of " + call.member).c_str()));
        return;
    }
    const Answer answer = answer_for(call.member);
    if (answer == Answer::Silent) {
        return;
    }
    if (answer == Answer::Refuse) {
        send(dbus_message_new_error(message, refused_error, refused_text));
        return;
    }
    if (!found) {
        send(dbus_message_new_error(message, no_adapter_error, no_adapter_text));
        return;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    append_values(reply, {answer == Answer::WrongType ? Value::string(found->path) : Value::path(found->path)});
    send(reply);
}

// types joins the arguments' type codes and compares them with a signature: "os" means an object
// path, then a string. The agent record changes before answer_for, so a Silent or Refuse answer
// still registers or clears the agent.
void BtDaemon::serve_adapter(DBusMessage* message, const Call& call, const Adapter& adapter)
{
    const auto types = [&call](const std::string& wanted) {
        std::string got;
        for (const Value& v : call.args) {
            got += v.type;
        }
        return got == wanted;
    };
    std::vector<Value> result;
    if (call.member == "RegisterAgent" && types("os")) {
        agent_owner_ = call.sender;
        agent_path_ = call.args[0].text;
    } else if (call.member == "UnregisterAgent" && types("o")) {
        // An unregister from another sender or for another path leaves the agent in place yet is
        // still answered as if it worked.
        if (call.sender == agent_owner_ && call.args[0].text == agent_path_) {
            agent_owner_.clear();
            agent_path_.clear();
        }
    } else if (call.member == "CreatePairedDevice" && types("sos")) {
        agent_owner_ = call.sender;
        agent_path_ = call.args[1].text;
        result.push_back(Value::path(device_path(adapter.path, call.args[0].text)));
    } else {
        send(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, ("Bad call of " + call.member).c_str()));
        return;
    }
    switch (answer_for(call.member)) {
    case Answer::Silent:
        return;
    case Answer::Refuse:
        send(dbus_message_new_error(message, refused_error, refused_text));
        return;
    // WrongType swaps in a string result, even for members whose normal reply is empty.
    case Answer::WrongType:
        result = {Value::string("unexpected")};
        break;
    case Answer::Normal:
        break;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    append_values(reply, result);
    send(reply);
}

}  // namespace sim
