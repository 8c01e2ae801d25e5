// Fuzz target: the reader of the event log's bodies. `pos push` reads every
// body of a store it did not write itself (a damaged or hand-edited file is
// outside bytes): any bytes must be read or refused without a fault, and a
// body read twice must give the same facts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "event_log.h"

namespace {

bool same(const BodyProduct& a, const BodyProduct& b) {
    return a.code == b.code && a.product == b.product && a.price == b.price && a.count == b.count &&
           a.change == b.change;
}

bool same(const std::vector<BodyProduct>& a, const std::vector<BodyProduct>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    BodyFacts first;
    BodyFacts second;
    bool read = readBody(body, first);
    if (readBody(body, second) != read) __builtin_trap();
    if (read && (first.receipt != second.receipt || first.time != second.time || first.amount != second.amount ||
                 !same(first.lines, second.lines) || !same(first.stock, second.stock)))
        __builtin_trap();
    return 0;
}
