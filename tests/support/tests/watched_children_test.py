"""watched_children, imported by a test script that was started with the
signals the tests send ignored and blocked (as from a background job, nohup
or a launcher that blocks them): the script and every child it starts, by
Child or by subprocess, have those signals at their defaults again."""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
import watched_children  # noqa: E402

SENT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGXFSZ)


def masks(status_text):
    """The ignored, caught and blocked signals of a /proc/PID/status text."""
    fields = dict(line.split(":\t", 1) for line in status_text.splitlines() if line.startswith("Sig"))
    return {name: int(fields[name], 16) for name in ("SigIgn", "SigCgt", "SigBlk")}


def as_started_in_the_background():
    """The script's own masks and those of its children, as JSON."""
    seen = {}
    with open("/proc/self/status") as f:
        seen["script"] = masks(f.read())
    with watched_children.Child(["/bin/cat", "/proc/self/status"]) as child:
        seen["Child"] = masks(child.proc.stdout.read().decode())
    seen["subprocess"] = masks(subprocess.run(["/bin/cat", "/proc/self/status"], capture_output=True, text=True,
                                              check=True).stdout)
    print(json.dumps(seen))


def ignoring_and_blocking():
    for sig in SENT:
        signal.signal(sig, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, SENT)


class SignalsAtTheirDefaults(unittest.TestCase):
    def test_a_script_started_with_signals_ignored_and_blocked(self):
        run = subprocess.run([sys.executable, __file__, "--in-the-background"], capture_output=True, text=True,
                             preexec_fn=ignoring_and_blocking, timeout=watched_children.LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout)
        for who, mask in seen.items():
            for sig in SENT:
                bit = 1 << (sig - 1)
                self.assertFalse(mask["SigBlk"] & bit, "%s: %s is blocked" % (who, sig.name))
                # python ignores SIGPIPE and SIGXFSZ itself, so that a failed
                # write raises; its children get them at their defaults.
                if who != "script" or sig not in (signal.SIGPIPE, signal.SIGXFSZ):
                    self.assertFalse(mask["SigIgn"] & bit, "%s: %s is ignored" % (who, sig.name))
        # Ctrl-C raises KeyboardInterrupt in the script, as from a shell.
        self.assertTrue(seen["script"]["SigCgt"] & (1 << (signal.SIGINT - 1)))


if __name__ == "__main__":
    if sys.argv[1:] == ["--in-the-background"]:
        as_started_in_the_background()
    else:
        watched_children.unittest_main()
