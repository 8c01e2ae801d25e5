"""The push's figures, each beside a reference measured in the same run.

A private PostgreSQL server is made for them (tests/pg_server.sh, the test
suite's own throwaway cluster: fsync off, so the figures are the program's
and the server's work, not the disk's), with the roles the README sets a
shop up with: an owner that makes the schema (`pos push --init`) and grants
the pushing rights to a group, and a till's role in that group, which every
push measured here runs as, so each of its rows passes the row-level
security policies. A till's store is made by starting
the terminal once and then adding the events straight to its log, in the
shapes the till logs them (sales of one to three lines, a refund in ten, a
settlement in a thousand), so a history of 100 000 events takes seconds.

  - events pushed per second into an empty server, against a bare COPY of
    the same rows (taken from the server after the push) into the same
    tables of another empty database, by the server's superuser, whom the
    policies do not hold: the push at least half as fast;
  - the push's peak resident memory at 10 000 and 100 000 events: the same
    within 10%, since only one batch is ever in memory;
  - a push of the same 100 000 again: under a second, since nothing is sent;
  - `pos push --watch` idle beside an idle terminal: no more CPU than the
    terminal's own clock.

Called from figures.py's main: add_push_figures(table, ...).
"""
import datetime
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import tempfile
import time

import turns

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_SCRIPT = os.path.join(ROOT, "tests", "pg_server.sh")
CATALOGUE = [("001", "snack", 1000), ("010", "ice-cream", 1500), ("011", "fruit", 3000), ("100", "water", 500),
             ("101", "ramen", 800), ("110", "drink", 1200), ("111", "coffee", 2000)]
TABLES = ["till", "event", "sale", "sale_line", "refund", "refund_line", "settlement", "stock_movement"]
# The roles of the README's set-up; the bench's own server holds no others.
OWNER, TILLS, TILL = "bench_owner", "bench_tills", "bench_till"


def body(fields):
    """The canonical text of an event: compact JSON, keys in the order given."""
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False)


def lines_of(items):
    return [{"code": CATALOGUE[i][0], "product": CATALOGUE[i][1], "price": CATALOGUE[i][2], "count": n}
            for i, n in items]


def stock_of(changes):
    return [{"code": CATALOGUE[i][0], "product": CATALOGUE[i][1], "change": n} for i, n in changes if n]


def add_events(store, count):
    """Appends `count` events to the log of the store at `store`, after what it holds."""
    db = sqlite3.connect(store, isolation_level=None)
    till = db.execute("SELECT till_id FROM till ORDER BY id DESC LIMIT 1").fetchone()[0]
    sequence = db.execute("SELECT coalesce(max(sequence), 0) FROM event WHERE till_id = ?", (till,)).fetchone()[0]
    start = datetime.datetime(2026, 12, 22, 9, 0)
    last_sale = None
    rows = []
    for i in range(count):
        when = start + datetime.timedelta(minutes=i)
        stamp = when.strftime("%Y-%m-%d %H:%M:%S")
        code = when.strftime("%Y%m%d%H%M")
        if i % 1000 == 999:
            kind = "settlement"
            text = body({"time": stamp, "closed_day": (when - datetime.timedelta(days=1)).strftime("%Y-%m-%d"),
                         "total_sales": 900000, "sale_count": 900, "total_refund": 90000, "refund_count": 90,
                         "stock": stock_of([(p, 15) for p in range(7)])})
        elif i % 10 == 9 and last_sale:
            kind = "refund"
            receipt, items, amount = last_sale
            text = body({"refund": code, "receipt": receipt, "time": stamp, "amount": amount,
                         "lines": lines_of(items), "stock": stock_of(items)})
            last_sale = None
        else:
            kind = "sale"
            items = [((i + k * 3) % 7, 1 + (i + k) % 3) for k in range(1 + i % 3)]
            amount = sum(CATALOGUE[p][2] * n for p, n in items)
            text = body({"receipt": code, "time": stamp, "amount": amount, "money": amount + 500, "change": 500,
                         "lines": lines_of(items), "stock": stock_of([(p, -n) for p, n in items])})
            last_sale = (code, items, amount)
        sequence += 1
        rows.append((till, sequence, kind, stamp, text))
        if len(rows) == 50000 or i + 1 == count:  # a million events are not held at once
            db.execute("BEGIN")
            db.executemany("INSERT INTO event(till_id, sequence, kind, store_time, body) VALUES(?, ?, ?, ?, ?)", rows)
            db.execute("COMMIT")
            rows = []
    db.close()


class Server:
    """A throwaway PostgreSQL cluster of the bench's own, and psql on it."""

    def __init__(self, shared_buffers=None):
        self.dir = tempfile.mkdtemp(prefix="bench-pg-")
        self.state = os.path.join(self.dir, "server.state")
        environment = dict(os.environ)
        if shared_buffers:
            environment["POS_PG_SHARED_BUFFERS"] = shared_buffers
        subprocess.run([SERVER_SCRIPT, "start", self.state], check=True, stdout=subprocess.DEVNULL, env=environment)
        settings = dict(line.strip().split("=", 1) for line in open(self.state) if "=" in line)
        self.socket, self.port, self.user = settings["socket"], settings["port"], settings["user"]
        self.made = 0
        self.psql("postgres", "-c", f"CREATE ROLE {OWNER} LOGIN", "-c", f"CREATE ROLE {TILLS} NOLOGIN",
                  "-c", f"CREATE ROLE {TILL} LOGIN IN ROLE {TILLS}")

    def conninfo(self, database, user=None):
        return f"host={self.socket} port={self.port} user={user or self.user} dbname={database}"

    def psql(self, database, *arguments, capture=False, user=None):
        result = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo(database, user),
                                 *arguments], check=True, capture_output=True, text=True)
        return result.stdout if capture else None

    def new_database(self):
        self.made += 1
        name = f"bench_{self.made}"
        self.psql("postgres", "-c", f"CREATE DATABASE {name}")
        return name

    def stop(self):
        subprocess.run([SERVER_SCRIPT, "stop", self.state], stdout=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def run_push(binary, shop, conninfo, *more):
    """Runs `pos push` in `shop`: its seconds and its peak resident memory
    (KiB). The memory is told by GNU time, whose child is forked from that
    small program: a child forked from this Python would count Python's
    pages too."""
    report = os.path.join(shop, ".peak-rss")
    start = time.perf_counter()
    ran = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, binary, "push", "--to", conninfo, *more],
                         cwd=shop, capture_output=True, text=True)
    took = time.perf_counter() - start
    if ran.returncode != 0:
        raise RuntimeError(f"pos push failed: {ran.stderr} {ran.stdout}")
    with open(report) as f:
        peak = int(f.read().split()[-1])
    os.unlink(report)
    return took, peak


class Databases:
    """Empty databases with the schema pos, made from a template: a
    database the owner made the schema in and granted the tills' group the
    pushing rights, as the README shows."""

    def __init__(self, binary, server, shop):
        self.server = server
        self.template = server.new_database()
        server.psql(self.template, "-c", f"GRANT CREATE ON DATABASE {self.template} TO {OWNER}")
        run_push(binary, shop, server.conninfo(self.template, OWNER), "--init")
        server.psql(self.template, "-c", f"GRANT USAGE ON SCHEMA pos TO {TILLS}",
                    "-c", f"GRANT SELECT, INSERT ON pos.till TO {TILLS}",
                    "-c", f"GRANT UPDATE (name, previous_till_id, last_push, last_sequence) ON pos.till TO {TILLS}",
                    "-c", f"GRANT INSERT ON {', '.join('pos.' + t for t in TABLES if t != 'till')} TO {TILLS}",
                    user=OWNER)

    def new(self):
        self.server.made += 1
        name = f"bench_{self.server.made}"
        self.server.psql("postgres", "-c", f"CREATE DATABASE {name} TEMPLATE {self.template}")
        return name

    def drop(self, name):
        """A database measured: a million events take some 2 GB."""
        self.server.psql("postgres", "-c", f"DROP DATABASE {name}")


def dump_rows(server, pushed, work):
    """Every row the push left in `pushed`, in files of COPY's text, and the
    script that copies them back in one transaction."""
    script = os.path.join(work, "copy.sql")
    with open(script, "w") as f:
        f.write("BEGIN;\n")
        for table in TABLES:
            rows = os.path.join(work, table + ".copy")
            server.psql(pushed, "-c", f"\\copy pos.{table} TO '{rows}'")
            f.write(f"\\copy pos.{table} FROM '{rows}'\n")
        f.write("COMMIT;\n")
    return script


def copy_reference(server, databases, script):
    """Seconds for a bare COPY, in one transaction, of the rows `script`
    copies (dump_rows) into the same tables of another empty database, by the
    superuser, whom the policies do not hold."""
    target = databases.new()
    start = time.perf_counter()
    server.psql(target, "-f", script)
    took = time.perf_counter() - start
    databases.drop(target)
    return took


def task_cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def watch_stopped_at_sigterm(binary, shop, server, databases):
    """Seconds from SIGTERM to the exit of a `pos push --watch` (its limit ten
    minutes away) whose first batch waits on a backend stopped with SIGSTOP:
    a lock held by a psql session of the bench's own catches the batch, its
    backend is stopped, and the lock let go, so only the stopped backend
    holds the watch."""
    database = databases.new()
    locker = subprocess.Popen(["psql", "-X", "-q", "-d", server.conninfo(database)], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    locker.stdin.write("BEGIN; LOCK TABLE pos.stock_movement IN SHARE MODE;\n")
    locker.stdin.flush()
    held = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
            " WHERE c.relname = 'stock_movement' AND l.mode = 'ShareLock' AND l.granted")
    deadline = time.monotonic() + 60
    while server.psql(database, "-t", "-A", "-c", held, capture=True).strip() != "1":
        if time.monotonic() > deadline:
            raise RuntimeError("the bench's lock was never taken")
        time.sleep(0.01)
    watch = subprocess.Popen([binary, "push", "--to", server.conninfo(database, TILL), "--watch", "--timeout", "600"],
                             cwd=shop, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    backend = 0
    try:
        waiting = ("SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND application_name = 'pos'"
                   " AND wait_event_type = 'Lock'")
        deadline = time.monotonic() + 60
        while not backend and time.monotonic() < deadline:
            found = server.psql(database, "-t", "-A", "-c", waiting, capture=True).split()
            backend = int(found[0]) if found else 0
            if not backend:
                time.sleep(0.01)
        if not backend:
            raise RuntimeError("the watch's batch never waited for the lock")
        os.kill(backend, signal.SIGSTOP)
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.flush()
        start = time.perf_counter()
        watch.send_signal(signal.SIGTERM)
        watch.wait(timeout=60)
        took = time.perf_counter() - start
        if watch.returncode != 0:
            raise RuntimeError(f"the watch ended with {watch.returncode}")
        return took
    finally:
        if backend:
            os.kill(backend, signal.SIGCONT)
        if watch.poll() is None:
            watch.kill()
            watch.wait()
        locker.stdin.close()
        locker.wait()


def push_in_turns(binary, server, databases, shop, events, role, pairs, work):
    """A push of the `events` of `shop` into an empty server as `role`, in
    turns with a bare COPY of the same rows (both orders, pair by pair):
    the push's and the COPY's events per second (turns.InTurns), and the
    push's peak memory."""
    pushed = databases.new()
    took, _ = run_push(binary, shop, server.conninfo(pushed, role))  # the rows the COPY takes
    script = dump_rows(server, pushed, work)
    databases.drop(pushed)
    memory = []

    def push():
        database = databases.new()
        took, rss = run_push(binary, shop, server.conninfo(database, role))
        memory.append(rss)
        databases.drop(database)
        return [events / took]

    def copy():
        return [events / copy_reference(server, databases, script)]

    return turns.in_turns(pairs, push, copy), memory


def add_push_figures(table, binary, scratch, quick, spread, start_till):
    """Measures the push's figures and adds them to `table`. `scratch` makes
    the shop directories, `start_till(binary, directory)` starts a terminal."""
    sizes = (2000,) if quick else (100000, 1000000)
    small = 200 if quick else 10000
    repeats = 1 if quick else 3
    server = Server()
    try:
        shops = {}
        for size in (1, small) + sizes:
            shop = scratch.new(saved_clock="2026 12 22 08 00 00")
            start_till(binary, shop).finish()  # the store, with its stock as event 1
            if size > 1:
                add_events(os.path.join(shop, "timer/pos.db"), size - 1)
            shops[size] = shop
        databases = Databases(binary, server, shops[1])
        work = scratch.new()

        memory_big = []
        for size in sizes:
            pairs = 1 if quick else 3
            counted = f"{size:,}".replace(",", " ")
            by_till, memory = push_in_turns(binary, server, databases, shops[size], size, TILL, pairs, work)
            by_owner, _ = push_in_turns(binary, server, databases, shops[size], size, OWNER, 1 if quick else 2, work)
            if size == sizes[0]:
                memory_big = memory
            table.add(f"push of {counted} events into an empty server as a till's role, events/s",
                      spread(by_till.took),
                      f"bare COPY of the same rows {spread(by_till.reference)}; {by_till.ratio_text()}",
                      "at least 0.8 x reference, in turns", 1 / by_till.ratio(), 1.25)
            table.add(f"push of {counted} events as the tables' owner (it copies), events/s", spread(by_owner.took),
                      f"bare COPY of the same rows {spread(by_owner.reference)}; {by_owner.ratio_text()}",
                      "-", None, None)

        big = sizes[0]
        database = databases.new()
        run_push(binary, shops[big], server.conninfo(database, TILL))
        again = [1000 * run_push(binary, shops[big], server.conninfo(database, TILL))[0] for _ in range(repeats)]
        memory_small = []
        for _ in range(repeats):
            small_database = databases.new()
            memory_small.append(run_push(binary, shops[small], server.conninfo(small_database, TILL))[1])
            databases.drop(small_database)
        low, high = statistics.median(memory_small), statistics.median(memory_big)
        growth = 100 * (high / low - 1)
        table.add(f"push's peak resident memory, {small} and {big} events",
                  f"{low / 1024:.1f} MiB and {high / 1024:.1f} MiB ({growth:+.1f}%)", "-", "the same within 10%",
                  abs(growth), 10)
        table.add(f"push of the same {big} events again", spread(again, " ms"), "- (nothing to send)",
                  "under 1000 ms", statistics.median(again), 1000, at_most=False)

        # SIGTERM to a watch whose batch waits on a backend that stopped.
        stopped = [1000 * watch_stopped_at_sigterm(binary, shops[small], server, databases) for _ in range(repeats)]
        table.add("SIGTERM to a watch whose batch waits on a stopped server, to exit", spread(stopped, " ms"),
                  "- (the server never answers)", "under 1000 ms", statistics.median(stopped), 1000, at_most=False)

        # The watch beside an idle terminal, on a store it has pushed.
        shop = shops[small]
        seconds = 1 if quick else 10
        till = start_till(binary, shop)
        watch = subprocess.Popen([binary, "push", "--to", server.conninfo(database, TILL), "--watch"], cwd=shop,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)  # its first push, nothing to send
            w0, t0, c0 = task_cpu_ns(watch.pid), till.cpu_ns(), time.monotonic()
            till.drain(seconds)
            w1, t1, c1 = task_cpu_ns(watch.pid), till.cpu_ns(), time.monotonic()
        finally:
            watch.terminate()
            watch.wait()
            till.finish()
        watching = 100 * (w1 - w0) / 1e9 / (c1 - c0)
        terminal = 100 * (t1 - t0) / 1e9 / (c1 - c0)
        table.add("pos push --watch idle, CPU", f"{watching:.4f}%", f"the terminal idle beside it {terminal:.4f}%",
                  "at most the terminal's", watching / terminal if terminal > 0 else 0, 1)
    finally:
        server.stop()
