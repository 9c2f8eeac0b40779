// The fused sensors' data stream: arbitrary bytes go into the data pipe in
// arbitrary chunks, with VelSensor::readEvents called between them and until
// the pipe is drained. Every call is checked against a model of the stream
// (each read takes up to 112 bytes from wherever the stream has got to) and
// the conversion table, spelled out here independently of the driver.
//
// Input: segments of one header byte h and (h & 0x7f) stream bytes; when
// h & 0x80 is set, readEvents is called once after the bytes are written.
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>

#include <vector>

#include "VelSensor.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "sens_channel.h"

using namespace testing_support;

namespace {

// The driver and the write end of its data pipe, set up once in the
// sandbox's own /data.
struct Channel {
    SensDir dir;
    VelSensor sensor;
    UniqueFd writer{open("/data/misc/sens/fifo_dat", O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
};

Channel* channel;

size_t pipe_bytes()
{
    int n = 0;
    FUZZ_CHECK(ioctl(channel->writer.get(), FIONREAD, &n) == 0);
    return size_t(n);
}

// The bytes written in this run and how far the driver has read.
struct Stream {
    std::vector<uint8_t> bytes;
    size_t readPos = 0;

    size_t pending() const { return bytes.size() - readPos; }
};

// One readEvents call, checked against the model.
void read_once(Stream& s)
{
    sensors_event_t out[2];
    memset(out, 0xa5, sizeof(out));
    sensors_event_t want[2];
    memcpy(want, out, sizeof(out));

    const int64_t before = fuzz_support::now_ns();
    const int n = channel->sensor.readEvents(out, 1);
    const int64_t after = fuzz_support::now_ns();

    int expected = 0;
    const size_t available = s.pending();
    if (available >= fuzz_support::kPacketSize) {
        const uint8_t* packet = s.bytes.data() + s.readPos;
        s.readPos += fuzz_support::kPacketSize;
        expected = fuzz_support::expected_event(packet, &want[0]) ? 1 : 0;
        if (want[0].version == int32_t(sizeof(sensors_event_t))) {
            FUZZ_CHECK_MSG(out[0].timestamp >= before && out[0].timestamp <= after,
                           "timestamp %lld outside [%lld, %lld]", (long long)out[0].timestamp,
                           (long long)before, (long long)after);
            want[0].timestamp = out[0].timestamp;
        }
    } else {
        // A short read drops what it got.
        s.readPos = s.bytes.size();
    }
    FUZZ_CHECK_MSG(n == expected, "readEvents returned %d, expected %d (%zu bytes were waiting)", n, expected,
                   available);
    fuzz_support::same_event(out[0], want[0]);
    FUZZ_CHECK_MSG(memcmp(&out[1], &want[1], sizeof(out[1])) == 0, "the second element was written");
    FUZZ_CHECK_MSG(pipe_bytes() == s.pending(), "%zu bytes left in the pipe, expected %zu", pipe_bytes(),
                   s.pending());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::start("this replaces /data/misc");
    channel = new Channel;
    FUZZ_CHECK(channel->writer.get() >= 0 && channel->sensor.getFd() >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_support::ByteReader in(data, size);
    Stream s;
    while (!in.empty()) {
        const uint8_t header = in.u8();
        const uint8_t* chunk;
        const size_t length = in.bytes(header & 0x7f, &chunk);
        const ssize_t written = length ? write(channel->writer.get(), chunk, length) : 0;
        FUZZ_CHECK(written >= 0);
        s.bytes.insert(s.bytes.end(), chunk, chunk + written);
        if (header & 0x80) {
            read_once(s);
        }
    }
    // Each call takes at least one byte, so this ends with the pipe empty.
    while (s.pending() > 0) {
        read_once(s);
    }
    read_once(s);
    return 0;
}
