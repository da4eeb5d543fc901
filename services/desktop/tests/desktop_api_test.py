"""qel_desktop's schema, query and page-export API against a live server on
127.0.0.1 (--port 0 --no-browser), with containers made by the server's own
compress operation and served for the remote reader by the tests' range
server (tests/support/http_test_server.py). Status 0 when every case holds."""
import decimal
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from watched_children import LIMIT, Child, run_checked, started as start, wait_until  # noqa: E402


def start_printing_into(args, env, path):
    """A child whose standard output is appended to the file at `path`; its
    first line there is read. Returns (child, line); a child that ends before
    it, or stays silent, is stopped and the failure says how it ended."""
    held = os.path.getsize(path) if os.path.exists(path) else 0
    with open(path, "ab") as out:
        child = Child(args, stdout=out, env=env)
    try:
        wait_until(lambda: read_bytes(path)[held:].endswith(b"\n"), child, "its start-up line is in " + path)
    except BaseException:
        child.stop()
        raise
    return child, read_bytes(path)[held:].decode().strip()


class Desktop:
    def __init__(self, root, stdout_to=None, **env_extra):
        self.tmp = os.path.join(root, "tmp")
        self.out = os.path.join(root, "out")
        os.makedirs(self.tmp)
        env = dict(os.environ, TMPDIR=self.tmp, **env_extra)
        args = [os.path.join(BIN, "qel_desktop"), "--port", "0", "--no-browser", "--outdir", self.out]
        self.child, line = start(args, env) if stdout_to is None else start_printing_into(args, env, stdout_to)
        try:
            self.port = int(line.split("  (auth=")[0].rsplit(":", 1)[1])
        except (IndexError, ValueError):
            self.child.stop()
            raise RuntimeError("qel_desktop started with %r: %s" % (line, self.child.account()))

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LIMIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, json.loads(r.read())
        finally:
            conn.close()

    def query(self, doc):
        return self.request("POST", "/api/query", json.dumps(doc).encode(), {"Content-Type": "application/json"})

    def schema(self, query):
        # Paths and addresses percent-encoded as a browser sends them: the
        # work folder may hold spaces and letters outside ASCII.
        return self.request("GET", "/api/schema?" + urllib.parse.quote(query, safe="=&/:"))

    def upload(self, route, data, name=None):
        return self.request("POST", route, data, {} if name is None else {"X-Filename": name})

    def stop(self):
        self.child.stop()


class RangeServer:
    def __init__(self, root):
        self.child, line = start([sys.executable, os.path.join(SOURCE, "tests/support/http_test_server.py"), root])
        self.port = int(line)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        self.child.stop()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def csv_rows(n):
    # price = i*7 mod 1000 takes every value 0..999 once per 1000 rows.
    return "id,name,price\n" + "".join("%d,n%d,%d\n" % (i, i % 13, i * 7 % 1000) for i in range(n))


class DesktopApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run also when the set-up fails part of the way,
        # where tearDownClass would not: no server outlives the test.
        cls.work = tempfile.mkdtemp(prefix="qel-desktop-api-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.root = os.path.join(cls.work, "served")
        os.makedirs(cls.root)
        cls.app = Desktop(cls.work)
        cls.addClassCleanup(cls.app.stop)
        cls.ranges = RangeServer(cls.root)
        cls.addClassCleanup(cls.ranges.stop)
        status, reply = cls.app.upload("/api/compress", csv_rows(3000).encode(), "s.csv")
        assert status == 200 and reply["codec"] == "qcolumnar", reply
        cls.local = reply["output"]
        shutil.copy(cls.local, os.path.join(cls.root, "s.qel"))
        with open(os.path.join(cls.root, "plain.bin"), "wb") as f:
            f.write(b"id,name\n1,a\n")

    def assert_nothing_staged(self):
        self.assertEqual(os.listdir(self.app.tmp), [])

    def test_schema_local_remote_and_both(self):
        status, reply = self.app.schema("path=" + self.local)
        self.assertEqual(status, 200, reply)
        self.assertEqual(list(reply), ["schema", "columns", "remote"])
        self.assertEqual(reply["columns"], ["id", "name", "price"])
        self.assertIs(reply["remote"], False)
        self.assertEqual(reply["schema"]["columns"], 3)

        # With both, the address wins; a missing local path is never looked at.
        status, reply = self.app.schema("path=/no/such.qel&url=" + self.ranges.url("s.qel"))
        self.assertEqual(status, 200, reply)
        self.assertEqual(list(reply), ["schema", "remote", "header_bytes_fetched"])
        self.assertIs(reply["remote"], True)
        self.assertGreater(reply["header_bytes_fetched"], 0)
        self.assertEqual(reply["schema"]["rows"], 3001)

    def test_missing_and_unqueryable_files_are_404(self):
        for query in ("path=/no/such.qel", "path=" + self.work):
            status, reply = self.app.schema(query)
            self.assertEqual((status, reply), (404, {"error": query[5:]}))
        status, reply = self.app.query({"path": "/no/such.qel"})
        self.assertEqual((status, reply), (404, {"error": "/no/such.qel"}))
        plain = os.path.join(self.root, "plain.bin")
        for status, reply in (self.app.schema("path=" + plain), self.app.query({"path": plain})):
            self.assertEqual(status, 404, reply)
            self.assertIn("is not a queryable QEL file", reply["error"])
        status, reply = self.app.schema("path=")  # an empty value is dropped: no path at all
        self.assertEqual(status, 400, reply)

    def test_names_that_cannot_name_a_file(self):
        # A NUL in a path or an address, percent-encoded or in JSON text, is
        # refused: the system would read the name only up to it, so another
        # file (nums.qel for nums.qel%00.txt) would be answered for it.
        no_file = "ValueError: a path holding a NUL character names no file"
        no_address = "ValueError: an address holding a NUL character cannot be opened"
        local = urllib.parse.quote(self.local, safe="/")
        remote = urllib.parse.quote(self.ranges.url("s.qel"), safe="/:")
        for target, error in (("path=%s%%00.txt" % local, no_file), ("path=%s%%00" % local, no_file),
                              ("url=%s%%00.txt" % remote, no_address)):
            self.assertEqual(self.app.request("GET", "/api/schema?" + target), (400, {"error": error}), target)
        for doc, error in (({"path": self.local + "\0.txt"}, no_file), ({"url": self.ranges.url("s.qel") + "\0"},
                                                                           no_address)):
            self.assertEqual(self.app.query(doc), (400, {"error": error}), doc)
        # A name longer than a file name may be is a file that is not there,
        # also one filling the whole request head; as an upload's name, a
        # name that cannot be made: the request's fault either way, never
        # the server's.
        for name in ("a" * 300 + ".qel", "a" * 60000):
            path = os.path.join(self.work, name)
            self.assertEqual(self.app.schema("path=" + path), (404, {"error": path}))
            self.assertEqual(self.app.query({"path": path}), (404, {"error": path}))
        status, reply = self.app.upload("/api/compress", b"id\n1\n", "b" * 300 + ".csv")
        self.assertEqual(status, 400, reply)
        self.assertIn("[Errno 36] File name too long", reply["error"])
        self.assertEqual(self.app.request("GET", "/api/mode")[0], 200)

    def test_container_error_is_402_for_query_and_400_for_schema(self):
        url = self.ranges.url("plain.bin")
        self.assertEqual(self.app.query({"url": url}), (402, {"error": url + ": not an QEL file"}))
        self.assertEqual(self.app.schema("url=" + url), (400, {"error": "QELError: " + url + ": not an QEL file"}))
        # An HTTP failure is no container error: 400 in both.
        status, reply = self.app.query({"url": self.ranges.url("missing.qel")})
        self.assertEqual(status, 400, reply)
        self.assertEqual(self.app.schema("url=" + self.ranges.url("missing.qel"))[0], 400)

    def test_limit_forms(self):
        # price 0..999 over 3000 rows: [0, 399] matches 1200 rows, [0, 2] 9 rows.
        wide = {"where": {"2": [0, 399]}, "path": self.local}
        cases = [
            (None, 1000, True), (500000, 1200, False), ("50", 50, True), (2.9, 2, True), (0, 0, True),
            (-5, 0, True), ("-5", 0, True), (1200, 1200, False), (1199, 1199, True),
        ]
        for limit, rows, truncated in cases:
            doc = dict(wide) if limit is None else dict(wide, limit=limit)
            status, reply = self.app.query(doc)
            self.assertEqual(status, 200, (limit, reply))
            self.assertEqual(list(reply), ["rows", "row_count", "truncated", "stats"])
            self.assertEqual((len(reply["rows"]), reply["row_count"], reply["truncated"]), (rows, rows, truncated), limit)
            self.assertEqual(reply["stats"]["matched"], 1200)
        status, reply = self.app.query({"where": {"2": [0, 2]}, "path": self.local})
        self.assertEqual((reply["row_count"], reply["truncated"]), (9, False))
        self.assertEqual(sorted(int(r[2]) for r in reply["rows"]), [0, 0, 0, 1, 1, 1, 2, 2, 2])
        # limit 0 with nothing matched: nothing was cut off.
        status, reply = self.app.query({"where": {"2": [5000, None]}, "limit": 0, "path": self.local})
        self.assertEqual((reply["rows"], reply["row_count"], reply["truncated"]), ([], 0, False))
        for bad in ("5.5", "many", True, None):
            status, reply = self.app.query(dict(wide, limit=bad))
            self.assertEqual(status, 400, (bad, reply))

    def test_limit_capped_at_100000(self):
        status, reply = self.app.upload("/api/compress", csv_rows(100100).encode(), "big.csv")
        self.assertEqual(status, 200, reply)
        status, reply = self.app.query({"limit": "500000", "path": reply["output"]})
        self.assertEqual(status, 200)
        self.assertEqual((len(reply["rows"]), reply["row_count"], reply["truncated"]), (100000, 100000, True))
        self.assertEqual(reply["rows"][0], ["0", "n0", "0"])

    def test_first_key_decides_name_resolution(self):
        # The name resolved by the local reader: equality on "price".
        status, reply = self.app.query({"where": {"price": ["=", "105"], "0": [0, 1500]}, "path": self.local})
        self.assertEqual(status, 200, reply)
        self.assertEqual(sorted(r[0] for r in reply["rows"]), ["1015", "15"])
        # An unknown name first: the local reader refuses it and lists the names.
        status, reply = self.app.query({"where": {"cost": [1, 2]}, "path": self.local})
        self.assertEqual((status, reply["error"]),
                         (400, "KeyError: unknown column/field 'cost'; available: ['id', 'name', 'price']"))
        # A position first: the name is passed on unresolved and the query engine refuses it itself.
        status, reply = self.app.query({"where": {"0": [0, 10], "cost": [1, 2]}, "path": self.local})
        self.assertEqual((status, reply["error"]), (400, "KeyError: unknown column/field 'cost'"))
        # A remote reader gets names unresolved.
        status, reply = self.app.query({"where": {"price": ["=", "105"]}, "url": self.ranges.url("s.qel")})
        self.assertEqual(status, 200, reply)
        self.assertEqual([r[0] for r in reply["rows"]], ["15", "1015", "2015"])
        self.assertEqual(reply["stats"]["http_requests"], reply["stats"]["blocks_read"])

    def test_a_column_given_again_keeps_the_later_condition_in_place(self):
        # A name first: the local reader resolves every key to its position,
        # and a name and a position of one column keep one condition, the
        # later one, where the first of them stood (the first condition that
        # fails is the one the reply names).
        rows = [(i, "n%d" % (i % 13), i * 7 % 1000) for i in range(3000)]
        cases = [
            ({"price": ["=", "105"], "2": [0, 2]}, lambda r: r[2] <= 2),
            ({"price": [0, 2], "2": ["=", "105"]}, lambda r: r[2] == 105),
            ({"name": ["=", "n5"], "price": [0, 99], "1": ["=", "n6"]}, lambda r: r[1] == "n6" and r[2] <= 99),
            ({"id": [0, 10], "price": [0, 500], "0": [2990, None], "2": [None, 700]},
             lambda r: r[0] >= 2990 and r[2] <= 700),
            ({"price": [0, 2], "id": [1, 2, 3], "2": ["abc", None]},
             "ValueError: non-numeric bound 'abc' for numeric column 2"),
        ]
        for where, expected in cases:
            status, reply = self.app.query({"where": where, "limit": 0, "path": self.local})
            if isinstance(expected, str):
                self.assertEqual((status, reply.get("error")), (400, expected), where)
            else:
                self.assertEqual(status, 200, (where, reply))
                self.assertEqual(reply["stats"]["matched"], sum(1 for r in rows if expected(r)), where)

    def test_bounds_compare_exactly_as_written(self):
        # JSON numbers that a double cannot hold, and an empty cell of a
        # numeric column, against a plain filter that reads them as decimals.
        table = ("id,qi,p\n1,9223372036854775807,0.10\n2,-9223372036854775808,0.1\n"
                 "3,9223372036854775806,0.1000000000000000001\n4,,1000\n")
        path = os.path.join(self.work, "edges.qel")
        with open(os.path.join(self.work, "edges.csv"), "w") as f:
            f.write(table)
        subprocess.run([os.path.join(BIN, "qel"), "compress", "qcolumnar", os.path.join(self.work, "edges.csv"), path,
                        "--keep-queryable"], check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        shutil.copy(path, os.path.join(self.root, "edges.qel"))
        rows = [line.split(",") for line in table.splitlines()[1:]]
        cases = [
            (1, "[null, -9223372036854775809]"), (1, "[null, -9223372036854775808]"),
            (1, "[9223372036854775806.5, null]"), (1, "[9223372036854775808, null]"), (1, "[-1e19, 1e19]"),
            (2, '["=", 0.1000000000000000001]'), (2, "[0.1, 0.1]"), (2, "[1e2, null]"),
            (0, "[1.0000000000000000001, 1.9999999999999999999]"), (0, '["=", 3.0]'),
        ]
        for col, condition in cases:
            pred = json.loads(condition, parse_float=decimal.Decimal, parse_int=decimal.Decimal)

            def keeps(cell):
                if cell == "":
                    return False
                v = decimal.Decimal(cell)
                if pred[0] == "=":
                    return v == pred[1]
                return (pred[0] is None or v >= pred[0]) and (pred[1] is None or v <= pred[1])

            expected = [r for r in rows if keeps(r[col])]
            for source in ('"path": ' + json.dumps(path), '"url": ' + json.dumps(self.ranges.url("edges.qel"))):
                body = '{%s, "where": {"%d": %s}}' % (source, col, condition)
                status, reply = self.app.request("POST", "/api/query", body.encode())
                self.assertEqual(status, 200, (body, reply))
                self.assertEqual(reply["rows"], expected, body)

    def test_refused_requests(self):
        remote = self.ranges.url("s.qel")
        cases = [
            ({"where": {"-1": [1, 2]}, "path": self.local}, "KeyError: column -1 out of range (3 columns)"),
            ({"where": {"-1": [1, 2]}, "url": remote}, "KeyError: column -1 out of range (3 columns)"),
            ({"select": [-1], "path": self.local}, "KeyError: column -1 out of range (3 columns)"),
            ({"where": {"3": [1, 2]}, "path": self.local}, "KeyError: column 3 out of range (3 columns)"),
            ({"where": {"3": [1, 2]}, "url": remote}, "KeyError: column 3 out of range (3 columns)"),
            ({"where": {"--2": [1, 2]}, "path": self.local}, None),
            ({"where": {"2": 5}, "path": self.local}, None),
            ({"where": {"2": "=5"}, "path": self.local}, None),
            ({"where": {"2": []}, "path": self.local}, None),
            ({"where": {"2": ["="]}, "path": self.local}, None),
            ({"where": [1], "path": self.local}, None),
            ({"url": "file:///etc/passwd"}, None),
            ({}, "KeyError: 'path'"),
        ]
        for doc, error in cases:
            status, reply = self.app.query(doc)
            self.assertEqual(status, 400, (doc, reply))
            if error:
                self.assertEqual(reply["error"], error, doc)
        self.assertEqual(self.app.request("POST", "/api/query")[0], 400)  # empty body
        self.assertEqual(self.app.request("POST", "/api/query", b"[1, 2]")[0], 400)
        status, reply = self.app.schema("url=file:///etc/passwd")
        self.assertEqual(status, 400, reply)
        self.assertNotIn("root:", json.dumps(reply))

    def test_nesting_past_the_bound_is_refused_and_serving_goes_on(self):
        def condition(depth):
            return "[" * depth + "1" + "]" * depth
        # "where" and its condition open two levels inside the body's own.
        at_limit = '{"path": "%s", "where": {"0": %s}}' % (self.local, condition(510))
        status, reply = self.app.request("POST", "/api/query", at_limit.encode())
        self.assertEqual(status, 400, reply)
        self.assertNotIn("nested deeper", reply["error"])
        deep = '{"path": "%s", "where": {"0": %s}}' % (self.local, condition(87000))
        status, reply = self.app.request("POST", "/api/query", deep.encode())
        self.assertEqual((status, reply["error"]),
                         (400, "ValueError: the query body is not JSON text: JSON text nested deeper than 512 levels"))
        self.assertEqual(self.app.request("GET", "/api/mode")[0], 200)

    def raw(self, request):
        """The bytes the server sends back until it closes the connection."""
        with socket.create_connection(("127.0.0.1", self.app.port), timeout=LIMIT) as s:
            s.sendall(request)
            received = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    return received
                received += chunk
            return received

    def test_framing_faults_are_answered_400_and_the_connection_closed(self):
        follow = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        cases = [
            b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 60\r\n\r\nhello",
            b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
            b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\n",
            b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
            b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
        ]
        for request in cases:
            reply = self.raw(request + follow)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (request, reply[:200]))
            self.assertIn(b"\r\nConnection: close\r\n", reply)
            self.assertEqual(reply.count(b"HTTP/1.1 "), 1, (request, reply))
        # A chunked body is decoded for the operation.
        body = json.dumps({"path": self.local, "where": {"0": [1, 2]}}).encode()
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        reply = self.raw(b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                         b"Connection: close\r\n\r\n" + chunked)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply[:300])

    def test_cells_not_utf8_arrive_as_latin1_text(self):
        status, reply = self.app.upload("/api/compress", b"id,name\n1,caf\xe9\n2,ok\n", "latin.csv")
        self.assertEqual(status, 200, reply)
        status, reply = self.app.query({"where": {"0": [1, 1]}, "path": reply["output"]})
        self.assertEqual(reply["rows"], [["1", "caf\u00e9"]])

    def test_compress_reads_quoted_fields_and_queries_count_what_is_no_row(self):
        # A quoted comma read as part of its field, as every CSV reader reads
        # it; the two records of another width are kept and counted, locally
        # and over ranges.
        data = b'id,name\r\n1,"Smith, John"\r\n2,Ann\r\n3\r\n4,"Doe, Jane",x\r\n5,"Lee, Al"\r\n'
        status, reply = self.app.upload("/api/compress", data, "people.csv")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["codec"], "qcolumnar", reply)
        shutil.copy(reply["output"], os.path.join(self.root, "people.qel"))
        for source in ({"path": reply["output"]}, {"url": self.ranges.url("people.qel")}):
            status, answer = self.app.query(dict(source, where={"0": [1, 5]}))
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["rows"], [["1", "Smith, John"], ["2", "Ann"], ["5", "Lee, Al"]], source)
            self.assertEqual(answer["stats"]["other_width_records"], 2, source)
        status, answer = self.app.query({"where": {"0": [1, 5]}, "path": self.local})
        self.assertNotIn("other_width_records", answer["stats"])

    def test_page_export_names_and_work_folder(self):
        data = csv_rows(40).encode()
        cases = [
            ("report.csv", "report.csv.velt.html", "report.csv"),
            ("dir/sales.qel", "sales.velt.html", "sales.qel"),
            ("sales.QEL", "sales.QEL.velt.html", "sales.QEL"),
            (None, "input.bin.velt.html", "input.bin"),
            # "." and ".." would name the work folder or its parent: staged as input.bin.
            ("..", "...velt.html", "input.bin"),
            (".", "..velt.html", "input.bin"),
            ("a/..", "...velt.html", "input.bin"),
        ]
        outside_before = sorted(os.listdir(self.work))
        for name, output, staged in cases:
            body = read_bytes(self.local) if name and name.lower().endswith(".qel") else data
            status, reply = self.app.upload("/api/page", body, name)
            self.assertEqual(status, 200, (name, reply))
            self.assertEqual(list(reply), ["output", "html_bytes", "archive_bytes", "name"])
            self.assertEqual(reply["output"], os.path.join(self.app.out, output))
            self.assertEqual(reply["name"], staged)
            self.assertEqual(os.path.getsize(reply["output"]), reply["html_bytes"])
            self.assert_nothing_staged()
        self.assertEqual(sorted(os.listdir(self.work)), outside_before)
        # Latin-1 header bytes name the file as the compress operation does.
        status, reply = self.app.upload("/api/page", data, "caf\u00e9.csv".encode("latin-1"))
        self.assertEqual(reply["output"], os.path.join(self.app.out, "caf\u00e9.csv.velt.html"))
        self.assertTrue(os.path.exists(reply["output"]))

    def test_page_export_failures(self):
        status, reply = self.app.upload("/api/page", b"Dec 10 06:55:46 host sshd[1]: started\n", "app.log")
        self.assertEqual(status, 404, reply)
        self.assert_nothing_staged()
        whole = read_bytes(self.local)
        damaged = whole[: len(whole) // 2]
        status, reply = self.app.upload("/api/page", damaged, "cut.qel")
        self.assertEqual(status, 402, reply)
        self.assertFalse(reply["error"].startswith("QELError"), reply)
        self.assertFalse(os.path.exists(os.path.join(self.app.out, "cut.velt.html")))
        self.assert_nothing_staged()

    def test_page_export_without_the_page_builder(self):
        # The program's libraries, less the page builder module: modules are
        # loaded from the folder the program's own libraries came from.
        root = os.path.join(self.work, "no-builder")
        libs = os.path.join(root, "lib")
        os.makedirs(libs)
        built = os.path.join(BIN, os.pardir, "lib")
        for name in os.listdir(built):
            if name.endswith(".so") and name != "libqel_page.so":
                os.symlink(os.path.join(built, name), os.path.join(libs, name))
        app = Desktop(root, LD_LIBRARY_PATH=libs)
        try:
            for _ in range(2):
                status, reply = app.upload("/api/page", csv_rows(5).encode(), "t.csv")
                self.assertEqual(status, 400, reply)
                self.assertTrue(reply["error"].startswith("ImportError: "), reply)
                self.assertIn("qel_page", reply["error"])
            self.assertFalse(os.path.exists(app.out))
            self.assertEqual(os.listdir(app.tmp), [])
        finally:
            app.stop()


class PrintingIntoItsOwnFiles(unittest.TestCase):
    """The application started with its standard output appended to a file
    it is then asked to read or write: its start-up line landed there, so a
    request reading that file, or writing an output over it, is refused
    (400, SameFileError) and the file keeps what it holds."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qel-desktop-printing-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_container_standard_output_is_sent_to_is_neither_read_nor_written(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        with open(os.path.join(self.work, "t.csv"), "w") as f:
            f.write(csv_rows(50))
        container = os.path.join(out, "t.qel")
        run_checked([os.path.join(BIN, "qel"), "compress", "qcolumnar", os.path.join(self.work, "t.csv"), container,
                     "--keep-queryable"])
        app = Desktop(self.work, stdout_to=container)
        try:
            held = read_bytes(container)
            refusal = "SameFileError: input and output are the same file: '%s' and '/dev/stdout'" % container
            self.assertEqual(app.schema("path=" + container), (400, {"error": refusal}))
            self.assertEqual(app.query({"path": container}), (400, {"error": refusal}))
            status, reply = app.upload("/api/compress", csv_rows(5).encode(), "t")
            self.assertEqual((status, reply),
                             (400, {"error": "SameFileError: two outputs are the same file: '%s' and '/dev/stdout'" %
                                    container}))
            self.assertEqual(read_bytes(container), held)
            self.assertEqual(os.listdir(app.tmp), [])
        finally:
            app.stop()

    def test_a_page_is_not_written_over_the_file_standard_output_is_sent_to(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        log = os.path.join(out, "p.velt.html")
        with open(log, "wb") as f:
            f.write(b"earlier\n")
        app = Desktop(self.work, stdout_to=log)
        try:
            held = read_bytes(log)
            status, reply = app.upload("/api/page", csv_rows(5).encode(), "p")
            self.assertEqual((status, reply),
                             (400, {"error": "SameFileError: two outputs are the same file: '%s' and '/dev/stdout'" %
                                    log}))
            self.assertEqual(read_bytes(log), held)
            self.assertEqual(os.listdir(app.tmp), [])
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
