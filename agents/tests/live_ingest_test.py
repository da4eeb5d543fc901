"""qel_live end to end, driven as a child process so that real signals can be
sent: batches sealed by count and by age, at record ends (records spanning
lines answer whole), bytes passed through unchanged,
interrupts while reading and during a seal, and a failed append that keeps
its batch. Every run gets its own temporary folder, which must be empty
afterwards."""
import csv
import hashlib
import io
import json
import os
import resource
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# Imported for the signals it puts back to their defaults (a run from a
# background job or nohup would otherwise start every qel with SIGINT
# ignored), and for the suite's limit: the seconds any one child may take
# before the test fails.
sys.path.insert(0, os.path.join(os.environ.get("QEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "support"))
from watched_children import LIMIT, run_checked  # noqa: E402

BIN = os.environ.get("QEL_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
LIVE = os.path.join(BIN, "qel_live")
QEL = os.path.join(BIN, "qel")


def end_child(p):
    """Kills the child if it still runs, and waits for it."""
    if p.poll() is None:
        p.kill()
    p.wait()


def signals_at_default():
    """In the child: the signals that stop qel_live at their default action,
    also when this script was started with one ignored (nohup), and no core
    dump for SIGQUIT."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class LiveIngest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.tmp = os.path.join(self.work.name, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmp), [], "temporary files left behind")

    def table(self, name="t"):
        return os.path.join(self.work.name, name)

    def live(self, data, *args, name="t"):
        return subprocess.run([LIVE, self.table(name), *args], input=data, capture_output=True,
                              env=self.env, timeout=LIMIT)

    def manifest(self, name="t"):
        with open(os.path.join(self.table(name), "manifest.json"), "rb") as f:
            return json.load(f)

    def decoded(self, name="t"):
        """The segments decompressed in manifest order and concatenated; also
        checks every recorded digest against the file."""
        out = b""
        for i, seg in enumerate(self.manifest(name)["segments"]):
            path = os.path.join(self.table(name), seg["file"])
            with open(path, "rb") as f:
                self.assertEqual(seg["sha256"], hashlib.sha256(f.read()).hexdigest())
            target = os.path.join(self.work.name, "seg%d.out" % i)
            run_checked([QEL, "decompress", path, target])
            with open(target, "rb") as f:
                out += f.read()
            os.remove(target)
        return out

    def test_batches_by_count_rebuild_the_input(self):
        data = b"".join(b"%d\n" % i for i in range(1, 120001))
        r = self.live(data, "--batch-lines", "50000")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split(b"\n")
        seals = [l for l in lines if l.startswith(b"\r  sealed seg ")]
        self.assertEqual(len(seals), 3)
        self.assertTrue(seals[0].startswith(b"\r  sealed seg 1: 50,000 rows total, 288,894 -> "), seals[0])
        self.assertTrue(seals[2].endswith(b" rows/s, queryable NOW"))
        self.assertTrue(r.stdout.endswith(b"\n\nstream ended: 120,000 rows in 3 segment(s); chain verified: True\n"))
        self.assertEqual([s["rows"] for s in self.manifest()["segments"]], [50000, 50000, 20000])
        self.assertEqual(self.decoded(), data)

        # A second run appends to the same table; the summary counts every segment.
        r = self.live(b"more\n")
        self.assertTrue(r.stdout.endswith(b"stream ended: 1 rows in 4 segment(s); chain verified: True\n"))
        self.assertEqual(self.decoded(), data + b"more\n")

    def segment_rows(self, name):
        """Every segment's rows as qel query prints them, selected by the
        table's column names, and its count of records of another width."""
        printed, other = "", 0
        for seg in self.manifest(name)["segments"]:
            path = os.path.join(self.table(name), seg["file"])
            r = subprocess.run([QEL, "query", path, "--select", "name,note,n", "--limit", "100000"],
                               capture_output=True, timeout=LIMIT)
            self.assertEqual(r.returncode, 0, r.stderr)
            printed += r.stdout.decode("utf-8")
            stats = [l for l in r.stderr.decode("utf-8").splitlines() if l.startswith("# matched ")][-1]
            found = re.search(r"\| ([0-9,]+) records of another width, not rows$", stats)
            other += int(found.group(1).replace(",", "")) if found else 0
        return printed, other

    def test_batches_end_at_record_ends(self):
        # Records spanning lines (quoted line feeds, LF and CR LF) and a short
        # record, with the first quoted field after a few plain records: at
        # every batch size, wherever the count falls, the segments together
        # answer exactly the rows Python's csv reader reads, by the table's
        # names on every segment, and give back the input.
        records = [["name", "note", "n"], ["ann", "a", "1"], ["bob", "b", "2"], ["cid", "a, b", "3"],
                   ["dan", "line1\nline2", "4"], ["3"], ["eve", "x", "5"],
                   ["fay", 'say "hi",\nthen\n\nleave', "6"], ["gus", "r1\r\nr2", "7"], ["hal", "", "8"]]
        for terminator in ("\n", "\r\n"):
            out = io.StringIO(newline="")
            csv.writer(out, lineterminator=terminator).writerows(records)
            data = out.getvalue().encode("utf-8")
            read = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
            rows = [r for r in read[1:] if len(r) == 3]
            want = "".join(",".join(r) + "\n" for r in rows)
            for batch in range(1, data.count(b"\n") + 2):
                name = "t%d_%d" % (len(terminator), batch)
                with self.subTest(terminator=terminator, batch_lines=batch):
                    r = self.live(data, "--batch-lines", str(batch), name=name)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.decoded(name), data)
                    self.assertEqual(self.segment_rows(name), (want, len(read) - 1 - len(rows)))

    def test_bytes_pass_through_unchanged(self):
        cases = {
            "crlf": b"x\r\ny",
            "utf8": "caf\u00e9 costs 3\u20ac\nna\u00efve\n".encode(),
            "not_utf8": b"\xff\xfe\x00raw\n\x80\n",
            "one": b"single line without end",
        }
        for name, data in cases.items():
            r = self.live(data, name=name)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.decoded(name), data, name)
            self.assertIn(b"\r  sealed seg 1: ", r.stdout)
            self.assertIn(b"(%s -> " % f"{len(data):,}".encode(), r.stdout.replace(b" rows total, ", b"("))

    def test_empty_input_and_one_segment_per_line(self):
        r = self.live(b"", name="t4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"\nstream ended: 0 rows in 0 segment(s); chain verified: True\n")
        self.assertFalse(os.path.exists(self.table("t4")))  # nothing sealed, nothing written

        # Any count up to 1, and any age of 0 or less, seals every line; an
        # age of inf seals by count and at the end only, never at once.
        for args, rows in ((["--batch-lines", "1"], [1, 1, 1]), (["--batch-lines", "0"], [1, 1, 1]),
                           (["--batch-lines", "-5"], [1, 1, 1]),
                           (["--batch-lines=-9223372036854775808"], [1, 1, 1]), (["--batch-secs", "0"], [1, 1, 1]),
                           (["--batch-secs", "-1"], [1, 1, 1]), (["--batch-secs=-0.5"], [1, 1, 1]),
                           (["--batch-secs=-inf"], [1, 1, 1]), (["--batch-secs", "inf"], [3]),
                           (["--batch-secs", "+inf", "--batch-lines", "2"], [2, 1]),
                           (["--batch-secs", "1e308", "--batch-lines", "2"], [2, 1]),
                           # Every spelling by one rule: past the largest
                           # double, the infinity of its sign.
                           (["--batch-secs", "1e400"], [3]), (["--batch-secs", "Infinity"], [3]),
                           (["--batch-secs", "1E99999", "--batch-lines", "2"], [2, 1]),
                           (["--batch-secs=-1e400"], [1, 1, 1]), (["--batch-secs=-INF"], [1, 1, 1])):
            name = "each" + "".join(args).replace("=", "")
            r = self.live(b"a\nb\nc", *args, name=name)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([s["rows"] for s in self.manifest(name)["segments"]], rows, args)
            self.assertEqual(self.decoded(name), b"a\nb\nc")

        # Exactly one batch's worth seals once inside the loop and not again.
        r = self.live(b"1\n2\n", "--batch-lines", "2", name="exact")
        self.assertEqual(r.stdout.count(b"sealed seg"), 1)

    def test_usage_errors(self):
        # An age that is no number, or a row-group size below 1, is a usage
        # error too.
        for args in (["--batch-lines", "x"], ["--batch-secs", "soon"], ["--row-group", "1e3"], [], ["--nope"],
                     ["--batch-secs", "nan"], ["--row-group", "0"], ["--batch-secs", "+-1"]):
            r = subprocess.run([LIVE, *([self.table()] if args else []), *args], capture_output=True,
                               env=self.env, timeout=LIMIT)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
        self.assertFalse(os.path.exists(self.table()))

    def start(self, *args, name="t"):
        """qel_live on the table, its input a pipe, the signals that stop it
        at their default action whatever this script inherited; ended (if it
        still runs) on every way out of the test."""
        p = subprocess.Popen([LIVE, self.table(name), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, preexec_fn=signals_at_default)
        self.addCleanup(end_child, p)
        return p

    def first_line(self, p):
        """The child's first line; the test fails, saying how the child
        ended, when it ends (or LIMIT passes) before one."""
        if select.select([p.stdout], [], [], LIMIT)[0]:
            line = p.stdout.readline()
            if line.endswith(b"\n"):
                return line
        status = p.poll()
        if status is None:
            p.kill()
        _, err = p.communicate(timeout=LIMIT)
        self.fail("qel_live printed no line (%s); its standard error: %r" %
                  ("still running after %d s" % LIMIT if status is None else "ended with status %d" % status, err))

    def test_interrupt_while_blocked_on_input_ends_like_end_of_input(self):
        # Ctrl-C, a stop asked for, a closed terminal: the same clean stop,
        # the lines read so far sealed.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                name = "t%d" % sig
                p = self.start("--batch-lines", "2", name=name)
                p.stdin.write(b"a\nb\nc\n")
                p.stdin.flush()
                first = self.first_line(p)  # the first seal: the reading loop is running
                self.assertTrue(first.startswith(b"\r  sealed seg 1: 2 rows total"), first)
                p.send_signal(sig)
                out, err = p.communicate(timeout=LIMIT)
                self.assertEqual(p.returncode, 0, err)
                self.assertTrue(out.endswith(b"\nstream ended: 3 rows in 2 segment(s); chain verified: True\n"),
                                out)
                self.assertEqual(self.decoded(name), b"a\nb\nc\n")

    def test_quit_ends_the_run_at_once_without_leftovers(self):
        # SIGQUIT asks for no clean stop: the run dies of it, its temporary
        # files gone (tearDown), the segments sealed before it whole.
        p = self.start("--batch-lines", "2")
        p.stdin.write(b"a\nb\nc\n")
        p.stdin.flush()
        self.first_line(p)
        p.send_signal(signal.SIGQUIT)
        p.communicate(timeout=LIMIT)
        self.assertEqual(p.returncode, -signal.SIGQUIT)
        self.assertEqual(self.decoded(), b"a\nb\n")

    def test_interrupt_around_a_large_seal_keeps_the_table_whole(self):
        # The signal may land while the batch is read, sealed or after: in
        # every case the run ends normally, and what was sealed is a prefix
        # of the input with a sound manifest and chain.
        data = b"".join(b"%d,row number %d,%d\n" % (i, i, i * 7 % 1000) for i in range(300000))
        p = self.start("--batch-lines", "300000")
        p.stdin.write(data)
        p.stdin.flush()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=LIMIT)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn(b"chain verified: True\n", out)
        got = self.decoded() if os.path.exists(self.table()) else b""
        self.assertTrue(data.startswith(got))
        rows = sum(s["rows"] for s in self.manifest()["segments"]) if got else 0
        self.assertIn(b"stream ended: %s rows" % f"{rows:,}".encode(), out)

    def test_failed_append_keeps_the_batch_and_names_it(self):
        p = self.start("--batch-lines", "2")
        p.stdin.write(b"1\n2\n")
        p.stdin.flush()
        first = self.first_line(p)  # one segment sealed: the table is open and sound
        self.assertTrue(first.startswith(b"\r  sealed seg 1: "), first)
        os.rename(os.path.join(self.table(), "segments"), os.path.join(self.work.name, "moved"))
        with open(os.path.join(self.table(), "segments"), "w") as f:
            f.write("in the way\n")  # no segment can be written now
        out, err = p.communicate(b"keep me\nand me\n", timeout=LIMIT)
        self.assertEqual(p.returncode, 1)
        kept = [n for n in os.listdir(self.tmp) if n.endswith(".batch")]
        self.assertEqual(len(kept), 1)
        self.assertIn(os.path.join(self.tmp, kept[0]).encode(), err)
        with open(os.path.join(self.tmp, kept[0]), "rb") as f:
            self.assertEqual(f.read(), b"keep me\nand me\n")
        os.remove(os.path.join(self.tmp, kept[0]))
        self.assertNotIn(b"stream ended", out)

    def test_a_file_size_limit_keeps_what_was_read_and_names_it(self):
        # Under `ulimit -f` no file may grow past the limit: the seal whose
        # batch cannot be written fails as on a full disk (status 1), and
        # every line read and not sealed is kept, in files none larger than
        # the limit, named in their order; joined they are those lines. At
        # the end of input that is the batch; when a count seals mid-stream,
        # the batch and what was read after it.
        limit = 100000
        data = b"".join(b"%d\n" % i for i in range(1, 30001))  # 168,894 bytes
        for args, whole in (([], True), (["--batch-lines", "20000"], False)):
            with self.subTest(args=args):
                name = "limited%d" % len(args)

                def limited():
                    signals_at_default()
                    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

                p = subprocess.Popen([LIVE, self.table(name), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, preexec_fn=limited)
                self.addCleanup(end_child, p)
                out, err = p.communicate(data, timeout=LIMIT)
                self.assertEqual(p.returncode, 1, err)
                lines = err.decode("utf-8", "surrogateescape").splitlines()
                said = re.fullmatch(r"qel_live: the unsealed batch \(([0-9,]+) lines\) is kept in ([0-9]+) files, "
                                    r"none larger than the file-size limit lets a file grow; joined in this order "
                                    r"they are the batch:", lines[0])
                self.assertTrue(said, err)
                paths = [l[len("qel_live:   "):] for l in lines[1:1 + int(said.group(2))]]
                self.assertEqual(len(paths), int(said.group(2)))
                self.assertTrue(lines[-1].startswith("error: OSError: [Errno 27] File too large"), err)
                kept = b""
                for path in paths:
                    self.assertEqual(os.path.dirname(path), self.tmp)
                    self.assertLessEqual(os.path.getsize(path), limit, path)
                    with open(path, "rb") as f:
                        kept += f.read()
                    os.remove(path)
                self.assertTrue(data.startswith(kept), kept[-40:])
                if whole:
                    self.assertEqual(kept, data)
                else:
                    self.assertGreaterEqual(kept.count(b"\n"), 20000)  # a last line may be cut where a read ended
                self.assertEqual(int(said.group(1).replace(",", "")), kept.count(b"\n") + (not kept.endswith(b"\n")))
                self.assertNotIn(b"stream ended", out)
                self.assertFalse(os.path.exists(os.path.join(self.table(name), "manifest.json")))

    def snapshot(self):
        """Every file under the table folder with its bytes."""
        files = {}
        for root, _, names in os.walk(self.table()):
            for n in names:
                with open(os.path.join(root, n), "rb") as f:
                    files[os.path.relpath(os.path.join(root, n), self.table())] = f.read()
        return files

    def test_a_table_whose_manifest_does_not_fit_is_refused_before_any_input(self):
        def drop_manifest(m):
            return None

        def damage_last_id(m):
            m["segments"][-1]["id"] = 1
            return m

        def damage_last_file(m):
            m["segments"][-1]["file"] = "segments/000001.qel"
            return m

        for damage in (drop_manifest, damage_last_id, damage_last_file):
            with self.subTest(damage.__name__):
                for r in (self.live(b"a\n"), self.live(b"b\n"), self.live(b"c\n")):
                    self.assertEqual(r.returncode, 0, r.stderr)
                path = os.path.join(self.table(), "manifest.json")
                m = damage(self.manifest())
                if m is None:
                    os.remove(path)
                else:
                    with open(path, "w") as f:
                        json.dump(m, f)
                before = self.snapshot()
                r = self.live(b"new line\n")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith(b"error: "), r.stderr)
                self.assertIn(b"nothing was appended", r.stderr)
                self.assertEqual(self.snapshot(), before)  # no segment replaced, none added
                self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".batch")], [])
                shutil.rmtree(self.table())

    def test_a_sealed_segment_left_unlisted_keeps_its_file(self):
        # As an append killed between sealing its segment and recording it
        # leaves the table: the next append takes the next free name.
        for line in (b"a\n", b"b\n", b"c\n"):
            done = self.live(line)
            self.assertEqual(done.returncode, 0, done.stderr)
        m = self.manifest()
        del m["segments"][-1]
        del m["events"][-1]
        with open(os.path.join(self.table(), "manifest.json"), "w") as f:
            json.dump(m, f)
        before = self.snapshot()
        r = self.live(b"d\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"sealed seg 4: ", r.stdout)
        after = self.snapshot()
        self.assertEqual(after["segments/000003.qel"], before["segments/000003.qel"])
        self.assertEqual([s["file"] for s in self.manifest()["segments"]],
                         ["segments/000001.qel", "segments/000002.qel", "segments/000004.qel"])
        self.assertEqual(self.decoded(), b"a\nb\nd\n")

    def test_a_killed_run_leaves_nothing_the_next_run_keeps(self):
        # Killed outright at moments spread over its seals: every segment the
        # manifest lists is complete, and what the killed runs left in the
        # temporary folder is gone once the next run has started.
        data = b"".join(b"%d,event %d,%d\n" % (i, i % 977, i * 7919 % 100003) for i in range(1, 400001))
        source = os.path.join(self.work.name, "lines.csv")
        with open(source, "wb") as f:
            f.write(data)
        for moment in (0.01, 0.05, 0.15, 0.3, 0.6, 1.0):
            with open(source, "rb") as lines:
                child = subprocess.Popen([LIVE, self.table(), "--batch-lines", "20000"], stdin=lines,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
                try:
                    child.wait(timeout=moment)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
            if os.path.exists(os.path.join(self.table(), "manifest.json")):
                self.decoded()  # every listed segment matches its digest and decodes
        self.live(b"next\n")  # may refuse the table a kill left; it clears the temporary folder first
        self.assertEqual(os.listdir(self.tmp), [])
        for root, _, files in os.walk(self.table()):
            self.assertEqual([n for n in files if "~qeltmp" in n], [], root)


if __name__ == "__main__":
    unittest.main(verbosity=2)
