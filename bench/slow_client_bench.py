#!/usr/bin/env python3
"""Slow clients against qel's three HTTP servers (hand-run, loopback only).

For each server (the cold-tier gateway, the desktop web application and the
clean-room endpoint) a normal client sends one request after another, each
on a new connection, for a fixed time: first alone, then while SLOW other
connections send request heads one byte at a time and never finish them (a
connection the server closes is opened again at once, so SLOW stay open).
The report gives the normal client's request rate, its median, 99th
percentile and worst latency, and its failures, side by side.

Usage: python3 bench/slow_client_bench.py [--build build] [--slow 1000] [--seconds 5]
"""
import argparse
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def slow_clients(port, count, ready, stop):
    """Keeps `count` connections sending a never-ending head, a byte each
    half second per connection."""
    raise_file_limit(count + 256)
    head = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Never-Ends: " + b"a" * 1000000

    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        return [s, 0]

    conns = [connect() for _ in range(count)]
    ready.set()
    reopened = 0
    while not stop.is_set():
        time.sleep(0.5)
        for i, entry in enumerate(conns):
            s, sent = entry
            try:
                if s.recv(4096, socket.MSG_PEEK) == b"":
                    raise OSError("closed")
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                conns[i] = connect()
                reopened += 1
                continue
            try:
                s.send(head[sent:sent + 1])
                entry[1] = sent + 1
            except OSError:
                pass
    for s, _ in conns:
        s.close()


def normal_client(port, request, seconds):
    latencies, failures = [], 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(request)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            if not reply.startswith((b"HTTP/1.0 200", b"HTTP/1.1 200")):
                failures += 1
                continue
        except OSError:
            failures += 1
            continue
        latencies.append(time.perf_counter() - start)
    latencies.sort()

    def pick(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else float("nan")

    return {"rate": len(latencies) / seconds, "p50": pick(0.5), "p99": pick(0.99),
            "max": latencies[-1] * 1000 if latencies else float("nan"), "failures": failures}


def start_server(argv, port_of):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    return proc, port_of(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    raise_file_limit(args.slow + 256)
    binaries = os.path.join(os.path.abspath(args.build), "bin")
    work = tempfile.mkdtemp(prefix="qel-slow-bench-")
    try:
        with open(os.path.join(work, "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        with open(os.path.join(work, "t.csv"), "w") as f:
            f.write("id,name\n" + "".join("%d,n%d\n" % (i, i % 7) for i in range(1000)))
        subprocess.run([os.path.join(binaries, "qel"), "compress", "auto", os.path.join(work, "t.csv"),
                        os.path.join(work, "t.qel"), "--optimize", "query", "--keep-queryable"],
                       check=True, stdout=subprocess.DEVNULL)
        servers = [
            ("gateway (HTTP/1.0)", [os.path.join(binaries, "parquet_gateway"), "serve", work, "--port", "0",
                                    "--cache", os.path.join(work, "cache")],
             lambda line: int(line.rsplit(":", 1)[1]),
             b"GET /small.bin HTTP/1.0\r\n\r\n"),
            ("web application (HTTP/1.1)", [os.path.join(binaries, "qel_desktop"), "--port", "0", "--no-browser",
                                            "--outdir", os.path.join(work, "out")],
             lambda line: int(line.split("  (auth=")[0].rsplit(":", 1)[1]),
             b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            ("clean-room endpoint (HTTP/1.0)", [os.path.join(binaries, "qel"), "vault", "serve",
                                                os.path.join(work, "t.qel"), "--port", "0",
                                                "--vault-url", "http://127.0.0.1:9"],
             lambda line: int(line.rsplit(":", 1)[1]),
             b"GET /health HTTP/1.0\r\n\r\n"),
        ]
        print("normal client, one request per connection, %.0f s each; %d slow connections"
              % (args.seconds, args.slow))
        print("%-32s %-6s %10s %10s %10s %10s %9s" % ("server", "slow", "req/s", "p50 ms", "p99 ms", "max ms",
                                                       "failures"))
        for name, argv, port_of, request in servers:
            proc, port = start_server(argv, port_of)
            try:
                for slow in (0, args.slow):
                    stop = multiprocessing.Event()
                    ready = multiprocessing.Event()
                    helper = None
                    if slow:
                        helper = multiprocessing.Process(target=slow_clients, args=(port, slow, ready, stop))
                        helper.start()
                        ready.wait(60)
                    r = normal_client(port, request, args.seconds)
                    if helper:
                        stop.set()
                        helper.join()
                    print("%-32s %-6d %10.0f %10.2f %10.2f %10.2f %9d"
                          % (name, slow, r["rate"], r["p50"], r["p99"], r["max"], r["failures"]))
            finally:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
