"""No output takes the place of one of the command's inputs. Every program
and subcommand that writes an output path is given, as that path, a file it
reads: by its own name, through a symbolic link, as standard output
appended to it (`--extract /dev/stdout >> input`), and elsewhere while what
the command prints is appended to it (`>> input`); the outputs a command
names itself (an entry of a bundle extracted beside the bundle, a sidecar
beside a container) meet their input too, and so does what the commands that
only print print. Each run must end with a non-zero
status and one SameFileError line, leave the input byte for byte as it was
(the same file, not a copy), the link a link, and nothing else behind in its
folder or in $TMPDIR. The regular outputs of the same commands are checked
by the standard output test."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import LIMIT, argv_of, fixtures, label_of, program  # noqa: E402

FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def more_fixtures(d, folder):
    """A bundle whose only entry has the bundle's own name, and the first
    sealed segment of the table."""
    inner = os.path.join(folder, "inner")
    os.mkdir(inner)
    shutil.copy(d["rows.csv"], os.path.join(inner, "b.qel"))
    d["self-named bundle"] = os.path.join(folder, "self-named.bundle")
    program("qel_bundle", "create", d["self-named bundle"], "b.qel", cwd=inner)
    d["segment"] = "table/segments/" + sorted(os.listdir(os.path.join(d["table"], "segments")))[0]


def cases(d):
    """(words with IN for the input and OUT for the output, the input the
    output meets as a path in the case's folder, the fixtures copied into
    that folder as {name there: fixture}). Without OUT in the words the
    command names the output itself, and the case runs as it stands."""
    rows, src, table = {"rows.csv": "rows.csv"}, {"src": "src"}, {"table": "table"}
    return [
        (["qel", "compress", "qcolumnar", "IN", "OUT"], "rows.csv", rows),
        (["qel", "compress", "qcolumnar", "IN", "OUT", "--stream"], "rows.csv", rows),
        (["qel", "compress", "columnar", "IN", "OUT", "--stream"], "rows.csv", rows),
        (["qel", "compress", "auto", "IN", "OUT"], "rows.csv", rows),
        (["qel", "compress", "json", "IN", "OUT", "--stream"], "events.ndjson", {"events.ndjson": "events.ndjson"}),
        (["qel", "compress", "ssh", "noise.log", "OUT", "--templates", "IN"], "rows.csv",
         {"rows.csv": "rows.csv", "noise.log": "noise.log"}),
        (["qel", "decompress", "IN", "OUT"], "rows.qel", {"rows.qel": "rows.qel"}),
        (["qel", "decompress", "IN", "OUT"], "events.stream.qel", {"events.stream.qel": "events.stream.qel"}),
        (["qel", "query", "IN", "--where", "score:100:300", "--extract", "OUT"], "rows.qel", {"rows.qel": "rows.qel"}),
        (["qel", "query", "IN", "--region", "1:300-900", "--extract", "OUT"], "calls.qel", {"calls.qel": "calls.qel"}),
        (["qel", "sql", "IN", "SELECT id WHERE score BETWEEN 100 AND 300", "--extract", "OUT"], "rows.qel",
         {"rows.qel": "rows.qel"}),
        (["qel", "arrow", "IN", "OUT"], "rows.qel", {"rows.qel": "rows.qel"}),
        (["qel", "page", "IN", "OUT"], "rows.csv", rows),
        (["qel", "page", "IN", "OUT"], "rows.qel", {"rows.qel": "rows.qel"}),
        (["qel", "bundle", "OUT", "doc.json", "IN"], "rows.csv", {"rows.csv": "rows.csv", "doc.json": "doc.json"}),
        (["qel", "optimize", "compress", "IN", "OUT"], "col.txt", {"col.txt": "col.txt"}),
        (["qel_optimize", "decompress", "IN", "OUT"], "col.qelo", {"col.qelo": "col.qelo"}),
        (["qel_bundle", "create", "OUT", "IN"], "rows.csv", rows),
        (["qel_migrate", "src", "mirror", "--manifest", "OUT"], "src/rows.csv", src),
        (["qel_migrate", "src", "mirror", "--mode", "process", "--manifest", "OUT"], "src/rows.csv", src),
        (["parquet_bridge", "to", "IN", "OUT"], "rows.parquet", {"rows.parquet": "rows.parquet"}),
        (["parquet_bridge", "from", "IN", "OUT"], "bridged.qel", {"bridged.qel": "bridged.qel"}),
        # The sidecar of the container `from` reads is an input too.
        (["parquet_bridge", "from", "bridged.qel", "OUT"], "bridged.qel.schema.json",
         {"bridged.qel": "bridged.qel", "bridged.qel.schema.json": "bridged.qel.schema.json"}),
        # The sidecar `to` writes beside its container would be its input.
        (["parquet_bridge", "to", "IN", "c.qel"], "c.qel.schema.json", {"c.qel.schema.json": "rows.parquet"}),
        (["qel_doctor", "scan", "src", "--report", "OUT"], "src/rows.csv", src),
        (["qel_attest", "table", "--report", "OUT"], "table/manifest.json", table),
        (["qel_attest", "table", "--report", "OUT"], d["segment"], table),
        # An entry named as the bundle, extracted beside it.
        (["qel_bundle", "extract", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel", "decompress", "IN", "."], "b.qel", {"b.qel": "self-named bundle"}),
    ]


def printing_cases():
    """(words, the input standard output is appended to, the fixtures) of
    commands that print what they find."""
    container = {"rows.qel": "rows.qel"}
    return [
        (["qel", "sql", "IN", "SELECT *"], "rows.qel", container),
        (["qel", "query", "IN", "--limit", "5"], "rows.qel", container),
        (["qel", "info", "IN"], "rows.qel", container),
        (["qel", "integrity", "IN"], "rows.qel", container),
        (["qel", "verify", "qcolumnar", "IN"], "rows.csv", {"rows.csv": "rows.csv"}),
        (["qel_bundle", "list", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel_bundle", "verify", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel_doctor", "scan", "src"], "src/rows.csv", {"src": "src"}),
        (["qel_attest", "table"], "table/manifest.json", {"table": "table"}),
        (["qel_migrate", "src", "mirror"], "src/rows.csv", {"src": "src"}),
    ]


def tree(folder):
    """Every path below `folder` with what it is: a link's target, a file's
    inode and bytes."""
    seen = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                seen[rel] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                seen[rel] = ("file", os.stat(path).st_ino, open(path, "rb").read())
            else:
                seen[rel] = ("folder",)
    return seen


def run_case(words, input_path, copies, variant, d, work, tmp):
    folder = tempfile.mkdtemp(dir=work)
    for name, fixture in copies.items():
        (shutil.copytree if os.path.isdir(d[fixture]) else shutil.copy)(d[fixture], os.path.join(folder, name))
    stdout = subprocess.PIPE
    if variant == "the input itself":
        output = input_path
    elif variant == "a link to the input":
        output = "out.link"
        os.symlink(input_path, os.path.join(folder, output))
    else:  # standard output appended to the input
        output = "/dev/stdout" if variant == "standard output appended to the input" else "elsewhere.out"
        stdout = open(os.path.join(folder, input_path), "ab")
    before = tree(folder)
    argv = [input_path if a == "IN" else a for a in argv_of(words, output)]
    label = "%s, %s%s" % (label_of(words), "the output " if "OUT" in words else "", variant)
    try:
        p = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=folder,
                           env=dict(os.environ, TMPDIR=tmp), timeout=LIMIT)
    finally:
        if stdout is not subprocess.PIPE:
            stdout.close()
    err = p.stderr.decode(errors="replace")
    if p.returncode == 0:
        fail("%s: status 0" % label)
    elif "SameFileError: input and output are the same file: " not in err or len(err.splitlines()) != 1:
        fail("%s: standard error is not the one SameFileError line: %r" % (label, err[-400:]))
    after = tree(folder)
    if after != before:
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        fail("%s: the folder changed: %s" % (label, changed))
    if os.listdir(tmp):
        fail("%s: left %s in TMPDIR" % (label, os.listdir(tmp)))
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def main():
    with tempfile.TemporaryDirectory() as work:
        data, tmp = os.path.join(work, "data"), os.path.join(work, "tmp")
        os.mkdir(data)
        os.mkdir(tmp)
        d = fixtures(data)
        more_fixtures(d, data)
        for words, input_path, copies in cases(d):
            variants = ["the input itself"]
            if "OUT" in words:
                variants += ["a link to the input", "standard output appended to the input",
                             "elsewhere, what it prints appended to the input"]
            for variant in variants:
                run_case(words, input_path, copies, variant, d, work, tmp)
        for words, input_path, copies in printing_cases():
            run_case(words, input_path, copies, "elsewhere, what it prints appended to the input", d, work, tmp)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("no output took the place of an input")


if __name__ == "__main__":
    main()
