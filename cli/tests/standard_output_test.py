"""An output given as standard output holds only the output. Every program
and subcommand that writes an output path is run with /dev/stdout and with
/dev/fd/1 as that path while its standard output is a pipe: standard output
must hold byte for byte what the same command writes to a regular file (a
container must also pass `qel integrity` and decompress to its input), the
lines the regular run prints on standard output must arrive on standard
error instead, and /dev/stdout must still be the link it was. The same with
/dev/stderr and /dev/fd/2: standard error holds the output alone, and the
lines of either stream arrive on standard output. Standard
output sent to a regular file that the output path names (`> out`, and
`>> log`, which must keep what the log held) gets the output alone too. The
regular runs, for their part, keep printing their lines on standard output."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import LIMIT, argv_of, cases, comparable, fixtures, label_of, qel, serving  # noqa: E402

STDOUT_NAMES = ("/dev/stdout", "/dev/fd/1")
STDERR_NAMES = ("/dev/stderr", "/dev/fd/2")
FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def check_stdout_link(after):
    """/dev/stdout and /dev/stderr are still the links to /proc/self/fd/1 and
    2: no run may have put a file in their place."""
    for name, fd in (("stdout", 1), ("stderr", 2)):
        if not os.path.islink("/dev/" + name) or os.readlink("/dev/" + name) != "/proc/self/fd/%d" % fd:
            fail("/dev/%s is no longer the link to /proc/self/fd/%d after %s" % (name, fd, after))
            print("restore it: rm -f /dev/%s && ln -s /proc/self/fd/%d /dev/%s" % (name, fd, name))
            sys.exit(1)


def run(words, output, folder, tmp, stdout=subprocess.PIPE):
    """Runs the case with OUT standing for `output` in `folder`; returns
    (status, standard output, standard error)."""
    p = subprocess.Popen(argv_of(words, output), stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         cwd=folder, env=dict(os.environ, TMPDIR=tmp))
    try:
        out, err = p.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "hung", b"", b""
    return p.returncode, out or b"", err


def lines(text, output):
    """The printed lines with the output's name, the names of temporary
    files and the numbers (timings, rates) made alike, so runs that differ
    only in where the output went compare equal."""
    text = text.decode(errors="replace").replace(output, "<out>")
    text = re.sub(r"[A-Za-z0-9_.-]*~qeltmp[A-Za-z0-9_.]*", "<scratch>", text)
    return re.sub(r"\d+", "N", text).splitlines()


def check_output_bytes(label, data, check, d, work):
    """What the checks beyond the regular file's bytes ask of a container."""
    if not (check == "container" or check.startswith("restores:")):
        return
    path = os.path.join(tempfile.mkdtemp(dir=work), "got.qel")
    with open(path, "wb") as f:
        f.write(data)
    verdict = qel("integrity", path, check=False)
    if verdict.returncode != 0:
        fail("%s: the container on standard output fails integrity: %r" % (label, verdict.stdout + verdict.stderr))
    if check.startswith("restores:"):
        restored = path + ".out"
        if qel("decompress", path, restored, check=False).returncode != 0 or \
                open(restored, "rb").read() != open(d[check.split(":", 1)[1]], "rb").read():
            fail("%s: the container on standard output does not decompress to the input" % label)


def check_case(words, check, d, work, tmp, note=None):
    label = label_of(words)
    folder = tempfile.mkdtemp(dir=work)
    regular = os.path.join(folder, "regular.out")
    status, out, err = run(words, regular, folder, tmp)
    check_stdout_link(label)
    if status != 0 or not os.path.isfile(regular):
        fail("%s: status %s on a regular file: %r" % (label, status, err[-400:]))
        return
    expected = open(regular, "rb").read()
    if not out.strip():
        fail("%s: nothing printed on standard output when the output is a regular file" % label)
    expected_lines = lines(out, regular)
    regular_err = lines(err, regular)
    for name in STDOUT_NAMES + STDERR_NAMES:
        # Standard error as the output holds it alone, and what the regular
        # run printed on either stream arrives on standard output.
        to_stderr = name in STDERR_NAMES
        case = "%s with %s" % (label, name)
        folder = tempfile.mkdtemp(dir=work)
        status, out, err = run(words, name, folder, tmp)
        got, messages = (err, out) if to_stderr else (out, err)
        check_stdout_link(case)
        if status != 0:
            fail("%s: status %s: %r" % (case, status, messages[-400:]))
            continue
        if comparable(got, check) is None or comparable(got, check) != comparable(expected, check):
            fail("%s: %s (%d bytes) is not the output written to a file (%d bytes); it ends %r" %
                 (case, name, len(got), len(expected), got[-200:]))
        printed = [line for line in lines(messages, name) if to_stderr or line not in regular_err]
        if note and not to_stderr and not any(line.startswith(note) for line in printed):
            fail("%s: no line %r on standard error" % (case, note))
        printed = [line for line in printed if not (note and line.startswith(note))]
        wanted = sorted(expected_lines + regular_err) if to_stderr else expected_lines
        if (sorted(printed) if to_stderr else printed) != wanted:
            fail("%s: the other stream does not hold the lines printed with a regular output:\n%r\n%r" %
                 (case, printed, wanted))
        if os.listdir(folder) not in ([], ["mirror"]):
            fail("%s: left %s in its folder" % (case, os.listdir(folder)))
        check_output_bytes(case, got, check, d, work)
    left = os.listdir(tmp)
    if left:
        fail("%s: left %s in TMPDIR" % (label, left))
        for name in left:
            os.unlink(os.path.join(tmp, name))


def check_redirected_to_the_output(d, work, tmp):
    """Standard output sent to a regular file that the output path names,
    replacing it (`> out`) or appending to it (`>> log`): the file gets the
    output alone, after what it held when appended to, and the lines go to
    standard error."""
    rows = open(d["rows.csv"], "rb").read()
    for words, mode, held in (
            (["qel", "decompress", d["rows.qel"], "OUT"], "wb", b""),
            (["qel", "decompress", d["rows.qel"], "/dev/stdout"], "ab", b"what the log held\n"),
            (["qel", "compress", "qcolumnar", d["rows.csv"], "OUT"], "wb", b""),
            (["qel", "compress", "columnar", d["rows.csv"], "/dev/stdout", "--stream"], "ab", b"earlier\n")):
        label = "%s %s > file" % (words[1], "appended" if mode == "ab" else "replaced")
        folder = tempfile.mkdtemp(dir=work)
        path = os.path.join(folder, "redirected")
        with open(path, "wb") as f:
            f.write(held if held else b"old content, longer than nothing\n")
        with open(path, mode) as stdout:
            status, _, err = run(words, path, folder, tmp, stdout=stdout)
        check_stdout_link(label)
        data = open(path, "rb").read()
        if status != 0:
            fail("%s: status %s: %r" % (label, status, err[-400:]))
            continue
        if not data.startswith(held):
            fail("%s: what the file held is gone: %r" % (label, data[:100]))
        output = data[len(held):]
        if words[1] == "decompress" and output != rows:
            fail("%s: the file does not hold the decompressed input alone (%d bytes)" % (label, len(output)))
        if words[1] == "compress":
            check_output_bytes(label, output, "restores:rows.csv", d, work)
        if b"->" not in err and b"LOSSLESS" not in err:
            fail("%s: the lines were not printed on standard error: %r" % (label, err[-300:]))
        if os.listdir(folder) != ["redirected"]:
            fail("%s: left %s beside the output" % (label, os.listdir(folder)))


def main():
    check_stdout_link("nothing")
    with tempfile.TemporaryDirectory() as work:
        data, tmp = os.path.join(work, "data"), os.path.join(work, "tmp")
        os.mkdir(data)
        os.mkdir(tmp)
        d = fixtures(data)
        with serving(data) as port:
            for case in cases(d, port):
                check_case(*case[:2], d, work, tmp, *case[2:])
            check_redirected_to_the_output(d, work, tmp)
    check_stdout_link("the test")
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("every output given as standard output held the output alone")


if __name__ == "__main__":
    main()
