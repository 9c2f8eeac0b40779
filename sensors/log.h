// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The module logs every message at error priority, each file under its own tag.
#ifndef BRELT_SENSORS_LOG_H
#define BRELT_SENSORS_LOG_H

#include <android/log.h>

#define LOGE(tag, ...) __android_log_print(ANDROID_LOG_ERROR, tag, __VA_ARGS__)

#endif
