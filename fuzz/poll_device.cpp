// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The poll device as a whole, loaded with dlopen as the sensor service loads
// it: arbitrary sequences of activate, setDelay and poll with arbitrary
// handles, rates, counts and buffer sizes, while the fuzzer plays the
// sensor daemon (command records read back, data packets written) and the
// proximity chip (its files and input device), and closes and reopens the
// device. A model of the poll context and both drivers predicts every
// result, command record and event; poll is called only when the model
// says it returns, so it never waits in the fuzzer.
//
// Input: the chip's "show" index (4 bytes), then operations, each one byte
// and its arguments (see LLVMFuzzerTestOneInput).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host.h"
#include "packet_model.h"
#include "proximity_model.h"
#include "process.h"
#include "rig.h"
#include "sens_channel.h"

using namespace testing_support;
using fuzz_support::ByteReader;
using fuzz_support::ProximityEvent;
using fuzz_support::ProximityModel;

namespace {

using Packet = std::array<uint8_t, fuzz_support::kPacketSize>;

const int kVel = 1;
const int kProximity = 0;
// Driver slot of each handle 0 to 10; -1 where the device refuses it.
const int kSlotOfHandle[11] = {kVel, kVel, kVel, -1, -1, -1, -1, kProximity, kVel, kVel, kVel};

// The simulated peers and the loaded module, set up once. The fuzzer holds
// the daemon's ends of both pipes and a reader that empties the input
// device between inputs.
struct Peers {
    SensDir dir;
    ProximityChip chip;
    InputDevice device{"event0", std::string(BRELT_PROXIMITY_INPUT_NAME)};
    UniqueFd inputDrain{open(device.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    bool fifos = mkfifo(BRELT_COMMAND_PIPE, 0666) == 0 && mkfifo(BRELT_DATA_PIPE, 0666) == 0;
    UniqueFd commands{open(BRELT_COMMAND_PIPE, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    UniqueFd data{open(BRELT_DATA_PIPE, O_RDWR | O_NONBLOCK | O_CLOEXEC)};
    sensorhost::Module module{BRELT_MODULE_PATH};
};

Peers* peers;

size_t pending_bytes(int fd)
{
    int n = 0;
    FUZZ_CHECK(ioctl(fd, FIONREAD, &n) == 0);
    return size_t(n);
}

void drain(int fd)
{
    char buf[4096];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

// What the poll context and its drivers must hold.
struct Model {
    uint32_t showIndex = 0;
    ProximityModel proximity;
    // Every byte written into the data pipe, and how the fused driver reads
    // it.
    fuzz_support::PacketStream stream;
    // Whether poll's last result for entries 0 and 1 kept POLLIN.
    bool ready[2] = {false, false};
    // The driver a call asks first.
    int first = kProximity;
    int wakeBytes = 0;
    // By sensor handle: whether the fused driver has it on, and the stamp of
    // its last event.
    bool fusedOn[11] = {};
    int64_t fusedLast[11] = {};

    // A new context, opened within [earliest, latest]: the proximity driver
    // switched its chip on and read "show"; what the closed drivers held
    // (the ring, the head of a packet) is gone.
    void opened(int64_t earliest, int64_t latest)
    {
        stream.restart();
        proximity.reopened();
        proximity.switched_on(showIndex, earliest, latest);
        ready[0] = ready[1] = false;
        first = kProximity;
        wakeBytes = 0;
        for (bool& on : fusedOn) {
            on = false;
        }
        for (int64_t& stamp : fusedLast) {
            stamp = INT64_MIN;
        }
    }
};

// One event the device must hand out: the proximity driver's, or the one
// the fused driver converts from a packet.
struct Expected {
    bool proximity;
    ProximityEvent near;
    Packet packet;
};

// One call of the fused driver, as the packet model reads the stream.
int vel_read(Model& m, std::vector<Expected>* out)
{
    const long at = m.stream.read();
    if (at < 0) {
        return 0;
    }
    Packet p;
    memcpy(p.data(), m.stream.at(size_t(at)), p.size());
    // Only the sensors that are on give events.
    sensors_event_t event{};
    if (!fuzz_support::expected_event(p.data(), &event) || !m.fusedOn[event.sensor]) {
        return 0;
    }
    out->push_back({false, {}, p});
    return 1;
}

// Runs pollEvents(count) on the model. False when the real call would wait
// without end; then m is left as it was.
bool simulate_poll(Model& m, int count, int* result, std::vector<Expected>* out)
{
    Model s = m;
    out->clear();
    if (count <= 0) {
        *result = count < 0 ? -EINVAL : 0;
        return true;
    }
    // A call that begins with a kept POLLIN looks at the other entry again.
    if (s.ready[0] || s.ready[1]) {
        s.ready[kProximity] = s.ready[kProximity] || !s.proximity.device.empty();
        s.ready[kVel] = s.ready[kVel] || s.stream.consumed() < s.stream.size();
    }
    int collected = 0;
    int filledBy = kProximity;
    while (count > 0) {
        const int collectedBefore = collected;
        for (int k = 0; k < 2 && count > 0; ++k) {
            const int i = (s.first + k) % 2;
            if (!s.ready[i] && !(i == kProximity && s.proximity.pending)) {
                continue;
            }
            int nb;
            if (i == kProximity) {
                std::vector<ProximityEvent> near;
                nb = s.proximity.read(count, &near);
                for (int k = 0; k < nb; ++k) {
                    out->push_back({true, near[size_t(k)], {}});
                }
            } else {
                nb = vel_read(s, out);
            }
            nb = nb < 0 ? 0 : nb;
            if (nb < count) {
                s.ready[i] = false;
            } else {
                filledBy = i;
            }
            count -= nb;
            collected += nb;
        }
        if (count == 0) {
            break;
        }
        // A pass that adds nothing to what is collected ends the call.
        if (collected > 0 && collected == collectedBefore) {
            break;
        }
        s.ready[kProximity] = !s.proximity.device.empty();
        s.ready[kVel] = s.stream.consumed() < s.stream.size();
        const bool wake = s.wakeBytes > 0;
        const bool any = s.ready[0] || s.ready[1] || wake;
        if (!any && collected == 0) {
            return false;
        }
        if (wake) {
            --s.wakeBytes;
        }
        if (!any) {
            break;
        }
    }
    // After a call that filled the room, the other driver goes first.
    s.first = count == 0 ? (filledBy + 1) % 2 : kProximity;
    *result = collected;
    m = s;
    return true;
}

// Reads what the context wrote into the command pipe: nothing, or exactly
// the record given.
void expect_command(std::optional<std::array<uint16_t, 3>> want)
{
    const int fd = peers->commands.get();
    if (!want) {
        FUZZ_CHECK_MSG(pending_bytes(fd) == 0, "a command record was written");
        return;
    }
    FUZZ_CHECK_MSG(pending_bytes(fd) == fuzz_support::kPacketSize, "%zu bytes of commands", pending_bytes(fd));
    ChannelBytes got;
    FUZZ_CHECK(read(fd, got.data(), got.size()) == ssize_t(got.size()));
    FUZZ_CHECK_MSG(got == command_record((*want)[0], (*want)[1], (*want)[2]), "command record");
}

void activate(sensorhost::Device& device, Model& m, int handle, int enabled)
{
    const int64_t before = fuzz_support::now_ns();
    const int result = device.record()->activate(device.record(), handle, enabled);
    const int64_t after = fuzz_support::now_ns();
    const int slot = handle >= 0 && handle <= 10 ? kSlotOfHandle[handle] : -1;
    if (slot < 0) {
        FUZZ_CHECK_MSG(result == -EINVAL, "activate(%d, %d) returned %d", handle, enabled, result);
        expect_command(std::nullopt);
        return;
    }
    FUZZ_CHECK_MSG(result == 0, "activate(%d, %d) returned %d", handle, enabled, result);
    if (slot == kVel) {
        expect_command(std::array<uint16_t, 3>{1, uint16_t(handle + 1), uint16_t(enabled ? 1 : 0)});
        m.fusedOn[handle] = enabled != 0;
    } else {
        expect_command(std::nullopt);
        const bool on = enabled != 0;
        if (on != m.proximity.enabled) {
            if (on) {
                m.proximity.switched_on(m.showIndex, before, after);
            } else {
                m.proximity.enabled = false;
            }
        }
    }
    if (enabled) {
        ++m.wakeBytes;
    }
}

void set_delay(sensorhost::Device& device, int handle, int64_t ns)
{
    const int result = device.record()->setDelay(device.record(), handle, ns);
    const int slot = handle >= 0 && handle <= 10 ? kSlotOfHandle[handle] : -1;
    // The fused driver refuses a negative period.
    const bool refused = slot < 0 || (slot == kVel && ns < 0);
    FUZZ_CHECK_MSG(result == (refused ? -EINVAL : 0), "setDelay(%d, %lld) returned %d", handle, (long long)ns,
                   result);
    if (slot == kVel && !refused) {
        // Periods beyond 65535 ms are sent as 65535 ms.
        const int64_t ms = ns / 1000000;
        expect_command(std::array<uint16_t, 3>{2, uint16_t(handle + 1), uint16_t(ms > 65535 ? 65535 : ms)});
    } else {
        expect_command(std::nullopt);
    }
}

void poll_device(sensorhost::Device& device, Model& m, int count)
{
    int want;
    std::vector<Expected> expected;
    if (!simulate_poll(m, count, &want, &expected)) {
        return;
    }
    const size_t room = count > 0 ? size_t(count) : 0;
    std::unique_ptr<sensors_event_t[]> out(new sensors_event_t[room]);
    for (size_t i = 0; i < room; ++i) {
        memset(&out[i], 0xa5, sizeof(out[i]));
    }
    const int64_t before = fuzz_support::now_ns();
    const int n = device.record()->poll(device.record(), out.get(), count);
    const int64_t after = fuzz_support::now_ns();
    FUZZ_CHECK_MSG(n == want, "poll(%d) returned %d, expected %d", count, n, want);
    const size_t left = pending_bytes(peers->data.get());
    FUZZ_CHECK_MSG(left == m.stream.size() - m.stream.consumed(), "%zu bytes left in the data pipe, expected %zu",
                   left, m.stream.size() - m.stream.consumed());
    FUZZ_CHECK(expected.size() == size_t(n > 0 ? n : 0));
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].proximity) {
            fuzz_support::check_proximity_event(out[i], expected[i].near);
            m.proximity.learn(expected[i].near, out[i]);
            continue;
        }
        sensors_event_t want;
        fuzz_support::expected_event(expected[i].packet.data(), &want);
        FUZZ_CHECK_MSG(out[i].timestamp >= before && out[i].timestamp <= after, "timestamp outside the call");
        FUZZ_CHECK_MSG(out[i].timestamp > m.fusedLast[want.sensor], "sensor %d stamped %lld after %lld", want.sensor,
                       (long long)out[i].timestamp, (long long)m.fusedLast[want.sensor]);
        m.fusedLast[want.sensor] = out[i].timestamp;
        want.timestamp = out[i].timestamp;
        fuzz_support::same_event(out[i], want);
    }
}

void send_packet(ByteReader& in, Model& m)
{
    const uint8_t kind = in.u8();
    Packet p{};
    const uint8_t handle = in.u8();
    const uint32_t words[2] = {kind & 1 ? 68u : kind, uint32_t(handle & 0x80 ? int32_t(int8_t(handle)) : handle % 14)};
    for (int b = 0; b < 4; ++b) {
        p[size_t(b)] = uint8_t(words[0] >> (8 * b));
        p[size_t(12 + b)] = uint8_t(words[1] >> (8 * b));
    }
    for (int v = 0; v < 3; ++v) {
        const uint32_t bits = in.le32();
        for (int b = 0; b < 4; ++b) {
            p[size_t(32 + 4 * v + b)] = uint8_t(bits >> (8 * b));
        }
    }
    p[44] = in.u8();
    FUZZ_CHECK(write(peers->data.get(), p.data(), p.size()) == ssize_t(p.size()));
    m.stream.append(p.data(), p.size());
}

void send_events(ByteReader& in, Model& m)
{
    const int n = in.u8() % 8;
    for (int i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        input_event e{};
        static const uint16_t kTypes[4] = {EV_SYN, EV_ABS, EV_ABS, EV_KEY};
        e.type = kTypes[kind & 3];
        e.code = e.type == EV_ABS && !(kind & 4) ? ABS_DISTANCE : in.u8();
        e.value = int32_t(in.le32());
        e.input_event_sec = long(int32_t(in.le32()));
        e.input_event_usec = long(in.u8());
        peers->device.send({e});
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&e);
        m.proximity.device.insert(m.proximity.device.end(), bytes, bytes + sizeof(e));
    }
}

// Handles -2 to 13: every kind of handle and a few beyond.
int handle_of(uint8_t b)
{
    return int(b % 16) - 2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::start("this replaces the pipes' directory and the chip's sysfs files");
    peers = new Peers;
    FUZZ_CHECK(peers->fifos && peers->inputDrain.get() >= 0 && peers->commands.get() >= 0 &&
               peers->data.get() >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    Model m;
    m.showIndex = in.le32();
    peers->chip.set("show", std::to_string(int32_t(m.showIndex)) + "\n");
    const int descriptors = open_descriptor_count();
    {
        int64_t opening = fuzz_support::now_ns();
        auto device = std::make_unique<sensorhost::Device>(peers->module);
        m.opened(opening, fuzz_support::now_ns());
        while (!in.empty()) {
            const uint8_t op = in.u8();
            switch (op % 6) {
            case 0: {
                const int handle = handle_of(in.u8());
                const uint8_t en = in.u8();
                activate(*device, m, handle, en & 0x80 ? int8_t(en) : en % 2);
                break;
            }
            case 1: {
                const int handle = handle_of(in.u8());
                const uint64_t low = in.le32();
                const int64_t ns = int64_t(uint64_t(in.le32()) << 32 | low);
                set_delay(*device, handle, ns);
                break;
            }
            case 2:
                poll_device(*device, m, int8_t(in.u8()));
                break;
            case 3:
                send_packet(in, m);
                break;
            case 4:
                send_events(in, m);
                break;
            default:
                // The service closes the device and opens it again.
                device.reset();
                expect_command(std::nullopt);
                opening = fuzz_support::now_ns();
                device = std::make_unique<sensorhost::Device>(peers->module);
                m.opened(opening, fuzz_support::now_ns());
                break;
            }
        }
    }
    drain(peers->data.get());
    drain(peers->commands.get());
    drain(peers->inputDrain.get());
    FUZZ_CHECK_MSG(open_descriptor_count() == descriptors, "a descriptor was left open");
    return 0;
}
