// Test support for tests that run whole shops end to end beside a server: a
// shop directory of its own, the real program as its till in a
// pseudo-terminal, `pos` commands run to their end under a deadline, and
// what a till left behind (its till ids, its receipt files, its store's
// stock), to compare with what a report says.
//
// Threads: the test's own; the program runs in processes of its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support_push.h"  // ShopDir
#include "support.h"

// The real program as the till of `shop`, in a pseudo-terminal; every step
// types only once the screen before it stands whole.
class PtyTill {
public:
    explicit PtyTill(const ShopDir& shop) : shop_(shop) {}

    // Starts it (its saved clock set to `clock` first, when given) and waits
    // for the menu.
    void start(const std::string& clock = "");
    // One sale of `count` units of `barcode`, paid with `money`: the code of
    // the receipt it wrote, found among the shop's files.
    std::string sell(const std::string& barcode, int count, const std::string& money);
    // TERMINATE, and exit status 0.
    void terminate();

private:
    bool freshPrompt(const std::string& prompt);
    bool atMenu();
    void answer(const std::string& prompt, const std::string& line);

    const ShopDir& shop_;
    std::unique_ptr<TerminalSession> pos_;
};

// `pos ARGUMENTS` started in `dir`, with `environment` added to this
// process's, its output kept in files of its own.
class PosCommand {
public:
    PosCommand(const std::string& dir, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {});
    ~PosCommand();
    PosCommand(const PosCommand&) = delete;
    PosCommand& operator=(const PosCommand&) = delete;
    // Waits for its end: its status and output; status -1 when a signal
    // ended it or it had not ended within `seconds` (it is then killed).
    Ran wait(double seconds = 60);

private:
    std::string outDir_;
    pid_t child_ = -1;
    bool done_ = false;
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
