// run-as UID GID[,GID...] PROGRAM [ARGS...]: runs PROGRAM as that user, with
// the first group as its group and the others, if any, as its only
// supplementary groups, as Android's init starts a service ("user", then
// "group" with its list). Started as root by the tests that run the agent as
// an unprivileged user and by the test VM's device-like boot (the VM's
// busybox has no setpriv that can do this).
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fputs("Usage: run-as UID GID[,GID...] PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const uid_t uid = uid_t(strtoul(argv[1], nullptr, 10));
    std::vector<gid_t> groups;
    for (const char* p = argv[2];; ++p) {
        char* end = nullptr;
        groups.push_back(gid_t(strtoul(p, &end, 10)));
        if (end == p || (*end != ',' && *end != '\0')) {
            fprintf(stderr, "run-as: bad group list '%s'\n", argv[2]);
            return 2;
        }
        if (*end == '\0') {
            break;
        }
        p = end;
    }
    if (setgroups(groups.size() - 1, groups.data() + 1) != 0 || setgid(groups[0]) != 0 || setuid(uid) != 0) {
        perror("run-as");
        return 126;
    }
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}
