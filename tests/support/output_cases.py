"""Every program and subcommand that writes an output path, for the tests of
outputs (standard output as an output, closed standard descriptors): the
fixtures they are given, the cases themselves, and the loopback HTTP server
that `qel fetch` reads from. The test scripts import it from
QEL_SOURCE_DIR/tests/support."""
import contextlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile

from watched_children import LIMIT, Child

BIN = os.environ["QEL_BIN_DIR"]
SOURCE = os.environ["QEL_SOURCE_DIR"]


def program(name, *args, check=True, **kw):
    p = subprocess.run([os.path.join(BIN, name)] + list(args), capture_output=True, timeout=LIMIT, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s %s: %s" % (name, " ".join(args), p.stderr.decode(errors="replace")))
    return p


def qel(*args, check=True):
    return program("qel", *args, check=check)


def fixtures(folder):
    """The inputs, containers, table files and tables the cases are given,
    by name: their paths in `folder`."""
    rows = "id,name,score\n" + "".join('%d,"n%d, %s",%d\n' % (i, i % 7, "xy"[i % 2], i * 37 % 1000)
                                       for i in range(400))
    events = "".join(json.dumps({"ts": 1733900000 + i, "user": "u%d" % (i % 9), "ok": i % 3 == 0}) + "\n"
                     for i in range(300))
    vcf = ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n" +
           "".join("1\t%d\t.\tA\tG\t50\tPASS\tDP=%d\tGT\t0/1\t1/1\n" % (100 + 7 * i, i) for i in range(200)))
    doc = json.dumps({"items": [{"id": i, "name": "x%d" % i, "tags": ["a", "b"]} for i in range(100)]}, indent=2)
    # Lines without structure: the log codec loses to the plain coding, so
    # its container is a raw one (decoded twice to a direct target).
    noise = random.Random(1)
    noise = "".join("".join(noise.choice("abcdefghijklmnopqrstuvwxyz0123456789 ") for _ in range(60)) + "\n"
                    for _ in range(50))
    texts = {"rows.csv": rows, "events.ndjson": events, "calls.vcf": vcf, "doc.json": doc, "noise.log": noise,
             "col.txt": "".join("%d\n" % (i * i % 97) for i in range(500))}
    paths = {}
    for name, text in texts.items():
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "w") as f:
            f.write(text)
    made = lambda name: paths.setdefault(name, os.path.join(folder, name))
    qel("compress", "qcolumnar", paths["rows.csv"], made("rows.qel"), "--keep-queryable")
    qel("compress", "json", paths["events.ndjson"], made("events.stream.qel"), "--stream")
    qel("compress", "vcf", paths["calls.vcf"], made("calls.qel"))
    if b"RAW-LZMA fallback" not in qel("compress", "log", paths["noise.log"], made("noise.qel")).stdout:
        raise RuntimeError("the noise fixture no longer makes a raw container")
    program("qel_optimize", "compress", paths["col.txt"], made("col.qelo"))
    program("qel_duckdb", paths["rows.qel"], "COPY t TO '%s' (FORMAT parquet)" % made("rows.parquet"))
    program("parquet_bridge", "to", paths["rows.parquet"], made("bridged.qel"))
    paths["bridged.qel.schema.json"] = paths["bridged.qel"] + ".schema.json"
    os.mkdir(made("src"))
    with open(os.path.join(paths["src"], "rows.csv"), "w") as f:
        f.write(rows)
    table = made("table")
    # A batch qel_live fails to append is kept in TMPDIR: a folder of its
    # own here, removed whatever happens.
    with tempfile.TemporaryDirectory() as tmp:
        live = subprocess.run([os.path.join(BIN, "qel_live"), table, "--batch-lines", "100"], input=rows.encode(),
                              capture_output=True, timeout=LIMIT, env=dict(os.environ, TMPDIR=tmp))
    if live.returncode != 0:
        raise RuntimeError("qel_live: " + live.stderr.decode(errors="replace"))
    return paths


def cases(d, port):
    """(words with OUT for the output, what the output is checked for[, the
    start of a line standard error has only when the output is standard
    output]): every program and subcommand that writes an output path.
    `restores:NAME` is a container that decompresses to the fixture NAME,
    `container` one that passes `qel integrity`, `manifest` a migration
    manifest (compared without its timings), `attestation` the page with its
    time of making, `bytes` anything else."""
    url = "http://127.0.0.1:%d/" % port
    return [
        (["qel", "decompress", d["rows.qel"], "OUT"], "bytes"),
        (["qel", "decompress", d["events.stream.qel"], "OUT"], "bytes"),
        (["qel", "decompress", d["noise.qel"], "OUT"], "bytes"),
        (["qel", "compress", "qcolumnar", d["rows.csv"], "OUT"], "restores:rows.csv"),
        (["qel", "compress", "qcolumnar", d["rows.csv"], "OUT", "--stream"], "restores:rows.csv"),
        (["qel", "compress", "json", d["events.ndjson"], "OUT"], "restores:events.ndjson"),
        (["qel", "compress", "json", d["events.ndjson"], "OUT", "--stream"], "restores:events.ndjson"),
        (["qel", "compress", "qjson", d["events.ndjson"], "OUT", "--stream"], "restores:events.ndjson"),
        (["qel", "compress", "columnar", d["rows.csv"], "OUT", "--stream"], "restores:rows.csv"),
        (["qel", "compress", "auto", d["rows.csv"], "OUT"], "restores:rows.csv"),
        (["qel", "compress", "log", d["noise.log"], "OUT"], "restores:noise.log"),
        (["qel", "query", d["rows.qel"], "--where", "score:100:300", "--extract", "OUT"], "container"),
        (["qel", "query", d["calls.qel"], "--region", "1:300-900", "--extract", "OUT"], "container"),
        (["qel", "sql", d["rows.qel"], "SELECT id, name WHERE score BETWEEN 100 AND 300", "--extract", "OUT"],
         "container"),
        (["qel", "arrow", d["rows.qel"], "OUT"], "bytes"),
        (["qel", "arrow", d["rows.qel"], "OUT", "--format", "feather"], "bytes"),
        (["qel", "page", d["rows.csv"], "OUT"], "bytes"),
        (["qel", "page", d["rows.qel"], "OUT"], "bytes"),
        (["qel", "bundle", "OUT", d["rows.csv"]], "bytes"),
        (["qel", "fetch", url + "rows.csv", "OUT"], "restores:rows.csv"),
        (["qel", "fetch", url + "rows.csv", "OUT", "--buffer"], "restores:rows.csv"),
        (["qel", "fetch", url + "doc.json", "OUT"], "restores:doc.json"),
        (["qel", "optimize", "compress", d["col.txt"], "OUT"], "bytes"),
        (["qel_optimize", "compress", d["col.txt"], "OUT"], "bytes"),
        (["qel_optimize", "decompress", d["col.qelo"], "OUT"], "bytes"),
        (["qel_bundle", "create", "OUT", d["rows.csv"]], "bytes"),
        (["qel_migrate", d["src"], "mirror", "--workers", "1", "--manifest", "OUT"], "manifest"),
        (["qel_migrate", d["src"], "mirror", "--workers", "2", "--mode", "process", "--manifest", "OUT"],
         "manifest"),
        # No sidecar can lie beside standard output: the note says so.
        (["parquet_bridge", "to", d["rows.parquet"], "OUT"], "container", "note: no schema sidecar: <out> "),
        (["parquet_bridge", "from", d["rows.qel"], "OUT"], "bytes"),
        (["qel_doctor", "scan", d["src"], "--report", "OUT"], "bytes"),
        (["qel_attest", d["table"], "--report", "OUT"], "attestation"),
    ]


def label_of(words):
    return " ".join(os.path.basename(w) if os.path.isabs(w) else w for w in words)


def argv_of(words, output):
    """The case's command with OUT standing for `output`."""
    return [os.path.join(BIN, words[0])] + [output if w == "OUT" else w for w in words[1:]]


def comparable(data, check):
    """The output as it is compared with the regular file's: a manifest
    without its timings (None when it is no JSON), an attestation page
    without the second it was made in, anything else as it is."""
    if check == "attestation":
        return re.sub(rb"generated [^<]* \(UTC\)", b"generated <time> (UTC)", data)
    if check != "manifest":
        return data
    try:
        record = json.loads(data.decode())
    except ValueError:
        return None
    for key in ("wall", "agg_mbps"):
        record.pop(key)
    for result in record["results"]:
        result.pop("sec")
    return record


@contextlib.contextmanager
def serving(root):
    """The tests' loopback HTTP server over `root` while the block runs; the
    block is given its port. A server that ends before it says where it
    listens fails the block, saying how it ended."""
    with Child([sys.executable, os.path.join(SOURCE, "tests/support/http_test_server.py"), root]) as server:
        yield int(server.line())
