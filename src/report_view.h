// The owner's report for the terminal and as CSV, built from its figures
// (report_figures.h) under the rules stated there.
//
// Threads: any thread; the builders read only their argument.
#pragma once

#include <string>

#include "report_figures.h"

// The report for the terminal: a heading line with the source and the
// period, then aligned tables with a totals row each; plain ASCII but for
// the store's own names, whose control characters are shown as '?'.
std::string reportText(const OwnerReport& report);

// The report as CSV (RFC 4180, CRLF): the header row
// day,till,product_code,product,units_sold,units_refunded,sales,refunds and one
// row per store day, till and product that has figures.
std::string reportCsv(const OwnerReport& report);
