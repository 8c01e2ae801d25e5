// Test support for the owner's report: sample figures, from one till's store
// and from a server of three tills, and a reader of the tags of a page (as
// built, or as a browser's DOM dump) to find its bars by their attributes.
//
// Threads: any test thread; nothing here keeps state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report_figures.h"

// Two store days of one till's own store: 2026-12-22 (snack and coffee sold,
// a snack refunded) and 2026-12-21 (water).
OwnerReport smallTillReport();

// Seven store days, 2026-12-16 to 2026-12-22, of three tills with figures
// like a real week's, every product moving; the third till's net is below
// zero on 2026-12-18. `names` are the tills' names, first to third.
OwnerReport weekOfThreeTills(const std::vector<std::string>& names = {"Front counter", "Café corner",
                                                                       "Market stall"});

// A tag as found: its name and its attributes, values as written (escaped).
struct FoundTag {
    std::string name;
    std::map<std::string, std::string> attributes;
    // The value of `attribute`, or "<none>".
    std::string operator[](const std::string& attribute) const;
};

// Every start tag named `name` in `html`, in order.
std::vector<FoundTag> tagsNamed(const std::string& html, const std::string& name);

// Those of them whose class attribute is exactly `className`.
std::vector<FoundTag> tagsOfClass(const std::string& html, const std::string& name, const std::string& className);
