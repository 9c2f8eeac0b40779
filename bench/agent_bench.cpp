// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// The agent on a private system bus, against the simulated Bluetooth daemon:
// start-up to its registration, the round trip of a PIN code request, and
// SIGINT to exit. The round trip is held against a bare libdbus responder
// (bench-responder) on the same bus, asked the same way in the same run.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <numeric>

#include <stdexcept>

#include "bench.h"
#include "btdaemon.h"
#include "bus.h"
#include "process.h"

namespace bench {

namespace {

using std::chrono::milliseconds;
using testing_support::built_program;
using testing_support::build_path;
using testing_support::Child;

const char kPasskey[] = "1234";
const char kDevice[] = "/org/corvane/hci0/dev_00_11_22_33_44_55";
// Where bench-responder publishes its object.
const char kResponderPath[] = "/org/corvane/bench_responder";

constexpr int kStarts = 5;
constexpr int kCalls = 2000;

// Keeps a process on processor 0. Whether a round trip's wake-ups cross
// processors weighs more here than either program's own work, so the agent
// and the bare responder are both put on the same one.
void pin(pid_t pid)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(pid, sizeof(one), &one);
}

int64_t ms_since(int64_t start)
{
    return (now_ns() - start) / 1000000;
}

std::string millis(std::vector<int64_t> ms)
{
    const Spread s = spread_of(ms);
    return "median " + std::to_string(s.p50) + " / max " + std::to_string(s.max) + " ms";
}

class AgentBench {
public:
    AgentBench() { daemon_.join(); }
    void run(Table& table);

private:
    // One timed PIN code request to destination; throws on a wrong answer.
    int64_t round_trip(const std::string& destination, const std::string& path)
    {
        const int64_t start = now_ns();
        const sim::Reply reply = daemon_.call(destination, path, "org.corvane.Agent", "RequestPinCode",
                                              {sim::Value::path(kDevice)}, milliseconds(5000));
        const int64_t took = now_ns() - start;
        if (!reply.is_string(kPasskey)) {
            throw std::runtime_error("PIN code request answered with " + sim::describe(reply));
        }
        return took;
    }

    testing_support::PrivateBus bus_;
    sim::BtDaemon daemon_;
};

void AgentBench::run(Table& table)
{
    Child responder(built_program(build_path("bench/bench-responder"), {kResponderPath, kPasskey}));
    if (!responder.wait_out("\n")) {
        throw std::runtime_error("bench-responder did not start: " + responder.err());
    }
    const std::string responderName = responder.out().substr(0, responder.out().find('\n'));

    std::vector<int64_t> startUp;
    std::vector<int64_t> stopping;
    std::vector<int64_t> agentTrips;
    std::vector<int64_t> bareTrips;
    for (int run = 0; run < kStarts; ++run) {
        const int64_t start = now_ns();
        Child agent(built_program(build_path("agent/agent"), {kPasskey}));
        if (!daemon_.wait_for_call("RegisterAgent", milliseconds(10000), size_t(run) + 1)) {
            throw std::runtime_error("the agent did not register: " + agent.err());
        }
        startUp.push_back(ms_since(start));
        const std::string agentName = daemon_.agent_owner();
        const std::string agentPath = daemon_.agent_path();
        // An answer comes only from the main loop, whose signal handler is
        // in place by then.
        round_trip(agentName, agentPath);

        if (run == 0) {
            pin(agent.pid());
            pin(responder.pid());
            // The two in turn, call by call, so that a busy spell of the
            // machine falls on both alike.
            for (int i = 0; i < kCalls; ++i) {
                agentTrips.push_back(round_trip(agentName, agentPath));
                bareTrips.push_back(round_trip(responderName, kResponderPath));
                if (i % 100 == 99) {
                    // The agent's lines: it must never wait for room to print.
                    agent.out();
                }
            }
        }

        // A person's Ctrl-C finds the agent idle, waiting in its loop: let
        // it get there.
        usleep(20000);
        const int64_t interrupted = now_ns();
        agent.signal(SIGINT);
        if (!daemon_.wait_for_call("UnregisterAgent", milliseconds(5000), size_t(run) + 1) ||
            agent.wait_exit(milliseconds(5000)) != 0) {
            throw std::runtime_error("the agent did not end as it should on SIGINT: " + agent.err());
        }
        stopping.push_back(ms_since(interrupted));
    }

    // Requests one at a time: the rate is the inverse of the mean round trip.
    auto rate = [](const std::vector<int64_t>& trips) {
        return double(trips.size()) * 1e9 / double(std::accumulate(trips.begin(), trips.end(), int64_t(0)));
    };
    const double agentRate = rate(agentTrips);
    const double bareRate = rate(bareTrips);
    const Spread agentSpread = spread_of(agentTrips);
    const Spread bareSpread = spread_of(bareTrips);
    const double p50Ratio = double(agentSpread.p50) / double(bareSpread.p50);
    const double p99Ratio = double(agentSpread.p99) / double(bareSpread.p99);
    auto us = [](const Spread& s) {
        return "p50 " + fixed(double(s.p50) / 1000.0, 1) + " / p99 " + fixed(double(s.p99) / 1000.0, 1) + " / max " + fixed(double(s.max) / 1000.0, 1) + " µs";
    };
    table.add({"Agent: RequestPinCode round trip through dbus-daemon (n = " + std::to_string(agentSpread.count) +
                   " each)",
               us(agentSpread), us(bareSpread) + " (bare libdbus responder)",
               fixed(p50Ratio, 2) + " / " + fixed(p99Ratio, 2), "p50 ≤ 1.2×", verdict(p50Ratio <= 1.2)});
    table.add({"Agent: requests answered per second, one at a time", whole(agentRate),
               whole(bareRate) + " (bare libdbus responder)", fixed(agentRate / bareRate, 2), "", ""});
    table.note("Requests per second are the inverse of the mean round trip, on which one stall of the machine "
               "weighs heavily; the medians are the stable comparison.");
    table.add({"Agent: start-up to RegisterAgent received (" + std::to_string(kStarts) + " starts)", millis(startUp),
               "", "", "", ""});
    table.add({"Agent: SIGINT to exit, UnregisterAgent included (" + std::to_string(kStarts) + " runs)",
               millis(stopping), "", "", "", ""});
    table.note("SIGINT reaches an idle agent inside libdbus's wait of its 500 ms loop; libdbus takes that wait up "
               "again after the interruption, so the flag is seen when the 500 ms run out.");
}

}  // namespace

void bench_agent(Table& table)
{
    AgentBench bench;
    bench.run(table);
}

}  // namespace bench
