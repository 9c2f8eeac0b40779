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

// One event a readEvents call must deliver. A pending initial event is
// stamped with the clock at the call: its time is only known to lie in
// the call's span.
struct ProximityEvent {
    std::optional<float> distance;
    std::optional<int64_t> timestamp;
};

class ProximityModel {
public:
    static constexpr size_t kEventSize = sizeof(input_event);
    static constexpr size_t kRingCapacity = 4;

    static float distance_of(uint32_t index) { return float(index) * 9.0f; }

    bool enabled = false;
    bool pending = false;
    // Distance of the pending initial event, when known.
    std::optional<float> pendingDistance;
    // The distance and time the driver's event record holds now; unknown
    // after a pending event of unknown distance.
    std::optional<float> distance = 0.0f;
    int64_t timestamp = 0;
    // Between a SYN_DROPPED and the next SYN_REPORT.
    bool dropping = false;
    // Bytes written to the input device and not read yet.
    std::deque<uint8_t> device;
    std::deque<input_event> ring;

    // The chip was switched on and "show" read: a known index, or none.
    void switched_on(std::optional<uint32_t> index)
    {
        enabled = true;
        if (index) {
            pending = true;
            pendingDistance = distance_of(*index);
        }
    }

    // A delivered event showed the distance the model did not know.
    void learn(const std::vector<ProximityEvent>& expected, const sensors_event_t* got)
    {
        if (!distance && !expected.empty()) {
            distance = got[0].distance;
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
            distance = pendingDistance;
            out->push_back({distance, std::nullopt});
            return enabled ? 1 : 0;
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
                    distance = distance_of(uint32_t(e.value));
                }
            } else if (e.type == EV_SYN) {
                if (e.code == SYN_DROPPED) {
                    dropping = true;
                    continue;
                }
                if (dropping) {
                    // The cut report ends with nothing: a FIFO cannot tell
                    // its distance (EVIOCGABS fails), so there is nothing
                    // new to hand out.
                    if (e.code == SYN_REPORT) {
                        dropping = false;
                    }
                    continue;
                }
                // The time as the kernel gives it; out-of-range fields wrap.
                timestamp = int64_t(uint64_t(e.input_event_sec) * 1000000000u +
                                    uint64_t(e.input_event_usec) * 1000u);
                if (enabled) {
                    out->push_back({distance, timestamp});
                    ++delivered;
                }
            }
        }
        return delivered;
    }
};

// Checks an event the driver wrote against the model's, its time against
// the span [before, after] of the call when the model leaves it open.
inline void check_proximity_event(const sensors_event_t& got, const ProximityEvent& want, int64_t before,
                                  int64_t after)
{
    sensors_event_t expected{};
    expected.version = sizeof(sensors_event_t);
    expected.sensor = 7;
    expected.type = 8;
    expected.distance = want.distance ? *want.distance : got.distance;
    expected.timestamp = want.timestamp ? *want.timestamp : got.timestamp;
    FUZZ_CHECK_MSG(want.timestamp || (got.timestamp >= before && got.timestamp <= after),
                   "timestamp %lld outside the call", (long long)got.timestamp);
    FUZZ_CHECK_MSG(memcmp(&got, &expected, sizeof(expected)) == 0,
                   "event: version %d sensor %d type %d distance %a timestamp %lld, expected distance %a "
                   "timestamp %lld",
                   got.version, got.sensor, got.type, double(got.distance), (long long)got.timestamp,
                   double(expected.distance), (long long)expected.timestamp);
}

}  // namespace fuzz_support

#endif
