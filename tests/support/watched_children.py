"""Children of the python test scripts, and how those scripts end: a child
started from an argument vector with its standard error kept in memory, ended
(SIGTERM, then SIGKILL) and waited for on every way out of the block that
holds it, and sent SIGTERM should the script itself be killed; waits for its
lines, or for anything else it should bring about, that give up once it has
ended (or after a generous limit) and say how it ended; and the status that
makes CTest count a script as skipped (skip, and unittest_main for a unittest
script with a skipped case). The test scripts import it from
QEL_SOURCE_DIR/tests/support; importing it puts the signals the tests send
back to their defaults (see _signals_at_their_defaults)."""
import ctypes
import functools
import os
import select
import signal
import subprocess
import sys
import time
import unittest

# How long a test waits for something a child should bring about: far above
# what a slow machine running the whole suite needs, below CTest's limit for
# a test, so that a wait that fails says why before the test is killed. The
# suite's one limit: kGenerousWait (generous_wait.h) for the C++ tests.
LIMIT = 300
# How long a child may take to end after SIGTERM before it gets SIGKILL.
STOP_GRACE = 60
# The status of a script that cannot run where it is: CTest reports it as
# skipped (SKIP_RETURN_CODE, set by qel_add_script_test).
SKIP_STATUS = 77


_LIBC = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent(parent):
    """In the child: SIGTERM when the script goes, also by CTest's time
    limit, so that no server it started outlives it."""
    _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:  # it went before the call
        os._exit(127)


# The signals a test sends its children, or that end a run. A script started
# from a background job or nohup inherits some of them ignored (python then
# leaves SIGINT ignored too), or blocked by its launcher, and so would every
# child it starts: a child the test interrupts would run on. SIGPIPE and
# SIGXFSZ are left as python sets them (ignored, so a failed write raises);
# subprocess puts them back to their defaults in each child.
_SENT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                 signal.SIGALRM, signal.SIGCHLD)


def _signals_at_their_defaults():
    """The script's signals as python gives a script started from a shell:
    SIGINT raises KeyboardInterrupt, the others at their default action,
    none blocked."""
    for sig in _SENT_SIGNALS:
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


_signals_at_their_defaults()


def _child_set_up(parent):
    """In the child, before its program starts: ended with the script, and
    no signal blocked, whatever the thread that started it blocked."""
    _end_with_parent(parent)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def skip(reason):
    """Ends the script as skipped, saying why."""
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP_STATUS)


def unittest_main():
    """unittest.main for a script test, ending with status 1 when a case
    failed, SKIP_STATUS when none failed and a case was skipped (a skip is
    then seen as one, not counted as a pass), 0 otherwise."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        skip("; ".join("%s: %s" % (case.id(), why) for case, why in result.skipped))
    sys.exit(0)


class ChildEnded(RuntimeError):
    """A wait given up on: the child ended first, or the limit passed."""


class ChildFailed(RuntimeError):
    """A program a test ran (for a fixture, say) ended with a status other
    than 0."""


def run_checked(argv, **kwargs):
    """subprocess.run of `argv` within LIMIT, its standard error captured
    (and its standard output unless `kwargs` say where it goes). Raises
    ChildFailed naming the program, its status and the end of its standard
    error when it does not end with status 0: a set-up that fails says why,
    where check=True's CalledProcessError shows no output."""
    kwargs.setdefault("timeout", LIMIT)
    if not kwargs.get("capture_output"):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(argv, **kwargs)
    if done.returncode != 0:
        err = done.stderr or b""
        err = err.decode(errors="replace") if isinstance(err, bytes) else err
        raise ChildFailed("%s ended with status %d; %s" % (
            " ".join(str(a) for a in argv), done.returncode,
            "its standard error:\n" + err[-8192:] if err else "it wrote nothing to standard error"))
    return done


class Child:
    """`argv` run with its standard output on a pipe (unless `stdout` says
    otherwise) and its standard error in memory; a context manager that
    stops it on the way out."""

    def __init__(self, argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=None, cwd=None):
        self.name = os.path.basename(str(argv[0]))
        self._err = os.fdopen(os.memfd_create("child-standard-error"), "w+b")
        # What it wrote to standard error, once the memfd is closed (stop).
        self._err_kept = None
        self._pending = b""
        try:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=self._err, env=env, cwd=cwd,
                                         preexec_fn=functools.partial(_child_set_up, os.getpid()))
        except BaseException:
            self._err.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def standard_error(self):
        if self._err_kept is not None:
            return self._err_kept.decode(errors="replace")
        return self._standard_error_bytes().decode(errors="replace")

    def _standard_error_bytes(self):
        fd = self._err.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0)

    def account(self):
        """How the child stands: its exit status, or that it still runs, and
        the end of what it wrote to standard error."""
        status = self.proc.poll()
        text = self.name + (" is still running" if status is None else " ended with status %d" % status)
        err = self.standard_error()
        return text + ("; its standard error:\n" + err[-8192:] if err else "; it wrote nothing to standard error")

    def line(self, limit=LIMIT):
        """The child's next line on standard output, without its line end.
        Raises ChildEnded when the child ends (or closes its output) before a
        whole line, or none comes within `limit` seconds."""
        fd = self.proc.stdout.fileno()
        give_up = time.monotonic() + limit
        while b"\n" not in self._pending:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                piece = os.read(fd, 65536)
                if not piece:
                    raise ChildEnded("no line from %s (its output ended): %s" %
                                     (self.name, self._ended_account(give_up)))
                self._pending += piece
            elif self.proc.poll() is not None:
                raise ChildEnded("no line from %s: %s" % (self.name, self.account()))
            elif time.monotonic() > give_up:
                raise ChildEnded("no line from %s within %d s: %s" % (self.name, limit, self.account()))
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def _ended_account(self, give_up):
        """The account of a child that closed its output, once it has ended
        (it most likely is ending), or at `give_up` (time.monotonic())."""
        try:
            self.proc.wait(timeout=max(0, give_up - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        return self.account()

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` unless the child has ended (SIGKILL when it outlasts
        STOP_GRACE) and waits for it; returns its exit status. The child is
        done with: its pipes and the memfd of its standard error are closed
        (what it wrote there is kept for standard_error and account), also
        when the wait is cut short."""
        try:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
                try:
                    self.proc.wait(timeout=STOP_GRACE)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            for stream in (self.proc.stdout, self.proc.stdin):
                if stream:
                    stream.close()
            if self._err_kept is None:
                self._err_kept = self._standard_error_bytes()
                self._err.close()
        return self.proc.returncode


def started(argv, env=None):
    """A child whose first output line is read (a server saying where it
    listens): (the child, that line). A child that ends before it, or stays
    silent, is stopped, and ChildEnded says how it ended."""
    child = Child(argv, env=env)
    try:
        return child, child.line()
    except BaseException:
        child.stop()
        raise


def wait_until(condition, child, what, limit=LIMIT):
    """Returns once condition() holds; raises ChildEnded, saying how `child`
    ended, when it ends first or `limit` seconds pass."""
    give_up = time.monotonic() + limit
    while not condition():
        if child.proc.poll() is not None:
            if condition():
                return
            raise ChildEnded("gave up waiting until %s: %s" % (what, child.account()))
        if time.monotonic() > give_up:
            raise ChildEnded("gave up waiting until %s after %d s: %s" % (what, limit, child.account()))
        time.sleep(0.02)
