// run-as UID GID PROGRAM [ARGS...]: runs PROGRAM as that user and group with
// no supplementary groups, as a service is started on the device. Started
// as root by the tests that run the agent as an unprivileged user (the test
// VM's busybox has no setpriv that can do this).
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fputs("Usage: run-as UID GID PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const uid_t uid = uid_t(strtoul(argv[1], nullptr, 10));
    const gid_t gid = gid_t(strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        perror("run-as");
        return 126;
    }
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}
