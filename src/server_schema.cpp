// The shop's tables on the server and their migrations. See server_schema.h.
#include "server_schema.h"

#include <algorithm>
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

    // Each till id belongs to one role: the role whose push first brought
    // it, and the ids already there to the role that migrates (the tables'
    // owner, who hands them out). Row-level security lets any other role
    // see, add and change only rows of its own ids; the tables' owner is
    // not held by it (no FORCE), so the owner's report reads every till.
    // A restored id may name as its previous only an id of its own role
    // (or one the server does not hold), which pos.till_owner tells across
    // the policies: a policy of pos.till cannot read pos.till itself. A
    // name longer than 64 characters is refused from now on; one already
    // there stays (NOT VALID).
    "ALTER TABLE pos.till ADD COLUMN owner_role text NOT NULL DEFAULT current_user;"
    "ALTER TABLE pos.till ADD CONSTRAINT till_name_length CHECK (char_length(name) <= 64) NOT VALID;"
    "CREATE FUNCTION pos.till_owner(id text) RETURNS text LANGUAGE sql STABLE SECURITY DEFINER"
    " SET search_path = pg_catalog, pg_temp AS 'SELECT owner_role FROM pos.till WHERE till_id = id';"
    "ALTER TABLE pos.till ENABLE ROW LEVEL SECURITY;"
    "CREATE POLICY till_read ON pos.till FOR SELECT USING (owner_role = current_user);"
    "CREATE POLICY till_claim ON pos.till FOR INSERT WITH CHECK (owner_role = current_user"
    " AND coalesce(pos.till_owner(previous_till_id), current_user) = current_user);"
    "CREATE POLICY till_push ON pos.till FOR UPDATE USING (owner_role = current_user) WITH CHECK"
    " (owner_role = current_user AND coalesce(pos.till_owner(previous_till_id), current_user) = current_user);"
    // The ids of the role, a subquery the planner hashes once per statement.
    "DO $$ DECLARE t text; BEGIN"
    " FOREACH t IN ARRAY ARRAY['event', 'sale', 'sale_line', 'refund', 'refund_line', 'settlement',"
    " 'stock_movement'] LOOP"
    "  EXECUTE format('ALTER TABLE pos.%I ENABLE ROW LEVEL SECURITY', t);"
    "  EXECUTE format('CREATE POLICY own_till_read ON pos.%I FOR SELECT USING (till_id IN"
    " (SELECT till_id FROM pos.till WHERE owner_role = current_user))', t);"
    "  EXECUTE format('CREATE POLICY own_till_add ON pos.%I FOR INSERT WITH CHECK (till_id IN"
    " (SELECT till_id FROM pos.till WHERE owner_role = current_user))', t);"
    " END LOOP; END $$;"
    "GRANT SELECT ON pos.schema_version TO PUBLIC;",

    // Each till id's stock per product, kept beside its movements so that
    // the owner's report reads one row per till and product instead of
    // every movement ever pushed: a statement-level trigger adds up the
    // movements each statement inserts (or the owner changes or deletes by
    // hand), in the same transaction, as the tables' owner (SECURITY
    // DEFINER: a till's role may not write it), made first from the
    // movements already there. The product's name is the least one its
    // movements gave, as min(product) over them is. The till's rows are its
    // role's, as in every other table. Per-day skips over the sale and
    // refund indexes need nothing new; the lines of a period are read by
    // their primary keys' (till_id, sequence) prefix.
    "CREATE TABLE pos.stock_level ("
    " till_id text NOT NULL,"
    " product_code text NOT NULL,"
    " product text NOT NULL,"
    " units numeric NOT NULL,"
    " PRIMARY KEY (till_id, product_code));"
    "INSERT INTO pos.stock_level (till_id, product_code, product, units)"
    " SELECT till_id, product_code, min(product), sum(change) FROM pos.stock_movement GROUP BY till_id, product_code;"
    "CREATE FUNCTION pos.keep_stock_level() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER"
    " SET search_path = pg_catalog, pg_temp AS $$ BEGIN"
    " IF TG_OP = 'TRUNCATE' THEN DELETE FROM pos.stock_level; RETURN NULL; END IF;"
    " IF TG_OP IN ('UPDATE', 'DELETE') THEN"
    "  INSERT INTO pos.stock_level AS k (till_id, product_code, product, units)"
    "  SELECT till_id, product_code, min(product), -sum(change) FROM gone GROUP BY till_id, product_code"
    "  ON CONFLICT (till_id, product_code) DO UPDATE SET units = k.units + EXCLUDED.units;"
    " END IF;"
    " IF TG_OP IN ('INSERT', 'UPDATE') THEN"
    "  INSERT INTO pos.stock_level AS k (till_id, product_code, product, units)"
    "  SELECT till_id, product_code, min(product), sum(change) FROM added GROUP BY till_id, product_code"
    "  ON CONFLICT (till_id, product_code) DO UPDATE SET units = k.units + EXCLUDED.units,"
    "  product = least(k.product, EXCLUDED.product);"
    " END IF;"
    " RETURN NULL; END $$;"
    "CREATE TRIGGER stock_level_added AFTER INSERT ON pos.stock_movement REFERENCING NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION pos.keep_stock_level();"
    "CREATE TRIGGER stock_level_changed AFTER UPDATE ON pos.stock_movement"
    " REFERENCING OLD TABLE AS gone NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION pos.keep_stock_level();"
    "CREATE TRIGGER stock_level_gone AFTER DELETE ON pos.stock_movement REFERENCING OLD TABLE AS gone"
    " FOR EACH STATEMENT EXECUTE FUNCTION pos.keep_stock_level();"
    "CREATE TRIGGER stock_level_emptied AFTER TRUNCATE ON pos.stock_movement"
    " FOR EACH STATEMENT EXECUTE FUNCTION pos.keep_stock_level();"
    "ALTER TABLE pos.stock_level ENABLE ROW LEVEL SECURITY;"
    "CREATE POLICY own_till_read ON pos.stock_level FOR SELECT USING (till_id IN"
    " (SELECT till_id FROM pos.till WHERE owner_role = current_user));"
    // A member of the owner's role may migrate: the table and its keeper
    // still belong to the owner of the other tables, whom the policies do
    // not hold.
    "DO $$ DECLARE owner text := (SELECT relowner::regrole::text FROM pg_catalog.pg_class"
    " WHERE oid = 'pos.till'::regclass); BEGIN"
    " EXECUTE format('ALTER TABLE pos.stock_level OWNER TO %s', owner);"
    " EXECUTE format('ALTER FUNCTION pos.keep_stock_level() OWNER TO %s', owner);"
    " END $$;",

    // A till's role copies its rows in (COPY, the server's fastest way in,
    // which PostgreSQL refuses into a table under row-level security), so
    // the tables a push fills hold each till to its own ids another way:
    // a statement-level trigger refuses a statement of a role that
    // pos.till's policies hold (a till's) which adds a row of an id not its
    // own, or which changes or deletes a pushed row; and such a role reads
    // them no more (every role that may insert into one loses SELECT on it)
    // but its own events through pos.own_event (and their newest through
    // pos.own_newest). The tables' owner and a
    // superuser, whom the policies never held, pass as before. The view
    // runs as its owner and tells the caller by current_user, which a view
    // leaves the caller's.
    "CREATE FUNCTION pos.own_till_rows() RETURNS trigger LANGUAGE plpgsql"
    " SET search_path = pg_catalog, pg_temp AS $$ BEGIN"
    " IF row_security_active('pos.till') AND EXISTS (SELECT FROM added a WHERE NOT EXISTS"
    "  (SELECT FROM pos.till t WHERE t.till_id = a.till_id AND t.owner_role = current_user)) THEN"
    "  RAISE EXCEPTION 'new row of a till id that is not this role''s, in table \"%\"', TG_TABLE_NAME"
    "   USING ERRCODE = 'insufficient_privilege';"
    " END IF;"
    " RETURN NULL; END $$;"
    "CREATE FUNCTION pos.pushed_rows_stay() RETURNS trigger LANGUAGE plpgsql"
    " SET search_path = pg_catalog, pg_temp AS $$ BEGIN"
    " IF row_security_active('pos.till') THEN"
    "  RAISE EXCEPTION 'a till''s role changes no pushed row, in table \"%\"', TG_TABLE_NAME"
    "   USING ERRCODE = 'insufficient_privilege';"
    " END IF;"
    " RETURN NULL; END $$;"
    "DO $$ DECLARE t text; reader oid; BEGIN"
    " FOREACH t IN ARRAY ARRAY['event', 'sale', 'sale_line', 'refund', 'refund_line', 'settlement',"
    " 'stock_movement'] LOOP"
    "  EXECUTE format('DROP POLICY own_till_read ON pos.%I', t);"
    "  EXECUTE format('DROP POLICY own_till_add ON pos.%I', t);"
    "  EXECUTE format('ALTER TABLE pos.%I DISABLE ROW LEVEL SECURITY', t);"
    "  EXECUTE format('CREATE TRIGGER own_till_rows AFTER INSERT ON pos.%I REFERENCING NEW TABLE AS added"
    " FOR EACH STATEMENT EXECUTE FUNCTION pos.own_till_rows()', t);"
    "  EXECUTE format('CREATE TRIGGER pushed_rows_stay BEFORE UPDATE OR DELETE OR TRUNCATE ON pos.%I"
    " FOR EACH STATEMENT EXECUTE FUNCTION pos.pushed_rows_stay()', t);"
    "  FOR reader IN SELECT DISTINCT a.grantee FROM pg_catalog.pg_class c, aclexplode(c.relacl) a"
    "   WHERE c.oid = format('pos.%I', t)::regclass AND a.privilege_type = 'INSERT' AND a.grantee <> c.relowner LOOP"
    "   EXECUTE format('REVOKE SELECT ON pos.%I FROM %s', t,"
    "    CASE WHEN reader = 0 THEN 'PUBLIC' ELSE reader::regrole::text END);"
    "  END LOOP;"
    " END LOOP; END $$;"
    "CREATE VIEW pos.own_event WITH (security_barrier) AS SELECT e.till_id, e.sequence, e.kind, e.store_time, e.body"
    " FROM pos.event e WHERE NOT row_security_active('pos.till')"
    " OR e.till_id IN (SELECT t.till_id FROM pos.till t WHERE t.owner_role = current_user);"
    // Each own till id's newest event: the planner reads it from the
    // index's end here, where through the view above it would read every
    // event of the id.
    "CREATE VIEW pos.own_newest WITH (security_barrier) AS SELECT t.till_id,"
    " (SELECT max(e.sequence) FROM pos.event e WHERE e.till_id = t.till_id) AS sequence"
    " FROM pos.till t WHERE NOT row_security_active('pos.till') OR t.owner_role = current_user;"
    "GRANT SELECT ON pos.own_event, pos.own_newest TO PUBLIC;"
    "DO $$ DECLARE owner text := (SELECT relowner::regrole::text FROM pg_catalog.pg_class"
    " WHERE oid = 'pos.till'::regclass); BEGIN"
    " EXECUTE format('ALTER VIEW pos.own_event OWNER TO %s', owner);"
    " EXECUTE format('ALTER VIEW pos.own_newest OWNER TO %s', owner);"
    " EXECUTE format('ALTER FUNCTION pos.own_till_rows() OWNER TO %s', owner);"
    " EXECUTE format('ALTER FUNCTION pos.pushed_rows_stay() OWNER TO %s', owner);"
    " END $$;",
};
constexpr int VERSION = static_cast<int>(std::size(MIGRATIONS));

// The advisory lock every migration takes: "pos" in ASCII. Other programs
// on the same database are unlikely to pick it.
constexpr const char* LOCK = "SELECT pg_advisory_xact_lock(7368563)";

// Whether pos.schema_version exists, read from the catalog's tables rather
// than its caches: a session that waited for the lock then sees a schema
// that another push made meanwhile.
constexpr const char* VERSION_TABLE_THERE =
    "SELECT EXISTS (SELECT FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname = 'pos' AND c.relname = 'schema_version')";

bool readVersion(PgConnection& server, int& version, std::string& error) {
    PgResult there = server.query(VERSION_TABLE_THERE);
    if (!there.ok()) return error = there.error(), false;
    version = 0;
    if (there.text(0, 0) != "t") return true;
    PgResult row = server.query("SELECT max(version) FROM pos.schema_version");
    if (!row.ok()) return error = row.error(), false;
    version = static_cast<int>(row.integer(0, 0).value_or(0));
    return true;
}

// Whether the connection's role may migrate the schema: own its tables (or
// be a member of their owner's role), or, before there are any, create
// them; and the role's name.
constexpr const char* MAY_MIGRATE =
    "SELECT CASE WHEN to_regclass('pos.till') IS NOT NULL"
    "  THEN pg_has_role((SELECT relowner FROM pg_catalog.pg_class WHERE oid = to_regclass('pos.till')), 'USAGE')"
    " WHEN to_regnamespace('pos') IS NOT NULL THEN has_schema_privilege('pos', 'CREATE')"
    " ELSE has_database_privilege(current_database(), 'CREATE') END, current_user";

std::string newerSchema(int version, int target) {
    return "the server's schema pos is at version " + std::to_string(version) + ", newer than this program's " +
           std::to_string(target) + ": push with a newer pos";
}

std::string notAllowed(int version, int target, const std::string& role) {
    std::string there = version == 0 ? "the server has no schema pos yet"
                                     : "the server's schema pos is at version " + std::to_string(version) +
                                           ", older than this program's " + std::to_string(target);
    return there + ", and the role " + role + " may not " + (version == 0 ? "make it" : "bring it up") +
           ": the owner of the shop's tables must run pos push --init first";
}

}  // namespace

int serverSchemaVersion() { return VERSION; }

bool readServerSchemaVersion(PgConnection& server, int& version, std::string& error) {
    return readVersion(server, version, error);
}

SchemaResult ensureServerSchema(PgConnection& server, int& found, std::string& error, int target) {
    target = std::clamp(target, 1, VERSION);
    int& version = found;
    if (!readVersion(server, version, error)) return SchemaResult::FAILED;
    if (version == target) return SchemaResult::READY;
    if (version > target) return error = newerSchema(version, target), SchemaResult::NEWER;
    PgResult may = server.query(MAY_MIGRATE);
    if (!may.ok()) return error = may.error(), SchemaResult::FAILED;
    if (may.text(0, 0) != "t") return error = notAllowed(version, target, may.text(0, 1)), SchemaResult::NOT_ALLOWED;

    std::unique_ptr<PgTransaction> migration = PgTransaction::begin(server, error);
    if (!migration) return SchemaResult::FAILED;
    // Another push may have migrated while this one waited for the lock.
    if (!server.exec(LOCK, error) || !readVersion(server, version, error)) return SchemaResult::FAILED;
    if (version > target) return error = newerSchema(version, target), SchemaResult::NEWER;
    if (version == target) return migration->commit(error) ? SchemaResult::READY : SchemaResult::FAILED;
    if (version == 0 && !server.exec("CREATE SCHEMA IF NOT EXISTS pos;"
                                     "CREATE TABLE IF NOT EXISTS pos.schema_version (version integer NOT NULL)",
                                     error))
        return SchemaResult::FAILED;
    for (int v = version; v < target; ++v)
        if (!server.exec(MIGRATIONS[v], error)) return SchemaResult::FAILED;
    PgResult stamped = server.query("DELETE FROM pos.schema_version");
    if (stamped.ok()) stamped = server.query("INSERT INTO pos.schema_version (version) VALUES ($1)", {std::to_string(target)});
    if (!stamped.ok()) return error = stamped.error(), SchemaResult::FAILED;
    return migration->commit(error) ? SchemaResult::READY : SchemaResult::FAILED;
}
