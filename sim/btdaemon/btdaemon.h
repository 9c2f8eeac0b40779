// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A simulated Bluetooth daemon on the bus given by DBUS_SYSTEM_BUS_ADDRESS:
// it owns "org.corvane", serves the manager at "/" and its adapters, records
// every call it receives, and calls the registered agent on demand.
//
// Single-threaded: nothing happens unless pump(), wait_for_call() or
// call_agent() runs, and those serve incoming calls while they wait.
#ifndef BRELT_SIM_BTDAEMON_H
#define BRELT_SIM_BTDAEMON_H

#include <dbus/dbus.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using std::chrono::milliseconds;

// One message argument: its D-Bus type code and its value as text
// (numbers in decimal). Types without a text form carry an empty text.
struct Value {
    char type = 's';
    std::string text;

    static Value string(const std::string& s) { return {'s', s}; }
    static Value path(const std::string& s) { return {'o', s}; }
    static Value uint32(uint32_t n) { return {'u', std::to_string(n)}; }
    static Value int32(int32_t n) { return {'i', std::to_string(n)}; }
    // "TYPE:VALUE" as a person types it, e.g. "o:/org/corvane/hci0".
    static std::optional<Value> parse(const std::string& word);

    bool operator==(const Value& o) const { return type == o.type && text == o.text; }
};

// 's "text"', 'o "/path"', 'u 42'.
std::string describe(const Value& value);
// Arguments separated by ", ".
std::string describe(const std::vector<Value>& values);

struct Call {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

// "Member(args) from sender".
std::string describe(const Call& call);

// What came back from a call to the agent.
struct Reply {
    enum Kind { NoReply, Return, Error, NoAgent };
    Kind kind = NoReply;
    std::vector<Value> values;  // Return
    std::string error_name;     // Error
    std::string error_message;  // Error

    bool is_string(const std::string& s) const { return kind == Return && values == std::vector<Value>{Value::string(s)}; }
    bool is_uint32(uint32_t n) const { return kind == Return && values == std::vector<Value>{Value::uint32(n)}; }
    bool is_empty() const { return kind == Return && values.empty(); }
    bool is_error(const std::string& name) const { return kind == Error && error_name == name; }
};

// 'string "1234"', 'uint32 42', "empty return", 'error NAME "text"',
// "no reply", "no agent registered".
std::string describe(const Reply& reply);

// A private connection to the bus of DBUS_SYSTEM_BUS_ADDRESS, registered
// with the bus, that does not end the process when the bus goes away.
// NULL with the error set when that fails.
DBusConnection* open_system_bus(DBusError* error);

struct Adapter {
    std::string id;
    std::string path;
};

class BtDaemon {
public:
    static constexpr const char* bus_name = "org.corvane";
    static constexpr const char* no_adapter_error = "org.corvane.Error.NoSuchAdapter";
    static constexpr const char* no_adapter_text = "No such adapter";
    static constexpr const char* refused_error = "org.corvane.Error.Failed";
    static constexpr const char* refused_text = "Refused by the simulated daemon";

    // How the daemon answers one of the manager's or adapters' methods.
    enum class Answer {
        Normal,
        Silent,     // never answers: the caller waits
        Refuse,     // answers refused_error
        WrongType,  // answers a string where an object path or nothing belongs
    };

    // The first adapter is the default one; with none, DefaultAdapter fails.
    explicit BtDaemon(std::vector<Adapter> adapters = {{"hci0", "/org/corvane/hci0"}});
    ~BtDaemon();
    BtDaemon(const BtDaemon&) = delete;
    BtDaemon& operator=(const BtDaemon&) = delete;

    // Connects to the bus (if not connected) without taking the bus name:
    // a peer like any other. Throws std::runtime_error when that fails.
    void connect();
    // Connects to the bus (if not connected) and takes the bus name.
    // Throws std::runtime_error when either fails.
    void join();
    // Gives the bus name up but stays connected.
    void release_name();
    // Leaves the bus altogether; callers still waiting for an answer get an
    // error from the bus.
    void disconnect();
    bool connected() const { return connection_ != nullptr; }
    std::string unique_name() const;

    void set_answer(const std::string& member, Answer answer) { answers_[member] = answer; }
    // Called for every call received, after it is recorded.
    void on_call(std::function<void(const Call&)> observer) { observer_ = std::move(observer); }

    // Serves what arrives within timeout.
    void pump(milliseconds timeout);
    // Serves calls until the nth call of member has arrived; returns it, or
    // nothing on timeout.
    std::optional<Call> wait_for_call(const std::string& member, milliseconds timeout, size_t nth = 1);
    const std::vector<Call>& calls() const { return calls_; }
    size_t count(const std::string& member) const;

    // The agent named by the last RegisterAgent or CreatePairedDevice (and
    // not unregistered since): its bus name and object path.
    const std::string& agent_owner() const { return agent_owner_; }
    const std::string& agent_path() const { return agent_path_; }

    // Calls a method of "org.corvane.Agent" on the registered agent and serves
    // incoming calls until the answer comes or the timeout passes.
    Reply call_agent(const std::string& method, const std::vector<Value>& args,
                     milliseconds timeout = milliseconds(10000));
    // Sends a call to the registered agent and reads nothing: its answer
    // waits at the bus, counted against the agent there, until the daemon
    // reads again (and then drops it).
    void send_to_agent(const std::string& method, const std::vector<Value>& args);
    // The same to any destination, path and interface.
    Reply call(const std::string& destination, const std::string& path, const std::string& interface,
               const std::string& method, const std::vector<Value>& args, milliseconds timeout);
    // Sends all the calls to the registered agent at once, before any answer
    // is awaited, then serves incoming calls until every one is answered or
    // the timeout passes. The replies are in the calls' order; order, if
    // given, receives the calls' indexes in the order their answers arrived.
    // idle runs between rounds of waiting (to drain the agent's output, say).
    std::vector<Reply> call_agent_pipelined(const std::vector<std::pair<std::string, std::vector<Value>>>& calls,
                                            milliseconds timeout, std::vector<size_t>* order = nullptr,
                                            const std::function<void()>& idle = {});

private:
    DBusPendingCall* send_call(const std::string& destination, const std::string& path, const std::string& interface,
                               const std::string& method, const std::vector<Value>& args);
    static Reply take_reply(DBusPendingCall* pending);
    static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* self);
    void serve(DBusMessage* message);
    void serve_manager(DBusMessage* message, const Call& call);
    void serve_adapter(DBusMessage* message, const Call& call, const Adapter& adapter);
    void send(DBusMessage* reply);
    Answer answer_for(const std::string& member) const;

    std::vector<Adapter> adapters_;
    DBusConnection* connection_ = nullptr;
    std::vector<Call> calls_;
    std::map<std::string, Answer> answers_;
    std::function<void(const Call&)> observer_;
    std::string agent_owner_;
    std::string agent_path_;
};

}  // namespace sim

#endif
