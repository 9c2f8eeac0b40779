// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Loads the module, opens and closes its poll device the number of times
// given (each time: all five sensors on with their rates, one event from
// each driver's source collected, all off), then unloads it, for valgrind
// to watch. Exit status 0 when every cycle went as it should; the counts go
// to stdout.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "host.h"
#include "process.h"
#include "rig.h"
#include "sens_channel.h"
#include "sensor_handles.h"
#include "wire.h"

using namespace testing_support;

namespace {

const int kHandles[] = {ACCELEROMETER_HANDLE, MAGNETIC_FIELD_HANDLE, ORIENTATION_HANDLE, PROXIMITY_HANDLE,
                        ROTATION_VECTOR_HANDLE};

// One open/close cycle; "" or what went wrong.
std::string cycle(const sensorhost::Module& module, int i, InputDevice& input, int commands, int data)
{
    sensorhost::Device device(module);
    for (const int handle : kHandles) {
        if (device.setDelay(handle, 20000000) != 0 || device.activate(handle, true) != 0) {
            return "switching on failed";
        }
    }
    sensord::Packet p;
    p.handle = 1;
    p.values[2] = 1.0f;
    const sensord::Record rec = sensord::encode_packet(p);
    if (write(data, rec.data(), rec.size()) != ssize_t(rec.size())) {
        return "the packet was not written";
    }
    input.send({abs_distance(i % 2), syn_report_now()});
    // The chip's state, its report and the packet.
    int seen[2] = {0, 0};
    while (seen[0] < 2 || seen[1] < 1) {
        sensors_event_t events[16];
        const int n = device.poll(events, 16);
        if (n <= 0) {
            return "poll gave " + std::to_string(n);
        }
        for (int k = 0; k < n; ++k) {
            ++seen[events[k].sensor == PROXIMITY_HANDLE ? 0 : 1];
        }
    }
    if (seen[0] != 2 || seen[1] != 1) {
        return "unexpected events";
    }
    for (const int handle : kHandles) {
        if (device.activate(handle, false) != 0) {
            return "switching off failed";
        }
    }
    // Four fused sensors: a rate, on and off each.
    sensord::Record got;
    for (int k = 0; k < 12; ++k) {
        if (read(commands, got.data(), got.size()) != ssize_t(got.size())) {
            return "a command record is missing";
        }
    }
    return "";
}

}  // namespace

int main(int argc, char* argv[])
{
    const int cycles = argc > 1 ? atoi(argv[1]) : 1000;
    SensDir dir;
    ProximityChip chip;
    chip.set("show", "1\n");
    InputDevice input("event0", BRELT_PROXIMITY_INPUT_NAME);
    std::string failure;
    int done = 0;
    {
        sensorhost::Module module(BRELT_MODULE_PATH);
        // The first open creates the pipes; the daemon's ends are held from
        // then on.
        auto first = std::make_unique<sensorhost::Device>(module);
        const UniqueFd commands(open(BRELT_COMMAND_PIPE, O_RDONLY | O_NONBLOCK));
        const UniqueFd data(open(BRELT_DATA_PIPE, O_WRONLY | O_NONBLOCK));
        first.reset();
        const int before = open_descriptor_count();
        for (; done < cycles && failure.empty(); ++done) {
            failure = cycle(module, done, input, commands.get(), data.get());
        }
        if (failure.empty() && open_descriptor_count() != before) {
            failure = "descriptors left open";
        }
    }
    printf("module: %d open/close cycles: %s\n", done, failure.empty() ? "ok" : failure.c_str());
    return failure.empty() ? 0 : 1;
}
