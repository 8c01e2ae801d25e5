"""A figure and its reference measured in turns in one run.

Timings on a shared machine drift within a run (other work starts and
stops, caches and the disk warm up), and of two runs one after the other
the first is the slower, whichever it is. So a figure beside a reference
is taken in pairs of blocks, the figure's block first in even pairs and the
reference's first in odd ones (A B, B A, A B ...), and its ratio is taken
per pair (the median of the figure's block over the median of the
reference's), then the median of those ratios.
"""
import statistics


class InTurns:
    """The samples of a figure and of its reference, and the ratio of each pair."""

    def __init__(self):
        self.took = []
        self.reference = []
        self.ratios = []

    def ratio(self):
        return statistics.median(self.ratios)

    def ratio_text(self):
        """x1.07, and the spread of the pairs' ratios when there are several."""
        text = f"x{self.ratio():.2f}"
        if len(self.ratios) > 1:
            text += f" ({min(self.ratios):.2f}-{max(self.ratios):.2f})"
        return text


def in_turns(pairs, measure, reference):
    """Takes `pairs` pairs of blocks, `measure()` first in even pairs and
    `reference()` first in odd ones. Each call takes one block and returns
    its samples: a list, or a tuple of lists for figures taken together in
    one block (one InTurns each, returned as a tuple)."""
    together = None
    for n in range(pairs):
        if n % 2 == 0:
            mine = measure()
            theirs = reference()
        else:
            theirs = reference()
            mine = measure()
        single = not isinstance(mine, tuple)
        if single:
            mine, theirs = (mine,), (theirs,)
        if together is None:
            together = tuple(InTurns() for _ in mine)
        for turns, took, reference_took in zip(together, mine, theirs):
            turns.took += took
            turns.reference += reference_took
            turns.ratios.append(statistics.median(took) / statistics.median(reference_took))
    return together[0] if single else together
