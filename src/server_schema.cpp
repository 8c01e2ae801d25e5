// The shop's tables on the server and their migrations. See server_schema.h.
#include "server_schema.h"

#include <iterator>
#include <memory>

#include "pg.h"

namespace {

// Each entry brings the schema from its index to the next version; a new
// version appends an entry and never edits an older one. The README's
// "The server's tables" documents what they make.
constexpr const char* MIGRATIONS[] = {
    // Tills, their raw logs, and the tables made from the logs. Every row
    // of a till is keyed by (till_id, sequence) of the event it came from,
    // so a push that is sent twice finds its rows there and adds nothing.
    "CREATE TABLE pos.till ("
    " till_id text PRIMARY KEY,"
    " name text NOT NULL DEFAULT '',"
    " previous_till_id text,"
    " first_push timestamptz NOT NULL,"
    " last_push timestamptz NOT NULL,"
    " last_sequence bigint NOT NULL);"
    "CREATE TABLE pos.event ("
    " till_id text NOT NULL REFERENCES pos.till,"
    " sequence bigint NOT NULL,"
    " kind text NOT NULL CHECK (kind IN ('sale', 'refund', 'settlement', 'stock set')),"
    " store_time timestamp NOT NULL,"
    " body text NOT NULL,"
    " PRIMARY KEY (till_id, sequence));"
    "CREATE TABLE pos.sale ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " receipt_code text NOT NULL,"
    " store_time timestamp NOT NULL,"
    " store_day date NOT NULL,"
    " amount bigint NOT NULL,"
    " money bigint NOT NULL,"
    " change bigint NOT NULL,"
    " PRIMARY KEY (till_id, sequence));"
    "CREATE INDEX sale_by_day ON pos.sale (store_day, till_id);"
    "CREATE TABLE pos.sale_line ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " product_code text NOT NULL,"
    " product text NOT NULL,"
    " price bigint NOT NULL,"
    " count bigint NOT NULL,"
    " PRIMARY KEY (till_id, sequence, product_code));"
    "CREATE TABLE pos.refund ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " refund_code text NOT NULL,"
    " receipt_code text NOT NULL,"
    " store_time timestamp NOT NULL,"
    " store_day date NOT NULL,"
    " amount bigint NOT NULL,"
    " PRIMARY KEY (till_id, sequence));"
    "CREATE INDEX refund_by_day ON pos.refund (store_day, till_id);"
    "CREATE TABLE pos.refund_line ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " product_code text NOT NULL,"
    " product text NOT NULL,"
    " price bigint NOT NULL,"
    " count bigint NOT NULL,"
    " PRIMARY KEY (till_id, sequence, product_code));"
    "CREATE TABLE pos.settlement ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " store_time timestamp NOT NULL,"
    " closed_day date NOT NULL,"
    " total_sales bigint NOT NULL,"
    " sale_count bigint NOT NULL,"
    " total_refund bigint NOT NULL,"
    " refund_count bigint NOT NULL,"
    " PRIMARY KEY (till_id, sequence));"
    "CREATE TABLE pos.stock_movement ("
    " till_id text NOT NULL,"
    " sequence bigint NOT NULL,"
    " product_code text NOT NULL,"
    " product text NOT NULL,"
    " change bigint NOT NULL,"
    " why text NOT NULL CHECK (why IN ('sale', 'refund', 'restock', 'stock set')),"
    " PRIMARY KEY (till_id, sequence, product_code));",
};
constexpr int VERSION = static_cast<int>(std::size(MIGRATIONS));

// The advisory lock every migration takes: "pos" in ASCII. Other programs
// on the same database are unlikely to pick it.
constexpr const char* LOCK = "SELECT pg_advisory_xact_lock(7368563)";

bool readVersion(PgConnection& server, int& version, std::string& error) {
    PgResult there = server.query("SELECT to_regclass('pos.schema_version') IS NOT NULL");
    if (!there.ok()) return error = there.error(), false;
    version = 0;
    if (there.text(0, 0) != "t") return true;
    PgResult row = server.query("SELECT max(version) FROM pos.schema_version");
    if (!row.ok()) return error = row.error(), false;
    version = static_cast<int>(row.integer(0, 0).value_or(0));
    return true;
}

std::string newerSchema(int version) {
    return "the server's schema pos is at version " + std::to_string(version) + ", newer than this program's " +
           std::to_string(VERSION) + ": push with a newer pos";
}

}  // namespace

int serverSchemaVersion() { return VERSION; }

bool readServerSchemaVersion(PgConnection& server, int& version, std::string& error) {
    return readVersion(server, version, error);
}

bool ensureServerSchema(PgConnection& server, std::string& error) {
    int version = 0;
    if (!readVersion(server, version, error)) return false;
    if (version == VERSION) return true;
    if (version > VERSION) return error = newerSchema(version), false;

    std::unique_ptr<PgTransaction> migration = PgTransaction::begin(server, error);
    if (!migration) return false;
    // Another push may have migrated while this one waited for the lock.
    if (!server.exec(LOCK, error) ||
        !server.exec("CREATE SCHEMA IF NOT EXISTS pos;"
                     "CREATE TABLE IF NOT EXISTS pos.schema_version (version integer NOT NULL)",
                     error) ||
        !readVersion(server, version, error))
        return false;
    if (version > VERSION) return error = newerSchema(version), false;
    if (version == VERSION) return migration->commit(error);
    for (int v = version; v < VERSION; ++v)
        if (!server.exec(MIGRATIONS[v], error)) return false;
    PgResult stamped = server.query("DELETE FROM pos.schema_version");
    if (stamped.ok()) stamped = server.query("INSERT INTO pos.schema_version (version) VALUES ($1)", {std::to_string(VERSION)});
    if (!stamped.ok()) return error = stamped.error(), false;
    return migration->commit(error);
}
