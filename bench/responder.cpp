// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// bench-responder PATH PASSKEY: the least a libdbus program can do to answer
// "RequestPinCode" calls. It connects to the system bus, prints its unique
// name on a line of its own, and answers every RequestPinCode on PATH with
// PASSKEY until it is killed. The benchmark holds the agent against it.
#include <dbus/dbus.h>
#include <stdio.h>

namespace {

const char* passkey = nullptr;

DBusHandlerResult answer(DBusConnection* connection, DBusMessage* message, void*)
{
    if (!dbus_message_is_method_call(message, "org.corvane.Agent", "RequestPinCode")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessage* reply = dbus_message_new_method_return(message);
    if (!reply) {
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &passkey, DBUS_TYPE_INVALID);
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fputs("Usage: bench-responder PATH PASSKEY\n", stderr);
        return 2;
    }
    passkey = argv[2];
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    if (!connection) {
        fprintf(stderr, "bench-responder: %s\n", error.message ? error.message : "no system bus");
        dbus_error_free(&error);
        return 1;
    }
    const DBusObjectPathVTable vtable = {nullptr, answer, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection, argv[1], &vtable, nullptr)) {
        fputs("bench-responder: cannot publish the object\n", stderr);
        return 1;
    }
    printf("%s\n", dbus_bus_get_unique_name(connection));
    fflush(stdout);
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}
