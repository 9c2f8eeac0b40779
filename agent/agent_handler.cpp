// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Answers to the Bluetooth daemon's calls on the agent object, the watch on
// the daemon's presence on the bus, and the bounded waits (output, flush)
// that all of the agent shares.
#include "agent.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

char* passkey = NULL;
int delay = 0;
int reject = 0;
volatile sig_atomic_t stop_signalled = 0;
int agent_ended = 0;
char* daemon_unique_name = NULL;

static const char agent_interface[] = "org.corvane.Agent";
// How long a message may wait for room on standard output or error.
static const int output_wait_ms = 1000;

// What became of the writes to standard output or error.
struct OutputState {
    // Messages not written since the last one that was.
    unsigned int lost;
    // The last write ended within a line.
    bool mid_line;
    // The last message could not be written: the next one does not wait.
    bool stuck;
};

static OutputState output_states[2];

// The passkey as the device's 32-bit strtoul(passkey, NULL, 10) gives it, on
// every build: a magnitude beyond 32 bits saturates at 4294967295 whatever the
// sign, and a negative number within range wraps modulo 2^32. A 64-bit
// strtoul would neither saturate nor wrap the same way.
static dbus_uint32_t passkey_number(const char* text)
{
    const char* p = text;
    while (isspace((unsigned char)*p)) {
        ++p;
    }
    const bool negative = *p == '-';
    errno = 0;
    const unsigned long long value = strtoull(text, NULL, 10);
    if (errno == ERANGE) {
        return UINT32_MAX;
    }
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    return negative ? (dbus_uint32_t)(0U - (dbus_uint32_t)magnitude) : (dbus_uint32_t)magnitude;
}

static DBusHandlerResult send_answer(DBusConnection* connection, DBusMessage* answer)
{
    dbus_connection_send(connection, answer, NULL);
    flush_within(connection, reply_timeout_ms, true);
    dbus_message_unref(answer);
    return DBUS_HANDLER_RESULT_HANDLED;
}

static DBusHandlerResult no_answer_memory(void)
{
    output(2, "Can't create reply message\n");
    return DBUS_HANDLER_RESULT_NEED_MEMORY;
}

static DBusHandlerResult send_rejection(DBusConnection* connection, DBusMessage* message)
{
    DBusMessage* answer = dbus_message_new_error(message, "org.corvane.Error.Rejected", "");
    if (!answer) {
        return no_answer_memory();
    }
    return send_answer(connection, answer);
}

static DBusHandlerResult send_empty_return(DBusConnection* connection, DBusMessage* message)
{
    DBusMessage* answer = dbus_message_new_method_return(message);
    if (!answer) {
        return no_answer_memory();
    }
    return send_answer(connection, answer);
}

// Waits in ppoll for fds (none: for the time alone) until one is ready, the
// deadline passes or a stop signal comes. The stop signals are held back
// while the flag is tested and let through only inside ppoll, so that one
// landing at any moment, even before the wait began, cuts it short; fds
// are then looked at once more without waiting. Returns ppoll's last
// result: above 0 when one is ready.
static int wait_within(struct pollfd* fds, nfds_t count, long long deadline)
{
    sigset_t stops;
    sigset_t previous;
    stop_signal_set(&stops);
    sigprocmask(SIG_BLOCK, &stops, &previous);
    int ready;
    long long left;
    do {
        left = stop_signalled ? 0 : deadline - monotonic_ms();
        // A day at a time: a 32-bit time_t holds that on every build.
        const long long slice = left <= 0 ? 0 : left < 86400000LL ? left : 86400000LL;
        struct timespec wait = {(time_t)(slice / 1000), (long)(slice % 1000) * 1000000L};
        ready = ppoll(fds, count, &wait, &previous);
    } while ((ready == 0 && left > 0) || (ready < 0 && errno == EINTR));
    sigprocmask(SIG_SETMASK, &previous, NULL);
    return ready;
}

// A negative delay counts as none.
static void wait_delay(void)
{
    if (delay <= 0) {
        return;
    }
    output(1, "Waiting for %d seconds\n", delay);
    wait_within(NULL, 0, monotonic_ms() + (long long)delay * 1000);
}

// PIN code and passkey requests differ only in how the passkey is answered:
// as its text, or as its number.
static DBusHandlerResult request_pincode_or_passkey(DBusConnection* connection, DBusMessage* message,
                                                    int as_number)
{
    const char* device;
    if (!passkey) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!dbus_message_get_args(message, NULL, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID)) {
        output(2, "Invalid arguments for %s method", as_number ? "RequestPasskey" : "RequestPinCode");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (reject) {
        return send_rejection(connection, message);
    }
    DBusMessage* answer = dbus_message_new_method_return(message);
    if (!answer) {
        return no_answer_memory();
    }
    output(1, "%s request for device %s\n", as_number ? "Passkey" : "Pincode", device);
    wait_delay();
    if (as_number) {
        const dbus_uint32_t number = passkey_number(passkey);
        dbus_message_append_args(answer, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    } else {
        dbus_message_append_args(answer, DBUS_TYPE_STRING, &passkey, DBUS_TYPE_INVALID);
    }
    return send_answer(connection, answer);
}

static DBusHandlerResult request_confirmation(DBusConnection* connection, DBusMessage* message)
{
    const char* device;
    dbus_uint32_t value;
    if (!dbus_message_get_args(message, NULL, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32, &value,
                               DBUS_TYPE_INVALID)) {
        output(2, "Invalid arguments for RequestConfirmation method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (reject) {
        return send_rejection(connection, message);
    }
    DBusMessage* answer = dbus_message_new_method_return(message);
    if (!answer) {
        return no_answer_memory();
    }
    output(1, "Confirmation request of %u for device %s\n", (unsigned int)value, device);
    wait_delay();
    return send_answer(connection, answer);
}

static DBusHandlerResult authorize(DBusConnection* connection, DBusMessage* message)
{
    const char* device;
    const char* uuid;
    if (!dbus_message_get_args(message, NULL, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING, &uuid,
                               DBUS_TYPE_INVALID)) {
        output(2, "Invalid arguments for Authorize method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (reject) {
        return send_rejection(connection, message);
    }
    DBusMessage* answer = dbus_message_new_method_return(message);
    if (!answer) {
        return no_answer_memory();
    }
    output(1, "Authorizing request for %s\n", device);
    return send_answer(connection, answer);
}

static DBusHandlerResult cancel_request(DBusConnection* connection, DBusMessage* message)
{
    output(1, "Request canceled\n");
    return send_empty_return(connection, message);
}

static DBusHandlerResult release_agent(DBusConnection* connection, DBusMessage* message)
{
    if (!stop_signalled) {
        output(2, "Agent has been released\n");
    }
    agent_ended = 1;
    return send_empty_return(connection, message);
}

// Any other peer on the bus could otherwise read the passkey, approve
// requests or end the agent; bus policy is not relied on for that. Its calls
// get no answer at all, not even libdbus's own (unknown object or method,
// Peer, Introspectable): answers that a peer never reads pile up at the bus
// against the agent until the bus stops reading it.
static bool is_strangers_call(DBusMessage* message)
{
    return dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL && !sent_by_daemon(message);
}

// The agent has libdbus route the Peer interface's calls to it; the
// daemon's Ping gets the answer libdbus would give.
DBusHandlerResult stranger_call_filter(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)user_data;
    if (is_strangers_call(message)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
        dbus_message_has_interface(message, DBUS_INTERFACE_PEER) && dbus_message_has_member(message, "Ping")) {
        return send_empty_return(connection, message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult handle_agent_call(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)user_data;
    if (is_strangers_call(message)) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, agent_interface, "RequestPinCode")) {
        return request_pincode_or_passkey(connection, message, 0);
    }
    if (dbus_message_is_method_call(message, agent_interface, "RequestPasskey")) {
        return request_pincode_or_passkey(connection, message, 1);
    }
    if (dbus_message_is_method_call(message, agent_interface, "RequestConfirmation")) {
        return request_confirmation(connection, message);
    }
    if (dbus_message_is_method_call(message, agent_interface, "Authorize")) {
        return authorize(connection, message);
    }
    if (dbus_message_is_method_call(message, agent_interface, "Cancel")) {
        return cancel_request(connection, message);
    }
    if (dbus_message_is_method_call(message, agent_interface, "Release")) {
        return release_agent(connection, message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult daemon_watch_filter(DBusConnection* connection, DBusMessage* message, void* user_data)
{
    (void)connection;
    (void)user_data;
    const char* name;
    const char* old_owner;
    const char* new_owner;
    // Only the bus itself reports owner changes. Anyone may send a signal of
    // that name, and one addressed to the agent gets past the match rule.
    const char* sender = dbus_message_get_sender(message);
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") || !sender ||
        strcmp(sender, DBUS_SERVICE_DBUS) != 0) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!dbus_message_get_args(message, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        output(2, "Invalid arguments for NameOwnerChanged signal");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The name passing straight to another owner (a queued peer) is the
    // daemon's departure as much as its losing every owner.
    if (strcmp(name, "org.corvane") == 0 && (!daemon_unique_name || strcmp(new_owner, daemon_unique_name) != 0)) {
        note_daemon_departure();
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool sent_by_daemon(DBusMessage* message)
{
    const char* sender = dbus_message_get_sender(message);
    return sender && daemon_unique_name && strcmp(sender, daemon_unique_name) == 0;
}

void note_daemon_departure(void)
{
    // Said once, however many owner changes are read before the loop ends.
    if (!agent_ended) {
        output(2, "Agent has been terminated\n");
        agent_ended = 1;
    }
}

void stop_signal_set(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
}

long long monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Whether fd has room (or a write on it fails at once) before the deadline
// or a stop signal.
static bool wait_for_room(int fd, long long deadline)
{
    struct pollfd room = {fd, POLLOUT, 0};
    return poll(&room, 1, 0) > 0 || wait_within(&room, 1, deadline) > 0;
}

// Writes text whole, PIPE_BUF bytes at a time and each only once poll
// reports room: on a pipe that means a write of at most PIPE_BUF bytes
// does not block. The descriptor's file description is shared with whoever
// started the agent, so it is never made non-blocking. A terminal reports
// room as soon as one byte fits: there a write may still wait for the
// terminal to take the rest, until a stop signal interrupts it.
static bool write_within(int fd, OutputState* state, const char* text, size_t length, long long deadline)
{
    while (length > 0) {
        if (!wait_for_room(fd, deadline)) {
            return false;
        }
        const ssize_t written = write(fd, text, length < PIPE_BUF ? length : PIPE_BUF);
        if (written < 0) {
            if (errno == EINTR && !stop_signalled) {
                continue;
            }
            return false;
        }
        text += written;
        length -= (size_t)written;
        state->mid_line = text[-1] != '\n';
    }
    return true;
}

static void output_text(int fd, const char* text, size_t length)
{
    OutputState* state = &output_states[fd == 2];
    const long long deadline = monotonic_ms() + (state->stuck ? 0 : output_wait_ms);
    if (state->lost > 0) {
        char note[64];
        const int note_length =
            snprintf(note, sizeof(note), "%sLines not written: %u\n", state->mid_line ? "\n" : "", state->lost);
        if (!write_within(fd, state, note, (size_t)note_length, deadline)) {
            ++state->lost;
            state->stuck = true;
            return;
        }
        state->lost = 0;
    }
    state->stuck = !write_within(fd, state, text, length, deadline);
    state->lost += state->stuck;
}

void output(int fd, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    // Device paths and the bus's texts may be longer than any line here.
    char* text = (size_t)length < sizeof(line) ? line : static_cast<char*>(malloc((size_t)length + 1));
    if (text == line) {
        output_text(fd, text, (size_t)length);
    } else if (text) {
        va_start(args, format);
        vsnprintf(text, (size_t)length + 1, format, args);
        va_end(args);
        output_text(fd, text, (size_t)length);
        free(text);
    } else {
        ++output_states[fd == 2].lost;
    }
}

bool flush_within(DBusConnection* connection, int timeout_ms, bool cut_by_stop)
{
    const long long deadline = monotonic_ms() + timeout_ms;
    while (dbus_connection_has_messages_to_send(connection)) {
        const long long left = deadline - monotonic_ms();
        // Once stopped or out of time, one last try without waiting.
        const bool last = left <= 0 || (cut_by_stop && stop_signalled);
        if (!dbus_connection_read_write(connection, last ? 0 : (int)(left < 100 ? left : 100)) || last) {
            break;
        }
    }
    return !dbus_connection_has_messages_to_send(connection);
}
