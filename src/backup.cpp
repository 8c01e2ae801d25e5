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
#include "problem.h"
#include "shop_lock.h"
#include "store_print.h"
#include "state_files.h"
#include "store.h"
#include "store_check.h"
#include "store_copy.h"
#include "store_restore.h"

namespace {

// A failure of the store's copy or summary, `before` its reason: a store
// that stayed busy for the whole wait may be free later.
Problem storeProblem(const Problem& failed, const std::string& before = "") {
    return {failed.kind, before + failed.message};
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

// The old store's write-ahead log must never meet the restored store. It
// is first emptied into the old store, so a crash before the restored one
// is in place loses nothing of the old (a damaged store's log is worth
// nothing, and goes all the same).
void dropOldStoresLog() {
    if (fileExists(STORE_FILE)) (void)checkpointStore(STORE_FILE);
    for (const char* companion : {"-wal", "-shm"}) ::unlink((std::string(STORE_FILE) + companion).c_str());
}

// The shop's own directory and store must be what they seem before
// anything is written: a link there is never followed.
Done checkShopNames() {
    struct stat status {};
    if (::lstat("timer", &status) == 0 && !S_ISDIR(status.st_mode))
        return problem("timer is not a directory of its own");
    for (const std::string& name : {std::string(STORE_FILE), std::string(STORE_FILE) + "-wal",
                                    std::string(STORE_FILE) + "-shm"})
        if (::lstat(name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return problem(name + " is not a regular file");
    return {};
}

// A backup taken back: the new store under its temporary name beside the
// shop's, what it holds, and the till id it pushes under from now on.
struct Restored {
    std::string temporary;
    StoreSummary summary;
    TillIdentity till;
};

// The backup `file` as a new store beside the shop's: only its rows come
// over, each checked, into a store of the program's own schema, which then
// gets a till id of its own. Refused, nothing of it is left.
Result<Restored> restoredCopy(const std::string& file) {
    std::optional<std::string> temporary = newTemporaryFile(STORE_FILE);
    if (!temporary)
        return problem(std::string("cannot make a file beside ") + STORE_FILE + ": " + std::strerror(errno));
    auto refused = [&](const std::string& why) {
        removeDatabase(*temporary);
        return problem(why);
    };
    if (Done copied = copyBackup(file, *temporary); !copied) return refused(copied.problem().message);
    Result<StoreSummary> summary = readStoreSummary(*temporary);
    if (!summary) return refused("it is not a store this program can read: " + summary.problem().message);
    std::string stateProblem = startStateProblem(summary->newest.value_or(ClockTime{2000, 1, 1, 0, 0, 0}));
    if (!stateProblem.empty()) return refused(stateProblem);
    // The copy pushes under a till id of its own from now on, so nothing it
    // logs can collide with what the store it came from pushed after the
    // backup; what it logged before keeps its id and numbers, and so do the
    // records of a backup from before the log that the shop's store logged.
    Result<TillIdentity> renewed = renewTillId(*temporary, STORE_FILE, resumingAt(*summary));
    if (!renewed) return refused(renewed.problem().message);
    return Restored{*temporary, *summary, *renewed};
}

// The print jobs that waited when the shop is restored: those of the store
// it replaces, and those of the backup that store no longer holds (the same
// record's job once); none of a store from before the queue or one that
// cannot be read. Oldest first.
std::vector<QueuedJob> jobsThatWaited(const std::string& backup) {
    std::vector<QueuedJob> jobs;
    auto add = [&](const std::string& path) {
        if (!storeEntryAt(path).present) return;
        Result<PrintQueue> queue = PrintQueue::open(path, false);
        if (!queue) return;
        Result<std::vector<QueuedJob>> all = queue->all();
        if (!all) return;
        for (const QueuedJob& job : *all) {
            auto same = [&](const QueuedJob& kept) {
                return kept.made.kind == job.made.kind && kept.made.code == job.made.code;
            };
            if (std::find_if(jobs.begin(), jobs.end(), same) == jobs.end()) jobs.push_back(job);
        }
    };
    add(STORE_FILE);
    add(backup);
    return jobs;
}

// The restored store's queue holds them as restored: listed by `pos print
// --status`, never printed. False when it cannot: they are dropped.
bool keepAsRestored(const std::string& restored, const std::vector<QueuedJob>& jobs) {
    Result<PrintQueue> queue = PrintQueue::open(restored, true);
    return queue && queue->keepRestored(jobs).ok();
}

void tellJobsThatWaited(std::size_t count, bool kept) {
    if (count == 0) return;
    const bool one = count == 1;
    if (kept)
        std::printf("%zu print job%s that waited %s kept as restored, not printed: pos print --status lists %s.\n",
                    count, one ? "" : "s", one ? "is" : "are", one ? "it" : "them");
    else
        std::printf("%zu print job%s that waited %s dropped, not printed: pos print prints any record again.\n",
                    count, one ? "" : "s", one ? "was" : "were");
}

// The stock file from the restored store, and the saved clock no earlier
// than its newest record; the first file that could not be written.
Done writeStartFiles(const StoreSummary& summary) {
    Storage stock{};
    for (std::size_t i = 0; i < stock.product.size(); ++i) stock.product[i].volume = summary.stock.volume[i];
    bool stockWritten = writeFileWhole(INVENTORY_FILE, inventoryText(stock)).ok();
    std::optional<ClockTime> clock = clockToSave(summary);
    bool clockWritten = !clock || writeFileWhole(SAVED_CLOCK_FILE, savedClockText(*clock)).ok();
    if (stockWritten && clockWritten) return {};
    return problem(std::string("cannot write ") + (stockWritten ? SAVED_CLOCK_FILE : INVENTORY_FILE) +
                   ": write it again before the terminal starts");
}

}  // namespace

int backupShop(const std::string& file) {
    const std::string what = "cannot back up " + std::string(STORE_FILE);
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Reader, ".", error))
        return tellProblem(what, {restoreHoldsShop(".") ? ProblemKind::TRY_LATER : ProblemKind::FOR_A_PERSON, error});
    // Before the store is opened: opening it as another user would leave
    // -shm and -wal files beside it that the till cannot open.
    if (Done reader = checkStoreReader(STORE_FILE); !reader) return tellProblem(what, reader.problem());
    if (Result<StoreSummary> store = readStoreSummary(STORE_FILE); !store)
        return tellProblem(what, storeProblem(store.problem()));
    if (fileExists(file)) return tellProblem(what, problem(file + " exists, and a backup never replaces a file"));
    std::optional<std::string> temporary = newTemporaryFile(file);
    if (!temporary)
        return tellProblem(what, problem("cannot make a file beside " + file + ": " + std::strerror(errno)));
    if (Done copied = copyStore(STORE_FILE, *temporary); !copied) {
        removeDatabase(*temporary);
        return tellProblem(what, storeProblem(copied.problem()));
    }
    // What the copy holds, which may be newer than what the store held a moment ago.
    Result<StoreSummary> summary = readStoreSummary(*temporary);
    if (!summary) {
        removeDatabase(*temporary);
        return tellProblem(what, storeProblem(summary.problem(), "the copy cannot be read back: "));
    }
    const std::optional<std::pair<dev_t, ino_t>> copy = identity(*temporary);
    if (Done placed = putInPlace(*temporary, file, false); !placed) {
        const std::string why = placed.problem().message;
        removeDatabase(*temporary);
        // Linked as FILE, and then its directory could not be synced: FILE
        // might not survive a power cut, so it does not stand as a backup.
        if (copy && identity(file) == copy) {
            ::unlink(file.c_str());
            return tellProblem(
                what, problem("cannot make " + file + " durable (" + why + "), so it was removed again: try again"));
        }
        return tellProblem(what, problem("cannot put the copy in place as " + file + ": " + why));
    }
    std::printf("backed up %s to %s: %s\n", STORE_FILE, file.c_str(), contentsText(*summary).c_str());
    return 0;
}

int restoreShop(const std::string& file) {
    const std::string what = "cannot restore " + file;
    std::string error;
    ShopLock lock;
    if (!lock.take(ShopUse::Restore, ".", error)) return tellProblem(what, problem(error));
    // The old store is emptied into itself and replaced: as another user
    // than the till's, that would leave files the till cannot open.
    if (Done reader = checkStoreReader(STORE_FILE); !reader) return tellProblem(what, reader.problem());
    if (Done names = checkShopNames(); !names) return tellProblem(what, names.problem());
    const bool madeTimer = ::mkdir("timer", 0777) == 0;
    if (!madeTimer && errno != EEXIST) return tellProblem(what, problem("cannot make the directory timer"));
    std::vector<QueuedJob> waited = jobsThatWaited(file);
    Result<Restored> restored = restoredCopy(file);
    if (!restored) {
        if (madeTimer) ::rmdir("timer");  // refused, the restore leaves the shop as it found it
        return tellProblem(what, restored.problem());
    }
    const bool kept = waited.empty() || keepAsRestored(restored->temporary, waited);
    dropOldStoresLog();
    if (!putInPlace(restored->temporary, STORE_FILE, true))
        return tellProblem(what, problem(std::string("cannot put it in place as ") + STORE_FILE));
    Done written = writeStartFiles(restored->summary);
    const Restored& done = *restored;
    std::printf("restored %s from %s: %s\n", STORE_FILE, file.c_str(), contentsText(done.summary).c_str());
    std::printf("Receipts paid after this backup stay on disk but can no longer be refunded.\n");
    std::printf("It now pushes as till %s (it was %s).\n", done.till.id.c_str(), done.till.previous.c_str());
    tellJobsThatWaited(waited.size(), kept);
    if (!written) return tellProblem("the store is restored, but", written.problem());
    return 0;
}
