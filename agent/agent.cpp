// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The pairing agent's start-up, command line, calls to the Bluetooth daemon,
// main loop and teardown.
#include "agent.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "brelt_version.h"

// The version and commit the program was built from, for strings(1): the
// command line and its banner stay as they are.
[[gnu::used]] static const char identification[] = BRELT_IDENT;

static const char daemon_name[] = "org.corvane";
static const char manager_interface[] = "org.corvane.Manager";
static const char adapter_interface[] = "org.corvane.Adapter";
// libdbus refuses every message whose path begins with this.
static const char local_path_prefix[] = "/org/freedesktop/DBus/Local";
// Once stopped, the agent gives the bus this long to take its last
// messages before it gives up on them.
static const int last_write_ms = 1000;

static char default_agent_path[128];
static char* agent_path = NULL;
static const char* adapter_id = NULL;
static const char* capability = "DisplayYesNo";
static char* device = NULL;
static char* adapter_path = NULL;
static char match_rule[128];
// The stop signal that came last.
static volatile sig_atomic_t stop_signal = 0;

static const DBusObjectPathVTable agent_object_vtable = {
    NULL, handle_agent_call, NULL, NULL, NULL, NULL,
};

static const struct option agent_options[] = {
    {"adapter", required_argument, NULL, 'a'},
    {"path", required_argument, NULL, 'p'},
    {"capabilites", required_argument, NULL, 'c'},
    {"delay", required_argument, NULL, 'd'},
    {"reject", no_argument, NULL, 'r'},
    {"help", no_argument, NULL, 'h'},
    {NULL, 0, NULL, 0},
};

static void usage(void)
{
    output(1, "Bluetooth agent ver %s\n\n", "4.93");
    output(1, "Usage:\n"
              "\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n");
}

// libdbus ends the process when asked to send a string that is not UTF-8
// or an object path that is not valid, so such command-line values are
// refused before anything is sent.
static void require_utf8(const char* value, const char* what)
{
    if (!dbus_validate_utf8(value, NULL)) {
        output(2, "Invalid %s\n", what);
        exit(1);
    }
}

// atoi's reading of a --delay value (leading blanks, a sign, the leading
// digits; 0 without digits), saturated at the range of an int instead of
// overflowing.
static int delay_seconds(const char* text)
{
    const long long value = strtoll(text, NULL, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return (int)value;
}

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that the
// bus connection can't take one of them and receive the agent's output.
static void open_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        // The lowest free descriptor is this one: those below it are open.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            exit(1);
        }
    }
}

// Any peer may send the agent messages carrying descriptors, which it holds
// until it has read past them; libdbus drops the connection as soon as the
// process can take no more. So the agent does not keep a lower limit than
// it may have.
static void raise_descriptor_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static void on_stop_signal(int sig)
{
    stop_signal = sig;
    stop_signalled = 1;
}

// SIGHUP (the terminal gone) stops the agent as SIGTERM and SIGINT do, so
// that it still unregisters; unless the agent was started with SIGHUP
// ignored (nohup), which it keeps.
static void set_stop_signal_action(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_flags = SA_NOCLDSTOP;
    sa.sa_handler = handler;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    struct sigaction hangup;
    if (sigaction(SIGHUP, NULL, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &sa, NULL);
    }
}

// Ends the agent as the stop signal that came would have on arrival.
static void take_default_stop_action(void)
{
    set_stop_signal_action(SIG_DFL);
    raise(stop_signal);
}

// libdbus's dbus_bus_get can wait without bound for a bus that took the
// connection and never answers. Only async-signal-safe calls here.
static void on_silent_bus(int sig)
{
    (void)sig;
    static const char text[] = "Can't get on system bus";
    if (write(2, text, sizeof(text) - 1) < 0) {
        _exit(1);
    }
    _exit(1);
}

// Where the system bus is when DBUS_SYSTEM_BUS_ADDRESS names none: the
// address the build chose (BRELT_SYSTEM_BUS_ADDRESS; the device's own
// socket for the device's static agent), else libdbus's compiled-in one,
// which for Debian's or upstream's libdbus is not where the device's bus
// listens.
static void default_system_bus_address(void)
{
    if (BRELT_SYSTEM_BUS_ADDRESS[0] != '\0') {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", BRELT_SYSTEM_BUS_ADDRESS, 0);
    }
}

// Follows a failed call's own message with the bus error's text, if any.
static void report_error(DBusError* error)
{
    if (dbus_error_is_set(error)) {
        output(2, "%s\n", error->message);
        dbus_error_free(error);
    }
}

static DBusMessage* new_call(const char* destination, const char* path, const char* interface, const char* member)
{
    DBusMessage* call = dbus_message_new_method_call(destination, path, interface, member);
    if (!call) {
        output(2, "Can't allocate new method call\n");
    }
    return call;
}

// What a call waits for: the answer carrying its serial, from the one
// connection whose answer counts or, for an error, from the bus itself
// (which answers for a peer it did not deliver to). libdbus's own blocking
// call would take the first answer with that serial from anyone.
struct AwaitedReply {
    dbus_uint32_t serial;
    const char* answerer;
    DBusMessage* reply;
};

static bool sent_by(DBusMessage* message, const char* name)
{
    const char* sender = dbus_message_get_sender(message);
    return sender && name && strcmp(sender, name) == 0;
}

// Whether the message is the awaited answer; a forged one (the serial from
// another sender) is not, and must go no further.
static bool is_awaited_reply(const AwaitedReply* awaited, DBusMessage* message, bool* forged)
{
    const int type = dbus_message_get_type(message);
    *forged = false;
    if ((type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) || awaited->reply ||
        dbus_message_get_reply_serial(message) != awaited->serial) {
        return false;
    }
    if (sent_by(message, awaited->answerer) ||
        (type == DBUS_MESSAGE_TYPE_ERROR && sent_by(message, DBUS_SERVICE_DBUS))) {
        return true;
    }
    *forged = true;
    return false;
}

static DBusHandlerResult awaited_reply_filter(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)connection;
    AwaitedReply* awaited = static_cast<AwaitedReply*>(user_data);
    bool forged;
    if (is_awaited_reply(awaited, message, &forged)) {
        awaited->reply = dbus_message_ref(message);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return forged ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// How a call waits. Starting: the start-up's calls; all that arrives
// meanwhile is dispatched. The stop signals are caught only from the
// registration on: an answer within last_write_ms of one makes the agent
// registered (it then unregisters as usual); otherwise the signal takes its
// default action, as it would have before. Serving: all that arrives is
// dispatched, and a stop signal ends the wait. Stopping: the last call,
// after serving ended; nothing else is served any more (what arrives
// meanwhile is dropped, as a process that exits drops it), and the bus gets
// last_write_ms to take the call.
enum CallWait { WAIT_STARTING, WAIT_SERVING, WAIT_STOPPING };

// Sends the bus a call of its own behind the last one and returns its
// serial, 0 if it can't be sent. The bus handles a connection's messages in
// order, so its answer means that it has read the last call as well.
static dbus_uint32_t probe_bus(DBusConnection* connection)
{
    dbus_uint32_t serial = 0;
    DBusMessage* probe = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetId");
    if (probe) {
        if (!dbus_connection_send(connection, probe, &serial)) {
            serial = 0;
        }
        dbus_message_unref(probe);
    }
    return serial;
}

// Sends a call and waits for its answer from answerer (see AwaitedReply)
// for the library's default timeout, with libdbus's texts for an answer
// that does not come. The call message is dropped either way; an error
// answer is returned in error.
static DBusMessage* call_and_wait(DBusConnection* connection, DBusMessage* call, const char* answerer,
                                  CallWait mode, DBusError* error)
{
    dbus_error_init(error);
    AwaitedReply awaited = {0, answerer, NULL};
    if (!dbus_connection_get_is_connected(connection)) {
        dbus_message_unref(call);
        dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "Connection is closed");
        return NULL;
    }
    const bool filtered =
        mode != WAIT_STOPPING && dbus_connection_add_filter(connection, awaited_reply_filter, &awaited, NULL);
    const bool sent = (filtered || mode == WAIT_STOPPING) && dbus_connection_send(connection, call, &awaited.serial);
    dbus_message_unref(call);
    // Stopping: a bus that does not answer its probe within last_write_ms
    // has stopped, or stopped reading the agent; the agent then gives up
    // rather than wait out the daemon's timeout. Without a probe it waits
    // as for any call.
    dbus_uint32_t probe = sent && mode == WAIT_STOPPING ? probe_bus(connection) : 0;
    const long long start = monotonic_ms();
    long long stopped_at = -1;
    while (sent && !awaited.reply) {
        // Checked before anything is dispatched: calls that keep coming must
        // not hold the end off.
        if (mode == WAIT_STARTING && stop_signalled) {
            const long long now = monotonic_ms();
            if (stopped_at < 0) {
                stopped_at = now;
            } else if (now - stopped_at >= last_write_ms) {
                take_default_stop_action();
            }
        }
        if (mode == WAIT_STOPPING) {
            while (DBusMessage* message = dbus_connection_pop_message(connection)) {
                bool forged;
                if (is_awaited_reply(&awaited, message, &forged)) {
                    awaited.reply = message;
                    break;
                }
                if (probe && dbus_message_get_reply_serial(message) == probe && sent_by(message, DBUS_SERVICE_DBUS)) {
                    probe = 0;
                }
                dbus_message_unref(message);
            }
            if (awaited.reply) {
                break;
            }
        } else if (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
            dbus_connection_dispatch(connection);
            continue;
        }
        const long long waited = monotonic_ms() - start;
        if (mode == WAIT_SERVING && stop_signalled) {
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, "Stopped by a signal");
            break;
        }
        if (!dbus_connection_get_is_connected(connection)) {
            dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "Connection was disconnected before a reply was received");
            break;
        }
        if (waited >= reply_timeout_ms) {
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY,
                                 "Did not receive a reply. Possible causes include: the remote application did not "
                                 "send a reply, the message bus security policy blocked the reply, the reply timeout "
                                 "expired, or the network connection was broken.");
            break;
        }
        if (mode == WAIT_STOPPING && waited >= last_write_ms &&
            (probe || dbus_connection_has_messages_to_send(connection))) {
            dbus_set_error_const(error, DBUS_ERROR_TIMEOUT, "The bus did not take the agent's messages within a second");
            break;
        }
        const long long left = reply_timeout_ms - waited;
        dbus_connection_read_write(connection, (int)(left < 100 ? left : 100));
    }
    if (filtered) {
        dbus_connection_remove_filter(connection, awaited_reply_filter, &awaited);
    }
    if (!sent) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "Not enough memory");
    }
    if (awaited.reply && dbus_set_error_from_message(error, awaited.reply)) {
        dbus_message_unref(awaited.reply);
        return NULL;
    }
    return awaited.reply;
}

// Copies the object path of an adapter lookup's reply, and remembers which
// connection sent it as the daemon's; NULL (with the messages written) when
// the reply has no path or either can't be copied.
static char* adapter_path_of(DBusConnection* connection, DBusMessage* reply, DBusError* error)
{
    const char* reply_path;
    if (!dbus_message_get_args(reply, error, DBUS_TYPE_OBJECT_PATH, &reply_path, DBUS_TYPE_INVALID)) {
        output(2, "Can't get reply arguments\n");
        report_error(error);
        dbus_message_unref(reply);
        return NULL;
    }
    char* copy = strdup(reply_path);
    const char* sender = dbus_message_get_sender(reply);
    daemon_unique_name = sender ? strdup(sender) : NULL;
    dbus_message_unref(reply);
    if (!daemon_unique_name) {
        free(copy);
        return NULL;
    }
    flush_within(connection, reply_timeout_ms, false);
    return copy;
}

// The lookup's own message, then the bus error's text.
static void report_lookup_failure(DBusError* error)
{
    if (adapter_id) {
        output(2, "Can't find adapter %s\n", adapter_id);
    } else {
        output(2, "Can't get default adapter\n");
    }
    report_error(error);
}

// The owner of the daemon's bus name as the bus itself reports it: the only
// connection whose answers to the lookup count. False (with the lookup's
// messages written) when the bus gives no answer; a name without an owner
// leaves *owner NULL, and then only the bus can answer the lookup.
static bool daemon_owner(DBusConnection* connection, char** owner)
{
    *owner = NULL;
    DBusMessage* call = new_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!call) {
        return false;
    }
    const char* name = daemon_name;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    DBusMessage* reply = call_and_wait(connection, call, DBUS_SERVICE_DBUS, WAIT_STARTING, &error);
    if (!reply) {
        if (dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            dbus_error_free(&error);
            return true;
        }
        report_lookup_failure(&error);
        return false;
    }
    const char* unique_name;
    if (dbus_message_get_args(reply, NULL, DBUS_TYPE_STRING, &unique_name, DBUS_TYPE_INVALID)) {
        *owner = strdup(unique_name);
    }
    dbus_message_unref(reply);
    return true;
}

// DefaultAdapter without an adapter id, FindAdapter with one.
static char* daemon_look_up_adapter(DBusConnection* connection)
{
    char* owner;
    if (!daemon_owner(connection, &owner)) {
        return NULL;
    }
    DBusMessage* call = new_call(daemon_name, "/", manager_interface, adapter_id ? "FindAdapter" : "DefaultAdapter");
    if (!call) {
        free(owner);
        return NULL;
    }
    if (adapter_id) {
        dbus_message_append_args(call, DBUS_TYPE_STRING, &adapter_id, DBUS_TYPE_INVALID);
    }
    DBusError error;
    DBusMessage* reply = call_and_wait(connection, call, owner, WAIT_STARTING, &error);
    free(owner);
    if (!reply) {
        report_lookup_failure(&error);
        return NULL;
    }
    return adapter_path_of(connection, reply, &error);
}

static int daemon_register_agent(DBusConnection* connection)
{
    DBusError error;
    DBusMessage* call = new_call(daemon_name, adapter_path, adapter_interface, "RegisterAgent");
    if (!call) {
        return -1;
    }
    dbus_message_append_args(call, DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING, &capability,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = call_and_wait(connection, call, daemon_unique_name, WAIT_STARTING, &error);
    if (!reply) {
        output(2, "Can't register agent\n");
        report_error(&error);
        return -1;
    }
    dbus_message_unref(reply);
    return 0;
}

// The pairing request's serial, and the error that answered it, if any.
struct PairingRequest {
    dbus_uint32_t serial;
    DBusError refusal;
    // The bus itself sent that error.
    bool by_bus;
};

static int daemon_create_paired_device(DBusConnection* connection, PairingRequest* pairing)
{
    DBusMessage* call = new_call(daemon_name, adapter_path, adapter_interface, "CreatePairedDevice");
    if (!call) {
        return -1;
    }
    dbus_message_append_args(call, DBUS_TYPE_STRING, &device, DBUS_TYPE_OBJECT_PATH, &agent_path,
                             DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
    const dbus_bool_t queued = dbus_connection_send(connection, call, &pairing->serial);
    dbus_message_unref(call);
    if (!queued) {
        output(2, "Not enough memory for message send\n");
        return -1;
    }
    return 0;
}

static int daemon_unregister_agent(DBusConnection* connection)
{
    DBusError error;
    DBusMessage* call = new_call(daemon_name, adapter_path, adapter_interface, "UnregisterAgent");
    if (!call) {
        return -1;
    }
    dbus_message_append_args(call, DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_INVALID);
    DBusMessage* reply = call_and_wait(connection, call, daemon_unique_name, WAIT_STOPPING, &error);
    if (!reply) {
        output(2, "Can't unregister agent\n");
        report_error(&error);
        return -1;
    }
    dbus_message_unref(reply);
    flush_within(connection, last_write_ms, false);
    return 0;
}

// An error answer to the pairing request, the daemon's or the bus's own (a
// policy refusal, a limit, the daemon gone), ends the agent: no request of
// that pairing will follow. A successful answer is not examined.
static DBusHandlerResult pairing_reply_filter(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)connection;
    PairingRequest* pairing = static_cast<PairingRequest*>(user_data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_ERROR ||
        dbus_message_get_reply_serial(message) != pairing->serial || dbus_error_is_set(&pairing->refusal) ||
        !(sent_by_daemon(message) || sent_by(message, DBUS_SERVICE_DBUS))) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    dbus_set_error_from_message(&pairing->refusal, message);
    pairing->by_bus = sent_by(message, DBUS_SERVICE_DBUS);
    return DBUS_HANDLER_RESULT_HANDLED;
}

static bool refused_by_daemon(const PairingRequest* pairing)
{
    return dbus_error_is_set(&pairing->refusal) && !pairing->by_bus;
}

// Whether the daemon that answered the lookup has left the bus (or been
// replaced), as the bus reports it now. Asked once the match rule is queued:
// the bus handles a connection's messages in order, so a departure before
// its answer shows here and any later one reaches the filter. Only an
// answer that names no owner or another one counts.
static bool daemon_gone(DBusConnection* connection)
{
    DBusMessage* call = new_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!call) {
        return false;
    }
    const char* name = daemon_name;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    DBusMessage* reply = call_and_wait(connection, call, DBUS_SERVICE_DBUS, WAIT_SERVING, &error);
    if (!reply) {
        const bool no_owner = dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
        dbus_error_free(&error);
        return no_owner;
    }
    const char* owner;
    const bool other_owner = dbus_message_get_args(reply, NULL, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) &&
                             strcmp(owner, daemon_unique_name) != 0;
    dbus_message_unref(reply);
    return other_owner;
}

// The exit status after an error answered the pairing request. The bus
// answers for a daemon that died with the request unanswered, before or
// after it reports the name gone: that is the daemon's departure, whichever
// the agent reads first. Any other error is a refusal.
static int pairing_outcome(DBusConnection* connection, PairingRequest* pairing)
{
    if (pairing->by_bus && (agent_ended || daemon_gone(connection))) {
        dbus_error_free(&pairing->refusal);
        note_daemon_departure();
        return 0;
    }
    output(2, "Can't create paired device\n");
    report_error(&pairing->refusal);
    return 1;
}

int main(int argc, char* argv[])
{
    int opt;

    open_standard_descriptors();
    // Output into a closed pipe fails with EPIPE rather than ending the
    // agent before it could unregister.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    snprintf(default_agent_path, sizeof(default_agent_path), "/org/corvane/agent_%d", getpid());

    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", agent_options, NULL)) != EOF) {
        switch (opt) {
        case 'a':
            adapter_id = optarg;
            break;
        case 'p':
            if (optarg[0] != '/' || !dbus_validate_path(optarg, NULL) ||
                strncmp(optarg, local_path_prefix, strlen(local_path_prefix)) == 0) {
                output(2, "Invalid path\n");
                exit(1);
            }
            free(agent_path);
            agent_path = strdup(optarg);
            break;
        case 'c':
            capability = optarg;
            break;
        case 'd':
            delay = delay_seconds(optarg);
            break;
        case 'r':
            reject = 1;
            break;
        case 'h':
            usage();
            exit(0);
        default:
            exit(1);
        }
    }

    // Checked once all options are read: --help and the last repetition of
    // an option win.
    if (adapter_id) {
        require_utf8(adapter_id, "adapter");
    }
    require_utf8(capability, "capability");

    argc -= optind;
    argv += optind;
    if (argc < 1) {
        usage();
        exit(1);
    }
    require_utf8(argv[0], "passkey");
    passkey = strdup(argv[0]);
    // Any user may read a process's arguments (ps, /proc/PID/cmdline).
    memset(argv[0], 0, strlen(argv[0]));
    if (argc > 1) {
        require_utf8(argv[1], "device");
        device = strdup(argv[1]);
    }

    if (!agent_path) {
        agent_path = strdup(default_agent_path);
    }

    default_system_bus_address();
    // Getting on the bus takes no longer than any call to the daemon.
    struct sigaction silent_bus;
    memset(&silent_bus, 0, sizeof(silent_bus));
    silent_bus.sa_handler = on_silent_bus;
    sigaction(SIGALRM, &silent_bus, NULL);
    alarm(reply_timeout_ms / 1000);
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, NULL);
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    if (!connection) {
        output(2, "Can't get on system bus");
        exit(1);
    }

    // A lost bus connection ends the main loop like any other end of
    // serving, rather than libdbus ending the process with status 1.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);

    // Before anything can be served: strangers' calls go unanswered, those
    // of the Peer interface too, which libdbus would otherwise answer for
    // everyone before any filter.
    dbus_connection_set_route_peer_messages(connection, TRUE);
    if (!dbus_connection_add_filter(connection, stranger_call_filter, NULL, NULL)) {
        output(2, "Can't add signal filter");
    }

    adapter_path = daemon_look_up_adapter(connection);
    if (!adapter_path) {
        exit(1);
    }

    if (!dbus_connection_register_object_path(connection, agent_path, &agent_object_vtable, NULL)) {
        output(2, "Can't register object path for agent\n");
        exit(1);
    }

    // The stop signals are caught from the moment the registration (or the
    // pairing request) is sent; until then they end the agent at once. While
    // the registration is awaited, see call_and_wait.
    PairingRequest pairing;
    pairing.serial = 0;
    dbus_error_init(&pairing.refusal);
    pairing.by_bus = false;
    int requested;
    if (device) {
        requested = daemon_create_paired_device(connection, &pairing);
        if (requested == 0) {
            set_stop_signal_action(on_stop_signal);
        }
    } else {
        set_stop_signal_action(on_stop_signal);
        requested = daemon_register_agent(connection);
    }
    if (requested < 0) {
        dbus_connection_unref(connection);
        exit(1);
    }

    flush_within(connection, reply_timeout_ms, true);

    const bool watching = dbus_connection_add_filter(connection, daemon_watch_filter, NULL, NULL);
    if (!watching || (device && !dbus_connection_add_filter(connection, pairing_reply_filter, &pairing, NULL))) {
        output(2, "Can't add signal filter");
    }

    snprintf(match_rule, sizeof(match_rule), "interface=%s,member=NameOwnerChanged,arg0=%s", DBUS_INTERFACE_DBUS,
             daemon_name);
    dbus_bus_add_match(connection, match_rule, NULL);

    // A refusal the daemon sent before it left is the pairing's outcome,
    // as it is when the agent reads it first while serving.
    if (!stop_signalled && daemon_gone(connection) && !refused_by_daemon(&pairing)) {
        note_daemon_departure();
    }

    while (!stop_signalled && !agent_ended && !dbus_error_is_set(&pairing.refusal)) {
        if (dbus_connection_read_write_dispatch(connection, 500) != TRUE) {
            break;
        }
    }
    const int status = dbus_error_is_set(&pairing.refusal) ? pairing_outcome(connection, &pairing) : 0;

    if (!agent_ended && !device) {
        // A further stop signal ends the agent at once instead of waiting
        // for a daemon that may never answer.
        set_stop_signal_action(SIG_DFL);
        if (daemon_unregister_agent(connection) == 0) {
            dbus_connection_unregister_object_path(connection, agent_path);
        }
    } else {
        // Answers still queued (a pairing agent's last one, say) get their
        // chance to go out.
        flush_within(connection, last_write_ms, false);
    }

    free(adapter_path);
    free(agent_path);
    free(passkey);
    free(daemon_unique_name);
    dbus_connection_unref(connection);

    return status;
}
