// The owner's report gathered: `pos report`. Its figures come from a till's
// own store (read-only, also beside a running till) or from the server the
// tills push to, as aggregates the database computes (GROUP BY in its
// engine: only one row per day, till and product comes back, never every
// record), and go to the builders of report_view.h and report_page.h; the
// page is written whole, never through a link. The report never writes a
// store or the server.
//
// Threads: the main thread of a `pos` process of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pg.h"
#include "problem.h"
#include "report_figures.h"

// The period when --days is not given: the last week's store days.
constexpr int REPORT_DAYS = 7;

// How long the report waits for a server: a connection not made, and a
// server that says nothing (--timeout changes the latter). Its statements
// read a period's rows by index, each answered within a second or two.
constexpr int REPORT_CONNECT_SECONDS = 10;
constexpr int REPORT_QUIET_SECONDS = 30;

// What `pos report` was asked for, its command line already checked.
struct ReportRequest {
    int days = REPORT_DAYS;            // the last N store days that have records, N >= 1
    std::optional<std::string> store;  // --store DIR: that shop directory's store, not ./timer/pos.db
    std::optional<std::string> from;   // --from URL: the server; "" for POS_SERVER, else libpq's environment
    bool csv = false;                  // the CSV on standard output instead of the text
    std::optional<std::string> html;   // --html FILE: the page written to FILE
    int timeoutSeconds = REPORT_QUIET_SECONDS;  // --timeout: the longest wait for a server that says nothing
};

// The figures of the shop directory `shop`'s store over its last `days`
// store days with a sale or a refund, read under the shop's reader lock in
// one read transaction. A problem saying why when the store is missing, not
// a regular file, damaged, of a newer schema, another program's, another
// user's, or cannot be read; one to try again later when it stayed busy.
Result<OwnerReport> readStoreReport(const std::string& shop, int days);

// The figures of every till on the server at `conninfo` (a URL, a
// key=value list or "" for libpq's environment) over the last `days` store
// days with a sale or a refund at any till, with the tills, their last push
// and their stock, read in one read-only transaction. The ids a restore
// joined (pos.till's previous_till_id) are one till under its newest id
// (report_figures.h). The problem (never the conninfo or its password) when
// the server cannot be reached or holds no schema the push made: of the kind
// to try again later when it may pass by itself (no connection could be
// made, it broke, a wait passed its limit or was stopped). Every wait for
// the server is bounded by `waits`.
Result<OwnerReport> readServerReport(const std::string& conninfo, int days, const PgWaits& waits);

// The statements the report asks of a server of this program's schema,
// each with what it binds, for the reading of their plans (a test, the
// bench): every one of them reads the rows of its period and its tills only.
struct ServerReportQuery {
    enum Binds {
        NOTHING,
        DAY_COUNT,  // $1: the number of store days asked for
        DAY_LIST,   // $1: the period's days, an array of dates ({2026-12-21,2026-12-22})
    };
    const char* name;
    const char* sql;
    Binds binds;
};
std::vector<ServerReportQuery> serverReportQueries();

// Runs `pos report` as asked: gathers the figures, writes the page if
// asked, and prints the text, the CSV or the page's name on standard
// output. Returns 0, or having said why on standard error (problem.h) the
// exit status of its kind: 75, try again later, when the server cannot be
// reached or its connection broke, or a restore holds the shop, else 1.
int runReport(const ReportRequest& request);
