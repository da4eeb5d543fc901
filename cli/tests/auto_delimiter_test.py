"""The automatic choice of a table's delimiter splits as CSV readers split:
tables whose quoted fields hold another candidate (",", TAB, ";", "|") more
often than the line holds its delimiter get their own delimiter from every
caller of the choice: qel compress auto (both policies), qel page and
qel_migrate. Each then answers every record csv.reader reads as a row, and
Python's csv.Sniffer agrees on the delimiter. Among them are tables with
every field quoted, for each delimiter and each other candidate inside the
quotes, and tables with R's quoted row names. One table is cut inside a
quoted field where the choice stops reading; one opens a quote in its first
record that never closes, past the head the choice reads, and is read as
its writer reads it, plainly. Tables without quoted fields keep the choice
they had."""
import csv
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

# The suite's limit: the seconds any one child may take.
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]


def table(delimiter, inner, rows=400, big_at=None):
    """A header and `rows` records whose middle field is quoted and holds
    `inner` (a candidate other than `delimiter`) three times (with no
    `inner`, words apart by spaces, unquoted), and the records csv.reader
    reads from it. With `big_at`, the record of that number holds a field of
    70 KiB over many lines, so the 64 KiB head the choice reads is cut
    inside it."""
    rng = random.Random(7)
    lines = ["id%stags%sscore\n" % (delimiter, delimiter)]
    for i in range(rows):
        tags = (inner or " ").join(rng.choice(["red", "green", "blue", "cyan"]) for _ in range(4))
        if i == big_at:
            tags = ("x%sy\n" % inner) * (70 * 1024 // 4)
        quote = '"' if inner else ""
        lines.append("%d%s%s%s%s%s%d\n" % (i, delimiter, quote, tags, quote, delimiter, i * 37 % 1000))
    text = "".join(lines)
    return text.encode("utf-8"), list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter))


def quoted_throughout(delimiter, inner, line_end, bom, rows=400):
    """Every field quoted, as quote-everything writers write it: an id, an
    address holding `inner` three times and a zip code."""
    out = io.StringIO(newline="")
    writer = csv.writer(out, delimiter=delimiter, quoting=csv.QUOTE_ALL, lineterminator=line_end)
    writer.writerow(["id", "address", "zip"])
    for i in range(rows):
        writer.writerow([i, inner.join(["%d Main St" % i, "Springfield", "IL", "USA"]), "%05d" % (10000 + i)])
    text = bom + out.getvalue()
    return text.encode("utf-8"), list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter))


def row_names(delimiter, inner, decimal, rows=400):
    """R's write.csv and write.csv2: row names first, quoted under an empty
    quoted name, text quoted (holding `inner` three times), numbers bare with
    `decimal` as their decimal mark."""
    lines = [delimiter.join(['""', '"address"', '"price"']) + "\n"]
    for i in range(1, rows + 1):
        address = inner.join(["%d Main St" % i, "Springfield", "IL", "USA"])
        lines.append(delimiter.join(['"%d"' % i, '"%s"' % address, "%d%s%02d" % (i, decimal, i * 7 % 100)]) + "\n")
    text = "".join(lines)
    return text.encode("utf-8"), list(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter))


def open_quote_first(rows=10000):
    """A header whose second field opens a quote that never closes, then
    plain records well past the 64 KiB head. Its writer keeps the plain
    reading (the quote would swallow the rest of the file), so its records
    are those csv.reader reads with no quoting."""
    text = 'id,"name,score\n' + "".join("%d,name%d,%d\n" % (i, i, i * 37 % 1000) for i in range(rows))
    return text.encode("utf-8"), list(csv.reader(io.StringIO(text, newline=""), quoting=csv.QUOTE_NONE))


CANDIDATES = (",", "\t", ";", "|")
SHORT = {",": "comma", "\t": "tab", ";": "semicolon", "|": "pipe"}

CASES = [  # name, delimiter, candidate inside quoted fields, record holding a big field
    ("semicolons.csv", ",", ";", None),
    ("pipes.csv", ",", "|", None),
    ("tabs.csv", ",", "\t", None),
    ("commas.tsv", "\t", ",", None),
    ("commas-semicolon.txt", ";", ",", None),
    ("semicolons-pipe.txt", "|", ";", None),
    ("cut-inside-quotes.csv", ",", ";", 60),
    ("plain.csv", ",", None, None),  # no quoted field: the choice as it always was
    ("plain.tsv", "\t", None, None),
    ("plain-pipe.txt", "|", None, None),
]

QUOTED_THROUGHOUT = [  # name, delimiter, candidate inside quoted fields, line end, byte order mark
    ("quoted-%s-in-%s%s%s.csv" % (SHORT[inner], SHORT[delimiter], "-crlf" if line_end == "\r\n" else "",
                                  "-bom" if bom else ""), delimiter, inner, line_end, bom)
    for delimiter in CANDIDATES for inner in CANDIDATES if inner != delimiter
    for line_end in ("\n", "\r\n") for bom in ("", "\ufeff")
]

ROW_NAMES = [  # name, delimiter, candidate inside quoted fields, decimal mark
    ("row-names.csv", ",", ";", "."),
    ("row-names-csv2.csv", ";", ",", ","),
    ("row-names.tsv", "\t", ",", "."),
    ("row-names-pipe.txt", "|", ",", "."),
]


def run(*args):
    return subprocess.run(list(args), capture_output=True, timeout=LIMIT)


class AutoDelimiter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qel-auto-delimiter-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)  # also when the set-up fails
        cls.src = os.path.join(cls.work, "src")
        os.mkdir(cls.src)
        cls.tables = {}
        cls.keys = {}  # the column --eq names to find the record whose first field is 3
        for name, delimiter, inner, big_at in CASES:
            cls.tables[name] = table(delimiter, inner, big_at=big_at) + (delimiter,)
        for name, delimiter, inner, line_end, bom in QUOTED_THROUGHOUT:
            cls.tables[name] = quoted_throughout(delimiter, inner, line_end, bom) + (delimiter,)
        for name, delimiter, inner, decimal in ROW_NAMES:
            cls.tables[name] = row_names(delimiter, inner, decimal) + (delimiter,)
            cls.keys[name] = "0"  # no name
        cls.tables["open-quote-first.csv"] = open_quote_first() + (",",)
        for name, (data, records, delimiter) in cls.tables.items():
            with open(os.path.join(cls.src, name), "wb") as f:
                f.write(data)

    def qel(self, *args):
        done = run(os.path.join(BIN, "qel"), *args)
        self.assertEqual(done.returncode, 0, (args, done.stdout, done.stderr))
        return done

    def answers_every_record(self, container, records, what):
        done = self.qel("query", container, "--limit", "0")
        self.assertIn(("# matched {:,} rows ".format(len(records) - 1)).encode(), done.stderr, what)
        self.assertNotIn(b"another width", done.stderr, what)
        done = self.qel("query", container, "--eq", self.keys.get(what, "id") + ":3")
        self.assertEqual(done.stdout.decode("utf-8").rstrip("\n").split(",")[0], "3", what)

    def test_the_tables_are_what_csv_readers_read(self):
        for name, (data, records, delimiter) in self.tables.items():
            with self.subTest(name):
                self.assertEqual({len(r) for r in records}, {3})
                self.assertEqual(csv.Sniffer().sniff(data.decode("utf-8")[:65536]).delimiter, delimiter)

    def test_compress_auto(self):
        for name, (data, records, delimiter) in self.tables.items():
            for policy in ("query", "size"):
                with self.subTest(name, policy=policy):
                    out = os.path.join(self.work, "%s.%s.qel" % (name, policy))
                    done = self.qel("compress", "auto", os.path.join(self.src, name), out, "--optimize", policy,
                                    *(["--keep-queryable"] if policy == "query" else []))
                    shown = "\\t" if delimiter == "\t" else delimiter
                    self.assertIn(("(delimiter='%s')" % shown).encode(), done.stdout)
                    back = os.path.join(self.work, "back")
                    self.qel("decompress", out, back)
                    with open(back, "rb") as f:
                        self.assertEqual(f.read(), data)
                    if policy == "query":
                        self.answers_every_record(out, records, name)

    def test_page(self):
        for name, (data, records, delimiter) in self.tables.items():
            with self.subTest(name):
                done = self.qel("page", os.path.join(self.src, name), os.path.join(self.work, name + ".html"))
                self.assertRegex(done.stdout.decode("utf-8"), r"; 3 named cols\)")

    def test_migrate(self):
        dst = os.path.join(self.work, "migrated")
        done = run(os.path.join(BIN, "qel_migrate"), self.src, dst, "--workers", "2", "--ext",
                   "csv,tsv,txt")
        self.assertEqual(done.returncode, 0, done.stderr)
        for name, (data, records, delimiter) in self.tables.items():
            with self.subTest(name):
                self.answers_every_record(os.path.join(dst, name + ".qel"), records, name)


if __name__ == "__main__":
    unittest.main()
