"""An input file that changes while `qel compress` reads it is a failed run,
never a lossless one. A log cut short as logrotate's copytruncate does, or
rewritten in place (cat B > in.log), while `--stream` (log, columnar) or the
queryable `--stream` reads it: status 1, one line naming the change, no
summary, and nothing under the output's name; written to standard output,
the frames already sent lack the closing digest, so they never decompress.
The change lands mid-read: the program is stopped (SIGSTOP) at a moment it
holds the input open part-read, the file is changed, and the program goes
on. A file whose reads do not give its size (one of /proc) is refused the
same way by every way of compressing, the whole-file compress included."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, Child, unittest_main, wait_until  # noqa: E402

QEL = os.path.join(os.environ["QEL_BIN_DIR"], "qel")
# Fresh runs tried before giving up on stopping one mid-read: the program
# spends most of its run between two reads, so the first nearly always is.
ATTEMPTS = 5
# Inputs of more than two of the stream's reads (1 MiB each), so that
# reading goes on after the first, in small chunks that keep it busy in
# between; the text tagged "B" is as long as the one tagged "A".
LINES = 50000
CUT_TO = 1000000


def log_text(tag):
    line = "2024-01-02T03:04:%02d.%03dZ INFO worker%d done job %07d " + tag + "\n"
    return "".join(line % (i % 60, i % 1000, i % 4, i) for i in range(LINES))


def csv_text(tag):
    return "id,name,score\n" + "".join("%07d,n%d %s,%03d\n" % (i, i % 7, tag, i * 37 % 1000) for i in range(3 * LINES))


def offsets(pid, file_stat):
    """The offsets of the descriptors process `pid` holds open on the file
    of `file_stat`."""
    found = []
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return found
    for fd in fds:
        try:
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
            if (st.st_dev, st.st_ino) != (file_stat.st_dev, file_stat.st_ino):
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                found += [int(line.split()[1]) for line in info if line.startswith("pos:")]
        except OSError:
            continue  # closed meanwhile
    return found


def is_stopped(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


def stop_mid_read(child, path):
    """Stops `child` (SIGSTOP) at a moment it holds `path` open part-read:
    past its start and short of its end, so it has begun reading it and has
    not yet come to its end. False when the child ends first."""
    file_stat = os.stat(path)
    part_read = lambda: any(0 < pos < file_stat.st_size for pos in offsets(child.proc.pid, file_stat))
    while child.proc.poll() is None:
        if part_read():
            child.proc.send_signal(signal.SIGSTOP)
            wait_until(lambda: child.proc.poll() is not None or is_stopped(child.proc.pid), child, "it stopped")
            if child.proc.poll() is None and part_read():
                return True
            child.proc.send_signal(signal.SIGCONT)
        time.sleep(0.001)
    return False


def cut_short(path):
    os.truncate(path, CUT_TO)


def rewritten(path, other):
    with open(path, "w") as f:  # truncated, then written anew, as `cat B > in.log`
        f.write(other)


class ChangedWhileRead(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="changed input ü ")
        self.addCleanup(shutil.rmtree, self.work)

    def compress_changing(self, words, text, change, output="out.qel"):
        """Runs `qel compress WORDS in.log OUTPUT` on `text` and makes
        `change` to the input once the run is stopped mid-read; returns (its
        status, standard output, standard error) and the run's folder."""
        for attempt in range(ATTEMPTS):
            folder = tempfile.mkdtemp(dir=self.work)
            path = os.path.join(folder, "in.log")
            with open(path, "w") as f:
                f.write(text)
            with open(os.path.join(self.work, "stdout %d" % attempt), "w+b") as stdout:
                with Child([QEL, "compress"] + words[:1] + ["in.log", output] + words[1:], stdout=stdout,
                           cwd=folder) as child:
                    try:
                        caught = stop_mid_read(child, path)
                        if caught:
                            change(path)
                    finally:
                        child.proc.send_signal(signal.SIGCONT)
                    child.proc.wait(timeout=LIMIT)
                    stdout.seek(0)
                    if caught:
                        return child.proc.returncode, stdout.read(), child.standard_error(), folder
        self.fail("no run of qel compress %s was stopped while it read its input, in %d tries" %
                  (" ".join(words), ATTEMPTS))

    def test_a_change_mid_read_fails_the_run_and_writes_nothing(self):
        cases = [
            (["log", "--stream"], log_text, "cut short"),
            (["log", "--stream"], log_text, "rewritten"),
            (["columnar", "--stream"], csv_text, "cut short"),
            (["columnar", "--stream"], csv_text, "rewritten"),
            (["qcolumnar", "--stream"], csv_text, "cut short"),
        ]
        for words, make_text, how in cases:
            with self.subTest(words=words, change=how):
                text = make_text("A")
                if how == "cut short":
                    change, said = cut_short, "was cut short from {:,} to {:,} bytes".format(len(text), CUT_TO)
                else:
                    change, said = (lambda path: rewritten(path, make_text("B"))), "was written to"
                status, out, err, folder = self.compress_changing(words + ["--chunk-lines", "500"], text, change)
                self.assertEqual((status, err), (1, "error: OSError: 'in.log' %s while it was read; nothing written\n" %
                                                 said))
                self.assertEqual(out, b"", "a summary was printed")
                self.assertEqual(os.listdir(folder), ["in.log"], "something stayed beside the input")

    def test_a_stream_to_standard_output_ends_without_its_closing_digest(self):
        text = log_text("A")
        status, out, err, folder = self.compress_changing(["log", "--stream", "--chunk-lines", "500"], text, cut_short,
                                                          output="/dev/stdout")
        self.assertEqual((status, err), (1, "error: OSError: 'in.log' was cut short from {:,} to {:,} bytes while it "
                                            "was read; the output '/dev/stdout' ends without its closing digest and "
                                            "never decompresses\n".format(len(text), CUT_TO)))
        sent = os.path.join(folder, "sent.qel")
        with open(sent, "wb") as f:
            f.write(out)
        back = subprocess.run([QEL, "decompress", sent, os.path.join(folder, "back")], capture_output=True,
                              timeout=LIMIT)
        self.assertEqual(back.returncode, 2, back.stderr)
        self.assertIn(b"no closing digest", back.stderr)
        self.assertNotIn("back", os.listdir(folder))

    def test_a_file_whose_reads_do_not_give_its_size_is_refused(self):
        # A file of /proc says it holds nothing, and gives a new text at
        # every read: its container would be of no bytes the file holds.
        source = "/proc/sys/kernel/random/uuid"
        if not os.path.exists(source):
            self.skipTest("no " + source)
        for words in (["log"], ["log", "--stream"], ["qcolumnar", "--stream"], ["auto"]):
            with self.subTest(words=words):
                done = subprocess.run([QEL, "compress", words[0], source, "out.qel"] + words[1:], cwd=self.work,
                                      capture_output=True, timeout=LIMIT)
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (1, "error: OSError: '%s' gave 37 bytes when read, not the 0 bytes of its size; "
                                     "nothing written\n" % source))
                self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest_main()
