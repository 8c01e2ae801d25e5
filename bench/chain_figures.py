"""A chain of tills in one server: their pushes at once, their watches
beside sales, and the owner's report over all of them.

The server is a throwaway PostgreSQL cluster of the chain's own
(tests/pg_server.sh, the test suite's own cluster, as the push's figures
start one: fsync off and synchronous_commit off, so the figures are the
program's and the server's work, not its disk's), with shared buffers of
512 MB, which hold the chain's day of rows (some 200 MB) as a chain's
server would: in the test suite's 32 MB, 15 pushes at once spent most of
their time evicting each other's pages (the slowest 4.1 times one push
alone, against 2.4 times in 512 MB; every push at once 52 000 events/s in
all against 73 000). Each
till's store is made as the bench makes large stores: the real terminal
started once (the store, its till id and its stock as event 1), then a day
of sales appended to its log in the till's shapes (push_figures.add_events:
one to three lines a sale, a refund in ten, a settlement).

  - as many tills' `pos push` started at once as the machine has cores,
    into an empty database: the slowest of them in turns with the same
    store pushed alone into another empty database (at most 3 times as
    long: each push has a core of its own, and the server's work is
    shared); then every till's push at once: the events per second in all
    against one push alone, and the slowest (at most 3 times one push alone
    for each round of pushes the cores take, ceil(tills / cores), since one
    push keeps a core of the server busy for most of its time); every event
    on the server once (each till's count of events and its newest sequence
    number against its store);
  - a `pos push --watch` in every till's shop while the bench's own writer
    commits sales to the stores, each at a known moment: the p99 from a
    sale's commit to its row in pos.sale on the server (under 2 s), the
    server's CPU (read from /proc for the server's processes) and the
    events per second. The stores grow by the bench's writer, not by real
    tills reading a pipe: the watch sees nothing of a till but its store,
    so a sale's commit is the moment to measure from, and the writer reads
    the clock as its commit returns, where a till's commit could only be
    guessed from its output; a hundred real tills would also add their
    clocks, sale files and fsyncs to the machine the server's figures are
    taken on, figures the terminal's own rows measure;
  - `pos report --days 30 --from` over every till, in turns with the same
    report over one till's server.

Every till pushes as a role of its own in the tills' group, as the
README's set-up makes them (till_conninfo() is the one place that says how
a till connects), so every statement passes the checks that hold a till's
role to its own ids; the owner's report reads as the superuser, whom they
do not hold.

Called from figures.py's main: add_chain_figures(table, ...).
"""
import datetime
import os
import random
import signal
import sqlite3
import statistics
import subprocess
import threading
import time

from push_figures import CATALOGUE, TILL, TILLS, Databases, Server, add_events, body, lines_of, stock_of
from turns import in_turns

SAVED_CLOCK = "2026 12 22 08 00 00"  # the day before add_events' first stamp
SALE_EVERY_SECONDS = 1.0  # the mean time between two sales at one till while the watches run
POLL_SECONDS = 0.05  # how often the bench asks the server for each till's newest sale
HEARTBEAT_SECONDS = 60  # a watch pushes this often with nothing new as well
CHAIN_SHARED_BUFFERS = "512MB"  # the server's buffers: the chain's day of rows fits


def till_role(till):
    """The role of till number `till` (from 0): one role a till, in the
    tills' group, as the README sets a shop up."""
    return f"{TILL}_{till}"


def make_till_roles(server, count):
    """A role that can log in for each of `count` tills, in the tills' group."""
    server.psql("postgres", *[argument for n in range(count)
                              for argument in ("-c", f"CREATE ROLE {till_role(n)} LOGIN IN ROLE {TILLS}")])


def till_conninfo(server, database, till):
    """How till number `till` (from 0) connects to `database`: as its own
    role, which row-level security holds to its own till ids."""
    return server.conninfo(database, till_role(till))


def events_for(sales):
    """The events add_events appends for a day of `sales` sales: a refund
    after every nine sales, a settlement as the thousandth event."""
    count = made = 0
    while made < sales:
        if count % 1000 != 999 and count % 10 != 9:
            made += 1
        count += 1
    return count


class Till:
    """A till's shop directory and what its store holds."""

    def __init__(self, shop):
        self.shop = shop
        self.store = os.path.join(shop, "timer/pos.db")
        self.read()

    def read(self):
        """The till's id, its events and newest sequence number, its sales."""
        db = sqlite3.connect(f"file:{self.store}?mode=ro", uri=True)
        self.till_id = db.execute("SELECT till_id FROM till ORDER BY id DESC LIMIT 1").fetchone()[0]
        self.events, self.newest = db.execute("SELECT count(*), max(sequence) FROM event WHERE till_id = ?",
                                              (self.till_id,)).fetchone()
        self.sales = db.execute("SELECT count(*) FROM event WHERE kind = 'sale'").fetchone()[0]
        db.close()


def make_tills(binary, scratch, count, sales, start_till):
    """`count` tills, each in a shop of its own with a store of its own
    (its own till id) holding a day of `sales` sales."""
    events = events_for(sales)
    tills = []
    for _ in range(count):
        shop = scratch.new(saved_clock=SAVED_CLOCK)
        start_till(binary, shop).finish()
        add_events(os.path.join(shop, "timer/pos.db"), events)
        tills.append(Till(shop))
    return tills


class Run:
    """A `pos push` started in a till's shop, and the moment it ended."""

    def __init__(self, argv, shop):
        self.started = time.perf_counter()
        self.process = subprocess.Popen(argv, cwd=shop, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.ended = None
        self.error = b""
        self.waiter = threading.Thread(target=self._wait)
        self.waiter.start()

    def _wait(self):
        _, self.error = self.process.communicate()
        self.ended = time.perf_counter()

    def join(self):
        self.waiter.join()
        if self.process.returncode != 0:
            raise RuntimeError(f"pos push failed: {(self.error or b'').decode(errors='replace')}")
        return self.ended - self.started


def push_all(binary, server, database, tills):
    """Every till's `pos push` started at once; the seconds from the first
    start to the last end, each push's own seconds, and the seconds from
    the first start to the last."""
    runs = [Run([binary, "push", "--to", till_conninfo(server, database, n)], till.shop)
            for n, till in enumerate(tills)]
    took = [run.join() for run in runs]
    return max(run.ended for run in runs) - runs[0].started, took, runs[-1].started - runs[0].started


def query(server, database, sql):
    """Rows of `sql` on `database`, each a list of its cells as text."""
    out = server.psql(database, "-A", "-t", "-F", "\t", "-c", sql, capture=True)
    return [line.split("\t") for line in out.splitlines() if line]


def events_wrong(server, database, tills):
    """The tills whose events on the server are not their store's, each
    once: their count and their newest sequence number (the primary key
    holds each number once), and the rows of till ids no till has."""
    held = {row[0]: (int(row[1]), int(row[2]))
            for row in query(server, database, "SELECT till_id, count(*), max(sequence) FROM pos.event GROUP BY 1")}
    wrong = sum(1 for till in tills if held.pop(till.till_id, None) != (till.events, till.newest))
    return wrong + len(held)


class Poller:
    """One psql session on the server, asked again and again for each
    till's newest sale on it."""

    NEWEST = ("SELECT t.till_id, coalesce((SELECT max(s.sequence) FROM pos.sale s WHERE s.till_id = t.till_id), 0)"
              " FROM pos.till t;")

    def __init__(self, server, database):
        self.psql = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                                      "-d", server.conninfo(database)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.backend = int(self.ask("SELECT pg_backend_pid();")[0][0])

    def ask(self, sql):
        self.psql.stdin.write(sql + "\n\\echo .\n")
        self.psql.stdin.flush()
        rows = []
        for line in self.psql.stdout:
            if line == ".\n":
                return rows
            rows.append(line.rstrip("\n").split("\t"))
        raise RuntimeError("psql ended")

    def newest(self):
        return {till: int(sequence) for till, sequence in self.ask(self.NEWEST)}

    def close(self):
        self.psql.stdin.close()
        self.psql.wait()


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()  # after the command's name, which may hold spaces


class ServerCPU:
    """CPU seconds of the server's processes: the postmaster's own and its
    ended children's (which it has waited for), and those of its children
    running now."""

    def __init__(self, backend):
        self.postmaster = int(stat_fields(backend)[1])
        self.tick = os.sysconf("SC_CLK_TCK")

    def seconds(self):
        ticks = 0
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                fields = stat_fields(name)
            except OSError:  # ended meanwhile
                continue
            if int(name) == self.postmaster:
                ticks += sum(int(f) for f in fields[11:15])  # utime, stime, cutime, cstime
            elif int(fields[1]) == self.postmaster:
                ticks += int(fields[11]) + int(fields[12])
        return ticks / self.tick


def process_cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SaleWriter:
    """Sales appended to a till's log as its payments log them (the shape
    of add_events' sales, the next sequence number, a minute after the
    newest stamp), each committed in a transaction of its own, as the till
    keeps its store: write-ahead log, synchronous FULL."""

    def __init__(self, till):
        self.db = sqlite3.connect(till.store, isolation_level=None, check_same_thread=False)  # the writer's thread
        self.db.execute("PRAGMA synchronous = FULL")
        self.till_id = till.till_id
        self.sequence, newest = self.db.execute("SELECT max(sequence), max(store_time) FROM event WHERE till_id = ?",
                                                (self.till_id,)).fetchone()
        self.when = datetime.datetime.strptime(newest, "%Y-%m-%d %H:%M:%S")

    def commit(self):
        """Commits the next sale; its sequence number."""
        self.sequence += 1
        self.when += datetime.timedelta(minutes=1)
        i = self.sequence
        items = [((i + k * 3) % 7, 1 + (i + k) % 3) for k in range(1 + i % 3)]
        amount = sum(CATALOGUE[p][2] * n for p, n in items)
        stamp = self.when.strftime("%Y-%m-%d %H:%M:%S")
        text = body({"receipt": self.when.strftime("%Y%m%d%H%M"), "time": stamp, "amount": amount,
                     "money": amount + 500, "change": 500, "lines": lines_of(items),
                     "stock": stock_of([(p, -n) for p, n in items])})
        self.db.execute("BEGIN IMMEDIATE")
        self.db.execute("INSERT INTO event(till_id, sequence, kind, store_time, body) VALUES(?, ?, 'sale', ?, ?)",
                        (self.till_id, self.sequence, stamp, text))
        self.db.execute("COMMIT")
        return self.sequence

    def close(self):
        self.db.close()


def wait_until(done, seconds, what):
    give_up = time.monotonic() + seconds
    while not done():
        if time.monotonic() > give_up:
            raise RuntimeError(what)
        time.sleep(0.05)


def watch_figures(binary, server, database, tills, seconds):
    """A `pos push --watch` in every till's shop while sales are committed
    to the stores, each till's a sale every SALE_EVERY_SECONDS on average
    (at random moments, as customers come) for `seconds`. Returns each
    sale's seconds from its commit to its row on the server, the server's
    CPU seconds and the watches' while the sales were made, the seconds
    they were made over, and the sales."""
    watches = []
    writers = [SaleWriter(till) for till in tills]
    poller = None
    try:
        for n, till in enumerate(tills):
            out = open(os.path.join(till.shop, "watch.out"), "wb")
            err = open(os.path.join(till.shop, "watch.err"), "wb")
            watches.append(subprocess.Popen([binary, "push", "--to", till_conninfo(server, database, n), "--watch"],
                                            cwd=till.shop, stdout=out, stderr=err))
            out.close()
            err.close()

        def started():  # each watch's first push done: it printed its status line
            for watch, till in zip(watches, tills):
                if watch.poll() is not None:
                    raise RuntimeError("pos push --watch ended: " + open(os.path.join(till.shop, "watch.err")).read())
            return all(b"\ntill " in b"\n" + open(os.path.join(till.shop, "watch.out"), "rb").read() for till in tills)

        wait_until(started, 120, "the watches did not make their first push")

        poller = Poller(server, database)
        cpu = ServerCPU(poller.backend)
        rng = random.Random(27)
        schedule = []
        for n in range(len(tills)):
            moment = rng.expovariate(1 / SALE_EVERY_SECONDS)
            while moment < seconds:
                schedule.append((moment, n))
                moment += rng.expovariate(1 / SALE_EVERY_SECONDS)
        schedule.sort()
        committed = {}  # (till id, sequence): the moment its commit returned
        lock = threading.Lock()

        failed = []

        def write():
            try:
                begin = time.monotonic()
                for moment, n in schedule:
                    delay = begin + moment - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    sequence = writers[n].commit()
                    now = time.monotonic()
                    with lock:
                        committed[(writers[n].till_id, sequence)] = now
            except Exception as error:  # told by the measuring thread
                failed.append(error)

        seen = poller.newest()
        arrived = {}  # (till id, sequence): the end of the first poll that found it
        server0, watches0 = cpu.seconds(), sum(process_cpu_seconds(w.pid) for w in watches)
        poller0 = process_cpu_seconds(poller.backend)
        first = time.monotonic()
        writer = threading.Thread(target=write)
        writer.start()
        took = None
        while True:
            newest = poller.newest()
            now = time.monotonic()
            for till_id, sequence in newest.items():
                for s in range(seen.get(till_id, 0) + 1, sequence + 1):
                    arrived[(till_id, s)] = now
                seen[till_id] = max(seen.get(till_id, 0), sequence)
            if took is None and not writer.is_alive():
                if failed:
                    raise RuntimeError(f"the bench's sales could not be committed: {failed[0]}")
                # The CPU over the time the sales were made; the poller's own
                # backend is the bench's work, not the pushes'.
                took = now - first
                server_cpu = cpu.seconds() - server0 - (process_cpu_seconds(poller.backend) - poller0)
                watch_cpu = sum(process_cpu_seconds(w.pid) for w in watches) - watches0
                # A sale a watch did not see go in waits for its till's next
                # commit or for the watch's push once a minute: twice that.
                give_up = now + 2 * HEARTBEAT_SECONDS
            if took is not None:
                if all(key in arrived for key in committed):
                    break
                if now > give_up:
                    raise RuntimeError(f"{sum(k not in arrived for k in committed)} sales never reached the server")
            time.sleep(POLL_SECONDS)
        writer.join()
        latency = [arrived[key] - moment for key, moment in committed.items()]
        return latency, server_cpu, watch_cpu, took, len(committed)
    finally:
        if poller is not None:
            poller.close()
        for watch in watches:
            watch.send_signal(signal.SIGTERM)
        for watch in watches:
            try:
                watch.wait(30)
            except subprocess.TimeoutExpired:
                watch.kill()
                watch.wait()
        for writer in writers:
            writer.close()


def report_seconds(binary, server, database, directory, tills):
    """`pos report --days 30 --from` the database, run in `directory`."""
    start = time.perf_counter()
    done = subprocess.run([binary, "report", "--days", "30", "--from", server.conninfo(database)], cwd=directory,
                          capture_output=True)
    took = time.perf_counter() - start
    source = done.stdout.split(b"\n", 1)[0]
    if done.returncode != 0 or f", {tills} till".encode() not in source:
        raise RuntimeError(f"pos report --from failed: {done.stderr.decode(errors='replace')} {source!r}")
    return took


def table_sizes(server, database):
    """Bytes of each table of the schema pos on the server, its indexes included."""
    rows = query(server, database, "SELECT c.relname, pg_total_relation_size(c.oid) FROM pg_class c"
                                   " JOIN pg_namespace n ON n.oid = c.relnamespace"
                                   " WHERE n.nspname = 'pos' AND c.relkind = 'r'")
    return {name: int(size) for name, size in rows}


def add_chain_figures(table, binary, scratch, quick, spread, start_till):
    """Measures the chain's figures and adds them to `table`. `scratch`
    makes the shop directories, `start_till(binary, directory)` starts a
    terminal."""
    count = 5 if quick else 100
    sales = 100 if quick else 1000
    pairs = 2 if quick else 4
    alone_pushes = 2 if quick else 3
    watch_seconds = 4 if quick else 60
    server = Server(shared_buffers=CHAIN_SHARED_BUFFERS)
    try:
        tills = make_tills(binary, scratch, count, sales, start_till)
        make_till_roles(server, count)
        cores = min(os.cpu_count() or 1, count)
        spare = scratch.new(saved_clock=SAVED_CLOCK)  # a store of its stock alone, for the empty databases' schema
        start_till(binary, spare).finish()
        databases = Databases(binary, server, spare)
        events = sum(till.events for till in tills)

        rates, alone_rates, wrong, chain, alone, spawned = [], [], [], [], [], []
        slowest = {}

        def at_once():
            database = databases.new()
            took, each, starting = push_all(binary, server, database, tills)
            rates.append(events / took)
            spawned.append(starting)
            wrong.append(events_wrong(server, database, tills))
            slowest["till"] = tills[max(range(count), key=lambda n: each[n])]
            chain.append(database)
            return [1000 * max(each)]

        def by_itself():
            till = slowest["till"]
            took = []
            for _ in range(alone_pushes):
                database = databases.new()
                seconds = push_all(binary, server, database, [till])[0]
                took.append(1000 * seconds)
                alone_rates.append(till.events / seconds)
                alone.append(database)
            return took

        def core_each():
            database = databases.new()
            took, each, starting = push_all(binary, server, database, tills[:cores])
            wrong.append(events_wrong(server, database, tills[:cores]))
            slowest["till"] = tills[max(range(cores), key=lambda n: each[n])]
            return [1000 * max(each)]

        one_a_core = in_turns(pairs, core_each, by_itself)
        table.add(f"chain: the slowest of {cores} pushes at once, one a core of the machine",
                  spread(one_a_core.took, " ms"),
                  f"the same store pushed alone {spread(one_a_core.reference, ' ms')}; {one_a_core.ratio_text()}",
                  "at most 3 x reference", one_a_core.ratio(), 3)
        pushes = in_turns(pairs, at_once, by_itself)
        per_till = round(events / count)
        rounds = -(-count // cores)
        together = statistics.median(rates) / statistics.median(alone_rates)
        table.add(f"chain: {count} tills' pushes at once, {per_till} events each, events/s in all",
                  f"{spread(rates)}, all started within {1000 * max(spawned):.0f} ms",
                  f"one till's push alone {spread(alone_rates)}; x{together:.2f}", "-", 0, None)
        table.add(f"chain: the slowest of the {count} pushes at once", spread(pushes.took, " ms"),
                  f"the same store pushed alone {spread(pushes.reference, ' ms')}; {pushes.ratio_text()}",
                  f"at most 3 x {rounds} x reference ({rounds} round{'s' if rounds > 1 else ''} of {cores})", pushes.ratio() / rounds, 3)

        database = chain[-1]
        latency, server_cpu, watch_cpu, took, paid = watch_figures(binary, server, database, tills, watch_seconds)
        for till in tills:
            till.read()
        wrong.append(events_wrong(server, database, tills))
        table.add(f"chain: every event on the server once, {events} events and the watches' {paid}",
                  f"{max(wrong)} tills wrong, after {len(wrong) - 1} pushes at once and the watches",
                  "- (each till's count and newest sequence)", "0", max(wrong), 0)
        ms = [1000 * seconds for seconds in latency]
        table.add(f"chain: {count} watches beside {count} tills selling, a paid sale to its row on the server",
                  f"p99 {percentile99(ms):.0f} ms, median {statistics.median(ms):.0f} ms, max {max(ms):.0f} ms, "
                  f"{sum(m > 2000 for m in ms)} of {paid} sales over 2 s",
                  f"- (a watch looks every 1000 ms; polled every {1000 * POLL_SECONDS:.0f} ms)", "p99 under 2 s",
                  percentile99(ms), 2000, at_most=False)
        table.add(f"chain: the server's CPU beside the {count} watches",
                  f"{100 * server_cpu / took:.1f}% of one core, {1000 * server_cpu / paid:.2f} ms a sale",
                  f"the {count} watches {100 * watch_cpu / took:.1f}%", "-", 0, None)
        table.add(f"chain: events/s beside the {count} watches", f"{paid / took:.1f}",
                  f"a sale every {SALE_EVERY_SECONDS:g} s at each till on average, over {took:.0f} s", "-", 0,
                  None)

        work = scratch.new()
        report = in_turns(pairs, lambda: [1000 * report_seconds(binary, server, database, work, count)],
                          lambda: [1000 * report_seconds(binary, server, alone[-1], work, 1)])
        sold = sum(till.sales for till in tills)
        table.add(f"chain: pos report --days 30 --from over {count} tills, {sold} sales",
                  spread(report.took, " ms"), f"over one till's server {spread(report.reference, ' ms')}; "
                  f"{report.ratio_text()}", "-", 0, None)
        sizes = table_sizes(server, database)
        size = sum(sizes.values())
        largest = sorted(sizes, key=sizes.get, reverse=True)[:3]
        table.add(f"chain: the server's tables per event, {events + paid} events",
                  f"{size / (events + paid):.0f} B",
                  f"{size / 2 ** 20:.0f} MiB in all, " + ", ".join(f"pos.{name} {100 * sizes[name] / size:.0f}%"
                                                                  for name in largest), "-", 0, None)
    finally:
        server.stop()


def percentile99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]
