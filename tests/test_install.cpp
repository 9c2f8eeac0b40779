// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

// What a porter gets from this build: each install component laid out in a
// temporary prefix by cmake --install, and the packages cpack makes, checked
// as the device would see them (files, architecture, the module's exported
// symbols, loading it from its installed path, the agent and its manual).
#include <ctype.h>
#include <dlfcn.h>
#include <elf.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "brelt_version.h"
#include "host.h"
#include "process.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The architecture this test program was built for is the one every
// installed and packaged file must be built for.
#if defined(__arm__)
const uint16_t machine = EM_ARM;
const char deb_arch[] = "armhf";
// The device's build also makes a statically linked agent.
const bool static_agent = true;
#elif defined(__x86_64__)
const uint16_t machine = EM_X86_64;
const char deb_arch[] = "amd64";
const bool static_agent = false;
#elif defined(__aarch64__)
const uint16_t machine = EM_AARCH64;
const char deb_arch[] = "arm64";
const bool static_agent = false;
#else
#error "no Debian architecture known for this build"
#endif

const std::set<std::string> device_files = {
    "bin/agent",
#if defined(__arm__)
    // Linked statically: the device archive's agent.
    "bin/agent-static",
#endif
    "ramdisk/init.brelt.rc",
    "lib/hw/" BRELT_MODULE_FILE,
    "share/man/man1/agent.1",
    "share/dbus-1/system.d/brelt-agent.conf",
    "share/doc/brelt-device/LICENSE",
};
const std::set<std::string> tools_files = {
    "bin/sensorhost",
    "bin/sim-btdaemon",
    "bin/sim-sensord",
    "share/dbus-1/system.d/org.corvane.conf",
};

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/brelt-install.XXXXXX";
        if (!mkdtemp(name)) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = name;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::vector<std::string>& argv)
{
    Child child(argv);
    const int status = child.wait_exit(std::chrono::milliseconds(60000));
    return {status, child.out(), child.err()};
}

// Every file under dir (not the directories), relative to it.
std::set<std::string> files_under(const std::string& dir)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) {
            files.insert(fs::relative(entry.path(), dir).string());
        }
    }
    return files;
}

// Whether a file holds the text (as strings(1) would find it).
bool holds(const std::string& path, const std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
}

uint16_t elf_machine(const std::string& path)
{
    Elf32_Ehdr header{};  // e_machine sits at the same offset in both classes
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&header), sizeof(header));
    return in ? header.e_machine : 0;
}

// What a program asks of the system that loads it: its interpreter (the
// dynamic loader's path) and the libraries it needs, as readelf shows them.
std::string loader_requests(const std::string& path)
{
    const Outcome headers = run({BRELT_READELF, "--program-headers", "--dynamic", "-W", path});
    if (headers.status != 0) {
        throw std::runtime_error("readelf failed: " + headers.err);
    }
    std::string requests;
    std::istringstream lines(headers.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("INTERP") != std::string::npos || line.find("interpreter") != std::string::npos ||
            line.find("(NEEDED)") != std::string::npos) {
            requests += line + "\n";
        }
    }
    return requests;
}

// Names of the symbols a shared object defines in its dynamic table for
// others to bind to (global or weak, not undefined).
std::set<std::string> exported_symbols(const std::string& path)
{
    const Outcome r = run({BRELT_READELF, "--dyn-syms", "-W", path});
    if (r.status != 0) {
        throw std::runtime_error("readelf failed: " + r.err);
    }
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name && isdigit((unsigned char)num[0]) &&
            ndx != "UND" && bind != "LOCAL") {
            names.insert(name.substr(0, name.find('@')) + " " + type);
        }
    }
    return names;
}

// One install of this build per component, shared by the tests below.
class InstallTest : public ::testing::Test {
protected:
    static std::unique_ptr<TempDir> dir;

    static void SetUpTestSuite()
    {
        dir = std::make_unique<TempDir>();
        for (const char* component : {"device", "tools"}) {
            install(*dir / component, {"--component", component});
        }
        install(*dir / "all", {});
    }
    static void TearDownTestSuite() { dir.reset(); }

    static void install(const std::string& prefix, const std::vector<std::string>& more)
    {
        std::vector<std::string> argv = {BRELT_CMAKE, "--install", build_path(""), "--prefix", prefix};
        argv.insert(argv.end(), more.begin(), more.end());
        const Outcome r = run(argv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    static std::string device(const std::string& file) { return *dir / "device/" + file; }
};

std::unique_ptr<TempDir> InstallTest::dir;

TEST_F(InstallTest, EachComponentHoldsExactlyItsFilesForThisArchitecture)
{
    EXPECT_EQ(files_under(*dir / "device"), device_files);
    EXPECT_EQ(files_under(*dir / "tools"), tools_files);
    // Whatever belongs to no component (a test program, say) would show here.
    std::set<std::string> both = device_files;
    both.insert(tools_files.begin(), tools_files.end());
    EXPECT_EQ(files_under(*dir / "all"), both);

    EXPECT_EQ(elf_machine(device("bin/agent")), machine);
    EXPECT_EQ(elf_machine(device("lib/hw/" BRELT_MODULE_FILE)), machine);
    EXPECT_NE(fs::status(device("bin/agent")).permissions() & fs::perms::owner_exec, fs::perms::none);
    if (static_agent) {
        EXPECT_EQ(elf_machine(device("bin/agent-static")), machine);
        EXPECT_EQ(loader_requests(device("bin/agent-static")), "");
    }
}

// Which build a file on a device comes from: the agent and the module
// carry the version and the commit, sensorhost prints them.
TEST_F(InstallTest, EveryProgramNamesTheVersionAndCommitOfItsBuild)
{
    std::vector<std::string> binaries = {"bin/agent", "lib/hw/" BRELT_MODULE_FILE};
    if (static_agent) {
        binaries.push_back("bin/agent-static");
    }
    for (const auto& binary : binaries) {
        EXPECT_TRUE(holds(device(binary), BRELT_IDENT)) << binary << " lacks: " << BRELT_IDENT;
    }
    const Outcome version = run(built_program(*dir / "tools/bin/sensorhost", {"--version"}));
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "sensorhost (brelt) " BRELT_VERSION " (commit " BRELT_COMMIT ")\n");
}

TEST_F(InstallTest, ModuleExportsOnlyWhatTheSensorServiceLooksUp)
{
    EXPECT_EQ(exported_symbols(device("lib/hw/" BRELT_MODULE_FILE)),
              (std::set<std::string>{"HMI OBJECT", "init_nusensors FUNC"}));
}

TEST_F(InstallTest, InstalledModuleLoadsFromItsPathAndListsFiveSensors)
{
    const std::string path = device("lib/hw/" BRELT_MODULE_FILE);
    const sensorhost::Module module(path);
    Dl_info info{};
    ASSERT_NE(dladdr(&module.record(), &info), 0);
    EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(path));

    ASSERT_EQ(module.sensorCount(), 5);
    std::vector<int> handles;
    for (int i = 0; i < module.sensorCount(); ++i) {
        handles.push_back(module.sensors()[i].handle);
    }
    EXPECT_EQ(handles, (std::vector<int>{0, 1, 2, 7, 10}));

    // The installed host service lists the same five from the same file.
    const Outcome listed = run(built_program(*dir / "tools/bin/sensorhost", {"--module", path, "--list"}));
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(", 5 sensors\n"), std::string::npos) << listed.out;
    for (int i = 0; i < module.sensorCount(); ++i) {
        EXPECT_NE(listed.out.find(module.sensors()[i].name), std::string::npos) << module.sensors()[i].name;
    }
}

TEST_F(InstallTest, InstalledAgentPrintsItsUsageAndItsManualQuotesIt)
{
    const Outcome usage = run(built_program(device("bin/agent")));
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out,
              "Bluetooth agent ver 4.93\n\n"
              "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n");

    // Plain text (no overstriking), so that the page can be searched.
    const Outcome page = run({"groff", "-ww", "-man", "-Tutf8", "-P-b", "-P-u", device("share/man/man1/agent.1")});
    ASSERT_EQ(page.status, 0);
    EXPECT_EQ(page.err, "");
    std::istringstream lines(usage.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of('\t');
        if (start != std::string::npos) {
            EXPECT_NE(page.out.find(line.substr(start)), std::string::npos) << "the manual lacks: " << line;
        }
    }
}

// Where a file of the device component lies in the Debian package: under
// /usr, manual pages compressed, the boot ramdisk's files among the
// examples, no static agent, no licence text (the copyright file names it).
std::string in_deb(const std::string& file)
{
    if (file == "share/doc/brelt-device/LICENSE") {
        return "";
    }
    if (file.rfind("share/man/", 0) == 0) {
        return "usr/" + file + ".gz";
    }
    if (file.rfind("ramdisk/", 0) == 0) {
        return "usr/share/doc/brelt-device/examples/" + file;
    }
    if (file == "bin/agent-static") {
        return "";
    }
    return "usr/" + file;
}

// Where it lies in the device archive: the ramdisk's files beside system/,
// the device's /system; the static agent, where there is one, as its agent.
std::string in_archive(const std::string& file)
{
    if (file.rfind("ramdisk/", 0) == 0) {
        return file;
    }
    if (file == "bin/agent-static") {
        return "system/bin/agent";
    }
    return "system/" + file;
}

// cpack from the same rules: the device component only, for this build's
// architecture, the archive laid out as the device's /system, the Debian
// package as Debian's checker wants it.
TEST(Packages, CarryTheDeviceComponentForThisArchitecture)
{
    const TempDir dir;
    const Outcome made = run({BRELT_CPACK, "--config", build_path("CPackConfig.cmake"), "-B", dir / "out"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string version = BRELT_VERSION;

    const std::string archive = dir / "out/brelt-device-" + version + "-" + deb_arch + ".tar.gz";
    fs::create_directories(dir / "tgz");
    ASSERT_EQ(run({"tar", "-xzf", archive, "-C", dir / "tgz"}).status, 0) << made.out;
    std::set<std::string> on_device;
    for (const auto& file : device_files) {
        on_device.insert(in_archive(file));
    }
    EXPECT_EQ(files_under(dir / "tgz"), on_device);
    EXPECT_EQ(elf_machine(dir / "tgz/system/lib/hw/" BRELT_MODULE_FILE), machine);
    for (const char* binary : {"system/bin/agent", "system/lib/hw/" BRELT_MODULE_FILE}) {
        EXPECT_TRUE(holds(dir / "tgz/" + binary, BRELT_IDENT)) << binary << " lacks: " << BRELT_IDENT;
    }
    if (static_agent) {
        // The device's userland has no glibc: the agent needs no loader and
        // no library, and runs.
        EXPECT_EQ(loader_requests(dir / "tgz/system/bin/agent"), "");
        const Outcome usage = run(built_program(dir / "tgz/system/bin/agent", {"--help"}));
        EXPECT_EQ(usage.status, 0) << usage.err;
        EXPECT_EQ(usage.out.rfind("Bluetooth agent ver 4.93\n", 0), 0u) << usage.out;
    }

    const std::string deb = dir / "out/brelt-device_" + version + "_" + deb_arch + ".deb";
    const Outcome arch = run({"dpkg-deb", "--field", deb, "Architecture"});
    ASSERT_EQ(arch.status, 0) << made.out << arch.err;
    EXPECT_EQ(arch.out, std::string(deb_arch) + "\n");
    EXPECT_EQ(run({"dpkg-deb", "--field", deb, "Version"}).out, version + "\n");
    // Each library the programs load, with the least version their symbols
    // need (dpkg-shlibdeps, on the cross build too; a sanitizer build adds
    // its runtimes).
    std::istringstream depends(run({"dpkg-deb", "--field", deb, "Depends"}).out);
    std::map<std::string, std::string> packages;
    for (std::string entry; std::getline(depends >> std::ws, entry, ',');) {
        packages[entry.substr(0, entry.find_first_of(" \n"))] = entry;
    }
    for (const char* library : {"android-liblog", "libc6", "libdbus-1-3", "libgcc-s1", "libstdc++6"}) {
        EXPECT_NE(packages[library].find(" (>= "), std::string::npos) << library << " in: " << depends.str();
    }
    ASSERT_EQ(run({"dpkg-deb", "--extract", deb, dir / "deb"}).status, 0);
    std::set<std::string> in_usr = {
        "usr/share/doc/brelt-device/copyright",
        "usr/share/doc/brelt-device/changelog.gz",
        "usr/share/lintian/overrides/brelt-device",
    };
    for (const auto& file : device_files) {
        if (!in_deb(file).empty()) {
            in_usr.insert(in_deb(file));
        }
    }
    EXPECT_EQ(files_under(dir / "deb"), in_usr);
    for (const char* binary : {"usr/bin/agent", "usr/lib/hw/" BRELT_MODULE_FILE}) {
        EXPECT_TRUE(holds(dir / "deb/" + binary, BRELT_IDENT)) << binary << " lacks: " << BRELT_IDENT;
    }

    // No error and no warning (what is overridden carries its reason).
    const Outcome lint = run({"lintian", "--fail-on", "error,warning", deb});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out, "");
}

}  // namespace
