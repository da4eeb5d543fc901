"""The PATH a program walks is read as what it is. Every program that walks
a folder named on its command line (the savings scan, the migration,
directory tiering) or reads a table folder (the Delta tiering, the
attestation, live ingestion) is given, in place of a folder, a regular file,
a FIFO, a device, a path not there and a folder it cannot list. The scan
measures a regular file alone; everything else ends with a non-zero status
and one line saying why (the migration with its line on standard output),
never as an empty success ("scanned 0 file(s)", "tiered 0 file(s)" with
status 0), never waiting on the FIFO, the file left byte for byte as it was
and nothing made beside it or in $TMPDIR."""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import LIMIT, argv_of, fixtures, label_of  # noqa: E402
from watched_children import skip  # noqa: E402

FAILURES = []
# Cases that could not run where the test runs, with why.
NOT_RUN = []
KINDS = ("file", "fifo", "device", "missing", "unlistable")
EXTENSIONS = ".csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf"
# Any one line beginning "error: " on standard error.
ONE_ERROR = object()


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def error_line(kind, path):
    """The one line a refusal of `path` prints on standard error."""
    return {
        "fifo": "error: NotADirectoryError: [Errno 20] Not a directory: '%s'\n",
        "device": "error: NotADirectoryError: [Errno 20] Not a directory: '%s'\n",
        "file": "error: NotADirectoryError: [Errno 20] Not a directory: '%s'\n",
        "missing": "error: FileNotFoundError: [Errno 2] No such file or directory: '%s'\n",
        "unlistable": "error: PermissionError: [Errno 13] Permission denied: '%s'\n",
    }[kind] % path


def cases():
    """(words with PATH for the path given, the fixture given as the regular
    file, what each kind of PATH gives, a line a run that ends with 0 shows).
    What a kind gives is (status, what standard output holds ("%s" the path
    given; empty: nothing at all when the status is not 0), what standard
    error is: a function of the path, or ONE_ERROR for any one error line)."""
    refused = {kind: (1, "", lambda path, kind=kind: error_line(kind, path)) for kind in KINDS}
    no_match = (1, "no matching files under %s (extensions: " + EXTENSIONS + ")\n", lambda path: "")
    one_error = (1, "", ONE_ERROR)
    return [
        (["qel_doctor", "scan", "PATH"], "rows.csv",
         dict(refused, file=(0, "\nrows.csv" + " " * 42 + " ", lambda path: "")), "scanned 1 file(s)"),
        (["parquet_gateway", "tier", "PATH"], "rows.parquet", refused, None),
        (["qel_migrate", "PATH", "mirror"], "rows.csv", {kind: no_match for kind in KINDS}, None),
        (["delta_qel", "list", "PATH"], "rows.parquet", {kind: one_error for kind in KINDS}, None),
        (["delta_qel", "tier", "PATH"], "rows.parquet", {kind: one_error for kind in KINDS}, None),
        (["qel_attest", "PATH"], "rows.qel", {kind: one_error for kind in KINDS}, None),
        # A table not there yet is one live ingestion makes; with no input
        # it seals nothing, and does not look into the folder.
        (["qel_live", "PATH"], "rows.qel", {kind: one_error for kind in ("file", "fifo", "device")}, None),
    ]


def tree(folder):
    """Every path below `folder` with what it is: a file's inode and bytes."""
    seen = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if os.path.isfile(path) and not os.path.islink(path):
                seen[rel] = ("file", os.stat(path).st_ino, open(path, "rb").read())
            else:
                seen[rel] = ("folder" if os.path.isdir(path) else "other",)
    return seen


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_CAPBSET_DROP = 24
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH = 1, 2


def without_root_s_reading_rights():
    """In the child of a root test: root's rights to read and search any
    folder dropped from what the program gets, so that folder permissions
    hold it as they hold any user (a user it could become may not reach the
    checkout)."""
    for capability in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH):
        if _LIBC.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "cannot drop capability %d" % capability)


def run_case(words, regular, outcomes, shows, kind, d, work, tmp):
    folder = tempfile.mkdtemp(dir=work)
    os.chmod(folder, 0o755)
    preexec = None
    if kind == "file":
        path = regular
        shutil.copy(d[regular], os.path.join(folder, path))
    elif kind == "fifo":
        path = "table.fifo"
        os.mkfifo(os.path.join(folder, path))
    elif kind == "device":
        path = "/dev/null"
    elif kind == "missing":
        path = "not-there"
    else:
        path = "closed"
        os.mkdir(os.path.join(folder, path))
        shutil.copy(d[regular], os.path.join(folder, path, regular))
    before = tree(folder)
    if kind == "unlistable":
        os.chmod(os.path.join(folder, path), 0o300)
        if os.geteuid() == 0:
            preexec = without_root_s_reading_rights
    status, printed, err_is = outcomes[kind]
    label = "%s, given %s" % (label_of(words), kind)
    argv = [path if w == "PATH" else w for w in argv_of(words, None)]
    try:
        p = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, cwd=folder,
                           env=dict(os.environ, TMPDIR=tmp), timeout=LIMIT, preexec_fn=preexec)
    except subprocess.TimeoutExpired:
        fail("%s: still running after %d s" % (label, LIMIT))
        return
    except subprocess.SubprocessError as e:
        if not preexec:
            raise
        NOT_RUN.append("%s: root's rights to read any folder cannot be dropped here (%s)" % (label, e))
        return
    finally:
        if kind == "unlistable":
            os.chmod(os.path.join(folder, path), 0o755)
    out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    if p.returncode != status:
        fail("%s: status %d, %r, %r" % (label, p.returncode, out[-400:], err[-400:]))
    if "%s" in printed:
        printed = printed % path
    if printed and printed not in out:
        fail("%s: standard output does not hold %r: %r" % (label, printed, out[-600:]))
    if status != 0 and not printed and out:
        fail("%s: printed %r" % (label, out[-400:]))
    if shows and status == 0 and shows not in out:
        fail("%s: standard output does not show %r: %r" % (label, shows, out[-600:]))
    if err_is is ONE_ERROR:
        if len(err.splitlines()) != 1 or not err.startswith("error: "):
            fail("%s: standard error is not one error line: %r" % (label, err[-400:]))
    elif err != err_is(path):
        fail("%s: standard error %r, not %r" % (label, err[-400:], err_is(path)))
    if tree(folder) != before:
        after = tree(folder)
        fail("%s: the folder changed: %s" % (label, sorted(k for k in set(before) | set(after)
                                                             if before.get(k) != after.get(k))))
    if os.listdir(tmp):
        fail("%s: left %s in TMPDIR" % (label, os.listdir(tmp)))
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o755)
        data, tmp = os.path.join(work, "data"), os.path.join(work, "tmp")
        os.mkdir(data)
        os.mkdir(tmp)
        d = fixtures(data)
        for words, regular, outcomes, shows in cases():
            for kind in KINDS:
                if kind in outcomes:
                    run_case(words, regular, outcomes, shows, kind, d, work, tmp)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    if NOT_RUN:
        skip("; ".join(NOT_RUN))
    print("every walk read its PATH as what it is")


if __name__ == "__main__":
    main()
