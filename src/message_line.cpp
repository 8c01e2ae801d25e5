// The clerk's message line. See message_line.h.
#include "message_line.h"

#include <vector>

#include "file_writer.h"
#include "library.h"
#include "state_files.h"
#include "store.h"
#include "store_print.h"
#include "timer.h"

namespace {

constexpr const char* CALENDAR_END =
    "[POS] the store calendar has ended: the clock stands at 9999.12.30.23.59";

bool storeFailed = false;          // since the last telling
bool calendarEndDue = false;       // waits for a telling with no file due
bool stockFileIncomplete = false;  // told once

std::string cannotWrite(const std::string& name) { return "[ERROR] cannot write " + name; }

}  // namespace

void noteStoreFault() { storeFailed = true; }

void noteStockFileRead(bool whole) { stockFileIncomplete = !whole; }

void takeClockNews() {
    if (takeClockSaveFault()) noteFileFault(SAVED_CLOCK_FILE);
    if (takeCalendarEnd()) calendarEndDue = true;
}

// Each return hands out one kind of news and clears at most that, so whatever ranks lower keeps
// its flag and waits for a later call.
std::string takeDueMessage() {
    std::vector<std::string> files = takeFileFaults();
    if (storeFailed) {
        // The store's file may already be in the list, so it is taken out before it goes to the
        // front: named once and counted once. If the list holds A and the store's file, the
        // message names the store and adds " and 1 more".
        std::erase(files, std::string(STORE_FILE));
        files.insert(files.begin(), STORE_FILE);
        storeFailed = false;
    }
    if (!files.empty()) {
        std::string message = cannotWrite(files.front());
        if (files.size() > 1) message += " and " + std::to_string(files.size() - 1) + " more";
        return message;
    }
    // Nothing is cleared here: while the trouble lasts, each call without a file fault returns it
    // again and the two notices below stay pending.
    if (std::string why = printerTrouble(); !why.empty()) return "[ERROR] printer: " + why;
    if (calendarEndDue) {
        calendarEndDue = false;
        return CALENDAR_END;
    }
    if (stockFileIncomplete) {
        stockFileIncomplete = false;
        return std::string("[POS] ") + INVENTORY_FILE + " is incomplete: the rest counts as 0";
    }
    return "";
}

void showDueMessage() {
    std::string message = takeDueMessage();
    if (!message.empty()) showMessage(message);
}

void showCannotWrite(const std::string& name) { showMessage(cannotWrite(name)); }

void clearMessageLine() {
    // Called only to empty the list of failed files; the result is dropped.
    takeFileFaults();
    storeFailed = false;
    calendarEndDue = false;
    stockFileIncomplete = false;
}
