// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// brelt-bench [sensors|agent|idle]: measures the sensors module and the
// agent (or the one named) against their baselines in one run and prints one
// Markdown table; idle measures only how often the module's poll thread
// wakes while nothing happens. Run it through scripts/bench.sh, which builds
// the release configuration and starts it in the sandbox (it replaces the
// pipes' directory and /dev/input there), or on the test VM's kernel through
// scripts/vm-run.sh.
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <string>

#include "bench.h"

namespace {

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown processor";
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* only = argc > 1 ? argv[1] : nullptr;
    if (argc > 2 ||
        (only && strcmp(only, "sensors") != 0 && strcmp(only, "agent") != 0 && strcmp(only, "idle") != 0)) {
        fputs("Usage: brelt-bench [sensors|agent|idle]\n", stderr);
        return 2;
    }
    bench::prepare_syscall_counter();
    struct utsname machine;
    uname(&machine);
    printf("Machine: %s, %ld processors, %s %s %s; load average at start %s\n\n", cpu_model().c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), machine.sysname, machine.release, machine.machine, load_average().c_str());
    fflush(stdout);
    bench::Table table;
    try {
        if (!only || strcmp(only, "sensors") == 0) {
            bench::bench_sensors(table);
        }
        if (!only || strcmp(only, "agent") == 0) {
            bench::bench_agent(table);
        }
        if (only && strcmp(only, "idle") == 0) {
            bench::bench_sensors_idle(table);
        }
    } catch (const std::exception& e) {
        table.print();
        fprintf(stderr, "brelt-bench: %s\n", e.what());
        return 1;
    }
    table.print();
    printf("\nLoad average at the end: %s\n", load_average().c_str());
    return 0;
}
