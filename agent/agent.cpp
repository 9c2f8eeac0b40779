// The pairing agent's start-up, command line, calls to the Bluetooth daemon,
// main loop and teardown.
#include "agent.h"

#include <getopt.h>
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

static void on_stop_signal(int sig)
{
    (void)sig;
    stop_signalled = 1;
}

// Follows a failed call's own message with the bus error's text, if any.
static void report_error(DBusError* error)
{
    if (dbus_error_is_set(error)) {
        fprintf(stderr, "%s\n", error->message);
        dbus_error_free(error);
    }
}

static DBusMessage* new_daemon_call(const char* path, const char* interface, const char* member)
{
    DBusMessage* call = dbus_message_new_method_call(daemon_name, path, interface, member);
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

// Copies the object path of an adapter lookup's reply; NULL (with the
// messages written) when the reply has none or it can't be copied.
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
    dbus_message_unref(reply);
    dbus_connection_flush(connection);
    return copy;
}

static char* daemon_default_adapter(DBusConnection* connection)
{
    DBusError error;
    DBusMessage* call = new_daemon_call("/", manager_interface, "DefaultAdapter");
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
    DBusMessage* call = new_daemon_call("/", manager_interface, "FindAdapter");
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
    DBusMessage* call = new_daemon_call(adapter_path, adapter_interface, "RegisterAgent");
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

static int daemon_create_paired_device(DBusConnection* connection)
{
    DBusMessage* call = new_daemon_call(adapter_path, adapter_interface, "CreatePairedDevice");
    if (!call) {
        return -1;
    }
    dbus_message_append_args(call, DBUS_TYPE_STRING, &device, DBUS_TYPE_OBJECT_PATH, &agent_path,
                             DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
    const dbus_bool_t queued = dbus_connection_send(connection, call, NULL);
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
    DBusMessage* call = new_daemon_call(adapter_path, adapter_interface, "UnregisterAgent");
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

int main(int argc, char* argv[])
{
    int opt;

    // Progress lines go to a pipe as they happen, in step with stderr.
    setvbuf(stdout, NULL, _IOLBF, 0);

    snprintf(default_agent_path, sizeof(default_agent_path), "/org/corvane/agent_%d", getpid());

    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", agent_options, NULL)) != EOF) {
        switch (opt) {
        case 'a':
            require_utf8(optarg, "adapter");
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
            require_utf8(optarg, "capability");
            capability = optarg;
            break;
        case 'd':
            delay = atoi(optarg);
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

    const int requested = device ? daemon_create_paired_device(connection) : daemon_register_agent(connection);
    if (requested < 0) {
        dbus_connection_unref(connection);
        exit(1);
    }

    dbus_connection_flush(connection);

    if (!dbus_connection_add_filter(connection, daemon_watch_filter, NULL, NULL)) {
        fputs("Can't add signal filter", stderr);
    }

    snprintf(match_rule, sizeof(match_rule), "interface=%s,member=NameOwnerChanged,arg0=%s", DBUS_INTERFACE_DBUS,
             daemon_name);
    dbus_bus_add_match(connection, match_rule, NULL);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_flags = SA_NOCLDSTOP;
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    while (!stop_signalled && !agent_ended) {
        if (dbus_connection_read_write_dispatch(connection, 500) != TRUE) {
            break;
        }
    }

    if (!agent_ended && !device) {
        if (daemon_unregister_agent(connection) == 0) {
            dbus_connection_unregister_object_path(connection, agent_path);
        }
    }

    free(adapter_path);
    free(agent_path);
    free(passkey);
    dbus_connection_unref(connection);

    return 0;
}
