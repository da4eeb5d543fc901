"""Programs started with standard descriptors closed, as a service manager or
a cron line may start them (`>&-`). Every program and subcommand that writes
an output path is run:
- with a regular output and standard output closed, and with descriptors 0,
  1 and 2 all closed: the output must be byte for byte what a normal run
  writes (no file the program opens may take a closed descriptor's place and
  receive its messages) and the run must succeed;
- with /dev/stdout or /dev/fd/1 as the output and standard output closed, and
  with /dev/stderr as the output and standard error closed: the run must
  fail, with one line on standard error where it is open, and leave nothing
  behind.
/dev is never touched: as root every run sees a private /dev of the test's
own (a mount namespace), whose /dev/stdout must still be the link it was;
without root nothing may replace the system's /dev/stdout anyway. As root
where no mount namespace can be made, the test is skipped (and CTest says
so)."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from output_cases import LIMIT, argv_of, cases, comparable, fixtures, label_of, serving  # noqa: E402
from watched_children import skip  # noqa: E402

FAILURES = []
CLOSING = {0: "<&-", 1: ">&-", 2: "2>&-"}
STREAM_LINKS = {"stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1", "stderr": "/proc/self/fd/2",
                "fd": "/proc/self/fd"}
# Run in the namespace before the program: the devices the programs use,
# bound into the private /dev, which then takes the place of /dev.
NAMESPACE_SETUP = r'''
set -e
dev=$1; shift
for n in null zero full random urandom; do : > "$dev/$n"; mount --bind "/dev/$n" "$dev/$n"; done
if [ -d /dev/shm ]; then mkdir -p "$dev/shm"; mount --rbind /dev/shm "$dev/shm"; fi
mount --rbind "$dev" /dev
'''


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def private_dev(work):
    """The private /dev (as its folder), or None when runs see the system's
    own. As root without a mount namespace the runs that could replace
    /dev/stdout are not made at all: the function stops the test then."""
    if os.geteuid() != 0:
        return None
    dev = os.path.join(work, "dev")
    os.mkdir(dev)
    for name, target in STREAM_LINKS.items():
        os.symlink(target, os.path.join(dev, name))
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE_SETUP + "true",
                            "sh", dev], capture_output=True, timeout=LIMIT)
    if probe.returncode != 0:
        skip("no private mount namespace for a root run (%s); /dev/stdout is not put at risk" %
             probe.stderr.decode(errors="replace").strip())
    return dev


def check_links(dev, after):
    """The stream links of the private /dev are what they were."""
    for name, target in STREAM_LINKS.items():
        path = os.path.join(dev, name) if dev else "/dev/" + name
        if os.path.islink(path) and os.readlink(path) == target:
            continue
        fail("/dev/%s is no longer the link to %s after %s" % (name, target, after))
        if dev:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
            os.symlink(target, path)
        else:
            sys.exit(1)


def run(words, output, closed, folder, tmp, dev):
    """The case with OUT standing for `output`, started with the descriptors
    `closed` closed; returns (status, standard error)."""
    redirections = " ".join(CLOSING[fd] for fd in closed)
    argv = ["sh", "-c", 'exec "$@" ' + redirections, "sh"] + argv_of(words, output)
    if dev:
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                NAMESPACE_SETUP + 'exec "$@" ' + redirections, "sh", dev] + argv_of(words, output)
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         cwd=folder, env=dict(os.environ, TMPDIR=tmp))
    try:
        _, err = p.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return "hung", b""
    return p.returncode, err


def left_behind(folder, tmp, label):
    if os.listdir(tmp):
        fail("%s: left %s in TMPDIR" % (label, os.listdir(tmp)))
        for name in os.listdir(tmp):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def check_case(words, check, work, tmp, dev):
    label = label_of(words)
    folder = tempfile.mkdtemp(dir=work)
    status, err = run(words, "regular.out", (), folder, tmp, dev)
    if status != 0:
        fail("%s: status %s with every descriptor open: %r" % (label, status, err[-400:]))
        return
    expected = comparable(open(os.path.join(folder, "regular.out"), "rb").read(), check)
    for closed in ((1,), (0, 1, 2)):
        case = "%s with %s closed" % (label, ", ".join(map(str, closed)))
        folder = tempfile.mkdtemp(dir=work)
        status, err = run(words, "regular.out", closed, folder, tmp, dev)
        check_links(dev, case)
        if status != 0:
            fail("%s: status %s: %r" % (case, status, err[-400:]))
        elif not os.path.isfile(os.path.join(folder, "regular.out")):
            fail("%s: no output" % case)
        elif comparable(open(os.path.join(folder, "regular.out"), "rb").read(), check) != expected:
            fail("%s: the output is not what a run with every descriptor open writes" % case)
        left_behind(folder, tmp, case)
    for output, closed, stream in (("/dev/stdout", (1,), "standard output"), ("/dev/fd/1", (1,), "standard output"),
                                   ("/dev/stderr", (2,), "standard error")):
        case = "%s to %s while it is closed" % (label, output)
        folder = tempfile.mkdtemp(dir=work)
        status, err = run(words, output, closed, folder, tmp, dev)
        check_links(dev, case)
        if status in (0, "hung"):
            fail("%s: status %s" % (case, status))
        elif stream == "standard output" and (len(err.splitlines()) != 1 or
                                              b"(standard output is closed)" not in err):
            fail("%s: standard error is not one line saying so: %r" % (case, err[-400:]))
        if os.listdir(folder):
            fail("%s: left %s in its folder" % (case, os.listdir(folder)))
        left_behind(folder, tmp, case)


def digest_of_tree(folder):
    digest = hashlib.sha256()
    for top, folders, files in sorted(os.walk(folder)):
        for name in sorted(files):
            path = os.path.join(top, name)
            digest.update(path.encode() + b"\0" + open(path, "rb").read())
    return digest.hexdigest()


def main():
    with tempfile.TemporaryDirectory() as work:
        data, tmp = os.path.join(work, "data"), os.path.join(work, "tmp")
        os.mkdir(data)
        os.mkdir(tmp)
        dev = private_dev(work)
        d = fixtures(data)
        before = digest_of_tree(data)
        with serving(data) as port:
            for case in cases(d, port):
                check_case(case[0], case[1], work, tmp, dev)
        if digest_of_tree(data) != before:
            fail("an input was changed")
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("no closed descriptor was taken by a file, and no closed standard output taken for an output")


if __name__ == "__main__":
    main()
