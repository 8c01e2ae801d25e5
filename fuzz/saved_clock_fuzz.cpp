// Fuzz target: the saved-clock loader. Any bytes in ./timer/saveTime.txt must
// load without a fault, and what loads must save and load back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "calendar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ClockTime loaded{2026, 12, 22, 10, 30, 0};
    parseSavedClock(text, loaded);
    ClockTime again{};
    parseSavedClock(savedClockText(loaded), again);
    if (savedClockText(again) != savedClockText(loaded)) __builtin_trap();
    return 0;
}
