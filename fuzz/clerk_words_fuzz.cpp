// Fuzz target: the clerk's word readers. The first byte picks the reader (the
// cart command, the money, the prompted word, the menu choice or the yes/no
// question); the rest is what the clerk types. Every reader must end at the
// end of the input, never fault, and give only the values it promises.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "library.h"

namespace {

// Runs `read` until the typing runs out; a reader that stops consuming is a hang.
template <typename Read>
void readAll(std::size_t typed, Read read) {
    for (std::size_t calls = 0; !inputEnded(); ++calls) {
        if (calls > typed + 1) __builtin_trap();
        read();
    }
}

void readCartCommands(std::size_t typed) {
    key = SALE;
    readAll(typed, [] {
        int op = 0;
        int quantity = 0;
        int product = turnToNumber(&op, &quantity);
        if (product < -1 || product > PRODUCT_COUNT) __builtin_trap();
        if (product > 0 && op != '+' && op != '-') __builtin_trap();
    });
}

void readMoney(std::size_t typed) {
    key = PAYMENT;
    readAll(typed, [] { turnToNumber(nullptr, nullptr); });
}

void readWords(std::size_t typed) {
    key = REFUND;
    readAll(typed, [] {
        Word word = Scanner();
        if (word.back() != '\0') __builtin_trap();
    });
}

void readMenu(std::size_t typed) {
    key = MENU;
    readAll(typed, [] {
        int choice = Display1(nullptr, nullptr, nullptr, SCREEN_MENU);
        if (choice != SALE && choice != REFUND && choice != STOCK && choice != TERMINATE) __builtin_trap();
    });
}

void readAnswers(std::size_t typed) {
    key = PAYMENT;
    readAll(typed, [] {
        int answer = Display1(nullptr, nullptr, nullptr, SCREEN_CONFIRM);
        if (answer != 0 && answer != 1) __builtin_trap();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::istringstream keyboard(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::ostringstream screen;
    ScopedTerminal typedHere(keyboard, screen);
    switch (data[0] % 5) {
        case 0: readCartCommands(size); break;
        case 1: readMoney(size); break;
        case 2: readWords(size); break;
        case 3: readMenu(size); break;
        default: readAnswers(size); break;
    }
    return 0;
}
