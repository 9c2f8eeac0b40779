// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Test-only seam for the agent: linked with -Wl,--wrap= of the libdbus
// functions below, it makes the nth call of one of them fail as if memory
// had run out. The test names the function and n in BRELT_FAIL_ALLOC
// ("dbus_message_new_method_call:2"); the agent's own code is unchanged.
// It also shortens the agent's bound on getting on the bus to the seconds
// in BRELT_ALARM_SECONDS, so that a test need not wait out the real one.
#include <dbus/dbus.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// True when this is the call that the environment says must fail.
bool fail_now(const char* function)
{
    static int calls = 0;
    const char* wanted = getenv("BRELT_FAIL_ALLOC");
    const size_t length = strlen(function);
    if (!wanted || strncmp(wanted, function, length) != 0 || wanted[length] != ':') {
        return false;
    }
    return ++calls == atoi(wanted + length + 1);
}

}  // namespace

extern "C" {

DBusMessage* __real_dbus_message_new_method_call(const char*, const char*, const char*, const char*);
DBusMessage* __real_dbus_message_new_method_return(DBusMessage*);
DBusMessage* __real_dbus_message_new_error(DBusMessage*, const char*, const char*);
dbus_bool_t __real_dbus_connection_send(DBusConnection*, DBusMessage*, dbus_uint32_t*);
unsigned int __real_alarm(unsigned int);

DBusMessage* __wrap_dbus_message_new_method_call(const char* destination, const char* path, const char* interface,
                                                 const char* method)
{
    return fail_now("dbus_message_new_method_call")
        ? nullptr
        : __real_dbus_message_new_method_call(destination, path, interface, method);
}

DBusMessage* __wrap_dbus_message_new_method_return(DBusMessage* call)
{
    return fail_now("dbus_message_new_method_return") ? nullptr : __real_dbus_message_new_method_return(call);
}

DBusMessage* __wrap_dbus_message_new_error(DBusMessage* reply_to, const char* name, const char* message)
{
    return fail_now("dbus_message_new_error") ? nullptr : __real_dbus_message_new_error(reply_to, name, message);
}

dbus_bool_t __wrap_dbus_connection_send(DBusConnection* connection, DBusMessage* message, dbus_uint32_t* serial)
{
    return fail_now("dbus_connection_send") ? FALSE : __real_dbus_connection_send(connection, message, serial);
}

unsigned int __wrap_alarm(unsigned int seconds)
{
    const char* shorter = getenv("BRELT_ALARM_SECONDS");
    return __real_alarm(seconds && shorter ? unsigned(atoi(shorter)) : seconds);
}
}
