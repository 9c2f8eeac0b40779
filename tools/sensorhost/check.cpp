// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include "check.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "host.h"
#include "platform.h"

namespace sensorhost {

namespace {

// Checks, without switching the sensor on, whether a device gives a proximity sensor module
// everything it needs, and prints one verdict line per finding. runCheck runs the checks in a
// fixed order: first the module and its sensor list, then the input device, then the chip's sysfs
// files, and last the pipe directory, the two FIFOs and the processes holding them. Every check
// writes through one shared Report, which counts failures and warnings and turns them into the
// exit status. The module's maximum proximity range passes from the module check to the chip
// check. The effective user's description is looked up once and reused in messages, and
// chipSwitchProblem runs the enable-file test on its own.
enum class Verdict { Ok, Warn, Fail };

// Collects the verdict lines of one run. Each line call prints at once, so output order is call
// order, and finish must come last to sum them up.
class Report {
public:
    void line(Verdict v, const char* what, const std::string& text)
    {
        // The tag column is padded to four characters, so "FAIL" in capitals stands out against
        // "ok" and "warn".
        const char* tag = v == Verdict::Ok ? "ok" : v == Verdict::Warn ? "warn" : "FAIL";
        printf("%-4s  %-14s  %s\n", tag, what, text.c_str());
        // A bool adds as 0 or 1, so each line raises exactly one of the two counters, or neither
        // for Ok.
        fails_ += v == Verdict::Fail;
        warnings_ += v == Verdict::Warn;
    }
    int finish() const
    {
        // Empty when there were no warnings; otherwise it is appended to either summary. For
        // example, 2 failures and 1 warning print "check: 2 things missing or wrong, 1 warning".
        const std::string warned =
            warnings_ ? ", " + std::to_string(warnings_) + (warnings_ == 1 ? " warning" : " warnings") : "";
        if (fails_ == 0) {
            printf("check: nothing the module needs is missing%s\n", warned.c_str());
        } else {
            printf("check: %d %s missing or wrong%s\n", fails_, fails_ == 1 ? "thing" : "things", warned.c_str());
        }
        // Warnings never change the status: only a failure gives 1.
        return fails_ ? 1 : 0;
    }

private:
    int fails_ = 0;
    int warnings_ = 0;
};

// A file's text as a porter reads it on one line: without the white space
// around it, control characters escaped, cut after 40 bytes.
std::string quoted(const std::string& text)
{
    // Example: "  1\n" trims to from 2 and to 3, and comes back as "\"1\"". A 50-byte line keeps
    // its first 40 bytes and ends in "...\"".
    size_t from = 0;
    size_t to = text.size();
    // The unsigned char cast keeps bytes above 0x7f from reaching isspace as negative values.
    while (from < to && isspace((unsigned char)text[from])) {
        ++from;
    }
    while (to > from && isspace((unsigned char)text[to - 1])) {
        --to;
    }
    std::string shown;
    for (size_t i = from; i < to && i < from + 40; ++i) {
        const unsigned char c = (unsigned char)text[i];
        // Inside the trimmed text a tab shows as \x09 and DEL as \x7f, so a stray newline stays
        // visible without breaking the report's one-line format.
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            shown += escaped;
        } else {
            shown += char(c);
        }
    }
    // The ellipsis depends on the trimmed length, not on the bytes shown, so text of exactly 40
    // bytes gets no ellipsis.
    return "\"" + shown + (to - from > 40 ? "...\"" : "\"");
}

// The user the checks are made for, named once (a lookup may change errno).
const std::string& user()
{
    // Computed once, on first use, as a function-local static. Callers that need errno copy it
    // into a variable before calling this, as openProblem, examine and checkPipes do.
    static const std::string name = [] {
        const uid_t uid = geteuid();
        const struct passwd* pw = getpwuid(uid);
        // Example: uid 1000 with a passwd entry gives "uid 1000 (name)"; with no entry it gives
        // just "uid 1000".
        return "uid " + std::to_string(uid) + (pw ? std::string(" (") + pw->pw_name + ")" : "");
    }();
    return name;
}

std::string mode(const struct stat& st)
{
    char text[8];
    // Keeps the permission and special bits only, in four octal digits: a mode of 0100644 shows as
    // "0644".
    snprintf(text, sizeof(text), "%04o", unsigned(st.st_mode & 07777));
    return text;
}

// Names the file type for messages. S_IFLNK only appears in results of lstat, since stat and fstat
// follow links.
const char* kindOf(const struct stat& st)
{
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFDIR:
        return "directory";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFIFO:
        return "FIFO";
    case S_IFSOCK:
        return "socket";
    case S_IFLNK:
        return "symbolic link";
    default:
        return "file of unknown kind";
    }
}

std::string centimetres(uint32_t index)
{
    char text[32];
    // %g drops trailing zeros, so whole distances print without decimals.
    snprintf(text, sizeof(text), "%g", double(float(index) * kCmPerIndex));
    return text;
}

// Reads one bit of a little-endian bitmask as the evdev ioctls fill it: bit 25 is in byte 3, mask
// 0x02. The caller must size bits to cover the bit asked for.
bool hasBit(const uint8_t* bits, int bit)
{
    return bits[bit / 8] & (1u << (bit % 8));
}

// --- the module --------------------------------------------------------------

// The sensor list's maximum range of the proximity sensor, 0 if unknown.
float checkModule(Report& r, const std::string& path)
{
    // The module's sensor handles. Each must be listed with type handle + 1, and there must be
    // exactly five, so a module built for another device fails here.
    static const int kHandles[] = {0, 1, 2, 7, 10};
    try {
        const Module module(path);
        const hw_module_t& m = module.record().common;
        // listed stays false once any handle is missing or has another type, because && keeps the
        // first false.
        bool listed = module.sensorCount() == 5;
        for (int handle : kHandles) {
            const sensor_t* s = module.find(handle);
            listed = listed && s && s->type == handle + 1;
        }
        if (!listed) {
            r.line(Verdict::Fail, "module",
                   path + " lists " + std::to_string(module.sensorCount()) +
                       " sensors, not the five the device has (handles 0, 1, 2, 7, 10): is it this device's module?");
            // Returning 0 tells runCheck the range is unknown, and runCheck then judges the chip
            // against a fallback.
            return 0.0f;
        }
        char version[32];
        snprintf(version, sizeof(version), "%u.%u", unsigned(m.version_major), unsigned(m.version_minor));
        r.line(Verdict::Ok, "module",
               path + " loads: " + quoted(m.name ? m.name : "") + " by " + (m.author ? m.author : "?") + ", version " +
                   version + ", 5 sensors");
        // find(7) cannot be null here, because listed was true only if the loop found handle 7.
        return module.find(7)->maxRange;
    } catch (const Error& e) {
        // Any Error from loading or reading the module ends up here with its own message, and the
        // caller gets range 0.
        r.line(Verdict::Fail, "module", std::string(e.what()) + ": install the module there, or name it with -m PATH");
        return 0.0f;
    }
}

// --- the proximity input device ----------------------------------------------

// An input device the module would pass over: its name (empty when it did
// not answer the request) and whether it reports what the chip reports.
struct OtherInput {
    std::string path;
    std::string name;
    // Filled by reportsDistance while the device was still open.
    bool reportsDistance;
};

// What scanInputs learns in one pass over the input directory. fd is the open descriptor of the
// first device with the board's name, or -1 if none; checkInput closes it.
struct InputScan {
    std::string path;
    int fd = -1;
    int named = 0;  // devices that answered the name request
    int unanswered = 0;
    // Name requests that failed with ENOSYS. The report uses them only when no device answered at
    // all.
    int enosys = 0;
    // Paths that open refused, each with the errno of its failure.
    std::vector<std::pair<std::string, int>> unopened;
    // Further devices with the board's name, which the module would not use.
    std::vector<std::string> alsoNamed;
    std::vector<OtherInput> others;
};

bool reportsDistance(int fd)
{
    // (N + 8) / 8 bytes hold bits 0 to N: for N = 31 that is 4 bytes. Both arrays start zeroed, so
    // a short answer leaves the missing bits clear.
    uint8_t types[(EV_MAX + 8) / 8] = {};
    uint8_t axes[(ABS_MAX + 8) / 8] = {};
    // Both queries must succeed. Then the device must list the EV_ABS event type and, among its
    // absolute axes, ABS_DISTANCE.
    return ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) >= 0 &&
           ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(axes)), axes) >= 0 && hasBit(types, EV_ABS) &&
           hasBit(axes, ABS_DISTANCE);
}

// Looks the devices up as the module does, in the directory's order, the
// first one of the board's name winning; never waits on an open.
bool scanInputs(Report& r, InputScan& scan)
{
    // On failure this reports the cause and returns false, so checkInput adds no second line about
    // the device.
    DIR* dir = opendir(kInputDir);
    if (dir == nullptr) {
        r.line(Verdict::Fail, "input device",
               std::string("cannot open ") + kInputDir + " (" + strerror(errno) +
                   "): the module looks for its input device there");
        return false;
    }
    // Entries come in the directory's own order, not sorted, so "first" below means first in this
    // order.
    while (const struct dirent* de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) {
            continue;
        }
        const std::string path = std::string(kInputDir) + "/" + de->d_name;
        // O_NONBLOCK keeps the open from blocking; read access is enough for the queries below.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // errno is stored with the path at once, before anything else can change it, for the
            // message in checkInput.
            scan.unopened.emplace_back(path, errno);
            continue;
        }
        // One byte is held back from the request and the buffer starts zeroed, so the name always
        // ends in a NUL.
        char name[80] = {};
        errno = 0;
        // A result below 1, meaning an error or nothing copied, counts as no name. The buffer is
        // then cleared, so the device shows as unnamed.
        if (ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) < 1) {
            scan.enosys += errno == ENOSYS;
            ++scan.unanswered;
            name[0] = '\0';
        } else {
            ++scan.named;
        }
        name[sizeof(name) - 1] = '\0';
        // The first match keeps its descriptor: continue skips the close below, and scan.fd now
        // owns it.
        if (strcmp(name, kInputName) == 0 && scan.fd < 0) {
            scan.path = path;
            scan.fd = fd;
            continue;
        }
        // A later device with the same name is only remembered, for a warning.
        if (strcmp(name, kInputName) == 0) {
            scan.alsoNamed.push_back(path);
        } else {
            // A device that gave no name has an empty name here, which chipLike skips.
            scan.others.push_back({path, name, reportsDistance(fd)});
        }
        close(fd);
    }
    closedir(dir);
    return true;
}

// The device that looks like the chip's under another name, and why; null
// when none does. One that reports the chip's axis wins over a name alone.
const OtherInput* chipLike(const InputScan& scan, std::string* why)
{
    // The first name match is held back in case a later device reports the distance axis.
    const OtherInput* byName = nullptr;
    for (const OtherInput& other : scan.others) {
        // An unnamed device could not be named in the suggested rebuild, so it is never offered.
        if (other.name.empty()) {
            continue;
        }
        if (other.reportsDistance) {
            *why = "it reports EV_ABS/ABS_DISTANCE";
            return &other;
        }
        std::string lower = other.name;
        for (char& c : lower) {
            c = char(tolower((unsigned char)c));
        }
        // Case is ignored: "Foo-Proximity" lowers to "foo-proximity", which contains "prox".
        if (byName == nullptr && lower.find("prox") != std::string::npos) {
            byName = &other;
        }
    }
    // why is written only when a device is returned.
    if (byName) {
        *why = "its name";
    }
    return byName;
}

void checkInput(Report& r)
{
    // scanInputs fills this and hands over scan.fd, which this function closes at its end when a
    // device was found.
    InputScan scan;
    if (!scanInputs(r, scan)) {
        return;
    }
    // No device has the board's name, so everything known about the others goes into one failure
    // line. The line opens with "(" and is closed by whichever advice branch runs.
    if (scan.fd < 0) {
        std::string why = "no device under " + std::string(kInputDir) + " is named \"" + kInputName + "\" (" +
                          std::to_string(scan.named + scan.unanswered) + " opened";
        // Each other device adds its path and either its quoted name or "(no name)". The count
        // before them is every device that opened, which here equals their number.
        for (size_t i = 0; i < scan.others.size(); ++i) {
            const OtherInput& other = scan.others[i];
            why += (i ? ", " : ": ") + other.path + " " +
                   (other.name.empty() ? std::string("(no name)") : "\"" + other.name + "\"");
        }
        if (!scan.unopened.empty()) {
            // Only the first refused device is named, with the errno saved during the scan.
            why += "; " + std::to_string(scan.unopened.size()) + " could not be opened by " + user() + ", e.g. " +
                   scan.unopened[0].first + ": " + strerror(scan.unopened[0].second);
        }
        // Shown only when ENOSYS came back and no device answered, since one answer proves the
        // request gets through.
        if (scan.enosys > 0 && scan.named == 0) {
            why += "; none answered the name request (ENOSYS: under qemu-user, which does not pass it on?)";
        }
        std::string reason;
        // A device that looks like the chip turns the advice into rebuilding the module with that
        // device's reported name.
        const OtherInput* chip = chipLike(scan, &reason);
        if (chip) {
            why += "): " + chip->path + " \"" + chip->name + "\" looks like the chip (" + reason +
                   "): rebuild the module with the board's input device name (BRELT_PROXIMITY_INPUT_NAME=" +
                   chip->name + ")";
        } else if (!scan.unopened.empty()) {
            why += "): load the chip's driver, or let the sensor service's user read the devices it could not open";
        } else {
            why += "): load the chip's driver";
        }
        r.line(Verdict::Fail, "input device", why);
        return;
    }
    // From here scan.fd is the board's device, and the queries below run on that descriptor.
    r.line(Verdict::Ok, "input device", scan.path + " is \"" + kInputName + "\", readable by " + user());
    // Each duplicate gives a warning, not a failure, because the module still has its device.
    for (const std::string& other : scan.alsoNamed) {
        r.line(Verdict::Warn, "input device",
               other + " is also named \"" + kInputName + "\": the module uses only " + scan.path +
                   ", the first the directory lists");
    }

    // The same queries as reportsDistance, repeated here so that a refused query can be reported
    // apart from a missing axis.
    uint8_t types[(EV_MAX + 8) / 8] = {};
    uint8_t axes[(ABS_MAX + 8) / 8] = {};
    if (ioctl(scan.fd, EVIOCGBIT(0, sizeof(types)), types) < 0 ||
        ioctl(scan.fd, EVIOCGBIT(EV_ABS, sizeof(axes)), axes) < 0) {
        // The module never asks: the reports may come all the same.
        r.line(Verdict::Warn, "ABS_DISTANCE",
               scan.path + " does not tell what it reports (EVIOCGBIT: " + strerror(errno) +
                   "): watch sensorhost proximity while covering the sensor");
    } else if (!hasBit(types, EV_ABS) || !hasBit(axes, ABS_DISTANCE)) {
        r.line(Verdict::Fail, "ABS_DISTANCE",
               scan.path + " does not report EV_ABS/ABS_DISTANCE: the chip's driver must report the proximity " +
                   "index there, each report closed by EV_SYN");
    } else {
        r.line(Verdict::Ok, "ABS_DISTANCE", scan.path + " reports EV_ABS/ABS_DISTANCE");
    }

    // Asks for monotonic timestamps; the setting belongs to this open descriptor, which is closed
    // at the end.
    int clock = CLOCK_MONOTONIC;
    if (ioctl(scan.fd, EVIOCSCLOCKID, &clock) == 0) {
        r.line(Verdict::Ok, "clock", scan.path + " takes the monotonic clock (EVIOCSCLOCKID)");
    } else {
        r.line(Verdict::Warn, "clock",
               scan.path + " refuses the monotonic clock (EVIOCSCLOCKID: " + strerror(errno) +
                   "): its events carry the kernel's own clock; --verify shows whether that is the monotonic one");
    }

    struct input_absinfo info = {};
    // Reads the axis's current value without waiting for an event; info.value is the index, also
    // shown in centimetres.
    if (ioctl(scan.fd, EVIOCGABS(ABS_DISTANCE), &info) == 0) {
        r.line(Verdict::Ok, "distance",
               scan.path + " is at index " + std::to_string(info.value) + " now (" + centimetres(info.value) + " cm)");
    } else {
        r.line(Verdict::Warn, "distance",
               scan.path + " does not tell its distance (EVIOCGABS: " + strerror(errno) +
                   "): after an overrun of its queue the module cannot catch up with the chip");
    }
    // Closes the descriptor scanInputs left open. The early returns above happen before any
    // descriptor was kept.
    close(scan.fd);
}

// --- the chip's sysfs files --------------------------------------------------

// Why path cannot be opened as the module opens it (flags; never waiting),
// or "" when it can. sysfs refuses a read or write that no permission bit
// allows even to root, where the emulated chip's files let root through: so
// for root, such a file is refused here too.
std::string openProblem(const char* path, int flags)
{
    // O_ACCMODE isolates the access mode: O_RDONLY only reads, O_WRONLY only writes, and O_RDWR
    // does both.
    const int access = flags & O_ACCMODE;
    const bool reads = access != O_WRONLY;
    const bool writes = access != O_RDONLY;
    const std::string use = reads && writes ? "reading and writing" : reads ? "reading" : "writing";
    const std::string verb = reads && writes ? "read and write" : reads ? "read" : "write";
    // O_NONBLOCK keeps the open from waiting. The descriptor is used only for fstat and is closed
    // at once.
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before user() runs, since that lookup may change it.
        const int err = errno;
        if (err == ENOENT) {
            return std::string(path) + " does not exist: the chip's driver is not loaded, or its files lie elsewhere";
        }
        return std::string(path) + " cannot be opened for " + use + " by " + user() + " (" + strerror(err) +
               "): the sensor service's user must be able to " + verb + " it";
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    close(fd);
    // When fstat fails, the successful open is taken as the answer.
    if (!known) {
        return "";
    }
    // Any non-regular file is reported by its kind, for example a directory at the attribute's
    // path.
    if (!S_ISREG(st.st_mode)) {
        return std::string(path) + " is a " + kindOf(st) + ", not a sysfs attribute";
    }
    // The test asks whether owner, group or other has the bit, since root is refused only when
    // none does. Example: mode 0200 opened for reading as root sets noRead and gives "has mode
    // 0200, no read permission for anyone".
    const bool noRead = reads && (st.st_mode & 0444) == 0;
    const bool noWrite = writes && (st.st_mode & 0222) == 0;
    // For other users the open above already applied the permission bits, so this extra test is
    // for root alone.
    if (geteuid() == 0 && (noRead || noWrite)) {
        return std::string(path) + " has mode " + mode(st) + ", no " +
               (noRead && noWrite ? "read or write" : noRead ? "read" : "write") +
               " permission for anyone, so it cannot be opened for " + use +
               " (sysfs refuses that even to root): let the sensor service's user " + verb + " it";
    }
    return "";
}

// maxRange is either the module's proximity maximum or runCheck's fallback. The show file's index
// must convert to 0 or to that range.
void checkChip(Report& r, float maxRange)
{
    // text is reused for each attribute read below.
    std::string problem = openProblem(kChipName, O_RDONLY);
    std::string text;
    if (problem.empty()) {
        // The name's text is appended only when readAttribute succeeds; a failed read still gives
        // an Ok line.
        r.line(Verdict::Ok, "chip name",
               std::string(kChipName) + " opens for reading" +
                   (readAttribute(kChipName, &text) ? ", reads " + quoted(text) : std::string()));
    } else {
        // The module logs the failed open and goes on: the switch works.
        r.line(Verdict::Warn, "chip name",
               problem + " (the module holds it open while the sensor is on; without it the sensor still works)");
    }

    // O_RDWR matches the enable test that chipSwitchProblem also runs.
    problem = openProblem(kChipEnable, O_RDWR);
    if (problem.empty()) {
        r.line(Verdict::Ok, "chip enable", std::string(kChipEnable) + " opens for reading and writing");
    } else {
        r.line(Verdict::Fail, "chip enable", problem + " (the module switches the chip by writing 1 or 0 there)");
    }

    // The steps run in order: open, read, parse, then range. The first step that fails decides the
    // line.
    problem = openProblem(kChipShow, O_RDONLY);
    uint32_t index = 0;
    // Appended to each failure below.
    const std::string without = " (without it the module gives no event when the sensor is switched on)";
    if (!problem.empty()) {
        r.line(Verdict::Fail, "chip show", problem + without);
    } else if (!readAttribute(kChipShow, &text)) {
        // errno after a failed readAttribute picks the message: EFBIG names the size limit, and
        // any other value gives its strerror text.
        r.line(Verdict::Fail, "chip show",
               std::string(kChipShow) +
                   (errno == EFBIG ? " holds more than " + std::to_string(kSysfsAttributeMaxSize) +
                                         " bytes, more than an attribute may: the module does not read it"
                                   : std::string(" cannot be read (") + strerror(errno) + ")") +
                   without);
    } else if (!parseIndex(text, &index)) {
        // Empty text is told apart from text that does not parse, which is shown quoted.
        r.line(Verdict::Fail, "chip show",
               std::string(kChipShow) + (text.empty() ? std::string(" is empty") : " holds " + quoted(text)) +
                   ", not an index the module can read (a decimal number such as \"1\")" + without);
    } else if (float(index) * kCmPerIndex != 0.0f && float(index) * kCmPerIndex != maxRange) {
        // Only a distance of exactly 0 or exactly maxRange passes. For example, with maxRange 5, a
        // reading that converts to 2.5 cm warns but does not fail.
        r.line(Verdict::Warn, "chip show",
               std::string(kChipShow) + " holds index " + std::to_string(index) + ", a distance of " +
                   centimetres(index) + " cm where the sensor list knows only 0 and its maximum range");
    } else {
        r.line(Verdict::Ok, "chip show",
               std::string(kChipShow) + " reads index " + std::to_string(index) + " (" + centimetres(index) + " cm)");
    }
}

// --- the pipes and the daemon ------------------------------------------------

struct Pipe {
    // Only the three texts are given here; examine fills in the rest.
    Pipe(const char* path, const char* name, const char* otherwise) : path(path), name(name), otherwise(otherwise) {}

    const char* path;
    const char* name;
    // What the module does with anything but a FIFO it can use.
    const char* otherwise;
    // Set only when lstat failed with ENOENT.
    bool absent = false;
    // True only for a FIFO this user can both read and write. findHolders and checkDaemon look at
    // usable pipes alone.
    bool usable = false;
    std::string problem;
    // Kept from lstat so that findHolders can match descriptors by device and inode. It stays zero
    // when lstat failed.
    struct stat st = {};
};

void examine(Pipe& p)
{
    struct stat st;
    // lstat, not stat, so that a symbolic link is reported as such instead of being followed.
    if (lstat(p.path, &st) != 0) {
        p.absent = errno == ENOENT;
        p.problem = std::string(p.path) + " cannot be looked at (" + strerror(errno) + ")";
        return;
    }
    p.st = st;
    const std::string fix = ": remove it, so that the daemon or the module makes the FIFO (";
    if (S_ISLNK(st.st_mode)) {
        // readlink writes no terminating NUL, so one byte is kept free and the end is set below.
        // When readlink fails and returns -1, the target shows as empty.
        char target[4096];
        const ssize_t n = readlink(p.path, target, sizeof(target) - 1);
        target[n > 0 ? n : 0] = '\0';
        p.problem = std::string(p.path) + " is a symbolic link (to " + target + "), which the module never follows" +
                    fix + p.otherwise + ")";
    } else if (!S_ISFIFO(st.st_mode)) {
        p.problem = std::string(p.path) + " is a " + kindOf(st) + ", not a FIFO" + fix + p.otherwise + ")";
    } else if (access(p.path, R_OK | W_OK) != 0) {
        // errno is saved before user() can change it.
        const int err = errno;
        p.problem = std::string(p.path) + " is a FIFO that " + user() + " cannot read and write (" + strerror(err) +
                    "): give the sensor service's user and the daemon both (mode 0660 or 0666)";
    } else {
        p.usable = true;
    }
}

struct Holder {
    pid_t pid;
    std::string comm;
};

// One list per pipe, index 0 for the command pipe and index 1 for the data pipe, as in checkPipes.
// hidden is -1 when /proc itself could not be opened.
struct Holders {
    std::vector<Holder> of[2];
    // Processes whose descriptors this user may not look at.
    int hidden = 0;
};

std::string commOf(const std::string& pid)
{
    // Returns empty when the process has gone or the file cannot be read, since getline then reads
    // nothing.
    std::ifstream in("/proc/" + pid + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// Every other process with a descriptor on either pipe (by device and inode).
Holders findHolders(const Pipe pipes[2])
{
    Holders h;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        // -1 marks that nothing could be seen; checkDaemon treats any nonzero value as holders
        // possibly unseen.
        h.hidden = -1;
        return h;
    }
    // This process is skipped so that none of its own descriptors count as a holder.
    const pid_t self = getpid();
    while (const struct dirent* de = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(de->d_name, &end, 10);
        // Only all-digit names are processes. For "self", strtol stops at once and end points at
        // 's'.
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + de->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            // ENOENT means the process exited between the two reads, and it is ignored. Any other
            // failure counts as hidden.
            h.hidden += errno != ENOENT;
            continue;
        }
        bool holds[2] = {false, false};
        while (const struct dirent* fd = readdir(fds)) {
            struct stat st;
            // stat follows each fd link to the open object, so a FIFO held open matches its path's
            // device and inode. Dot entries and links that no longer resolve are skipped.
            if (fd->d_name[0] == '.' || stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                // An unusable pipe never matches, even when examine recorded its identity.
                holds[i] =
                    holds[i] || (pipes[i].usable && st.st_dev == pipes[i].st.st_dev && st.st_ino == pipes[i].st.st_ino);
            }
        }
        closedir(fds);
        // A process holding both pipes is listed under each.
        for (int i = 0; i < 2; ++i) {
            if (holds[i]) {
                h.of[i].push_back({pid_t(pid), commOf(de->d_name)});
            }
        }
    }
    closedir(proc);
    return h;
}

void checkDaemon(Report& r, const Pipe pipes[2])
{
    // Without a usable pipe there is nothing to find holders of. The message tells two absent
    // pipes apart from pipes that are present but wrong.
    if (!pipes[0].usable && !pipes[1].usable) {
        r.line(Verdict::Fail, "sensor daemon",
               pipes[0].absent && pipes[1].absent
                   ? std::string("no process holds the pipes: ") + pipes[0].name + " and " + pipes[1].name +
                         " are absent; start the sensor daemon"
                   : std::string("no sensor daemon can be seen: neither pipe is a FIFO the module can use"));
        return;
    }
    // Scans all of /proc once, for both pipes together.
    const Holders h = findHolders(pipes);
    std::string held;
    std::string missing;
    std::string unseen;
    for (int i = 0; i < 2; ++i) {
        const Pipe& p = pipes[i];
        if (!p.usable) {
            continue;
        }
        // Held pipes are listed together, for example "fifo_cmd by 812 (x), fifo_dat by 812 (x)".
        if (!h.of[i].empty()) {
            held += std::string(held.empty() ? "" : ", ") + p.name + " by";
            for (const Holder& who : h.of[i]) {
                held += " " + std::to_string(who.pid) + " (" + who.comm + ")";
            }
            continue;
        }
        bool reader = false;
        // Only the command pipe is probed, and only when some descriptors could not be seen; with
        // full sight the scan alone decides.
        if (h.hidden != 0 && i == 0) {
            // A write-only open of a FIFO fails with ENXIO when no process has
            // it open for reading, as the daemon has its command pipe.
            const int fd = open(p.path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // A successful open proves a reader exists, which is noted with the unseen pipe. A
            // failure other than ENXIO proves nothing either way.
            reader = fd >= 0;
            if (fd >= 0) {
                close(fd);
            } else if (errno == ENXIO) {
                missing += std::string(missing.empty() ? "" : " and ") + p.name;
                continue;
            }
        }
        // With every process seen, no holder means none exists.
        if (h.hidden == 0) {
            missing += std::string(missing.empty() ? "" : " and ") + p.name;
        } else {
            unseen += std::string(unseen.empty() ? "" : " and ") + p.name + (reader ? " (some process reads it)" : "");
        }
    }
    // The reason the holder list may be incomplete, appended to the failure or warning text.
    const std::string hidden =
        h.hidden > 0 ? " (" + user() + " may not look at the descriptors of " + std::to_string(h.hidden) + " processes)"
        : h.hidden < 0 ? std::string(" (/proc cannot be read)")
                       : std::string();
    // A pipe with no holder outweighs an unseen one, and either outweighs the held list, so one
    // line sums up the daemon.
    if (!missing.empty()) {
        r.line(Verdict::Fail, "sensor daemon",
               "no process holds " + missing + " open" + hidden + ": the sensor daemon is not running; start it");
    } else if (!unseen.empty()) {
        r.line(Verdict::Warn, "sensor daemon",
               "who holds " + unseen + " cannot be seen" + hidden + "; run as root to see" +
                   (held.empty() ? std::string() : "; held: " + held));
    } else {
        r.line(Verdict::Ok, "sensor daemon", "held open: " + held);
    }
}

void checkPipes(Report& r)
{
    // Index 0 must be the command pipe: checkDaemon probes only pipes[0] for a reader, and
    // findHolders keeps the same order.
    Pipe pipes[2] = {
        {kCommandPipe, "fifo_cmd", "the module would put a new FIFO there, which the daemon does not read"},
        {kDataPipe, "fifo_dat", "the module makes no data pipe then, and the four fused sensors stay silent"},
    };
    for (Pipe& p : pipes) {
        examine(p);
    }
    // Whether the module would have to make a pipe. This decides whether an unwritable directory
    // fails or only warns.
    const bool needed = !pipes[0].usable || !pipes[1].usable;

    bool writable = false;
    struct stat st;
    // The directory is judged in steps: it must exist, be a directory or a link to one, and be
    // writable and searchable. writable records only full success at the last step.
    if (lstat(kPipeDir, &st) != 0) {
        r.line(Verdict::Fail, "pipe directory",
               std::string(kPipeDir) +
                   (errno == ENOENT ? std::string(" does not exist")
                                    : " cannot be looked at (" + std::string(strerror(errno)) + ")") +
                   ": the module does not create it; make it, writable by the sensor service's user, before the "
                   "sensor daemon starts (in the init script that starts the daemon)");
    } else if (S_ISLNK(st.st_mode) ? stat(kPipeDir, &st) != 0 || !S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode)) {
        // A link is followed with stat, so the kind of its target is what gets checked.
        r.line(Verdict::Fail, "pipe directory",
               std::string(kPipeDir) + " is not a directory (a " + kindOf(st) +
                   "): remove it and make the directory, writable by the sensor service's user");
    } else if (access(kPipeDir, W_OK | X_OK) != 0) {
        // errno is saved before user() is called.
        const int err = errno;
        const std::string why = std::string(kPipeDir) + " is not writable by " + user() + " (" + strerror(err) + ")";
        if (needed) {
            r.line(Verdict::Fail, "pipe directory",
                   why + ": the module cannot make the pipes it lacks; make it writable by the sensor service's user");
        } else {
            r.line(Verdict::Warn, "pipe directory",
                   why + ": fine while both pipes stay, but the module cannot make them again");
        }
    } else {
        writable = true;
        r.line(Verdict::Ok, "pipe directory", std::string(kPipeDir) + " is a directory " + user() + " can write");
    }

    // Each pipe gets its own line after the directory's line, since an absent pipe is fine only
    // when the directory can take a new one.
    for (const Pipe& p : pipes) {
        if (p.usable) {
            r.line(Verdict::Ok, p.name,
                   std::string(p.path) + " is a FIFO " + user() + " can read and write (mode " + mode(p.st) + ")");
        } else if (p.absent && writable) {
            // The pipe is absent but the directory is writable, so the module can make it and this
            // is not a failure.
            r.line(Verdict::Ok, p.name, std::string(p.path) + " is absent; the module makes it when it opens");
        } else if (p.absent) {
            r.line(Verdict::Fail, p.name,
                   std::string(p.path) + " is absent, and the module cannot make it without the directory (above)");
        } else {
            // The pipe is present but not usable, or lstat failed for a reason other than absence;
            // examine's message is reported as it stands.
            r.line(Verdict::Fail, p.name, p.problem);
        }
    }
    // Runs after the pipe lines, using the usable flags and identities that examine recorded.
    checkDaemon(r, pipes);
}

}  // namespace

// Runs the same test as the chip enable line of the full check: returns an empty string when the
// enable file opens for reading and writing, otherwise the reason it does not.
std::string chipSwitchProblem()
{
    return openProblem(kChipEnable, O_RDWR);
}

// Returns 1 when any check failed and 0 otherwise, for use as an exit status.
int runCheck(const std::string& modulePath)
{
    printf("sensorhost: checking what the module needs, as %s, switching nothing on\n", user().c_str());
    Report r;
    // The module check must run first, because the chip check needs the range it returns.
    const float maxRange = checkModule(r, modulePath);
    checkInput(r);
    // When the module check failed it returned range 0, and the chip's show value is then judged
    // against 9.0f instead.
    checkChip(r, maxRange ? maxRange : 9.0f);
    checkPipes(r);
    return r.finish();
}

}  // namespace sensorhost
