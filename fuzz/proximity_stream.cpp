// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The proximity input stream: arbitrary bytes and event records go into the
// chip's input device, ProximitySensor::readEvents is called with
// arbitrary counts, enable with arbitrary arguments, and the chip's "show"
// and "enable" files change underneath. Every result is checked against a
// model of the device, the ring and the driver's pending event: no call
// writes beyond its count, returns more than its count or waits, and every
// event delivered is the one due, whole.
//
// Input: a chip setup (see set_chip), then operations, each one byte and
// its arguments (see LLVMFuzzerTestOneInput).
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProximitySensor.h"
#include "fuzz_support.h"
#include "proximity_model.h"
#include "process.h"
#include "rig.h"
#include "sens_channel.h"

using namespace testing_support;
using fuzz_support::ByteReader;

namespace {

// The emulated chip and input device, set up once; drain empties the
// device between inputs.
struct Rig {
    ProximityChip chip;
    InputDevice device{"event0", std::string(BRELT_PROXIMITY_INPUT_NAME)};
    UniqueFd drain{open(device.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
};

Rig* rig;

// The model of the driver, and how its chip's files look.
struct Model : fuzz_support::ProximityModel {
    // How the next switch-on reads "show": not at all (file missing), a
    // known index, or text whose reading the driver decides.
    enum class Show { Missing, Index, Text } show = Show::Index;
    uint32_t showIndex = 0;
    bool enableWorks = true;
};

// One byte chooses how "show" and "enable" look; "show" text follows.
void set_chip(ByteReader& in, Model& m)
{
    const uint8_t how = in.u8();
    switch (how & 3) {
    case 0:
    case 1: {
        const int32_t index = int32_t(in.le32());
        rig->chip.set("show", std::to_string(index) + (how & 1 ? "" : "\n"));
        m.show = Model::Show::Index;
        m.showIndex = uint32_t(index);
        break;
    }
    case 2:
        rig->chip.remove("show");
        m.show = Model::Show::Missing;
        break;
    default: {
        const uint8_t* text;
        const size_t n = in.bytes(how >> 2, &text);
        rig->chip.set("show", std::string(reinterpret_cast<const char*>(text), n));
        m.show = Model::Show::Text;
        break;
    }
    }
    switch ((how >> 2) % 3) {
    case 0:
        rig->chip.set("enable", "");
        m.enableWorks = true;
        break;
    case 1:
        rig->chip.make_unopenable("enable");
        m.enableWorks = false;
        break;
    default:
        rig->chip.make_unwritable("enable");
        m.enableWorks = false;
        break;
    }
}

// What a switch-on during [earliest, latest] does to the model after
// "enable" was written.
void switched_on(Model& m, const ProximitySensor& sensor, int64_t earliest, int64_t latest)
{
    switch (m.show) {
    case Model::Show::Missing:
        m.switched_on(std::nullopt, earliest, latest);
        break;
    case Model::Show::Index:
        m.switched_on(m.showIndex, earliest, latest);
        break;
    case Model::Show::Text:
        m.switched_on(std::nullopt, earliest, latest);
        // Whether the text holds an index is the driver's reading: the flag
        // tells whether it read one (or an earlier event is still pending,
        // read in an earlier span); which distance the pending event now
        // carries is unknown here.
        if (sensor.hasPendingEvents()) {
            m.pendingEarliest = m.pending ? m.pendingEarliest : earliest;
            m.pendingLatest = latest;
            m.pending = true;
            m.pendingDistance.reset();
        }
        break;
    }
}

void read_events(ProximitySensor& sensor, Model& m, int count)
{
    // Exactly count records, so that a write beyond them is caught.
    const size_t room = count > 0 ? size_t(count) : 0;
    std::unique_ptr<sensors_event_t[]> out(new sensors_event_t[room]);
    const int n = sensor.readEvents(out.get(), count);

    std::vector<fuzz_support::ProximityEvent> expected;
    const int want = m.read(count, &expected);
    FUZZ_CHECK_MSG(n == want, "readEvents(%d) returned %d, expected %d", count, n, want);
    // A pending event is written also when the sensor is off and not counted.
    for (size_t i = 0; i < expected.size(); ++i) {
        fuzz_support::check_proximity_event(out[i], expected[i]);
    }
    if (!expected.empty()) {
        m.learn(expected[0], out[0]);
    }
}

void enable(ProximitySensor& sensor, Model& m, int handle, int en)
{
    const bool on = en != 0;
    const int64_t before = fuzz_support::now_ns();
    const int err = sensor.enable(handle, en);
    const int64_t after = fuzz_support::now_ns();
    if (on == m.enabled) {
        FUZZ_CHECK_MSG(err == 0, "enable(%d) in the same state returned %d", en, err);
        return;
    }
    if (!m.enableWorks) {
        FUZZ_CHECK_MSG(err < 0, "enable(%d) with a broken \"enable\" file returned %d", en, err);
        return;
    }
    FUZZ_CHECK_MSG(err == 0, "enable(%d) returned %d", en, err);
    FUZZ_CHECK(rig->chip.get("enable").compare(0, 2, on ? "1\n" : "0\n") == 0);
    rig->chip.set("enable", "");
    if (on) {
        switched_on(m, sensor, before, after);
    } else {
        m.enabled = false;
    }
}

void send_bytes(const uint8_t* bytes, size_t n, Model& m)
{
    if (n == 0) {
        return;
    }
    rig->device.send_bytes(bytes, n);
    m.device.insert(m.device.end(), bytes, bytes + n);
}

// n records of this build's input_event, from a compact description.
void send_events(ByteReader& in, Model& m)
{
    const int n = in.u8() % 16;
    for (int i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        input_event e{};
        static const uint16_t kTypes[4] = {EV_SYN, EV_ABS, EV_ABS, EV_KEY};
        e.type = kind & 4 ? in.u8() : kTypes[kind & 3];
        e.code = kind & 8 ? in.u8() : (e.type == EV_ABS ? ABS_DISTANCE : 0);
        e.value = int32_t(in.le32());
        e.input_event_sec = kind & 16 ? long(int32_t(in.le32())) : long(in.u8());
        e.input_event_usec = kind & 32 ? long(int32_t(in.le32())) : long(in.u8());
        send_bytes(reinterpret_cast<const uint8_t*>(&e), sizeof(e), m);
    }
}

void drain_device()
{
    char buf[4096];
    while (read(rig->drain.get(), buf, sizeof(buf)) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_support::start("this replaces the chip's sysfs files");
    rig = new Rig;
    FUZZ_CHECK(rig->drain.get() >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    Model m;
    set_chip(in, m);
    const int descriptors = open_descriptor_count();
    {
        const int64_t before = fuzz_support::now_ns();
        ProximitySensor sensor;
        const int64_t after = fuzz_support::now_ns();
        if (m.enableWorks) {
            rig->chip.set("enable", "");
            switched_on(m, sensor, before, after);
        }
        while (!in.empty()) {
            const uint8_t op = in.u8();
            switch (op % 6) {
            case 0: {
                const uint8_t* bytes;
                const size_t n = in.bytes(in.u8(), &bytes);
                send_bytes(bytes, n, m);
                break;
            }
            case 1:
                send_events(in, m);
                break;
            case 2:
            case 3:
                read_events(sensor, m, int8_t(in.u8()));
                break;
            case 4: {
                const int handle = int8_t(in.u8());
                const uint8_t en = in.u8();
                enable(sensor, m, handle, en & 0x80 ? int8_t(en) : en % 2);
                break;
            }
            default:
                FUZZ_CHECK(sensor.hasPendingEvents() == m.pending);
                set_chip(in, m);
                break;
            }
        }
    }
    drain_device();
    FUZZ_CHECK_MSG(open_descriptor_count() == descriptors, "a descriptor was left open");
    return 0;
}
