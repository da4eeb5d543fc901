"""The progress line of qel compress and decompress on a pseudo-terminal, with
a short update interval (QEL_PROGRESS_INTERVAL): its total is the size of the
input (the file compressed, the container decompressed), and the amount it
shows rises while the run works, for a whole-file compress, a stream compress
and the decompress of a stream container. One thread, so the passes of a
whole-file compress follow one another."""
import os
import random
import re
import subprocess
import sys
import tempfile
import threading

QEL = os.path.join(os.environ["QEL_BIN_DIR"], "qel")
LINE = re.compile(r"\r  ([0-9.]+ [kMGT]?B) of ([0-9.]+ [kMGT]?B) \((\d+)%\)")
UNITS = {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}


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


def run_on_terminal(args):
    """Runs qel with standard error on a pseudo-terminal; returns (status,
    everything written to the terminal)."""
    master, slave = os.openpty()
    env = dict(os.environ, QEL_THREADS="1", QEL_PROGRESS_INTERVAL="20")
    p = subprocess.Popen([QEL] + args, stdout=subprocess.DEVNULL, stderr=slave, env=env)
    os.close(slave)
    seen = []

    def drain():  # a terminal that is not read would stop the writer
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            seen.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    status = p.wait(timeout=600)
    reader.join(timeout=60)
    os.close(master)
    return status, b"".join(seen).decode("utf-8", "replace")


def check(what, args, size):
    status, text = run_on_terminal(args)
    assert status == 0, "%s: status %d\n%s" % (what, status, text)
    drawn = LINE.findall(text)
    assert len(drawn) >= 2, "%s: the line was drawn %d times:\n%r" % (what, len(drawn), text)
    totals = {total for _, total, _ in drawn}
    assert totals == {amount(size)}, "%s: totals %s, the input is %s" % (what, totals, amount(size))
    shown = [bytes_of(done) for done, _, _ in drawn]
    assert shown == sorted(shown), "%s: the amount went back: %s" % (what, shown)
    assert len(set(shown)) > 1, "%s: the amount stayed at %s" % (what, shown[0])
    assert text.endswith("\r\x1b[K"), "%s: the line was not erased: %r" % (what, text[-40:])


def main():
    r = random.Random(11)
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "app.log")
        with open(source, "w") as f:
            for i in range(40000):
                f.write("Mar  3 %02d:%02d:%02d host%d sshd[%d]: Accepted publickey for u%d from 10.0.%d.%d port %d\n" % (
                    i // 3600 % 24, i // 60 % 60, i % 60, r.randint(0, 6), r.randint(100, 30000),
                    r.randint(0, 5000), r.randint(0, 255), r.randint(0, 255), r.randint(1024, 65535)))
        size = os.path.getsize(source)
        whole = os.path.join(tmp, "whole.qel")
        stream = os.path.join(tmp, "stream.qel")
        check("compress", ["compress", "log", source, whole], size)
        check("compress --stream", ["compress", "--stream", "log", source, stream, "--chunk-lines", "500"], size)
        check("decompress", ["decompress", stream, os.path.join(tmp, "back.log")], os.path.getsize(stream))
        with open(os.path.join(tmp, "back.log"), "rb") as a, open(source, "rb") as b:
            assert a.read() == b.read(), "decompress: the output differs from the input"
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL:", e)
        sys.exit(1)
