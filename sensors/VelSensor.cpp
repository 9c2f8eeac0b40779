#include "VelSensor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChannelRecord.h"
#include "log.h"

namespace {

const char kTag[] = "velhal";
const char kCommandPipe[] = "/data/misc/sens/fifo_cmd";
const char kDataPipe[] = "/data/misc/sens/fifo_dat";

// The daemon reports accelerations in units of standard gravity.
constexpr float kStandardGravity = 9.80665f;

// Daemon handle 12 is an orientation sensor the daemon knows and the
// module's tables do not.
constexpr int32_t kLastPacketHandle = 12;

// Makes sure a pipe exists at path and opens it read-write, so that the
// open never waits for the daemon and the pipe never reports end of file.
// Only the command pipe's path is cleared before creating: a stale file
// there must not keep commands from the daemon. Returns 0, the failing
// mknod's result, or the failing open's descriptor (also left in fd).
int openChannel(const char* path, bool replaceStale, int& fd)
{
    if (access(path, R_OK | W_OK) != 0) {
        LOGE(kTag, "can not access %s, will be created", path);
        if (replaceStale) {
            unlink(path);
        }
        const int err = mknod(path, S_IFIFO | 0666, 0);
        if (err != 0) {
            LOGE(kTag, "error creating file: %s", path);
            return err;
        }
    }
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOGE(kTag, "error openning file: %s", path);
        return fd;
    }
    return 0;
}

}  // namespace

const int32_t VelSensor::s_tab_id2handle[11] = {1, 2, 3, 4, -1, -1, -1, -1, 9, 10, 11};
const int32_t VelSensor::s_tab_handle2id[11] = {0, 1, 2, 3, -1, -1, -1, -1, 8, 9, 10};

VelSensor::VelSensor() : SensorBase("/dev/null", "null"), commandFd(-1)
{
    init_channels();
}

VelSensor::~VelSensor()
{
    if (commandFd >= 0) {
        close(commandFd);
    }
}

int VelSensor::id2handle(int id)
{
    if (id < 0 || id > 10) {
        LOGE(kTag, "Invalid ID");
        return -1;
    }
    return s_tab_id2handle[id];
}

int VelSensor::handle2id(int handle)
{
    if (handle < 1 || handle > 11) {
        LOGE(kTag, "Invalid handle");
        return -1;
    }
    return s_tab_handle2id[handle - 1];
}

int VelSensor::init_channels()
{
    int err = openChannel(kCommandPipe, true, commandFd);
    if (err != 0) {
        return err;
    }
    // The data pipe takes the place of the input device SensorBase looked up.
    if (dataFd >= 0) {
        close(dataFd);
        dataFd = -1;
    }
    err = openChannel(kDataPipe, false, dataFd);
    if (err != 0) {
        return err;
    }
    // The poll context calls readEvents again without polling after a call
    // that filled its buffer, so a read must never wait for the daemon. A
    // non-blocking read gives that for one system call per packet, where a
    // poll before each read would cost two. The flag sits on this driver's
    // own open of the pipe; the daemon's end does not see it.
    const int flags = fcntl(dataFd, F_GETFL);
    if (flags >= 0) {
        fcntl(dataFd, F_SETFL, flags | O_NONBLOCK);
    }
    return 0;
}

int VelSensor::sendCommand(uint16_t cmd, int32_t id, uint16_t value)
{
    const int handle = id2handle(id);
    if (handle == -1) {
        return -22;
    }
    uint8_t rec[CHANNEL_RECORD_SIZE];
    channel_record::encodeCommand(rec, cmd, uint16_t(handle), value);
    // One write of less than the pipe's atomic size: records of concurrent
    // callers arrive whole.
    if (write(commandFd, rec, sizeof(rec)) < ssize_t(sizeof(rec))) {
        return -1;
    }
    return 0;
}

int VelSensor::enable(int32_t handle, int enabled)
{
    return sendCommand(CMD_ENABLE, handle, enabled ? 1 : 0);
}

int VelSensor::setDelay(int32_t handle, int64_t ns)
{
    // The record carries only the low 16 bits of the period in milliseconds.
    const int64_t ms = ns / 1000000;
    return sendCommand(CMD_SET_DELAY, handle, uint16_t(ms));
}

int VelSensor::readEvents(sensors_event_t* data, int)
{
    if (dataFd < 0) {
        return 0;
    }
    // The pipe is non-blocking (init_channels): with no packet there the
    // read fails at once, and that is not a fault of the stream.
    uint8_t pkt[CHANNEL_RECORD_SIZE];
    const ssize_t got = read(dataFd, pkt, sizeof(pkt));
    if (got < 0 && errno == EAGAIN) {
        return 0;
    }
    if (got < ssize_t(sizeof(pkt))) {
        LOGE(kTag, "bad condition, stream needs sync");
        return 0;
    }
    if (channel_record::recordKind(pkt) != REC_DATA) {
        LOGE(kTag, "discard invalid data packet from stream");
        return 0;
    }
    const int64_t time = getTimestamp();
    const int32_t handle = channel_record::packetHandle(pkt);
    data->version = sizeof(sensors_event_t);
    data->sensor = handle2id(handle);
    data->timestamp = time;
    if (handle < 1 || handle > kLastPacketHandle) {
        LOGE(kTag, "Invalid data pkt");
        return 0;
    }

    data->type = handle == kLastPacketHandle ? SENSOR_TYPE_ORIENTATION : handle;
    // Light, pressure, temperature and proximity carry one value.
    const bool scalar = handle >= SENSOR_TYPE_LIGHT && handle <= SENSOR_TYPE_PROXIMITY;
    for (int i = 0; i < (scalar ? 1 : 3); ++i) {
        const float v = channel_record::packetValue(pkt, i);
        data->data[i] = handle == SENSOR_TYPE_ACCELEROMETER ? v * kStandardGravity : v;
    }
    if (handle <= SENSOR_TYPE_GYROSCOPE || handle == kLastPacketHandle) {
        data->acceleration.status = channel_record::packetStatus(pkt);
    }
    return 1;
}
