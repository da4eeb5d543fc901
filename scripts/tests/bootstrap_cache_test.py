"""scripts/bootstrap's download cache, shared by set-ups that run at once
(two clones, two CI jobs of one user): two set-ups that download the same
archive into one empty cache at once both finish, the second reached while
the first is still writing, and the first done checking while the second
is; what fails to download says so and leaves nothing in the cache; and the
installs into the shared python3 are taken in turn, the one that waits
saying for whom. The download is a local file copied by a stand-in for pip
or npm that stops halfway until the test lets it go on: no network."""
import fcntl
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from watched_children import LIMIT, Child, unittest_main, wait_until  # noqa: E402

BOOTSTRAP = os.path.join(SOURCE, "scripts", "bootstrap")

# Writes the first half of SOURCE as NAME in the folder it runs in, then
# STEPS/ID.half, waits for STEPS/ID.go (up to WAIT seconds), writes the rest
# and ends with STATUS.
FETCH = r'''
import os, sys, time
source, name, steps, ident, wait, status = sys.argv[1:]
with open(source, "rb") as f:
    data = f.read()
with open(name, "wb") as out:
    out.write(data[:len(data) // 2])
    out.flush()
    open(os.path.join(steps, ident + ".half"), "w").close()
    give_up = time.monotonic() + float(wait)
    while not os.path.exists(os.path.join(steps, ident + ".go")):
        if time.monotonic() > give_up:
            sys.exit("never let go on")
        time.sleep(0.02)
    out.write(data[len(data) // 2:])
sys.exit(int(status))
'''


def in_bootstrap(script, *args, env=None):
    """A child: bash running `script` after sourcing the bootstrap (which
    then only defines its functions), `args` as $1, $2, ..."""
    # Not as $0: a script whose $0 is its own name runs as a program.
    return Child(["bash", "-c", 'source "$1" && shift && ' + script, "bash", BOOTSTRAP, *args],
                 env=env)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="bootstrap cache é ")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.cache = os.path.join(self.tmp, "qel deps")  # made by the bootstrap
        self.steps = os.path.join(self.tmp, "steps")
        os.mkdir(self.steps)
        self.fetch = os.path.join(self.tmp, "fetch.py")
        with open(self.fetch, "w") as f:
            f.write(FETCH)
        self.source = os.path.join(self.tmp, "archive.tgz")
        self.data = os.urandom(256 << 10)
        with open(self.source, "wb") as f:
            f.write(self.data)
        self.env = dict(os.environ, QEL_DEPS_CACHE=self.cache)

    def set_up(self, ident, status=0, sha=None):
        """A set-up caching archive.tgz, its fetch known by `ident` and
        ending with `status`; `sha` the digest it expects (the data's)."""
        child = in_bootstrap('cached_archive "$1" "$2" python3 "$3" "$4" "$1" "$5" "$6" "$7" "$8"', "archive.tgz",
                             sha or hashlib.sha256(self.data).hexdigest(), self.fetch, self.source, self.steps, ident,
                             str(LIMIT), str(status), env=self.env)
        self.addCleanup(child.stop)
        return child

    def step(self, ident, name):
        return os.path.join(self.steps, ident + "." + name)

    def halfway(self, child, ident):
        wait_until(lambda: os.path.exists(self.step(ident, "half")), child, ident + "'s download is halfway")

    def ended(self, child, ident):
        """Lets the download of `ident` go on; (status, standard output)."""
        open(self.step(ident, "go"), "w").close()
        out = child.proc.stdout.read().decode()
        child.proc.wait(timeout=LIMIT)
        return child.proc.returncode, out

    def cache_holds(self):
        return sorted(name for name in os.listdir(self.cache) if name != ".python3-installs.lock")


class SharedCache(Case):
    def test_two_set_ups_at_once_both_finish(self):
        first = self.set_up("first")
        self.halfway(first, "first")
        second = self.set_up("second")
        self.halfway(second, "second")
        # The first checks and places its archive while the second writes.
        status, out = self.ended(first, "first")
        self.assertEqual(status, 0, first.account())
        self.assertEqual(out, "[bootstrap] downloading archive.tgz\n")
        status, out = self.ended(second, "second")
        self.assertEqual(status, 0, second.account())
        self.assertEqual(out, "[bootstrap] downloading archive.tgz\n"
                              "[bootstrap] archive.tgz: another set-up cached it meanwhile; that copy is used\n")
        self.assertEqual(self.cache_holds(), ["archive.tgz"])
        with open(os.path.join(self.cache, "archive.tgz"), "rb") as f:
            self.assertEqual(f.read(), self.data)

    def test_a_failed_download_says_so_and_leaves_nothing(self):
        cases = [  # (the fetch's status, the digest expected, what the set-up says)
            (3, None, "[bootstrap] archive.tgz: the download failed (status 3)\n"),
            (0, "0" * 64, "[bootstrap] archive.tgz: missing or wrong SHA-256 after download\n"),
        ]
        for status, sha, said in cases:
            with self.subTest(status=status, sha=sha):
                ident = "fails%d" % status
                child = self.set_up(ident, status, sha)
                self.halfway(child, ident)
                ended, _ = self.ended(child, ident)
                self.assertEqual(ended, 1, child.account())
                self.assertEqual(child.standard_error(), said)
                self.assertEqual(self.cache_holds(), [])


class PythonInstallsInTurn(Case):
    def test_a_set_up_waits_for_the_lock_held_and_names_its_holder(self):
        lock = os.path.join(self.cache, ".python3-installs.lock")
        os.mkdir(self.cache)
        with open("/proc/self/comm") as f:
            name = f.read().strip()
        held = "[bootstrap]   process %d (%s) holds %s\n" % (os.getpid(), name, lock)
        # On standard error, as for apt's locks: a caller may drop the progress lines.
        def waiting(seconds):
            return "[bootstrap] waiting (up to %d s) for another set-up's installs into python3:\n" % seconds + held
        gave_up = "[bootstrap] gave up after 0 s waiting for another set-up's installs into python3:\n" + held
        with open(lock, "a") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            # Past its wait, the set-up gives up with status 1, naming the holder.
            with in_bootstrap('INSTALL_LOCK_WAIT=0; hold_lock "$1" "installs into python3"', lock) as child:
                child.proc.wait(timeout=LIMIT)
                self.assertEqual(child.proc.returncode, 1, child.account())
                self.assertEqual(child.standard_error(), waiting(0) + gave_up)
            # Within it, the set-up waits for the lock, then goes on.
            with in_bootstrap('hold_lock "$1" "installs into python3" && echo held', lock) as child:
                wait_until(lambda: child.standard_error() == waiting(1800), child, "the set-up says it waits")
                self.assertIsNone(child.proc.poll(), child.account())
                fcntl.flock(holder, fcntl.LOCK_UN)
                self.assertEqual(child.line(), "held")
                child.proc.wait(timeout=LIMIT)
                self.assertEqual(child.proc.returncode, 0, child.account())
                self.assertEqual(child.standard_error(), waiting(1800))


if __name__ == "__main__":
    unittest_main()
