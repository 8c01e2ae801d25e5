"""The owner's report's speed and memory, for figures.py's table.

A store of many sales is made for it directly: the real program makes the
store (its schema and migrations, its shop row) in a scratch shop, then SQL
fills it with sales as a till would have stamped them, at most 1300 a store
day (a day holds 1440 receipt codes), one in forty refunded the same day,
every day but the last settled. `pos report --days 30` is timed on it in
turns with the report's own three queries run alone by the sqlite3 command
on the same file (the same SQL text, the same bound values, in one read
transaction), and its peak resident memory is taken on that store and on a
small one.
"""
import datetime
import os
import sqlite3
import subprocess
import time

from turns import in_turns

PRICES = (1000, 1500, 3000, 500, 800, 1200, 2000)
PER_DAY = 1300
PRODUCTS = range(1, 8)


def product_sums(table):
    units = "".join(f", sum({table}.c{i})" for i in PRODUCTS)
    money = "".join(f", sum({table}.c{i} * {table}.p{i})" for i in PRODUCTS)
    return units + money


# The report's queries, as src/report.cpp runs them on a store.
DAYS_SQL = ("WITH RECURSIVE period(day_shown, n) AS ("
            " SELECT max(coalesce((SELECT max(day_key) FROM sale), 0),"
            " coalesce((SELECT max(day_key) FROM refund), 0)), 1"
            " UNION ALL"
            " SELECT max(coalesce((SELECT max(day_key) FROM sale WHERE day_key < period.day_shown), 0),"
            " coalesce((SELECT max(day_key) FROM refund WHERE day_key < period.day_shown), 0)), n + 1"
            " FROM period WHERE period.day_shown > 0 AND n < ?1)"
            " SELECT day_shown FROM period WHERE day_shown > 0")
SALES_SQL = ("SELECT day_key, count(*), sum(amount)" + product_sums("sale") +
             " FROM sale WHERE day_key BETWEEN ?1 AND ?2 GROUP BY day_key")
REFUNDS_SQL = ("SELECT refund.day_key, count(*), sum(sale.amount)" + product_sums("sale") +
               " FROM refund LEFT JOIN sale ON sale.code = refund.receipt"
               " WHERE refund.day_key BETWEEN ?1 AND ?2 GROUP BY refund.day_key")

# Units of each product on the m-th sale of day n: one to three snacks, the
# rest now and then, so that receipts differ.
UNITS = [f"1 + (n * 7 + m * 13) % 3"] + [f"((n * {p + 3} + m * {2 * p + 5}) % {p + 4}) / {p + 2}"
                                          for p in range(1, 7)]


def make_store(shop, sales, start_till):
    """Fills the store the real program made in `shop` with `sales` sales;
    returns the store's path."""
    start_till(shop).finish()
    path = os.path.join(shop, "timer/pos.db")
    days = (sales + PER_DAY - 1) // PER_DAY
    first = datetime.date(2024, 1, 1)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = DELETE")  # the fill in one plain transaction, not through the log
    db.execute("BEGIN")
    db.execute("CREATE TEMP TABLE filled(n INTEGER, y INTEGER, mo INTEGER, d INTEGER, key INTEGER, sales INTEGER,"
               " settlement INTEGER)")
    rows = []
    for n in range(days):
        day = first + datetime.timedelta(days=n)
        settled = n + 1 if n + 1 < days else None
        count = min(PER_DAY, sales - n * PER_DAY)
        rows.append((n, day.year, day.month, day.day, int(day.strftime("%Y%m%d")), count, settled))
        if settled:
            after = day + datetime.timedelta(days=1)
            db.execute("INSERT INTO settlement(id, year, month, day, hour, minute, second) VALUES(?,?,?,?,0,0,0)",
                       (settled, after.year, after.month, after.day))
    db.executemany("INSERT INTO filled VALUES(?,?,?,?,?,?,?)", rows)
    units = ", ".join(f"{expression} AS c{i}" for i, expression in zip(PRODUCTS, UNITS))
    amount = " + ".join(f"c{i} * {price}" for i, price in zip(PRODUCTS, PRICES))
    counts = ", ".join(f"c{i}" for i in PRODUCTS)
    prices = ", ".join(str(price) for price in PRICES)
    db.execute(f"""
        WITH RECURSIVE minute(m) AS (SELECT 0 UNION ALL SELECT m + 1 FROM minute WHERE m < {PER_DAY - 1}),
        receipt AS (SELECT n, y, mo, d, key, settlement, m, {units} FROM filled JOIN minute ON m < filled.sales)
        INSERT INTO sale(code, status, amount, money, change_given, year, month, day, hour, minute, second,
                         c1, c2, c3, c4, c5, c6, c7, p1, p2, p3, p4, p5, p6, p7, day_key, settlement)
        SELECT printf('%04d%02d%02d%02d%02d', y, mo, d, m / 60, m % 60), CASE WHEN m % 40 = 7 THEN '1' ELSE '0' END,
               {amount}, {amount} + 500, 500, y, mo, d, m / 60, m % 60, 0, {counts}, {prices}, key, settlement
        FROM receipt ORDER BY n, m""")
    # Each refunded receipt, a minute after its sale on the same store day.
    db.execute("""
        INSERT INTO refund(code, receipt, year, month, day, hour, minute, second, day_key, settlement)
        SELECT printf('%04d%02d%02d%02d%02d', year, month, day, (hour * 60 + minute + 1) / 60,
                      (hour * 60 + minute + 1) % 60), code, year, month, day, (hour * 60 + minute + 1) / 60,
               (hour * 60 + minute + 1) % 60, 0, day_key, settlement
        FROM sale WHERE status = '1' ORDER BY id""")
    db.execute("COMMIT")
    db.execute("PRAGMA journal_mode = WAL")  # as the till keeps it
    db.close()
    return path


def run(argv, cwd, stdin=None):
    """Runs argv in cwd to its end, `stdin` (a file's path) as its input;
    (seconds, its output)."""
    with open(stdin or os.devnull, "rb") as given:
        start = time.perf_counter()
        done = subprocess.run(argv, cwd=cwd, stdin=given, capture_output=True)
        took = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
    return took, done.stdout


def peak_memory(argv, cwd):
    """The peak resident memory (KiB) of argv run to its end. GNU time reads
    it: a child of this Python would count the interpreter's own pages,
    which a fork carries up to the exec."""
    out = os.path.join(cwd, "peak-memory")
    run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, cwd)
    with open(out) as f:
        return int(f.read().split()[-1])


def reference_script(path, days):
    """The report's queries for sqlite3, with the values the report binds."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    shown = [row[0] for row in db.execute(DAYS_SQL, (days,))]
    db.close()
    lines = ["BEGIN;", f".parameter set ?1 {days}", DAYS_SQL + ";"]
    if shown:
        lines += [f".parameter set ?1 {shown[-1]}", f".parameter set ?2 {shown[0]}", SALES_SQL + ";",
                  REFUNDS_SQL + ";"]
    return ("\n".join(lines + ["COMMIT;"]) + "\n").encode()


def csv_money(report_csv):
    """The sum of the CSV's sales and refunds columns."""
    lines = report_csv.decode().splitlines()[1:]
    return sum(int(cell) for line in lines for cell in line.rsplit(",", 2)[1:])


def report_speed(binary, scratch, quick, start_till):
    """The report of the last 30 days over a large store (ms, each run) in
    turns with the same queries in sqlite3 (ms); the report's peak resident
    memory (KiB) on a small store and on the large one; the two sizes."""
    sizes = (2_000, 20_000) if quick else (10_000, 1_000_000)
    pairs = 4 if quick else 16
    shops = [scratch.new(saved_clock="2026 06 10 08 00 00") for _ in sizes]
    paths = [make_store(shop, size, start_till) for shop, size in zip(shops, sizes)]
    report = [binary, "report", "--days", "30"]
    memory = [peak_memory(report, shop) for shop in shops]
    shop, path = shops[-1], paths[-1]
    script = os.path.join(shop, "report.sql")
    with open(script, "wb") as f:
        f.write(reference_script(path, 30))
    sqlite_argv = ["sqlite3", "-readonly", "-batch", "-csv", os.path.join("timer", "pos.db")]
    # The two compute the same: the amounts sold and refunded over the period.
    _, csv = run(report + ["--csv"], shop)
    _, rows = run(sqlite_argv, shop, script)
    money = sum(int(line.split(",")[2]) for line in rows.decode().splitlines()
                if line.count(",") == 2 + 2 * len(PRODUCTS))
    if csv_money(csv) != money:
        raise RuntimeError(f"the report's amounts {csv_money(csv)} are not the queries' {money}")
    turns = in_turns(pairs, lambda: [1000 * run(report, shop)[0]],
                     lambda: [1000 * run(sqlite_argv, shop, script)[0]])
    return turns, memory, sizes
