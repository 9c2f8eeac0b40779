// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Runs both drivers' whole lifecycles the number of times given, with the
// emulated chip, input device and pipes in place, for valgrind to watch.
// Exit status 0 when every cycle went as it should and no descriptor was
// left open; the counts go to stdout.
#include <stdio.h>
#include <stdlib.h>

#include "lifecycles.h"
#include "sens_channel.h"

using namespace testing_support;

int main(int argc, char* argv[])
{
    const int cycles = argc > 1 ? atoi(argv[1]) : 1000;
    SensDir dir;
    ProximityChip chip;
    InputDevice device("event0", BRELT_PROXIMITY_INPUT_NAME);
    const std::string vel = velsensor_lifecycles(cycles);
    const std::string proximity = proximity_lifecycles(cycles, chip, device);
    printf("VelSensor: %d lifecycles: %s\n", cycles, vel.empty() ? "ok" : vel.c_str());
    printf("ProximitySensor: %d lifecycles: %s\n", cycles, proximity.empty() ? "ok" : proximity.c_str());
    return vel.empty() && proximity.empty() ? 0 : 1;
}
