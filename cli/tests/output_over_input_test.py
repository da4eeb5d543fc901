"""No output takes the place of one of the command's inputs. Every program
and subcommand that writes an output path is given, as that path, a file it
reads: by its own name, through a symbolic link, as standard output
appended to it (`--extract /dev/stdout >> input`), and elsewhere while what
the command prints is appended to it (`>> input`); the outputs a command
names itself (an entry of a bundle extracted beside the bundle, a sidecar
beside a container) meet their input too, and so does what the commands that
only print print, and an output of the run that another one (a migration's
manifest, what is printed) would take the place of, what is printed sent to
an output the run writes beside another (a sidecar, an extracted entry). The
PATH a walk is given is an input whether it is a folder or a file, and so is
every file of the user's the walk comes across. Each run must end with a
non-zero status and one SameFileError line, leave the input byte for byte as
it was (the same file, not a copy), the link a link, and nothing else behind
in its folder or in $TMPDIR. A program that walks a folder leaves its own
output found there (an earlier run's report, manifest or log, known by what
it holds) out of what it reads instead: the run after the first succeeds
with one note naming it, and its result does not count it. The rule is about regular files: a terminal
or /dev/null given as both input and output passes. The regular outputs of
the same commands are checked by the standard output test."""
import json
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import LIMIT, argv_of, fixtures, label_of, program  # noqa: E402

FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def more_fixtures(d, folder):
    """A bundle whose only entry has the bundle's own name, the first sealed
    segment of the table, the mirror tree a migration of `src` made, a
    folder of Parquet files, a Delta table, a source folder holding two
    files to migrate and a page of the user's, a bundle of rows.csv and a
    shared credentials file."""
    inner = os.path.join(folder, "inner")
    os.mkdir(inner)
    shutil.copy(d["rows.csv"], os.path.join(inner, "b.qel"))
    d["self-named bundle"] = os.path.join(folder, "self-named.bundle")
    program("qel_bundle", "create", d["self-named bundle"], "b.qel", cwd=inner)
    d["segment"] = "table/segments/" + sorted(os.listdir(os.path.join(d["table"], "segments")))[0]
    d["mirror"] = os.path.join(folder, "mirror")
    program("qel_migrate", d["src"], d["mirror"], "--workers", "1")
    d["pq"] = os.path.join(folder, "pq")
    os.mkdir(d["pq"])
    shutil.copy(d["rows.parquet"], os.path.join(d["pq"], "rows.parquet"))
    d["delta"] = os.path.join(folder, "delta")
    os.makedirs(os.path.join(d["delta"], "_delta_log"))
    shutil.copy(d["rows.parquet"], os.path.join(d["delta"], "part-0.parquet"))
    with open(os.path.join(d["delta"], "_delta_log", "%020d.json" % 0), "w") as f:
        f.write(json.dumps({"add": {"path": "part-0.parquet", "dataChange": True}}) + "\n")
    d["src of three"] = os.path.join(folder, "src of three")
    shutil.copytree(d["src"], d["src of three"])
    shutil.copy(d["events.ndjson"], os.path.join(d["src of three"], "events.ndjson"))
    with open(os.path.join(d["src of three"], "page.html"), "w") as f:
        f.write("<!DOCTYPE html><html><head><title>Notes</title></head><body>mine</body></html>\n")
    d["rows bundle"] = os.path.join(folder, "rows.bundle")
    program("qel_bundle", "create", d["rows bundle"], "rows.csv", cwd=folder)
    d["credentials"] = os.path.join(folder, "credentials")
    with open(d["credentials"], "w") as f:
        f.write("[default]\naws_access_key_id = test\naws_secret_access_key = test\n")


def cases(d):
    """(words with IN for the input and OUT for the output, the input the
    output meets as a path in the case's folder, the fixtures copied into
    that folder as {name there: fixture}). Without OUT in the words the
    command names the output itself, and the case runs as it stands."""
    rows, src, table = {"rows.csv": "rows.csv"}, {"src": "src"}, {"table": "table"}
    three = {"src": "src of three"}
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
        # The manifest over a container an earlier run made in the mirror
        # tree, which this run's job for the same file would never replace.
        (["qel_migrate", "src", "mirror", "--manifest", "OUT"], "mirror/rows.csv.qel", {"src": "src", "mirror": "mirror"}),
        (["qel_migrate", "src", "mirror", "--mode", "process", "--manifest", "OUT"], "mirror/rows.csv.qel",
         {"src": "src", "mirror": "mirror"}),
        (["parquet_bridge", "to", "IN", "OUT"], "rows.parquet", {"rows.parquet": "rows.parquet"}),
        (["parquet_bridge", "from", "IN", "OUT"], "bridged.qel", {"bridged.qel": "bridged.qel"}),
        # The sidecar of the container `from` reads is an input too.
        (["parquet_bridge", "from", "bridged.qel", "OUT"], "bridged.qel.schema.json",
         {"bridged.qel": "bridged.qel", "bridged.qel.schema.json": "bridged.qel.schema.json"}),
        # The sidecar `to` writes beside its container would be its input.
        (["parquet_bridge", "to", "IN", "c.qel"], "c.qel.schema.json", {"c.qel.schema.json": "rows.parquet"}),
        (["qel_attest", "table", "--report", "OUT"], "table/manifest.json", table),
        (["qel_attest", "table", "--report", "OUT"], d["segment"], table),
        # A walk's PATH given as a file, and a file of the user's in the
        # folder it walks: inputs, never the walk's own output.
        (["qel_doctor", "scan", "IN", "--report", "OUT"], "rows.csv", rows),
        (["qel_doctor", "scan", "src", "--report", "OUT"], "src/rows.csv", src),
        (["qel_migrate", "IN", "mirror", "--manifest", "OUT"], "rows.csv", rows),
        (["qel_migrate", "src", "mirror", "--manifest", "OUT"], "src/rows.csv", three),
        (["qel_migrate", "src", "mirror", "--mode", "process", "--manifest", "OUT"], "src/rows.csv", three),
        # A page of the user's is no page of the scan's.
        (["qel_doctor", "scan", "src", "--report", "OUT"], "src/page.html", three),
        # An entry named as the bundle, extracted beside it.
        (["qel_bundle", "extract", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel", "decompress", "IN", "."], "b.qel", {"b.qel": "self-named bundle"}),
    ]


def printing_cases(d, closed_port):
    """(words, the input standard output is appended to, the fixtures[, the
    environment]) of commands that print what they find or do: every
    program reading a file it is given or finds in a table, standard output
    appended to one of those files."""
    container = {"rows.qel": "rows.qel"}
    column = {"col.qelo": "col.qelo"}
    events = {"events.ndjson": "events.ndjson"}
    table = {"table": "table"}
    delta = {"delta": "delta"}
    log = "delta/_delta_log/%020d.json" % 0
    return [
        (["qel", "sql", "IN", "SELECT *"], "rows.qel", container),
        (["qel", "query", "IN", "--limit", "5"], "rows.qel", container),
        (["qel", "info", "IN"], "rows.qel", container),
        (["qel", "integrity", "IN"], "rows.qel", container),
        (["qel", "verify", "qcolumnar", "IN"], "rows.csv", {"rows.csv": "rows.csv"}),
        (["qel", "optimize", "verify", "IN"], "col.qelo", column),
        (["qel", "vault", "serve", "IN", "--port", "0"], "rows.qel", container),
        (["qel_optimize", "verify", "IN"], "col.qelo", column),
        (["qelreader", "IN"], "rows.qel", container),
        (["qel_duckdb", "IN"], "rows.qel", container),
        (["jsonshred_v2", "IN"], "events.ndjson", events),
        (["jsonshred_v3", "IN"], "events.ndjson", events),
        (["qel_bundle", "list", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel_bundle", "verify", "IN"], "b.qel", {"b.qel": "self-named bundle"}),
        (["qel_attest", "table"], "table/manifest.json", table),
        (["qel_attest", "table"], d["segment"], table),
        # The deep check prints as it decodes: refused before that.
        (["qel_attest", "table", "--deep"], d["segment"], table),
        (["qel_live", "table"], "table/manifest.json", table),
        (["qel_live", "table"], d["segment"], table),
        (["delta_qel", "list", "delta"], "delta/part-0.parquet", delta),
        (["delta_qel", "tier", "delta"], log, delta),
        (["delta_qel", "tier", "delta", "--dry-run"], "delta/part-0.parquet", delta),
        (["delta_qel", "rehydrate", "delta"], log, delta),
        # What is printed would take the place of a container the run judges
        # and writes beside its Parquet file (made by the redirection).
        (["parquet_gateway", "tier", "pq"], "pq/rows.parquet.qel", {"pq": "pq"}),
        # A walk's PATH given as a file, and a file of the user's in the
        # folder it walks, taking what is printed.
        (["qel_doctor", "scan", "IN"], "rows.csv", {"rows.csv": "rows.csv"}),
        (["qel_doctor", "scan", "src"], "src/rows.csv", {"src": "src"}),
        (["qel_migrate", "IN", "mirror"], "rows.csv", {"rows.csv": "rows.csv"}),
        (["qel_migrate", "src", "mirror"], "src/rows.csv", {"src": "src of three"}),
        (["parquet_gateway", "tier", "IN"], "rows.parquet", {"rows.parquet": "rows.parquet"}),
        (["parquet_gateway", "tier", "pq"], "pq/rows.parquet", {"pq": "pq"}),
        # The agent reads its keys from the shared credentials file.
        (["qel_tier", "--bucket", "b", "--endpoint", "http://127.0.0.1:%d" % closed_port, "--once"], "credentials",
         {"credentials": "credentials"}, {"AWS_SHARED_CREDENTIALS_FILE": "credentials"}),
    ]


def beside_output_cases():
    """(words, the output standard output is appended to, the fixtures) of
    commands writing an output beside another, or several: what is printed
    would be a second output in that file."""
    parquet = {"rows.parquet": "rows.parquet"}
    bundle = {"b.bundle": "rows bundle"}
    return [
        # The sidecar beside the container, made by the redirection or left
        # by an earlier run.
        (["parquet_bridge", "to", "rows.parquet", "c.qel"], "c.qel.schema.json", parquet),
        (["parquet_bridge", "to", "rows.parquet", "bridged.qel"], "bridged.qel.schema.json",
         dict(parquet, **{"bridged.qel": "bridged.qel", "bridged.qel.schema.json": "bridged.qel.schema.json"})),
        (["parquet_bridge", "to", "rows.parquet"], "rows.qel.schema.json", parquet),
        # An entry of the bundle, extracted into the folder.
        (["qel_bundle", "extract", "b.bundle"], "rows.csv", bundle),
        (["qel_bundle", "extract", "b.bundle", "rows.csv", "-C", "."], "rows.csv", bundle),
        (["qel", "decompress", "b.bundle", "."], "rows.csv", bundle),
    ]


def own_output_cases():
    """(words with OUT for the output and DST for a destination of the run,
    the run's own output as the walk finds it, the fixtures, a line the
    second run prints that shows what it read): programs walking a folder
    where their output of an earlier run lies. Without OUT in the words the
    own output is what the command prints."""
    src = {"src": "src"}
    return [
        (["qel_doctor", "scan", "src", "--report", "OUT"], "src/report.html", src, "scanned 1 file(s)"),
        (["qel_doctor", "scan", "src"], "src/doctor.log", src, "scanned 1 file(s)"),
        (["qel_migrate", "src", "DST", "--manifest", "OUT"], "src/manifest.json", src, "migrating 1 files"),
        (["qel_migrate", "src", "DST", "--mode", "process", "--manifest", "OUT"], "src/manifest.json", src,
         "migrating 1 files"),
        (["qel_migrate", "src", "DST"], "src/migrate.log", src, "migrating 1 files"),
        # Its first run tiers rows.parquet; a name ending in .parquet takes
        # what it prints.
        (["parquet_gateway", "tier", "pq"], "pq/tier-log.parquet", {"pq": "pq"}, "tiered 0 file(s)"),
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


def copied(copies, d, work):
    """A new folder in `work` holding the fixtures under their names there."""
    folder = tempfile.mkdtemp(dir=work)
    for name, fixture in copies.items():
        (shutil.copytree if os.path.isdir(d[fixture]) else shutil.copy)(d[fixture], os.path.join(folder, name))
    return folder


def check_tmpdir(label, tmp):
    if os.listdir(tmp):
        fail("%s: left %s in TMPDIR" % (label, os.listdir(tmp)))
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def run_case(words, input_path, copies, variant, d, work, tmp, env=None):
    folder = copied(copies, d, work)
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
    label = "%s, %s%s (%s)" % (label_of(words), "the output " if "OUT" in words else "", variant, input_path)
    try:
        p = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=folder,
                           env=dict(os.environ, TMPDIR=tmp, **(env or {})), timeout=LIMIT)
    except subprocess.TimeoutExpired:
        # A server that was not refused serves on.
        fail("%s: still running after %d s" % (label, LIMIT))
        return
    finally:
        if stdout is not subprocess.PIPE:
            stdout.close()
    err = p.stderr.decode(errors="replace")
    same_file = ("SameFileError: input and output are the same file: ", "SameFileError: two outputs are the same file: ")
    if p.returncode == 0:
        fail("%s: status 0" % label)
    elif not any(line in err for line in same_file) or len(err.splitlines()) != 1:
        fail("%s: standard error is not the one SameFileError line: %r" % (label, err[-400:]))
    after = tree(folder)
    if after != before:
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        fail("%s: the folder changed: %s" % (label, changed))
    check_tmpdir(label, tmp)


def run_own_output_case(words, own, copies, shows, variant, d, work, tmp):
    """Runs the command twice in one folder, the second time with the
    output of the first lying where its walk finds it (given as `variant`
    says); the second run must succeed, name that output in one note, read
    everything else and not it."""
    folder = copied(copies, d, work)
    appended = variant.startswith("standard output") or variant.startswith("elsewhere")
    if variant == "the output itself":
        output = own
    elif variant == "a link to the output":
        output = "out.link"
        os.symlink(own, os.path.join(folder, output))
    else:
        output = "/dev/stdout" if variant.startswith("standard output") else "elsewhere.out"
    label = "%s, %s%s" % (label_of(words), "the output " if "OUT" in words else "", variant)

    def run(destination):
        argv = [destination if a == "DST" else a for a in argv_of(words, output)]
        stdout = open(os.path.join(folder, own), "ab") if appended else subprocess.PIPE
        try:
            return subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=folder,
                                  env=dict(os.environ, TMPDIR=tmp), timeout=LIMIT)
        finally:
            if appended:
                stdout.close()

    first = run("mirror1")
    if first.returncode != 0:
        fail("%s: the first run ended with status %d: %r" % (label, first.returncode, first.stderr[-400:]))
        return
    earlier = os.path.getsize(os.path.join(folder, own))
    second = run("mirror2")
    err = second.stderr.decode(errors="replace")
    note = "note: skipping '%s': it is this run's own output" % own
    printed = (second.stdout or b"").decode(errors="replace") + err
    if appended:
        with open(os.path.join(folder, own), "rb") as f:
            printed += f.read()[earlier:].decode(errors="replace")
    if second.returncode != 0:
        fail("%s: the second run ended with status %d: %r" % (label, second.returncode, err[-400:]))
    elif variant.startswith("standard output"):
        # Its lines go to standard error then, after the note.
        if err.splitlines()[:1] != [note] or err.count("note: skipping") != 1:
            fail("%s: standard error does not begin with the one note: %r" % (label, err[-400:]))
    elif err != note + "\n":
        fail("%s: standard error is not the one note: %r" % (label, err[-400:]))
    if shows not in printed:
        fail("%s: the second run does not show %r: %r" % (label, shows, printed[-600:]))
    made = [path for path in tree(folder) if os.path.basename(path) == os.path.basename(own) + ".qel"]
    if made:
        fail("%s: its own output was read: %s" % (label, made))
    if variant == "a link to the output" and not os.path.islink(os.path.join(folder, output)):
        fail("%s: the link is no link any more" % label)
    check_tmpdir(label, tmp)


def check_manifest_over_a_container_to_make(d, work, tmp):
    """The manifest named as the container the run is to write for one of
    its files, before that container exists: refused before any work."""
    for mode in ("thread", "process"):
        folder = copied({"src": "src"}, d, work)
        os.mkdir(os.path.join(folder, "mirror"))
        label = "qel_migrate --mode %s, the manifest a container of the same run" % mode
        p = subprocess.run(argv_of(["qel_migrate", "src", "mirror", "--mode", mode, "--manifest", "OUT"],
                                   "mirror/./rows.csv.qel"),
                           capture_output=True, stdin=subprocess.DEVNULL, cwd=folder,
                           env=dict(os.environ, TMPDIR=tmp), timeout=LIMIT)
        err = p.stderr.decode(errors="replace")
        expected = "error: SameFileError: two outputs are the same file: 'mirror/./rows.csv.qel' and 'mirror/rows.csv.qel'\n"
        if p.returncode != 1 or err != expected or p.stdout:
            fail("%s: status %d, %r, %r" % (label, p.returncode, p.stdout[-200:], err[-400:]))
        if os.listdir(os.path.join(folder, "mirror")):
            fail("%s: the mirror tree holds %s" % (label, os.listdir(os.path.join(folder, "mirror"))))
        check_tmpdir(label, tmp)


def check_files_nothing_is_read_back_from(d, work, tmp):
    """A terminal as both standard input and output (`qel page /dev/stdin
    /dev/stdout` in a terminal) and /dev/null as both input and output hold
    nothing that could be written over: each run succeeds."""
    rows = "".join("%d,n%d,%d\n" % (i, i % 7, i * 37 % 1000) for i in range(20)).encode()
    master, terminal = pty.openpty()
    try:
        # Lines as typed, without their echo, and ^D to end the input.
        attributes = termios.tcgetattr(terminal)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(terminal, termios.TCSANOW, attributes)
        proc = subprocess.Popen(argv_of(["qel", "page", "/dev/stdin", "/dev/stdout"], None), stdin=terminal,
                                stdout=terminal, stderr=subprocess.PIPE, cwd=work, env=dict(os.environ, TMPDIR=tmp))
        os.close(terminal)
        terminal = -1
        typed = threading.Thread(target=lambda: os.write(master, rows + b"\x04"))
        typed.start()
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], LIMIT)
            if not ready:
                proc.kill()
                break
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:  # the terminal is closed once the program ends
                break
            if not chunk:
                break
            shown += chunk
        typed.join()
        err = proc.communicate(timeout=LIMIT)[1].decode(errors="replace")
        if proc.returncode != 0 or b"</html>" not in shown:
            fail("qel page /dev/stdin /dev/stdout in a terminal: status %d, %r" % (proc.returncode, err[-400:]))
    finally:
        os.close(master)
        if terminal >= 0:
            os.close(terminal)
    for words in (["qel", "compress", "qcolumnar", "/dev/null", "OUT"], ["qel_bundle", "create", "OUT", "/dev/null"]):
        p = subprocess.run(argv_of(words, "/dev/null"), capture_output=True, stdin=subprocess.DEVNULL, cwd=work,
                           env=dict(os.environ, TMPDIR=tmp), timeout=LIMIT)
        if p.returncode != 0:
            fail("%s, /dev/null as both: status %d, %r" % (label_of(words), p.returncode, p.stderr[-400:]))
    check_tmpdir("files nothing is read back from", tmp)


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
        # Nobody listens on the port the agent is sent to.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            for case in printing_cases(d, closed.getsockname()[1]):
                words, input_path, copies = case[:3]
                env = case[3] if len(case) > 3 else None
                run_case(words, input_path, copies, "elsewhere, what it prints appended to the input", d, work, tmp,
                         env)
        for words, output, copies in beside_output_cases():
            run_case(words, output, copies, "elsewhere, what it prints appended to the input", d, work, tmp)
        for words, own, copies, shows in own_output_cases():
            variants = ["elsewhere, what it prints appended to the output"]
            if "OUT" in words:
                variants = ["the output itself", "a link to the output", "standard output appended to the output"] + \
                    variants
            for variant in variants:
                run_own_output_case(words, own, copies, shows, variant, d, work, tmp)
        check_manifest_over_a_container_to_make(d, work, tmp)
        check_files_nothing_is_read_back_from(d, work, tmp)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("no output took the place of an input")


if __name__ == "__main__":
    main()
