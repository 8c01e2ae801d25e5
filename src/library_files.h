// The record files: receipts, refund files, stock and settlement reports and
// the daily synchronisation files (the day's product file and its
// sale-management file). Each file's bytes are built whole in memory by a
// *Text builder, which touches no disk, and put on disk whole by the file
// writer (file_writer.h), which keeps a file that cannot be written until a
// later try succeeds.
//
// Threads: the builders keep no state and may run anywhere. Print and
// Synchronize run on the main thread and, for the settlement, on the clock
// thread, always with `mutex` held; so do noteRecordDay and forgetRecordDays,
// which keep the days Synchronize must write again.
#pragma once

#include <string>

#include "records.h"
#include "store.h"

// ---- the bytes of each file -------------------------------------------------

// The receipt of a paid sale, as its file holds it (no line break at the end).
std::string receiptText(const SaleRecord& sale);
// The receipt's first line without its line end, "receipt code : " and the
// sale's stamp dotted ("2026.12.22.11.04"); the refund file begins with it too.
std::string receiptCodeLine(const SaleRecord& sale);
// The refund file: the receipt's code and lines, the refund's own day.
std::string refundText(const RefundRecord& refund);
// The stock report at `now`: the seven products' names, prices, codes and volumes.
std::string stockReportText(const Storage& storage, const ClockTime& now);
// The settlement report at `now`: it lists, and its totals count, the
// records of the ledgers stamped before `now`'s day, the ones the settlement
// closes.
std::string settlementReportText(const SaleManagement& ledgers, const ClockTime& now);
// The same report again, from a stored settlement and the records it closed.
std::string settlementReportText(const SettledRecords& settled);
// The day's product file: the stock table and the store record's totals.
std::string productFileText(const Storage& storage);
// The sale-management file of the store day `date` (dateDigits), joined from
// the lines kept as its records were pushed (the ledgers' `days`), newest
// first: a return to the menu formats nothing again.
std::string saleManagementText(const SaleManagement& ledgers, const std::string& date);

// A record's two lines in its day's sale-management file.
std::string dayLines(const Word& code, const SaleRecord& sale);

// ---- their names -------------------------------------------------------------

// The file of a receipt and of a refund, by its code.
std::string receiptFileName(const Word& code);
std::string refundFileName(const Word& code);

// The name of the settlement report at `now`: settle_<date>.txt, or when a
// file of that name already exists (a store restored from a backup settles
// a day again) the first free settle_<date>.<n>.txt from n = 2. A report
// file is never replaced.
std::string settlementReportName(const ClockTime& now);

// ---- writing them ------------------------------------------------------------

// Writes the file `key` selects: the receipt (PAYMENT), the refund file
// (REFUND), the stock report (STOCK) or the settlement report (SETTLE,
// under settlementReportName).
// Nothing in any other state. A file that cannot be written is kept for
// writeUnwrittenFiles() and noted for the message line (takeFileFaults).
void Print(const SaleRecord* cart, const RefundRecord* refundRecord,
           const Storage* storage, const SaleManagement* ledgers);

// Rewrites the current store day's product file and sale-management file,
// and those of every earlier day that a record pushed since the last call
// belongs to (noteRecordDay). A day's product file shows the stock and the
// totals of that day's records. A file that cannot be written is kept and
// recorded as Print's are.
void Synchronize(const Storage& storage, const SaleManagement& ledgers);

// Marks the store day of `stamp` for the next Synchronize.
void noteRecordDay(const ClockTime& stamp);
// Forgets the days marked: the ledgers were emptied.
void forgetRecordDays();
