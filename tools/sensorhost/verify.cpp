// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "verify.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "check.h"
#include "host.h"
#include "platform.h"
#include "program.h"

namespace sensorhost {

namespace {

// Nanoseconds in one millisecond.
constexpr int64_t kMs = 1000000;
constexpr double kStandardGravity = 9.80665;
// An event may be stamped at most this long before the poll that hands it
// over returns.
constexpr int64_t kStampWindowNs = 500 * kMs;
// The proximity sensor's first event, its state, must come this soon.
constexpr int64_t kFirstEventNs = 200 * kMs;
// With nothing on, and after each switch-off: how long to watch for events
// that should not come (at least, and in periods of the slowest sensor). A
// sensor that goes on sending at its period shows at least one event beyond
// two periods within four, wherever its grid lies.
constexpr int64_t kQuietNs = 300 * kMs;
// run waits for the larger of kQuietNs and this many periods of the slowest continuous subject. At
// 10 Hz that is max(300 ms, 4 x 100 ms) = 400 ms.
constexpr int kQuietPeriods = 4;

// The rate of the continuous sensors when the command line names none: a
// period of whole milliseconds (the daemon's unit), long enough that a loaded
// device, or an emulated one, keeps to it (a gap is over 180 ms), and few
// enough events that handling them adds little jitter of its own.
constexpr double kDefaultRate = 10.0;

// One event as it arrived.
struct Seen {
    int sensor;
    int64_t timestamp;
    float values[3];
    // Monotonic start and return times of the poll call that delivered the event, copied from its
    // PollResult.
    int64_t pollStarted;
    int64_t pollReturned;
};

// The poll thread's callback appends to the recorder while the Verifier reads it, so every access
// takes the mutex. Entries are only ever appended, so a position taken by mark still points at the
// same event later.
class Recorder {
public:
    void add(const PollResult& r)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < r.count; ++i) {
            const sensors_event_t& e = r.events[i];
            seen_.push_back({e.sensor, e.timestamp, {e.data[0], e.data[1], e.data[2]}, r.startedNs, r.returnedNs});
        }
    }
    size_t mark()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_.size();
    }
    std::vector<Seen> between(size_t from, size_t to)
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The end is clamped to the current size. The start is not clamped, so it must be a
        // position that mark has already returned.
        return std::vector<Seen>(seen_.begin() + long(from), seen_.begin() + long(std::min(to, seen_.size())));
    }

private:
    std::mutex lock_;
    std::vector<Seen> seen_;
};

struct Subject {
    const sensor_t* sensor;
    double rate;  // 0 for the proximity sensor, which reports on change
    // The period is truncated to whole nanoseconds. For example, 10 Hz gives 100000000 ns and 3 Hz
    // gives 333333333 ns.
    int64_t periodNs() const { return rate > 0 ? int64_t(1e9 / rate) : 0; }
    bool continuous() const { return rate > 0; }
};

// What happened when a phase switched one sensor on and off.
struct Switched {
    Subject subject;
    int delayResult = 0;
    int onResult = 0;
    int offResult = 0;
    // All times are monotonicNs. offStart is taken just before activate(false) and offDone just
    // after it returns.
    int64_t onStart = 0;
    int64_t offStart = 0;
    int64_t offDone = 0;
    // These are read only for the proximity sensor. They are empty when "show" cannot be read or
    // parsed.
    std::optional<uint32_t> showBefore;
    std::optional<uint32_t> showAfter;
};

struct Phase {
    std::string label;
    std::vector<Switched> switched;
    std::vector<Seen> events;
};

// Shown rows are printed but not counted as rules in summarise.
enum class Result { Pass, Fail, Shown };

struct Row {
    std::string sensor;
    std::string rule;
    std::string figure;
    std::string limit;
    Result result;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // vsnprintf cuts longer text at 255 characters and always ends it with a NUL.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    return text;
}

std::string nameOf(int handle, const Module& module)
{
    const sensor_t* s = module.find(handle);
    // A handle the module does not list is named by its number, so stray events from it can still
    // be reported.
    return s ? typeName(s->type) : "handle " + std::to_string(handle);
}

std::optional<uint32_t> readShow()
{
    std::string text;
    uint32_t index = 0;
    if (readAttribute(kChipShow, &text) && parseIndex(text, &index)) {
        return index;
    }
    return std::nullopt;
}

double ms(int64_t ns)
{
    return double(ns) / 1e6;
}

class Verifier {
public:
    Verifier(const Module& module, Device& device, Recorder& recorder, const sigset_t& endSignals, bool atRest)
        : module_(module), device_(device), recorder_(recorder), endSignals_(endSignals), atRest_(atRest)
    {
    }

    // Switches the subjects on, measures for seconds, switches them off and
    // watches them stop. False when a signal ended it.
    bool run(const std::string& label, const std::vector<Subject>& subjects, double seconds)
    {
        Phase phase;
        phase.label = label;
        // The mark is taken before anything is switched on, so the earliest events of the phase
        // fall inside it.
        const size_t from = recorder_.mark();
        int64_t quiet = kQuietNs;
        for (const Subject& s : subjects) {
            Switched w;
            w.subject = s;
            const int handle = s.sensor->handle;
            if (s.continuous()) {
                // The period is set before activation, so the sensor starts at the asked rate. The
                // quiet wait grows to four periods of the slowest subject.
                w.delayResult = device_.setDelay(handle, s.periodNs());
                quiet = std::max(quiet, kQuietPeriods * s.periodNs());
            } else {
                // "show" is read before switching on, to compare with the distance in the first
                // event.
                w.showBefore = readShow();
            }
            w.onStart = monotonicNs();
            w.onResult = device_.activate(handle, true);
            phase.switched.push_back(w);
        }
        // A phase with no positive duration skips measuring. The "(none on)" phase uses this and
        // only watches the quiet time.
        bool whole = seconds <= 0 || waitUnlessSignalled(endSignals_, seconds);
        // Switch-off runs even after a signal, so no subject of this phase is left on.
        for (Switched& w : phase.switched) {
            if (!w.subject.continuous()) {
                w.showAfter = readShow();
            }
            w.offStart = monotonicNs();
            w.offResult = device_.activate(w.subject.sensor->handle, false);
            w.offDone = monotonicNs();
        }
        // The quiet wait is skipped once a signal has ended the phase. Its events are still
        // evaluated.
        whole = whole && waitUnlessSignalled(endSignals_, double(quiet) / 1e9);
        // Events that arrive after this snapshot belong to whatever phase marks next.
        phase.events = recorder_.between(from, recorder_.mark());
        evaluate(phase);
        return whole;
    }

    const std::vector<Row>& rows() const { return rows_; }
    // The likely cause of a silent or slow sensor, or of its gaps, with the
    // sensors it was seen for, in the order first seen.
    const std::vector<std::pair<std::string, std::string>>& causes() const { return causes_; }

private:
    void add(const std::string& sensor, const char* rule, const std::string& figure, const std::string& limit,
             Result result)
    {
        rows_.push_back({sensor, rule, figure, limit, result});
    }

    void cause(const std::string& sensor, const std::string& text)
    {
        // The same cause text for several sensors becomes one entry, with their names joined by ",
        // ".
        for (auto& known : causes_) {
            if (known.second == text) {
                known.first += ", " + sensor;
                return;
            }
        }
        causes_.emplace_back(sensor, text);
    }

    void evaluate(const Phase& phase)
    {
        std::set<int> on;
        for (const Switched& w : phase.switched) {
            on.insert(w.subject.sensor->handle);
        }
        // A std::map orders the stray counts by sensor name, so the figure reads like "3 events:
        // <name> x2 <name> x1".
        std::map<std::string, int> strays;
        int strayCount = 0;
        for (const Seen& e : phase.events) {
            if (!on.count(e.sensor)) {
                ++strays[nameOf(e.sensor, module_)];
                ++strayCount;
            }
        }
        std::string figure = strayCount ? std::to_string(strayCount) + " events:" : std::string("none");
        for (const auto& s : strays) {
            figure += " " + s.first + " x" + std::to_string(s.second);
        }
        add(phase.label, "off sensors silent", figure, "none", strayCount ? Result::Fail : Result::Pass);

        for (const Switched& w : phase.switched) {
            const std::string label =
                (phase.switched.size() > 1 ? "all/" : "") + std::string(typeName(w.subject.sensor->type));
            std::vector<Seen> own;
            for (const Seen& e : phase.events) {
                if (e.sensor == w.subject.sensor->handle) {
                    own.push_back(e);
                }
            }
            // A chip switch that only root gets through here would fail on
            // the device's sysfs.
            const std::string refused = w.subject.continuous() ? std::string() : chipSwitchProblem();
            // delayResult stays 0 for the proximity sensor, and refused stays empty for continuous
            // ones, so each check applies to one kind only.
            const bool switched = w.onResult == 0 && w.delayResult == 0 && refused.empty();
            add(label, "switch on",
                w.subject.continuous() ? format("activate %d, setDelay %d", w.onResult, w.delayResult)
                                       : format("activate %d", w.onResult) + (refused.empty() ? "" : "; " + refused),
                "0", switched ? Result::Pass : Result::Fail);
            // Only a failed activate skips the remaining rules. A failed setDelay or chip switch
            // is still measured.
            if (w.onResult != 0) {
                continue;
            }
            stamps(label, own);
            if (w.subject.continuous()) {
                continuous(label, w, own);
            } else {
                proximity(label, w, own);
            }
        }
    }

    // Rules of every sensor's timestamps.
    void stamps(const std::string& label, const std::vector<Seen>& own)
    {
        int backwards = 0;
        for (size_t i = 1; i < own.size(); ++i) {
            // Equal stamps count as out of order, just like earlier ones.
            backwards += own[i].timestamp <= own[i - 1].timestamp;
        }
        add(label, "increasing stamps",
            backwards ? format("%d of %zu not after the one before", backwards, own.size())
                      : format("%zu events in order", own.size()),
            "each after the last", backwards ? Result::Fail : Result::Pass);

        int outside = 0;
        int64_t least = INT64_MAX;
        int64_t most = INT64_MIN;
        for (const Seen& e : own) {
            // The lag is how long before the delivering poll returned the event was stamped. A
            // negative lag means it was stamped after that poll returned.
            const int64_t lag = e.pollReturned - e.timestamp;
            outside += lag < 0 || lag > kStampWindowNs;
            least = std::min(least, lag);
            most = std::max(most, lag);
        }
        const std::string span =
            own.empty() ? std::string("no events") : format("%.1f to %.1f ms", ms(least), ms(most));
        add(label, "monotonic stamps", outside ? format("%d outside: ", outside) + span : span,
            "0 to 500 ms before return", outside ? Result::Fail : Result::Pass);
    }

    void continuous(const std::string& label, const Switched& w, const std::vector<Seen>& own)
    {
        const double rate = w.subject.rate;
        const int64_t period = w.subject.periodNs();
        std::vector<Seen> measured;
        for (const Seen& e : own) {
            // Only events stamped before switch-off began count toward rate, gaps, jitter and
            // magnitude.
            if (e.timestamp < w.offStart) {
                measured.push_back(e);
            }
        }
        const size_t n = measured.size();
        // The passing rate lies strictly between 0.9 and 2.1 times the asked rate; 10 Hz gives 9.0
        // to 21.0 Hz.
        const std::string rateLimit = format("%.1f to %.1f Hz", rate * 0.9, rate * 2.1);
        double got = 0;
        if (n < 2) {
            add(label, "rate", format("%zu events", n), rateLimit, Result::Fail);
        } else {
            // The rate is n - 1 intervals over the span of the stamps: 51 events over 5.0 s give
            // 10 Hz.
            got = double(n - 1) * 1e9 / double(measured.back().timestamp - measured.front().timestamp);
            add(label, "rate", format("%.2f Hz (%+.1f %%)", got, (got / rate - 1.0) * 100.0), rateLimit,
                got > rate * 0.9 && got < rate * 2.1 ? Result::Pass : Result::Fail);
        }

        std::vector<int64_t> intervals;
        for (size_t i = 1; i < n; ++i) {
            intervals.push_back(measured[i].timestamp - measured[i - 1].timestamp);
        }
        // A gap is any interval over 1.8 periods. A 100 ms period gives 180 ms.
        const int64_t gapNs = period * 18 / 10;
        const size_t gaps =
            size_t(std::count_if(intervals.begin(), intervals.end(), [&](int64_t d) { return d > gapNs; }));
        // One gap is allowed per hundred events, up to ten: 250 events allow 2, and fewer than 100
        // allow none.
        const size_t allowed = std::min<size_t>(10, n / 100);
        const int64_t longest = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
        add(label, "gaps",
            n < 2 ? std::string("too few events") : format("%zu of %zu (longest %.1f ms)", gaps, n, ms(longest)),
            format("at most %zu over %.1f ms", allowed, ms(gapNs)),
            gaps <= allowed && n >= 2 ? Result::Pass : Result::Fail);

        if (n == 0) {
            cause(label, "no events at all: look at the sensor daemon: not running (sensorhost --check names it), "
                         "not reading fifo_cmd, or making new pipes, which the module does not hold");
        } else if (n == 1) {
            cause(label, "a single event: the sensor daemon stopped, or serves far below the rate asked");
        } else if (got <= rate * 0.9 || gaps > allowed) {
            // The median interval is the daemon's own period, which stalls
            // do not change; at that period, the intervals over 1.8 of it
            // are the stalls.
            std::vector<int64_t> sorted = intervals;
            std::sort(sorted.begin(), sorted.end());
            // The median interval is taken as the daemon's steady period. The floor of 1 ns keeps
            // the division below from being by zero.
            const double steadyNs = std::max(1.0, double(sorted[sorted.size() / 2]));
            const size_t stalls = size_t(std::count_if(intervals.begin(), intervals.end(),
                                                       [&](int64_t d) { return double(d) > 1.8 * steadyNs; }));
            const std::string stalled = format("stalls of the daemon, or of the whole machine under load (run again): "
                                               "intervals up to %.1f ms",
                                               ms(longest));
            // A steady period that is itself too slow, such as a 125 ms median (8 Hz) against 10
            // Hz asked, blames the daemon's rate. Any stalls beyond it are added only when they
            // exceed the allowance.
            if (1e9 / steadyNs <= rate * 0.9) {
                cause(label, format("%.2f Hz where %g Hz were asked: the sensor daemon's rate", got, rate) +
                                 (stalls > allowed   ? "; and " + stalled
                                  : gaps > allowed ? std::string("; the gaps follow from it")
                                                   : std::string()));
            } else {
                cause(label, stalled);
            }
        }

        if (intervals.size() >= 2) {
            double mean = 0;
            for (int64_t d : intervals) {
                mean += double(d);
            }
            mean /= double(intervals.size());
            std::vector<double> jitter;
            for (int64_t d : intervals) {
                // Jitter is each interval's distance from the mean interval, not from the asked
                // period.
                jitter.push_back(fabs(double(d) - mean));
            }
            std::sort(jitter.begin(), jitter.end());
            // The index is ceil(0.95 * count) - 1, kept within the vector. With 10 intervals it is
            // 9, the largest deviation.
            const double p95 = jitter[std::min(jitter.size() - 1, size_t(ceil(0.95 * double(jitter.size()))) - 1)];
            add(label, "jitter p95", format("%.2f ms (%.1f %% of the period)", p95 / 1e6, p95 * 100.0 / double(period)),
                "shown", Result::Shown);
        }

        if (w.subject.sensor->type == SENSOR_TYPE_ACCELEROMETER && n > 0) {
            double sum = 0;
            for (const Seen& e : measured) {
                // The magnitude is computed in double. At rest it should be close to gravity; the
                // window of ±10 % is 8.83 to 10.79 m/s^2.
                sum += sqrt(double(e.values[0]) * e.values[0] + double(e.values[1]) * e.values[1] +
                            double(e.values[2]) * e.values[2]);
            }
            const double mean = sum / double(n);
            if (atRest_) {
                const bool still = fabs(mean - kStandardGravity) <= 0.1 * kStandardGravity;
                add(label, "mean magnitude", format("%.3f m/s^2", mean),
                    format("%.2f to %.2f m/s^2", 0.9 * kStandardGravity, 1.1 * kStandardGravity),
                    still ? Result::Pass : Result::Fail);
            } else {
                add(label, "mean magnitude", format("%.3f m/s^2", mean), "shown (checked with --at-rest)",
                    Result::Shown);
            }
        }

        // The limit is two periods after switch-off returned. At 10 Hz, events stamped over 200 ms
        // after offDone count as late.
        const std::string stopLimit = format("within 2 periods (%.0f ms)", ms(2 * period));
        if (w.offResult != 0) {
            add(label, "stops", format("switch-off failed (%d)", w.offResult), stopLimit, Result::Fail);
            return;
        }
        int late = 0;
        int64_t last = INT64_MIN;
        for (const Seen& e : own) {
            late += e.timestamp > w.offDone + 2 * period;
            // last covers every event of the sensor, so with none after switch-off it reports how
            // long before switch-off the final one came.
            last = std::max(last, e.timestamp);
        }
        std::string lastText = "no events";
        if (!own.empty()) {
            lastText = last > w.offDone ? format("last %.1f ms after switch-off", ms(last - w.offDone))
                                        : format("last %.1f ms before switch-off", ms(w.offDone - last));
        }
        add(label, "stops", late ? format("%d events later; ", late) + lastText : lastText, stopLimit,
            late ? Result::Fail : Result::Pass);
    }

    void proximity(const std::string& label, const Switched& w, const std::vector<Seen>& own)
    {
        const float maxRange = w.subject.sensor->maxRange;
        // The first event is timed from just before activation to the return of the poll that
        // delivered it.
        if (own.empty() || own.front().pollReturned - w.onStart > kFirstEventNs) {
            add(label, "first event",
                own.empty() ? std::string("none") : format("after %.1f ms", ms(own.front().pollReturned - w.onStart)),
                "within 200 ms, distance of show", Result::Fail);
        } else {
            const float distance = own.front().values[0];
            const auto matches = [&](const std::optional<uint32_t>& show) {
                // The first distance must equal the show index times kCmPerIndex exactly. It is
                // checked against show read before switching on and again before switching off, so
                // a change during the phase still matches. Show 1 needs 9 cm.
                return show && float(*show) * kCmPerIndex == distance;
            };
            const std::string show = w.showBefore ? "show " + std::to_string(*w.showBefore) : "show unreadable";
            const double after = ms(own.front().pollReturned - w.onStart);
            add(label, "first event", format("after %.1f ms, %g cm (", after, double(distance)) + show + ")",
                "within 200 ms, distance of show",
                matches(w.showBefore) || matches(w.showAfter) ? Result::Pass : Result::Fail);
        }

        int near = 0;
        int far = 0;
        int other = 0;
        float odd = 0;
        for (const Seen& e : own) {
            // Only 0 cm and the sensor's maxRange are accepted. odd keeps the last other value
            // seen, as an example.
            if (e.values[0] == 0.0f) {
                ++near;
            } else if (e.values[0] == maxRange) {
                ++far;
            } else {
                ++other;
                odd = e.values[0];
            }
        }
        add(label, "distances",
            format("0 cm x%d, %g cm x%d", near, double(maxRange), far) +
                (other ? format(", %d others (e.g. %g)", other, double(odd)) : std::string()),
            format("0 or %g cm", double(maxRange)), other ? Result::Fail : Result::Pass);

        int after = 0;
        for (const Seen& e : own) {
            // An event is late if its poll started after switch-off returned, or if it is stamped
            // after that point.
            after += e.pollStarted > w.offDone || e.timestamp > w.offDone;
        }
        std::string figure = after ? format("%d events", after) : std::string("none");
        // A failed switch-off replaces the figure and fails the rule whatever events came.
        if (w.offResult) {
            figure = format("switch-off failed (%d)", w.offResult);
        }
        add(label, "silent after off", figure, "none", after || w.offResult ? Result::Fail : Result::Pass);
    }

    const Module& module_;
    Device& device_;
    Recorder& recorder_;
    const sigset_t& endSignals_;
    const bool atRest_;
    std::vector<Row> rows_;
    std::vector<std::pair<std::string, std::string>> causes_;
};

void printTable(const std::vector<Row>& rows)
{
    // The columns have fixed widths. A longer field pushes the rest of its row to the right rather
    // than being cut.
    const char* fmt = "%-22s %-19s %-44s %-30s %s\n";
    printf(fmt, "sensor", "rule", "figure", "limit", "result");
    for (const Row& r : rows) {
        printf(fmt, r.sensor.c_str(), r.rule.c_str(), r.figure.c_str(), r.limit.c_str(),
               r.result == Result::Pass   ? "PASS"
               : r.result == Result::Fail ? "FAIL"
                                          : "-");
    }
}

int summarise(const std::vector<Row>& rows, bool whole)
{
    int checked = 0;
    std::string broken;
    int fails = 0;
    for (const Row& r : rows) {
        // Shown rows are not rules, so they count neither as checked nor as broken.
        checked += r.result != Result::Shown;
        if (r.result == Result::Fail) {
            broken += (fails++ ? ", " : "") + r.sensor + " " + r.rule;
        }
    }
    // An interrupted run returns 1 even when no rule failed, since not every phase ran.
    if (!whole) {
        printf("verify: INTERRUPTED after %d rules, %d broken%s%s\n", checked, fails, fails ? ": " : "",
               broken.c_str());
        return 1;
    }
    if (fails) {
        printf("verify: FAIL, %d of %d rules broken: %s\n", fails, checked, broken.c_str());
        return 1;
    }
    printf("verify: PASS, all %d rules hold\n", checked);
    return 0;
}

}  // namespace

int runVerify(const VerifyOptions& o, const sigset_t& endSignals)
{
    const Module module(o.module);
    std::vector<Subject> subjects;
    // The proximity sensor always reports on change. Any other sensor takes its own rate, else the
    // command line's rate, else kDefaultRate.
    auto subject = [&](const sensor_t& s, double rate) {
        if (s.type == SENSOR_TYPE_PROXIMITY) {
            rate = 0;
        } else if (rate <= 0) {
            rate = o.rate > 0 ? o.rate : kDefaultRate;
        }
        subjects.push_back({&s, rate});
    };
    // With no sensors named, every sensor in the module is a subject at the default rate. The loop
    // below then has nothing to add.
    if (o.sensors.empty()) {
        for (int i = 0; i < module.sensorCount(); ++i) {
            subject(module.sensors()[i], 0);
        }
    }
    for (const auto& wanted : o.sensors) {
        const sensor_t* s = module.find(wanted.first);
        // An unknown handle ends the run before the device is opened.
        if (s == nullptr) {
            fprintf(stderr, "sensorhost: the module lists no sensor %d (see --list)\n", wanted.first);
            return 1;
        }
        subject(*s, wanted.second);
    }
    printf("sensorhost: verifying %s: each sensor alone for %g s%s\n", o.module.c_str(), o.seconds,
           subjects.size() > 1 ? ", then all together" : "");
    for (const Subject& s : subjects) {
        printf("  %-36s %s\n", s.sensor->name, s.continuous() ? format("at %g Hz", s.rate).c_str() : "on change");
    }
    fflush(stdout);

    Device device(module);
    // Everything is switched off first, so a sensor left on does not show up as stray in the
    // "(none on)" phase.
    for (const auto& failed : switchAllOff(device, module)) {
        printf("switching off %d %s at start failed (%d)\n", failed.first, nameOf(failed.first, module).c_str(),
               failed.second);
    }
    Recorder recorder;
    // The callback runs on the poll thread and only appends to the recorder, which the Verifier
    // reads between phases.
    PollThread poller(device, [&](const PollResult& r) { recorder.add(r); });
    Verifier verifier(module, device, recorder, endSignals, o.atRest);

    // Each later phase runs only while no signal has ended one.
    bool whole = verifier.run("(none on)", {}, 0.0);
    for (size_t i = 0; whole && i < subjects.size(); ++i) {
        whole = verifier.run(typeName(subjects[i].sensor->type), {subjects[i]}, o.seconds);
    }
    if (whole && subjects.size() > 1) {
        whole = verifier.run("all", subjects, o.seconds);
    }
    printTable(verifier.rows());
    for (const auto& c : verifier.causes()) {
        printf("likely cause: %s: %s\n", c.first.c_str(), c.second.c_str());
    }
    const int status = summarise(verifier.rows(), whole);
    if (poller.error()) {
        // The poll error is kept as a negative errno, hence the negation for strerror.
        fprintf(stderr, "sensorhost: poll failed (%s)\n", strerror(-poller.error()));
    }
    // Every sensor is off: the poll thread waits for good.
    if (!poller.finish(std::chrono::milliseconds(0))) {
        exitWhilePolling(status);
    }
    // A poll error turns the result into 1 even when every rule held.
    return status || poller.error() ? 1 : 0;
}

}  // namespace sensorhost
