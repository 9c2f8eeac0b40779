// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "VelSensor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "board.h"
#include "log.h"
#include "sensor_handles.h"

namespace {

const char kTag[] = "velhal";
const char kCommandPipe[] = BRELT_COMMAND_PIPE;
const char kDataPipe[] = BRELT_DATA_PIPE;

// The daemon reports accelerations in units of standard gravity.
constexpr float kStandardGravity = 9.80665f;

// Daemon handle 12 is an orientation sensor the daemon knows and the
// module's tables do not.
constexpr int32_t kLastPacketHandle = 12;

// How long a command waits for room in a full command pipe before it fails
// as a short write does. The daemon takes each record as it comes (it waits
// in poll on the pipe), so a full pipe, 576 records unread, means that it is
// gone, stuck or starved of processor time, and waiting on would stall the
// caller: a thread of the sensor service and the application behind it. A
// second covers a live daemon kept off the processor on a loaded device
// (on the emulated ARM machine a reader thread of the tests fell behind by
// more than 100 ms); once a wait has run out, later commands fail at once
// until the pipe takes a record again (commandStalled), so a dead daemon
// costs one second, not one per call.
constexpr int64_t kCommandRoomWaitNs = 1000 * 1000000LL;

// Finding packets in the data stream.
//
// The stream has no framing of its own: a packet is known by its head, the
// kind 68 (little-endian) at its offset 0, and the daemon writes each packet
// whole, in one write (a pipe keeps such a write together). So while the
// stream is in step, a read of 112 bytes at a packet's end that begins with
// that head is the next packet, whatever its other bytes hold: nothing
// inside it is looked at. The stream shows a fault when a read there brings
// less than a packet (one written in pieces, or cut short) or bytes that do
// not begin one. Then, until a packet is taken whole with nothing kept
// behind it, or the pipe runs empty with nothing held:
// - bytes that cannot begin a packet are dropped up to the next place that
//   may ("discard invalid data packet from stream");
// - a packet the daemon cut short shows itself when the next one visibly
//   begins inside the 112 bytes that should all be its own: the kind 68
//   and, 12 bytes on, a daemon handle 1 to 12. Only the bytes before that
//   beginning are dropped ("bad condition, stream needs sync");
// - after a packet, its last 15 bytes are kept from the first place where
//   a packet may begin: a packet cut after 97 bytes or more looks whole
//   (the next packet's handle lies beyond its 112 bytes), and every field
//   the module reads lies in its first 45 bytes, so its event is its own
//   and the next packet is not lost;
// - a beginning found inside a packet, or in its last bytes, that the pipe
//   runs empty inside was none (the daemon writes whole packets): it is
//   dropped, and the stream is in step where the pipe ran empty.
// What this cannot tell apart, for want of a checksum in the packet:
// - A packet cut short in an in-step stream, with the next one already
//   behind it in the pipe, is read with the next one's head as one packet:
//   its event is its own if the cut came after 45 bytes, otherwise it may
//   carry bytes of the next one; the next one is lost, and the stream is
//   back in step at the one after.
// - While a fault shows, a whole packet whose own bytes hold a visible
//   beginning at an offset 1 to 96 (a first value whose bits read 68 and a
//   status 1 to 12, or reserved words 68 and 1 to 12 at offsets 4 and 16)
//   is taken for a cut one and lost, and the 112 bytes from there may pass
//   for a packet of their own, until the pipe runs empty.
// - Bytes that were never a packet, but begin with the kind 68 and run on
//   for 112 bytes without a visible beginning, pass for a packet.
// - A packet whose handle is outside 1 to 12 is no visible beginning: after
//   a cut it goes with the cut bytes (it would give no event anyway).
const uint8_t kPacketHead[4] = {uint8_t(REC_DATA), 0, 0, 0};
// From a packet's kind to the end of its handle.
constexpr size_t kVisibleStartSize = channel_record::DATA_HANDLE_OFFSET + 4;
// The last offset inside a packet at which another one can visibly begin.
constexpr size_t kLastVisibleStart = CHANNEL_RECORD_SIZE - kVisibleStartSize;
// Reads one readEvents call makes at most: the one that shows where the
// next packet begins, and the one that completes it. A writer that keeps
// the pipe full of bytes that give no packet cannot hold the call (and the
// events the poll loop has collected) for longer.
constexpr int kReadsPerCall = 2;

// The first offset from `from` on at which the size bytes of buf may begin
// a packet (as far as they go, the kind 68), or size if there is none.
size_t nextPossibleStart(const uint8_t* buf, size_t from, size_t size)
{
    size_t at = from;
    while (at < size && memcmp(buf + at, kPacketHead, std::min(size - at, sizeof(kPacketHead))) != 0) {
        ++at;
    }
    return at;
}

// The first offset after 0 at which a packet visibly begins in the size
// bytes of buf, or 0 if there is none.
size_t nextVisibleStart(const uint8_t* buf, size_t size)
{
    for (size_t at = 1; at + kVisibleStartSize <= size; ++at) {
        const void* head = memchr(buf + at, kPacketHead[0], size - kVisibleStartSize + 1 - at);
        if (head == nullptr) {
            return 0;
        }
        at = size_t(static_cast<const uint8_t*>(head) - buf);
        const uint32_t handle = channel_record::getLe32(buf + at + channel_record::DATA_HANDLE_OFFSET);
        if (memcmp(buf + at, kPacketHead, sizeof(kPacketHead)) == 0 && handle >= 1 &&
            handle <= uint32_t(kLastPacketHandle)) {
            return at;
        }
    }
    return 0;
}

// The sensors of the list that this driver serves; packets for any other
// give no event.
bool published(int id)
{
    return id == ACCELEROMETER_HANDLE || id == MAGNETIC_FIELD_HANDLE || id == ORIENTATION_HANDLE ||
           id == ROTATION_VECTOR_HANDLE;
}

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

VelSensor::VelSensor()
    : SensorBase("/dev/null", "null"), commandFd(-1), commandStalled(false), partial(), partialSize(0), dropping(false),
      inStep(true), heldGuessed(false)
{
    for (std::atomic<bool>& on : switchedOn) {
        on = false;
    }
    for (int64_t& stamp : lastStamp) {
        stamp = INT64_MIN;
    }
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
            if (commandStalled.load(std::memory_order_relaxed)) {
                commandStalled = false;
            }
            return 0;
        }
        if (n >= 0 || errno != EAGAIN || commandStalled) {
            return -1;
        }
        const int64_t left = deadline - getTimestamp();
        if (left <= 0) {
            commandStalled = true;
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
    const bool on = enabled != 0;
    std::lock_guard<std::mutex> guard(switching);
    // Switched before the command goes: the packets of a sensor being
    // switched off are dropped from now on, and none the daemon sends in
    // answer to a switch-on is. A command that fails puts the state back.
    const bool was = switchedOn[handle].exchange(on);
    const int err = sendCommand(CMD_ENABLE, uint16_t(daemonHandle), on ? 1 : 0);
    if (err != 0) {
        switchedOn[handle] = was;
    }
    return err;
}

bool VelSensor::isEnabled(int32_t handle) const
{
    return handle >= 0 && handle <= 10 && switchedOn[handle];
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

void VelSensor::drop(size_t count, const char* why)
{
    if (!dropping) {
        LOGE(kTag, "%s", why);
        dropping = true;
    }
    partialSize -= count;
    memmove(partial, partial + count, partialSize);
}

// Drops from the front of partial what cannot be (the head of) a whole
// packet: bytes that do not begin one, and a packet that another visibly
// begins inside.
void VelSensor::resync()
{
    for (;;) {
        if (nextPossibleStart(partial, 0, partialSize) != 0) {
            drop(nextPossibleStart(partial, 1, partialSize), "discard invalid data packet from stream");
            heldGuessed = false;
            continue;
        }
        const size_t next = nextVisibleStart(partial, partialSize);
        if (next == 0) {
            return;
        }
        drop(next, "bad condition, stream needs sync");
        heldGuessed = true;
    }
}

// The pipe has run empty after the bytes held: the daemon's last write ended
// there, so a packet may begin there, and a beginning that was only guessed
// (the pipe ended inside it) was none.
void VelSensor::pipeEmpty()
{
    if (heldGuessed && partialSize > 0) {
        drop(partialSize, "bad condition, stream needs sync");
    }
    heldGuessed = false;
    if (partialSize == 0) {
        inStep = true;
    }
}

int VelSensor::readEvents(sensors_event_t* data, int)
{
    if (dataFd < 0) {
        return 0;
    }
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
        // The pipe is non-blocking: with nothing there the read fails at
        // once (EAGAIN), the only way a read of a FIFO held read-write fails.
        const size_t wanted = sizeof(partial) - partialSize;
        const ssize_t got = read(dataFd, partial + partialSize, wanted);
        if (got <= 0) {
            pipeEmpty();
            return 0;
        }
        partialSize += size_t(got);
        if (inStep && partialSize == sizeof(partial) && channel_record::recordKind(partial) == REC_DATA) {
            return takePacket(data);
        }
        inStep = false;
        resync();
        if (partialSize == sizeof(partial)) {
            return takePacket(data);
        }
        // Less than asked for: the pipe is empty. Otherwise bytes were
        // dropped, and the rest of the packet may be there already.
        if (size_t(got) < wanted) {
            pipeEmpty();
            return 0;
        }
    }
    return 0;
}

// Turns the whole packet in partial into an event. While the stream shows a
// fault, keeps its last bytes from the first place where the next packet
// may begin.
int VelSensor::takePacket(sensors_event_t* data)
{
    dropping = false;
    const int32_t handle = channel_record::packetHandle(partial);
    const int id = handle2id(handle);
    int result = 0;
    if (handle < 1 || handle > kLastPacketHandle) {
        LOGE(kTag, "Invalid data pkt");
    } else if (published(id) && switchedOn[id]) {
        memset(data, 0, sizeof(*data));
        data->version = sizeof(sensors_event_t);
        data->sensor = id;
        data->type = handle;
        data->timestamp = stampAfter(getTimestamp(), lastStamp[id]);
        lastStamp[id] = data->timestamp;
        for (int i = 0; i < 3; ++i) {
            const float v = channel_record::packetValue(partial, i);
            data->data[i] = handle == SENSOR_TYPE_ACCELEROMETER ? v * kStandardGravity : v;
        }
        // The rotation vector carries no accuracy.
        if (handle != SENSOR_TYPE_ROTATION_VECTOR) {
            data->acceleration.status = channel_record::packetStatus(partial);
        }
        result = 1;
    }
    const size_t at = inStep ? sizeof(partial) : nextPossibleStart(partial, kLastVisibleStart + 1, sizeof(partial));
    partialSize = sizeof(partial) - at;
    memmove(partial, partial + at, partialSize);
    heldGuessed = partialSize > 0;
    inStep = partialSize == 0;
    return result;
}
