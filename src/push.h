// `pos push`: the till's event log sent to the shop's PostgreSQL server,
// every event exactly once, run in the shop directory beside a running till
// or not; and `pos push --init`, the owner's making and migrating of the
// server's schema.
//
// The store is read through a read-only connection of its own in short read
// transactions (the till's commits and checkpoints are never held up), as
// the user who owns it, holding the shared lock a restore takes exclusively.
// For each till id the store has had, the server is asked for the highest
// sequence number it holds, and every later event is sent in server
// transactions of up to four batches: the till's row claimed or brought up
// to date first, which keeps every other transaction of that id waiting
// until this one ends; then the events after the newest the server holds
// copied in, one COPY for the transaction's events, and their sales, lines,
// refunds, settlements and stock movements, read from their bodies, copied
// the same way, a COPY for each table of every two batches (COPY's binary
// format; the server's triggers hold a till's role to its own till ids).
// Few large COPYs rather than many small ones: the server's work for each
// grows with the rows it buffers. Each piece (one table's rows of a batch or
// two) is read from the store and made on a thread of its own while the
// server takes the one before. The events the server held are compared:
// the newest it holds is sent again first, so every push checks that the
// server's copy is this store's, and so are any that a push beside this one
// sent meanwhile. A row the server holds with other bytes stops the push
// (naming the till and the sequence number) and the server's row is never
// overwritten. A till id the server holds for another role stops it too,
// with the SQL by which the owner hands the ids over. In memory at a time:
// the made rows of two batches, or a batch's events, the piece sent and the
// next. A failure rolls back the transaction it is in; those committed
// before it stay, and the next push sends the rest.
//
// Everything the push prints that came from the store or the server (ids,
// names, the server's messages) is shown through safe_text.h.
//
// Threads: the main thread of a `pos` process of its own, and a thread
// that reads the store and makes the next piece while the main thread waits
// for the server (the store's reader is used by one of them at a time).
#pragma once

#include <optional>
#include <string>

// How long the push waits for a server during which nothing is sent or
// received, unless --timeout says otherwise: a transaction's statements are
// each answered within a second on any link a till uses (its pieces, a few
// MB each, sent as they are made), so only a lock held on the server, a
// server that stopped or a network gone silent reaches it.
constexpr int PUSH_QUIET_SECONDS = 30;

// What the command line asked of the push.
struct PushRequest {
    std::optional<std::string> to;    // --to: a URL or key=value list; else POS_SERVER, else libpq's environment
    std::optional<std::string> name;  // --name: the till's name on the server
    bool watch = false;               // --watch: keep pushing until SIGTERM or SIGINT
    bool status = false;              // --status: only say how far the server is behind
    bool init = false;                // --init: only make or migrate the server's schema
    int timeoutSeconds = PUSH_QUIET_SECONDS;  // --timeout: the longest wait for a server that says nothing
};

// The exit status of a push that may work when tried again later: the
// server could not be reached or the connection broke, or a restore holds
// the shop (sysexits' EX_TEMPFAIL, as supervisors and mail systems take it).
constexpr int PUSH_TRY_AGAIN_LATER = 75;

// Runs `pos push` as `request` asks and returns the exit status: 0 when
// everything was pushed (or, for --status, told; for --init, the schema is
// at this program's version; for --watch, at the signal that ended it);
// PUSH_TRY_AGAIN_LATER, with the reason on standard error, for a failure
// that may pass (--watch goes on through those); 1, with the reason, for
// one a person must look at (a differing row, a damaged or hostile store,
// an id the server holds for another role, a newer server schema).
int pushShop(const PushRequest& request);
