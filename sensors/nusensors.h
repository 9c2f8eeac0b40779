// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The open sensors device: one poll context that owns the two drivers and a
// wake pipe, routes every sensor handle to its driver and collects the events
// of both drivers with a single poll.
#ifndef BRELT_SENSORS_NUSENSORS_H
#define BRELT_SENSORS_NUSENSORS_H

#include <poll.h>
#include <stdint.h>

#include "hardware/sensors.h"

class SensorBase;

extern "C" int init_nusensors(const hw_module_t* module, hw_device_t** device);

// The record handed to the sensor service comes first, so that every device
// operation can turn the record pointer it is given back into the context.
struct sensors_poll_context_t {
    sensors_poll_device_t device;

    sensors_poll_context_t();
    ~sensors_poll_context_t();
    sensors_poll_context_t(const sensors_poll_context_t&) = delete;
    sensors_poll_context_t& operator=(const sensors_poll_context_t&) = delete;

    int activate(int handle, int enabled);
    int setDelay(int handle, long long ns);
    int pollEvents(sensors_event_t* data, int count);

    enum { proximitySlot = 0, velSlot = 1, numDrivers = 2 };
    enum { wakeEntry = numDrivers, numEntries = numDrivers + 1 };

    // Driver slot of each sensor handle 0 to 10, or -EINVAL.
    static const int32_t slotOfHandle[11];

    // Entry i < numDrivers watches driver i; the last one the wake pipe.
    struct pollfd pollEntries[numEntries];
    int wakeWriteFd;
    // Owned: deleted by the destructor, slot 0 first.
    SensorBase* drivers[numDrivers];
    // The driver a pollEvents call asks first: slot 0, but after a call
    // that ended with the room full, the one after the driver that filled it.
    int firstSlot;

private:
    // The slot serving handle, or -EINVAL.
    static int slotFor(int handle);
    // pollEvents without the last step: what the drivers gave, or -errno.
    int collect(sensors_event_t* data, int count);
    void refreshReadiness();
    // Drops the events of sensors switched off since their driver gave
    // them; returns how many are left, moved to the front in order.
    int dropSwitchedOff(sensors_event_t* data, int collected) const;
    void drainWakePipe();
};

#endif
