"""qel_mcp whose client goes away while a large reply is being written: it
closes its end of the server's standard output (a pipe), or the socket the
server speaks on closes, shuts down or resets. The server ends with status
0 and a line on standard error, by no signal, and leaves no child running;
an output that cannot be written for another reason (a full device) ends it
with status 1.
Also what the server changes about its process at start (SIGPIPE ignored,
its soft limit of open files raised to the hard one) and what its qel
children get back: they run as from a shell, even when the server itself
was started with SIGPIPE ignored and a low soft limit: SIGPIPE and SIGXFSZ
at their default action, descriptors 0-2 only.

The server is a copy in ROOT/mcp_server/ beside a fake ROOT/qel (a shell
script): qel_info of big.qel answers 16 MiB of text, of state.qel the
child's signal sets, soft limit of open files and descriptors; each run writes the
child's process id to ROOT/child.pid."""
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QEL_SOURCE_DIR"], "tests", "support"))
from watched_children import LIMIT, unittest_main  # noqa: E402

BIN = os.environ["QEL_BIN_DIR"]

FAKE_QEL = r'''#!/bin/sh
for last; do :; done
echo $$ > "$(dirname "$0")/child.pid"
case "${last##*/}" in
  big.qel) yes "a line of a large answer" | head -c 16777216 ;;
  state.qel)
    # Read by the shell itself: a child reading it could catch the shell
    # with every signal blocked while it waits for that child.
    while read -r line; do case "$line" in SigIgn:*|SigBlk:*) echo "$line" ;; esac; done < /proc/$$/status
    echo "Files: $(ulimit -S -n)"
    # What the child was given, as the program it becomes holds it: ls
    # lists its own descriptors (and the one it reads them through).
    exec ls -l /proc/self/fd ;;
  slow.qel) exec sleep 600 ;;
esac
'''


def call_line(name, **arguments):
    return (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                        "params": {"name": name, "arguments": arguments}}) + "\n").encode()


def in_signal_set(hex_text, sig):
    """Whether `sig` is in a signal set as /proc/PID/status shows it."""
    return (int(hex_text.strip(), 16) >> (sig - 1)) & 1 == 1


class HangUpTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qel-mcp-hang-up-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        install = os.path.join(self.tmp, "install")
        self.root = os.path.join(install, "bin")
        os.makedirs(os.path.join(self.root, "mcp_server"))
        self.server = os.path.join(self.root, "mcp_server", "qel_mcp")
        shutil.copy(os.path.join(BIN, "mcp_server", "qel_mcp"), self.server)
        # A copy finds its libraries where its run path ($ORIGIN/../../lib) says.
        os.symlink(os.path.join(BIN, os.pardir, "lib"), os.path.join(install, "lib"))
        fake = os.path.join(self.root, "qel")
        with open(fake, "w") as f:
            f.write(FAKE_QEL)
        os.chmod(fake, 0o755)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        for name in ("big.qel", "state.qel", "slow.qel"):
            open(os.path.join(self.work, name), "wb").close()

    def start(self, stdin, stdout, **options):
        proc = subprocess.Popen([self.server], cwd=self.work, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, **options)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def assert_ended_cleanly(self, proc, case):
        proc.wait(timeout=LIMIT)
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0, (case, err))
        self.assertIn(b"the client closed its end of standard output", err, case)
        with open(os.path.join(self.root, "child.pid")) as f:
            child = int(f.read())
        self.assertFalse(os.path.exists("/proc/%d" % child), (case, "the child is still there"))

    def test_a_client_that_closes_its_pipe_mid_reply(self):
        for round in range(3):
            for closes_input in (False, True):
                case = (round, "input closed too" if closes_input else "output closed")
                with self.subTest(case=case):
                    proc = self.start(subprocess.PIPE, subprocess.PIPE)
                    proc.stdin.write(call_line("qel_info", qel_path="big.qel"))
                    proc.stdin.flush()
                    self.assertEqual(len(proc.stdout.read(1000)), 1000)  # the reply is under way
                    proc.stdout.close()
                    if closes_input:
                        proc.stdin.close()
                    self.assert_ended_cleanly(proc, case)
                    if not closes_input:
                        proc.stdin.close()

    def test_a_client_whose_socket_closes_or_resets_mid_reply(self):
        for round in range(3):
            for manner in ("close", "shutdown", "reset"):
                case = (round, manner)
                with self.subTest(case=case):
                    listener = socket.create_server(("127.0.0.1", 0))
                    client = socket.create_connection(listener.getsockname(), timeout=LIMIT)
                    served, _ = listener.accept()
                    listener.close()
                    proc = self.start(served, served)
                    served.close()
                    client.sendall(call_line("qel_info", qel_path="big.qel"))
                    got = b""
                    while len(got) < 1000:
                        got += client.recv(1000 - len(got))
                    if manner == "shutdown":
                        client.shutdown(socket.SHUT_RDWR)
                    elif manner == "reset":
                        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client.close()
                    self.assert_ended_cleanly(proc, case)

    def test_an_output_that_cannot_be_written_is_an_error(self):
        # A full device is no client gone: status 1 and the reason.
        with open("/dev/full", "wb") as full:
            proc = self.start(subprocess.PIPE, full)
        proc.stdin.write(b'{"jsonrpc": "2.0", "id": 1, "method": "ping"}\n')
        proc.stdin.close()
        proc.wait(timeout=LIMIT)
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn(b"error: OSError: [Errno 28] No space left on device: 'standard output'\n", err)

    def test_children_run_as_from_a_shell(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 256:
            self.skipTest("hard limit %d" % hard)

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

        # Python ignores SIGPIPE itself; without restore_signals the server
        # starts with it ignored.
        proc = self.start(subprocess.PIPE, subprocess.PIPE, preexec_fn=low_limit, restore_signals=False)
        proc.stdin.write(call_line("qel_info", qel_path="state.qel"))
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        text = reply["result"]["content"][0]["text"]
        lines = dict(line.split(":", 1) for line in text.splitlines()
                     if line.startswith(("SigIgn:", "SigBlk:", "Files:")))
        # Descriptor number -> what it is, but for the listing's own.
        descriptors = {}
        for line in text.splitlines():
            if " -> " in line:
                head, target = line.split(" -> ", 1)
                if not (target.startswith("/proc/") and target.endswith("/fd")):
                    descriptors[int(head.split()[-1])] = target
        with open("/proc/%d/limits" % proc.pid) as f:
            limits = [line.split()[3:5] for line in f if line.startswith("Max open files")][0]
        proc.stdin.close()
        self.assertEqual(proc.stdout.read(), b"")
        proc.wait(timeout=LIMIT)
        proc.stdout.close()
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0, err)
        expected = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.assertEqual(limits, [expected, expected])
        self.assertFalse(in_signal_set(lines["SigIgn"], signal.SIGPIPE), text)
        self.assertFalse(in_signal_set(lines["SigIgn"], signal.SIGXFSZ), text)
        # Standard input, output and error, and nothing of the server's.
        self.assertEqual(sorted(descriptors), [0, 1, 2], descriptors)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE):
            self.assertFalse(in_signal_set(lines["SigBlk"], sig), (sig, text))
        self.assertEqual(lines["Files"].strip(), "256")

    def test_a_server_ended_by_a_signal_ends_its_running_child(self):
        # A client closing the session may end the server by SIGTERM (the
        # TypeScript SDK's close does), a terminal by Ctrl-C, a supervisor
        # by SIGKILL, which no handler sees: the tool's child, in a process
        # group of its own, must not run on for the rest of its time limit.
        pid_file = os.path.join(self.root, "child.pid")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig):
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                proc = self.start(subprocess.PIPE, subprocess.PIPE)
                proc.stdin.write(call_line("qel_info", qel_path="slow.qel"))
                proc.stdin.flush()
                deadline = time.monotonic() + LIMIT
                while not (os.path.exists(pid_file) and os.path.getsize(pid_file) > 0):
                    self.assertIsNone(proc.poll(), "the server ended before its child started")
                    self.assertLess(time.monotonic(), deadline, "the child never started")
                    time.sleep(0.05)
                with open(pid_file) as f:
                    child = int(f.read())
                # A child that runs on when the case fails goes with the test.
                self.addCleanup(lambda pid=child: process_runs(pid) and os.kill(pid, signal.SIGKILL))
                proc.send_signal(sig)
                proc.wait(timeout=LIMIT)
                for stream in (proc.stdin, proc.stdout, proc.stderr):
                    stream.close()
                self.assertEqual(proc.returncode, -sig)
                while process_runs(child):
                    self.assertLess(time.monotonic(), deadline, "the child still runs after the server ended")
                    time.sleep(0.05)


def process_runs(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest_main()
