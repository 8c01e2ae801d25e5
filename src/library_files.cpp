// The record files: receipts, refund files, stock and settlement reports and
// the daily synchronisation files. Each file's bytes are built whole in
// memory, then written whole by writeFileWhole. See library.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string_view>

#include "library.h"
#include "timer.h"

namespace {

__attribute__((format(printf, 2, 3))) void appendf(std::string& text, const char* format, ...) {
    char piece[512];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (length > 0) text.append(piece, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof piece - 1));
}

// The product lines of receipts and refund files: the name with its tabs
// (one after "ice-cream", two after the others), then price and count.
constexpr const char* RECEIPT_NAMES[PRODUCT_COUNT] = {
    " snack\t\t", " ice-cream\t", " fruit\t\t", " water\t\t", " ramen\t\t", " drink\t\t", " coffee\t\t"};

void appendReceiptLines(std::string& text, const SaleRecord& sale) {
    for (std::size_t i = 0; i < sale.item.size(); ++i) {
        const SaleItem& line = sale.item[i];
        if (line.count != 0) appendf(text, "%s %d\t %d\n", RECEIPT_NAMES[i], line.price, line.count);
    }
}

void appendStamp(std::string& text, const char* label, const ClockTime& t) {
    appendf(text, "%s%04d.%02d.%02d.%02d.%02d\n", label, t.year, t.month, t.day, t.hour, t.minute);
}

void appendCountList(std::string& text, const SaleRecord& sale) {
    const auto& i = sale.item;
    appendf(text, "[list] snack(%d) ice-cream(%d) fruit(%d) water(%d) ramen(%d) drink(%d) coffee(%d)\n\n",
            i[0].count, i[1].count, i[2].count, i[3].count, i[4].count, i[5].count, i[6].count);
}

int dayNumber(const ClockTime& t) { return t.year * 10000 + t.month * 100 + t.day; }

// Whether a settlement at `now` closes a record stamped `t`: every record of
// an earlier day is closed (the ledgers hold only records no settlement has
// closed yet); those of `now`'s own day wait for the next settlement.
bool closedBySettlement(const ClockTime& t, const ClockTime& now) { return dayNumber(t) < dayNumber(now); }

bool startsWithDate(const Word& code, const std::string& date) {
    return std::strncmp(code.data(), date.c_str(), date.size()) == 0;
}

void appendDayLine(std::string& text, const Word& code, const SaleRecord& sale) {
    appendf(text, "  %s    %-8d    %-7d    %-8d\n", code.data(), sale.amount, sale.money, sale.change);
    appendCountList(text, sale);
}

// The days of the records pushed since the last Synchronize, as dateDigits.
std::set<std::string> touchedDays;

// An open file descriptor, closed when it goes out of scope.
struct FileHandle {
    int fd;
    explicit FileHandle(int descriptor) : fd(descriptor) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    bool close() {
        int result = ::close(fd);
        fd = -1;
        return result == 0;
    }
};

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

bool isTemporaryName(const std::string& name) {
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

// Record files that could not be written, with the bytes they should hold,
// until a later attempt succeeds.
std::map<std::string, std::string> unwritten;
// The first file that failed since the last takeFileFault() and the others
// that failed after it: a file that fails twice counts once.
std::string firstFault;
std::set<std::string> laterFaults;

void noteFault(const std::string& path) {
    if (firstFault.empty())
        firstFault = path;
    else if (path != firstFault)
        laterFaults.insert(path);
}

void writeRecordFile(const std::string& path, const std::string& bytes) {
    if (writeFileWhole(path, bytes)) {
        unwritten.erase(path);  // an older version waiting to be written is now replaced
        return;
    }
    unwritten[path] = bytes;
    noteFault(path);
}

}  // namespace

// ---- names and codes -------------------------------------------------------------

std::string dateDigits(const ClockTime& t) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
    return text;
}

Word stampCode(const ClockTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute);
    return toWord(text);
}

// ---- file bodies ------------------------------------------------------------------

std::string receiptText(const SaleRecord& sale) {
    std::string text;
    appendStamp(text, "receipt code : ", sale.date);
    appendf(text, "date : %04d.%02d.%02d\n", sale.date.year, sale.date.month, sale.date.day);
    text += "sale product list\n";
    text += "[prdouct name]\t[price]\t[count]\n";
    appendReceiptLines(text, sale);
    appendf(text, "sale amount : %d", sale.amount);
    return text;
}

std::string refundText(const RefundRecord& refund) {
    std::string text;
    appendStamp(text, "receipt code : ", refund.receipt.date);
    appendf(text, "date : %04d.%02d.%02d\n", refund.date.year, refund.date.month, refund.date.day);
    text += "refund product list\n";
    text += "[prdouct name]\t[price]\t[count]\n";
    appendReceiptLines(text, refund.receipt);
    appendf(text, "refund amount : %d", refund.receipt.amount);
    return text;
}

std::string stockReportText(const Storage& storage, const ClockTime& now) {
    std::string text;
    appendStamp(text, "date : ", now);
    text += "[product]\t\t[price]\t\t[code]\t\t[volume]\n";
    for (const Product& entry : storage.product)
        appendf(text, " %-10s\t\t %-9d\t %-3s\t\t %3d\n", entry.name.data(), entry.price, entry.code.data(),
                entry.volume);
    return text;
}

std::string settlementReportText(const Storage&, const SaleManagement& ledgers, const ClockTime& now) {
    std::string text;
    appendStamp(text, "date : ", now);
    text += "sale list\n";
    int listed = 0;
    long long total = 0;
    for (const LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get()) {
        const SaleRecord& sale = *node->saleRecord;
        if (!closedBySettlement(sale.date, now)) continue;
        appendf(text, "s_code : %s\n", sale.code.data());
        appendCountList(text, sale);
        ++listed;
        total += sale.amount;
    }
    appendf(text, "total sales : %lld, count : %d\n", total, listed);
    text += "\nrefund list\n";
    listed = 0;
    total = 0;
    for (const LedgerNode* node = ledgers.refundList.get(); node; node = node->next.get()) {
        const RefundRecord& refund = *node->refundRecord;
        if (!closedBySettlement(refund.date, now)) continue;
        appendf(text, "r_code : %s\n", refund.code.data());
        appendCountList(text, refund.receipt);
        ++listed;
        total += refund.receipt.amount;
    }
    appendf(text, "total refund : %lld, count : %d", total, listed);
    return text;
}

std::string productFileText(const Storage& storage) {
    std::string text = "[product]\t\t[price]\t\t\t[code]\t\t[volume]\n";
    for (const Product& entry : storage.product)
        appendf(text, " %-10s\t\t %-9d\t\t %-3s\t\t %3d\n", entry.name.data(), entry.price, entry.code.data(),
                entry.volume);
    appendf(text, "total sales : %d\n", storage.totalSales);
    appendf(text, "total refund : %d\n", storage.totalRefund);
    return text;
}

// Lists the records of the day `now`: past the records of later days at the
// head of each ledger (newest first), the walk stops at the first record of
// another day.
std::string saleManagementText(const SaleManagement& ledgers, const ClockTime& now) {
    const std::string date = dateDigits(now);
    constexpr const char* HEADING = "||    code    ||  amount  ||  money  ||  change  ||\n";
    std::string text = "[sale record]\n";
    const LedgerNode* sale = ledgers.saleList.get();
    while (sale && std::strncmp(sale->saleRecord->code.data(), date.c_str(), date.size()) > 0) sale = sale->next.get();
    if (ledgers.saleCount > 0 && sale && startsWithDate(sale->saleRecord->code, date)) {
        text += HEADING;
        for (; sale && startsWithDate(sale->saleRecord->code, date); sale = sale->next.get())
            appendDayLine(text, sale->saleRecord->code, *sale->saleRecord);
    }
    text += "[refund record]\n";
    const LedgerNode* refund = ledgers.refundList.get();
    while (refund && std::strncmp(refund->refundRecord->code.data(), date.c_str(), date.size()) > 0)
        refund = refund->next.get();
    if (ledgers.refundCount > 0 && refund && startsWithDate(refund->refundRecord->code, date)) {
        text += HEADING;
        for (; refund && startsWithDate(refund->refundRecord->code, date); refund = refund->next.get())
            appendDayLine(text, refund->refundRecord->code, refund->refundRecord->receipt);
    }
    return text;
}

// ---- writing -----------------------------------------------------------------------

bool writeFileWhole(const std::string& path, const std::string& bytes, bool sync) {
    const std::filesystem::path whole(path);
    const std::string parent = whole.has_parent_path() ? whole.parent_path().string() : ".";
    const std::string folder = whole.has_parent_path() ? parent + "/" : "";  // to name the temporary
    const std::string finalName = whole.filename().string();
    // No trailing slash: with one, a link in place of the directory would be followed.
    FileHandle dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0 || finalName.empty() || !replaceable(dir.fd, finalName)) return false;
    std::string temporary;
    FileHandle file(createTemporary(dir.fd, folder, finalName, temporary));
    if (file.fd < 0) return false;
    bool written = stepAllowed(WriteStep::Write, folder + temporary) && writeAll(file.fd, bytes) &&
                   (!sync || syncFile(file.fd, WriteStep::SyncFile, folder + temporary));
    bool renamed = file.close() && written && stepAllowed(WriteStep::Rename, path) &&
                   ::renameat(dir.fd, temporary.c_str(), dir.fd, finalName.c_str()) == 0;
    if (!renamed) {
        int error = errno;
        ::unlinkat(dir.fd, temporary.c_str(), 0);
        errno = error;
        return false;
    }
    return !sync || syncFile(dir.fd, WriteStep::SyncDirectory, path);
}

void useWriteFaults(WriteFaults* faults) { writeFaults = faults; }

bool appendToFile(const std::string& path, const std::string& bytes) {
    FileHandle file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return writeAll(file.fd, bytes) && file.close();
}

void removeStaleTemporaries() {
    for (const char* folder : {".", "timer"}) {
        FileHandle dir(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) continue;
        std::error_code error;  // a listing that fails part way leaves the rest for the next start
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            std::string name = entry->path().filename().string();
            struct stat status {};
            if (!isTemporaryName(name) || ::fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ::unlinkat(dir.fd, name.c_str(), 0);
        }
    }
}

void Print(const SaleRecord* cart, const RefundRecord* refundRecord, const Storage* storage,
           const SaleManagement* ledgers) {
    int mode = key;
    if (mode == PAYMENT && cart) {
        writeRecordFile("sale_" + std::string(cart->code.data()) + ".txt", receiptText(*cart));
    } else if (mode == REFUND && refundRecord) {
        writeRecordFile("refund_" + std::string(refundRecord->code.data()) + ".txt", refundText(*refundRecord));
    } else if (mode == STOCK && storage) {
        ClockTime now = snapshotPosTime();
        writeRecordFile("stock_" + dateDigits(now) + ".txt", stockReportText(*storage, now));
    } else if (mode == SETTLE && storage && ledgers) {
        ClockTime now = snapshotPosTime();
        writeRecordFile("settle_" + dateDigits(now) + ".txt", settlementReportText(*storage, *ledgers, now));
    }
}

std::string dayLines(const Word& code, const SaleRecord& sale) {
    std::string text;
    appendDayLine(text, code, sale);
    return text;
}

namespace {

// A store record with the totals of the records of one day alone.
Storage dayTotals(const Storage& storage, const SaleManagement& ledgers, const std::string& date) {
    Storage day = storage;
    auto found = ledgers.days.find(date);
    day.totalSales = found == ledgers.days.end() ? 0 : static_cast<int>(found->second.totalSales);
    day.totalRefund = found == ledgers.days.end() ? 0 : static_cast<int>(found->second.totalRefund);
    return day;
}

// One section of the sale-management file from the day's kept lines, newest first.
void appendSection(std::string& text, const char* title, const std::vector<std::string>* lines) {
    text += title;
    if (!lines || lines->empty()) return;
    text += "||    code    ||  amount  ||  money  ||  change  ||\n";
    for (auto line = lines->rbegin(); line != lines->rend(); ++line) text += *line;
}

// The day's sale-management file, joined from the lines kept as its records
// were pushed: a return to the menu formats nothing again.
std::string keptSaleManagementText(const SaleManagement& ledgers, const std::string& date) {
    auto found = ledgers.days.find(date);
    const DayLines* day = found == ledgers.days.end() ? nullptr : &found->second;
    std::string text;
    appendSection(text, "[sale record]\n", day ? &day->sales : nullptr);
    appendSection(text, "[refund record]\n", day ? &day->refunds : nullptr);
    return text;
}

}  // namespace

void Synchronize(const Storage& storage, const SaleManagement& ledgers) {
    ClockTime now = snapshotPosTime();
    const std::string today = dateDigits(now);
    // An earlier day that a record was just added to (a sale paid at 23:59
    // whose return to the menu comes after midnight) is not settled yet:
    // its files get that record too. Each day's totals are those of its own
    // records, so a day not yet settled never counts in the next one's.
    for (const std::string& date : touchedDays) {
        if (date >= today) continue;
        writeRecordFile(date + "_product.txt", productFileText(dayTotals(storage, ledgers, date)));
        writeRecordFile(date + "_sale_management.txt", keptSaleManagementText(ledgers, date));
    }
    touchedDays.clear();
    writeRecordFile(today + "_product.txt", productFileText(dayTotals(storage, ledgers, today)));
    writeRecordFile(today + "_sale_management.txt", keptSaleManagementText(ledgers, today));
}

void noteRecordDay(const ClockTime& stamp) { touchedDays.insert(dateDigits(stamp)); }

void forgetRecordDays() { touchedDays.clear(); }

void noteFileFault(const std::string& path) { noteFault(path); }

void writeUnwrittenFiles() {
    for (auto file = unwritten.begin(); file != unwritten.end();) {
        if (writeFileWhole(file->first, file->second)) {
            file = unwritten.erase(file);
        } else {
            noteFault(file->first);
            ++file;
        }
    }
}

std::string takeFileFault() {
    std::string fault;
    if (!firstFault.empty()) fault = "[ERROR] cannot write " + firstFault;
    if (!laterFaults.empty()) fault += " and " + std::to_string(laterFaults.size()) + " more";
    firstFault.clear();
    laterFaults.clear();
    return fault;
}

std::vector<std::string> unwrittenFiles() {
    std::vector<std::string> names;
    for (const auto& file : unwritten) names.push_back(file.first);
    return names;
}

void forgetUnwrittenFiles() {
    unwritten.clear();
    firstFault.clear();
    laterFaults.clear();
}
