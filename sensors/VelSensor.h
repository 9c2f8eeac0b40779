// Driver of the sensors whose values the sensor daemon computes
// (accelerometer, magnetic field, orientation, rotation vector). Commands go
// to the daemon through one named pipe, data packets come back through
// another; the driver only translates, it keeps no sensor state of its own.
#ifndef BRELT_SENSORS_VELSENSOR_H
#define BRELT_SENSORS_VELSENSOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "ChannelRecord.h"
#include "SensorBase.h"

class VelSensor : public SensorBase {
public:
    VelSensor();
    ~VelSensor() override;

    // Takes the next whole packet from the data pipe, putting packets that
    // come in pieces back together and skipping bytes that cannot belong to
    // one; at most one event per call, and only for a published sensor.
    // Never waits, and reads at most two times.
    int readEvents(sensors_event_t* data, int count) override;
    int setDelay(int32_t handle, int64_t ns) override;
    int enable(int32_t handle, int enabled) override;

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
