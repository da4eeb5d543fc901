"""A result whose print fails is never success. Every program and subcommand
that prints what it found (and the help and usage texts of every program) is
run with standard output on /dev/full, on a full file system (a regular file
already at the file-size limit, SIGXFSZ ignored, as a full disk refuses a
write), on a file system that fills after some KiB (a long result cut
there), and on a pipe its reader left while SIGPIPE is ignored: each must
end with status 1 and one line on standard error, `error: OSError: [Errno N]
...: 'standard output'`, and stop there (a cut file holds the start of the
result, nothing after a hole). With SIGPIPE at its default the program ends
by it, silently, as Unix tools do. Programs that write an output and print a
summary of it fail the same way when the summary cannot be printed, and an
output written through standard output (`/dev/stdout`) on /dev/full fails
with its own error. Servers keep serving when their start-up line cannot be
printed and say so by their status when they stop. What did not fail before
is unchanged: the regular run, and a standard output closed at start (what
is printed there is lost, and that is no failure)."""
import contextlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import BIN, LIMIT, SOURCE, argv_of, cases, fixtures, program, qel, serving  # noqa: E402
from watched_children import Child  # noqa: E402

# A full file system: the file standard output goes to is already at the
# limit. A long result is cut after CUT bytes.
FULL = 1 << 20
CUT = 48 * 1024
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def label_of(words):
    return " ".join(os.path.basename(w) if os.path.isabs(w) else w for w in words)


def error_line(errno_value):
    """The one line a failed print ends with (qelreader and qelremote print
    their errors without the leading "error: ")."""
    return re.compile(r"^(error: )?OSError: \[Errno %d\] %s: 'standard output'$" %
                      (errno_value, re.escape(os.strerror(errno_value))))


def limited(size, sigpipe=None):
    """The child's set-up: files of at most `size` bytes, SIGXFSZ ignored
    (a write past the limit fails with EFBIG, as a full disk refuses one);
    SIGPIPE as given."""
    def prepare():
        if size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if sigpipe is not None:
            signal.signal(signal.SIGPIPE, sigpipe)
    return prepare


def run(argv, stdout, stdin_data=b"", prepare=None, cwd=None):
    """(status, standard error) of `argv` with standard output on `stdout`;
    "hung" when it outlives LIMIT."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=prepare,
                         cwd=cwd)
    try:
        _, err = p.communicate(stdin_data, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "hung", b""
    return p.returncode, err


def regular_run(argv, stdin_data, cwd):
    p = subprocess.run(argv, input=stdin_data, capture_output=True, timeout=LIMIT, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Case:
    """`words` run from a folder of their own; `make` (optional) makes what
    one run needs afresh (an output's folder, a table to tier) in a new
    folder and returns the words to run; `status` is the regular run's (a
    run failing already keeps its status and its lines); `keeps` is the
    number of standard error's first lines that every run prints before it
    prints anything on standard output (a server's own banner); `peer` is
    set for a server whose client is the other end of standard output, for
    which a reader that left is a client gone, the end of the session
    (status 0, its own tests tell the rest)."""

    def __init__(self, words, stdin_data=b"", make=None, status=0, keeps=0, peer=False):
        self.words, self.stdin_data, self.make, self.status, self.keeps = words, stdin_data, make, status, keeps
        self.peer = peer

    def argv(self, work):
        words = self.make(tempfile.mkdtemp(dir=work)) if self.make else self.words
        return [os.path.join(BIN, words[0])] + words[1:]

    def label(self, work):
        return label_of(self.make(tempfile.mkdtemp(dir=work)) if self.make else self.words)


def shown(err):
    text = err.decode(errors="replace")
    return repr(text if len(text) < 400 else text[:400] + "...")


def check_failed_run(label, how, status, err, errno_value, case, regular_err):
    """A run whose print failed: status 1 and the one error line after the
    lines it prints before its result; a run failing already (a help that
    ends with 2) keeps its status and its lines."""
    lines = err.decode(errors="replace").splitlines()
    if case.status != 0:
        if status != case.status or err != regular_err:
            fail("%s %s: ends with %r, not %d as the regular run, saying %s" % (label, how, status, case.status,
                                                                               shown(err)))
        return
    if status != 1:
        fail("%s %s: status %r, not 1 (standard error: %s)" % (label, how, status, shown(err)))
        return
    kept = regular_err.decode(errors="replace").splitlines()[:case.keeps]
    if lines[:len(kept)] != kept:
        fail("%s %s: standard error lost its first lines: %s" % (label, how, shown(err)))
    rest = lines[len(kept):]
    if len(rest) != 1 or not error_line(errno_value).match(rest[0]):
        fail("%s %s: standard error is not the one error line: %s" % (label, how, shown(err)))


def check_case(case, work):
    label = case.label(work)
    cwd = tempfile.mkdtemp(dir=work)
    status, out, regular_err = regular_run(case.argv(work), case.stdin_data, cwd)
    if status != case.status or not out:
        fail("%s: the regular run ends with %r and prints %d bytes: %s" % (label, status, len(out),
                                                                            shown(regular_err)))
        return

    def failed(how, status, err, errno_value):
        check_failed_run(label, how, status, err, errno_value, case, regular_err)

    with open("/dev/full", "wb") as full:
        failed("> /dev/full", *run(case.argv(work), full, case.stdin_data, cwd=cwd), 28)

    # A file system with no room left: the file is at the limit already.
    at_limit = os.path.join(tempfile.mkdtemp(dir=work), "printed")
    with open(at_limit, "wb") as f:
        f.truncate(FULL)
    with open(at_limit, "ab") as f:
        failed(">> a file on a full file system", *run(case.argv(work), f, case.stdin_data, limited(FULL), cwd), 27)
    if os.path.getsize(at_limit) != FULL:
        fail("%s: the full file changed size" % label)

    # One that fills while the result is printed: the file holds its start.
    if len(out) > 2 * CUT:
        cut = os.path.join(tempfile.mkdtemp(dir=work), "printed")
        with open(cut, "wb") as f:
            failed("> a file system filling after %d bytes" % CUT,
                   *run(case.argv(work), f, case.stdin_data, limited(CUT), cwd), 27)
        with open(cut, "rb") as f:
            printed = f.read()
        if printed != out[:CUT]:
            fail("%s: the cut file is not the start of the result (%d bytes)" % (label, len(printed)))

    # A pipe whose reader left: with SIGPIPE ignored, EPIPE is a write error
    # like any other; with SIGPIPE at its default the program ends by it.
    for sigpipe in (signal.SIG_IGN, signal.SIG_DFL):
        reader, writer = os.pipe()
        os.close(reader)
        with os.fdopen(writer, "wb") as left:
            status, err = run(case.argv(work), left, case.stdin_data, limited(None, sigpipe), cwd)
        if case.peer:
            if status != 0 or b"standard output'" in err:
                fail("%s | a client that left: ends with %r, saying %s" % (label, status, shown(err)))
        elif sigpipe == signal.SIG_IGN:
            failed("| a reader that left (SIGPIPE ignored)", status, err, 32)
        elif status != -signal.SIGPIPE or \
                err.decode(errors="replace").splitlines() != regular_err.decode().splitlines()[:case.keeps]:
            fail("%s | a reader that left: ends with %r, not by SIGPIPE, saying %s" % (label, status, shown(err)))

    # Closed at start: what is printed is lost, as before, and no failure.
    status, err = run(case.argv(work), None, case.stdin_data, lambda: os.close(1), cwd)
    if status != case.status or b"standard output" in err:
        fail("%s >&-: ends with %r: %s" % (label, status, shown(err)))


def check_writer(case, work):
    """A program that writes an output and prints a summary: the summary
    that cannot be printed fails the run."""
    label = case.label(work)
    status, out, err = regular_run(case.argv(work), case.stdin_data, work)
    if status != 0 or not out:
        fail("%s: the regular run ends with %r and prints %d bytes: %s" % (label, status, len(out), shown(err)))
        return
    with open("/dev/full", "wb") as full:
        status, failed_err = run(case.argv(work), full, case.stdin_data, cwd=work)
    check_failed_run(label, "> /dev/full", status, failed_err, 28, case, err)


@contextlib.contextmanager
def s3_store(csv_path):
    """The agents' local S3-compatible store with the bucket `lake` holding
    in/t.csv; the block is given its endpoint."""
    # A store that ends before it says where it listens fails the block,
    # saying how it ended; it is stopped on every way out.
    with Child([sys.executable, os.path.join(SOURCE, "agents/tests/s3_test_server.py")]) as store:
        endpoint = "http://127.0.0.1:%d" % json.loads(store.line())["port"]
        import boto3
        s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test",
                          aws_secret_access_key="test")
        s3.create_bucket(Bucket="lake")
        with open(csv_path, "rb") as f:
            s3.put_object(Bucket="lake", Key="in/t.csv", Body=f.read())
        yield endpoint


def held_port():
    """A loopback port held for one of the test's servers: bound with
    SO_REUSEADDR and never listening, so the system hands it to no other
    process meanwhile, while the server (whose listening socket reuses the
    address) can still listen on it. Closed by the caller."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def check_server(label, words, address, stopped_by=None):
    """A server whose start-up line cannot be printed serves all the same;
    once stopped by SIGTERM its status says what was lost, unless the
    signal ends it (`stopped_by`), as it always did."""
    with open("/dev/full", "wb") as full:
        p = subprocess.Popen([os.path.join(BIN, words[0])] + words[1:], stdin=subprocess.DEVNULL, stdout=full,
                             stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + LIMIT
        answered = None
        while answered is None and time.monotonic() < deadline and p.poll() is None:
            try:
                with urllib.request.urlopen(address, timeout=LIMIT) as reply:
                    answered = reply.status
            except urllib.error.HTTPError as e:
                answered = e.code
            except OSError:
                time.sleep(0.1)
        if answered is None:
            status = p.poll()
            if status is None:
                p.kill()
            fail("%s > /dev/full: does not serve (status %r): %r" % (label, status, p.communicate()[1][-400:]))
            return
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    if stopped_by is not None:
        if p.returncode != -stopped_by or err:
            fail("%s > /dev/full: ends with %r, not by the signal, saying %s" % (label, p.returncode, shown(err)))
        return
    check_failed_run(label, "> /dev/full", p.returncode, err, 28, Case([]), b"")


def main():
    work = tempfile.mkdtemp(prefix="qel failed prints ")
    try:
        d = fixtures(work)
        # A result longer than the cut: 30,000 rows.
        big_csv = os.path.join(work, "big.csv")
        with open(big_csv, "w") as f:
            f.write("id,name,score\n" + "".join("%d,n%d,%d\n" % (i, i % 7, i * 37 % 1000) for i in range(30000)))
        big = os.path.join(work, "big.qel")
        qel("compress", "qcolumnar", big_csv, big, "--keep-queryable")
        bundle = os.path.join(work, "b.qelb")
        program("qel_bundle", "create", bundle, d["rows.csv"], d["events.ndjson"])
        delta = os.path.join(work, "delta")
        os.makedirs(os.path.join(delta, "_delta_log"))
        with open(os.path.join(delta, "_delta_log", "%020d.json" % 0), "w") as f:
            f.write('{"add": {"path": "part-0.parquet", "size": 1}}\n')
        shutil.copy(d["rows.parquet"], os.path.join(delta, "part-0.parquet"))
        initialize = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                  "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                                             "clientInfo": {"name": "t", "version": "1"}}}) + "\n").encode()

        os.environ.update(AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test")
        with serving(work) as port, s3_store(d["rows.csv"]) as endpoint:
            url = "http://127.0.0.1:%d/" % port
            prints = [
                Case(["qel", "--help"]),
                Case(["qel", "--version"]),
                Case(["qel", "sql", "--help"]),
                Case(["qel", "info", d["rows.qel"]]),
                Case(["qel", "integrity", d["rows.qel"]]),
                Case(["qel", "verify", "qcolumnar", d["rows.csv"]]),
                Case(["qel", "bench", "json", d["events.ndjson"]]),
                Case(["qel", "query", big, "--where", "score:0:999", "--limit", "100000"]),
                Case(["qel", "sql", big, "SELECT *"]),
                Case(["qel", "optimize", "verify", d["col.qelo"]]),
                Case(["qel", "vault", "serve", "--help"]),
                Case(["qelreader", d["rows.qel"]]),
                Case(["qelremote", url + "big.qel"]),
                Case(["qel_duckdb", big, "SELECT * FROM t"]),
                                Case(["qel_bundle", "list", bundle]),
                Case(["qel_bundle", "verify", bundle]),
                Case(["qel_bundle", "--help"]),
                Case(["qel_migrate", "--help"]),
                Case(["qel_optimize", "verify", d["col.qelo"]]),
                Case(["qel_optimize"]),
                Case(["parquet_bridge", "--help"], status=2),
                Case(["parquet_gateway", "--help"]),
                Case(["parquet_gateway", "serve", "--help"]),
                Case(["qel_doctor", "scan", d["src"]]),
                Case(["qel_doctor", "--help"]),
                Case(["qel_attest", d["table"]]),
                Case(["qel_attest", "--help"]),
                Case(["delta_qel", "list", delta]),
                Case(["delta_qel", "--help"]),
                Case(["qel_tier", "--help"]),
                Case(["qel_tier", "--bucket", "lake", "--endpoint", endpoint, "--once", "--dry-run", "--older-than",
                      "0", "--now", "4102444800"]),
                Case(["qel_live", "--help"]),
                Case(["qel_desktop", "--help"]),
                Case(["jsonshred_v3", d["events.ndjson"]]),
                Case(["jsonshred_v2", d["events.ndjson"]]),
                Case(["mcp_server/qel_mcp"], initialize, keeps=1, peer=True),
            ]
            for case in prints:
                check_case(case, work)

            def out(name):
                return lambda folder: os.path.join(folder, name)

            writers = [
                ["qel", "compress", "qcolumnar", d["rows.csv"], out("t.qel")],
                ["qel", "compress", "json", d["events.ndjson"], out("t.qel"), "--stream"],
                ["qel", "decompress", d["rows.qel"], out("t.csv")],
                ["qel", "query", d["rows.qel"], "--where", "score:100:300", "--extract", out("t.qel")],
                ["qel", "sql", d["rows.qel"], "SELECT id WHERE score BETWEEN 100 AND 300", "--extract", out("t.qel")],
                ["qel", "arrow", d["rows.qel"], out("t.arrow")],
                ["qel", "page", d["rows.csv"], out("t.html")],
                ["qel", "bundle", out("t.qelb"), d["rows.csv"]],
                ["qel", "fetch", url + "rows.csv", out("t.qel")],
                ["qel", "optimize", "compress", d["col.txt"], out("t.qelo")],
                ["qel_optimize", "compress", d["col.txt"], out("t.qelo")],
                ["qel_bundle", "create", out("t.qelb"), d["rows.csv"]],
                ["qel_bundle", "extract", bundle, "-C", out("x")],
                ["qel_migrate", d["src"], out("mirror"), "--workers", "1"],
                ["qel_migrate", d["src"], out("mirror"), "--workers", "2", "--mode", "process"],
                ["parquet_bridge", "to", d["rows.parquet"], out("t.qel")],
                ["parquet_bridge", "from", d["rows.qel"], out("t.csv")],
                ["qel_doctor", "scan", d["src"], "--report", out("r.html")],
                ["qel_attest", d["table"], "--report", out("r.html")],
                ["qel_live", out("live")],
            ]
            for words in writers:
                make = (lambda words: lambda folder: [w(folder) if callable(w) else w for w in words])(words)
                check_writer(Case(words, open(d["rows.csv"], "rb").read() if words[0] == "qel_live" else b"",
                                  make), work)

            # An output written through standard output has checked writes
            # of its own: refused, it fails the run with the error naming it.
            for output_case in cases(d, port):
                label = label_of(output_case[0]) + " (OUT = /dev/stdout)"
                with open("/dev/full", "wb") as full:
                    status, err = run(argv_of(output_case[0], "/dev/stdout"), full, cwd=tempfile.mkdtemp(dir=work))
                lines = err.decode(errors="replace").splitlines()
                if status in (0, "hung") or not lines or \
                        not lines[-1].endswith("[Errno 28] No space left on device: '/dev/stdout'"):
                    fail("%s > /dev/full: ends with %r, saying %s" % (label, status, shown(err)))
                # Nor does a line before the error say the output was written.
                elif any(done in line for line in lines for done in ("decompressed -> /dev/stdout", "LOSSLESS")):
                    fail("%s > /dev/full: says the output is done before its error: %s" % (label, shown(err)))

            def tiered(folder):
                shutil.copy(d["rows.parquet"], os.path.join(folder, "t.parquet"))
                return ["parquet_gateway", "tier", folder]
            check_writer(Case(["parquet_gateway", "tier"], make=tiered), work)

            served = os.path.join(work, "served")
            os.mkdir(served)
            held = [held_port() for _ in range(3)]
            gateway_port, desktop_port, vault_port = (h.getsockname()[1] for h in held)
            check_server("parquet_gateway serve",
                         ["parquet_gateway", "serve", served, "--port", str(gateway_port),
                          "--cache", os.path.join(work, "cache")],
                         "http://127.0.0.1:%d/missing.parquet" % gateway_port)
            check_server("qel_desktop", ["qel_desktop", "--no-browser", "--port", str(desktop_port), "--outdir",
                                         os.path.join(work, "desk")],
                         "http://127.0.0.1:%d/api/mode" % desktop_port, signal.SIGTERM)
            check_server("qel vault serve", ["qel", "vault", "serve", d["rows.qel"], "--port", str(vault_port)],
                         "http://127.0.0.1:%d/health" % vault_port)
            for h in held:
                h.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
