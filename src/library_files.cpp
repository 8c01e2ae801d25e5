// The record files. See library_files.h.
#include "library_files.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include "calendar.h"
#include "file_writer.h"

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
    appendf(text, "%s%s\n", label, dottedStamp(t).c_str());
}

void appendCountList(std::string& text, const SaleRecord& sale) {
    const auto& i = sale.item;
    appendf(text, "[list] snack(%d) ice-cream(%d) fruit(%d) water(%d) ramen(%d) drink(%d) coffee(%d)\n\n",
            i[0].count, i[1].count, i[2].count, i[3].count, i[4].count, i[5].count, i[6].count);
}

// Whether a settlement at `now` closes a record stamped `t`: every record of
// an earlier day is closed (the ledgers hold only records no settlement has
// closed yet); those of `now`'s own day wait for the next settlement.
bool closedBySettlement(const ClockTime& t, const ClockTime& now) { return dayNumber(t) < dayNumber(now); }

void appendDayLine(std::string& text, const Word& code, const SaleRecord& sale) {
    appendf(text, "  %s    %-8d    %-7d    %-8d\n", code.data(), sale.amount, sale.money, sale.change);
    appendCountList(text, sale);
}

// One section of the sale-management file from the day's kept lines, newest first.
void appendSection(std::string& text, const char* title, const std::vector<std::string>* lines) {
    text += title;
    if (!lines || lines->empty()) return;
    text += "||    code    ||  amount  ||  money  ||  change  ||\n";
    for (auto line = lines->rbegin(); line != lines->rend(); ++line) text += *line;
}

// The days of the records pushed since the last Synchronize, as dateDigits.
std::set<std::string> touchedDays;

}  // namespace

// ---- file bodies ------------------------------------------------------------------

std::string receiptCodeLine(const SaleRecord& sale) {
    std::string line;
    appendStamp(line, "receipt code : ", sale.date);
    if (!line.empty()) line.pop_back();  // the stamp's line end
    return line;
}

std::string receiptText(const SaleRecord& sale) {
    std::string text = receiptCodeLine(sale) + "\n";
    appendf(text, "date : %04d.%02d.%02d\n", sale.date.year, sale.date.month, sale.date.day);
    text += "sale product list\n";
    text += "[prdouct name]\t[price]\t[count]\n";
    appendReceiptLines(text, sale);
    appendf(text, "sale amount : %d", sale.amount);
    return text;
}

std::string refundText(const RefundRecord& refund) {
    std::string text = receiptCodeLine(refund.receipt) + "\n";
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

namespace {

// The settlement report's text from the records it closes, newest first.
std::string settlementText(const std::vector<const SaleRecord*>& sales,
                           const std::vector<const RefundRecord*>& refunds, const ClockTime& now) {
    std::string text;
    appendStamp(text, "date : ", now);
    text += "sale list\n";
    long long total = 0;
    for (const SaleRecord* sale : sales) {
        appendf(text, "s_code : %s\n", sale->code.data());
        appendCountList(text, *sale);
        total += sale->amount;
    }
    appendf(text, "total sales : %lld, count : %zu\n", total, sales.size());
    text += "\nrefund list\n";
    total = 0;
    for (const RefundRecord* refund : refunds) {
        appendf(text, "r_code : %s\n", refund->code.data());
        appendCountList(text, refund->receipt);
        total += refund->receipt.amount;
    }
    appendf(text, "total refund : %lld, count : %zu", total, refunds.size());
    return text;
}

}  // namespace

std::string settlementReportText(const SaleManagement& ledgers, const ClockTime& now) {
    std::vector<const SaleRecord*> sales;
    for (const LedgerNode* node = ledgers.saleList.get(); node; node = node->next.get())
        if (closedBySettlement(node->saleRecord->date, now)) sales.push_back(node->saleRecord.get());
    std::vector<const RefundRecord*> refunds;
    for (const LedgerNode* node = ledgers.refundList.get(); node; node = node->next.get())
        if (closedBySettlement(node->refundRecord->date, now)) refunds.push_back(node->refundRecord.get());
    return settlementText(sales, refunds, now);
}

std::string settlementReportText(const SettledRecords& settled) {
    std::vector<const SaleRecord*> sales;
    for (auto sale = settled.sales.rbegin(); sale != settled.sales.rend(); ++sale) sales.push_back(&*sale);
    std::vector<const RefundRecord*> refunds;
    for (auto refund = settled.refunds.rbegin(); refund != settled.refunds.rend(); ++refund) refunds.push_back(&*refund);
    return settlementText(sales, refunds, settled.at);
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

std::string saleManagementText(const SaleManagement& ledgers, const std::string& date) {
    auto found = ledgers.days.find(date);
    const DayLines* day = found == ledgers.days.end() ? nullptr : &found->second;
    std::string text;
    appendSection(text, "[sale record]\n", day ? &day->sales : nullptr);
    appendSection(text, "[refund record]\n", day ? &day->refunds : nullptr);
    return text;
}

std::string receiptFileName(const Word& code) { return "sale_" + std::string(code.data()) + ".txt"; }

std::string refundFileName(const Word& code) { return "refund_" + std::string(code.data()) + ".txt"; }

std::string settlementReportName(const ClockTime& now) {
    const std::string stem = "settle_" + dateDigits(now);
    std::string name = stem + ".txt";
    for (int n = 2; fileExists(name); ++n) name = stem + "." + std::to_string(n) + ".txt";
    return name;
}

void Print(const SaleRecord* cart, const RefundRecord* refundRecord, const Storage* storage,
           const SaleManagement* ledgers) {
    int mode = key;
    if (mode == PAYMENT && cart) {
        writeRecordFile(receiptFileName(cart->code), receiptText(*cart));
    } else if (mode == REFUND && refundRecord) {
        writeRecordFile(refundFileName(refundRecord->code), refundText(*refundRecord));
    } else if (mode == STOCK && storage) {
        ClockTime now = snapshotPosTime();
        writeRecordFile("stock_" + dateDigits(now) + ".txt", stockReportText(*storage, now));
    } else if (mode == SETTLE && storage && ledgers) {
        ClockTime now = snapshotPosTime();
        writeRecordFile(settlementReportName(now), settlementReportText(*ledgers, now));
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
        writeRecordFile(date + "_sale_management.txt", saleManagementText(ledgers, date));
    }
    touchedDays.clear();
    writeRecordFile(today + "_product.txt", productFileText(dayTotals(storage, ledgers, today)));
    writeRecordFile(today + "_sale_management.txt", saleManagementText(ledgers, today));
}

void noteRecordDay(const ClockTime& stamp) { touchedDays.insert(dateDigits(stamp)); }

void forgetRecordDays() { touchedDays.clear(); }

