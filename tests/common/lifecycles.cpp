// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "lifecycles.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "ProximitySensor.h"
#include "VelSensor.h"
#include "sens_channel.h"
#include "wire.h"

namespace testing_support {

namespace {

// Paths of the two FIFOs shared with the sensor daemon, fixed at build time.
const char kCmdPath[] = BRELT_COMMAND_PIPE;
const char kDatPath[] = BRELT_DATA_PIPE;

// Prefixes a failure with the zero-based cycle in which it happened, such as "cycle 3: no data
// pipe".
std::string at(int cycle, const std::string& what)
{
    return "cycle " + std::to_string(cycle) + ": " + what;
}

std::string descriptors_changed(int before, int after)
{
    return "descriptors open before: " + std::to_string(before) + ", after: " + std::to_string(after);
}

}  // namespace

std::string velsensor_lifecycles(int cycles)
{
    // The first driver creates the pipes; the daemon's ends are then held
    // across all cycles, as a running daemon holds them.
    std::unique_ptr<VelSensor> first = std::make_unique<VelSensor>();
    // A nonblocking read-only open of a FIFO succeeds without a writer. The write-only open fails
    // with ENXIO unless the FIFO has a reader at that moment, which is why both are opened while
    // first still lives.
    const UniqueFd commands(open(kCmdPath, O_RDONLY | O_NONBLOCK));
    const UniqueFd data(open(kDatPath, O_WRONLY | O_NONBLOCK));
    // The first driver is gone before the count is taken, so its descriptors are not in before.
    first.reset();
    if (commands.get() < 0 || data.get() < 0) {
        return "the pipes were not created";
    }
    // Counted with commands and data still open, so a cycle that releases everything it opened
    // leaves the count unchanged.
    const int before = open_descriptor_count();
    for (int i = 0; i < cycles; ++i) {
        VelSensor sensor;
        if (sensor.getFd() < 0) {
            return at(i, "no data pipe");
        }
        if (sensor.enable(10, 1) != 0 || sensor.setDelay(10, 20000000) != 0) {
            return at(i, "a command was not written");
        }
        sensord::Packet p;
        p.sequence = uint32_t(i);
        // The packet goes out under handle 11, and the check below expects it back as an event of
        // sensor 10 with value i intact.
        p.handle = 11;
        p.values[0] = float(i);
        const sensord::Record rec = sensord::encode_packet(p);
        if (write(data.get(), rec.data(), rec.size()) != ssize_t(rec.size())) {
            return at(i, "the packet was not written");
        }
        sensors_event_t event{};
        if (sensor.readEvents(&event, 1) != 1 || event.sensor != 10 || event.data[0] != float(i)) {
            return at(i, "the packet did not come back as its event");
        }
        if (sensor.enable(10, 0) != 0) {
            return at(i, "a command was not written");
        }
        // Each of the cycle's three calls must have produced exactly one record, in call order.
        // Any record left over would make the next cycle's comparison fail.
        const ChannelBytes sent[] = {command_record(1, 11, 1), command_record(2, 11, 20), command_record(1, 11, 0)};
        for (const ChannelBytes& want : sent) {
            ChannelBytes got{};
            // A short read fails the cycle, as do an empty pipe (read returns -1 with EAGAIN) and
            // a record that differs.
            if (read(commands.get(), got.data(), got.size()) != ssize_t(got.size()) || got != want) {
                return at(i, "a command record came out wrong");
            }
        }
    }
    const int after = open_descriptor_count();
    // An empty string means every cycle passed and no descriptor leaked.
    return before == after ? "" : descriptors_changed(before, after);
}

std::string proximity_lifecycles(int cycles, ProximityChip& chip, InputDevice& device)
{
    // Set before any sensor exists. Each new sensor's first event is then expected to carry
    // distance 9, the same as a report of 1 later in the loop.
    chip.set("show", "1\n");
    const int before = open_descriptor_count();
    for (int i = 0; i < cycles; ++i) {
        ProximitySensor sensor;
        sensors_event_t events[4];
        if (sensor.getFd() < 0 || !sensor.hasPendingEvents()) {
            return at(i, "no input device or no initial state");
        }
        if (sensor.readEvents(events, 4) != 1 || events[0].distance != 9.0f) {
            return at(i, "the initial state did not come out");
        }
        // Reports alternate between 0 and 1. send() returns one time range per SYN_REPORT, and the
        // event's timestamp must fall inside it.
        const std::vector<TimeRange> sent = device.send({abs_distance(i % 2), syn_report_now()});
        if (sensor.readEvents(events, 4) != 1 || events[0].distance != float(i % 2) * 9.0f ||
            !sent[0].holds(events[0].timestamp)) {
            return at(i, "the report did not come out as its event");
        }
        // Switching off and back on must make exactly one event readable again.
        if (sensor.enable(7, 0) != 0 || sensor.enable(7, 1) != 0 || sensor.readEvents(events, 4) != 1) {
            return at(i, "switching off and on failed");
        }
    }
    const int after = open_descriptor_count();
    return before == after ? "" : descriptors_changed(before, after);
}

}  // namespace testing_support
