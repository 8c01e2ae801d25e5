// Putting files on disk: the one whole-file writer (a new temporary beside
// the file, synced, renamed over it, the directory synced, never through a
// link; several files at once in about the time of one), the append of a log that only grows, the removal of temporaries a
// crash left behind, the list of record files not yet on disk and of the
// files that could not be written (facts: the message line words them).
// Also the program's one owner of an open file descriptor.
//
// Threads: writeFileWhole, writeFilesWhole, appendToFile and FileDescriptor
// keep no state and may run on either thread. The list of files not yet
// written (writeRecordFile and the functions after it) is kept for the
// record files, which the main thread and the settlement on the clock thread
// write: call them with `mutex` held. HeldRecordFiles holds back its own
// thread's files only. ScopedWriteFaults and removeStaleTemporaries only while no
// other thread writes files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "problem.h"

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes over `fd` (negative: none).
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes it now; false when close() reports a failure (a write that did
    // not reach the file).
    bool close();

private:
    int fd_ = -1;
};

// Puts `bytes` on disk as `path`, whole or not at all: a temporary created
// new beside it (never a name that exists, never through a link), written,
// synced, renamed over the old file, and the directory synced. The problem,
// the system's reason ("No space left on device"), when any step fails, a
// failed sync included; the old file, if any, is then left as it was. A
// `path` that is a link, a directory or anything but a regular file is
// refused, never followed, and so is a link or anything but a directory in
// place of its directory. `sync` false skips only the two syncs, for a file
// replaced so often that its loss in a crash costs little.
Done writeFileWhole(const std::string& path, const std::string& bytes, bool sync = true);

// A file for writeFilesWhole: where it goes and what it holds.
struct WholeFile {
    std::string path;
    std::string bytes;
};

// Puts each of `files` on disk as writeFileWhole puts one, together: every
// temporary written first, then each synced, each renamed, and each
// directory synced once after its renames. Once the first sync has sent the
// file system's journal out the others cost little, so a payment's receipt
// and the day's files take about the time of one file. Each file is whole
// or not at all, on its own, as with writeFileWhole; its problem, or none,
// in the order given (and errno as the last failure left it).
std::vector<Done> writeFilesWhole(const std::vector<WholeFile>& files, bool sync = true);

// Appends `bytes` to the regular file `path`, made when missing, for a log
// that only grows. Never through a link and never waiting: a FIFO or
// anything else there is refused. Returns false when nothing or only part
// was appended.
bool appendToFile(const std::string& path, const std::string& bytes);

// The steps of writeFileWhole that can fail.
enum class WriteStep { Create, Write, SyncFile, Rename, SyncDirectory };

// Asked by writeFileWhole before each step; tests pass a double to make
// steps fail as a full disk or a failing device would.
struct WriteFaults {
    virtual ~WriteFaults() = default;
    // 0 to take `step`, or the errno it fails with. `path` is the temporary
    // for Create, Write and SyncFile, the final name for Rename and
    // SyncDirectory. May be called on either thread.
    virtual int fail(WriteStep step, const std::string& path) = 0;
};

// Makes writeFileWhole ask `faults` while it lives, and the faults asked
// before (none unless another was in use) again after.
class ScopedWriteFaults {
public:
    explicit ScopedWriteFaults(WriteFaults& faults);
    ~ScopedWriteFaults();
    ScopedWriteFaults(const ScopedWriteFaults&) = delete;
    ScopedWriteFaults& operator=(const ScopedWriteFaults&) = delete;

private:
    WriteFaults* previous_;
};

// Whether an entry of any kind (a link included, never followed) stands at `path`.
bool fileExists(const std::string& path);

// How notRegularFile words a FIFO: as one ("is a FIFO, not a regular
// file", where a start would wait on it), or as any other file that is not
// regular ("is not a regular file").
enum class FifoWords { NAMED, AS_ANY_OTHER };

// What stands at a name that should be a regular file, from its mode as
// lstat or fstat gives it, worded to follow the name: "is a symbolic link",
// "is a directory", a FIFO as `fifo` says, or "is not a regular file" (a
// device, a socket); "" for a regular file.
std::string notRegularFile(mode_t mode, FifoWords fifo = FifoWords::NAMED);

// The same in the store's shorter words, where a FIFO too "is not a regular
// file".
std::string notRegularFileBriefly(mode_t mode);

// The same for a name that should be a directory: "is a symbolic link, not
// a directory" or "is not a directory"; "" for a directory.
std::string notDirectory(mode_t mode);

// For files made by another writer (a database): creates a new empty
// temporary beside `path`, exclusively and never through a link, under the
// name writeFileWhole uses, and returns its path; none when it cannot.
std::optional<std::string> newTemporaryFile(const std::string& path);

// Puts a finished `temporary` (beside `path`) in place: synced, renamed over
// `path` (or, with `replace` false, linked to `path` only if nothing stands
// there yet), and the directory synced. The problem, the system's reason
// ("File exists"), when a step fails or `path` is a link, a directory or,
// without `replace`, anything at all; the temporary is then removed and
// `path` left as it was. errno is left as the failure left it, too.
Done putInPlace(const std::string& temporary, const std::string& path, bool replace);

// Removes the temporaries a crashed terminal left in the shop directory and
// in ./timer: only names writeFileWhole and newTemporaryFile make (and the
// journal a database leaves beside one), never a directory, never through a
// link. Call at start-up, before any file is written.
void removeStaleTemporaries();

// ---- record files not yet on disk -------------------------------------------

// Writes a record file whole. One that cannot be written is kept, with its
// bytes, to be written again by writeUnwrittenFiles, and noted as a file
// that failed (noteFileFault); one that is written replaces any older
// version waiting.
void writeRecordFile(const std::string& path, const std::string& bytes);

// Writes again every record file that could not be written, and those
// held back (HeldRecordFiles), with the bytes each should hold, together
// (writeFilesWhole); one that fails is noted.
void writeUnwrittenFiles();

// The same, with a file of the caller's written last among them (the stock
// file at the return to the menu): its problem, or none, is returned, and
// it is neither noted nor kept when it fails.
Done writeUnwrittenFilesWith(const WholeFile& alongside);

// While one lives, the record files this thread writes (writeRecordFile)
// are held back with those not yet written, to go to disk together at the
// next writeUnwrittenFiles: a payment's receipt with the day's files of the
// return to the menu right after it. Until then they are not on disk
// (unwrittenFiles lists them), but not failed either.
class HeldRecordFiles {
public:
    HeldRecordFiles();
    ~HeldRecordFiles();
    HeldRecordFiles(const HeldRecordFiles&) = delete;
    HeldRecordFiles& operator=(const HeldRecordFiles&) = delete;

private:
    bool previous_;
};

// Notes that `path` could not be written, for takeFileFaults(); it is not
// written again by writeUnwrittenFiles().
void noteFileFault(const std::string& path);

// The files that could not be written since the last call, each once, in
// the order they first failed, and forgets them. The message line
// (message_line.h) tells the clerk of them.
std::vector<std::string> takeFileFaults();

// The record files that are still not on disk, by name.
std::vector<std::string> unwrittenFiles();

// Forgets every record file not yet written and every file that failed: a
// new start begins clean.
void forgetUnwrittenFiles();
