// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sensorhost: loads a sensors module as the platform's sensor service does,
// lists its sensors, switches chosen ones on at chosen rates and shows their
// events live until a given time has passed or SIGINT/SIGTERM arrives. For
// bringing a device up it also checks what the module needs of the device
// (--check) and applies the platform's sensor-test rules (--verify).
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "brelt_version.h"
#include "check.h"
#include "host.h"
#include "program.h"
#include "verify.h"

namespace {

// Adjacent string literals join at compile time, so the default path is the module directory
// followed by the built module's file name.
const char kDefaultModule[] = "/system/lib/hw/" BRELT_MODULE_FILE;
const char kVersion[] = "sensorhost (brelt) " BRELT_VERSION " (commit " BRELT_COMMIT ")";

// The text is a printf format: "%%" prints a percent sign and the one "%s" takes the default
// module path.
void usage(FILE* out)
{
    fprintf(out,
            "Usage: sensorhost [OPTION]... [SENSOR[@HZ]]...\n"
            "       sensorhost --check [-m PATH]\n"
            "       sensorhost --verify [-t SECONDS] [-r HZ] [--at-rest] [-m PATH] [SENSOR[@HZ]]...\n"
            "Loads a sensors module as the platform's sensor service does (every sensor\n"
            "off at first), lists its sensors, switches the named ones on and shows\n"
            "their events live.\n"
            "\n"
            "  -m, --module PATH   module to load (default %s)\n"
            "  -l, --list          list the module's sensors and exit\n"
            "  -a, --all           switch on every sensor of the list\n"
            "  -r, --rate HZ       rate of sensors named without one (default 5; with\n"
            "                      --verify, of every continuous sensor, default 10)\n"
            "  -t, --time SECONDS  stop after this long (default: at SIGINT or SIGTERM;\n"
            "                      with --verify, how long each sensor is measured, 12)\n"
            "  -q, --quiet         show no events, only the summary\n"
            "      --check         check what the module needs of the device, switching\n"
            "                      nothing on: one line per thing; status 0 when nothing\n"
            "                      needed is missing\n"
            "      --verify        measure each sensor alone, then all together, against\n"
            "                      the platform's sensor-test rules (the named sensors,\n"
            "                      or all); one table, status 0 when every rule holds\n"
            "      --at-rest       the device lies still: with --verify, the\n"
            "                      accelerometer's mean must be standard gravity (10 %%)\n"
            "  -h, --help          show this help\n"
            "      --version       show the version and the commit built from\n"
            "\n"
            "SENSOR is a handle number or a type name: accelerometer, magnetic-field,\n"
            "orientation, gyroscope, light, pressure, temperature, proximity, gravity,\n"
            "linear-acceleration, rotation-vector.\n"
            "\n"
            "The rules of --verify: no events from a sensor that is off; each sensor's\n"
            "timestamps increase, each at most 500 ms before the return of the poll that\n"
            "delivered it; a continuous sensor's rate within -10 %% and +110 %% of the one\n"
            "asked for, gaps over 1.8 periods in at most min(10, 1 %%) of its events, the\n"
            "95th percentile of its jitter shown, and it stops within two periods of its\n"
            "switch-off; the proximity sensor's first event, the state of \"show\", within\n"
            "200 ms of switching on, every distance 0 or its maximum range, none after\n"
            "its switch-off.\n",
            kDefaultModule);
}

// rate and seconds stay 0.0 when not given; parseNumber never yields 0 or less, so 0 can stand for
// "unset".
struct Options {
    std::string module = kDefaultModule;
    bool list = false;
    bool all = false;
    double rate = 0.0;
    double seconds = 0.0;
    bool quiet = false;
    bool check = false;
    bool verify = false;
    bool atRest = false;
    std::vector<std::string> sensors;
};

const double kDefaultRate = 5.0;

// Accepts only a whole, positive, in-range number: "2.5" gives 2.5, while "", "5x", "0", "-3" and
// an overflowing "1e999" (ERANGE) are refused. errno is cleared first because strtod sets it only
// on failure.
bool parseNumber(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out > 0.0;
}

// Exits on a bad command line.
Options parse(int argc, char** argv)
{
    // Long-only options get codes from 256 up so they can never equal a short option's character.
    enum { kCheck = 256, kVerify, kAtRest, kShowVersion };
    static const struct option kOptions[] = {
        {"module", required_argument, nullptr, 'm'}, {"list", no_argument, nullptr, 'l'},
        {"all", no_argument, nullptr, 'a'},          {"rate", required_argument, nullptr, 'r'},
        {"time", required_argument, nullptr, 't'},   {"quiet", no_argument, nullptr, 'q'},
        {"check", no_argument, nullptr, kCheck},     {"verify", no_argument, nullptr, kVerify},
        {"at-rest", no_argument, nullptr, kAtRest},  {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kShowVersion}, {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    // getopt_long returns '?' for an unknown option or a missing argument, which ends in the
    // default case.
    while ((c = getopt_long(argc, argv, "m:lar:t:qh", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'm':
            o.module = optarg;
            break;
        case 'l':
            o.list = true;
            break;
        case 'a':
            o.all = true;
            break;
        case 'r':
            if (!parseNumber(optarg, o.rate)) {
                fprintf(stderr, "sensorhost: bad rate '%s'\n", optarg);
                exit(1);
            }
            break;
        case 't':
            if (!parseNumber(optarg, o.seconds)) {
                fprintf(stderr, "sensorhost: bad time '%s'\n", optarg);
                exit(1);
            }
            break;
        case 'q':
            o.quiet = true;
            break;
        case kCheck:
            o.check = true;
            break;
        case kVerify:
            o.verify = true;
            break;
        case kAtRest:
            o.atRest = true;
            break;
        case 'h':
            usage(stdout);
            exit(0);
        case kShowVersion:
            printf("%s\n", kVersion);
            exit(0);
        default:
            usage(stderr);
            exit(1);
        }
    }
    // Everything getopt_long leaves after the options becomes a sensor argument.
    o.sensors.assign(argv + optind, argv + argc);
    // Booleans add as 0 or 1, so a sum over 1 means two modes were given; "--check accelerometer"
    // and "--at-rest" without --verify are refused as well.
    if (o.check + o.verify + o.list > 1 || (o.check && !o.sensors.empty()) || (o.atRest && !o.verify)) {
        fprintf(stderr, "sensorhost: --check, --verify and --list go alone (--at-rest only with --verify)\n");
        exit(1);
    }
    return o;
}

// A sensor handle and the rate in Hz to ask of it.
struct Target {
    int handle;
    double rate;
};

// Resolves "SENSOR[@HZ]" against the module's list; exits on a bad one.
Target resolve(const sensorhost::Module& module, const std::string& arg, double defaultRate)
{
    // Without '@' find gives npos and substr keeps the whole argument: "accelerometer@50" means
    // the accelerometer at 50 Hz, "3" handle 3 at the default rate.
    const size_t at = arg.find('@');
    const std::string what = arg.substr(0, at);
    Target t{-1, defaultRate};
    if (at != std::string::npos && !parseNumber(arg.c_str() + at + 1, t.rate)) {
        fprintf(stderr, "sensorhost: bad rate in '%s'\n", arg.c_str());
        exit(1);
    }
    char* end = nullptr;
    // A wholly numeric argument is taken as a handle as it stands, listed or not; an empty one is
    // excluded because strtol would leave end on its terminator.
    const long number = strtol(what.c_str(), &end, 10);
    if (!what.empty() && *end == '\0') {
        t.handle = int(number);
        return t;
    }
    // A type name selects the first sensor of that type in the module's order; an unknown name
    // gives -1 from typeOfName and the loop finds no sensor of it, ending in the error below.
    const int type = sensorhost::typeOfName(what);
    for (int i = 0; i < module.sensorCount(); ++i) {
        if (module.sensors()[i].type == type) {
            t.handle = module.sensors()[i].handle;
            return t;
        }
    }
    fprintf(stderr, "sensorhost: the module lists no sensor '%s' (see --list)\n", what.c_str());
    exit(1);
}

void printList(const sensorhost::Module& module)
{
    // Each row ends with the type name and, only when it has one, the unit after a comma:
    // "(accelerometer, m/s^2)" but "(rotation-vector)".
    printf("%6s %4s  %-36s %-16s %10s %12s %8s %9s\n", "handle", "type", "name", "vendor", "range", "resolution",
           "power mA", "min delay");
    for (int i = 0; i < module.sensorCount(); ++i) {
        const sensor_t& s = module.sensors()[i];
        printf("%6d %4d  %-36s %-16s %10g %12g %8g %9d  (%s%s%s)\n", s.handle, s.type, s.name, s.vendor,
               double(s.maxRange), double(s.resolution), double(s.power), s.minDelay, sensorhost::typeName(s.type),
               *sensorhost::unitOf(s.type) ? ", " : "", sensorhost::unitOf(s.type));
    }
}

const char* nameOf(const sensorhost::Module& module, int handle)
{
    const sensor_t* s = module.find(handle);
    return s ? s->name : "(not listed)";
}

int run(const Options& o, const sigset_t& endSignals)
{
    // --check returns before any Module is built here, so a module that fails to load throws
    // nothing on this path.
    if (o.check) {
        return sensorhost::runCheck(o.module);
    }
    // A load failure throws Error, which main reports with status 1.
    sensorhost::Module module(o.module);
    if (o.verify) {
        sensorhost::VerifyOptions v;
        v.module = o.module;
        // A time not given keeps the one VerifyOptions starts with.
        v.seconds = o.seconds > 0 ? o.seconds : v.seconds;
        v.rate = o.rate;
        v.atRest = o.atRest;
        for (const std::string& arg : o.sensors) {
            // Rate 0.0 for a sensor named without "@HZ", the same value that marks an unset rate
            // on the command line.
            const Target t = resolve(module, arg, 0.0);
            v.sensors.emplace_back(t.handle, t.rate);
        }
        return sensorhost::runVerify(v, endSignals);
    }
    const hw_module_t& m = module.record().common;
    printf("module %s: \"%s\" by %s, id %s, version %u.%u, %d sensors\n", o.module.c_str(), m.name, m.author, m.id,
           unsigned(m.version_major), unsigned(m.version_minor), module.sensorCount());
    if (o.list) {
        printList(module);
        return 0;
    }
    // This rate goes to every sensor of --all and to each one named without its own.
    const double rate = o.rate > 0 ? o.rate : kDefaultRate;
    std::vector<Target> targets;
    if (o.all) {
        for (int i = 0; i < module.sensorCount(); ++i) {
            targets.push_back({module.sensors()[i].handle, rate});
        }
    }
    for (const std::string& arg : o.sensors) {
        targets.push_back(resolve(module, arg, rate));
    }
    // Checked before the device is opened, so a run with nothing to switch on never opens it.
    if (targets.empty()) {
        fprintf(stderr, "sensorhost: no sensor to switch on (name some, or --all; --list shows them)\n");
        return 1;
    }

    // Opened only once every argument has resolved, since resolve exits on a bad one.
    sensorhost::Device device(module);
    // Every sensor off first, as the platform's service does; failures are printed but leave the
    // exit status alone.
    for (const auto& failed : sensorhost::switchAllOff(device, module)) {
        printf("switching off %d %s at start failed (%d)\n", failed.first, nameOf(module, failed.first), failed.second);
    }
    // The poll thread may still deliver while the summary is written.
    std::mutex meterLock;
    sensorhost::RateMeter meter;
    // Runs on the poll thread; the rate printed with each event is the one achieved so far,
    // counting that event.
    sensorhost::PollThread poller(device, [&](const sensors_event_t& event) {
        std::lock_guard<std::mutex> guard(meterLock);
        meter.add(event);
        if (!o.quiet) {
            printf("%s\n", sensorhost::formatEvent(module.find(event.sensor), event, meter.rate(event.sensor)).c_str());
            fflush(stdout);
        }
    });

    std::vector<int> switchedOn;
    int status = 0;
    for (const Target& t : targets) {
        // The period in nanoseconds: 5 Hz gives 200000000 ns. A refused delay is only noted; the
        // sensor counts as on when activate succeeds.
        const int delayErr = device.setDelay(t.handle, int64_t(1e9 / t.rate));
        const int err = device.activate(t.handle, true);
        if (err == 0) {
            switchedOn.push_back(t.handle);
            printf("switched on %d %s at %g Hz%s\n", t.handle, nameOf(module, t.handle), t.rate,
                   delayErr ? " (rate refused)" : "");
        } else {
            printf("switching on %d %s failed (%d)\n", t.handle, nameOf(module, t.handle), err);
            status = 1;
        }
        fflush(stdout);
    }

    // With nothing switched on there is no wait, and the summary follows at once.
    if (!switchedOn.empty()) {
        sensorhost::waitUnlessSignalled(endSignals, o.seconds);
    }
    // While the sensors still deliver, the poll thread comes back by itself.
    const bool ended = poller.finish(std::chrono::milliseconds(500));
    for (int handle : switchedOn) {
        // The results of these switch-offs are not checked.
        device.activate(handle, false);
    }
    printf("switched off; summary:\n");
    {
        std::lock_guard<std::mutex> guard(meterLock);
        const std::vector<int> delivered = meter.handles();
        // Handles that delivered and handles switched on merge into one ascending set, so a sensor
        // that delivered unasked also shows, and one switched on that gave nothing shows as
        // failing.
        std::set<int> shown(delivered.begin(), delivered.end());
        shown.insert(switchedOn.begin(), switchedOn.end());
        for (int handle : shown) {
            if (meter.count(handle) == 0) {
                // A sensor switched on that gave nothing fails the run.
                printf("  %-36s no events\n", nameOf(module, handle));
                status = 1;
            } else {
                printf("  %-36s %6ld events %8.2f Hz\n", nameOf(module, handle), meter.count(handle),
                       meter.rate(handle));
            }
        }
    }
    if (poller.error()) {
        // error() holds a negative errno value, hence the negation for strerror.
        fprintf(stderr, "sensorhost: poll failed (%s)\n", strerror(-poller.error()));
        status = 1;
    }
    // When finish timed out the thread may still be in the module's poll, and returning would
    // destroy poller and close the device under it; the run ends through exitWhilePolling instead.
    if (!ended) {
        sensorhost::exitWhilePolling(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // A bad command line exits here, before any signal is blocked.
    const Options o = parse(argc, argv);
    // Blocked before any thread starts, so only sigtimedwait takes them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    try {
        return run(o, endSignals);
    } catch (const sensorhost::Error& e) {
        fprintf(stderr, "sensorhost: %s\n", e.what());
        return 1;
    }
}
