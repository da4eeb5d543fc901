"""However a run ends, nothing it made stays. Each program that keeps
working files (the rows qel sql and qel query print at the end, the copy of
an input read once, decodings, samples, what DuckDB spills of a large sort)
or writes an output through a temporary file is ended by a pipe whose
reader left (`| head`), by SIGHUP (a closed terminal), SIGQUIT, SIGKILL,
and by a write past its file-size limit (SIGXFSZ at its default action). It
must die by that signal (status 128 + n in a shell), its $TMPDIR (a fresh
folder per run) must be empty after, and its output folder must hold
nothing but its output, as it was before or complete. The run is ended in
the middle of its work: while it waits to print rows it kept, while it
waits for the rest of an input it copies, or once it holds a working file.
What must have a name (DuckDB's spill files, in a private folder) and is
left by SIGKILL is removed by the next run that makes a temporary file in
that $TMPDIR; a file SIGKILL caught in the instant it still had its
provisional name (where files are made with names) is removed by such a run
once it is an hour old, as a live run may hold that name for an instant.

QEL_ENDINGS_VARIANT says how the system makes files: "as made" (files
without a name, O_TMPFILE), "no unnamed files" (a file system that cannot
make them: working files get a name that is removed at once, outputs a
hidden temporary beside them) or "no /proc" (working files keep a name, so
every ending but SIGKILL); the last two through a preloaded library
(tests/support/no_unnamed_files.c). In each, what the run holds in $TMPDIR
while it works is checked to be of that kind."""
import functools
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from open_files import has_no_name, made_without_name, open_files_in  # noqa: E402
import watched_children  # noqa: E402
from watched_children import LIMIT, skip  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]
SHIM_FOLDER = os.path.realpath(os.path.join(BIN, os.pardir, "tests"))
# LD_PRELOAD splits its list at spaces, with no escape: the library goes by
# its name alone, found through LD_LIBRARY_PATH, whose list is split at
# colons only, so a checkout whose path holds a space preloads it too.
SHIM = {"LD_PRELOAD": "libqel_no_unnamed_files.so",
        "LD_LIBRARY_PATH": os.pathsep.join(p for p in [SHIM_FOLDER, os.environ.get("LD_LIBRARY_PATH", "")] if p)}
VARIANT = os.environ.get("QEL_ENDINGS_VARIANT", "as made")
VARIANT_ENVIRONMENT = {
    "as made": {},
    "no unnamed files": SHIM,
    "no /proc": dict(SHIM, QEL_TEST_NO_PROC_FD="1"),
}
# Every working file of the runs below passes it: the rows printed, the
# CSV of an extract, a page's or a report's sample, a decoding.
FILE_SIZE_LIMIT = 1 << 20
ROWS = 60000
# A sort of this table passes DuckDB's memory limit below, and spills.
BIG_ROWS = 300000
SPILLING_SORT = ("SET memory_limit='20MB'; SET threads=1; "
                 "SELECT count(*) FROM (SELECT * FROM t ORDER BY c1 DESC, c3, c0)")
PREVIOUS = b"what the output held before\n"
# The marks of a temporary's name, and of the name it has for an instant
# where it is made with one (before its run holds it by a lock).
SCRATCH, PROVISIONAL = "~qeltmp", "~qelnew"
FAILURES = []
# A container whose check makes a working file, and so sweeps $TMPDIR.
SWEEPING = {}


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message, flush=True)


class Case:
    """A run: `words` with IN (its input: the file, or /dev/stdin when it is
    fed through a pipe), OUT (its output, if any) and DATA (a folder of
    inputs). `waits` says where it is caught in the middle of its work:
    "printing" (its standard output is not read), "reading" (its input, on
    /dev/stdin, never ends) or "working" (once it holds a working file).
    `complete` tells a complete output."""

    def __init__(self, name, words, source, waits, complete=None, file_size_limit=None):
        self.name, self.words, self.source, self.waits, self.complete = name, words, source, waits, complete
        self.file_size_limit = file_size_limit or FILE_SIZE_LIMIT


def whole_container(path):
    return subprocess.run([os.path.join(BIN, "qel"), "integrity", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def whole_page(path):
    with open(path, "rb") as f:
        return f.read().rstrip().endswith(b"</html>")


def cases(fx):
    return [
        Case("qel sql", ["qel", "sql", "IN", "SELECT *"], fx["rows.qel"], "printing"),
        Case("qel query", ["qel", "query", "IN", "--limit", "1000000000"], fx["rows.qel"], "printing"),
        Case("qel sql /dev/stdin", ["qel", "sql", "/dev/stdin", "SELECT *"], fx["rows.qel"], "reading"),
        Case("qel sql --extract", ["qel", "sql", "IN", "SELECT *", "--extract", "OUT"], fx["rows.qel"], "reading",
             whole_container),
        Case("qel page", ["qel", "page", "IN", "OUT"], fx["rows.csv"], "reading", whole_page),
        Case("qel integrity", ["qel", "integrity", "IN"], fx["rows.qel"], "reading"),
        Case("qel_doctor scan --report", ["qel_doctor", "scan", "DATA", "--report", "OUT"], None, "working",
             whole_page),
        # A spill file grows by blocks of 32 KiB and more: the first passes.
        Case("qel_duckdb, a sort spilled", ["qel_duckdb", "IN", SPILLING_SORT], fx["big.qel"], "working",
             file_size_limit=16 * 1024),
    ]


def fixtures(folder):
    fx = {"data": os.path.join(folder, "data")}
    for name, rows in (("rows", ROWS), ("big", BIG_ROWS)):
        fx[name + ".csv"], fx[name + ".qel"] = os.path.join(folder, name + ".csv"), os.path.join(folder, name + ".qel")
        with open(fx[name + ".csv"], "w") as f:
            f.write("id,name,score,city\n")
            for i in range(rows):
                f.write("%d,name%d,%d.%d,city%d\n" % (i, i * 7919 % 100000, i % 1000, i % 7, i % 97))
        subprocess.run([os.path.join(BIN, "qel"), "compress", "qcolumnar", fx[name + ".csv"], fx[name + ".qel"],
                        "--keep-queryable"], check=True, stdout=subprocess.DEVNULL)
    os.mkdir(fx["data"])
    shutil.copy(fx["rows.csv"], os.path.join(fx["data"], "rows.csv"))
    return fx


def prepare_child(parent, file_size_limit):
    """In the child: SIGTERM when this script goes, no core dump (SIGQUIT and
    SIGXFSZ make one by default; a limit of 1 stops a dump to a program as
    well as to a file), and the file-size limit when one is asked for."""
    watched_children._end_with_parent(parent)
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (1, 1) if hard == resource.RLIM_INFINITY or hard >= 1 else (0, 0))
    if file_size_limit:
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


def feed(pipe, path, close):
    """Writes the file at `path` into `pipe` (closed after when `close`),
    from a thread; a reader that is gone ends it."""
    def run():
        try:
            with open(path, "rb") as f:
                shutil.copyfileobj(f, pipe)
            pipe.flush()
            if close:
                pipe.close()
        except (BrokenPipeError, ValueError, OSError):
            pass
    writer = threading.Thread(target=run, daemon=True)
    writer.start()
    return writer


def held_under(folder, pid):
    """What `pid` holds open anywhere below `folder`."""
    where = os.path.realpath(folder) + "/"
    try:
        links = [os.path.join("/proc/%d/fd" % pid, n) for n in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        return []
    held = []
    for link in links:
        try:
            target = os.readlink(link)
        except OSError:
            continue
        if target.startswith(where):
            held.append(target)
    return held


def held_kind_is_right(held):
    """Whether the working files a run holds in $TMPDIR are of the variant's
    kind: made without a name; never so (named for an instant only, which
    the run may be caught in); or named."""
    if VARIANT == "as made":
        return all(made_without_name(f) for f in held)
    if VARIANT == "no unnamed files":
        return not any(made_without_name(f) for f in held)
    return not any(has_no_name(f) for f in held)


# A run caught once it holds a working file may still end by itself before
# the signal reaches it (a busy machine): it is run again, up to this often.
ATTEMPTS = 5


def run(case, ending, fx, work):
    label = "%s, %s [%s]" % (case.name, ending, VARIANT)
    for _ in range(ATTEMPTS):
        if not run_once(case, ending, fx, work, label):
            return
    fail("%s: ended by itself before the signal reached it, %d times" % (label, ATTEMPTS))


def run_once(case, ending, fx, work, label):
    """One run; True when it ended by itself before the signal reached it."""
    tmp = tempfile.mkdtemp(dir=work, prefix="tmp ")
    out_dir = tempfile.mkdtemp(dir=work, prefix="out é ")
    output = os.path.join(out_dir, "out" + (".qel" if "--extract" in case.words else ".html"))
    if "OUT" in case.words:
        with open(output, "wb") as f:
            f.write(PREVIOUS)
    signalled = ending not in ("| head", "SIGXFSZ")
    from_stdin = case.words.count("/dev/stdin") or (case.waits == "reading" and signalled)
    words = [("/dev/stdin" if from_stdin else case.source) if w == "IN" else output if w == "OUT"
             else fx["data"] if w == "DATA" else w for w in case.words]
    expected = {"| head": signal.SIGPIPE, "SIGXFSZ": signal.SIGXFSZ}.get(ending) or getattr(signal, ending)
    env = dict(os.environ, TMPDIR=tmp, **VARIANT_ENVIRONMENT[VARIANT])
    with os.fdopen(os.memfd_create("child-standard-error"), "w+b") as err:
        return check_run(case, ending, label, words, expected, signalled, from_stdin, env, err, tmp, out_dir,
                         output)


def check_run(case, ending, label, words, expected, signalled, from_stdin, env, err, tmp, out_dir, output):
    p = subprocess.Popen([os.path.join(BIN, words[0])] + words[1:], env=env, cwd=out_dir,
                         stdin=subprocess.PIPE if from_stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=err, preexec_fn=functools.partial(prepare_child, os.getpid(),
                                                                  case.file_size_limit if ending == "SIGXFSZ" else 0))
    try:
        if from_stdin:
            # Caught while reading: the input never ends.
            feed(p.stdin, case.source, close=not signalled)
        if ending == "| head":
            if case.waits == "printing":
                p.stdout.readline()  # as head -1: one line, then the reader leaves
            p.stdout.close()
        elif ending == "SIGXFSZ":
            threading.Thread(target=lambda: p.stdout.read(), daemon=True).start()
        else:
            give_up = time.monotonic() + LIMIT
            while not held_under(tmp, p.pid) and p.poll() is None and time.monotonic() < give_up:
                time.sleep(0.01)
            if not held_under(tmp, p.pid):
                fail("%s: the run held no working file in $TMPDIR (status %r): %r" %
                     (label, p.poll(), standard_error(err)))
                return
            # The run's own working files: not a folder (DuckDB's), nor what lies in it.
            held = [f for f in open_files_in(tmp, p.pid) if not os.path.isdir(f)]
            if not held_kind_is_right(held):
                fail("%s: the working files held are not of this variant's kind: %s" % (label, held))
            p.send_signal(expected)
        try:
            status = p.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            fail("%s: still running %d s after its end" % (label, LIMIT))
            return
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for stream in (p.stdin, p.stdout):
            try:
                if stream:
                    stream.close()
            except OSError:
                pass
    ended_first = status == 0 and signalled and case.waits == "working"
    if status != -expected and not ended_first:
        fail("%s: status %r, not the signal %d: %r" % (label, status, expected, standard_error(err)))
    left = sorted(os.listdir(tmp))
    if left and ending == "SIGKILL" and all(SCRATCH in name or PROVISIONAL in name for name in left):
        # Temporaries that have names: the next run removes them, those with
        # a provisional name once they are an hour old.
        an_hour_later(tmp)
        after = subprocess.run([os.path.join(BIN, "qel"), "integrity", SWEEPING["container"]],
                               env=dict(os.environ, TMPDIR=tmp), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if os.listdir(tmp):
            fail("%s: $TMPDIR holds %s, also after the next run (status %d: %r)" %
                 (label, sorted(os.listdir(tmp)), after.returncode, after.stderr[-2000:].decode(errors="replace")))
    elif left:
        fail("%s: $TMPDIR holds %s" % (label, left))
    beside = sorted(os.listdir(out_dir))
    if beside != (["out.qel" if "--extract" in case.words else "out.html"] if "OUT" in case.words else []):
        fail("%s: the output folder holds %s" % (label, beside))
    elif "OUT" in case.words:
        with open(output, "rb") as f:
            now = f.read()
        if now != PREVIOUS and not case.complete(output):
            fail("%s: the output is neither what it was nor complete (%d bytes)" % (label, len(now)))
    return ended_first


def an_hour_later(folder):
    """The leftovers in `folder` with a provisional name made as old as the
    next run must find them to remove them: their times set back by more
    than an hour, as the time a real leftover waits."""
    past = time.time() - 2 * 3600
    for name in os.listdir(folder):
        if PROVISIONAL in name:
            os.utime(os.path.join(folder, name), (past, past), follow_symlinks=False)


def standard_error(err):
    fd = err.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0)[-2000:].decode(errors="replace")


def main():
    if VARIANT not in VARIANT_ENVIRONMENT:
        fail("unknown variant %r" % VARIANT)
        sys.exit(1)
    shim_library = os.path.join(SHIM_FOLDER, SHIM["LD_PRELOAD"])
    if VARIANT != "as made" and not os.path.exists(shim_library):
        fail("the preloaded library is not built: " + shim_library)
        sys.exit(1)
    if not os.path.isdir("/proc/self/fd"):
        skip("/proc/self/fd is not there to see what a run holds")
    work = tempfile.mkdtemp(prefix="qel endings é ")
    try:
        fx = fixtures(work)
        SWEEPING["container"] = fx["rows.qel"]
        for case in cases(fx):
            for ending in ("| head", "SIGHUP", "SIGQUIT", "SIGKILL", "SIGXFSZ"):
                # Without /proc a working file keeps its name: SIGKILL leaves
                # it for a later run to remove.
                if VARIANT == "no /proc" and ending == "SIGKILL":
                    continue
                run(case, ending, fx, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("nothing stayed")


if __name__ == "__main__":
    main()
