// The owner's report as one web page that needs nothing else, built from
// its figures (report_figures.h) under the rules stated there.
//
// The page's charts carry markup a test can find (every value a decimal
// integer, every day yyyy-mm-dd, text escaped):
//   net sales per day, one group per day of the period, holding one bar
//   (a till's own store) or one bar per till (from a server), stacked:
//     <g class="day" data-day="2026-12-22" data-value="NET OF THE DAY">
//       <rect class="bar net" data-day="2026-12-22" data-value="NET"/>
//       <rect class="bar net" data-day="2026-12-22" data-till="ID" data-value="NET"/>
//   units per product over the period, one pair per product:
//     <rect class="bar units" data-product="001" data-value="UNITS SOLD"/>
//     <rect class="bar units-refunded" data-product="001" data-value="UNITS REFUNDED"/>
//   refunds per day, one bar per day of the period:
//     <rect class="bar refunds" data-day="2026-12-22" data-value="AMOUNT REFUNDED"/>
// Every bar holds a <title> with its figures for hover; a negative net is
// drawn below the zero line.
//
// Threads: any thread; the builder reads only its argument.
#pragma once

#include <string>

#include "report_figures.h"

// The report as one HTML page that needs nothing else: inline styles, no
// script, no fetch; tables and three inline SVG charts (see above).
std::string reportHtml(const OwnerReport& report);
