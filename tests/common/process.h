// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// Child processes for tests: started with pipes on their standard streams,
// read with deadlines, and never outliving the object that started them.
#ifndef BRELT_TESTS_PROCESS_H
#define BRELT_TESTS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

// argv for a program built in this tree: prefixed with the emulator on a
// cross build, since an emulated program cannot exec another one directly.
// BRELT_EMULATOR in the environment, even empty, replaces the built-in one.
std::vector<std::string> built_program(const std::string& path, std::vector<std::string> args = {});

// Path of a program of this build, from its name relative to the build tree.
std::string build_path(const std::string& relative);

class Child {
public:
    // Starts argv[0] (looked up in PATH) with the given extra environment
    // entries ("NAME=value"). Its stdin is /dev/null unless keep_stdin. With
    // a user id, it runs as that user (and group of the same number, no
    // other groups).
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool keep_stdin = false, int as_user = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }

    // Everything the child has written so far (reads what is available).
    const std::string& out();
    const std::string& err();

    // Waits until stdout (or stderr) contains text; false on timeout.
    bool wait_out(const std::string& text, milliseconds timeout = milliseconds(10000));
    bool wait_err(const std::string& text, milliseconds timeout = milliseconds(10000));

    // Waits for the exit and drains both pipes to their end. Returns the exit
    // status, 128 + signal number for a killed child, or -1 on timeout.
    int wait_exit(milliseconds timeout = milliseconds(20000));
    bool exited() const { return exited_; }

    void signal(int sig);
    void close_stdin();

private:
    bool read_some(milliseconds timeout);
    bool pump(milliseconds timeout, const std::string* want, bool want_err);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    bool exited_ = false;
    int status_ = -1;
};

// Waits until thread tid of process pid (its main thread when tid is 0)
// sleeps in a system call; false on timeout.
bool wait_sleeping(pid_t pid, pid_t tid = 0, milliseconds timeout = milliseconds(10000));

// Number of descriptors this process holds open.
int open_descriptor_count();

// Captures what this process writes to stderr (where liblog prints) between
// construction and text(). Restores stderr when destroyed.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything captured up to now; capture goes on.
    std::string text();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Lines of liblog output under a tag, each reduced to its message text.
std::vector<std::string> log_messages(const std::string& captured, const std::string& tag);

}  // namespace testing_support

#endif
