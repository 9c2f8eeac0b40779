// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

void set_cloexec(int fd)
{
    // This keeps the parent's pipe ends out of children forked later, which would otherwise hold
    // this child's pipes open. Errors are ignored.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string env_or(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    // Only an unset variable falls back; a set but empty one is used as it is.
    return v ? v : fallback;
}

}  // namespace

std::vector<std::string> built_program(const std::string& path, std::vector<std::string> args)
{
    std::vector<std::string> argv;
    // The test VM runs the cross build natively and says so by setting
    // BRELT_EMULATOR (empty) in the environment.
    std::istringstream emulator(env_or("BRELT_EMULATOR", BRELT_EMULATOR));
    // Splitting on whitespace lets the emulator take its own arguments. An empty value adds no
    // words, so the program runs directly.
    for (std::string word; emulator >> word;) {
        argv.push_back(word);
    }
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string build_path(const std::string& relative)
{
    return env_or("BRELT_BUILD_DIR", BRELT_BUILD_DIR) + "/" + relative;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool keep_stdin, int as_user)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (keep_stdin) {
            dup2(in[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Closes everything above stderr, including the pipe ends just duplicated onto 0 to 2 and
        // whatever the test process held. Descriptors numbered 1024 or higher are not closed.
        for (int fd = 3; fd < 1024; ++fd) {
            close(fd);
        }
        for (const auto& e : env) {
            // putenv() keeps the pointer it is given, so the strdup copy must outlive the call. It
            // lasts until exec replaces the image.
            putenv(strdup(e.c_str()));
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // A fresh signal state: gtest or a test may have changed it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Order matters: groups and gid are dropped while still privileged, since after setuid()
        // they could no longer be changed.
        if (as_user >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid_t(as_user)) != 0 || setuid(uid_t(as_user)) != 0)) {
            dprintf(2, "becoming uid %d: %s\n", as_user, strerror(errno));
            // _exit() runs no atexit handlers and flushes no stdio buffers copied from the test
            // process. 127 is the status a shell uses for a command that cannot run.
            _exit(127);
        }
        execvp(args[0], args.data());
        dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // The parent closes the child's ends, so end of file on out and err is seen once the child and
    // any descendants close theirs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (!keep_stdin) {
        close_stdin();
    }
    set_cloexec(outFd_);
    set_cloexec(errFd_);
    if (in_ >= 0) {
        set_cloexec(in_);
    }
    // Nonblocking, so the read after a poll never hangs.
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child()
{
    // A child that is still running is killed and reaped here. One already collected by
    // wait_exit() is not signalled.
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (outFd_ >= 0) {
        close(outFd_);
    }
    if (errFd_ >= 0) {
        close(errFd_);
    }
}

void Child::close_stdin()
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void Child::signal(int sig)
{
    // Once the child has been reaped its pid may belong to another process, so no signal is sent.
    if (!exited_) {
        kill(pid_, sig);
    }
}

// Waits up to timeout for output and reads what is there. False when
// nothing came, or both pipes have ended.
bool Child::read_some(milliseconds timeout)
{
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // poll() ignores an entry whose fd is -1, so a pipe that has ended drops out.
    int n = poll(fds, 2, int(timeout.count()));
    if (n <= 0) {
        // A timeout gives false; an interrupted poll gives true so that callers try again.
        return n < 0 && errno == EINTR;
    }
    int* fdp[2] = {&outFd_, &errFd_};
    std::string* bufs[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP also sets revents, so an ended pipe is read, returns 0 and is closed.
        if (fds[i].revents == 0) {
            continue;
        }
        char buf[4096];
        ssize_t r = read(*fdp[i], buf, sizeof(buf));
        if (r > 0) {
            bufs[i]->append(buf, size_t(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(*fdp[i]);
            *fdp[i] = -1;
        }
    }
    return true;
}

// Reads until the wanted text is there (or, without one, until both pipes
// end), for at most timeout.
bool Child::pump(milliseconds timeout, const std::string* want, bool want_err)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (want && (want_err ? err_ : out_).find(*want) != std::string::npos) {
            return true;
        }
        if (outFd_ < 0 && errFd_ < 0) {
            // Without wanted text, both pipes ending is success; with wanted text, it means the
            // text never came.
            return !want;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // A read_some() that finds nothing ends the wait only once the deadline has passed; before
        // that, the loop polls again with the time left.
        if (!read_some(std::max(left, milliseconds(0))) && Clock::now() >= deadline) {
            return false;
        }
    }
}

const std::string& Child::out()
{
    // Drains what is available now without waiting, stopping at the first poll that finds nothing.
    while (read_some(milliseconds(0))) {
    }
    return out_;
}

const std::string& Child::err()
{
    while (read_some(milliseconds(0))) {
    }
    return err_;
}

bool Child::wait_out(const std::string& text, milliseconds timeout)
{
    return pump(timeout, &text, false);
}

bool Child::wait_err(const std::string& text, milliseconds timeout)
{
    return pump(timeout, &text, true);
}

int Child::wait_exit(milliseconds timeout)
{
    if (exited_) {
        return status_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // A signal gives 128 plus its number, so SIGKILL gives 137. Without WUNTRACED a
            // stopped child is not reported.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Whatever the child wrote is in the pipes; a grandchild that
            // kept them open must not hold us here.
            pump(milliseconds(200), nullptr, false);
            return status_;
        }
        if (Clock::now() >= deadline) {
            // On timeout exited_ stays false, so the destructor still kills the child.
            return -1;
        }
        // Collect output meanwhile so that a child blocked on a full pipe
        // can go on.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // Reads for at most 20 ms at a time, so waitpid() is checked again often.
        if (!read_some(std::min(left, milliseconds(20)))) {
            usleep(1000);  // Both pipes ended; only the exit is left to see.
        }
    }
}

StderrCapture::StderrCapture()
{
    // Flushing first sends what was already buffered to the real stderr, not to the capture.
    fflush(stderr);
    char name[] = "/tmp/stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    // Unlinked at once: the file lives only as long as file_ and leaves no name behind.
    unlink(name);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    std::string s;
    char buf[4096];
    for (off_t off = 0;;) {
        // pread() leaves the file offset alone. That offset is shared with fd 2 through dup2(), so
        // later writes to stderr keep appending.
        ssize_t r = pread(file_, buf, sizeof(buf), off);
        if (r <= 0) {
            break;
        }
        s.append(buf, size_t(r));
        off += r;
    }
    return s;
}

std::vector<std::string> log_messages(const std::string& captured, const std::string& tag)
{
    // liblog's stderr form: "TAG P MM-DD HH:MM:SS  PID  TID message".
    std::vector<std::string> lines;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
        // Only lines that start with the tag followed by a space are kept.
        if (line.compare(0, tag.size() + 1, tag + " ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(tag.size() + 1));
        std::string prio, date, time, pid, tid;
        // Skips the five space-separated fields before the message, then trims the leading spaces
        // from the rest. A line with no message text gives "".
        fields >> prio >> date >> time >> pid >> tid;
        std::string rest;
        std::getline(fields, rest);
        size_t start = rest.find_first_not_of(' ');
        lines.push_back(start == std::string::npos ? "" : rest.substr(start));
    }
    return lines;
}

bool wait_sleeping(pid_t pid, pid_t tid, milliseconds timeout)
{
    // For example, pid 42 with tid 43 reads /proc/42/task/43/stat, and tid 0 reads /proc/42/stat.
    const std::string path =
        "/proc/" + std::to_string(pid) + (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat";
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream stat(path);
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) S ...": the state follows the last parenthesis.
        const size_t close = text.rfind(')');
        // Only state S, an interruptible sleep, counts. A vanished process reads as empty, so the
        // wait runs on to the timeout.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

int open_descriptor_count()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return -1;
    }
    int n = 0;
    while (const dirent* e = readdir(dir)) {
        // Skips the "." and ".." entries.
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

}  // namespace testing_support
