"""The receipt printer's figures: a sale with the printer on beside the same
sale without it, and a sale while the printer is down beside the same, each
pair of tills running side by side and measured in turns (turns.py).

  - a printer that takes every job: a TCP sink played here (it reads each
    connection to its end, then closes it), so each sale stores its job
    and the till's printer thread sends it while the next sale is rung up;
  - a printer that is down: a port bound and never listening, so every
    send is refused and the thread waits its growing pause.

Target: at most 1.1 x the sale without a printer. Called from figures.py's
main: add_printer_figures(table, ...).
"""
import os
import socket
import threading

from turns import in_turns


class Sink:
    """A network printer that takes everything: each connection read to
    its end, then closed."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.jobs = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def address(self):
        return "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]

    def serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                while connection.recv(65536):
                    pass
            self.jobs += 1

    def close(self):
        self.running = False
        self.listener.close()


def sale_pairs(binary, scratch, session_of, menu_ready, sale, printer, pairs, block):
    """Sales with `printer` beside sales without it, in turns."""
    def till(arguments):
        shop = scratch.new(saved_clock="2026 06 10 00 00 00", inventory=1000000)
        session = session_of([binary] + arguments, shop)
        menu_ready(session)
        return session

    printing = till(["--printer", printer])
    plain = till([])
    try:
        return in_turns(pairs, lambda: [1000 * printing.menu(sale)[0] for _ in range(block)],
                        lambda: [1000 * plain.menu(sale)[0] for _ in range(block)])
    finally:
        for session in (printing, plain):
            session.finish()


def add_printer_figures(table, binary, scratch, quick, spread, session_of, menu_ready, sale):
    pairs, block = (2, 5) if quick else (10, 30)
    sink = Sink()
    try:
        on = sale_pairs(binary, scratch, session_of, menu_ready, sale, sink.address(), pairs, block)
    finally:
        sink.close()
    table.add(f"complete sale with the printer on, {pairs * block}", spread(on.took, " ms"),
              f"without a printer {spread(on.reference, ' ms')}; {on.ratio_text()}",
              "at most 1.1 x without", on.ratio(), 1.1)
    down = socket.socket()
    down.bind(("127.0.0.1", 0))  # bound, never listening: every connection refused
    try:
        address = "tcp://127.0.0.1:%d" % down.getsockname()[1]
        off = sale_pairs(binary, scratch, session_of, menu_ready, sale, address, pairs, block)
    finally:
        down.close()
    table.add(f"complete sale while the printer is down, {pairs * block}", spread(off.took, " ms"),
              f"without a printer {spread(off.reference, ' ms')}; {off.ratio_text()}",
              "at most 1.1 x without", off.ratio(), 1.1)
