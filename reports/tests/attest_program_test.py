"""qel_attest end to end on tables written by qel_live, and its RFC 3161
time stamp against a local time-stamp authority: a python3 HTTP server on
127.0.0.1 whose POST /tsr answers with `openssl ts -reply`, signed by a TSA
certificate of a test CA, on a port the system chose. The program under test
for the time stamp is the test build that asks the authority named by
QEL_TEST_TSA_URL, which the test sets to that server's address."""
import hashlib
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

# The suite's limit: the seconds any one child may take.
sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, run_checked  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]
TESTS_BIN = os.environ["QEL_TESTS_BIN_DIR"]
ATTEST = os.path.join(BIN, "qel_attest")
ATTEST_TEST_TSA = os.path.join(TESTS_BIN, "qel_attest_test_tsa")
LIVE = os.path.join(BIN, "qel_live")


def openssl(*args, cwd=None):
    run_checked(["openssl", *args], cwd=cwd)


class LocalTsa:
    """A time-stamp authority on 127.0.0.1, at `url`. `mode` picks the answer:
    grant, reject (a real rejection: the authority accepts no SHA-256),
    short (the first 100 bytes of a grant), error (status 500)."""

    def __init__(self, folder):
        self.dir = folder
        self.mode = "grant"
        c = lambda name: os.path.join(folder, name)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", c("ca.key"), "-out", c("ca.crt"), "-subj", "/CN=qel test CA", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", c("tsa.key"), "-out", c("tsa.csr"), "-subj", "/CN=qel test TSA")
        with open(c("tsa.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,timeStamping\n")
        openssl("x509", "-req", "-in", c("tsa.csr"), "-CA", c("ca.crt"), "-CAkey", c("ca.key"),
                "-CAcreateserial", "-out", c("tsa.crt"), "-days", "2", "-extfile", c("tsa.ext"))
        with open(c("serial"), "w") as f:
            f.write("01\n")
        for name, digests in (("grant.cnf", "sha256"), ("reject.cnf", "sha512")):
            with open(c(name), "w") as f:
                f.write("[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
                        f"serial = {c('serial')}\nsigner_cert = {c('tsa.crt')}\nsigner_key = {c('tsa.key')}\n"
                        "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                        f"digests = {digests}\naccuracy = secs:1\ness_cert_id_alg = sha256\n")
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                tsa.last_headers = dict(self.headers)
                if tsa.mode == "error":
                    return self.answer(500, b"authority down\n")
                with tempfile.TemporaryDirectory() as work:
                    with open(os.path.join(work, "q.tsq"), "wb") as f:
                        f.write(query)
                    cnf = c("reject.cnf" if tsa.mode == "reject" else "grant.cnf")
                    openssl("ts", "-reply", "-config", cnf, "-queryfile", "q.tsq", "-out", "r.tsr", cwd=work)
                    with open(os.path.join(work, "r.tsr"), "rb") as f:
                        reply = f.read()
                self.answer(200, reply[:100] if tsa.mode == "short" else reply)

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/tsr" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Attest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.tmp = os.path.join(self.work.name, "tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.table = os.path.join(self.work.name, "t")
        data = b"".join(b"%d,reading,%d\n" % (i, i * 13 % 97) for i in range(1000))
        r = subprocess.run([LIVE, self.table, "--batch-lines", "300"], input=data, capture_output=True,
                           env=self.env, timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        self.assertEqual(os.listdir(self.tmp), [], "temporary files left behind")

    def attest(self, *args, program=ATTEST, cwd=None, tsa_url=None):
        env = self.env if tsa_url is None else dict(self.env, QEL_TEST_TSA_URL=tsa_url)
        return subprocess.run([program, *args], capture_output=True, text=True, env=env,
                              cwd=cwd or self.work.name, timeout=LIMIT)

    def listing(self):
        return sorted((root, tuple(sorted(files))) for root, _, files in os.walk(self.table))

    def manifest(self):
        with open(os.path.join(self.table, "manifest.json")) as f:
            return json.load(f)

    def expected_root(self):
        m = self.manifest()
        head = m["events"][-1]["chain"] if m.get("events") else "genesis"
        text = json.dumps({"chain_head": head, "segments": [s["sha256"] for s in m["segments"]]}, sort_keys=True)
        return hashlib.sha256(text.encode()).hexdigest()

    def segment(self, i):
        return os.path.join(self.table, self.manifest()["segments"][i]["file"])

    def flip(self, path, offset):
        with open(path, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ 0x01]))

    def test_healthy_table(self):
        before = self.listing()
        r = self.attest(self.table)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.listing(), before)
        root = self.expected_root()
        self.assertEqual(r.stdout, "VERIFIED    contents: 4 segment(s) re-hashed against the manifest\n"
                                   "VERIFIED    history: hash chain recomputed across 4 event(s) (appends/compactions)\n"
                                   "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify "
                                   "every segment byte-for-byte)\n"
                                   f"\nroot hash: {root}\nverdict: ALL CHECKS VERIFIED\n")
        self.assertEqual(sorted(os.listdir(self.work.name)), ["t", "tmp"])  # no page, no token

        r = self.attest(self.table, "--deep", "--report", "out.html")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(r.stdout.index("integrity: SHA-256 verified"), r.stdout.index("VERIFIED    contents"))
        self.assertIn("VERIFIED    bytes: 4 segment(s) decompressed; embedded SHA-256 trailer verified decode == "
                      "original\n", r.stdout)
        self.assertTrue(r.stdout.endswith("verdict: ALL CHECKS VERIFIED\nreport: out.html\n"))
        with open(os.path.join(self.work.name, "out.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertEqual(page.count("\n"), 13)
        self.assertFalse(page.endswith("\n"))
        self.assertIn(f"<code>{root}</code>", page)
        self.assertEqual(self.listing(), before)

        r = self.attest(self.table, "--report", "")
        self.assertNotIn("report:", r.stdout)
        self.assertEqual(sorted(os.listdir(self.work.name)), ["out.html", "t", "tmp"])

    def test_damaged_segments(self):
        root = self.expected_root()
        seg = self.segment(1)
        self.flip(seg, os.path.getsize(seg) - 36)  # the first byte of the trailer's digest
        name = self.manifest()["segments"][1]["file"]
        r = self.attest(self.table)
        self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
        self.assertIn(f"FAILED      contents: 4 segment(s) re-hashed against the manifest; MISMATCH: ['{name}']\n",
                      r.stdout)
        self.assertIn(f"root hash: {root}\n", r.stdout)  # the recorded digests, not the recomputed ones
        self.assertIn("verdict: VERIFICATION FAILED\n", r.stdout)
        r = self.attest(self.table, "--deep")
        self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
        self.assertIn(f"FAILED      bytes: 4 segment(s) decompressed; embedded SHA-256 trailer verified decode == "
                      f"original; FAILED: ['{name}']\n", r.stdout)

        # A byte flipped elsewhere always fails the contents.
        seg0 = self.segment(0)
        self.flip(seg0, 10)
        r = self.attest(self.table)
        self.assertIn("MISMATCH: ['%s', '%s']" % (self.manifest()["segments"][0]["file"], name), r.stdout)

    def test_broken_history_and_no_table(self):
        m = self.manifest()
        m["events"][1]["rows"] += 1
        with open(os.path.join(self.table, "manifest.json"), "w") as f:
            json.dump(m, f)
        r = self.attest(self.table)
        self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
        self.assertIn("FAILED      history: hash chain recomputed across 4 event(s) (appends/compactions) -- CHAIN "
                      "BROKEN\n", r.stdout)
        self.assertIn("VERIFIED    contents:", r.stdout)

        for target in ("nosuchdir", self.tmp):
            r = self.attest(target)
            self.assertEqual(r.returncode, 1, (r.stdout, r.stderr))
            self.assertNotIn("ALL CHECKS VERIFIED", r.stdout)
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)
        self.assertEqual(self.attest().returncode, 2)
        self.assertEqual(self.attest(self.table, "--bogus").returncode, 2)

    def test_time_stamp_from_the_local_authority(self):
        tsa_dir = os.path.join(self.work.name, "tsa")
        os.mkdir(tsa_dir)
        tsa = LocalTsa(tsa_dir)
        try:
            root = self.expected_root()
            r = self.attest(self.table, "--report", "r.html", "--timestamp", program=ATTEST_TEST_TSA,
                            tsa_url=tsa.url)
            self.assertEqual(r.returncode, 0, r.stderr)
            token = os.path.join(self.work.name, "r.html.tsr")
            size = os.path.getsize(token)
            self.assertIn(f"RFC 3161 token: r.html.tsr ({size} B, digest embedded + granted: True)\n"
                          f"verify: openssl ts -verify -digest {root} -in r.html.tsr -CAfile <TSA chain>\n",
                          r.stdout)
            self.assertEqual(tsa.last_headers["Content-Type"], "application/timestamp-query")
            v = subprocess.run(["openssl", "ts", "-verify", "-digest", root, "-in", token, "-CAfile",
                                os.path.join(tsa_dir, "ca.crt")], capture_output=True, text=True, timeout=LIMIT)
            self.assertIn("Verification: OK", v.stdout + v.stderr)

            # A page sent to standard output is all that goes there, the lines
            # going to standard error; the token, with no page name to lie
            # beside, is named as without a page.
            r = self.attest(self.table, "--report", "/dev/stdout", "--timestamp", program=ATTEST_TEST_TSA,
                            tsa_url=tsa.url)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(self.work.name, "r.html"), encoding="utf-8") as f:
                made_at = re.compile(r"generated [^<]* \(UTC\)")
                self.assertEqual(made_at.sub("", r.stdout), made_at.sub("", f.read()))
            self.assertIn("verdict: ALL CHECKS VERIFIED\nreport: /dev/stdout\nRFC 3161 token: attestation.tsr (",
                          r.stderr)
            self.assertTrue(os.path.islink("/dev/stdout"))
            os.remove(os.path.join(self.work.name, "attestation.tsr"))

            # Without a page the token is attestation.tsr in the working folder.
            for mode in ("reject", "short"):
                tsa.mode = mode
                r = self.attest(self.table, "--timestamp", program=ATTEST_TEST_TSA, tsa_url=tsa.url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("digest embedded + granted: False)\n", r.stdout, mode)
                self.assertTrue(os.path.exists(os.path.join(self.work.name, "attestation.tsr")))
                os.remove(os.path.join(self.work.name, "attestation.tsr"))

            tsa.mode = "error"
            r = self.attest(self.table, "--timestamp", program=ATTEST_TEST_TSA, tsa_url=tsa.url)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("timestamp FAILED (HTTPError: HTTP Error 500: Internal Server Error) -- attestation itself "
                          "unaffected\n", r.stdout)
            self.assertFalse(os.path.exists(os.path.join(self.work.name, "attestation.tsr")))
        finally:
            tsa.stop()

        # Nobody listening (a port held bound, never listening, so that no
        # other server can take it): the attestation's status still follows
        # the verdict.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            r = self.attest(self.table, "--timestamp", program=ATTEST_TEST_TSA,
                            tsa_url="http://127.0.0.1:%d/tsr" % closed.getsockname()[1])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("timestamp FAILED (", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.work.name, "attestation.tsr")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
