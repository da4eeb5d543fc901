"""Rows of delimited tables on every path a user queries a container through,
against Python's own csv module reading the same bytes.

Seeded random tables end their records with LF, CR LF or a CR alone, mixed
within a table; half hold quoted fields with line feeds, CRs, delimiters and
quotes, quotes that close early or stand inside a bare field, and sometimes
a header with a line feed, and are compressed with --quoted and without it
(whole and streaming), qel then deciding to read quoted fields; the others
are compressed whole and streaming. The filter (query_paths_support.py):
the module's records (each line end outside quotes ending one), read with
quoted fields under --quoted, and else as qel decides (only when a field
opens with a quote, and then when that makes more records as wide as the
first, or as many with no more of another width); those as wide as the
first record are the rows, the first one left out when it is the header
(every field filled and none a number). Every path must give exactly those
rows, in order: qel query (printed, and --extract, whose container answers
the same), qel sql, qelremote and the web application's /api/query over the
tests' range server, /api/query on the file, qel_duckdb, and qel arrow read
back with pyarrow; the statistics line counts the records of another width,
and the compress summary says when qel chose to read quoted fields."""
import ast
import csv
import http.client
import io
import json
import os
import random
import shutil
import tempfile
import unittest

import pyarrow.ipc

from query_paths_support import (LIMIT, counts_other_width, printed, read_table, run, start, start_range_server,
                                 stats_line, stop)

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]


def within(row, column, lo, hi):
    return row[column] != "" and lo <= int(row[column]) <= hi


# ---- Random tables -------------------------------------------------------------

PIECES = ["a", "b c", "x\ny", "p,q", 'say "hi"', "\r\n", "\r", "\u00e9", ""]


def written(cell, rng):
    """A cell of a quoted table as a writer might put it."""
    def quote(text):
        return '"' + text.replace('"', '""') + '"'
    if any(ch in cell for ch in ",\r\n") or cell.startswith('"'):
        return quote(cell)
    if '"' in cell:
        return cell if rng.random() < 0.5 else quote(cell)
    if len(cell) >= 2 and rng.random() < 0.2:
        return quote(cell[:1]) + cell[1:]  # the quote closes early; the rest joins the field
    return quote(cell) if rng.random() < 0.1 else cell


def random_table(rng, quoted):
    """The bytes of a table: id, name, score, and now and then a ragged record."""
    records = []
    if rng.random() < 0.75:
        records.append(["id", "na\nme" if quoted and rng.random() < 0.3 else "name", "score"])
    for i in range(1, rng.randint(5, 40)):
        name = "".join(rng.choice(PIECES if quoted else ["a", "b", "cd", "\u00e9"]) for _ in range(rng.randint(0, 3)))
        record = [str(i), name, str(rng.randint(-50, 50))]
        if rng.random() < 0.08:
            record.append("extra")
        records.append(record)
    style = rng.randrange(3)
    out = []
    for k, record in enumerate(records):
        out.append(",".join(written(c, rng) if quoted else c for c in record))
        if k + 1 == len(records) and rng.random() < 0.25:
            break  # no line end at the last record
        out.append(["\n", "\r\n" if rng.random() < 0.85 else rng.choice(["\n", "\r"]),
                    rng.choice(["\n", "\r\n", "\r"])][style])
    return "".join(out).encode("utf-8")


# ---- The paths -------------------------------------------------------------------

class QueryPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails part of the way.
        cls.work = tempfile.mkdtemp(prefix="qel-query-paths-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.served = os.path.join(cls.work, "served")
        os.makedirs(cls.served)
        cls.ranges, cls.ranges_port = start_range_server(SOURCE, cls.served)
        cls.addClassCleanup(stop, cls.ranges)
        env = dict(os.environ, TMPDIR=cls.work)
        cls.app, line = start([os.path.join(BIN, "qel_desktop"), "--port", "0", "--no-browser",
                               "--outdir", os.path.join(cls.work, "out")], env)
        cls.addClassCleanup(stop, cls.app)
        cls.app_port = int(line.split("  (auth=")[0].rsplit(":", 1)[1])

    def path(self, name):
        return os.path.join(self.work, name)

    def api_query(self, doc):
        conn = http.client.HTTPConnection("127.0.0.1", self.app_port, timeout=LIMIT)
        try:
            conn.request("POST", "/api/query", json.dumps(doc).encode(), {"Content-Type": "application/json"})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            conn.close()

    def compress(self, data, flags, name, detected, what):
        """The container of the table, compressed with `flags`; `detected`:
        whether qel, not told, reads quoted fields."""
        source = self.path(name + ".csv")
        with open(source, "wb") as f:
            f.write(data)
        container = os.path.join(self.served, name + ".qel")
        done = run([os.path.join(BIN, "qel"), "compress", "qcolumnar", source, container, "--keep-queryable"] + flags)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(b"'quoted': 'detected'" in done.stdout, detected, "the compress summary, " + what)
        back = self.path(name + ".back")
        done = run([os.path.join(BIN, "qel"), "decompress", container, back])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        return container

    def check_range(self, container, named, rows, column, lo, hi, what):
        """Every path's rows where the column `column` lies in [lo, hi]; with
        `named`, the header names the columns."""
        qel = os.path.join(BIN, "qel")
        want = [r for r in rows if within(r, column, lo, hi)]
        key = ["id", "name", "score"][column] if named else str(column)

        done = run([qel, "query", container, "--where", "%d:%d:%d" % (column, lo, hi), "--limit", "100000"])
        self.assertEqual(done.returncode, 0, (what, done.stderr))
        self.assertEqual(done.stdout.decode("utf-8"), printed(want), "qel query, " + what)
        self.assertIn(b"# matched %d rows" % len(want), done.stderr, what)

        extract = self.path("x.qel")
        done = run([qel, "query", container, "--where", "%s:%d:%d" % (key, lo, hi), "--extract", extract])
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run([qel, "decompress", extract, self.path("x.csv")])
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("x.csv"), "rb") as f:
            extracted = list(csv.reader(io.StringIO(f.read().decode("utf-8"), newline="")))
        self.assertEqual(extracted[1:], want, "qel query --extract, " + what)
        if not named:  # a source without names gives its columns by position
            self.assertEqual(extracted[0], ["c0", "c1", "c2"] if want else [], "qel query --extract, " + what)
        # The extract answers exactly the rows extracted: its first line is
        # its header, whatever the header rule would say of it.
        again = run([qel, "query", extract, "--limit", "100000"])
        self.assertEqual(again.stdout.decode("utf-8"), printed(want),
                         "the extracted container, %s: %r" % (what, again.stderr[-2000:]))

        sql_key = key if named else "c%d" % column
        done = run([qel, "sql", container, "SELECT * WHERE %s BETWEEN %d AND %d" % (sql_key, lo, hi)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode("utf-8"), printed(want), "qel sql, " + what)

        url = "http://127.0.0.1:%d/%s" % (self.ranges_port, os.path.basename(container))
        done = run([os.path.join(BIN, "qelremote"), url, json.dumps({str(column): [lo, hi]})])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode("utf-8").splitlines()
        self.assertEqual([ast.literal_eval(line) for line in lines[1:-1]], want[:10], "qelremote, " + what)
        self.assertTrue(lines[-1].startswith("... %d matched;" % len(want)), "qelremote, " + what)

        for source in ({"path": container}, {"url": url}):
            status, reply = self.api_query(dict(source, where={str(column): [lo, hi]}, limit=100000))
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["rows"], want, "/api/query %s, %s" % (list(source), what))

        done = run([os.path.join(BIN, "qel_duckdb"), container,
                    "SELECT c0, c1, c2 FROM t WHERE c%d BETWEEN %d AND %d ORDER BY c0" % (column, lo, hi)])
        self.assertEqual(done.returncode, 0, done.stderr)
        result = ast.literal_eval(done.stdout.decode("utf-8").split("\n]\n", 1)[1])
        self.assertEqual(result, sorted((int(r[0]), r[1], int(r[2])) for r in want), "qel_duckdb, " + what)

    def test_every_path_gives_the_rows_the_csv_module_reads(self):
        rng = random.Random(20260101)
        tails = detected = 0
        for number in range(12):
            quoted = number % 2 == 0
            data = random_table(rng, quoted)
            for flags in ([["--quoted"], [], ["--stream"]] if quoted else [[], ["--stream"]]):
                told = "--quoted" in flags
                table = read_table(data, quoted=True if told else None)
                rows = table.rows
                what = "table %d %r %s" % (number, data, " ".join(flags))
                name = "-".join(["t%d" % number] + [f.lstrip("-") for f in flags])
                container = self.compress(data, flags, name, table.quoted and not told, what)
                everything = run([os.path.join(BIN, "qel"), "query", container, "--limit", "100000"])
                self.assertEqual(everything.stdout.decode("utf-8"), printed(rows),
                                 "qel query, all rows, %s: %r" % (what, everything.stderr[-2000:]))
                self.assertTrue(counts_other_width(everything.stderr, table.other_width),
                                "qel query, all rows, %r, %s" % (stats_line(everything.stderr), what))
                tails += b"tail lines" in everything.stderr
                detected += table.quoted and not told
                for column, lo, hi in ((0, 3, 17), (2, -20, 10)):
                    self.check_range(container, table.names is not None, rows, column, lo, hi, what)

                arrow = self.path(name + ".arrow")
                done = run([os.path.join(BIN, "qel"), "arrow", container, arrow])
                self.assertEqual(done.returncode, 0, done.stderr)
                with pyarrow.ipc.open_file(arrow) as f:
                    read_back = f.read_all().to_pylist()
                self.assertEqual([tuple(r.values()) for r in read_back], [(int(r[0]), r[1], int(r[2])) for r in rows],
                                 "qel arrow, " + what)
        self.assertGreater(tails, 4)  # rows answered from the tail on most tables
        self.assertGreater(detected, 4)  # quoted fields read untold on most quoted tables


if __name__ == "__main__":
    unittest.main()
