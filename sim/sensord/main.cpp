// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sim-sensord: the simulated sensor daemon as a program. Serves the sensor
// pipes until SIGINT or SIGTERM, printing every command it reads.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon.h"

namespace {

const char kUsage[] =
    "Usage: sim-sensord [options]\n"
    "Serves %s and %s as the sensor daemon until SIGINT or SIGTERM.\n"
    "  -p, --period MS             period of a sensor no command has set (default %u)\n"
    "      --no-create             do not create missing pipes or their directory\n"
    "Faults, on the N-th data packet written (counted from 1):\n"
    "      --short-write N[:BYTES] write only BYTES of it (default 60)\n"
    "      --wrong-kind N[:KIND]   give it record kind KIND (default 67)\n"
    "      --unknown-handle N[:H]  give it daemon handle H (default 13)\n"
    "      --burst N[:COUNT]       write COUNT packets at once (default 8)\n"
    "      --restart N[:MS]        then close the pipes, forget every sensor and\n"
    "                              open them again after MS ms (default 1000)\n"
    "Faults of the whole stream:\n"
    "      --rate-factor F         serve every sensor at F times its requested rate\n"
    "      --stall N[:MS]          after every N-th packet send nothing for MS ms\n"
    "                              (default 200)\n"
    "      --linger MS             go on sending for MS ms after a switch-off\n"
    "      --scale F               multiply every value by F\n"
    "  -h, --help                  show this text\n";

// Succeeds only when the whole text parses as a double greater than 0 and at most 1e6; !(v > 0.0)
// also rejects NaN. For example "0.5" passes, while "0", "-2", "3x" and "nan" fail. On failure out
// is left untouched.
bool parse_positive(const char* text, double* out)
{
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v > 0.0) || v > 1e6) {
        return false;
    }
    *out = v;
    return true;
}

// Base 10, and the whole text must be consumed. errno catches values beyond the range of long, and
// min and max are inclusive. On failure out is left untouched.
bool parse_number(const char* text, long min, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// "N" or "N:PARAM", N at least 1.
bool parse_packet_param(const char* text, int fallback, uint32_t* packet, int* param)
{
    // Splitting at the first colon: with no colon, substr(0, npos) is the whole text. For example
    // "5:30" gives packet 5 and param 30, "5" gives packet 5 and the fallback, and "5:" fails
    // because the empty param consumes nothing.
    std::string s(text);
    const size_t colon = s.find(':');
    long n = 0;
    long p = fallback;
    // The packet number must lie between 1 and 0x7fffffff, so a parsed fault never has packet 0,
    // which main treats as "no fault".
    if (!parse_number(s.substr(0, colon).c_str(), 1, 0xffffffffL >> 1, &n)) {
        return false;
    }
    // The param range is that of a 32-bit int, so the int(p) cast below cannot overflow.
    if (colon != std::string::npos && !parse_number(s.substr(colon + 1).c_str(), -0x7fffffffL, 0x7fffffffL, &p)) {
        return false;
    }
    *packet = uint32_t(n);
    *param = int(p);
    return true;
}

bool parse_fault(const char* text, sensord::FaultKind kind, int fallback, sensord::Fault* out)
{
    // The kind is set even when parsing fails; main exits on any failure, so the half-filled fault
    // is never used.
    out->kind = kind;
    return parse_packet_param(text, fallback, &out->packet, &out->param);
}

void usage(FILE* to)
{
    // Fills kUsage's two %s with the pipe paths and its %u with the default period.
    fprintf(to, kUsage, sensord::kCommandPipe, sensord::kDataPipe, sensord::kDefaultPeriodMs);
}

}  // namespace

int main(int argc, char** argv)
{
    // Values start at 256 so they can never equal a short option character such as 'p' or 'h'
    // returned by getopt_long.
    enum {
        kNoCreate = 256,
        kShortWrite,
        kWrongKind,
        kUnknownHandle,
        kBurst,
        kRestart,
        kRateFactor,
        kStall,
        kLinger,
        kScale,
    };
    static const struct option kOptions[] = {
        {"period", required_argument, nullptr, 'p'},
        {"no-create", no_argument, nullptr, kNoCreate},
        {"short-write", required_argument, nullptr, kShortWrite},
        {"wrong-kind", required_argument, nullptr, kWrongKind},
        {"unknown-handle", required_argument, nullptr, kUnknownHandle},
        {"burst", required_argument, nullptr, kBurst},
        {"restart", required_argument, nullptr, kRestart},
        {"rate-factor", required_argument, nullptr, kRateFactor},
        {"stall", required_argument, nullptr, kStall},
        {"linger", required_argument, nullptr, kLinger},
        {"scale", required_argument, nullptr, kScale},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    sensord::Options options;
    int index = 0;
    for (int opt; (opt = getopt_long(argc, argv, "p:h", kOptions, &index)) != -1;) {
        bool ok = true;
        long number = 0;
        // Zero-initialised on each pass, so packet stays 0 unless this option parsed a fault; the
        // check after the switch relies on that.
        sensord::Fault fault{};
        switch (opt) {
        case 'p':
            // Periods from 10 to 65535 ms are accepted. number is stored even on failure, but the
            // !ok check exits before it matters.
            ok = parse_number(optarg, sensord::kMinPeriodMs, 65535, &number);
            options.default_period_ms = uint32_t(number);
            break;
        case kNoCreate:
            options.create_pipes = false;
            break;
        case kShortWrite:
            ok = parse_fault(optarg, sensord::FaultKind::ShortWrite, 60, &fault);
            break;
        case kWrongKind:
            // The default writes the data packet with the command record kind.
            ok = parse_fault(optarg, sensord::FaultKind::WrongKind, sensord::kCommandKind, &fault);
            break;
        case kUnknownHandle:
            ok = parse_fault(optarg, sensord::FaultKind::UnknownHandle, 13, &fault);
            break;
        case kBurst:
            ok = parse_fault(optarg, sensord::FaultKind::Burst, 8, &fault);
            break;
        case kRestart:
            ok = parse_fault(optarg, sensord::FaultKind::Restart, 1000, &fault);
            break;
        case kRateFactor:
            ok = parse_positive(optarg, &options.rate_factor);
            break;
        case kStall:
            // N becomes stall_every and MS becomes stall_ms, default 200; a negative MS is
            // rejected.
            ok = parse_packet_param(optarg, 200, &options.stall_every, &options.stall_ms) && options.stall_ms >= 0;
            break;
        case kLinger:
            ok = parse_number(optarg, 0, 3600000, &number);
            options.linger_ms = int(number);
            break;
        case kScale: {
            double scale = 0;
            ok = parse_positive(optarg, &scale);
            options.scale = float(scale);
            break;
        }
        case 'h':
            usage(stdout);
            return 0;
        // Takes '?' from getopt_long, which it returns for an unknown option or a missing argument
        // after printing its own message.
        default:
            usage(stderr);
            return 2;
        }
        if (!ok) {
            // getopt_long sets index only for long options, so the short -p is named explicitly
            // rather than through a possibly stale index.
            fprintf(stderr, "sim-sensord: bad value for --%s: %s\n", opt == 'p' ? "period" : kOptions[index].name,
                    optarg);
            return 2;
        }
        if (fault.packet != 0) {
            options.faults.push_back(fault);
        }
    }
    // Leftover non-option arguments are an error.
    if (optind < argc) {
        usage(stderr);
        return 2;
    }

    // Signals are taken by sigwait below; the daemon's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must happen before start() creates the serving thread. Otherwise that thread could have
    // SIGINT or SIGTERM unblocked, and their default action would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    options.report = [](const std::string& line) {
        printf("sim-sensord: %s\n", line.c_str());
        // Flushing on each line makes reports show up at once even when stdout is a pipe and fully
        // buffered.
        fflush(stdout);
    };
    sensord::Daemon daemon(options);
    std::string error;
    if (!daemon.start(&error)) {
        fprintf(stderr, "sim-sensord: %s\n", error.c_str());
        // Exit status 1 marks a failed start, apart from the 2 used for bad arguments.
        return 1;
    }
    printf("sim-sensord: serving %s and %s\n", sensord::kCommandPipe, sensord::kDataPipe);
    fflush(stdout);
    int sig = 0;
    // The main thread sleeps here until one of the two signals arrives; sig keeps it for the final
    // message.
    sigwait(&stopSignals, &sig);
    daemon.stop();
    printf("sim-sensord: stopped (%s)\n", strsignal(sig));
    return 0;
}
