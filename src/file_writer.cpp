// Putting files on disk. See file_writer.h.
#include "file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string_view>
#include <vector>

// ---- the descriptor -------------------------------------------------------------------

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool FileDescriptor::close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
}

namespace {

WriteFaults* writeFaults = nullptr;

// False, with errno set, when the fault hook makes `step` fail.
bool stepAllowed(WriteStep step, const std::string& path) {
    int error = writeFaults ? writeFaults->fail(step, path) : 0;
    if (error != 0) errno = error;
    return error == 0;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFile(int fd, WriteStep step, const std::string& path) {
    return stepAllowed(step, path) && ::fsync(fd) == 0;
}

// ---- temporaries ---------------------------------------------------------------------

// Every temporary is ".pos-<final name>.<six letters or digits>" beside its
// final name: hidden from listings of the shop's files, and a name no other
// program makes, so the leftovers of a crash can be told apart and removed.
constexpr std::string_view TEMPORARY_PREFIX = ".pos-";
constexpr std::size_t TEMPORARY_TAIL = 6;
constexpr std::string_view TEMPORARY_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Tries before giving up on names that are taken (each try is a new name).
constexpr int TEMPORARY_TRIES = 64;

std::string temporaryName(const std::string& finalName) {
    thread_local std::mt19937 pick{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    std::uniform_int_distribution<std::size_t> letter(0, TEMPORARY_LETTERS.size() - 1);
    std::string name = std::string(TEMPORARY_PREFIX) + finalName + ".";
    for (std::size_t i = 0; i < TEMPORARY_TAIL; ++i) name += TEMPORARY_LETTERS[letter(pick)];
    return name;
}

// A database made under a temporary name may leave its rollback journal.
constexpr std::string_view JOURNAL_SUFFIX = "-journal";

bool isTemporaryName(std::string name) {
    if (name.ends_with(JOURNAL_SUFFIX)) name.resize(name.size() - JOURNAL_SUFFIX.size());
    if (name.size() < TEMPORARY_PREFIX.size() + 2 + TEMPORARY_TAIL) return false;
    if (!name.starts_with(TEMPORARY_PREFIX)) return false;
    std::size_t tail = name.size() - TEMPORARY_TAIL;
    if (name[tail - 1] != '.') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tail), name.end(),
                       [](char c) { return TEMPORARY_LETTERS.find(c) != std::string_view::npos; });
}

// Creates a new temporary beside `finalName` in `dir`, never opening a name
// that exists (a link planted there included). Fills `name`; -1 on failure.
int createTemporary(int dir, const std::string& folder, const std::string& finalName, std::string& name) {
    for (int attempt = 0; attempt < TEMPORARY_TRIES; ++attempt) {
        name = temporaryName(finalName);
        if (!stepAllowed(WriteStep::Create, folder + name)) return -1;
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Whether `name` in `dir` may be replaced: it is missing or a regular file.
// A link or a directory there is refused, never followed.
bool replaceable(int dir, const std::string& name) {
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISREG(status.st_mode)) return true;
    errno = S_ISDIR(status.st_mode) ? EISDIR : ELOOP;
    return false;
}

// ---- what could not be written -----------------------------------------------------

// Record files that could not be written, or are held back, with the bytes
// they should hold, until a later attempt succeeds; in the order they first
// joined (a payment's receipt before the day's files), which is the order
// they are written and their failures told in.
std::vector<WholeFile> unwritten;

// `path` waiting with `bytes`: in its place when it was waiting already.
void keepUnwritten(const std::string& path, std::string bytes) {
    auto found = std::find_if(unwritten.begin(), unwritten.end(), [&](const WholeFile& f) { return f.path == path; });
    if (found == unwritten.end()) unwritten.push_back({path, std::move(bytes)});
    else found->bytes = std::move(bytes);
}

void forgetUnwritten(const std::string& path) {
    std::erase_if(unwritten, [&](const WholeFile& f) { return f.path == path; });
}
// The files that failed since the last takeFileFaults(), each once, in the
// order they first failed.
std::vector<std::string> faults;

// ---- writing -----------------------------------------------------------------------

// The directory of `path`, as writeFileWhole names it, and the name in it.
struct Place {
    std::string parent;  // "." for a bare name
    std::string folder;  // "" or the parent with its slash, to name files in it
    std::string name;
};

Place placeOf(const std::string& path) {
    const std::filesystem::path whole(path);
    Place place;
    place.parent = whole.has_parent_path() ? whole.parent_path().string() : ".";
    place.folder = whole.has_parent_path() ? place.parent + "/" : "";
    place.name = whole.filename().string();
    return place;
}

// What errno says of the step that failed, as a problem; errno is left as it was.
Problem systemProblem() {
    const int error = errno;
    Problem failed = problem(std::strerror(error));
    errno = error;
    return failed;
}

// One file of writeFilesWhole on its way to disk: its directory, its
// temporary, and the errno of the step that failed (0 while none has).
struct Staged {
    Place place;
    FileDescriptor dir;
    FileDescriptor file;
    std::string temporary;
    int error = 0;

    bool fails() {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    bool ok() const { return error == 0; }
};

// The temporary of `path` made beside it and written.
void stage(Staged& staged, const std::string& path, const std::string& bytes) {
    staged.place = placeOf(path);
    const Place& place = staged.place;
    errno = 0;
    // No trailing slash: with one, a link in place of the directory would be followed.
    staged.dir = FileDescriptor(::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged.dir.valid() || place.name.empty() || !replaceable(staged.dir.get(), place.name)) {
        staged.fails();
        return;
    }
    staged.file = FileDescriptor(createTemporary(staged.dir.get(), place.folder, place.name, staged.temporary));
    if (!staged.file.valid()) {
        staged.temporary.clear();  // none was made
        staged.fails();
        return;
    }
    if (!stepAllowed(WriteStep::Write, place.folder + staged.temporary) || !writeAll(staged.file.get(), bytes))
        staged.fails();
}

// The written temporary renamed over its file; when it or a step before
// failed, the temporary is removed and the file left as it was.
void rename(Staged& staged, const std::string& path) {
    if (staged.file.valid() && !staged.file.close() && staged.ok()) staged.fails();
    if (staged.ok() && (!stepAllowed(WriteStep::Rename, path) ||
                        ::renameat(staged.dir.get(), staged.temporary.c_str(), staged.dir.get(),
                                   staged.place.name.c_str()) != 0))
        staged.fails();
    if (!staged.ok() && !staged.temporary.empty()) ::unlinkat(staged.dir.get(), staged.temporary.c_str(), 0);
}

// Each directory a file of `staged` was renamed in synced once; a file
// whose directory could not be synced has failed.
void syncDirectories(std::vector<Staged>& staged, const std::vector<WholeFile>& files) {
    std::map<std::string, int> synced;  // a directory's errno, 0 once synced
    for (std::size_t i = 0; i < staged.size(); ++i) {
        Staged& file = staged[i];
        if (!file.ok()) continue;
        if (!stepAllowed(WriteStep::SyncDirectory, files[i].path)) {
            file.fails();
            continue;
        }
        auto [done, first] = synced.try_emplace(file.place.parent, 0);
        if (first && ::fsync(file.dir.get()) != 0) done->second = errno;
        if (done->second != 0) file.error = done->second;
    }
}

// Sets the disk writing every temporary at once, before the first is
// synced: the file system then takes all their blocks in one journal commit
// and each sync after the first finds its file on disk already. Only a
// start: each file's own sync still says whether it is there.
void startWriting(const std::vector<Staged>& staged) {
#ifdef SYNC_FILE_RANGE_WRITE
    for (const Staged& file : staged)
        if (file.ok()) (void)::sync_file_range(file.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)staged;
#endif
}

}  // namespace

std::vector<Done> writeFilesWhole(const std::vector<WholeFile>& files, bool sync) {
    std::vector<Staged> staged(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) stage(staged[i], files[i].path, files[i].bytes);
    if (sync) {
        if (staged.size() > 1) startWriting(staged);
        for (Staged& file : staged)
            if (file.ok() && !syncFile(file.file.get(), WriteStep::SyncFile, file.place.folder + file.temporary))
                file.fails();
    }
    for (std::size_t i = 0; i < files.size(); ++i) rename(staged[i], files[i].path);
    if (sync) syncDirectories(staged, files);
    std::vector<Done> results;
    int failure = 0;
    for (const Staged& file : staged) {
        results.push_back(file.ok() ? Done{} : Done(problem(std::strerror(file.error))));
        if (!file.ok()) failure = file.error;
    }
    if (failure != 0) errno = failure;  // as the last failure left it, for a caller that reads it
    return results;
}

Done writeFileWhole(const std::string& path, const std::string& bytes, bool sync) {
    return std::move(writeFilesWhole({WholeFile{path, bytes}}, sync).front());
}

ScopedWriteFaults::ScopedWriteFaults(WriteFaults& faults) : previous_(writeFaults) { writeFaults = &faults; }

ScopedWriteFaults::~ScopedWriteFaults() { writeFaults = previous_; }


bool fileExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string notRegularFile(mode_t mode, FifoWords fifo) {
    if (S_ISREG(mode)) return "";
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode) && fifo == FifoWords::NAMED) return "is a FIFO, not a regular file";
    return "is not a regular file";
}

std::string notRegularFileBriefly(mode_t mode) {
    return S_ISFIFO(mode) ? "is not a regular file" : notRegularFile(mode);
}

std::string notDirectory(mode_t mode) {
    if (S_ISDIR(mode)) return "";
    if (S_ISLNK(mode)) return "is a symbolic link, not a directory";
    return "is not a directory";
}

std::optional<std::string> newTemporaryFile(const std::string& path) {
    const Place place = placeOf(path);
    FileDescriptor dir(::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || place.name.empty()) return std::nullopt;
    std::string temporary;
    FileDescriptor file(createTemporary(dir.get(), place.folder, place.name, temporary));
    if (!file.valid() || !file.close()) return std::nullopt;
    return place.folder + temporary;
}

Done putInPlace(const std::string& temporary, const std::string& path, bool replace) {
    const Place place = placeOf(path);
    const std::string temporaryName = placeOf(temporary).name;
    FileDescriptor dir(::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FileDescriptor file(::openat(dir.get(), temporaryName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    bool synced = dir.valid() && file.valid() && syncFile(file.get(), WriteStep::SyncFile, temporary) && file.close();
    bool placed = synced && (replace ? replaceable(dir.get(), place.name) &&
                                           ::renameat(dir.get(), temporaryName.c_str(), dir.get(), place.name.c_str()) == 0
                                     : ::linkat(dir.get(), temporaryName.c_str(), dir.get(), place.name.c_str(), 0) == 0);
    if (dir.valid()) ::unlinkat(dir.get(), temporaryName.c_str(), 0);  // gone once renamed; the extra name once linked
    if (placed && syncFile(dir.get(), WriteStep::SyncDirectory, path)) return {};
    return systemProblem();
}

bool appendToFile(const std::string& path, const std::string& bytes) {
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return writeAll(file.get(), bytes) && file.close();
}

void removeStaleTemporaries() {
    for (const char* folder : {".", "timer"}) {
        FileDescriptor dir(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) continue;
        std::error_code error;  // a listing that fails part way leaves the rest for the next start
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::string name = entry->path().filename().string();
            struct stat status {};
            if (!isTemporaryName(name) || ::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ::unlinkat(dir.get(), name.c_str(), 0);
        }
    }
}

// ---- record files not yet on disk -------------------------------------------

namespace {

// Whether this thread's record files wait for writeUnwrittenFiles (HeldRecordFiles).
thread_local bool holdingRecordFiles = false;

}  // namespace

HeldRecordFiles::HeldRecordFiles() : previous_(holdingRecordFiles) { holdingRecordFiles = true; }

HeldRecordFiles::~HeldRecordFiles() { holdingRecordFiles = previous_; }

void writeRecordFile(const std::string& path, const std::string& bytes) {
    if (holdingRecordFiles) {
        keepUnwritten(path, bytes);
        return;
    }
    if (writeFileWhole(path, bytes)) {
        forgetUnwritten(path);  // an older version waiting to be written is now replaced
        return;
    }
    keepUnwritten(path, bytes);
    noteFileFault(path);
}

namespace {

// The record files not yet on disk and then `alongside`, if any, in one
// batch; the record files that fail are noted and kept, in their order.
Done writeUnwrittenTogether(const WholeFile* alongside) {
    std::vector<WholeFile> files = std::move(unwritten);
    unwritten.clear();
    const std::size_t records = files.size();
    if (alongside) files.push_back(*alongside);
    std::vector<Done> written = writeFilesWhole(files);
    for (std::size_t i = 0; i < records; ++i) {
        if (written[i]) continue;
        noteFileFault(files[i].path);
        unwritten.push_back(std::move(files[i]));
    }
    return alongside ? written.back() : Done{};
}

}  // namespace

void writeUnwrittenFiles() {
    (void)writeUnwrittenTogether(nullptr);  // each failure is noted and kept
}

Done writeUnwrittenFilesWith(const WholeFile& alongside) {
    return writeUnwrittenTogether(&alongside);
}

void noteFileFault(const std::string& path) {
    if (std::find(faults.begin(), faults.end(), path) == faults.end()) faults.push_back(path);
}

std::vector<std::string> takeFileFaults() {
    std::vector<std::string> taken;
    taken.swap(faults);
    return taken;
}

std::vector<std::string> unwrittenFiles() {
    std::vector<std::string> names;
    for (const WholeFile& file : unwritten) names.push_back(file.path);
    std::sort(names.begin(), names.end());
    return names;
}

void forgetUnwrittenFiles() {
    unwritten.clear();
    faults.clear();
}
