"""Tables that come from Parquet, on every writer that turns a Parquet file
into a queryable container and every path a user queries it through, against
pyarrow's own filter on the Parquet file.

pyarrow writes the tables: strings holding the delimiter, quotes, a CR, a
line feed, CR LF, empty strings (and nulls, for the bridge, whose containers
are not read back before they are kept), beside integer and float columns
with nulls; and an all-text table whose first row the header rule would take
for a header. The writers: `parquet_bridge to`, `parquet_gateway tier` and
`delta_qel tier`. The paths: qel query, qel sql, qelremote over the tests'
range server and qel_duckdb. Each must give exactly the rows pyarrow's filter
keeps, in order (DuckDB's in any order), their cells as Arrow's CSV writer
writes them (typed by the container's column types in DuckDB). A null string
is an empty cell in the container, so no predicate here tells null from the
empty text."""
import ast
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv
import pyarrow.parquet as pq

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from watched_children import LIMIT, Child  # noqa: E402
ROWS = 300
ROW_GROUP = 64  # rows per row group where the writer takes one, so zones prune

TRICKY = ["Smith, John", 'say "hi"', "two\nlines", "cr\ralone", "crlf\r\nend", "", "plain", 'a,"b",c',
          "tab\there", "\u00e9t\u00e9"]


def mixed_table(null_strings):
    label = [TRICKY[i % len(TRICKY)] for i in range(ROWS)]
    if null_strings:
        label = [None if i % 7 == 3 else v for i, v in enumerate(label)]
    return pa.table({
        "id": pa.array(range(ROWS), pa.int64()),
        "label": pa.array(label, pa.string()),
        "score": pa.array([None if i % 11 == 5 else i * 0.25 for i in range(ROWS)], pa.float64()),
        "qty": pa.array([None if i % 13 == 4 else i % 17 - 8 for i in range(ROWS)], pa.int64()),
    })


def header_like_table():
    """Text whose first row is all filled and no number, above a column of
    digit strings: the header rule would drop that row."""
    return pa.table({
        "name": pa.array(["abc"] + [TRICKY[i % len(TRICKY)] for i in range(1, ROWS)], pa.string()),
        "code": pa.array(["x"] + [str(i) for i in range(1, ROWS)], pa.string()),
    })


class Predicate:
    """One filter, written for pyarrow and for each query path."""

    def __init__(self, what, expr, args, sql, remote):
        self.what, self.expr, self.args, self.sql, self.remote = what, expr, args, sql, remote


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


def equal(col, name, value):
    return Predicate("%s = %r" % (name, value), pc.field(name) == value, ["--eq", "%d:%s" % (col, value)],
                     "c%d = %s" % (col, sql_text(value) if isinstance(value, str) else value),
                     {str(col): ["=", str(value)]})


def between(col, name, lo, hi):
    def literal(v):
        return sql_text(v) if isinstance(v, str) else str(v)
    return Predicate("%s in [%r, %r]" % (name, lo, hi), (pc.field(name) >= lo) & (pc.field(name) <= hi),
                     ["--where", "%d:%s:%s" % (col, lo, hi)],
                     "c%d BETWEEN %s AND %s" % (col, literal(lo), literal(hi)), {str(col): [lo, hi]})


def both(a, b):
    remote = dict(a.remote)
    remote.update(b.remote)
    return Predicate(a.what + " and " + b.what, a.expr & b.expr, a.args + b.args, a.sql + " AND " + b.sql, remote)


EVERYTHING = Predicate("every row", None, [], None, {})

MIXED = [EVERYTHING, between(0, "id", 37, 120), equal(1, "label", "Smith, John"), equal(1, "label", 'say "hi"'),
         equal(1, "label", "two\nlines"), equal(1, "label", "crlf\r\nend"), equal(1, "label", "cr\ralone"),
         between(2, "score", 1.5, 20.25), equal(3, "qty", -3),
         both(between(0, "id", 0, 200), between(1, "label", "a", "t"))]
# Null strings read back as empty ones: no predicate on the empty text there.
EMPTY_LABEL = equal(1, "label", "")
HEADER_LIKE = [EVERYTHING, equal(0, "name", "abc"), equal(1, "code", "x"), between(1, "code", "1", "3"),
               equal(0, "name", "two\nlines"), between(0, "name", "a", "s")]


def csv_cells(table):
    """The cells of each row as Arrow's CSV writer writes them (the text the
    container holds), read back by Python's csv module."""
    out = io.BytesIO()
    pyarrow.csv.write_csv(table, out, pyarrow.csv.WriteOptions(include_header=False))
    return list(csv.reader(io.StringIO(out.getvalue().decode("utf-8"), newline="")))


def printed(rows):
    """qel query's and qel sql's printed form: cells joined by commas, no quoting."""
    return "".join(",".join(r) + "\n" for r in rows)


def typed(row, types):
    """A row of cells as qel_duckdb gives it, by the container's column types."""
    out = []
    for cell, kind in zip(row, types):
        if kind == "VARCHAR":
            out.append(cell)
        elif cell == "":
            out.append(None)
        else:
            out.append(int(cell) if kind == "BIGINT" else float(cell))
    return tuple(out)


def run(args):
    return subprocess.run(args, capture_output=True, timeout=LIMIT)


class ParquetTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails part of the way.
        cls.work = tempfile.mkdtemp(prefix="qel-parquet-tables-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.server = Child([sys.executable, os.path.join(SOURCE, "tests/support/http_test_server.py"), cls.work])
        cls.addClassCleanup(cls.server.stop)
        cls.port = int(cls.server.line())

    def ok(self, args):
        done = run(args)
        self.assertEqual(done.returncode, 0, b"%r: %s" % (args, done.stderr))
        return done

    # ---- The writers

    def bridge(self, name, table):
        folder = os.path.join(self.work, "bridge")
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(folder, name + ".parquet")
        pq.write_table(table, source)
        self.ok([os.path.join(BIN, "parquet_bridge"), "to", source, source + ".qel"])
        return source, source + ".qel"

    def gateway_tier(self, name, table):
        folder = os.path.join(self.work, "gateway-" + name)
        os.makedirs(folder)
        source = os.path.join(folder, name + ".parquet")
        pq.write_table(table, source)
        kept = os.path.join(self.work, name + ".gateway.parquet")
        shutil.copy(source, kept)
        self.ok([os.path.join(BIN, "parquet_gateway"), "tier", folder, "--row-group", str(ROW_GROUP)])
        self.assertFalse(os.path.exists(source), "the gateway tiered " + name)
        return kept, source + ".qel"

    def delta_tier(self, name, table):
        folder = os.path.join(self.work, "delta-" + name)
        os.makedirs(os.path.join(folder, "_delta_log"))
        source = os.path.join(folder, "part-0.parquet")
        pq.write_table(table, source)
        with open(os.path.join(folder, "_delta_log", "%020d.json" % 0), "w") as f:
            f.write(json.dumps({"add": {"path": "part-0.parquet", "size": os.path.getsize(source)}}) + "\n")
        self.ok([os.path.join(BIN, "delta_qel"), "tier", folder, "--row-group", str(ROW_GROUP)])
        return source, source + ".qel"

    # ---- The paths

    def check(self, parquet, container, predicate, what):
        table = pq.read_table(parquet)
        kept = table if predicate.expr is None else table.filter(predicate.expr)
        want = csv_cells(kept)
        what = "%s, %s (%d rows)" % (what, predicate.what, len(want))
        qel = os.path.join(BIN, "qel")

        done = self.ok([qel, "query", container, "--limit", str(ROWS)] + predicate.args)
        self.assertEqual(done.stdout.decode("utf-8"), printed(want), "qel query, " + what)
        self.assertIn(b"# matched %d rows" % len(want), done.stderr, what)

        query = "SELECT *" + ("" if predicate.sql is None else " WHERE " + predicate.sql)
        done = self.ok([qel, "sql", container, query])
        self.assertEqual(done.stdout.decode("utf-8"), printed(want), "qel sql, " + what)

        url = "http://127.0.0.1:%d/%s" % (self.port, os.path.relpath(container, self.work))
        done = self.ok([os.path.join(BIN, "qelremote"), url, json.dumps(predicate.remote)])
        lines = done.stdout.decode("utf-8").split("\n")
        shown = [ast.literal_eval(line) for line in lines[1:] if line.startswith("[")]
        self.assertEqual(shown, want[:len(shown)], "qelremote, " + what)
        self.assertEqual(len(shown), min(len(want), 10), "qelremote, " + what)
        self.assertIn("... %d matched;" % len(want), done.stdout.decode("utf-8"), "qelremote, " + what)

        duck = "SELECT * FROM t" + ("" if predicate.sql is None else " WHERE " + predicate.sql)
        done = self.ok([os.path.join(BIN, "qel_duckdb"), container, duck])
        head, rows = done.stdout.decode("utf-8").split("\n]\n", 1)
        types = [c["duckdb_type"] for c in json.loads(head[len("schema: "):] + "\n]")]
        got = ast.literal_eval(rows)
        self.assertEqual(sorted(got, key=repr), sorted((typed(r, types) for r in want), key=repr),
                         "qel_duckdb, " + what)

    def check_all(self, parquet, container, predicates, what):
        for predicate in predicates:
            self.check(parquet, container, predicate, what)

    def test_every_writer_and_path_answers_the_rows_pyarrow_keeps(self):
        writers = [("parquet_bridge to", self.bridge), ("parquet_gateway tier", self.gateway_tier),
                   ("delta_qel tier", self.delta_tier)]
        for writer, write in writers:
            parquet, container = write("mixed", mixed_table(null_strings=False))
            self.check_all(parquet, container, MIXED + [EMPTY_LABEL], writer + ", mixed")
            parquet, container = write("header_like", header_like_table())
            self.check_all(parquet, container, HEADER_LIKE, writer + ", header-like first row")

    def test_null_strings_through_the_bridge(self):
        parquet, container = self.bridge("nulls", mixed_table(null_strings=True))
        self.check_all(parquet, container, MIXED, "parquet_bridge to, null strings")


if __name__ == "__main__":
    unittest.main()
