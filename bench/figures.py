#!/usr/bin/env python3
"""The terminal's speed figures, each beside a reference measured in the same run.

Runs the given binary in pseudo-terminals of 24 x 145 in scratch directories
made beside the working directory (so on its file system, never a tmpfs), and
prints one table: each figure's median and spread (min-max) over its repeats,
its reference, its target and a verdict. A figure beside a reference is
taken in turns with it (turns.py: A B, B A, ... in one run), and its ratio
is the median of the pairs' ratios, shown with their spread. The store
clock's ticks are watched in the running program's memory (its `pos`), read
through /proc/PID/mem.

  figures.py --binary PATH            the full table (about ten minutes)
  figures.py --binary PATH --quick    every figure, briefly (a few seconds)

The full run exits with status 1 when a figure is above 1.5 times its
target; the quick run only when a figure could not be measured.
"""
import argparse
import fcntl
import glob
import os
import pty
import select
import shutil
import signal
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

import report_figures
from turns import in_turns

PROMPT = b"\x1b[19;2fcommand: "
MENU = b"TERMINATE[3]"
# A terminal whose reader left its output waiting half a second draws its
# whole screen again once it can, the cursor put back last: at the menu,
# at the end of the prompt, after the prompt's text among the cells.
PROMPT_TEXT = b"\x1b[19;2fcommand:"
BACK_AT_PROMPT = b"\x1b[19;11f"
BUSY_LOOP = "while True: pass"
POLL_LOOP = "import time\nwhile True: time.time()"
SALE = b"0\n001\nquit\ny\n1000\n"
LEDGER_END = b"\n[refund record]\n"  # the end of the day's sale list while nothing was refunded


# ---- the program in a pseudo-terminal ---------------------------------------------

class Session:
    """One run of a program in a pseudo-terminal, in `directory`."""

    def __init__(self, argv, directory):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(directory)
            os.execv(argv[0], argv)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 145, 0, 0))
        self.out = bytearray()
        self.directory = directory
        self.status = None

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 1 << 16)
        except OSError:
            return False
        self.out += chunk
        return bool(chunk)

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(end - time.monotonic())

    def wait_for(self, done, seconds=30):
        """Reads until done(output) holds; raises when it does not in time."""
        end = time.monotonic() + seconds
        while not done(self.out):
            if time.monotonic() > end:
                raise RuntimeError("the terminal did not answer: ..." + repr(bytes(self.out[-200:])))
            self.pump(0.05)

    def answer(self, typed, marker=PROMPT, contains=None):
        """Types `typed`, reads until the output ends with `marker` (holding
        `contains`), and returns the seconds it took and the bytes."""
        self.out.clear()
        start = time.perf_counter()
        os.write(self.fd, typed)
        ends = at_prompt if marker == PROMPT else (lambda out: out.endswith(marker))
        self.wait_for(lambda out: ends(out) and (contains is None or contains in out))
        return time.perf_counter() - start, bytes(self.out)

    def menu(self, typed):
        return self.answer(typed, PROMPT, MENU)

    def tasks(self):
        return glob.glob(f"/proc/{self.pid}/task/*")

    def cpu_ns(self):
        return sum(int(open(f"{t}/schedstat").read().split()[0]) for t in self.tasks())

    def wakeups(self):
        total = 0
        for t in self.tasks():
            for line in open(f"{t}/status"):
                if line.startswith("voluntary_ctxt_switches"):
                    total += int(line.split()[1])
        return total

    def rss_kib(self):
        for line in open(f"/proc/{self.pid}/status"):
            if line.startswith("VmRSS"):
                return int(line.split()[1])
        return 0

    def exited(self):
        if self.status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
        return self.status is not None

    def finish(self, typed=b"3\n", seconds=30):
        """Types `typed` and returns the seconds until the process has ended."""
        start = time.perf_counter()
        os.write(self.fd, typed)
        end = time.monotonic() + seconds
        while not self.exited():
            if time.monotonic() > end:
                self.kill()
                raise RuntimeError("the terminal did not end")
            self.pump(0)
        took = time.perf_counter() - start
        os.close(self.fd)
        return took

    def kill(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -9


class StoreClock:
    """The store clock `pos` of a running terminal, read from its memory."""

    def __init__(self, binary, pid):
        symbols = subprocess.run(["nm", binary], capture_output=True, text=True, check=True).stdout
        offset = next(int(line.split()[0], 16) for line in symbols.splitlines()
                      if line.split()[-1:] == ["pos"] and line.split()[1] in "BbDd")
        base = None
        real = os.path.realpath(binary)
        give_up = time.monotonic() + 10
        while base is None:  # right after the fork the program may not be mapped yet
            for line in open(f"/proc/{pid}/maps"):
                fields = line.split()
                if len(fields) >= 6 and os.path.realpath(fields[5]) == real and int(fields[2], 16) == 0:
                    base = int(fields[0].split("-")[0], 16)
                    break
            if base is None and time.monotonic() > give_up:
                raise RuntimeError("the program is not mapped")
        elf_type = open(binary, "rb").read(18)[16]
        self.address = offset + (base if elf_type == 3 else 0)  # 3: a position-independent executable
        self.mem = os.open(f"/proc/{pid}/mem", os.O_RDONLY)

    def read(self):
        """(year, month, day, hour, minute, second): two reads that agree, as
        the clock thread changes the fields one after another (a read between
        an hour's change and its minute's would be an hour ahead)."""
        last = None
        while True:
            now = struct.unpack("6i", os.pread(self.mem, 24, self.address))
            if now == last:
                return now
            last = now

    def minutes(self):
        y, mo, d, h, mi, _ = self.read()
        return ((y * 13 + mo) * 32 + d) * 1440 + h * 60 + mi

    def close(self):
        os.close(self.mem)


# ---- scratch directories and shop files ----------------------------------------------

class Scratch:
    def __init__(self, parent):
        self.parent = parent
        self.made = []

    def new(self, saved_clock=None, inventory=None):
        directory = tempfile.mkdtemp(prefix="bench-", dir=self.parent)
        self.made.append(directory)
        os.mkdir(os.path.join(directory, "timer"))
        if saved_clock:
            write_plain(os.path.join(directory, "timer/saveTime.txt"), saved_clock.encode())
        if inventory is not None:
            write_plain(os.path.join(directory, "timer/inventory.txt"), ("%d\t" % inventory * 7).encode())
        return directory

    def remove(self):
        for directory in self.made:
            shutil.rmtree(directory, ignore_errors=True)


def write_plain(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_whole(path, data):
    """A file written as the terminal writes one: a temporary, synced, renamed, the directory synced."""
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(temporary, path)
    directory = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(directory)
    os.close(directory)


def newest(directory, pattern):
    names = sorted(glob.glob(os.path.join(directory, pattern)), key=os.path.getmtime)
    return names[-1] if names else None


def read(path):
    with open(path, "rb") as f:
        return f.read()


class StoreCommit:
    """One commit to a copy of the shop's database as a paid sale makes one:
    a row like the newest sale's (under a code of its own) with its indexes,
    an event like the newest one in the log (under the next sequence), and
    the shop's row updated."""

    def __init__(self, shop, directory):
        source = os.path.join(shop, "timer/pos.db")
        self.db = None
        self.made = 0
        if os.path.exists(source):
            # Copied through SQLite, so the copy is the store as it stands
            # also while the till runs beside it (its log included).
            target = os.path.join(directory, "pos.db")
            given = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
            self.db = sqlite3.connect(target, isolation_level=None)
            given.backup(self.db)
            given.close()
            self.db.execute("PRAGMA journal_mode = WAL")  # as the till keeps it
            columns = [row[1] for row in self.db.execute("PRAGMA table_info(sale)") if row[1] != "id"]
            chosen = ", ".join("?" if c == "code" else c for c in columns)
            self.insert = (f"INSERT INTO sale({', '.join(columns)}) SELECT {chosen} FROM sale"
                           " WHERE id = (SELECT max(id) FROM sale)")
            self.event = self.db.execute("SELECT till_id, sequence, kind, store_time, body FROM event"
                                         " ORDER BY sequence DESC LIMIT 1").fetchone()

    def commit(self, body):
        if self.db is not None:
            self.made += 1
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute(self.insert, ("9%011d%d" % (self.made, len(body)),))
            if self.event is not None:
                till, sequence, kind, store_time, logged = self.event
                self.db.execute("INSERT INTO event(till_id, sequence, kind, store_time, body) VALUES(?, ?, ?, ?, ?)",
                                (till, sequence + self.made, kind, store_time, logged))
            self.db.execute("UPDATE shop SET total_sales = total_sales WHERE id = 1")
            self.db.execute("COMMIT")

    def close(self):
        if self.db is not None:
            self.db.close()


def busy(count, code=BUSY_LOOP):
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]


def stop(processes):
    for p in processes:
        p.kill()
        p.wait()


def task_cpu_ns(pid):
    return sum(int(open(f"{t}/schedstat").read().split()[0]) for t in glob.glob(f"/proc/{pid}/task/*"))


# ---- the figures ----------------------------------------------------------------------

def at_prompt(out):
    """Whether `out` ends at the command prompt: the prompt just written, or
    the screen drawn again with the cursor back at the prompt."""
    return out.endswith(PROMPT) or (PROMPT_TEXT in out and out.endswith(BACK_AT_PROMPT))


def at_menu(out):
    return MENU in out and at_prompt(out)


def start(binary, directory):
    session = Session([binary], directory)
    session.wait_for(at_menu)
    return session


def idle_figures(binary, scratch, seconds, repeats):
    """CPU (percent of one core) and wake-ups per second idle at the menu,
    and a thread polling the clock without sleep over the same windows."""
    session = start(binary, scratch.new(saved_clock="2026 06 10 08 00 00"))
    cpu, wakes, reference = [], [], []
    for _ in range(repeats):
        poller = busy(1, POLL_LOOP)[0]
        time.sleep(0.2)
        c0, w0, r0, t0 = session.cpu_ns(), session.wakeups(), task_cpu_ns(poller.pid), time.monotonic()
        session.drain(seconds)
        c1, w1, r1, t1 = session.cpu_ns(), session.wakeups(), task_cpu_ns(poller.pid), time.monotonic()
        stop([poller])
        cpu.append(100 * (c1 - c0) / 1e9 / (t1 - t0))
        wakes.append((w1 - w0) / (t1 - t0))
        reference.append(100 * (r1 - r0) / 1e9 / (t1 - t0))
    session.finish()
    return cpu, wakes, reference


def start_anchored(binary, directory):
    """Starts the terminal a tenth of a second into a wall-clock second, so
    its clock thread takes its first reading inside that second: the k-th
    tick then belongs to the k-th change of the second after it. Returns
    the session, its store clock and that second (time since the epoch)."""
    for _ in range(5):
        time.sleep(1.1 - time.time() % 1)
        anchor = int(time.time())
        session = Session([binary], directory)
        clock = StoreClock(binary, session.pid)
        while clock.read()[0] == 0:  # until the saved clock is loaded
            session.pump(0)
        if int(time.time()) == anchor:
            return session, clock, anchor
        clock.close()
        session.kill()
    raise RuntimeError("the terminal takes more than a second to start")


def tick_lateness(binary, scratch, seconds, busy_cores):
    """Milliseconds from each change of the wall-clock second to its tick of
    the store clock (the k-th tick belongs to the k-th change), and the
    changes that got no tick."""
    load = busy(busy_cores)
    try:
        session, clock, anchor = start_anchored(binary, scratch.new(saved_clock="2026 06 10 08 00 00"))
        ticks = []
        last = clock.minutes()
        end = anchor + seconds + 0.9
        next_pump = 0
        while True:
            now = time.time()
            minutes = clock.minutes()
            if minutes != last:
                ticks += [now] * ((minutes - last) // 8)
                last = minutes
            if now > end:
                break
            if now > next_pump:  # keep the screen's output flowing
                session.pump(0)
                next_pump = now + 0.01
    finally:
        stop(load)
    clock.close()
    session.finish()
    late = [1000 * (t - (anchor + k)) for k, t in enumerate(ticks[:seconds], start=1)]
    missed = max(seconds - len(ticks), 0)
    extra = max(len(ticks) - seconds, 0)
    return late, missed, extra


def settle_and_leave(binary, scratch):
    """One run of the idle settlement and TERMINATE: the terminal started
    twelve store minutes before midnight; the change of the second that
    changed the store day to the settle file (ms), and TERMINATE to the end
    of the process (ms). Returns them, the shop and a copy of its store as
    it stood before TERMINATE."""
    shop = scratch.new(saved_clock="2026 06 10 23 48 00")
    session, clock, anchor = start_anchored(binary, shop)
    clock.close()
    report = os.path.join(shop, "settle_20260611.txt")
    give_up = time.monotonic() + 10
    next_pump = 0
    while not os.path.exists(report):  # the second tick changes the day
        if time.monotonic() > give_up:
            raise RuntimeError("the day was not settled")
        if time.monotonic() > next_pump:  # keep the screen's output flowing
            session.pump(0)
            next_pump = time.monotonic() + 0.01
    settle = 1000 * (time.time() - (anchor + 2))
    session.wait_for(at_menu)
    session.drain(0.2)
    # The store as it stands before TERMINATE, its log included: closing
    # it checkpoints the log, as the terminal's closing does.
    copy = scratch.new()
    for name in ("timer/pos.db", "timer/pos.db-wal"):
        if os.path.exists(os.path.join(shop, name)):
            shutil.copy(os.path.join(shop, name), os.path.join(copy, name))
    leave = 1000 * session.finish()
    return settle, leave, shop, copy


def settlement_and_exit(binary, scratch, pairs):
    """Idle settlement (ms) and TERMINATE to exit (ms), in turns with their
    reference doing the same file work: the settlement's files and store
    commit, and a program that writes the same two files, closes the same
    store and exits. The reference takes the files of the newest run."""
    runs = []

    def terminal():
        settle, leave, shop, copy = settle_and_leave(binary, scratch)
        runs.append((shop, copy))
        return [settle], [leave]

    def file_work():
        shop, copy = runs[-1]
        work = scratch.new()
        report = os.path.join(shop, "settle_20260611.txt")
        files = [report, newest(shop, "*_product.txt"), newest(shop, "*_sale_management.txt")]
        store = StoreCommit(shop, work)
        start_ref = time.perf_counter()
        for path in files:
            write_whole(os.path.join(work, os.path.basename(path)), read(path))
        store.commit(read(report))
        settle = 1000 * (time.perf_counter() - start_ref)
        store.close()
        leave = 1000 * exit_reference(shop, work, os.path.join(copy, "timer/pos.db"))
        return [settle], [leave]

    return in_turns(pairs, terminal, file_work)


def signal_exit(binary, scratch, typed):
    """A shutdown signal 0.3 s after `typed` was written to a terminal at its
    menu, to the end of the process (ms), and the sales paid after it."""
    shop = scratch.new(saved_clock="2026 06 10 08 00 00")
    session = start(binary, shop)
    if typed:
        os.write(session.fd, typed)
    session.drain(0.3)
    paid = len(glob.glob(os.path.join(shop, "sale_*.txt")))
    start_signal = time.perf_counter()
    os.kill(session.pid, signal.SIGINT)
    session.finish(b"", 30)
    took = 1000 * (time.perf_counter() - start_signal)
    return took, len(glob.glob(os.path.join(shop, "sale_*.txt"))) - paid


def signal_exits(binary, scratch, pairs):
    """A shutdown signal 0.3 s after 100 sales were typed at once (a scanner
    or a paste), to the end of the process (ms), in turns with the same
    signal at an idle menu. Returns them and the sales paid after the signal."""
    late = []

    def queued():
        took, paid = signal_exit(binary, scratch, SALE * 100)
        late.append(paid)
        return [took]

    turns = in_turns(pairs, queued, lambda: [signal_exit(binary, scratch, b"")[0]])
    return turns, late


EXIT_REFERENCE = r"""
import os, sqlite3, sys
work, shop, db = sys.argv[1], sys.argv[2], sys.argv[3]
files = [(name, open(os.path.join(shop, name), "rb").read()) for name in ("timer/inventory.txt", "timer/saveTime.txt")]
store = sqlite3.connect(db) if os.path.exists(db) else None
if store is not None:
    store.execute("SELECT count(*) FROM sqlite_master").fetchall()  # opened, its log read
os.read(0, 1)
for name, data in files:
    path = os.path.join(work, os.path.basename(name))
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    os.write(fd, data); os.fsync(fd); os.close(fd)
    os.rename(path + ".tmp", path)
    d = os.open(work, os.O_RDONLY | os.O_DIRECTORY); os.fsync(d); os.close(d)
if store is not None:
    store.close()
os._exit(0)
"""


def exit_reference(shop, work, store):
    """A program that writes the same two files, closes the same store (a
    copy of it as it stood before TERMINATE) and exits."""
    child = subprocess.Popen([sys.executable, "-c", EXIT_REFERENCE, work, shop, store], stdin=subprocess.PIPE)
    time.sleep(0.3)
    start_ref = time.perf_counter()
    child.stdin.write(b"g")
    child.stdin.flush()
    child.wait()
    return time.perf_counter() - start_ref


ECHO_REFERENCE = r"""
import os, sys
data = open(sys.argv[1], "rb").read()
while os.read(0, 4096):
    os.write(1, data)
"""


def cart_commands(binary, scratch, pairs, block):
    """Cart command to panel drawn (ms), in turns (`block` at a time) with
    the same bytes in one write through the same kind of pseudo-terminal."""
    shop = scratch.new(saved_clock="2026 06 10 00 00 00", inventory=1000000)
    session = start(binary, shop)
    session.answer(b"0\n")
    _, response = session.answer(b"001\n")  # the panel the reference writes back

    work = scratch.new()
    sample = os.path.join(work, "response")
    write_plain(sample, response)
    echo = Session([sys.executable, "-c", ECHO_REFERENCE, sample], work)
    try:
        echo.answer(b"001\n")  # once the interpreter has started
        turns = in_turns(pairs, lambda: [1000 * session.answer(b"001\n")[0] for _ in range(block)],
                         lambda: [1000 * echo.answer(b"001\n")[0] for _ in range(block)])
    finally:
        echo.kill()
    session.answer(b"quit\n", b": ")
    session.menu(b"n\n")
    session.finish()
    return turns


def sales(binary, scratch, pairs, block):
    """Complete sales in a row (ms each), in turns (`block` at a time) with
    rounds of a small program doing the same file work beside the running
    terminal. Receipt codes are unique, so at most eight sales are paid per
    tick of the store clock and every ninth waits for the next tick: the
    median sale is one that did not wait."""
    shop = scratch.new(saved_clock="2026 06 10 00 00 00", inventory=1000000)
    session = start(binary, shop)
    reference = SaleFileWork(shop, scratch.new())
    try:
        turns = in_turns(pairs, lambda: [1000 * session.menu(SALE)[0] for _ in range(block)],
                         lambda: [1000 * seconds for seconds in reference.rounds(block)])
    finally:
        reference.close()
    settled = glob.glob(os.path.join(shop, "settle_*"))
    session.finish()
    if settled:
        raise RuntimeError("the store day changed during the sales; a settlement would be in one of them")
    return turns


class SaleFileWork:
    """A paid sale's file work, in rounds beside the terminal: a receipt of
    its own, the store's commit (into a copy of the till's store, made at
    the first round), the day's two files and the stock file, as the shop's
    files stand, the day's sale list as long as after as many sales as
    rounds were made."""

    def __init__(self, shop, work):
        self.shop = shop
        self.work = work
        self.store = None
        self.made = 0

    def rounds(self, count):
        shop = self.shop
        receipt = read(newest(shop, "sale_*.txt"))
        product = read(newest(shop, "*_product.txt"))
        ledger = read(newest(shop, "*_sale_management.txt"))
        stock = read(os.path.join(shop, "timer/inventory.txt"))
        paid = len(glob.glob(os.path.join(shop, "sale_*.txt")))
        header = ledger.find(b"\n") + 1
        per_sale = (len(ledger) - header - len(LEDGER_END)) / paid
        if self.store is None:
            self.store = StoreCommit(shop, self.work)
        took = []
        for _ in range(count):
            self.made += 1
            length = header + int(per_sale * self.made)
            day = ledger
            while len(day) < length:  # ahead of the terminal: its sales' lines again
                day += ledger[header:len(ledger) - len(LEDGER_END)] or b"\n"
            start_ref = time.perf_counter()
            write_whole(os.path.join(self.work, "sale_%012d.txt" % self.made), receipt)  # its own, as each receipt
            self.store.commit(receipt)
            write_whole(os.path.join(self.work, "20260610_product.txt"), product)
            write_whole(os.path.join(self.work, "20260610_sale_management.txt"), day[:length])
            write_whole(os.path.join(self.work, "timer/inventory.txt"), stock)
            took.append(time.perf_counter() - start_ref)
        return took

    def close(self):
        if self.store is not None:
            self.store.close()


def day_sizes(binary, scratch, sizes, pairs):
    """A return to the menu (ms) after each number of the day's sales, in
    turns with the same day's two files and the stock file written the same
    way, and the resident memory per paid sale (bytes) over the run."""
    shop = scratch.new(saved_clock="2026 06 10 00 00 00", inventory=1000000)
    session = start(binary, shop)
    figures = []
    done = 0
    rss_first = None
    for size in sizes:
        while done < size:
            session.menu(SALE)
            done += 1
            if done == sizes[0]:
                rss_first = session.rss_kib()
        work = scratch.new()
        # A return to the menu writes the day's two files and the stock file.
        files = [newest(shop, "*_product.txt"), newest(shop, "*_sale_management.txt"),
                 os.path.join(shop, "timer/inventory.txt")]
        contents = [(os.path.join(work, os.path.basename(p)), read(p)) for p in files]

        def file_work():
            start_ref = time.perf_counter()
            for path, data in contents:
                write_whole(path, data)
            return [1000 * (time.perf_counter() - start_ref)]

        figures.append((size, in_turns(pairs, lambda: [1000 * session.menu(b"0\nquit\nn\n")[0]], file_work)))
    rss_last = session.rss_kib()
    if glob.glob(os.path.join(shop, "settle_*")):
        raise RuntimeError("the store day changed during the run; its figures would mix two days")
    session.finish()
    per_sale = 1024 * (rss_last - rss_first) / max(sizes[-1] - sizes[0], 1)
    return figures, per_sale


# ---- the table ------------------------------------------------------------------------

def number(value):
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"


def spread(values, unit=""):
    if not values:
        return "-"
    middle = number(statistics.median(values)) + unit
    if len(values) == 1:
        return middle
    return f"{middle} ({number(min(values))}-{number(max(values))})"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))] if ordered else 0.0


class Table:
    def __init__(self):
        self.rows = []
        self.failed = []

    def add(self, figure, measured, reference, target, value, limit, at_most=True):
        """`value` against `limit`: at most (or under) the target; more than
        1.5 times it fails the run. A limit of None: a figure without a
        target, shown and not judged."""
        if limit is None:
            self.rows.append((figure, measured, reference, target, "-"))
            return
        if limit == 0:
            over, failing = value > 0, value > 0
        else:
            over = value > limit if at_most else value >= limit
            failing = value > 1.5 * limit
        verdict = "FAIL" if failing else ("over target" if over else "ok")
        if failing:
            self.failed.append(figure)
        self.rows.append((figure, measured, reference, target, verdict))

    def show(self):
        header = ("figure", "measured: median (min-max)", "reference beside it", "target", "verdict")
        widths = [max(len(str(row[i])) for row in self.rows + [header]) for i in range(5)]
        line = lambda row: "| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |"
        print(line(header))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for row in self.rows:
            print(line(row))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", choices=["terminal", "report", "push", "chain", "printer"],
                        help="measure only these figures (by hand: the table is then not the whole)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    quick = args.quick
    scratch = Scratch(os.getcwd())
    table = Table()
    started = time.monotonic()
    try:
        run_part(args.only, "terminal", lambda: terminal_figures(table, binary, scratch, quick))
        run_part(args.only, "report", lambda: report_part(table, binary, scratch, quick))
        import push_figures  # beside this file
        run_part(args.only, "push", lambda: push_figures.add_push_figures(table, binary, scratch, quick, spread, start))
        import chain_figures
        run_part(args.only, "chain",
                 lambda: chain_figures.add_chain_figures(table, binary, scratch, quick, spread, start))
        import printer_figures
        run_part(args.only, "printer", lambda: printer_figures.add_printer_figures(
            table, binary, scratch, quick, spread, Session,
            lambda session: session.wait_for(at_menu), SALE))
    finally:
        scratch.remove()

    table.show()
    print(f"\n{'quick self-check' if quick else 'full run'} of {binary} in {time.monotonic() - started:.0f} s")
    if table.failed and not quick and not args.only:
        print("above 1.5 times the target: " + ", ".join(table.failed), file=sys.stderr)
        return 1
    return 0


def run_part(only, part, measure):
    if only is None or only == part:
        measure()


def terminal_figures(table, binary, scratch, quick):
    """The terminal's own figures."""
    cpu, wakes, poller = idle_figures(binary, scratch, 1 if quick else 10, 1 if quick else 3)
    table.add("idle CPU at the menu, all threads", spread(cpu, "%"), "polling thread " + spread(poller, "%"),
              "under 0.05% of one core", statistics.median(cpu), 0.05, at_most=False)
    table.add("wake-ups while idle, per second", spread(wakes), "the limit: 1", "at most 2",
              statistics.median(wakes), 2)

    seconds = 2 if quick else 60
    # The quick check keeps two cores busy only, not to slow the tests beside it.
    cores = min(2, os.cpu_count() or 1) if quick else os.cpu_count() or 1
    for busy_cores in (0, cores):
        late, missed, extra = tick_lateness(binary, scratch, seconds, busy_cores)
        load = "idle" if busy_cores == 0 else ("every core busy" if not quick else f"{busy_cores} cores busy")
        measured = (f"median {statistics.median(late) if late else 0:.2f} ms, p99 {percentile(late, 99):.2f} ms, "
                    f"{missed} missed, {extra} extra, over {seconds} s")
        table.add(f"tick lateness, {load}", measured, "- (a latency)", "median under 5 ms",
                  statistics.median(late) if late else 1000, 5, at_most=False)
        table.add(f"tick lateness p99, {load}", f"{percentile(late, 99):.2f} ms", "-", "p99 under 20 ms",
                  percentile(late, 99), 20, at_most=False)
        table.add(f"ticks missed or made twice, {load}", f"{missed + extra}", "-", "0", missed + extra, 0)

    pairs = 2 if quick else 6
    settle, leave = settlement_and_exit(binary, scratch, pairs)
    table.add("idle settlement: second change to settle file", spread(settle.took, " ms"),
              f"its file work {spread(settle.reference, ' ms')}; {settle.ratio_text()}", "under 50 ms",
              statistics.median(settle.took), 50, at_most=False)
    table.add("TERMINATE to exit", spread(leave.took, " ms"),
              f"{spread(leave.reference, ' ms')}; {leave.ratio_text()}", "at most 1.5 x reference",
              leave.ratio(), 1.5)

    signals, late = signal_exits(binary, scratch, pairs)
    table.add("SIGINT with 100 sales typed ahead, to exit",
              spread(signals.took, " ms") + f", {max(late)} paid after it",
              f"SIGINT at an idle menu {spread(signals.reference, ' ms')}; {signals.ratio_text()}",
              "under 1000 ms", statistics.median(signals.took), 1000, at_most=False)

    cart = cart_commands(binary, scratch, 2 if quick else 20, 25 if quick else 50)
    table.add("cart command to panel drawn", f"{spread(cart.took, ' ms')}, p99 {percentile(cart.took, 99):.3f} ms",
              f"one write: {spread(cart.reference, ' ms')}, p99 {percentile(cart.reference, 99):.3f} ms;"
              f" {cart.ratio_text()}", "median at most 2 x reference", cart.ratio(), 2)

    pairs, block = (2, 10) if quick else (20, 50)
    sale = sales(binary, scratch, pairs, block)
    table.add(f"complete sale, {pairs * block} in a row",
              f"{spread(sale.took, ' ms')}, p80 {percentile(sale.took, 80):.2f} ms",
              f"same file work: {spread(sale.reference, ' ms')}, p80 {percentile(sale.reference, 80):.2f} ms;"
              f" {sale.ratio_text()}", "at most 1.1 x its reference, interleaved", sale.ratio(), 1.1)

    # At most eight sales per tick, 1440 in a store day: the largest size
    # leaves the day's last ticks for the measured returns.
    sizes = [10, 40] if quick else [100, 1000, 1300]
    figures, per_sale = day_sizes(binary, scratch, sizes, 4 if quick else 20)
    for size, returns in figures:
        table.add(f"return to the menu at {size} sales", spread(returns.took, " ms"),
                  f"the day's files and the stock file {spread(returns.reference, ' ms')}; {returns.ratio_text()}",
                  "at most 1.5 x reference", returns.ratio(), 1.5)
    table.add(f"resident memory per paid sale, {sizes[0]} to {sizes[-1]}", f"{per_sale:.0f} B", "-",
              "at most 1 KiB", per_sale, 1024)


def report_part(table, binary, scratch, quick):
    """The report's figures of a till's own store and of the server."""
    report, memory, stores = report_figures.report_speed(binary, scratch, quick, lambda d: start(binary, d))
    counts = [f"{size:,}".replace(",", " ") for size in stores]
    table.add(f"pos report --days 30 over {counts[-1]} sales", spread(report.took, " ms"),
              f"its queries alone in sqlite3 {spread(report.reference, ' ms')}; {report.ratio_text()}",
              "at most 1.5 x reference", report.ratio(), 1.5)
    table.add(f"pos report's peak resident memory, {counts[-1]} sales", f"{memory[-1] / 1024:.1f} MiB",
              f"{memory[0] / 1024:.1f} MiB over {counts[0]} sales", "under 20 MiB",
              memory[-1] / 1024, 20, at_most=False)
    import server_report_figures  # beside this file
    server_report_figures.add_server_report_figures(table, binary, scratch, quick, spread)


if __name__ == "__main__":
    sys.exit(main())
