// What the tests of the sensor daemon's pipes share: a guard that they run
// inside the test sandbox (they create and remove /data/misc), the pipes'
// directory for the length of a test, and an owned descriptor.
#ifndef BRELT_TESTS_SENS_DIR_H
#define BRELT_TESTS_SENS_DIR_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testing_support {

// The sandbox runs its own pid namespace whose first process is bwrap.
inline bool inside_sandbox()
{
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "bwrap";
}

// Removes /data/misc (where the pipes live) when created and when destroyed,
// and creates /data/misc/sens in between unless asked not to. Refuses to run
// outside the sandbox.
class SensDir {
public:
    explicit SensDir(bool create = true)
    {
        if (!inside_sandbox()) {
            throw std::runtime_error("run through ctest: this test replaces /data/misc");
        }
        std::filesystem::remove_all("/data/misc");
        if (create) {
            std::filesystem::create_directories("/data/misc/sens");
        }
    }
    ~SensDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all("/data/misc", ignored);
    }
    SensDir(const SensDir&) = delete;
    SensDir& operator=(const SensDir&) = delete;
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

}  // namespace testing_support

#endif
