// Test support for tests that run whole shops end to end in directories of
// their own (the push's and the report's beside a server): a shop directory
// under /tmp, the real program as its till in a pseudo-terminal (driven by
// the prompt helpers of support.h), `pos` commands run to their end under a
// deadline, and what a till left behind (its till ids, its receipt files,
// its store's stock), to compare with what a report says.
//
// Threads: the test's own; the program runs in processes of its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

// A shop directory of its own under /tmp, removed with everything in it.
class ShopDir {
public:
    ShopDir();
    ~ShopDir();
    ShopDir(const ShopDir&) = delete;
    ShopDir& operator=(const ShopDir&) = delete;
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The real program as the till of `shop`, in a pseudo-terminal; every step
// types only once the screen before it stands whole.
class Till {
public:
    explicit Till(const ShopDir& shop) : shop_(shop) {}

    // Starts it (its saved clock set to `clock` first, when given) and waits
    // for the menu.
    void start(const std::string& clock = "");
    // One sale of `count` units of `barcode`, paid with `money`: the code of
    // the receipt it wrote, found among the shop's files.
    std::string sell(const std::string& barcode, int count, const std::string& money);
    void refund(const std::string& code);
    // Waits, at the menu, until the store clock's day change has been settled.
    void waitForSettlement(const std::string& report);
    // TERMINATE, and exit status 0.
    void terminate();
    // Killed as a power cut would: its write-ahead log not checkpointed.
    void crash();
    const std::string& transcript() const { return pos_->transcript(); }

private:
    const ShopDir& shop_;
    std::unique_ptr<TerminalSession> pos_;
};

// `pos ARGUMENTS` started in `dir`, with `environment` added to this
// process's, its output kept in files of its own; killed when it goes
// before it ended.
class Command {
public:
    Command(const std::string& dir, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment = {});
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    void signal(int number);
    // Its exit status once it ends; -1 when a signal ended it or it did not
    // end within `seconds` (it is then killed).
    int wait(double seconds = 60);
    // What it wrote so far (all of it once it ended).
    std::string out() const;
    std::string err() const;
    // Waits for its end: its status and output.
    Ran ran(double seconds = 60);

private:
    std::string outDir_;
    pid_t child_ = -1;
    bool done_ = false;
    bool inTime_ = true;
    int status_ = 0;
};

// Runs `pos ARGUMENTS` in `dir` to its end, within `seconds`.
Ran runPosIn(const std::string& dir, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment = {}, double seconds = 60);

// The till ids the shop's store has had, oldest first: the last is the one
// it logs under now.
std::vector<std::string> tillIds(const ShopDir& shop);

// What the shop's receipt files (sale_*.txt) add up to: all of them, or
// those `except` has no file of the same name of (a restored shop's till
// writes the backup's receipts again, and they are the shop's they came from).
struct ReceiptFiles {
    long long count = 0;
    long long amount = 0;
    std::map<std::string, long long> units;  // by product code, products sold only
};
ReceiptFiles receiptFiles(const ShopDir& shop, const ShopDir* except = nullptr);

// The stock of each product code in the shop's store, as it stands.
std::map<std::string, long long> storeStock(const ShopDir& shop);
