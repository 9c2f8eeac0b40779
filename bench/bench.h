// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the benchmark's areas share: the clock, latency summaries, the table
// every figure goes into, and the counters of system calls and heap
// allocations made by one thread.
#ifndef BRELT_BENCH_BENCH_H
#define BRELT_BENCH_BENCH_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

namespace bench {

inline int64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Order statistics of a set of durations, in nanoseconds.
struct Spread {
    size_t count = 0;
    int64_t p50 = 0;
    int64_t p99 = 0;
    int64_t max = 0;
};

// Nearest-rank percentiles; sorts the samples.
Spread spread_of(std::vector<int64_t>& samples);

// A number with the given decimals ("12.3"), and rounded to a whole one.
std::string fixed(double value, int decimals);
std::string whole(double value);
// "p50 18 / p99 41 / max 230 µs"
std::string micros(const Spread& s);

struct Row {
    std::string measure;
    std::string figure;
    std::string baseline;
    std::string ratio;
    std::string goal;
    std::string verdict;  // "met", "missed" or "" where no goal is set
};

class Table {
public:
    void add(Row row) { rows_.push_back(std::move(row)); }
    // A line printed under the table, explaining a figure.
    void note(std::string text) { notes_.push_back(std::move(text)); }
    // The table in Markdown, then the notes.
    void print() const;

private:
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

inline const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

// Heap allocations (malloc, calloc, realloc) made by the calling thread
// while it counts (libbench-alloc-count). Counting is a flag of the thread,
// so other threads' allocations never enter.
void count_allocations(bool on);
uint64_t allocations();

// Mounts tracefs, where the system call counter below finds its
// tracepoint, if it is not mounted: in a mount namespace of the process's
// own. Call before any thread starts (a threaded process cannot leave its
// mount namespace).
void prepare_syscall_counter();

// System calls entered by the calling thread, counted by the kernel (the
// raw_syscalls:sys_enter tracepoint through perf_event_open), whoever makes
// them. clock_gettime, served by the vDSO, enters none.
class SyscallCounter {
public:
    SyscallCounter();
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // False where the kernel refuses the counter (no tracefs that could be
    // mounted, no permission, an emulator); the figures then read "n/a".
    bool available() const { return fd_ >= 0; }
    // Calls entered since construction, less the ones made to read the
    // counter itself.
    uint64_t value();

private:
    int fd_ = -1;
    uint64_t reads_ = 0;
};

void bench_sensors(Table& table);
// Only the sensors module's idle rows: for a machine where the other
// figures mean nothing (the test VM's emulated processor).
void bench_sensors_idle(Table& table);
void bench_agent(Table& table);

}  // namespace bench

#endif
