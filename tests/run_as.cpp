// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// run-as [--socket NAME TYPE MODE UID GID]... [--root DIR] UID GID[,GID...]
//        PROGRAM [ARGS...]
// Runs PROGRAM as Android's init starts a service: first the service's
// sockets ("socket" lines), each made as /dev/socket/NAME with its type,
// mode, owner and group and passed open; then, with --root, the service's
// root; then its user, with the first group as its group and the others, if
// any, as its only supplementary groups ("user", then "group" with its
// list). Started as root by the tests that run the agent as an unprivileged
// user and by the test VM's device-like boot (the VM's busybox has no
// setpriv that can do this).
//
// The sockets come as descriptors 3 and up, named as init names them
// (ANDROID_SOCKET_NAME=fd) and in systemd's way too (LISTEN_FDS,
// LISTEN_PID), which Debian's dbus-daemon takes with <listen>systemd:</listen>
// where the platform's bus reads init's variable. A stream or seqpacket
// socket already listens: systemd's way wants it so. Nothing else of the
// caller's descriptors reaches the service but 0 to 2.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Socket {
    std::string name;
    int type;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

int socket_type(const char* name)
{
    const std::string type = name;
    return type == "stream" ? SOCK_STREAM : type == "dgram" ? SOCK_DGRAM : type == "seqpacket" ? SOCK_SEQPACKET : -1;
}

// Makes the socket at /dev/socket/NAME; its descriptor, or -1 after saying why.
int make_socket(const Socket& s)
{
    const std::string path = "/dev/socket/" + s.name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        fprintf(stderr, "run-as: %s: name too long\n", path.c_str());
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, s.type, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chown(path.c_str(), s.uid, s.gid) != 0 || chmod(path.c_str(), s.mode) != 0 ||
        (s.type != SOCK_DGRAM && listen(fd, SOMAXCONN) != 0)) {
        perror(("run-as: " + path).c_str());
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::vector<Socket> sockets;
    const char* root = nullptr;
    int next = 1;
    for (;;) {
        const std::string option = next < argc ? argv[next] : "";
        if (option == "--socket" && next + 5 < argc && socket_type(argv[next + 2]) >= 0) {
            sockets.push_back({argv[next + 1], socket_type(argv[next + 2]), mode_t(strtoul(argv[next + 3], nullptr, 8)),
                               uid_t(strtoul(argv[next + 4], nullptr, 10)),
                               gid_t(strtoul(argv[next + 5], nullptr, 10))});
            next += 6;
        } else if (option == "--root" && next + 1 < argc) {
            root = argv[next + 1];
            next += 2;
        } else {
            break;
        }
    }
    if (argc - next < 3) {
        fputs("Usage: run-as [--socket NAME stream|dgram|seqpacket MODE UID GID]... [--root DIR] "
              "UID GID[,GID...] PROGRAM [ARGS...]\n",
              stderr);
        return 2;
    }
    const uid_t uid = uid_t(strtoul(argv[next], nullptr, 10));
    std::vector<gid_t> groups;
    for (const char* p = argv[next + 1];; ++p) {
        char* end = nullptr;
        groups.push_back(gid_t(strtoul(p, &end, 10)));
        if (end == p || (*end != ',' && *end != '\0')) {
            fprintf(stderr, "run-as: bad group list '%s'\n", argv[next + 1]);
            return 2;
        }
        if (*end == '\0') {
            break;
        }
        p = end;
    }

    // Each socket is made first and kept out of the way, then moved to 3
    // and up, so that moving one cannot close another.
    std::vector<int> made;
    for (const Socket& s : sockets) {
        const int fd = make_socket(s);
        const int aside = fd < 0 ? -1 : fcntl(fd, F_DUPFD, 100);
        if (aside < 0) {
            return 126;
        }
        made.push_back(aside);
        close(fd);
    }
    for (size_t i = 0; i < made.size(); ++i) {
        const int fd = 3 + int(i);
        dup2(made[i], fd);
        close(made[i]);
        setenv(("ANDROID_SOCKET_" + sockets[i].name).c_str(), std::to_string(fd).c_str(), 1);
    }
    for (int fd = 3 + int(made.size()); fd < 1024; ++fd) {
        close(fd);
    }
    if (!made.empty()) {
        setenv("LISTEN_FDS", std::to_string(made.size()).c_str(), 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    }

    if (root && (chroot(root) != 0 || chdir("/") != 0)) {
        perror(("run-as: " + std::string(root)).c_str());
        return 126;
    }
    if (setgroups(groups.size() - 1, groups.data() + 1) != 0 || setgid(groups[0]) != 0 || setuid(uid) != 0) {
        perror("run-as");
        return 126;
    }
    execvp(argv[next + 2], argv + next + 2);
    perror(argv[next + 2]);
    return 127;
}
