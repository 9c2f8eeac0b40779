// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// sim-btdaemon: the simulated Bluetooth daemon for a person or a script.
// It owns "org.corvane" on the bus of DBUS_SYSTEM_BUS_ADDRESS, prints every
// call it receives, and reads commands from stdin, one a line:
//
//   METHOD [TYPE:VALUE ...]  call the registered agent's METHOD, e.g.
//                            RequestPasskey o:/org/corvane/hci0/dev_1
//                            (types: s string, o object path, u uint32, i int32)
//   wait MEMBER [SECONDS]    wait until the daemon receives a call of MEMBER
//   silent MEMBER            stop answering MEMBER (answer MEMBER: resume)
//   leave / return           give up the bus name / take it again
//   quit
//
// After each command it prints a line "ok" (or "failed: ..."), so that a
// script can feed one command at a time and read up to that line.
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "btdaemon.h"

namespace {

void usage(FILE* out)
{
    fputs("Usage: sim-btdaemon [--adapter ID=PATH]... [--no-adapter]\n"
          "Owns org.corvane on $DBUS_SYSTEM_BUS_ADDRESS; commands on stdin (see the source's head).\n",
          out);
}

// Runs one command line; false when the tool should end.
bool run(sim::BtDaemon& daemon, const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) {
        return true;
    }
    std::vector<std::string> rest;
    for (std::string w; in >> w;) {
        rest.push_back(w);
    }
    if (word == "quit") {
        return false;
    }
    if (word == "wait" && !rest.empty()) {
        const int seconds = rest.size() > 1 ? atoi(rest[1].c_str()) : 10;
        const bool seen = daemon.wait_for_call(rest[0], std::chrono::seconds(seconds)).has_value();
        puts(seen ? "ok" : "failed: no such call came");
        return true;
    }
    if ((word == "silent" || word == "answer") && rest.size() == 1) {
        daemon.set_answer(rest[0], word == "silent" ? sim::BtDaemon::Answer::Silent : sim::BtDaemon::Answer::Normal);
        puts("ok");
        return true;
    }
    if (word == "leave" || word == "return") {
        if (word == "leave") {
            daemon.release_name();
        } else {
            daemon.join();
        }
        puts("ok");
        return true;
    }
    std::vector<sim::Value> args;
    for (const std::string& w : rest) {
        const auto value = sim::Value::parse(w);
        if (!value) {
            printf("failed: bad argument %s (want TYPE:VALUE)\n", w.c_str());
            return true;
        }
        args.push_back(*value);
    }
    printf("asking the agent: %s(%s)\n", word.c_str(), sim::describe(args).c_str());
    try {
        const sim::Reply reply = daemon.call_agent(word, args);
        printf("the agent answered: %s\n", sim::describe(reply).c_str());
        puts("ok");
    } catch (const std::exception& e) {
        printf("failed: %s\n", e.what());
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static const struct option options[] = {
        {"adapter", required_argument, nullptr, 'a'},
        {"no-adapter", no_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<sim::Adapter> adapters;
    bool none = false;
    for (int opt; (opt = getopt_long(argc, argv, "a:nh", options, nullptr)) != -1;) {
        if (opt == 'a') {
            const char* eq = strchr(optarg, '=');
            if (!eq) {
                usage(stderr);
                return 1;
            }
            adapters.push_back({std::string(optarg, size_t(eq - optarg)), eq + 1});
        } else if (opt == 'n') {
            none = true;
        } else {
            usage(opt == 'h' ? stdout : stderr);
            return opt == 'h' ? 0 : 1;
        }
    }
    if (adapters.empty() && !none) {
        adapters.push_back({"hci0", "/org/corvane/hci0"});
    }

    sim::BtDaemon daemon(none ? std::vector<sim::Adapter>{} : adapters);
    daemon.on_call([](const sim::Call& call) { printf("the daemon received %s\n", sim::describe(call).c_str()); });
    try {
        daemon.join();
    } catch (const std::exception& e) {
        fprintf(stderr, "sim-btdaemon: %s\n", e.what());
        return 1;
    }
    printf("owning %s as %s\n", sim::BtDaemon::bus_name, daemon.unique_name().c_str());
    puts("ok");

    // Serve the bus while waiting for the next command. Input is read
    // unbuffered by stdio so that polling stdin tells the truth.
    std::string input;
    for (bool input_ended = false;;) {
        const size_t end = input.find('\n');
        if (end != std::string::npos) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (!run(daemon, line)) {
                return 0;
            }
            continue;
        }
        if (input_ended) {
            if (!input.empty()) {
                run(daemon, input);
            }
            return 0;
        }
        struct pollfd stdin_poll = {0, POLLIN, 0};
        if (poll(&stdin_poll, 1, 0) == 0) {
            daemon.pump(std::chrono::milliseconds(100));
            continue;
        }
        char buf[4096];
        const ssize_t got = read(0, buf, sizeof(buf));
        if (got > 0) {
            input.append(buf, size_t(got));
        } else if (got == 0 || errno != EINTR) {
            input_ended = true;
        }
    }
}
