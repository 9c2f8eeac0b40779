// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

/*
 * The platform's hardware-module records: what a loader finds in a module
 * (hw_module_t) and what an opened module hands back (hw_device_t).
 * The loader reads these by layout; every size and offset is asserted below.
 */
#ifndef BRELT_HARDWARE_HARDWARE_H
#define BRELT_HARDWARE_HARDWARE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAKE_TAG_CONSTANT(A, B, C, D) \
    (((uint32_t)(A) << 24) | ((uint32_t)(B) << 16) | ((uint32_t)(C) << 8) | (uint32_t)(D))

#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')

/* The symbol under which a module exports its hw_module_t. */
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
    int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
    uint32_t tag;
    uint16_t version_major;
    uint16_t version_minor;
    const char* id;
    const char* name;
    const char* author;
    struct hw_module_methods_t* methods;
    void* dso;
    /* Pads the record to 32 machine words. */
    uintptr_t reserved[32 - 7];
} hw_module_t;

typedef struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t* module;
    uintptr_t reserved[12];
    int (*close)(struct hw_device_t* device);
} hw_device_t;

#ifdef __cplusplus
}
#endif

/* Layout of the records as the platform's loader reads them. W is a machine
 * word: 4 bytes on the 32-bit device, 8 on a 64-bit host. */
#define BRELT_W ((size_t)sizeof(void*))
#ifdef __cplusplus
#define BRELT_LAYOUT(cond) static_assert(cond, #cond)
#else
#define BRELT_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

BRELT_LAYOUT(sizeof(void*) == sizeof(uintptr_t));
BRELT_LAYOUT(offsetof(hw_module_t, tag) == 0);
BRELT_LAYOUT(offsetof(hw_module_t, version_major) == 4);
BRELT_LAYOUT(offsetof(hw_module_t, version_minor) == 6);
BRELT_LAYOUT(offsetof(hw_module_t, id) == 8);
BRELT_LAYOUT(offsetof(hw_module_t, name) == 8 + 1 * BRELT_W);
BRELT_LAYOUT(offsetof(hw_module_t, author) == 8 + 2 * BRELT_W);
BRELT_LAYOUT(offsetof(hw_module_t, methods) == 8 + 3 * BRELT_W);
BRELT_LAYOUT(offsetof(hw_module_t, dso) == 8 + 4 * BRELT_W);
BRELT_LAYOUT(offsetof(hw_module_t, reserved) == 8 + 5 * BRELT_W);
BRELT_LAYOUT(sizeof(hw_module_t) == 8 + 30 * BRELT_W);
BRELT_LAYOUT(sizeof(hw_module_methods_t) == BRELT_W);
BRELT_LAYOUT(offsetof(hw_device_t, tag) == 0);
BRELT_LAYOUT(offsetof(hw_device_t, version) == 4);
BRELT_LAYOUT(offsetof(hw_device_t, module) == 8);
BRELT_LAYOUT(offsetof(hw_device_t, reserved) == 8 + BRELT_W);
BRELT_LAYOUT(offsetof(hw_device_t, close) == 8 + 13 * BRELT_W);
BRELT_LAYOUT(sizeof(hw_device_t) == 8 + 14 * BRELT_W);
#if defined(__arm__)
BRELT_LAYOUT(sizeof(hw_module_t) == 128);
BRELT_LAYOUT(sizeof(hw_device_t) == 64);
#endif

#endif
