// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Debian's static libdbus (libdbus-1.a) refers to these two functions of
// libsystemd, which it calls only to listen on sockets that systemd passed
// to a bus server ("systemd:" addresses); Debian ships no static libsystemd
// to link them from. The agent is a client and never listens, so nothing
// calls them; they answer as libsystemd does when no socket was passed.
extern "C" int sd_listen_fds(int)
{
    return 0;
}

extern "C" int sd_is_socket(int, int, int, int)
{
    return 0;
}
