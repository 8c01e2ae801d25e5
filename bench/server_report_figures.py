"""The owner's report from the server over a short and a long history.

A throwaway server of its own (tests/pg_server.sh, as the push's figures
start one), its schema made by `pos push --init`, and two databases filled
by SQL with five tills' records: the same last 30 store days in both (60
sales a till a day, one in ten refunded, 9 000 sales), and before them
1 300 sales a store day at the tills up to 10 000 sales in one database and
1 000 000 in the other. Each sale has two lines and two stock movements, as
the push makes them.

  - `pos report --days 30 --from` over 1 000 000 sales against the same
    report over 10 000, in turns: the same time within 20%, since every
    statement reads only the period's rows;
  - the same report over 1 000 000 sales against the minimal SQL of its
    figures, run by psql in one read-only transaction with JIT off, as the
    report runs its own (MINIMAL_SQL below:
    the period's days given, each day's sums by index, the lines of the
    period's records by their keys, the kept stock and the tills): at most
    1.2 times.

Called from figures.py's main: add_server_report_figures(table, ...).
"""
import os
import subprocess
import time

import turns
from push_figures import Server

TILLS = 5
PERIOD_SALES = 60  # a till's sales a store day in the last 30 store days
HISTORY_A_DAY = 1300  # sales a store day at all the tills before them

# The records: HISTORY sales before the period, spread over the tills and
# store days from 2020-01-01 on, then each till's 30 days up to 2026-12-22;
# sequence numbers grow with the store day, as a till's do.
FILL = """
INSERT INTO pos.till (till_id, name, first_push, last_push, last_sequence)
  SELECT lpad(t::text, 32, '0'), 'till ' || t, now(), now(), 0 FROM generate_series(1, {tills}) AS t;
CREATE TEMPORARY TABLE made AS
  SELECT lpad(t::text, 32, '0') AS till_id, g,
         CASE WHEN g <= {old} THEN date '2020-01-01' + (g - 1) / ({history_a_day} / {tills})
              ELSE date '2026-11-23' + (g - {old} - 1) / {period_sales} END AS day
  FROM generate_series(1, {tills}) AS t, generate_series(1, {old} + 30 * {period_sales}) AS g;
INSERT INTO pos.sale SELECT till_id, 2 * g, lpad(g::text, 12, '0'), day + time '10:00', day, 3000, 5000, 2000
  FROM made;
INSERT INTO pos.sale_line SELECT till_id, 2 * g, code, name, 1000, n
  FROM made, (VALUES ('001', 'snack', 1), ('111', 'coffee', 2)) AS l (code, name, n);
INSERT INTO pos.stock_movement SELECT till_id, 2 * g, code, name, -n, 'sale'
  FROM made, (VALUES ('001', 'snack', 1), ('111', 'coffee', 2)) AS l (code, name, n);
INSERT INTO pos.refund SELECT till_id, 2 * g + 1, lpad((g + 1)::text, 12, '0'), lpad(g::text, 12, '0'),
  day + time '11:00', day, 3000 FROM made WHERE g % 10 = 0;
INSERT INTO pos.refund_line SELECT till_id, 2 * g + 1, code, name, 1000, n
  FROM made, (VALUES ('001', 'snack', 1), ('111', 'coffee', 2)) AS l (code, name, n) WHERE g % 10 = 0;
"""

# The figures the report shows, asked as directly as SQL asks them, the
# period known: its 30 days as a list, each day's and till's sums of sales
# and refunds by the store-day indexes, the lines of the period's records by
# their primary keys (a range of sequence numbers per till, joined with the
# period's records), each till's kept stock and the tills. The fastest SQL
# of these figures found: reading each line by its sale's key, one lookup a
# sale, took about twice as long.
PERIOD = "(SELECT day::date FROM generate_series(date '2026-11-23', date '2026-12-22', '1 day') AS day)"
LINES = """
WITH s AS MATERIALIZED (SELECT store_day, till_id, sequence FROM pos.{records}
                        WHERE store_day BETWEEN date '2026-11-23' AND date '2026-12-22'),
     span AS (SELECT till_id, min(sequence) AS first, max(sequence) AS last FROM s GROUP BY till_id)
SELECT s.store_day, s.till_id, l.product_code, min(l.product), sum(l.count), sum(l.count::numeric * l.price)
  FROM span JOIN pos.{lines} l ON l.till_id = span.till_id AND l.sequence BETWEEN span.first AND span.last
  JOIN s ON s.till_id = l.till_id AND s.sequence = l.sequence GROUP BY 1, 2, 3;
"""
MINIMAL_SQL = f"""
BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;
SET LOCAL jit = off;
SELECT day FROM {PERIOD} AS p ORDER BY day DESC;
SELECT store_day, till_id, count(*), sum(amount) FROM pos.sale
  WHERE store_day BETWEEN date '2026-11-23' AND date '2026-12-22' GROUP BY 1, 2;
SELECT store_day, till_id, count(*), sum(amount) FROM pos.refund
  WHERE store_day BETWEEN date '2026-11-23' AND date '2026-12-22' GROUP BY 1, 2;
{LINES.format(records="sale", lines="sale_line")}
{LINES.format(records="refund", lines="refund_line")}
SELECT till_id, product_code, product, units FROM pos.stock_level;
SELECT till_id, name, last_push, last_sequence, previous_till_id FROM pos.till ORDER BY first_push, till_id;
COMMIT;
"""


def filled_database(binary, server, directory, sales):
    """A database of the schema pos holding `sales` sales (TILLS tills)."""
    database = server.new_database()
    subprocess.run([binary, "push", "--init", "--to", server.conninfo(database)], cwd=directory, check=True,
                   capture_output=True)
    old = sales // TILLS - 30 * PERIOD_SALES
    server.psql(database, "-c", FILL.format(tills=TILLS, old=old, history_a_day=HISTORY_A_DAY,
                                            period_sales=PERIOD_SALES), "-c", "VACUUM ANALYZE")
    return database


def report_ms(binary, server, database, directory):
    start = time.perf_counter()
    done = subprocess.run([binary, "report", "--days", "30", "--from", server.conninfo(database)], cwd=directory,
                          capture_output=True)
    took = 1000 * (time.perf_counter() - start)
    if done.returncode != 0 or b"30 store days" not in done.stdout.split(b"\n", 1)[0]:
        raise RuntimeError(f"pos report --from failed: {done.stderr.decode(errors='replace')}")
    return took


def minimal_ms(server, database, script):
    start = time.perf_counter()
    server.psql(database, "-o", "/dev/null", "-f", script)
    return 1000 * (time.perf_counter() - start)


def add_server_report_figures(table, binary, scratch, quick, spread):
    """Measures the server report's figures and adds them to `table`."""
    sizes = (10000, 50000) if quick else (10000, 1000000)
    pairs = 2 if quick else 8
    server = Server()
    try:
        work = scratch.new()
        script = os.path.join(work, "minimal.sql")
        with open(script, "w") as f:
            f.write(MINIMAL_SQL)
        short, long = (filled_database(binary, server, work, size) for size in sizes)
        names = [f"{size:,}".replace(",", " ") for size in sizes]
        history = turns.in_turns(pairs, lambda: [report_ms(binary, server, long, work)],
                                 lambda: [report_ms(binary, server, short, work)])
        table.add(f"pos report --days 30 --from over {names[1]} sales", spread(history.took, " ms"),
                  f"the same 30 days over {names[0]} sales {spread(history.reference, ' ms')};"
                  f" {history.ratio_text()}", "the same within 20%, in turns", history.ratio(), 1.2)
        floor = turns.in_turns(pairs, lambda: [report_ms(binary, server, long, work)],
                               lambda: [minimal_ms(server, long, script)])
        table.add(f"pos report --days 30 --from over {names[1]} sales, against its SQL",
                  spread(floor.took, " ms"),
                  f"the minimal SQL of its figures in psql {spread(floor.reference, ' ms')}; {floor.ratio_text()}",
                  "at most 1.2 x reference, in turns", floor.ratio(), 1.2)
    finally:
        server.stop()
