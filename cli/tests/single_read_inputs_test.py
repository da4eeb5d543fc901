"""Inputs that can be read only once. Every way of compressing (whole-file
with each codec, --stream, the queryable --stream, auto) and every program
that reads a container or a table from a path is given that path as a
regular file, as /dev/stdin on a pipe and as a named FIFO. Each must read it
once and do what the regular file gives: the same status and printed lines
(the input named as given), a container that decompresses to every byte of
the input, the same output; and no scratch copy may stay in $TMPDIR, after
success, after a failure or after Ctrl-C (the copy never has a name there)."""
import errno
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Imported for the signals it puts back to their defaults (a run from a
# background job or nohup would otherwise start every qel with SIGINT
# ignored), and for the suite's limit of any one wait.
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, run_checked  # noqa: E402
from open_files import has_no_name, open_files_in  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]
# A pipe is held to a regular file of its name ("stdin"), a FIFO to one of
# the source's name: what a program prints and writes may name its input.
KINDS = ("file", "stdin file", "pipe", "fifo")
BASELINE = {"pipe": "stdin file", "fifo": "file"}
FAILURES = []
# A time ("0.1s", "8 s", "1.5 min") or a rate ("4.1 MB/s", "1,234 rows/s")
# printed by a run: it depends on how fast and how busy the machine is.
VARYING_FIGURE = re.compile(r"(^|[^\w.,-])\d[\d,]*(?:\.\d+)?"
                            r"(\s?(?:ms|s|min|h|days?)\b|\s?[kMGT]?B/s(?:/core)?\b"
                            r"|\s(?:rows|lines)/s\b)")


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def fixtures(folder):
    """Small inputs of every kind the codecs take, by file name."""
    rows = "id,name,score\n" + "".join('%d,"n%d, %s",%d\n' % (i, i % 7, "xy"[i % 2], i * 37 % 1000) for i in range(400))
    events = "".join(json.dumps({"ts": 1733900000 + i, "user": "u%d" % (i % 9), "ok": i % 3 == 0}) + "\n"
                     for i in range(300))
    applog = "".join("2024-01-02T03:04:%02d.%03dZ INFO worker%d done job %d\n" % (i % 60, i, i % 4, i) for i in range(300))
    sshd = "".join("Dec 10 06:55:%02d LabSZ sshd[%d]: Failed password for invalid user u%d from 173.234.31.%d "
                   "port %d ssh2\n" % (i % 60, 24200 + i, i % 7, i % 250, 38000 + i) for i in range(200))
    osm = ("<?xml version='1.0' encoding='UTF-8'?>\n<osm version=\"0.6\">\n" +
           "".join(' <node id="%d" lat="51.%d" lon="-0.1%d" version="2"/>\n' % (i, i, i) for i in range(100)) +
           "</osm>\n")
    vcf = ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n" +
           "".join("1\t%d\t.\tA\tG\t50\tPASS\tDP=%d\tGT\t0/1\t1/1\n" % (100 + 7 * i, i) for i in range(200)))
    doc = json.dumps({"items": [{"id": i, "name": "x%d" % i, "tags": ["a", "b"]} for i in range(100)]}, indent=2)
    header = "{'descr': '<f4', 'fortran_order': False, 'shape': (300,), }"
    header += " " * (63 - (10 + len(header)) % 64) + "\n"
    npy = (b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() +
           b"".join(struct.pack("<f", i * 0.5) for i in range(300)))
    texts = {"rowsfile.csv": rows, "eventsfile.ndjson": events, "appfile.log": applog, "sshdfile.log": sshd,
             "mapfile.osm": osm, "callsfile.vcf": vcf, "docfile.json": doc}
    for name, text in texts.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    with open(os.path.join(folder, "arrayfile.npy"), "wb") as f:
        f.write(npy)


def qel(*args, check=True):
    p = subprocess.run([os.path.join(BIN, "qel")] + list(args), capture_output=True, timeout=LIMIT)
    if check and p.returncode != 0:
        raise RuntimeError("qel %s: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
    return p


def feed(writable, data):
    """Writes `data` and closes; a reader that stops early ends the write."""
    try:
        with writable as w:
            w.write(data)
    except (BrokenPipeError, OSError):
        pass


def run(words, source, kind, work, tmp):
    """Runs BIN/words[0] with IN standing for `source` given as `kind` and OUT
    for a path in a fresh folder; returns (status, out, err, output path, the
    path IN stood for)."""
    run_dir = tempfile.mkdtemp(dir=work)
    output = os.path.join(run_dir, "out")
    data = open(source, "rb").read()
    given, stdin, writer = source, subprocess.DEVNULL, None
    if kind == "stdin file":
        given = os.path.join(run_dir, "stdin")
        with open(given, "wb") as f:
            f.write(data)
    elif kind == "pipe":
        given, stdin = "/dev/stdin", subprocess.PIPE
    elif kind == "fifo":
        given = os.path.join(run_dir, os.path.basename(source))  # the same name elsewhere
        os.mkfifo(given)
        writer = threading.Thread(target=lambda: feed(open(given, "wb"), data), daemon=True)
        writer.start()
    argv = [os.path.join(BIN, words[0])] + [given if w == "IN" else output if w == "OUT" else w for w in words[1:]]
    p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=run_dir,
                         env=dict(os.environ, TMPDIR=tmp))
    try:
        out, err = p.communicate(input=data if kind == "pipe" else None, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        if kind == "fifo":  # let the writer go
            os.close(os.open(given, os.O_RDONLY | os.O_NONBLOCK))
        return "hung", "", "", output, given
    return p.returncode, out.decode(errors="replace"), err.decode(errors="replace"), output, given


def normalized(text, given, output):
    """The run's text with the input's path, the output's folder and the
    names of the temporary files programs print made alike, and its times
    and rates masked, so runs on a file, a pipe and a FIFO of one name
    compare equal."""
    text = text.replace(given, "<in>").replace(os.path.dirname(output), "<run>")
    text = re.sub(r"[A-Za-z0-9_.-]*~qeltmp[A-Za-z0-9_.]*", "<scratch>", text)
    # Times and rates vary from run to run, whatever follows them.
    return VARYING_FIGURE.sub(r"\1#\2", text)


def output_of(path, check, given, work):
    """What a run left at OUT, in the form its check compares."""
    if not os.path.exists(path):
        return None
    if check == "restores":  # a container: what it decompresses to
        restored = os.path.join(tempfile.mkdtemp(dir=work), "r")
        qel("decompress", path, restored)
        return open(restored, "rb").read()
    if check == "entries":  # a bundle: its entries' bytes in order
        folder = tempfile.mkdtemp(dir=work)
        run_checked([os.path.join(BIN, "qel_bundle"), "extract", path, "-C", folder])
        return [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))]
    if os.path.isdir(path):
        return {n: open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path))}
    data = open(path, "rb").read()
    return normalized(data.decode("latin-1"), given, path) if check == "text" else data


def check_case(words, source, check, work, tmp, expected_status=0):
    """One case on every kind of input, held to what the regular file gives."""
    label = " ".join(words) + " <" + os.path.basename(source) + ">"
    seen = {}
    for kind in KINDS:
        status, out, err, output, given = run(words, source, kind, work, tmp)
        if status == "hung":
            fail("%s (%s): hung" % (label, kind))
            continue
        seen[kind] = (status, normalized(out, given, output), normalized(err, given, output),
                      output_of(output, check, given, work))
        left = os.listdir(tmp)
        if left:
            fail("%s (%s): left %s in TMPDIR" % (label, kind, left))
            for name in left:
                os.unlink(os.path.join(tmp, name))
        if "qel-input-" in out + err:
            fail("%s (%s): the copy of the input named to the user: %s" % (label, kind, (out + err)[:300]))
    base = seen.get("file")
    if base is None:
        return
    if base[0] != expected_status:
        fail("%s: status %s on a regular file: %s" % (label, base[0], base[2][:300]))
    if check == "restores" and base[3] != open(source, "rb").read():
        fail("%s: the container does not restore the input" % label)
    if check == "entries" and base[3] != [open(source, "rb").read()]:
        fail("%s: the bundle does not hold the input" % label)
    for kind, baseline in BASELINE.items():
        if kind in seen and baseline in seen and seen[kind] != seen[baseline]:
            got, held = seen[kind], seen[baseline]
            what = [n for n, a, b in zip(("status", "stdout", "stderr", "output"), got, held) if a != b]
            fail("%s (%s): %s differ from the regular file's: %r vs %r" %
                 (label, kind, ", ".join(what), got[:3], held[:3]))


def compress_cases():
    """(words after `qel compress`, fixture): every codec whole-file, every
    streamable and queryable codec with --stream, and auto."""
    whole = [("json", "eventsfile.ndjson"), ("jsondoc", "docfile.json"), ("log", "appfile.log"),
             ("columnar", "rowsfile.csv"), ("qcolumnar", "rowsfile.csv"), ("qjson", "eventsfile.ndjson"),
             ("qjson2", "eventsfile.ndjson"), ("ssh", "sshdfile.log"), ("osm", "mapfile.osm"),
             ("vcf", "callsfile.vcf"), ("embed", "arrayfile.npy")]
    cases = [([codec], fixture) for codec, fixture in whole]
    cases += [([codec, "--stream"], fixture) for codec, fixture in whole
              if codec in ("json", "log", "columnar", "vcf", "ssh")]
    cases += [(["qcolumnar", "--stream", "--keep-queryable"], "rowsfile.csv"),
              (["qjson", "--stream"], "eventsfile.ndjson"),
              (["auto"], "rowsfile.csv"), (["auto"], "eventsfile.ndjson"),
              (["auto", "--stream"], "rowsfile.csv"), (["auto", "--stream"], "appfile.log"),
              (["auto", "--optimize", "query"], "rowsfile.csv")]
    return cases


def reader_cases(data):
    """(words, input, check[, status on a regular file]) of the programs that
    read a container, a table or a table file from a path."""
    return [
        (["qel", "decompress", "IN", "OUT"], data["rows.qel"], "bytes"),
        (["qel", "decompress", "IN", "OUT"], data["events.stream.qel"], "bytes"),
        (["qel", "decompress", "IN", "OUT"], data["two.qelb"], "bytes"),
        (["qel", "info", "IN"], data["rows.qel"], "bytes"),
        (["qel", "info", "IN"], data["events.stream.qel"], "bytes"),
        (["qel", "integrity", "IN"], data["rows.qel"], "bytes"),
        (["qel", "integrity", "IN"], data["two.qelb"], "bytes", 1),  # no trailer: said, as on a file
        (["qel", "query", "IN", "--where", "score:100:300", "--select", "id,name"], data["rows.qel"], "bytes"),
        (["qel", "sql", "IN", "SELECT id, name WHERE score BETWEEN 100 AND 300"], data["rows.qel"], "bytes"),
        (["qel", "sql", "IN", "SELECT *"], data["two.qelb"], "bytes", 3),  # the guidance for a bundle
        (["qel", "arrow", "IN", "OUT"], data["rows.qel"], "bytes"),
        (["qel", "page", "IN", "OUT"], data["rows.qel"], "text"),
        (["qel", "page", "IN", "OUT"], data["rowsfile.csv"], "text"),
        (["qel", "page", "IN", "OUT"], data["two.qelb"], "text"),
        (["qel", "bundle", "OUT", "IN"], data["rowsfile.csv"], "entries"),
        (["qel_bundle", "create", "OUT", "IN"], data["rowsfile.csv"], "entries"),
        (["qel_bundle", "list", "IN"], data["two.qelb"], "bytes"),
        (["qel_bundle", "verify", "IN"], data["two.qelb"], "bytes"),
        (["qel_bundle", "extract", "IN", "-C", "OUT"], data["two.qelb"], "bytes"),
        (["qelreader", "IN"], data["rows.qel"], "bytes"),
        (["qel_duckdb", "IN", "SELECT count(*), sum(c2) FROM t"], data["rows.qel"], "bytes"),
        (["parquet_bridge", "to", "IN", "OUT"], data["rowsfile.parquet"], "bytes"),
        (["parquet_bridge", "from", "IN", "OUT"], data["rows.qel"], "bytes"),
    ]


def containers(folder):
    """The containers and the table file the readers are given."""
    made = {name: os.path.join(folder, name) for name in os.listdir(folder)}
    made["rows.qel"] = os.path.join(folder, "rows.qel")
    qel("compress", "qcolumnar", made["rowsfile.csv"], made["rows.qel"], "--keep-queryable")
    made["events.stream.qel"] = os.path.join(folder, "events.stream.qel")
    qel("compress", "json", made["eventsfile.ndjson"], made["events.stream.qel"], "--stream")
    made["two.qelb"] = os.path.join(folder, "two.qelb")
    run_checked([os.path.join(BIN, "qel_bundle"), "create", made["two.qelb"], made["rowsfile.csv"],
                 made["appfile.log"]], cwd=folder)
    made["rowsfile.parquet"] = os.path.join(folder, "rowsfile.parquet")
    run_checked([os.path.join(BIN, "qel_duckdb"), made["rows.qel"],
                 "COPY t TO '%s' (FORMAT parquet)" % made["rowsfile.parquet"]])
    return made


def check_failure_leaves_nothing(work, tmp):
    """A container from a pipe that turns out damaged: refused as on a file,
    and its copy gone."""
    bad = os.path.join(work, "damaged.qel")
    with open(bad, "wb") as f:
        f.write(b"not a container at all\n")
    base = None
    for kind in KINDS:
        status, out, err, output, given = run(["qel", "decompress", "IN", "OUT"], bad, kind, work, tmp)
        line = normalized(err, given, output)
        base = base or (status, line)
        if (status, line) != base or status != 2:
            fail("a damaged container (%s): status %s, %r" % (kind, status, err))
        if os.path.exists(output) or os.listdir(tmp):
            fail("a damaged container (%s) left %s" % (kind, os.listdir(tmp)))


def writing_end(fifo, p, limit=LIMIT):
    """The FIFO open for writing once `p` has opened it for reading; None
    when `p` ends first (a blocking open would then wait for ever)."""
    deadline = time.monotonic() + limit
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
            if p.poll() is not None or time.monotonic() > deadline:
                return None
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "wb")


def check_interrupted_copy_leaves_nothing(work, tmp):
    """Ctrl-C while a FIFO is being copied: the run dies of the signal, and
    neither the copy nor an output stays."""
    fifo = os.path.join(work, "slow.csv")
    os.mkfifo(fifo)
    output = os.path.join(work, "never.qel")
    p = subprocess.Popen([os.path.join(BIN, "qel"), "compress", "auto", fifo, output], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=tmp))
    w = writing_end(fifo, p)
    if w is None:
        if p.poll() is None:
            p.kill()
        _, err = p.communicate()
        fail("qel did not open the FIFO (status %s): %r" % (p.returncode, err))
        return
    with w:
        # The child is ended before the FIFO is closed on every way out: at
        # the end of its input it would go on to write the output.
        try:
            w.write(b"a,b\n" * 10000)
            w.flush()
            # The copy lies in TMPDIR without a name there: seen among the
            # files the run holds open.
            deadline = time.monotonic() + LIMIT
            while not open_files_in(tmp, p.pid) and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.02)
            copying = open_files_in(tmp, p.pid)
            named = [n for n in os.listdir(tmp) if "qeltmp" in n]
            p.send_signal(signal.SIGINT)
            status = p.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            fail("qel still ran %d s after SIGINT (it was killed)" % LIMIT)
            return
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    if not copying:
        fail("no copy of the FIFO was seen while it was read (qel status %s: %r)" % (status, p.stderr.read()))
        return
    if named or not all(has_no_name(f) for f in copying):
        fail("the copy of the FIFO had a name while it was read: %s" % (named or copying))
    if status != -signal.SIGINT:
        fail("interrupted copy: status %s, %r" % (status, p.stderr.read()))
    if os.listdir(tmp) or os.path.exists(output):
        fail("interrupted copy left %s" % (os.listdir(tmp) + ([output] if os.path.exists(output) else [])))


def main():
    with tempfile.TemporaryDirectory() as work:
        data_dir, tmp = os.path.join(work, "data"), os.path.join(work, "tmp")
        os.mkdir(data_dir)
        os.mkdir(tmp)
        fixtures(data_dir)
        data = containers(data_dir)
        for words, fixture in compress_cases():
            check_case(["qel", "compress"] + words[:1] + ["IN", "OUT"] + words[1:], data[fixture], "restores",
                       work, tmp)
        for case in reader_cases(data):
            check_case(*case[:3], work, tmp, *case[3:])
        check_failure_leaves_nothing(work, tmp)
        check_interrupted_copy_leaves_nothing(work, tmp)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("every input was read once")


if __name__ == "__main__":
    main()
