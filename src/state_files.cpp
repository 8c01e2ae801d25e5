// The state files the terminal resumes from. See state_files.h.
#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "calendar.h"
#include "file_writer.h"

namespace {

// Reads the small state files defensively and words each failure so that it can follow the file's
// name. startStateProblem runs readStateFile on the inventory first and then on the clock,
// stopping at the first problem. Only the clock's text is also parsed and checked; the inventory's
// content is not looked at here. An empty string means no problem throughout, and a missing file
// counts as none.
std::string cannotRead(int error) { return "cannot be read: " + std::string(std::strerror(error)); }

// A link in place of the directory fails as ELOOP or ENOTDIR, so ask the
// name itself what it is.
std::string cannotOpenFolder(const std::string& folder, int error) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return "lies in a directory that is a symbolic link";
    if (error == ENOTDIR) return "lies under a name that is not a directory";
    return cannotRead(error);
}

// Opened without following a link, a link fails as ELOOP.
std::string cannotOpenFile(int error) { return error == ELOOP ? notRegularFile(S_IFLNK) : cannotRead(error); }

}  // namespace

std::string readStateFile(const std::string& path, StateFile& file) {
    // Resetting first means a caller can reuse one StateFile, and a failed read leaves `present`
    // false.
    file = StateFile{};
    const std::filesystem::path whole(path);
    // A bare name has no parent path, so its folder is the current directory.
    const std::string folder = whole.has_parent_path() ? whole.parent_path().string() : ".";
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno == ENOENT ? "" : cannotOpenFolder(folder, errno);
    const std::string name = whole.filename().string();
    // Opening relative to `dir` keeps to the folder just checked, even if its name is replaced
    // meanwhile. O_NONBLOCK lets a FIFO open without a writer, so the type check below can refuse
    // it.
    FileDescriptor in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) return errno == ENOENT ? "" : cannotOpenFile(errno);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) return cannotRead(errno);
    if (!S_ISREG(status.st_mode)) return notRegularFile(status.st_mode);
    const std::string tooLarge = "is larger than " + std::to_string(STATE_FILE_LIMIT) + " bytes";
    if (static_cast<std::size_t>(status.st_size) > STATE_FILE_LIMIT) return tooLarge;
    // The extra byte reveals an oversized file: 4096 bytes pass, while one that grew to 5000 stops
    // the loop at 4097 and is refused.
    char buffer[STATE_FILE_LIMIT + 1];
    std::size_t length = 0;
    while (length < sizeof buffer) {  // the file may have grown since fstat
        ssize_t n = ::read(in.get(), buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannotRead(errno);
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > STATE_FILE_LIMIT) return tooLarge;
    file.present = true;
    file.text.assign(buffer, length);
    return "";
}

std::string loadClockText(const std::string& text, ClockTime& reading) {
    parseSavedClock(text, reading);
    return clockProblem(reading);
}

std::string startStateProblem(const ClockTime& wall) {
    StateFile file;
    std::string problem = readStateFile(INVENTORY_FILE, file);
    if (!problem.empty()) return std::string(INVENTORY_FILE) + " " + problem;
    problem = readStateFile(SAVED_CLOCK_FILE, file);
    if (problem.empty() && file.present) {
        // Starting from the wall clock gives fields missing from the text a real value before the
        // calendar check.
        ClockTime reading = wall;
        problem = loadClockText(file.text, reading);
    }
    if (!problem.empty()) return std::string(SAVED_CLOCK_FILE) + " " + problem;
    return "";
}
