// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// libbench-alloc-count: counts heap allocations per thread. Linked into the
// benchmark ahead of the C library, its malloc, calloc and realloc come
// before the C library's in every lookup, the dlopen-ed module's included;
// each forwards to the C library's own allocator. Where a sanitizer's
// allocator takes malloc's place (first in line, or inside the executable),
// these are never called and the counter reads nothing, which the benchmark
// notices.
#include <stddef.h>
#include <stdint.h>

#include "bench.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

// Plain thread-locals of trivial type in the static TLS block: reading them
// allocates nothing, so the allocator can use them.
__attribute__((tls_model("initial-exec"))) thread_local bool tl_counting = false;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t tl_allocations = 0;

void note_allocation()
{
    if (tl_counting) {
        ++tl_allocations;
    }
}

}  // namespace

extern "C" void* malloc(size_t size)
{
    note_allocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size)
{
    note_allocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size)
{
    note_allocation();
    return __libc_realloc(block, size);
}

extern "C" void free(void* block)
{
    __libc_free(block);
}

namespace bench {

void count_allocations(bool on)
{
    tl_counting = on;
}

uint64_t allocations()
{
    return tl_allocations;
}

}  // namespace bench
