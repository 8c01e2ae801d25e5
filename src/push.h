// `pos push`: the till's event log sent to the shop's PostgreSQL server,
// every event exactly once, run in the shop directory beside a running till
// or not.
//
// The store is read through a read-only connection of its own in short read
// transactions (the till's commits and checkpoints are never held up), as
// the user who owns it, holding the shared lock a restore takes exclusively.
// For each till id the store has had, the server is asked for the highest
// sequence number it holds, and every later event is sent in batches, each
// one server transaction: COPY into a temporary staging table, then the
// events inserted from it with ON CONFLICT DO NOTHING on (till id,
// sequence), and for the events that were new, their sales, lines, refunds,
// settlements and stock movements, read from their bodies, copied into
// their tables (a COPY each). The newest event the server already holds is
// sent again with the first batch, so every push checks that the server's
// copy is this store's: a row the server holds with other bytes stops the
// push (exit 1, naming the till and the sequence number) and the server's
// row is never overwritten. Only one batch is in memory at a time.
//
// Threads: the main thread of a `pos` process of its own.
#pragma once

#include <optional>
#include <string>

// What the command line asked of the push.
struct PushRequest {
    std::optional<std::string> to;    // --to: a URL or key=value list; else POS_SERVER, else libpq's environment
    std::optional<std::string> name;  // --name: the till's name on the server
    bool watch = false;               // --watch: keep pushing until SIGTERM or SIGINT
    bool status = false;              // --status: only say how far the server is behind
};

// Runs `pos push` as `request` asks and returns the exit status: 0 when
// everything was pushed (or, for --status, told; for --watch, at the signal
// that ended it), 1 with the reason on standard error otherwise.
int pushShop(const PushRequest& request);
