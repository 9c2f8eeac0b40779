// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The system call counter of bench.h.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench.h"

namespace {

// The tracepoint's number, from tracefs wherever it is mounted; -1 if none.
long syscall_tracepoint()
{
    const char* const paths[] = {
        "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
        "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id",
    };
    for (const char* path : paths) {
        FILE* f = fopen(path, "re");
        if (!f) {
            continue;
        }
        long id = -1;
        const bool ok = fscanf(f, "%ld", &id) == 1;
        fclose(f);
        if (ok) {
            return id;
        }
    }
    return -1;
}

}  // namespace

namespace bench {

void prepare_syscall_counter()
{
    if (syscall_tracepoint() >= 0) {
        return;
    }
    // In a mount namespace of this process's own, so that nothing outside
    // it sees the mount (the sandbox's /sys is the machine's, read-only).
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return;
    }
    mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr);
}

SyscallCounter::SyscallCounter()
{
    const long id = syscall_tracepoint();
    if (id < 0) {
        return;
    }
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = uint64_t(id);
    // This thread only (pid 0), on whichever processor it runs.
    fd_ = int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

SyscallCounter::~SyscallCounter()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

uint64_t SyscallCounter::value()
{
    uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof(count)) != ssize_t(sizeof(count))) {
        return 0;
    }
    // Every read enters the kernel once, and counts itself.
    ++reads_;
    return count - reads_;
}

}  // namespace bench
