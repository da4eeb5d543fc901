"""Small CSV files as Python's csv module writes them, compressed with the
default flags, answer on every query path exactly the rows Python's
csv.reader reads from them.

Each case states what qel must make of its file: the header's names (or
none: the first record is data), how many records are of another width,
and whether qel reads quoted fields without being told. The rows expected
are csv.reader's records of the first record's width, the header left out.
The cases: quoted delimiters, doubled quotes, quoted line feeds (in the last
column too), CR LF and LF line ends, a header of text, a first record with
a number (data), a header with an empty name (an index column's, as data
frame and statistics packages write it; a first record of empty fields is
data), a header alone, headerless tables (one of text, told with
--no-header), numbers taken for the header with --header, a byte order
mark, ragged records, a quote that opens a field and never closes (read
plain), quoted fields that splitting at every delimiter would cut into more
records of the table's width (a comment over lines holding commas, ragged
records with quoted commas, one large field of many lines), and a table
shaped like a register of organisations whose names hold commas. Paths: qel query (printed and --extract, by name and by
position, --limit 0), qel sql, qelremote over the tests' range server, qel
arrow read back with pyarrow, and qel_duckdb; the statistics lines,
qelremote's summary and the notes of qel arrow and qel_duckdb say how many
records are of another width, and the compress summary says when quoted
fields were chosen."""
import ast
import collections
import csv
import io
import json
import os
import random
import re
import shutil
import tempfile
import unittest

import pyarrow.ipc

from query_paths_support import (Table, counts_other_width, printed, read_records, read_table, run,
                                 start_range_server, stop)

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]


def written(records, lineterminator="\r\n", encoding="utf-8"):
    """The bytes csv.writer makes of the records (QUOTE_MINIMAL)."""
    out = io.StringIO(newline="")
    csv.writer(out, lineterminator=lineterminator).writerows(records)
    return out.getvalue().encode(encoding)


def register(count):
    """A register of organisations: many names hold a comma and are quoted."""
    rng = random.Random(24)
    owners = [("Apple, Inc.", "1 Infinite Loop Cupertino CA 95014 US"),
              ("Cisco Systems, Inc", "80 West Tasman Drive San Jose CA 94568 US"),
              ("Samsung Electronics Co.,Ltd", "#94-1, Imsoo-Dong Gumi Gyeongbuk 730-350 KR"),
              ("Intel Corporate", "Lot 8, Jalan Hi-Tech 2/3 Kulim Kedah 09000 MY"),
              ("IEEE Registration Authority", "445 Hoes Lane Piscataway NJ 08554 US")]
    records = [["Registry", "Assignment", "Organization Name", "Organization Address"]]
    for _ in range(count):
        owner, address = rng.choice(owners)
        records.append(["MA-L", "%06X" % rng.randrange(1 << 24), owner, address])
    return records


def ragged(rows, short):
    """A table of `rows` rows and `short` records one field short among them."""
    records = [["id", "v"]]
    for i in range(rows):
        records.append([str(i), "v%d" % i])
        if i < short:
            records.append([str(i)])
    return records


# data: the file's bytes; flags: compress flags beyond the defaults; names:
# the header's cells or None; other_width: the records of another width;
# detected: quoted fields read untold; probe: a column and a value looked up
# by equality.
Case = collections.namedtuple("Case", "name data flags names other_width detected probe")

CASES = [
    Case("quoted delimiters",
         written([["id", "name", "city"], ["1", "Smith, J", "Paris"], ["2", "Lee", "Rome, IT"],
                  ["3", "Ng, A", "Oslo, NO"], ["4", "Kim", ""]]),
         [], ["id", "name", "city"], 0, True, (1, "Smith, J")),
    # Read plain, each record is as wide: as many rows either way.
    Case("doubled quotes",
         written([["id", "quote"], ["1", 'say "hi"'], ["2", '"'], ["3", '""'], ["4", "plain"]]),
         [], ["id", "quote"], 0, True, (1, 'say "hi"')),
    Case("quoted line feeds, in the last column too",
         written([["id", "note", "tail"], ["1", "a\nb", "x"], ["2", "c", "y\nz"], ["3", "", "\n"],
                  ["4", "d\r\ne", "w"]]),
         [], ["id", "note", "tail"], 0, True, (2, "y\nz")),
    Case("LF line ends, a quoted CR LF in a cell",
         written([["id", "note"], ["1", "one\r\ntwo"], ["2", "three"], ["3", "four\r\n"]], lineterminator="\n"),
         [], ["id", "note"], 0, True, (1, "one\r\ntwo")),
    Case("a header of text over text columns",
         written([["fruit", "colour"], ["apple", "red"], ["banana", "yellow"], ["cherry", "dark red"]]),
         [], ["fruit", "colour"], 0, False, (1, "red")),
    Case("a first record of numbers is data",
         written([["2019", "2020"], ["1", "2"], ["3", "4.5"], ["5", ""]]),
         [], None, 0, False, (0, "3")),
    Case("a first record with a signed or an exponent number is data",
         written([["label", "+4", "1e3"], ["a", "5", "2.5"], ["b", "6", "7"]]),
         [], None, 0, False, (1, "+4")),
    # The index column pandas' to_csv writes, R's write.csv row names.
    Case("an index column's empty name over numbers",
         written([["", "price", "city"], ["0", "10", "paris"], ["1", "9", "rome"], ["2", "100", "oslo"]]),
         [], ["", "price", "city"], 0, False, (2, "rome")),
    Case("an index column's empty name over text",
         written([["", "city"], ["0", "paris"], ["1", "rome"]]),
         [], ["", "city"], 0, False, (1, "rome")),
    Case("row names under a quoted empty name",
         b'"","x","y"\r\n"1","a",2\r\n"2","b",3\r\n',
         [], ["", "x", "y"], 0, True, (1, "b")),
    Case("a first record with an empty field is the header",
         written([["", "b"], ["c", "d"], ["e", "f"]]),
         [], ["", "b"], 0, False, (1, "d")),
    Case("a first record of empty fields is data",
         written([["", ""], ["c", "d"], ["e", "f"]]),
         [], None, 0, False, (0, "c")),
    Case("a first record with an empty field and a number is data",
         written([["", "2020"], ["c", "d"]]),
         [], None, 0, False, (1, "d")),
    Case("a header alone",
         written([["a", "b"]]),
         [], ["a", "b"], 0, False, (0, "a")),
    Case("a headerless table of numbers",
         written([["1", "2.5", "-3"], ["4", "0.5", "6"], ["7", "", "-9"]]),
         [], None, 0, False, (2, "6")),
    Case("a headerless table of text, told",
         written([["apple", "red"], ["kiwi", "green"], ["lime", "green"]]),
         ["--no-header"], None, 0, False, (1, "green")),
    Case("a first record of numbers named the header, told",
         written([["2019", "2020"], ["1", "2"], ["3", "4"]]),
         ["--header"], ["2019", "2020"], 0, False, (1, "4")),
    Case("a byte order mark before the header",
         written([["name", "qty"], ["pen", "3"], ["ink, blue", "5"]], encoding="utf-8-sig"),
         [], ["name", "qty"], 0, True, (0, "pen")),
    Case("a byte order mark before a quoted name",
         written([["Name, full", "qty"], ["pen", "3"], ["ink", "5"]], encoding="utf-8-sig"),
         [], ["Name, full", "qty"], 0, True, (1, "5")),
    Case("a byte order mark before a first record of data",
         written([["1", "2"], ["3", "4"]], encoding="utf-8-sig"),
         [], None, 0, False, (0, "1")),
    Case("a few ragged records",
         written([["id", "v"], ["1", "a"], ["2", "b", "extra"], ["3", "c"], ["4"], ["5", "d", "e", "f"], ["6", "g"]]),
         [], ["id", "v"], 3, False, (1, "c")),
    Case("a thousand ragged records",
         written(ragged(1200, 1001)),
         [], ["id", "v"], 1001, False, (0, "1000")),
    Case("a quote that opens a field and never closes",
         b'title,n\r\n"Hello,1\r\nworld,2\r\n',
         [], ["title", "n"], 0, False, (1, "2")),
    Case("a quote that opens the last field and never closes",
         b'item,size\ntv,"55\n',
         [], ["item", "size"], 0, False, (0, "tv")),
    # Split at every delimiter, each of these would make more records of the
    # table's width than CSV readers read.
    Case("a comment over lines that hold delimiters",
         written([["id", "comment"], ["1", "Thanks\nTried it on Linux, fine.\nAnd on Windows, fine."],
                  ["2", "Looks good, merging."]], lineterminator="\n"),
         [], ["id", "comment"], 0, True, (0, "2")),
    Case("ragged records with quoted delimiters",
         written([["id", "name", "city"], ["1", "Smith, J", "NY"], ["2", "Doe, A"], ["3", "Roe, B"]],
                 lineterminator="\n"),
         [], ["id", "name", "city"], 2, True, (2, "NY")),
    Case("one large quoted field holding line ends",
         written([["id", "text"], ["1", "".join("line %d, of many\n" % i for i in range(3000))], ["2", "end"]]),
         [], ["id", "text"], 0, True, (0, "2")),
    Case("a register of organisations",
         written(register(300)),
         [], ["Registry", "Assignment", "Organization Name", "Organization Address"], 0, True,
         (2, "Apple, Inc.")),
]

INTEGER = re.compile(r"-?(0|[1-9][0-9]*)")
DECIMAL = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def column_kinds(rows, width):
    """int, float or str for each column: numeric when every filled cell is a
    plain number (the cases hold no other numeric forms)."""
    kinds = []
    for c in range(width):
        filled = [r[c] for r in rows if r[c]]
        if filled and all(INTEGER.fullmatch(v) and v != "-0" for v in filled):
            kinds.append(int)
        elif filled and all(DECIMAL.fullmatch(v) for v in filled):
            kinds.append(float)
        else:
            kinds.append(str)
    return kinds


def typed(rows, kinds):
    """The rows as pyarrow and DuckDB give them: an empty numeric cell is null."""
    return [tuple(None if k is not str and v == "" else k(v) for k, v in zip(kinds, r)) for r in rows]


def sql_literal(value, kind):
    return value if kind is not str else "'" + value.replace("'", "''") + "'"


class CsvReaderRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails part of the way.
        cls.work = tempfile.mkdtemp(prefix="qel-csv-reader-rows-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.served = os.path.join(cls.work, "served")
        os.makedirs(cls.served)
        cls.ranges, cls.ranges_port = start_range_server(SOURCE, cls.served)
        cls.addClassCleanup(stop, cls.ranges)

    def path(self, name):
        return os.path.join(self.work, name)

    def qel(self, *args):
        done = run([os.path.join(BIN, "qel")] + list(args))
        self.assertEqual(done.returncode, 0, (args, done.stderr))
        return done

    def extracted(self, container, selection):
        """The CSV records of an extract of the container: its header line, then
        its rows."""
        self.qel("query", container, *selection, "--extract", self.path("x.qel"))
        self.qel("decompress", self.path("x.qel"), self.path("x.csv"))
        with open(self.path("x.csv"), "rb") as f:
            return list(csv.reader(io.StringIO(f.read().decode("utf-8"), newline="")))

    def check_query(self, container, case, rows, want, width, selections):
        """qel query: every row, and the probe by each of `selections`."""
        done = self.qel("query", container, "--limit", "0")
        shown = "... ({:,} rows total; showing 0)\n".format(len(rows)) if rows else ""
        self.assertEqual(done.stdout.decode("utf-8"), shown)
        self.assertIn("# matched {:,} rows ".format(len(rows)).encode(), done.stderr)
        self.assertTrue(counts_other_width(done.stderr, case.other_width), done.stderr)
        for selection, got in [([], rows)] + [(["--eq", "%s:%s" % (key, case.probe[1])], want) for key in selections]:
            done = self.qel("query", container, *selection, "--limit", "100000")
            self.assertEqual(done.stdout.decode("utf-8"), printed(got), selection)
            self.assertIn("# matched {:,} rows ".format(len(got)).encode(), done.stderr, selection)
            self.assertTrue(counts_other_width(done.stderr, case.other_width), (selection, done.stderr))
            header = case.names if case.names else ["c%d" % c for c in range(width)] if got else []
            self.assertEqual(self.extracted(container, selection), [header] + got, ("--extract",) + tuple(selection))

    def check_sql(self, container, case, rows, want, kinds):
        column, value = case.probe
        literal = sql_literal(value, kinds[column])
        queries = [("SELECT *", rows), ("SELECT * WHERE c%d = %s" % (column, literal), want)]
        if case.names:
            quoted_name = '"' + case.names[column].replace('"', '""') + '"'
            queries.append(("SELECT * WHERE %s = %s" % (quoted_name, literal), want))
        for query, got in queries:
            done = self.qel("sql", container, query)
            self.assertEqual(done.stdout.decode("utf-8"), printed(got), query)
            self.assertIn("# matched {:,} rows ".format(len(got)).encode(), done.stderr, query)
            self.assertTrue(counts_other_width(done.stderr, case.other_width), (query, done.stderr))

    def check_remote(self, container, case, rows, want, kinds):
        """qelremote by position, the first ten rows printed."""
        column, value = case.probe
        url = "http://127.0.0.1:%d/%s" % (self.ranges_port, os.path.basename(container))
        bound = value if kinds[column] is str else kinds[column](value)
        clause = "; {:,} records of another width, not rows".format(case.other_width) if case.other_width else ""
        for predicates, got in (({}, rows), ({str(column): [bound, bound]}, want)):
            done = run([os.path.join(BIN, "qelremote"), url, json.dumps(predicates)])
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.decode("utf-8").splitlines()
            self.assertEqual([ast.literal_eval(line) for line in lines[1:-1]], got[:10], predicates)
            self.assertTrue(lines[-1].startswith("... %d matched;" % len(got)), (predicates, lines[-1]))
            self.assertTrue(lines[-1].endswith(clause) and (case.other_width or "another width" not in lines[-1]),
                            (predicates, lines[-1]))

    def says_other_width(self, stderr, case, what):
        """The note of qel arrow and qel_duckdb on records of another width."""
        note = "note: {:,} records of another width, not rows (kept in the container, in no row of the table)"
        if case.other_width:
            self.assertIn(note.format(case.other_width).encode(), stderr, what)
        else:
            self.assertNotIn(b"another width", stderr, what)

    def check_arrow_and_duckdb(self, container, case, rows, want, kinds):
        arrow = self.path("t.arrow")
        done = self.qel("arrow", container, arrow)
        self.says_other_width(done.stderr, case, "qel arrow")
        with pyarrow.ipc.open_file(arrow) as f:
            read_back = f.read_all()
        self.assertEqual([tuple(r.values()) for r in read_back.to_pylist()], typed(rows, kinds), "qel arrow")

        column, value = case.probe
        for query, got in (("SELECT * FROM t", rows),
                           ("SELECT * FROM t WHERE c%d = %s" % (column, sql_literal(value, kinds[column])), want)):
            done = run([os.path.join(BIN, "qel_duckdb"), container, query])
            self.assertEqual(done.returncode, 0, done.stderr)
            self.says_other_width(done.stderr, case, "qel_duckdb " + query)
            result = ast.literal_eval(done.stdout.decode("utf-8").split("\n]\n", 1)[1])
            self.assertEqual(sorted(result, key=repr), sorted(typed(got, kinds), key=repr), "qel_duckdb " + query)

    def test_every_path_gives_the_rows_csv_reader_reads(self):
        for number, case in enumerate(CASES):
            with self.subTest(case.name):
                records = read_records(case.data.decode("utf-8-sig"), case.detected)
                rows = [r for r in records if len(r) == len(records[0])][1 if case.names else 0:]
                header = {"--header": True, "--no-header": False}.get(case.flags[0]) if case.flags else None
                self.assertEqual(read_table(case.data, header=header),
                                 Table(case.names, rows, case.other_width, case.detected),
                                 "the model query_paths_python_filter_test.py filters by")

                source = self.path("t%d.csv" % number)
                with open(source, "wb") as f:
                    f.write(case.data)
                container = os.path.join(self.served, "t%d.qel" % number)
                done = self.qel("compress", "qcolumnar", source, container, "--keep-queryable", *case.flags)
                self.assertEqual(b"'quoted': 'detected'" in done.stdout, case.detected, done.stdout)
                self.qel("decompress", container, self.path("back"))
                with open(self.path("back"), "rb") as f:
                    self.assertEqual(f.read(), case.data, "decompressed")

                column, value = case.probe
                want = [r for r in rows if r[column] == value]
                width = len(records[0])
                kinds = column_kinds(rows, width)
                # A name of digits is read as a position; qel sql can still
                # quote it as a name.
                selections = [str(column)] + ([case.names[column]] if case.names and
                                              not case.names[column].isdigit() else [])
                self.check_query(container, case, rows, want, width, selections)
                self.check_sql(container, case, rows, want, kinds)
                self.check_remote(container, case, rows, want, kinds)
                self.check_arrow_and_duckdb(container, case, rows, want, kinds)


if __name__ == "__main__":
    unittest.main()
