// The receipt printer's queue in the store (table print_job): the jobs the
// till's commits add, each in the transaction of its record; the printer
// thread's own connection that reads the oldest and marks or deletes it;
// what `pos print --status` lists; and the few things the till's threads
// share about the queue: whether commits make jobs at all, the wake-up after
// a commit that made one, and the printer's trouble for the message line.
//
// A job holds the text it prints (a receipt's or a refund slip's file text,
// a settlement's summary), never a reference to its record, so the printer
// thread never reads the shared records. A job is deleted once printed; one
// whose bytes may have gone out before is marked sent_partly and printed
// with COPY at its top when sent again; drawer says it may still open the
// cash drawer (set at the commit of a sale or refund, taken back before
// its first send and for every job an earlier run of the till left).
//
// Busy handling: the printer thread's statements are each one short
// transaction of their own (autocommit), on a connection whose busy wait is
// PRINT_QUEUE_BUSY_MS. The till's BEGIN IMMEDIATE therefore waits at most
// one such statement (its own busy wait is far longer), and a printer
// thread that finds the store busy tries again later instead of waiting.
//
// Threads: enqueuing runs in the till's commit (store.h's threads). A
// PrintQueue is used by one thread (the printer thread, or `pos print`).
// The settings are set before the till's threads start and read after; the
// wake-up and the trouble may be used by any thread at any time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "problem.h"
#include "records.h"

class Statement;

enum class PrintKind { SALE, REFUND, SETTLEMENT };

// 'sale', 'refund', 'settlement', as the table holds it.
const char* printKindWord(PrintKind kind);

// A job as a commit makes it.
struct NewPrintJob {
    PrintKind kind = PrintKind::SALE;
    std::string code;     // the receipt's or refund's code; a settlement's date digits
    std::string text;     // what it prints
    std::string barcode;  // the receipt's code on a receipt; "" otherwise
    long long madeAt = 0; // wall milliseconds since 1970, at the payment
    bool drawer = false;  // a sale's or refund's: it may open the drawer
};

// A job as the queue holds it.
struct QueuedJob {
    long long job = 0;
    NewPrintJob made;
    int tries = 0;
    std::optional<long long> firstTry;  // wall milliseconds
    std::string lastError;
    bool sentPartly = false;
    bool restored = false;
};

// ---- made in the commit ----------------------------------------------------------

// The till prints: commits make jobs for receipts and refunds, and for
// settlements when `settlements`. Off unless set.
struct PrintQueueing {
    bool on = false;
    bool settlements = false;
};
void setPrintQueueing(const PrintQueueing& queueing);
PrintQueueing printQueueing();

// The statement that adds a job, and its binding; run inside the commit's
// transaction (store.cpp).
extern const char* const INSERT_PRINT_JOB_SQL;
bool insertPrintJob(Statement& insert, const NewPrintJob& job);

// A settlement's summary as it prints: its day, when it ran, its report's
// name, the count and sum of its sales and of its refunds, and the net.
std::string settlementSummaryText(const std::string& closedDay, const std::string& ranAt, const std::string& report,
                                  long long sales, long long saleCount, long long refunds, long long refundCount);

// Wall milliseconds since 1970.
long long wallMilliseconds();

// ---- the till's threads -----------------------------------------------------------

// After a commit that added a job: wakes the printer thread.
void notePrintJobQueued();
// The printer thread's wait: until a job was queued after `seen` (the
// count of notes so far, updated), `until` passes, or stopPrinting().
// True when it was stopped.
bool waitForPrintJobs(unsigned long long& seen, std::chrono::steady_clock::time_point until);
// Ends every wait above; resumePrinting() lets them wait again (a new run).
void stopPrinting();
void resumePrinting();
bool printingStopped();

// Why the printer cannot print while jobs wait ("connection refused by
// tcp://..."); "" when it prints or nothing waits.
void setPrinterTrouble(const std::string& why);
std::string printerTrouble();

// The jobs waiting in the store file at `path` (a backup, or the shop's
// store), read as the file stands, without a lock; 0 for a store of a
// version before the queue, or none at `path`. A restore drops them.
Result<long long> countPrintJobs(const std::string& path);

// ---- the printer thread's connection ---------------------------------------------

// The busy wait of a PrintQueue's connection.
inline constexpr int PRINT_QUEUE_BUSY_MS = 100;

class PrintQueue {
public:
    // Opens the store at `path` (checked as every store is: store_check.h)
    // for the queue alone; `write` false reads only (`pos print --status`).
    static Result<PrintQueue> open(const std::string& path, bool write);
    PrintQueue(PrintQueue&&) noexcept;
    PrintQueue& operator=(PrintQueue&&) noexcept;
    ~PrintQueue();

    // The oldest job that is not a restored one; none when nothing waits.
    Result<std::optional<QueuedJob>> oldest();
    // Every job, oldest first.
    Result<std::vector<QueuedJob>> all();
    // The jobs an earlier run left never open the drawer.
    Done forgetDrawers();
    // Before a send: one more try (the first try's wall time kept), its
    // drawer taken back, and marked sent partly, for a crash during the
    // send may leave bytes out.
    Done markSending(long long job);
    // After a send that did not print it: `error`, and whether bytes went
    // out this time or before (its next send is then a COPY).
    Done markFailed(long long job, const std::string& error, bool sentPartly);
    // Printed: the job is gone.
    Done remove(long long job);
    // Into a restored store: `jobs`, those that waited in the store it
    // replaces, kept as restored (listed, never printed, never the drawer),
    // in one transaction.
    Done keepRestored(const std::vector<QueuedJob>& jobs);

    // For a reprint (`pos print`), from the records themselves: the receipt
    // paid with `code`, the refund of `code`, the summary of the settlement
    // run on the day `date` (yyyymmdd, its report's date; the newest of
    // that day); none when the store holds no such record.
    Result<std::optional<SaleRecord>> findSale(const std::string& code);
    Result<std::optional<RefundRecord>> findRefund(const std::string& code);
    Result<std::optional<std::string>> settlementSummary(const std::string& date);

private:
    struct Connection;
    explicit PrintQueue(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> c_;
};
