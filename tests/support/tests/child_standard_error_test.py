"""watched_children.Child keeps its child's standard error in a memfd: it is
closed once the child is done with, on every way out (no ResourceWarning
when the child is let go), and what the helpers report of it after stays
what the child wrote."""
import gc
import os
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, Child, ChildEnded, started, unittest_main, wait_until  # noqa: E402

# Writes a line to standard error and ends with status 3.
SAYS_AND_ENDS = ["/bin/sh", "-c", "echo said >&2; exit 3"]
# Writes a line to standard error and runs until it is stopped.
SAYS_AND_RUNS = ["/bin/sh", "-c", "echo said >&2; exec sleep %d" % LIMIT]


def reports(child):
    return child.standard_error(), child.account()


def ended_in_a_with_block():
    with Child(SAYS_AND_ENDS) as child:
        child.proc.wait(timeout=LIMIT)
    return reports(child)


def with_block_left_by_an_exception():
    try:
        with Child(SAYS_AND_RUNS) as child:
            wait_until(lambda: child.standard_error() == "said\n", child, "it says its line")
            raise KeyError("a failure in the block")
    except KeyError:
        pass
    return reports(child)


def stopped_without_a_with_block():
    child = Child(SAYS_AND_RUNS)
    wait_until(lambda: child.standard_error() == "said\n", child, "it says its line")
    child.stop()
    return reports(child)


def ended_before_its_first_line():
    try:
        started(SAYS_AND_ENDS)
    except ChildEnded as e:
        # Whether its output was seen to end before the child was: either way
        # the account closes the message.
        said = str(e)
        return said[said.index(": ") + 2:] if said.startswith("no line from sh") else said
    return "no ChildEnded"


def could_not_start():
    try:
        Child(["/nonexistent program"])
    except FileNotFoundError:
        return "FileNotFoundError"
    return "started"


class StandardErrorClosed(unittest.TestCase):
    def test_every_way_out_closes_it_and_the_reports_stay(self):
        cases = [  # (the way out, what the helpers report after it)
            (ended_in_a_with_block, ("said\n", "sh ended with status 3; its standard error:\nsaid\n")),
            (with_block_left_by_an_exception, ("said\n", "sh ended with status -15; its standard error:\nsaid\n")),
            (stopped_without_a_with_block, ("said\n", "sh ended with status -15; its standard error:\nsaid\n")),
            (ended_before_its_first_line, "sh ended with status 3; its standard error:\nsaid\n"),
            (could_not_start, "FileNotFoundError"),
        ]
        for way_out, reported in cases:
            with self.subTest(way_out.__name__):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    self.assertEqual(way_out(), reported)
                    gc.collect()
                left_open = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
                self.assertEqual(left_open, [])


if __name__ == "__main__":
    unittest_main()
