// The record files: receipts, refund files, stock and settlement reports and
// the daily synchronisation files. Each file's bytes are built whole in
// memory, then written whole by writeFileWhole. See library.h.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

bool sameDay(const ClockTime& a, int year, int month, int day) {
    return a.year == year && a.month == month && a.day == day;
}

// Whether a record stamped `t` belongs to the day a settlement at `now`
// closes: `now`'s day or the day before it. On the first of a month the day
// before lies in the month (and on 1 January the year) before.
bool inSettlementWindow(const ClockTime& t, const ClockTime& now) {
    if (t.year == now.year && t.month == now.month && (t.day == now.day || t.day == now.day - 1))
        return true;
    if (now.day != 1 || now.month < 1 || now.month > 12) return false;
    int year = now.month == 1 ? now.year - 1 : now.year;
    int month = now.month == 1 ? 12 : now.month - 1;
    return sameDay(t, year, month, monthLength(month, year));
}

bool startsWithDate(const Word& code, const std::string& date) {
    return std::strncmp(code.data(), date.c_str(), date.size()) == 0;
}

void appendDayLine(std::string& text, const Word& code, const SaleRecord& sale) {
    appendf(text, "  %s    %-8d    %-7d    %-8d\n", code.data(), sale.amount, sale.money, sale.change);
    appendCountList(text, sale);
}

// The first record file that could not be written since takeFileFault().
std::string fileFault;

void writeRecordFile(const std::string& path, const std::string& bytes) {
    if (!writeFileWhole(path, bytes) && fileFault.empty()) fileFault = "[ERROR] cannot write " + path;
}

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

// Syncs the directory that holds `path`, so the rename itself is durable.
void syncDirectory(const std::string& path) {
    std::string directory = std::filesystem::path(path).parent_path().string();
    FileHandle dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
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

std::string settlementReportText(const Storage& storage, const SaleManagement& ledgers,
                                 const ClockTime& now) {
    std::string text;
    appendStamp(text, "date : ", now);
    text += "sale list\n";
    int listed = 0;
    for (const LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get()) {
        const SaleRecord& sale = *node->saleRecord;
        if (!inSettlementWindow(sale.date, now)) continue;
        appendf(text, "s_code : %s\n", sale.code.data());
        appendCountList(text, sale);
        ++listed;
    }
    appendf(text, "total sales : %d, count : %d\n", storage.totalSales, listed);
    text += "\nrefund list\n";
    listed = 0;
    for (const LedgerNode* node = ledgers.refundList.get(); node; node = node->next.get()) {
        const RefundRecord& refund = *node->refundRecord;
        if (!inSettlementWindow(refund.date, now)) continue;
        appendf(text, "r_code : %s\n", refund.code.data());
        appendCountList(text, refund.receipt);
        ++listed;
    }
    appendf(text, "total refund : %d, count : %d", storage.totalRefund, listed);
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

// Lists the records of the day `now` at the head of each ledger: the walk
// stops at the first record of another day.
std::string saleManagementText(const SaleManagement& ledgers, const ClockTime& now) {
    const std::string date = dateDigits(now);
    constexpr const char* HEADING = "||    code    ||  amount  ||  money  ||  change  ||\n";
    std::string text = "[sale record]\n";
    const LedgerNode* sale = ledgers.saleList.get();
    if (ledgers.saleCount > 0 && sale && startsWithDate(sale->saleRecord->code, date)) {
        text += HEADING;
        for (; sale && startsWithDate(sale->saleRecord->code, date); sale = sale->next.get())
            appendDayLine(text, sale->saleRecord->code, *sale->saleRecord);
    }
    text += "[refund record]\n";
    const LedgerNode* refund = ledgers.refundList.get();
    if (ledgers.refundCount > 0 && refund && startsWithDate(refund->refundRecord->code, date)) {
        text += HEADING;
        for (; refund && startsWithDate(refund->refundRecord->code, date); refund = refund->next.get())
            appendDayLine(text, refund->refundRecord->code, refund->refundRecord->receipt);
    }
    return text;
}

// ---- writing -----------------------------------------------------------------------

bool writeFileWhole(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp";
    FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return false;
    bool written = writeAll(file.fd, bytes) && ::fsync(file.fd) == 0;
    if (!file.close() || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(path);
    return true;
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

void Synchronize(const Storage& storage, const SaleManagement& ledgers) {
    ClockTime now = snapshotPosTime();
    const std::string date = dateDigits(now);
    writeRecordFile(date + "_product.txt", productFileText(storage));
    writeRecordFile(date + "_sale_management.txt", saleManagementText(ledgers, now));
}

std::string takeFileFault() {
    std::string fault;
    fault.swap(fileFault);
    return fault;
}
