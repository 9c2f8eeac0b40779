// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The fused sensors' data stream: arbitrary bytes go into the data pipe in
// arbitrary chunks, with VelSensor::readEvents called between them and until
// the pipe is drained. Every call is checked against a model of the stream
// (where whole packets lie in it, packet_model.h) and the conversion table,
// spelled out there independently of the driver: how far each call reads,
// which packet it takes, and the event it makes of it.
//
// Input: segments of one header byte h and (h & 0x7f) stream bytes; when
// h & 0x80 is set, readEvents is called once after the bytes are written.
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <optional>

#include "VelSensor.h"
#include "fuzz_support.h"
#include "packet_model.h"
#include "sens_channel.h"

using namespace testing_support;

namespace {

// The pipes, made once in the sandbox's own /data, the write end of the
// data pipe and the read end of the command pipe. Each input gets a new
// driver, which holds nothing of the last input's stream, with every
// published sensor switched on.
struct Channel {
    SensDir dir;
    bool fifos = mkfifo(BRELT_COMMAND_PIPE, 0666) == 0 && mkfifo(BRELT_DATA_PIPE, 0666) == 0;
    UniqueFd writer{open(BRELT_DATA_PIPE, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    UniqueFd commands{open(BRELT_COMMAND_PIPE, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    std::optional<VelSensor> sensor;
};

Channel* channel;

size_t pipe_bytes()
{
    int n = 0;
    FUZZ_CHECK(ioctl(channel->writer.get(), FIONREAD, &n) == 0);
    return size_t(n);
}

// One readEvents call, checked against the model.
void read_once(fuzz_support::PacketStream& s)
{
    sensors_event_t out[2];
    memset(out, 0xa5, sizeof(out));
    sensors_event_t want[2];
    memcpy(want, out, sizeof(out));

    const size_t before = s.size() - pipe_bytes();
    const int64_t earliest = fuzz_support::now_ns();
    const int n = channel->sensor->readEvents(out, 1);
    const int64_t latest = fuzz_support::now_ns();
    const size_t after = s.size() - pipe_bytes();

    int expected = 0;
    const long at = s.read();
    FUZZ_CHECK_MSG(after == s.consumed(), "read up to %zu (from %zu), expected up to %zu", after, before,
                   s.consumed());
    if (at >= 0) {
        expected = fuzz_support::expected_event(s.at(size_t(at)), &want[0]) ? 1 : 0;
        if (expected) {
            FUZZ_CHECK_MSG(out[0].timestamp >= earliest && out[0].timestamp <= latest,
                           "timestamp %lld outside [%lld, %lld]", (long long)out[0].timestamp,
                           (long long)earliest, (long long)latest);
            want[0].timestamp = out[0].timestamp;
        }
    }
    FUZZ_CHECK_MSG(n == expected, "readEvents returned %d, expected %d (read from %zu to %zu)", n, expected, before,
                   after);
    fuzz_support::same_event(out[0], want[0]);
    FUZZ_CHECK_MSG(memcmp(&out[1], &want[1], sizeof(out[1])) == 0, "the second element was written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::start("this replaces the pipes' directory");
    channel = new Channel;
    FUZZ_CHECK(channel->fifos && channel->writer.get() >= 0 && channel->commands.get() >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_support::ByteReader in(data, size);
    channel->sensor.emplace();
    FUZZ_CHECK(channel->sensor->getFd() >= 0);
    for (const int id : {0, 1, 2, 10}) {
        FUZZ_CHECK(channel->sensor->enable(id, 1) == 0);
    }
    char records[4096];
    while (read(channel->commands.get(), records, sizeof(records)) > 0) {
    }
    fuzz_support::PacketStream s;
    while (!in.empty()) {
        const uint8_t header = in.u8();
        const uint8_t* chunk;
        const size_t length = in.bytes(header & 0x7f, &chunk);
        const ssize_t written = length ? write(channel->writer.get(), chunk, length) : 0;
        FUZZ_CHECK(written >= 0);
        s.append(chunk, size_t(written));
        if (header & 0x80) {
            read_once(s);
        }
    }
    // Every call with bytes in the pipe reads some of them, so this ends.
    while (pipe_bytes() > 0) {
        read_once(s);
    }
    read_once(s);
    return 0;
}
