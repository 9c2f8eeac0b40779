// Driver of the GP2A proximity chip: switched on and off through its sysfs
// files, reporting through the "proximity" input device. Each report (an
// ABS_DISTANCE value closed by EV_SYN) becomes one distance event.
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
    // and whatever the device has ready; never waits for the device. Each
    // event is newer than the one before: a report stamped no later than the
    // state already held (one queued before the last switch-on read "show")
    // is stale and changes nothing.
    int readEvents(sensors_event_t* data, int count) override;
    bool hasPendingEvents() const override;
    int enable(int32_t handle, int en) override;

    // Reads "show" into the pending event, stamped with the time of the read.
    int setInitialState();
    float indexToValue(uint32_t index) const;

    // Writes value as "%d\n"; 0 or -errno.
    virtual int write_int(const char* path, int value);
    // Reads the decimal integer a sysfs file holds; 0, or -1 when the file
    // cannot be opened or holds no integer.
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
    // The state read from "show" and the time of the read, handed from
    // setInitialState() to the poll thread under a sequence count: odd while
    // being written, so that the poll thread never takes half of one read
    // and half of another (it retries instead of waiting).
    std::atomic<uint32_t> initialSequence;
    std::atomic<float> initialDistance;
    std::atomic<int64_t> initialTime;

    // Poll thread only, from here on.
    // The time of the newest state taken (from "show" or a report), if any.
    bool haveState;
    int64_t stateTime;
    // The distance of the report being read, until its SYN_REPORT.
    bool reportHasDistance;
    float reportDistance;
    // From a SYN_DROPPED up to the next SYN_REPORT.
    bool dropping;

    void publishInitialState(float distance, int64_t time);
    void takeInitialState(float* distance, int64_t* time) const;
    // Whether a state of this time is no newer than the one held.
    bool stale(int64_t time) const { return haveState && time <= stateTime; }
    // After dropped events: takes the device's current distance; true when
    // it differs from the one held, false when it does not or the device
    // cannot tell.
    bool refreshDistance();
};

#endif
