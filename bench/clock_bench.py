#!/usr/bin/env python3
"""Figures for the store clock's pacing, measured on the real program.

Runs build/pos (or the path given) in a pseudo-terminal in a scratch
directory and prints:
  - CPU use and wake-ups (voluntary context switches, all threads) while idle
    at the menu for 10 s;
  - store-clock ticks against wall-clock seconds over 60 s;
  - how long the process takes to exit after the TERMINATE input.
Targets: under 0.5% of one core, at most 3 wake-ups per second, exactly one
tick per second, exit within 50 ms.
"""
import os
import pty
import select
import sys
import tempfile
import time

BINARY = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/pos")
IDLE_SECONDS = 10
TICK_SECONDS = 60
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def drain(fd, seconds):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                os.read(fd, 65536)
            except OSError:
                return


def start(directory):
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.execv(BINARY, [BINARY])
    drain(fd, 0.5)
    return pid, fd


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def wakeups(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        for line in open(f"/proc/{pid}/task/{task}/status"):
            if line.startswith("voluntary_ctxt_switches"):
                total += int(line.split()[1])
    return total


def store_minutes(directory):
    year, month, day, hour, minute, _ = map(int, open(os.path.join(directory, "timer/saveTime.txt")).read().split())
    return ((day * 24 + hour) * 60) + minute


def terminate(pid, fd):
    os.write(fd, b"3\n")
    sent = time.monotonic()
    while True:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return time.monotonic() - sent
        drain(fd, 0.001)


def main():
    with tempfile.TemporaryDirectory() as directory:
        os.mkdir(os.path.join(directory, "timer"))
        with open(os.path.join(directory, "timer/saveTime.txt"), "w") as saved:
            saved.write("2026 06 10 08 00 00")
        before_minutes = store_minutes(directory)
        wall_start = time.time()
        started = time.monotonic()
        pid, fd = start(directory)

        cpu0, wake0, t0 = cpu_seconds(pid), wakeups(pid), time.monotonic()
        drain(fd, IDLE_SECONDS)
        cpu1, wake1, t1 = cpu_seconds(pid), wakeups(pid), time.monotonic()
        idle = t1 - t0
        print(f"idle at the menu {idle:.1f} s: cpu {100 * (cpu1 - cpu0) / idle:.3f}% of one core, "
              f"{(wake1 - wake0) / idle:.2f} wake-ups per second")

        drain(fd, TICK_SECONDS - (time.monotonic() - started))
        elapsed = time.monotonic() - started
        seconds_changed = int(time.time()) - int(wall_start)
        exit_seconds = terminate(pid, fd)
        ticks = (store_minutes(directory) - before_minutes) / 8
        print(f"store clock: {ticks:.0f} ticks over {elapsed:.1f} s, in which the wall-clock second "
              f"changed {seconds_changed} times")
        print(f"exit after TERMINATE: {1000 * exit_seconds:.1f} ms")


if __name__ == "__main__":
    main()
