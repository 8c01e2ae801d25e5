// The shared records' globals and helpers. See records.h.
#include "records.h"

#include <cstring>

std::atomic<int> key{MENU};
Storage innerStorage{};
SaleManagement sm{};
ClockTime pos{};
std::atomic<bool> SETTLE_SIGN{false};
std::atomic<bool> INIT_COMP{false};
std::mutex mutex;
// Must be joined before static destruction: destroying a joinable std::thread terminates the
// process.
std::thread timer;

namespace {
std::mutex posTimeLock;  // keeps each reading of posTime whole
ClockTime posTime{};     // the published copy of `pos`
}  // namespace

ClockTime snapshotPosTime() {
    std::lock_guard<std::mutex> hold(posTimeLock);
    // The result is copied before `hold` unlocks, so no publish can split it.
    return posTime;
}

void publishPosTime(const ClockTime& reading) {
    std::lock_guard<std::mutex> hold(posTimeLock);
    posTime = reading;
}

Word toWord(const char* text) {
    Word word{};
    // Byte 12 stays zero from `word{}`, so a 15-character text keeps its first 12 and still ends
    // in NUL.
    std::strncpy(word.data(), text, word.size() - 1);
    return word;
}

void init_SU(SaleRecord* cart) {
    for (std::size_t k = 0; k < CATALOGUE.size(); ++k) {
        SaleItem& line = cart->item[k];
        // Copies exactly four bytes, the NUL included, so a catalogue code needs at least three
        // characters.
        std::memcpy(line.code.data(), CATALOGUE[k].code, line.code.size());
        line.count = 0;
        line.price = CATALOGUE[k].price;
    }
    cart->amount = 0;
    cart->money = 0;
    cart->change = 0;
    cart->status = '0';
}
