// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// A model of the proximity driver for the fuzz targets: what it holds (on or
// off, the pending initial event, the current distance and time) and what
// its input device and ring hold, and so what each readEvents call must
// return. The targets feed it the same inputs as the driver and compare.
#ifndef BRELT_FUZZ_PROXIMITY_MODEL_H
#define BRELT_FUZZ_PROXIMITY_MODEL_H

#include <errno.h>
#include <linux/input.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "hardware/sensors.h"

namespace fuzz_support {

// One event a readEvents call must deliver. The state read from "show" is
// stamped with the clock during the call that switched the chip on: its
// time is only known to lie in that call's span, [earliest, latest].
struct ProximityEvent {
    std::optional<float> distance;
    std::optional<int64_t> timestamp;
    int64_t earliest = 0;
    int64_t latest = 0;
};

class ProximityModel {
public:
    static constexpr size_t kEventSize = sizeof(input_event);
    static constexpr size_t kRingCapacity = 4;

    static float distance_of(uint32_t index) { return float(index) * 9.0f; }

    bool enabled = false;
    bool pending = false;
    // Distance of the pending initial event, when known, and the span in
    // which "show" was read.
    std::optional<float> pendingDistance;
    int64_t pendingEarliest = 0;
    int64_t pendingLatest = 0;
    // The distance the driver's event record holds now; unknown after a
    // pending event of unknown distance.
    std::optional<float> distance = 0.0f;
    // The stamp of the newest state taken, if any: exact, or (taken from a
    // pending event not seen) the span of its switch-on.
    bool haveState = false;
    int64_t stateEarliest = 0;
    int64_t stateLatest = 0;
    // The time of the last state of "show" taken, if any, as above.
    bool haveShow = false;
    int64_t showEarliest = 0;
    int64_t showLatest = 0;
    // The distance of the report being read, until its SYN_REPORT.
    std::optional<float> reportDistance;
    // Between a SYN_DROPPED and the next SYN_REPORT.
    bool dropping = false;
    // Bytes written to the input device and not read yet.
    std::deque<uint8_t> device;
    std::deque<input_event> ring;

    // The driver was made again: all but what waits in the device is gone.
    void reopened()
    {
        std::deque<uint8_t> unread;
        unread.swap(device);
        *this = ProximityModel();
        device.swap(unread);
    }

    // The chip was switched on and "show" read, within [earliest, latest]:
    // a known index, or none.
    void switched_on(std::optional<uint32_t> index, int64_t earliest, int64_t latest)
    {
        enabled = true;
        if (index) {
            pending = true;
            pendingDistance = distance_of(*index);
            pendingEarliest = earliest;
            pendingLatest = latest;
        }
    }

    // An event written showed what the model did not know: the distance, or
    // the exact time of the state read from "show" (if that is still the
    // state held).
    void learn(const ProximityEvent& want, const sensors_event_t& got)
    {
        if (!distance) {
            distance = got.distance;
        }
        if (!want.timestamp && stateEarliest == want.earliest && stateLatest == want.latest) {
            stateEarliest = stateLatest = got.timestamp;
        }
        if (!want.timestamp && showEarliest == want.earliest && showLatest == want.latest) {
            showEarliest = showLatest = got.timestamp;
        }
    }

    // The result readEvents(count) must give and the events it must write.
    int read(int count, std::vector<ProximityEvent>* out)
    {
        out->clear();
        if (count < 1) {
            return -EINVAL;
        }
        if (pending) {
            pending = false;
            // A state no newer than the one held is passed over.
            if (!haveState || pendingLatest > stateLatest) {
                distance = pendingDistance;
                haveState = true;
                stateEarliest = pendingEarliest;
                stateLatest = pendingLatest;
                haveShow = true;
                showEarliest = pendingEarliest;
                showLatest = pendingLatest;
                out->push_back({distance, std::nullopt, pendingEarliest, pendingLatest});
                return enabled ? 1 : 0;
            }
        }
        if (!device.empty()) {
            const size_t take = std::min((kRingCapacity - ring.size()) * kEventSize, device.size());
            std::vector<uint8_t> bytes(device.begin(), device.begin() + long(take));
            device.erase(device.begin(), device.begin() + long(take));
            if (take % kEventSize != 0) {
                return -EINVAL;
            }
            for (size_t at = 0; at < take; at += kEventSize) {
                input_event e;
                memcpy(&e, bytes.data() + at, kEventSize);
                ring.push_back(e);
            }
        }
        int delivered = 0;
        while (delivered < count && !ring.empty()) {
            const input_event e = ring.front();
            ring.pop_front();
            if (e.type == EV_ABS && e.code == ABS_DISTANCE) {
                if (!dropping) {
                    reportDistance = distance_of(uint32_t(e.value));
                }
            } else if (e.type == EV_SYN) {
                if (e.code == SYN_DROPPED) {
                    dropping = true;
                    reportDistance.reset();
                    continue;
                }
                // Only SYN_REPORT ends a report.
                if (e.code != SYN_REPORT) {
                    continue;
                }
                // The time as the kernel gives it; out-of-range fields wrap.
                const int64_t time = int64_t(uint64_t(e.input_event_sec) * 1000000000u +
                                             uint64_t(e.input_event_usec) * 1000u);
                const std::optional<float> reported = reportDistance;
                reportDistance.reset();
                if (dropping) {
                    // The cut report ends with nothing: a FIFO cannot tell
                    // its distance (EVIOCGABS fails), so there is nothing
                    // new to hand out.
                    dropping = false;
                    continue;
                }
                // A report made before the last state of "show" taken was
                // read is stale. Within the span of an unseen switch-on the
                // answer is unknown; no real clock reading lands there.
                if (haveShow && time <= showLatest) {
                    continue;
                }
                if (reported) {
                    distance = reported;
                }
                // Reports count in the order they come: one stamped no
                // later than the state held is stamped just after it.
                const int64_t stamp = !haveState || time > stateLatest ? time
                                      : stateLatest == INT64_MAX        ? stateLatest
                                                                        : stateLatest + 1;
                haveState = true;
                stateEarliest = stateLatest = stamp;
                if (enabled) {
                    out->push_back({distance, stamp});
                    ++delivered;
                }
            }
        }
        return delivered;
    }
};

// Checks an event the driver wrote against the model's, its time against
// the span the model gives when it leaves the time open.
inline void check_proximity_event(const sensors_event_t& got, const ProximityEvent& want)
{
    sensors_event_t expected{};
    expected.version = sizeof(sensors_event_t);
    expected.sensor = 7;
    expected.type = 8;
    expected.distance = want.distance ? *want.distance : got.distance;
    expected.timestamp = want.timestamp ? *want.timestamp : got.timestamp;
    FUZZ_CHECK_MSG(want.timestamp || (got.timestamp >= want.earliest && got.timestamp <= want.latest),
                   "timestamp %lld outside [%lld, %lld], when \"show\" was read", (long long)got.timestamp,
                   (long long)want.earliest, (long long)want.latest);
    FUZZ_CHECK_MSG(memcmp(&got, &expected, sizeof(expected)) == 0,
                   "event: version %d sensor %d type %d distance %a timestamp %lld, expected distance %a "
                   "timestamp %lld",
                   got.version, got.sensor, got.type, double(got.distance), (long long)got.timestamp,
                   double(expected.distance), (long long)expected.timestamp);
}

}  // namespace fuzz_support

#endif
