// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Driver of the GP2A proximity chip: switched on and off through its sysfs
// files, reporting through its input device (the board's, board.h). Each
// report (an ABS_DISTANCE value closed by EV_SYN) becomes one distance event.
#ifndef BRELT_SENSORS_PROXIMITYSENSOR_H
#define BRELT_SENSORS_PROXIMITYSENSOR_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "InputEventCircularReader.h"
#include "SensorBase.h"

class ProximitySensor : public SensorBase {
public:
    // Switches the chip on; if its state could be read from "show", an
    // event for it is pending before anyone asked.
    ProximitySensor();
    ~ProximitySensor() override;

    // Hands out the pending initial event, else the events held in the ring
    // and whatever the device has ready; never waits for the device. Every
    // event carries the monotonic clock, stamped later than the one before.
    // Reports come out in the order they arrive; one made before the last
    // switch-on read "show" is stale and changes nothing, and so is a state
    // of "show" no newer than a report already taken.
    int readEvents(sensors_event_t* data, int count) override;
    bool hasPendingEvents() const override;
    int enable(int32_t handle, int en) override;
    bool isEnabled(int32_t handle) const override;

    // Reads "show" into the pending event, stamped with the time of the read.
    int setInitialState();
    float indexToValue(uint32_t index) const;

    // Writes value as "%d\n"; 0 or -errno.
    virtual int write_int(const char* path, int value);
    // Reads the decimal integer a sysfs file holds, white space around it
    // allowed; 0, or -1 (and a log line) when the file cannot be read whole
    // or holds no such integer.
    virtual int read_sysfs(const char* path, int* value);

private:
    // Held by enable() for a whole switch, so that callers on several
    // threads switch the chip one at a time and the flag below always tells
    // what was last written to it. The poll thread never takes it.
    std::mutex switching;
    // Set by enable() on the activating thread, read on the poll thread.
    std::atomic<int> enabled;
    InputEventCircularReader reader;
    // Only the poll thread touches this record.
    sensors_event_t pendingEvent;
    std::atomic<bool> eventPending;
    // The state read from "show", the time of the read and the wall clock's
    // offset from the monotonic one then, handed from setInitialState() to
    // the poll thread under a sequence count: odd while being written, so
    // that the poll thread never takes half of one read and half of another
    // (it retries instead of waiting).
    std::atomic<uint32_t> initialSequence;
    std::atomic<float> initialDistance;
    std::atomic<int64_t> initialTime;
    std::atomic<int64_t> initialOffset;

    // Set at construction when the device refused the monotonic clock: its
    // kernel stamps events with a clock of its own, the wall clock on most.
    bool kernelClock;

    // Poll thread only, from here on.
    // The stamp of the newest state taken (from "show" or a report), if any.
    bool haveState;
    int64_t stateTime;
    // The time of the last state of "show" taken, and the wall clock's
    // offset then, if any.
    bool haveShow;
    int64_t showTime;
    int64_t showOffset;
    // With kernelClock: when the last read of the device returned, and the
    // wall clock's offset from the monotonic one then; the reports it
    // brought were made after readLowest. drainedAt is the last time the
    // device was found to hold nothing more after a read.
    int64_t readTime;
    int64_t readOffset;
    int64_t readLowest;
    int64_t drainedAt;
    // The distance of the report being read, until its SYN_REPORT.
    bool reportHasDistance;
    float reportDistance;
    // From a SYN_DROPPED up to the next SYN_REPORT.
    bool dropping;

    void publishInitialState(float distance, int64_t time, int64_t offset);
    void takeInitialState(float* distance, int64_t* time, int64_t* offset) const;
    // The time of a report ended by an EV_SYN of this kernel time, on the
    // monotonic clock; *converted when it was brought there from the wall
    // clock.
    int64_t reportTime(int64_t kernelTime, bool* converted) const;
    // Whether a report of this time was made before the last state of
    // "show" taken was read.
    bool staleReport(int64_t time, bool converted) const;
    // Takes a state of this time as the newest; returns its stamp.
    int64_t takeState(int64_t time);
    // After dropped events: takes the device's current distance; true when
    // it differs from the one held, false when it does not or the device
    // cannot tell.
    bool refreshDistance();
};

#endif
