#include "VelSensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

// How long a command waits for room in a full command pipe before it fails
// as a short write does. The daemon takes each record as it comes (it waits
// in poll on the pipe), so a full pipe, 576 records unread, means that it is
// gone or stuck, and waiting on would only stall the caller: a thread of the
// sensor service and the application behind it. 100 ms is far beyond a live
// daemon's pause, and against a dead one the calls of a whole switch-on (on
// and a rate for each of the four fused sensors) stay under a second.
constexpr int64_t kCommandRoomWaitNs = 100 * 1000000LL;

// Whether path names a FIFO this process may read and write, itself and not
// through a link.
bool usableFifo(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && access(path, R_OK | W_OK) == 0;
}

// Opens the FIFO at path read-write, so that the open never waits for the
// daemon and the pipe never reports end of file; -1 if that fails or what it
// opened is not a FIFO. O_NOFOLLOW and the check of what was opened close
// the window after usableFifo() in which the path could be replaced. Both
// pipes are used non-blocking: data reads never wait for a packet
// (readEvents) and command writes wait only a bounded time (sendCommand);
// that also keeps the open of anything else from waiting.
int openFifo(const char* path)
{
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes sure a FIFO exists at path and opens it. Anything else there, a
// link included, counts as a path that cannot be accessed. Only the command
// pipe's path is cleared before creating: a stale file there must not keep
// commands from the daemon. Returns 0, the failing mknod's result, or the
// failing open's result (also left in fd).
int openChannel(const char* path, bool replaceStale, int& fd)
{
    if (!usableFifo(path)) {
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
    fd = openFifo(path);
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
    const int err = openChannel(kCommandPipe, true, commandFd);
    if (err != 0) {
        return err;
    }
    // The data pipe takes the place of the input device SensorBase looked up.
    if (dataFd >= 0) {
        close(dataFd);
        dataFd = -1;
    }
    return openChannel(kDataPipe, false, dataFd);
}

int VelSensor::sendCommand(uint16_t cmd, uint16_t daemonHandle, uint16_t value)
{
    uint8_t rec[CHANNEL_RECORD_SIZE];
    channel_record::encodeCommand(rec, cmd, daemonHandle, value);
    // The descriptor is non-blocking and a record is smaller than the pipe's
    // atomic write size: it goes in whole or, when there is no room, not at
    // all (EAGAIN). Records of concurrent callers arrive whole and unmixed.
    const int64_t deadline = getTimestamp() + kCommandRoomWaitNs;
    for (;;) {
        const ssize_t n = write(commandFd, rec, sizeof(rec));
        if (n == ssize_t(sizeof(rec))) {
            return 0;
        }
        if (n >= 0 || errno != EAGAIN) {
            return -1;
        }
        const int64_t left = deadline - getTimestamp();
        if (left <= 0) {
            return -1;
        }
        // Rounded up, so that the last wait is not a busy one.
        struct pollfd room = {commandFd, POLLOUT, 0};
        poll(&room, 1, int((left + 999999) / 1000000));
    }
}

int VelSensor::enable(int32_t handle, int enabled)
{
    const int daemonHandle = id2handle(handle);
    if (daemonHandle == -1) {
        return -EINVAL;
    }
    return sendCommand(CMD_ENABLE, uint16_t(daemonHandle), enabled ? 1 : 0);
}

int VelSensor::setDelay(int32_t handle, int64_t ns)
{
    const int daemonHandle = id2handle(handle);
    // A negative period means nothing; sent as 0 it would ask for the
    // fastest rate.
    if (daemonHandle == -1 || ns < 0) {
        return -EINVAL;
    }
    // The record carries 16 bits of milliseconds: a longer period is sent as
    // the longest it can carry.
    const int64_t ms = std::min<int64_t>(ns / 1000000, UINT16_MAX);
    return sendCommand(CMD_SET_DELAY, uint16_t(daemonHandle), uint16_t(ms));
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
