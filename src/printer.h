// The till's receipt printer: a thread of its own that works the store's
// print queue (store_print.h) oldest job first, and the lock that makes it
// the printer's one writer at a time.
//
// The thread owns its own SQLite connection to the store, never takes
// `mutex`, never reads the shared records and never calls Print: a job holds
// the text it prints. It is woken after each commit that stored a job, and
// while the printer fails it waits a growing pause (1 s, doubling up to
// 30 s) before the next try, whatever commits come. Each job is sent with
// the exclusive lock on timer/printer.lock held for that send alone, so
// `pos print` beside the till never interleaves with it.
//
// The cash drawer opens (ESC p 0) only with the first send of a sale's or a
// refund's job made by this run of the till, when that send starts within
// PRINT_DRAWER_WINDOW of the payment: never on a retry, a copy, or a job an
// earlier run left. A job whose bytes may have gone out before (a send that
// failed midway, a crash or a stop during it) is sent again marked COPY.
//
// Stopping: stop() ends every wait of the thread at once (its condition
// variable, and the stop descriptor every send polls), and joins it; the
// longest the join can take is one SQLite statement's busy wait
// (PRINT_QUEUE_BUSY_MS), for no send or lock wait outlives the stop.
//
// Threads: the Printer is made, stopped and destroyed by the main thread;
// everything else runs on its own thread. printerLockPath and PrinterLock
// may be used by any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "printer_place.h"

// How long after the payment a first send may still open the drawer.
inline constexpr std::chrono::milliseconds PRINT_DRAWER_WINDOW{5000};

// The printer's lock in the shop directory.
constexpr const char* PRINTER_LOCK_FILE = "timer/printer.lock";

// The exclusive lock on timer/printer.lock (flock), held while it lives.
class PrinterLock {
public:
    // Tries to take it without waiting; held() says whether it was.
    explicit PrinterLock(const std::string& path);
    ~PrinterLock();
    PrinterLock(const PrinterLock&) = delete;
    PrinterLock& operator=(const PrinterLock&) = delete;
    bool held() const { return held_; }
    // Why it is not held: "" when another holds it, else the system's words.
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string why_;
};

class Printer {
public:
    // Starts printing the queue of the store at `storePath` to `place`;
    // first the jobs an earlier run left lose their drawer.
    Printer(PrinterPlace place, std::string storePath);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // Ends the thread's waits and joins it; a job in flight stays queued.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
