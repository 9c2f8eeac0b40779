// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What the tests of the sensor daemon's pipes share: a guard that they run
// inside the test sandbox or VM (they create and remove the parent of the
// pipes' directory, in /data), the pipes' directory for the length of a
// test, an owned descriptor, and the records spelled out byte by byte,
// independent of either side's own code.
#ifndef BRELT_TESTS_SENS_CHANNEL_H
#define BRELT_TESTS_SENS_CHANNEL_H

#include <stdint.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "board.h"

namespace testing_support {

// The sandbox runs its own pid namespace whose first process is bwrap; the
// test VM's root (a disposable initramfs) holds the runner's /brelt/run.
inline bool inside_sandbox()
{
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "bwrap" || access("/brelt/run", F_OK) == 0;
}

// Removes the pipes' directory's parent when created and when destroyed,
// and creates the pipes' directory in between unless asked not to. Refuses
// to run outside the sandbox.
class SensDir {
public:
    explicit SensDir(bool create = true)
    {
        if (!inside_sandbox()) {
            throw std::runtime_error("run through ctest: this test replaces " + parent_.string());
        }
        std::filesystem::remove_all(parent_);
        if (create) {
            std::filesystem::create_directories(BRELT_SENSORS_PIPE_DIR);
        }
    }
    ~SensDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }
    SensDir(const SensDir&) = delete;
    SensDir& operator=(const SensDir&) = delete;

private:
    const std::filesystem::path parent_ = std::filesystem::path(BRELT_SENSORS_PIPE_DIR).parent_path();
};

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using ChannelBytes = std::array<uint8_t, 112>;

// A command record: kind (67) as a 32-bit number at byte 0; cmd, handle and
// value as 16-bit numbers at bytes 8, 10 and 12; zeros elsewhere. All
// little-endian.
inline ChannelBytes command_record(uint16_t cmd, uint16_t handle, uint16_t value, uint8_t kind = 0x43)
{
    ChannelBytes r{};
    r[0] = kind;
    r[8] = uint8_t(cmd);
    r[9] = uint8_t(cmd >> 8);
    r[10] = uint8_t(handle);
    r[11] = uint8_t(handle >> 8);
    r[12] = uint8_t(value);
    r[13] = uint8_t(value >> 8);
    return r;
}

// The little-endian 32-bit number at byte offset at.
inline uint32_t le32(const ChannelBytes& r, size_t at)
{
    return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 | uint32_t(r[at + 3]) << 24;
}

}  // namespace testing_support

#endif
