// Backing the shop up and restoring it. See backup.h.
#include "backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "calendar.h"
#include "file_writer.h"
#include "inventory_file.h"
#include "safe_text.h"
#include "shop_lock.h"
#include "state_files.h"
#include "store.h"
#include "store_restore.h"

namespace {

constexpr const char* STORE_FILE = "timer/pos.db";

// Says on standard error why `what` could not be done (the reason shown
// safely: it may hold a hostile backup's bytes), and returns `status`.
int refuse(const std::string& what, const std::string& why, int status = BACKUP_FAILED) {
    std::fprintf(stderr, "pos: %s: %s\n", what.c_str(), terminalSafe(why).c_str());
    return status;
}

// "12 sales, 3 refunds, 2 settlements, the newest record of 2026.12.22.11.04"
std::string contentsText(const StoreSummary& summary) {
    std::string text = std::to_string(summary.sales) + " sales, " + std::to_string(summary.refunds) + " refunds, " +
                       std::to_string(summary.settlements) + " settlements";
    return text + (summary.newest ? ", the newest record of " + dottedStamp(*summary.newest) : ", no record yet");
}

// Removes a database made under a temporary name, with anything SQLite may
// have made beside it.
void removeDatabase(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// The file and device of the entry at `path`, to tell later whether a name
// is still that file; none when nothing stands there.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

// The saved clock on disk, when it can be read whole.
std::optional<ClockTime> savedClockOnDisk() {
    StateFile file;
    ClockTime saved{};
    if (readStateFile(SAVED_CLOCK_FILE, file).empty() && file.present && loadClockText(file.text, saved).empty())
        return saved;
    return std::nullopt;
}

// The saved clock the next start resumes at: the one on disk when it lies
// no earlier than the restored store's newest record, else that record's.
std::optional<ClockTime> clockToSave(const StoreSummary& summary) {
    if (!summary.newest) return std::nullopt;
    std::optional<ClockTime> saved = savedClockOnDisk();
    if (saved && stampNumber(*saved) >= stampNumber(*summary.newest)) return std::nullopt;
    return summary.newest;
}

// The store time the next start resumes at, for the restored stock's event:
// the clock to save, else the one on disk, else the wall clock's time now
// (a start without a saved clock takes that).
ClockTime resumingAt(const StoreSummary& summary) {
    if (std::optional<ClockTime> clock = clockToSave(summary)) return *clock;
    if (std::optional<ClockTime> saved = savedClockOnDisk()) return *saved;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace

int backupShop(const std::string& file) {
    const std::string what = "cannot back up " + std::string(STORE_FILE);
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, ".", error))
        return refuse(what, error, restoreHoldsShop(".") ? BACKUP_TRY_LATER : BACKUP_FAILED);
    // Before the store is opened: opening it as another user would leave
    // -shm and -wal files beside it that the till cannot open.
    error = storeReaderProblem(STORE_FILE);
    if (!error.empty()) return refuse(what, error);
    StoreProblem problem;
    auto refused = [&](const std::string& why) {
        return refuse(what, why, problem.busy ? BACKUP_TRY_LATER : BACKUP_FAILED);
    };
    if (!readStoreSummary(STORE_FILE, problem)) return refused(problem.text);
    if (fileExists(file)) return refuse(what, file + " exists, and a backup never replaces a file");
    std::optional<std::string> temporary = newTemporaryFile(file);
    if (!temporary) return refuse(what, "cannot make a file beside " + file + ": " + std::strerror(errno));
    if (!copyStore(STORE_FILE, *temporary, problem)) {
        removeDatabase(*temporary);
        return refused(problem.text);
    }
    // What the copy holds, which may be newer than what the store held a moment ago.
    std::optional<StoreSummary> summary = readStoreSummary(*temporary, problem);
    if (!summary) {
        removeDatabase(*temporary);
        return refused("the copy cannot be read back: " + problem.text);
    }
    const std::optional<std::pair<dev_t, ino_t>> copy = identity(*temporary);
    if (Done placed = putInPlace(*temporary, file, false); !placed) {
        const std::string why = placed.problem().message;
        removeDatabase(*temporary);
        // Linked as FILE, and then its directory could not be synced: FILE
        // might not survive a power cut, so it does not stand as a backup.
        if (copy && identity(file) == copy) {
            ::unlink(file.c_str());
            return refuse(what, "cannot make " + file + " durable (" + why + "), so it was removed again: try again");
        }
        return refuse(what, "cannot put the copy in place as " + file + ": " + why);
    }
    std::printf("backed up %s to %s: %s\n", STORE_FILE, file.c_str(), contentsText(*summary).c_str());
    return 0;
}

int restoreShop(const std::string& file) {
    const std::string what = "cannot restore " + file;
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Restore, ".", error)) return refuse(what, error);
    // The old store is emptied into itself and replaced: as another user
    // than the till's, that would leave files the till cannot open.
    error = storeReaderProblem(STORE_FILE);
    if (!error.empty()) return refuse(what, error);
    // The shop's own directory and store must be what they seem before
    // anything is written: a link there is never followed.
    struct stat status {};
    if (::lstat("timer", &status) == 0 && !S_ISDIR(status.st_mode))
        return refuse(what, "timer is not a directory of its own");
    for (const std::string& name : {std::string(STORE_FILE), std::string(STORE_FILE) + "-wal",
                                    std::string(STORE_FILE) + "-shm"})
        if (::lstat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return refuse(what, name + " is not a regular file");
    const bool madeTimer = ::mkdir("timer", 0777) == 0;
    if (!madeTimer && errno != EEXIST) return refuse(what, "cannot make the directory timer");
    // Refused, the restore leaves the shop as it found it.
    std::optional<std::string> temporary;
    auto refused = [&](const std::string& why) {
        if (temporary) removeDatabase(*temporary);
        if (madeTimer) ::rmdir("timer");
        return refuse(what, why);
    };
    temporary = newTemporaryFile(STORE_FILE);
    if (!temporary) return refused(std::string("cannot make a file beside ") + STORE_FILE + ": " + std::strerror(errno));
    // Only the backup's rows come over, each checked, into a store of the
    // program's own schema.
    if (!copyBackup(file, *temporary, error)) return refused(error);
    StoreProblem problem;
    std::optional<StoreSummary> summary = readStoreSummary(*temporary, problem);
    if (!summary) return refused("it is not a store this program can read: " + problem.text);
    std::string stateProblem = startStateProblem(summary->newest.value_or(ClockTime{2000, 1, 1, 0, 0, 0}));
    if (!stateProblem.empty()) return refused(stateProblem);
    // The copy pushes under a till id of its own from now on, so nothing it
    // logs can collide with what the store it came from pushed after the
    // backup; what it logged before keeps its id and numbers, and so do the
    // records of a backup from before the log that the shop's store logged.
    TillIdentity renewed;
    if (!renewTillId(*temporary, STORE_FILE, resumingAt(*summary), renewed, error)) return refused(error);
    // The old store's write-ahead log must never meet the restored store. It
    // is first emptied into the old store, so a crash before the restored
    // one is in place loses nothing of the old.
    if (fileExists(STORE_FILE)) checkpointStore(STORE_FILE);
    for (const char* companion : {"timer/pos.db-wal", "timer/pos.db-shm"}) ::unlink(companion);
    if (!putInPlace(*temporary, STORE_FILE, true)) return refuse(what, "cannot put it in place as timer/pos.db");
    Storage stock{};
    for (std::size_t i = 0; i < stock.product.size(); ++i) stock.product[i].volume = summary->stock.volume[i];
    bool stockWritten = writeFileWhole(INVENTORY_FILE, inventoryText(stock)).ok();
    std::optional<ClockTime> clock = clockToSave(*summary);
    bool clockWritten = !clock || writeFileWhole(SAVED_CLOCK_FILE, savedClockText(*clock)).ok();
    std::printf("restored %s from %s: %s\n", STORE_FILE, file.c_str(), contentsText(*summary).c_str());
    std::printf("Receipts paid after this backup stay on disk but can no longer be refunded.\n");
    std::printf("It now pushes as till %s (it was %s).\n", renewed.id.c_str(), renewed.previous.c_str());
    if (!stockWritten || !clockWritten)
        return refuse("the store is restored, but", std::string("cannot write ") +
                                                       (stockWritten ? SAVED_CLOCK_FILE : INVENTORY_FILE) +
                                                       ": write it again before the terminal starts");
    return 0;
}
