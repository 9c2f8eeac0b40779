// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Base of the module's sensor drivers: the interface the poll context drives
// them through, a control device opened on demand, a data descriptor the poll
// loop watches, and the lookup of a Linux input device by its reported name.
#ifndef BRELT_SENSORS_SENSORBASE_H
#define BRELT_SENSORS_SENSORBASE_H

#include <stdint.h>

#include <atomic>

#include "hardware/sensors.h"

class SensorBase {
protected:
    const char* devicePath;
    const char* inputName;
    // Opened and closed by enable(), which the poll device lets several
    // threads call at once: each descriptor is stored or closed exactly once.
    std::atomic<int> deviceFd;
    int dataFd;

    int open_device();
    int close_device();

public:
    SensorBase(const char* devicePath, const char* inputName);
    virtual ~SensorBase();
    SensorBase(const SensorBase&) = delete;
    SensorBase& operator=(const SensorBase&) = delete;

    virtual int readEvents(sensors_event_t* data, int count) = 0;
    virtual bool hasPendingEvents() const;
    virtual int getFd() const;
    virtual int setDelay(int32_t handle, int64_t ns);
    virtual int enable(int32_t handle, int enabled) = 0;
    // Whether the sensor is switched on as far as the service knows; the
    // poll context drops events of a sensor switched off while it collected.
    virtual bool isEnabled(int32_t handle) const;

    // Descriptor of the input device under /dev/input whose reported name is
    // inputName, opened read-only, or -1.
    static int openInput(const char* inputName);
    // Monotonic clock in nanoseconds.
    static int64_t getTimestamp();
    // The stamp of an event of this time that follows one stamped last: the
    // time itself if it is later, else last + 1 ns, handed out only once
    // the clock has reached it (see the .cpp for how long that wait is).
    static int64_t stampAfter(int64_t time, int64_t last);
};

#endif
