// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Driver of the sensors whose values the sensor daemon computes
// (accelerometer, magnetic field, orientation, rotation vector). Commands go
// to the daemon through one named pipe, data packets come back through
// another. The driver keeps which sensors are on, and hands out events of
// those only.
#ifndef BRELT_SENSORS_VELSENSOR_H
#define BRELT_SENSORS_VELSENSOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "ChannelRecord.h"
#include "SensorBase.h"

class VelSensor : public SensorBase {
public:
    VelSensor();
    ~VelSensor() override;

    // Takes the next whole packet from the data pipe, putting packets that
    // come in pieces back together and skipping bytes that cannot belong to
    // one; at most one event per call, and only for a published sensor that
    // is on. Each sensor's events are stamped strictly increasing. Never
    // waits for a packet, and reads at most two times.
    int readEvents(sensors_event_t* data, int count) override;
    int setDelay(int32_t handle, int64_t ns) override;
    // Every sensor is off for a new driver, whatever a daemon left running
    // by an earlier one goes on sending. A switch whose command fails leaves
    // the sensor as it was.
    int enable(int32_t handle, int enabled) override;
    bool isEnabled(int32_t handle) const override;

    // Sensor handle (0 to 10) to the daemon's handle, and back; -1 where
    // there is none.
    static int id2handle(int id);
    static int handle2id(int handle);

    static const int32_t s_tab_id2handle[11];
    static const int32_t s_tab_handle2id[11];

protected:
    // Descriptor of the command pipe, -1 while not open.
    int commandFd;

    int init_channels();

private:
    int sendCommand(uint16_t cmd, uint16_t daemonHandle, uint16_t value);
    void resync();
    void pipeEmpty();
    void drop(size_t count, const char* why);
    int takePacket(sensors_event_t* data);

    // Set when a command's wait for room in the command pipe ran out, cleared
    // when a record goes in; while set, a full pipe fails a command at once.
    // Any thread that sends commands reads and writes it.
    std::atomic<bool> commandStalled;

    // Held by enable() for a whole switch, so that callers on several
    // threads switch one at a time and each sensor's state below tells what
    // the last command that went out asked for.
    std::mutex switching;
    // By sensor handle: set by enable() on the activating thread, read on
    // the poll thread.
    std::atomic<bool> switchedOn[11];
    // By sensor handle, the stamp of its last event. Only the poll thread
    // touches these.
    int64_t lastStamp[11];

    // The head of the packet being read, when the stream has not yet
    // delivered all of it. Only the poll thread touches these.
    uint8_t partial[CHANNEL_RECORD_SIZE];
    size_t partialSize;
    // Set while bytes are being dropped, so that a run of them is logged once.
    bool dropping;
    // Set while the stream is at a packet's end and shows no fault: a
    // whole read beginning with a packet's head is then taken as it is.
    bool inStep;
    // Set while the bytes held begin where a packet was only guessed to
    // begin (inside the last packet, or in its last bytes).
    bool heldGuessed;
};

#endif
