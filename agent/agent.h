// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The pairing agent's shared state and the two functions libdbus runs for it
// inside the main loop's dispatch call.
#ifndef BRELT_AGENT_AGENT_H
#define BRELT_AGENT_AGENT_H

#include <dbus/dbus.h>
#include <signal.h>

// Passkey text from the command line; NULL only if it could not be copied.
extern char* passkey;
// Seconds to wait before answering PIN code, passkey and confirmation
// requests; 0 or less means no wait.
extern int delay;
// Non-zero: refuse PIN code, passkey, confirmation and authorisation requests.
extern int reject;
// Set to 1 by the SIGTERM/SIGINT/SIGHUP handler.
extern volatile sig_atomic_t stop_signalled;
// Set to 1 once the daemon released the agent or left the bus.
extern int agent_ended;
// Unique bus name of the daemon's connection, taken from the adapter
// lookup's reply: the only peer whose calls the agent serves. Heap copy,
// freed at the normal end; NULL until the lookup answered.
extern char* daemon_unique_name;

// libdbus's default reply timeout: how long each call of the agent waits
// for its answer, and the longest any write of the agent may take.
const int reply_timeout_ms = 25000;

// Message function of the agent object (interface "org.corvane.Agent").
DBusHandlerResult handle_agent_call(DBusConnection* connection, DBusMessage* message, void* user_data);

// Connection filter that notices the daemon's bus name losing its owner.
DBusHandlerResult daemon_watch_filter(DBusConnection* connection, DBusMessage* message, void* user_data);

// Connection filter, added before anything is served, that takes every
// method call not sent by the daemon away unanswered, and answers the
// daemon's org.freedesktop.DBus.Peer Ping (routed to the agent instead of
// libdbus's own answer).
DBusHandlerResult stranger_call_filter(DBusConnection* connection, DBusMessage* message, void* user_data);

// Whether the daemon's connection sent the message.
bool sent_by_daemon(DBusMessage* message);

// Reports the daemon gone and ends the agent (without unregistering); once.
void note_daemon_departure(void);

// SIGTERM, SIGINT and SIGHUP.
void stop_signal_set(sigset_t* set);

// Milliseconds of the monotonic clock.
long long monotonic_ms(void);

// Writes a message formatted as printf does to standard output (fd 1) or
// error (fd 2), waiting at most a second for room and not at all while the
// output is stuck or once a stop signal has come: a reader that stops reading
// must not stop the agent. A message that can't be written is counted, and
// the count ("Lines not written: N") goes out first once one can be.
void output(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes what the connection has queued, for at most timeout_ms and, with
// cut_by_stop, no longer once a stop signal has come (one last try without
// waiting then). libdbus's own flush waits without bound when the bus stops
// reading the agent. True when everything went out.
bool flush_within(DBusConnection* connection, int timeout_ms, bool cut_by_stop);

#endif
