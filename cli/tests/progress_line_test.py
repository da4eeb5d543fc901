"""The progress line of qel compress and decompress on a pseudo-terminal, with
the shortest update interval (QEL_PROGRESS_INTERVAL=1): its total is the size
of the input (the file compressed, the container decompressed), and the
amount it shows rises while the run works, for a whole-file compress, a
stream compress and the decompress of a stream container. One thread, so the
passes of a whole-file compress follow one another.

A stream compress and a decompress write into a FIFO the test reads: the
test lets the run go on only once the line has been drawn, so it sees the
line at two points of the work however fast or slow the machine is. A
whole-file compress writes its container at the end; its input is large
enough that its passes take far longer than the interval on any machine."""
import fcntl
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

# The suite's limit: the seconds any one run may take.
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT  # noqa: E402

QEL = os.path.join(os.environ["QEL_BIN_DIR"], "qel")
LINE = re.compile(r"\r  ([0-9.]+ [kMGT]?B) of ([0-9.]+ [kMGT]?B) \((\d+)%\)")
UNITS = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}
F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, named by Python only from 3.10


def amount(size):
    """The line's printed form of a size."""
    units = ["B", "kB", "MB", "GB", "TB"]
    u, value = 0, float(size)
    while value >= 1000 and u < 4:
        value /= 1000
        u += 1
    return "%.0f %s" % (value, units[u]) if u == 0 else "%.1f %s" % (value, units[u])


def bytes_of(text):
    number, unit = text.split()
    return float(number) * UNITS[unit]


class Terminal:
    """A pseudo-terminal whose every byte is kept; `wait_for_draw` returns
    once the line has been drawn more often than a given count."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.text = ""
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.drain)
        self.reader.start()

    def drain(self):  # a terminal that is not read would stop the writer
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            with self.changed:
                if not data:
                    self.ended = True
                    self.changed.notify_all()
                    return
                self.text += data.decode("utf-8", "replace")
                self.changed.notify_all()

    def draws(self):
        return LINE.findall(self.text)

    def wait_for_draw(self, after, process):
        """The draws once there are more than `after`, or once `process` has
        ended (then there may be none more)."""
        with self.changed:
            while len(self.draws()) <= after and not self.ended and process.poll() is None:
                self.changed.wait(0.05)
            return self.draws()

    def close(self):
        self.reader.join(timeout=LIMIT)
        os.close(self.master)


def take_available(reader):
    """What the FIFO holds now (b"" when nothing, also before its writer
    has opened it)."""
    taken = b""
    while select.select([reader], [], [], 0)[0]:
        data = os.read(reader, 65536)
        if not data:
            break
        taken += data
    return taken


def run_on_terminal(args, fifo=None):
    """Runs qel with standard error on a pseudo-terminal; returns (status,
    everything written to the terminal, the bytes read from `fifo`). With a
    FIFO (the run's output), the test takes what the run wrote only after
    each drawing of the line, until the amount drawn has risen: the run,
    waiting for the test meanwhile, is seen at two points of its work."""
    term = Terminal()
    env = dict(os.environ, QEL_THREADS="1", QEL_PROGRESS_INTERVAL="1")
    reader = None
    if fifo:
        # Opened before the run, without waiting for its writer; a small
        # buffer, so that the run soon waits for the test.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
        except OSError:
            pass  # the usual 64 KiB: the output is still many times that
    p = subprocess.Popen([QEL] + args, stdout=subprocess.DEVNULL, stderr=term.slave, env=env)
    os.close(term.slave)
    out = b""
    if reader is not None:
        seen, first = 0, None
        while p.poll() is None:
            draws = term.wait_for_draw(seen, p)
            seen = len(draws)
            if draws and first is None:
                first = bytes_of(draws[0][0])
            if draws and bytes_of(draws[-1][0]) > first:
                break
            out += take_available(reader)
        # The rest, as fast as it comes, to the end of the run.
        while True:
            ready = select.select([reader], [], [], 0.05)[0]
            data = os.read(reader, 65536) if ready else b""
            out += data
            if ready and not data:  # no writer: not yet, or no more
                if p.poll() is not None:
                    break
                time.sleep(0.01)
        os.close(reader)
    status = p.wait(timeout=LIMIT)
    term.close()
    return status, term.text, out


def check(what, args, size, fifo=None):
    status, text, out = run_on_terminal(args, fifo)
    assert status == 0, "%s: status %d\n%s" % (what, status, text)
    drawn = LINE.findall(text)
    assert len(drawn) >= 2, "%s: the line was drawn %d times:\n%r" % (what, len(drawn), text)
    totals = {total for _, total, _ in drawn}
    assert totals == {amount(size)}, "%s: totals %s, the input is %s" % (what, totals, amount(size))
    shown = [bytes_of(done) for done, _, _ in drawn]
    assert shown == sorted(shown), "%s: the amount went back: %s" % (what, shown)
    assert len(set(shown)) > 1, "%s: the amount stayed at %s" % (what, shown[0])
    assert text.endswith("\r\x1b[K"), "%s: the line was not erased: %r" % (what, text[-40:])
    return out


def main():
    r = random.Random(11)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "app.log")
        with open(source, "w") as f:
            for i in range(40000):
                f.write("Mar  3 %02d:%02d:%02d host%d sshd[%d]: Accepted publickey for u%d from 10.0.%d.%d port %d\n" % (
                    i // 3600 % 24, i // 60 % 60, i % 60, r.randint(0, 6), r.randint(100, 30000),
                    r.randint(0, 5000), r.randint(0, 255), r.randint(0, 255), r.randint(1024, 65535)))
        with open(source, "rb") as f:
            original = f.read()
        size = len(original)
        whole = os.path.join(tmp, "whole.qel")
        stream = os.path.join(tmp, "stream.qel")
        fifo = os.path.join(tmp, "out.fifo")
        os.mkfifo(fifo)
        check("compress", ["compress", "log", source, whole], size)
        container = check("compress --stream", ["compress", "--stream", "log", source, fifo, "--chunk-lines", "500"],
                          size, fifo)
        with open(stream, "wb") as f:
            f.write(container)
        back = check("decompress", ["decompress", stream, fifo], len(container), fifo)
        assert back == original, "decompress: the output differs from the input"
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL:", e)
        sys.exit(1)
