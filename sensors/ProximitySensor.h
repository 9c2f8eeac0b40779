// Driver of the GP2A proximity chip: switched on and off through its sysfs
// files, reporting through the "proximity" input device. Each report (an
// ABS_DISTANCE value closed by EV_SYN) becomes one distance event.
#ifndef BRELT_SENSORS_PROXIMITYSENSOR_H
#define BRELT_SENSORS_PROXIMITYSENSOR_H

#include <stdint.h>

#include <atomic>

#include "InputEventCircularReader.h"
#include "SensorBase.h"

class ProximitySensor : public SensorBase {
public:
    // Switches the chip on; if its state could be read from "show", an
    // event for it is pending before anyone asked.
    ProximitySensor();
    ~ProximitySensor() override;

    // Hands out the pending initial event, else the events held in the ring
    // and whatever the device has ready; never waits for the device.
    int readEvents(sensors_event_t* data, int count) override;
    bool hasPendingEvents() const override;
    int enable(int32_t handle, int en) override;

    int setInitialState();
    float indexToValue(uint32_t index) const;

    // Writes value as "%d\n"; 0 or -errno.
    virtual int write_int(const char* path, int value);
    // Reads the decimal integer a sysfs file holds; 0, or -1 when the file
    // cannot be opened or holds no integer.
    virtual int read_sysfs(const char* path, int* value);

private:
    // Set by enable() on the activating thread, read on the poll thread.
    std::atomic<int> enabled;
    InputEventCircularReader reader;
    // Only the poll thread touches this record.
    sensors_event_t pendingEvent;
    std::atomic<bool> eventPending;
    // The distance read from "show", handed from setInitialState() to the
    // poll thread by eventPending.
    std::atomic<float> initialDistance;
    // From a SYN_DROPPED up to the next SYN_REPORT (poll thread only).
    bool dropping;

    // After dropped events: takes the device's current distance; true when
    // it differs from the one held, false when it does not or the device
    // cannot tell.
    bool refreshDistance();
};

#endif
