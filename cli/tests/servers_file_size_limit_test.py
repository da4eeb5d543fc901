"""Servers under a file-size limit (`ulimit -f`, `prlimit --fsize`). A write
past the limit is one more way a file cannot be written: it fails that
write, whatever the server then answers, and never ends the server, which
goes on answering later requests. Each server program is started with a
limit of 64 KiB and asked for work that writes past it: parquet_gateway
serve a conversion its cache cannot take, qel vault serve and qel_desktop a
query reply spooled past 1 MiB into $TMPDIR, qel_mcp a compress whose child
writes past it (the child gets SIGXFSZ back at its default action, and dies
of it; the server answers the call as failed)."""
import functools
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
import watched_children  # noqa: E402
from watched_children import LIMIT, ChildEnded, run_checked  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]
FILE_SIZE_LIMIT = 64 * 1024
ROWS = 60000
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message, flush=True)


def limited(parent):
    """In the child: SIGTERM when this script goes, and the file-size limit."""
    watched_children._end_with_parent(parent)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


class Server:
    """A server program under the limit, its standard output on a pipe
    (its first line says where it listens), its standard error in memory;
    stopped with SIGTERM (SIGKILL after a grace period) on the way out."""

    def __init__(self, argv, tmp, stdin=subprocess.DEVNULL):
        self.name = os.path.basename(argv[0])
        self._err = os.fdopen(os.memfd_create("server-standard-error"), "w+b")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=self._err,
                                     env=dict(os.environ, TMPDIR=tmp),
                                     preexec_fn=functools.partial(limited, os.getpid()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=watched_children.STOP_GRACE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()
        self._err.close()
        return False

    def line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise ChildEnded("%s said nothing: %s" % (self.name, self.account()))
        return line.decode().rstrip("\n")

    def account(self):
        status = self.proc.poll()
        fd = self._err.fileno()
        err = os.pread(fd, os.fstat(fd).st_size, 0)[-4000:].decode(errors="replace")
        return "%s %s; its standard error: %s" % (
            self.name, "is still running" if status is None else "ended with status %d" % status, err)


def http(url, body=None, headers=None):
    """The status of the reply to a GET (or a POST of `body`), or the error
    that kept it from coming."""
    request = urllib.request.Request(url, data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=LIMIT) as reply:
            reply.read()
            return reply.status
    except urllib.error.HTTPError as e:
        e.read()
        return e.code
    except OSError as e:
        return "no reply (%s)" % e


def check_lives(label, server, heavy, later):
    """`heavy()` writes past the limit and must be answered; the server must
    still run after it and answer `later()` (twice)."""
    answered = heavy()
    if not isinstance(answered, int):
        fail("%s: the work past the file-size limit got %s: %s" % (label, answered, server.account()))
    if server.proc.poll() is not None:
        fail("%s: ended by the work past the file-size limit: %s" % (label, server.account()))
        return
    for _ in range(2):
        status = later()
        if not isinstance(status, int):
            fail("%s: no answer after the work past the limit: %s, %s" % (label, status, server.account()))
    if server.proc.poll() is not None:
        fail("%s: ended after the work past the file-size limit: %s" % (label, server.account()))


def port_of(line):
    """The port at the end of a server's first line ("... :8799", "... at
    http://127.0.0.1:8088")."""
    digits = ""
    for c in reversed(line.split("  (")[0].rstrip()):
        if not c.isdigit():
            break
        digits = c + digits
    return int(digits)


def gateway(work, fx):
    root = os.path.join(work, "served")
    os.mkdir(root)
    run_checked([os.path.join(BIN, "qel_duckdb"), fx["rows.qel"],
                 "COPY t TO '%s' (FORMAT parquet)" % os.path.join(root, "t.parquet")])
    run_checked([os.path.join(BIN, "parquet_gateway"), "tier", root])
    tmp = tempfile.mkdtemp(dir=work)
    with Server([os.path.join(BIN, "parquet_gateway"), "serve", root, "--port", "0",
                 "--cache", os.path.join(work, "cache")], tmp) as server:
        first = server.line()
        url = first.rsplit(" at ", 1)[1].split()[0]
        check_lives("parquet_gateway serve", server, lambda: http(url + "/t.parquet"),
                    lambda: http(url + "/missing.parquet"))


def vault(work, fx):
    tmp = tempfile.mkdtemp(dir=work)
    authority = watched_children.Child([sys.executable, os.path.join(SOURCE, "services/vault/tests/grant_authority.py"),
                                        os.path.join(work, "authority.log")])
    with authority:
        authority_port = int(authority.line())
        with Server([os.path.join(BIN, "qel"), "vault", "serve", fx["rows.qel"], "--port", "0", "--vault-url",
                     "http://127.0.0.1:%d" % authority_port], tmp) as server:
            port = port_of(server.line())
            body = json.dumps({"token": "rowsall", "sql": "SELECT *"}).encode()
            check_lives("qel vault serve", server,
                        lambda: http("http://127.0.0.1:%d/query" % port, body, {"Content-Type": "application/json"}),
                        lambda: http("http://127.0.0.1:%d/health" % port))


def desktop(work, fx):
    tmp = tempfile.mkdtemp(dir=work)
    out = tempfile.mkdtemp(dir=work)
    with Server([os.path.join(BIN, "qel_desktop"), "--port", "0", "--no-browser", "--outdir", out], tmp) as server:
        port = port_of(server.line())
        body = json.dumps({"path": fx["rows.qel"], "limit": 100000}).encode()
        check_lives("qel_desktop", server,
                    lambda: http("http://127.0.0.1:%d/api/query" % port, body, {"Content-Type": "application/json"}),
                    lambda: http("http://127.0.0.1:%d/api/mode" % port))


def mcp(work, fx):
    tmp = tempfile.mkdtemp(dir=work)
    calls = [0]

    def call(server, name, **arguments):
        calls[0] += 1
        server.proc.stdin.write((json.dumps({"jsonrpc": "2.0", "id": calls[0], "method": "tools/call",
                                             "params": {"name": name, "arguments": arguments}}) + "\n").encode())
        server.proc.stdin.flush()
        line = server.proc.stdout.readline()
        if not line:
            return "no reply"
        reply = json.loads(line)
        return 1 if reply.get("result", {}).get("isError") else 0

    with Server([os.path.join(BIN, "mcp_server", "qel_mcp")], tmp, stdin=subprocess.PIPE) as server:
        big = os.path.join(work, "mcp-out.qel")
        check_lives("qel_mcp", server,
                    lambda: call(server, "qel_compress", input_path=fx["rows.csv"], output_path=big),
                    lambda: call(server, "qel_info", qel_path=fx["rows.qel"]))
        if os.path.exists(big):
            fail("qel_mcp: a compress past the file-size limit left %s" % big)


def main():
    work = tempfile.mkdtemp(prefix="qel servers limit é ")
    try:
        fx = {"rows.csv": os.path.join(work, "rows.csv"), "rows.qel": os.path.join(work, "rows.qel")}
        with open(fx["rows.csv"], "w") as f:
            f.write("id,name,score,city\n")
            for i in range(ROWS):
                f.write("%d,name%d,%d.%d,city%d\n" % (i, i * 7919 % 100000, i % 1000, i % 7, i % 97))
        subprocess.run([os.path.join(BIN, "qel"), "compress", "qcolumnar", fx["rows.csv"], fx["rows.qel"],
                        "--keep-queryable"], check=True, stdout=subprocess.DEVNULL)
        for serve in (gateway, vault, desktop, mcp):
            try:
                serve(work, fx)
            except ChildEnded as e:
                fail("%s: %s" % (serve.__name__, e))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("every server lived")


if __name__ == "__main__":
    main()
