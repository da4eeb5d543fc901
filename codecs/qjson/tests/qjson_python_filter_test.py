"""qjson end to end through the qel program: NDJSON written with any
spacing, key order or set of fields, nested values, escapes and odd number
spellings compresses into a container that decompresses byte for byte, and
every `qel query` answer equals a plain filter written here over Python's
own JSON parser.

The filter reads each line as the qjson documentation says a query sees it:
a line is a row when it is exactly one JSON object; a string reads as its
text, any other value as written, null or a missing field as absent (never
matched); a field named twice takes its last value; columns are the field
names in order of first appearance; a column whose values all read as
integers (or all as decimals) compares numerically, any other bytewise."""
import decimal
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

# The suite's limit: the seconds any one child may take.
sys.path.insert(0, os.path.join(os.environ.get("QEL_SOURCE_DIR",
                                               os.path.join(os.path.dirname(__file__), "..", "..", "..")),
                                "tests", "support"))
from watched_children import LIMIT  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
BIN = os.environ.get("QEL_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "bin"))
QEL = os.path.join(BIN, "qel")


# ---- The plain filter ---------------------------------------------------------

def reject_constant(name):
    raise ValueError("not JSON: " + name)


DECODER = json.JSONDecoder(parse_constant=reject_constant)
SPACE = re.compile(r"[ \t\n\r]*")


def members_of(line):
    """The (name, value, text as written) of each member of a line that is
    one JSON object, in order; None for any other line."""
    try:
        if not isinstance(DECODER.decode(line), dict):
            return None
    except ValueError:
        return None
    out = []
    pos = SPACE.match(line, 0).end() + 1  # past '{'
    while True:
        pos = SPACE.match(line, pos).end()
        if line[pos] == "}":
            return out
        name, pos = DECODER.raw_decode(line, pos)
        pos = SPACE.match(line, pos).end() + 1  # past ':'
        pos = SPACE.match(line, pos).end()
        value, end = DECODER.raw_decode(line, pos)
        out.append((name, value, line[pos:end]))
        pos = SPACE.match(line, end).end()
        if line[pos] == ",":
            pos += 1


def view_of(value, text):
    if value is None:
        return None
    return value if isinstance(value, str) else text


def parse_source(data):
    """(column names, rows): each row a dict of name -> view."""
    lines = data.decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    names, rows = [], []
    for line in lines:
        members = members_of(line)
        if members is None:
            continue
        row = {}
        for name, value, text in members:
            if name not in names:
                names.append(name)
            row[name] = view_of(value, text)  # a later value replaces an earlier one
        rows.append(row)
    if not names:
        rows = []  # a table without fields has no rows
    return names, rows


INT = re.compile(r"-?(0|[1-9][0-9]*)")
DIGITS = re.compile(r"[0-9]+")
DEC = re.compile(r"([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?")


def is_int(s):
    return bool(INT.fullmatch(s)) and s != "-0" and -2**63 <= int(s) < 2**63


def is_dec(s):
    rest = s[1:] if s.startswith("-") else s
    if not rest or rest[0] == "+" or (len(rest) > 1 and rest[0] == "0" and rest[1].isdigit()):
        return False
    if DIGITS.fullmatch(rest):
        return -2**63 <= int(s) < 2**63
    return bool(DEC.fullmatch(rest))


def column_type(rows, name):
    values = [r[name] for r in rows if r.get(name) not in (None, "")]
    if not values:
        return "text"
    if all(is_int(v) for v in values):
        return "int"
    if all(is_dec(v) for v in values):
        return "dec"
    return "text"


def key(view, kind):
    return decimal.Decimal(view) if kind != "text" else view.encode("utf-8")


def plain_filter(data, where=(), eq=(), select=None):
    """The lines `qel query` must print, in order."""
    names, rows = parse_source(data)
    kinds = {n: column_type(rows, n) for n in names}
    preds = []
    for w in where:
        col, lo, hi = w.split(":")
        preds.append((col, lo or None, hi or None))
    for e in eq:
        col, value = e.split(":", 1)
        preds.append((col, value, value))
    out_cols = select.split(",") if select else names
    printed = []
    for row in rows:
        ok = True
        for col, lo, hi in preds:
            view = row.get(col)
            if view is None:
                ok = False
                break
            v = key(view, kinds[col])
            ok = ok and (lo is None or v >= key(lo, kinds[col])) and (hi is None or v <= key(hi, kinds[col]))
        if ok:
            printed.append(b",".join((row.get(c) or "").encode("utf-8") for c in out_cols))
    return printed


# ---- Fixtures -----------------------------------------------------------------

def dumps_lines(records, **kw):
    return "".join(json.dumps(r, ensure_ascii=False, **kw) + "\n" for r in records).encode("utf-8")


SPACED = dumps_lines({"id": i, "v": (i * 7) % 31, "name": "n%d" % i} for i in range(40))

# Keys in another order, and fields some lines lack: the example.
REORDERED = b"".join(
    (b'{"v": %d, "id": %d}\n' % (i % 25, i) if i % 3 == 0 else
     b'{"id":%d,"v":%d,"name":"r%d"}\n' % (i, i % 25, i) if i % 3 == 1 else
     b'{"id": %d, "name": "o%d"}\n' % (i, i))
    for i in range(60))

NESTED = (b'{"id": 1, "tags": ["a", "b"], "geo": {"lat": 1.5, "lon": -2}}\n'
          b'{"id":2,"tags":[],"geo":{"lat":3,"deep":[[{"x":null}]]}}\n'
          b'{"geo": null, "id": 3, "tags": ["c"]}\n'
          b'{"id":4}\n')

ESCAPES = ('{"id": 1, "caf\\u00e9": "\\u00e9t\\u00e9", "path": "a\\/b"}\n'
           '{"id": 2, "caf\u00e9": "\u00e9t\u00e9", "path": "a/b\\tc"}\n'
           '{"id": 3, "caf\\u00e9": "\\ud83d\\ude00 \\"q\\"", "path": "\\\\"}\n').encode("utf-8")

NUMBERS = (b'{"id":1,"n":1.0,"big":123456789012345678901234567890}\n'
           b'{"id":2,"n":1e5,"big":1}\n'
           b'{"id":3,"n":-0,"big":-5}\n'
           b'{"id":4,"n":0.1,"big":99999999999999999999}\n'
           b'{"id":5,"n":2E-3,"big":7}\n')

LITERALS = (b'{"id":1,"ok":true,"note":null}\n'
            b'{"id":2,"ok":false,"note":"x"}\n'
            b'{"id":3,"ok":null}\n')

# A field named twice: Python keeps the last value, and so must the query.
DUPLICATES = (b'{"id":1,"v":5,"v":50}\n'
              b'{"id":2,"v":45}\n'
              b'{"v":1,"id":3,"id":30}\n')

NOT_ROWS = (b'{"id":1,"v":2}\n\nnot json\n[1,2]\n"s"\n{"id":2,\n{"id":3,"v":NaN}\n'
            b'{"id":01,"v":1}\n{"id":4,"v":9}\n')

WHITE_SPACE = b'\t{ "id" :1 ,\t"v": 2 } \r\n{"id":2,"v":3}\n  {"v":4 , "id":3}\n'

CRLF = b'{"id": 1, "v": 2}\r\n{"id": 2, "v": 3}\r\n{"id":3,"v":4}\n{"v": 5, "id": 4}\r\n'

EMPTY_OBJECTS = b'{}\n{"id":1}\n{ }\n{"id":2,"v":"x"}\n'

FIXTURES = [
    ("python default spacing", SPACED,
     [dict(where=["v:10:20"]), dict(eq=["name:n7"]), dict(where=["id::5"], select="name,id")]),
    ("reordered and optional keys", REORDERED,
     [dict(where=["v:10:20"]), dict(where=["id:20:40"], select="name"), dict(eq=["name:o5"])]),
    ("nested values", NESTED,
     [dict(), dict(where=["id:2:3"], select="tags,geo"), dict(eq=['tags:["c"]'], select="id")]),
    ("unicode escapes", ESCAPES,
     [dict(), dict(eq=["caf\u00e9:\u00e9t\u00e9"], select="id"), dict(eq=["path:a/b"], select="id"),
      dict(where=["path:a:b"], select="id")]),
    ("number spellings", NUMBERS,
     [dict(where=["n:0:1"], select="id,n"), dict(where=["n:1:"], select="id"), dict(eq=["n:0"], select="id"),
      dict(eq=["big:123456789012345678901234567890"], select="id"), dict(where=["big:5:8"], select="id")]),
    ("null true false", LITERALS, [dict(), dict(eq=["ok:true"], select="id"), dict(where=["note:a:z"], select="id")]),
    ("duplicate keys", DUPLICATES, [dict(), dict(where=["v:40:60"], select="id"), dict(where=["id:10:"])]),
    ("lines that are no row", NOT_ROWS, [dict(), dict(where=["v:2:9"], select="id")]),
    ("tabs and carriage returns", WHITE_SPACE, [dict(), dict(where=["v:3:4"], select="id")]),
    ("crlf table", CRLF, [dict(), dict(where=["v:3:5"], select="id")]),
    ("empty objects", EMPTY_OBJECTS, [dict(), dict(where=["id:1:2"], select="id,v")]),
]


class QjsonAgainstAPlainFilter(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def qel(self, *args):
        return subprocess.run([QEL, *args], capture_output=True, timeout=LIMIT)

    def compress(self, data, row_group="2"):
        src, qel, back = self.path("in.ndjson"), self.path("t.qel"), self.path("back.ndjson")
        with open(src, "wb") as f:
            f.write(data)
        r = self.qel("compress", "qjson", src, qel, "--keep-queryable", "--row-group", row_group)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.qel("decompress", qel, back)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        return qel

    def check_query(self, container, data, where=(), eq=(), select=None, what=""):
        args = ["query", container, "--limit", "1000000"]
        for w in where:
            args += ["--where", w]
        for e in eq:
            args += ["--eq", e]
        if select:
            args += ["--select", select]
        r = self.qel(*args)
        self.assertEqual(r.returncode, 0, what + ": " + r.stderr.decode())
        expected = plain_filter(data, where, eq, select)
        got = r.stdout.split(b"\n")[:-1]
        self.assertEqual(got, expected, "%s %s" % (what, args[2:]))
        stats = r.stderr.decode()
        self.assertIn("# matched {:,} rows".format(len(expected)), stats, what)
        return stats

    def test_every_fixture_round_trips_and_answers_as_the_filter(self):
        for name, data, queries in FIXTURES:
            with self.subTest(fixture=name):
                container = self.compress(data)
                for q in queries:
                    self.check_query(container, data, what=name, **q)

    def test_rows_parsed_from_the_tail_are_counted_on_the_statistics_line(self):
        container = self.compress(DUPLICATES)
        stats = self.check_query(container, DUPLICATES, where=["v:40:60"], select="id")
        self.assertIn("| scanned 2 tail lines", stats)
        container = self.compress(SPACED)
        stats = self.check_query(container, SPACED, where=["v:10:20"])
        self.assertNotIn("tail lines", stats)

    def test_containers_written_before_layouts_decode_and_their_tails_answer(self):
        """mixed_lines.v1.*.qel were written by the codecs before row layouts:
        one compact template, everything else in the tail."""
        with open(os.path.join(DATA, "mixed_lines.ndjson"), "rb") as f:
            data = f.read()
        for codec in ("qjson", "qjson2"):
            back = self.path("back." + codec)
            r = self.qel("decompress", os.path.join(DATA, "mixed_lines.v1.%s.qel" % codec), back)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), data, codec)
        old = os.path.join(DATA, "mixed_lines.v1.qjson.qel")
        new = self.compress(data, row_group="16")
        for q in (dict(), dict(where=["score:1:10"], select="id,score"), dict(where=["id:10:30"], select="id,user"),
                  dict(eq=["ok:false"], select="id")):
            self.check_query(old, data, what="before layouts", **q)
            self.check_query(new, data, what="with layouts", **q)

    def test_real_ndjson_written_with_spaces_by_another_program(self):
        """The Apache ORC examples as JSON lines (from the pyarrow wheel):
        every line structured, and the answers those of the filter."""
        cases = {
            "orc_decimal.jsn.gz": [dict(where=["_col0:-1:1"]), dict(eq=["_col0:0.1"]), dict(eq=["_col0:-1000.5"]),
                                   dict(where=["_col0:999.2004:"])],
            "orc_test1.jsn.gz": [dict(), dict(where=["int1:0:70000"], select="string1,middle"),
                                 dict(eq=["long1:9223372036854775807"], select="boolean1"),
                                 dict(eq=['bytes1:[0, 1, 2, 3, 4]'], select="string1")],
        }
        for name, queries in cases.items():
            with self.subTest(file=name):
                with open(os.path.join(DATA, name), "rb") as f:
                    data = gzip.decompress(f.read())
                container = self.compress(data, row_group="1000")
                info = self.qel("info", container)
                self.assertEqual(info.returncode, 0, info.stderr)
                for q in queries:
                    self.check_query(container, data, what=name, **q)
                    self.assertNotIn(b"tail lines", self.qel("query", container).stderr)


if __name__ == "__main__":
    unittest.main()
