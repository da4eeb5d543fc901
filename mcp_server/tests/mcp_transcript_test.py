"""qel_mcp driven over its standard input/output with raw JSON-RPC lines:
every line the server writes must be one JSON message, the protocol errors
carry their codes, and the four tools run the real qel program of the build's
installation layout (bin/qel, bin/mcp_server/qel_mcp) from a working folder
elsewhere, a real qel child dying of SIGXFSZ under a file-size limit failing
its call. A fake qel in a copied layout covers the output-joining rules and
which endings fail a call (a status other than 0, a signal, for every tool),
the child's command line, working folder and standard input (with the
server's own limit on a child's run), and the time-out (with a test build
whose limit is 3 seconds, against a child that never answers)."""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# The suite's limit: the seconds any one child may take.
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, run_checked  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]
TESTS_BIN = os.environ["QEL_TESTS_BIN_DIR"]
SERVER = os.path.join(BIN, "mcp_server", "qel_mcp")
QEL = os.path.join(BIN, "qel")


def memory_kib(pid, name):
    """A "Name: N kB" line of /proc/PID/status (VmRSS, VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (name, pid))


class Server:
    """One server process; `request` sends a line and reads the reply line."""

    def __init__(self, program, cwd, file_size_limit=None):
        def limited():
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))

        self.proc = subprocess.Popen([program], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=limited if file_size_limit else None)
        self.next_id = 0

    def send_line(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def read_message(self):
        line = self.proc.stdout.readline()
        assert line.endswith(b"\n"), (line, self.ended())
        line.decode("ascii")  # every reply is plain ASCII JSON
        return json.loads(line)

    def request(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send_line(json.dumps(message))
        reply = self.read_message()
        assert reply["id"] == self.next_id, reply
        return reply

    def call(self, name, **arguments):
        reply = self.request("tools/call", {"name": name, "arguments": arguments})
        return reply["result"]

    def text(self, name, **arguments):
        result = self.call(name, **arguments)
        assert result["isError"] is False, result
        return result["content"][0]["text"]

    def ended(self):
        """How the server ended, once its output has: its status and what it
        wrote to standard error."""
        try:
            status = self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            return "still running after its output ended"
        return "ended with status %d; its standard error: %r" % (status, self.proc.stderr.read())

    def close(self):
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        self.proc.wait(timeout=LIMIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qel-mcp-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)

    def start(self, program=SERVER, file_size_limit=None):
        server = Server(program, self.work, file_size_limit)
        self.addCleanup(lambda: server.proc.poll() is None and server.close())
        return server


class ProtocolTest(ServerCase):
    def test_handshake_list_and_errors(self):
        s = self.start()
        init = s.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                        "clientInfo": {"name": "t", "version": "1"}})["result"]
        self.assertEqual(init["protocolVersion"], "2024-11-05")
        self.assertEqual(init["serverInfo"]["name"], "qel")
        self.assertIn("tools", init["capabilities"])
        newer = s.request("initialize", {"protocolVersion": "1999-01-01"})["result"]
        self.assertEqual(newer["protocolVersion"], "2025-06-18")
        s.send_line(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}))
        self.assertEqual(s.request("ping")["result"], {})

        tools = s.request("tools/list")["result"]["tools"]
        self.assertEqual([t["name"] for t in tools],
                         ["qel_compress", "qel_info", "qel_query", "qel_verify_integrity"])
        compress = tools[0]
        self.assertTrue(compress["description"].startswith("Compress a file to QEL (verified lossless)."))
        self.assertIn("\n    vcf | osm | jsondoc | dicom. Set queryable=True", compress["description"])
        props = compress["inputSchema"]["properties"]
        self.assertEqual(props["output_path"], {"type": "string", "default": ""})
        self.assertEqual(props["domain"], {"type": "string", "default": "auto"})
        self.assertEqual(props["queryable"], {"type": "boolean", "default": False})
        self.assertEqual(compress["inputSchema"]["required"], ["input_path"])
        self.assertEqual(tools[2]["inputSchema"]["required"], ["qel_path", "sql"])
        self.assertIn("\n      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n",
                      tools[2]["description"])

        cases = [  # (line sent, expected error code)
            ('{"jsonrpc": "2.0", "id": 7, "method": "resources/list"}', -32601),
            ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "nope"}}', -32602),
            ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "qel_info"}}', -32602),
            ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", '
             '"params": {"name": "qel_query", "arguments": {"qel_path": "x"}}}', -32602),
            ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", '
             '"params": {"name": "qel_compress", "arguments": {"input_path": "x", "queryable": "yes"}}}', -32602),
            ('{"jsonrpc": "2.0", "id": 7, "method": "tools/call", '
             '"params": {"name": "qel_info", "arguments": {"qel_path": 5}}}', -32602),
            ('{"jsonrpc": "2.0", "id": 7', -32700),
            ('[1, 2]', -32600),
            ('{"jsonrpc": "1.0", "id": 7, "method": "ping"}', -32600),
            ('{"jsonrpc": "2.0", "id": 7}', -32600),
            ('{"jsonrpc": "2.0", "id": 7, "method": 5}', -32600),
            # An id nested to the parser's bound is read (and is no valid id);
            # one nested deeper is refused unread.
            ('{"jsonrpc": "2.0", "id": %s, "method": "ping"}' % ("[" * 511 + "]" * 511), -32600),
            ('{"jsonrpc": "2.0", "id": %s, "method": "ping"}' % ("[" * 65000 + "]" * 65000), -32700),
        ]
        for line, code in cases:
            with self.subTest(line=line[:80]):
                s.send_line(line)
                reply = s.read_message()
                self.assertEqual(reply["error"]["code"], code, reply)
                self.assertIsInstance(reply["error"]["message"], str)
        # A reply from the client gets no answer.
        s.send_line('{"jsonrpc": "2.0", "id": 99, "result": {}}')
        # The server is still serving after every error, and ends cleanly at end of input.
        self.assertEqual(s.request("ping")["result"], {})
        self.assertEqual(s.close(), b"")
        self.assertEqual(s.proc.returncode, 0)


class RealToolsTest(ServerCase):
    def test_compress_info_verify_query_from_another_folder(self):
        data = "".join(f"{i},{i * 7 % 1000},name{i % 13}\n" for i in range(3000))
        with open(os.path.join(self.work, "x.csv"), "w") as f:
            f.write(data)
        s = self.start()
        text = s.text("qel_compress", input_path="x.csv")
        out = os.path.join(self.work, "x.qel")
        size = os.path.getsize(out)
        # The result echoes the paths as given; they resolve against the server's folder.
        self.assertTrue(text.endswith(f"\noutput: x.qel ({size:,} bytes)"), text)
        back = os.path.join(self.tmp, "back.csv")
        run_checked([QEL, "decompress", out, back])
        with open(back) as f:
            self.assertEqual(f.read(), data)

        self.assertIn("integrity OK", s.text("qel_verify_integrity", qel_path="x.qel"))
        self.assertIn("codec", s.text("qel_info", qel_path="x.qel").lower())

        # queryable=true whatever the domain: a container the query tool can read.
        text = s.text("qel_compress", input_path="x.csv", output_path="q.qel", domain="json", queryable=True)
        self.assertIn("\noutput: q.qel (", text)
        self.assertTrue(os.path.isfile(os.path.join(self.work, "q.qel")))
        rows = s.text("qel_query", qel_path="q.qel", sql="SELECT c0,c1 WHERE c0 BETWEEN 100 AND 102")
        for i in (100, 101, 102):
            self.assertIn(str(i * 7 % 1000), rows)
        # A query that looks like an option reaches the query front end, never
        # the usage text; it is no query, so the call fails.
        for sql in ("--help", "--extract"):
            with self.subTest(sql=sql):
                result = s.call("qel_query", qel_path="q.qel", sql=sql)
                self.assertNotIn("Usage", result["content"][0]["text"])
                self.assertNotIn("usage", result["content"][0]["text"])
                self.assertTrue(result["isError"], result)

    def test_a_compression_ended_by_the_file_size_limit_is_a_failed_call(self):
        # The server, started under a file-size limit, ignores SIGXFSZ; its
        # qel child gets it back at its default action and dies of it once
        # its output passes the limit. No output is left.
        with open(os.path.join(self.work, "noise.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        s = self.start(file_size_limit=64 << 10)
        result = s.call("qel_compress", input_path="noise.bin")
        self.assertTrue(result["isError"], result)
        text = result["content"][0]["text"]
        self.assertTrue(text.startswith("error: qel was ended by signal %d (SIGXFSZ)" % signal.SIGXFSZ), text)
        self.assertEqual(sorted(os.listdir(self.work)), ["noise.bin"])
        self.assertEqual(s.request("ping")["result"], {})

    def test_a_quoted_table_answers_every_row_and_counts_what_is_no_row(self):
        # Quoted commas read as every CSV reader reads them, a header of text
        # names the columns, and the record of another width is said.
        with open(os.path.join(self.work, "p.csv"), "w", newline="") as f:
            f.write('name,city\r\n"Smith, John",Oslo\r\n"Doe, Jane",Rome\r\nragged\r\n')
        s = self.start()
        text = s.text("qel_compress", input_path="p.csv", queryable=True)
        self.assertIn("'quoted': 'detected'", text)
        text = s.text("qel_query", qel_path="p.qel", sql="SELECT name WHERE city = 'Rome'")
        self.assertTrue(text.startswith("Doe, Jane\n\n# matched 1 rows |"), text)
        self.assertTrue(text.endswith(" | 1 records of another width, not rows"), text)

    def test_the_file_standard_output_is_sent_to_is_neither_read_nor_written(self):
        # Replies kept in a file (`>> x.qel`) that the tools are then given:
        # what the server writes lands there, so no tool reads it or writes
        # over it, and it keeps its bytes and the replies.
        with open(os.path.join(self.work, "x.csv"), "w") as f:
            f.write("".join(f"{i},{i * 7 % 1000}\n" for i in range(300)))
        run_checked([QEL, "compress", "qcolumnar", "x.csv", "x.qel", "--keep-queryable"], cwd=self.work)
        container = os.path.join(self.work, "x.qel")
        with open(container, "rb") as f:
            held = f.read()
        calls = [("qel_info", {"qel_path": "x.qel"}), ("qel_verify_integrity", {"qel_path": "x.qel"}),
                 ("qel_query", {"qel_path": "x.qel", "sql": "SELECT c0"}), ("qel_compress", {"input_path": "x.qel"}),
                 ("qel_compress", {"input_path": "x.csv", "output_path": "x.qel"})]
        lines = "".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                    "params": {"name": name, "arguments": arguments}}) + "\n"
                        for i, (name, arguments) in enumerate(calls))
        with open(container, "ab") as out:
            proc = subprocess.run([SERVER], cwd=self.work, input=lines.encode(), stdout=out, stderr=subprocess.PIPE,
                                  timeout=LIMIT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(container, "rb") as f:
            kept = f.read()
        self.assertEqual(kept[:len(held)], held)
        replies = [json.loads(line) for line in kept[len(held):].splitlines()]
        read = "error: SameFileError: input and output are the same file: 'x.qel' and '/dev/stdout'"
        written = "error: SameFileError: two outputs are the same file: 'x.qel' and '/dev/stdout'"
        self.assertEqual([r["result"]["content"][0]["text"] for r in replies], [read] * 4 + [written])

    def test_missing_paths_start_no_child(self):
        os.mkdir(os.path.join(self.work, "folder"))
        s = self.start()
        for name, key, prefix in (("qel_compress", "input_path", "error: input not found: "),
                                  ("qel_info", "qel_path", "error: file not found: "),
                                  ("qel_verify_integrity", "qel_path", "error: file not found: ")):
            for path in ("absent.csv", "folder"):
                with self.subTest(name=name, path=path):
                    self.assertEqual(s.text(name, **{key: path}), prefix + path)
        self.assertEqual(s.text("qel_query", qel_path="folder", sql="SELECT c0"), "error: file not found: folder")
        absent = os.path.join(self.work, "absent.qel")
        self.assertEqual(s.text("qel_info", qel_path=absent), "error: file not found: " + absent)

    def test_qel_parser_takes_double_dash(self):
        path = os.path.join(self.work, "x.csv")
        with open(path, "w") as f:
            f.write("".join(f"{i},{i}\n" for i in range(200)))
        out = os.path.join(self.work, "x.qel")
        r = subprocess.run([QEL, "compress", "--keep-queryable", "--", "qcolumnar", path, out],
                           capture_output=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        for args in (["info", "--", out], ["integrity", "--", out]):
            r = subprocess.run([QEL, *args], capture_output=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, (args, r.stderr))
        r = subprocess.run([QEL, "sql", "--", out, "--extract"], capture_output=True, timeout=LIMIT,
                           stdin=subprocess.DEVNULL)
        self.assertNotEqual(r.returncode, 2, r.stderr)
        self.assertNotIn(b"Usage", r.stdout + r.stderr)


FAKE_QEL = r'''#!PYTHON
import json, os, signal, sys, time
args = sys.argv[1:]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "calls.jsonl"), "a") as f:
    f.write(json.dumps({"args": args, "cwd": os.getcwd(), "stdin": sys.stdin.read()}) + "\n")
mode = os.path.basename(args[-2] if args[0] == "compress" else args[args.index("--") + 1])
out, err = sys.stdout.buffer, sys.stderr.buffer
if mode == "sleep.qel":
    time.sleep(120)
elif mode == "bad.qel":
    out.write(b"ok \xff\xfe end\r\nnext\rlast\r\n")
elif mode == "blankerr.qel":
    out.write(b"  hello \n"); err.write(b" \n\t\n")
elif mode == "onlyerr.qel":
    err.write(b"oops\r\n"); sys.exit(1)
elif mode == "space3.qel":
    out.write(b"  \n"); sys.exit(3)
elif mode == "silent0.qel":
    pass
elif mode == "both.qel":
    out.write(b"out\n"); err.write(b"err\n"); sys.exit(1)
elif mode == "fail.csv":
    err.write(b"compression failed\n"); sys.exit(1)
elif mode == "flood.qel":
    for _ in range(64):
        out.write(b"y" * (1 << 20)); err.write(b"z")
elif mode == "near.qel":
    out.write(b"x" * ((16 << 20) - 2) + b"\n"); err.write(b"!")
elif mode.startswith("signal"):
    # Ended by a signal after part of its answer (python ignores SIGXFSZ).
    if mode.startswith("signal_said"):
        out.write(b"codec: columnar\n"); err.write(b"writing\n")
    out.flush(); err.flush()
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGXFSZ)
'''


class FakeQelTest(ServerCase):
    """A server copied into ROOT/mcp_server/ beside a fake ROOT/qel, ROOT
    being the bin folder of an installation layout. Every call but the
    time-out's must be answered, so it runs the server the build ships, whose
    limit on a child's run is far above what any slow machine needs."""

    def setUp(self):
        super().setUp()
        install = os.path.join(self.tmp, "install")
        self.root = os.path.join(install, "bin")
        os.makedirs(os.path.join(self.root, "mcp_server"))
        self.server = os.path.join(self.root, "mcp_server", "qel_mcp")
        self.copy_server(os.path.join(BIN, "mcp_server", "qel_mcp"))
        # A copy finds its libraries where its run path ($ORIGIN/../../lib) says.
        os.symlink(os.path.join(BIN, os.pardir, "lib"), os.path.join(install, "lib"))
        fake = os.path.join(self.root, "qel")
        with open(fake, "w") as f:
            f.write(FAKE_QEL.replace("PYTHON", sys.executable))
        os.chmod(fake, 0o755)

    def copy_server(self, program):
        shutil.copy(program, self.server)

    def calls(self):
        with open(os.path.join(self.root, "calls.jsonl")) as f:
            return [json.loads(line) for line in f]

    def touch(self, name, size=0):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(b"x" * size)
        return os.path.join(self.work, name)

    def test_output_joining(self):
        # A child that ends with a status other than 0 fails the call, its
        # output the text all the same.
        s = self.start(self.server)
        cases = [  # (the child's mode, the text, whether the call failed)
            ("bad.qel", "ok \ufffd\ufffd end\nnext\nlast", False),
            ("blankerr.qel", "hello", False),
            ("onlyerr.qel", "oops", True),
            ("space3.qel", "(exit 3, no output)", True),
            ("silent0.qel", "(exit 0, no output)", False),
            ("both.qel", "out\n\nerr", True),
        ]
        for name, expected, failed in cases:
            with self.subTest(name=name):
                self.touch(name)
                result = s.call("qel_info", qel_path=name)
                self.assertEqual((result["content"][0]["text"], result["isError"]), (expected, failed), result)

    def test_a_child_ended_by_a_signal_fails_every_tool(self):
        # Whatever it printed before, a child a signal ended answered nothing
        # whole: the call fails, saying which signal, then what it printed.
        s = self.start(self.server)
        for name in ("signal.qel", "signal_said.qel", "signal.csv", "signal_said.csv"):
            self.touch(name)
        ended = "error: qel was ended by signal %d (SIGXFSZ)" % signal.SIGXFSZ
        said = ended + "\ncodec: columnar\n\nwriting"
        cases = [  # (tool, its arguments, the text)
            ("qel_compress", {"input_path": "signal.csv", "output_path": "none.qel"}, ended),
            ("qel_compress", {"input_path": "signal_said.csv", "output_path": "none.qel"}, said),
            ("qel_info", {"qel_path": "signal.qel"}, ended),
            ("qel_query", {"qel_path": "signal_said.qel", "sql": "SELECT c0"}, said),
            ("qel_verify_integrity", {"qel_path": "signal.qel"}, ended),
            ("qel_verify_integrity", {"qel_path": "signal_said.qel"}, said),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name=name, arguments=arguments):
                result = s.call(name, **arguments)
                self.assertEqual((result["content"][0]["text"], result["isError"]), (expected, True), result)
        self.assertEqual(s.request("ping")["result"], {})

    def test_child_command_line_folder_and_stdin(self):
        s = self.start(self.server)
        path = self.touch("-odd.qel")
        s.text("qel_query", qel_path="-odd.qel", sql="--help")
        s.text("qel_verify_integrity", qel_path=path)
        data = self.touch("data.tar.gz", 10)
        s.text("qel_compress", input_path="data.tar.gz", domain="json", queryable=True)
        s.text("qel_compress", input_path=data, domain="-x")
        calls = self.calls()
        self.assertEqual([c["args"] for c in calls], [
            ["sql", "--", path, "--help"],
            ["integrity", "--", path],
            ["compress", "--keep-queryable", "--", "qcolumnar", data, os.path.join(self.work, "data.tar.qel")],
            ["compress", "--", "-x", data, os.path.join(self.work, "data.tar.qel")],
        ])
        for c in calls:
            self.assertEqual(c["cwd"], self.root)
            self.assertEqual(c["stdin"], "")

    def test_failed_compression_still_reports_existing_output(self):
        s = self.start(self.server)
        self.touch("fail.csv", 3)
        self.touch("fail.qel", 1234)
        result = s.call("qel_compress", input_path="fail.csv")
        self.assertTrue(result["isError"], result)
        self.assertEqual(result["content"][0]["text"], "compression failed\noutput: fail.qel (1,234 bytes)")

    def test_time_out_is_a_failed_call_and_the_server_goes_on(self):
        self.copy_server(os.path.join(TESTS_BIN, "mcp_server", "qel_mcp_short_limit"))
        s = self.start(self.server)
        self.touch("sleep.qel")
        result = s.call("qel_info", qel_path="sleep.qel")
        self.assertTrue(result["isError"], result)
        self.assertIn("timed out", result["content"][0]["text"])
        self.assertEqual(s.request("ping")["result"], {})

    def test_output_past_the_cap_is_a_failed_call_and_is_not_held(self):
        # 64 MiB printed: taken whole, it was held several times over (the
        # text, its characters, the reply) and sent as one line; the child
        # is now stopped once it passes 16 MiB, and the call fails.
        s = self.start(self.server)
        self.touch("flood.qel")
        self.touch("near.qel")
        s.request("ping")
        before = memory_kib(s.proc.pid, "VmRSS")
        result = s.call("qel_info", qel_path="flood.qel")
        self.assertTrue(result["isError"], str(result)[:200])
        self.assertEqual(result["content"][0]["text"],
                         "error: the output passed 16 MiB, the most a tool's result holds: the child was stopped; "
                         "ask for less (for a query: fewer columns, a narrower WHERE)")
        peak = memory_kib(s.proc.pid, "VmHWM")
        self.assertLess(peak - before, 128 * 1024, (before, peak))
        # Up to the cap, both streams together, the output is the result.
        self.assertEqual(s.text("qel_info", qel_path="near.qel"), "x" * ((16 << 20) - 2) + "\n\n!")
        self.assertEqual(s.request("ping")["result"], {})

    def test_missing_program_is_a_failed_call(self):
        os.remove(os.path.join(self.root, "qel"))
        s = self.start(self.server)
        self.touch("a.qel")
        result = s.call("qel_info", qel_path="a.qel")
        self.assertTrue(result["isError"], result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
