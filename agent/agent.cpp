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
#include <unistd.h>

static const char daemon_name[] = "org.corvane";
static const char manager_interface[] = "org.corvane.Manager";
static const char adapter_interface[] = "org.corvane.Adapter";

static char default_agent_path[128];
static char* agent_path = NULL;
static const char* adapter_id = NULL;
static const char* capability = "DisplayYesNo";
static char* device = NULL;
static char* adapter_path = NULL;
static char match_rule[128];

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
    printf("Bluetooth agent ver %s\n\n", "4.93");
    puts("Usage:\n"
         "\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n");
}

// libdbus ends the process when asked to send a string that is not UTF-8
// or an object path that is not valid, so such command-line values are
// refused before anything is sent.
static void require_utf8(const char* value, const char* what)
{
    if (!dbus_validate_utf8(value, NULL)) {
        fprintf(stderr, "Invalid %s\n", what);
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

static void on_stop_signal(int sig)
{
    (void)sig;
    stop_signalled = 1;
}

// SIGHUP (the terminal gone) stops the agent as SIGTERM and SIGINT do, so
// that it still unregisters.
static void set_stop_signal_action(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_flags = SA_NOCLDSTOP;
    sa.sa_handler = handler;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
}

// Follows a failed call's own message with the bus error's text, if any.
static void report_error(DBusError* error)
{
    if (dbus_error_is_set(error)) {
        fprintf(stderr, "%s\n", error->message);
        dbus_error_free(error);
    }
}

static DBusMessage* new_call(const char* destination, const char* path, const char* interface, const char* member)
{
    DBusMessage* call = dbus_message_new_method_call(destination, path, interface, member);
    if (!call) {
        fputs("Can't allocate new method call\n", stderr);
    }
    return call;
}

// Sends a call and waits for its reply with the library's default timeout.
// The call message is dropped either way.
static DBusMessage* call_blocking(DBusConnection* connection, DBusMessage* call, DBusError* error)
{
    dbus_error_init(error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, -1, error);
    dbus_message_unref(call);
    return reply;
}

// Copies the object path of an adapter lookup's reply, and remembers which
// connection sent it as the daemon's; NULL (with the messages written) when
// the reply has no path or either can't be copied.
static char* adapter_path_of(DBusConnection* connection, DBusMessage* reply, DBusError* error)
{
    const char* reply_path;
    if (!dbus_message_get_args(reply, error, DBUS_TYPE_OBJECT_PATH, &reply_path, DBUS_TYPE_INVALID)) {
        fputs("Can't get reply arguments\n", stderr);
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
    dbus_connection_flush(connection);
    return copy;
}

static char* daemon_default_adapter(DBusConnection* connection)
{
    DBusError error;
    DBusMessage* call = new_call(daemon_name, "/", manager_interface, "DefaultAdapter");
    if (!call) {
        return NULL;
    }
    DBusMessage* reply = call_blocking(connection, call, &error);
    if (!reply) {
        fputs("Can't get default adapter\n", stderr);
        report_error(&error);
        return NULL;
    }
    return adapter_path_of(connection, reply, &error);
}

static char* daemon_find_adapter(DBusConnection* connection)
{
    DBusError error;
    DBusMessage* call = new_call(daemon_name, "/", manager_interface, "FindAdapter");
    if (!call) {
        return NULL;
    }
    dbus_message_append_args(call, DBUS_TYPE_STRING, &adapter_id, DBUS_TYPE_INVALID);
    DBusMessage* reply = call_blocking(connection, call, &error);
    if (!reply) {
        fprintf(stderr, "Can't find adapter %s\n", adapter_id);
        report_error(&error);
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
    DBusMessage* reply = call_blocking(connection, call, &error);
    if (!reply) {
        fputs("Can't register agent\n", stderr);
        report_error(&error);
        return -1;
    }
    dbus_message_unref(reply);
    return 0;
}

// The pairing request's serial, and whether the daemon refused it.
struct PairingRequest {
    dbus_uint32_t serial;
    int failed;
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
        fputs("Not enough memory for message send\n", stderr);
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
    DBusMessage* reply = call_blocking(connection, call, &error);
    if (!reply) {
        fputs("Can't unregister agent\n", stderr);
        report_error(&error);
        return -1;
    }
    dbus_message_unref(reply);
    dbus_connection_flush(connection);
    return 0;
}

// The daemon's error answer to the pairing request ends the agent: no
// request of that pairing will follow. A successful answer is not examined.
static DBusHandlerResult pairing_reply_filter(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)connection;
    PairingRequest* pairing = static_cast<PairingRequest*>(user_data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_ERROR ||
        dbus_message_get_reply_serial(message) != pairing->serial || !sent_by_daemon(message)) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusError error;
    dbus_error_init(&error);
    dbus_set_error_from_message(&error, message);
    fputs("Can't create paired device\n", stderr);
    report_error(&error);
    pairing->failed = 1;
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Whether the daemon that answered the lookup may have left the bus (or
// been replaced) before the watch on it was in place. Asked once the match
// rule is queued: the bus handles a connection's messages in order, so a
// departure before its answer shows here and any later one reaches the
// filter. Only an answer that names no owner or another one counts.
static bool daemon_left_before_the_watch(DBusConnection* connection)
{
    DBusMessage* call = new_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (!call) {
        return false;
    }
    const char* name = daemon_name;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    DBusMessage* reply = call_blocking(connection, call, &error);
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

int main(int argc, char* argv[])
{
    int opt;

    open_standard_descriptors();
    // Output into a closed pipe fails with EPIPE rather than ending the
    // agent before it could unregister.
    signal(SIGPIPE, SIG_IGN);

    // Progress lines go to a pipe as they happen, in step with stderr.
    setvbuf(stdout, NULL, _IOLBF, 0);

    snprintf(default_agent_path, sizeof(default_agent_path), "/org/corvane/agent_%d", getpid());

    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", agent_options, NULL)) != EOF) {
        switch (opt) {
        case 'a':
            adapter_id = optarg;
            break;
        case 'p':
            if (optarg[0] != '/' || !dbus_validate_path(optarg, NULL)) {
                fputs("Invalid path\n", stderr);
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
    if (argc > 1) {
        require_utf8(argv[1], "device");
        device = strdup(argv[1]);
    }

    if (!agent_path) {
        agent_path = strdup(default_agent_path);
    }

    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, NULL);
    if (!connection) {
        fputs("Can't get on system bus", stderr);
        exit(1);
    }

    // A lost bus connection ends the main loop like any other end of
    // serving, rather than libdbus ending the process with status 1.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);

    adapter_path = adapter_id ? daemon_find_adapter(connection) : daemon_default_adapter(connection);
    if (!adapter_path) {
        exit(1);
    }

    if (!dbus_connection_register_object_path(connection, agent_path, &agent_object_vtable, NULL)) {
        fputs("Can't register object path for agent\n", stderr);
        exit(1);
    }

    PairingRequest pairing = {0, 0};
    const int requested =
        device ? daemon_create_paired_device(connection, &pairing) : daemon_register_agent(connection);
    if (requested < 0) {
        dbus_connection_unref(connection);
        exit(1);
    }

    dbus_connection_flush(connection);

    const bool watching = dbus_connection_add_filter(connection, daemon_watch_filter, NULL, NULL);
    if (!watching || (device && !dbus_connection_add_filter(connection, pairing_reply_filter, &pairing, NULL))) {
        fputs("Can't add signal filter", stderr);
    }

    snprintf(match_rule, sizeof(match_rule), "interface=%s,member=NameOwnerChanged,arg0=%s", DBUS_INTERFACE_DBUS,
             daemon_name);
    dbus_bus_add_match(connection, match_rule, NULL);

    if (daemon_left_before_the_watch(connection)) {
        note_daemon_departure();
    }

    set_stop_signal_action(on_stop_signal);

    while (!stop_signalled && !agent_ended && !pairing.failed) {
        if (dbus_connection_read_write_dispatch(connection, 500) != TRUE) {
            break;
        }
    }

    if (!agent_ended && !device) {
        // A further stop signal ends the agent at once instead of waiting
        // for a daemon that may never answer.
        set_stop_signal_action(SIG_DFL);
        if (daemon_unregister_agent(connection) == 0) {
            dbus_connection_unregister_object_path(connection, agent_path);
        }
    }

    free(adapter_path);
    free(agent_path);
    free(passkey);
    free(daemon_unique_name);
    dbus_connection_unref(connection);

    return pairing.failed ? 1 : 0;
}
