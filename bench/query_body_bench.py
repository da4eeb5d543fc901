#!/usr/bin/env python3
"""What a JSON request body costs the servers that read one (hand-run,
loopback only): the web application's POST /api/query and the clean-room
endpoint's POST /query, each sent bodies of 1 MiB - 1 byte (their cap) of
several shapes. For each shape a fresh server gets one body, then COUNT of
them at once; reported: the server's peak resident memory growth for the one
body and for the COUNT, each also as a multiple of the bytes sent, and the
memory still held once every reply has come (the goal: a request costs a
small multiple of its body, at most 4 times, and nothing of it stays).

Shapes:
  small     a body of a few bytes, for what any request costs
  pad       a member the server does not read, an array of zeros
  select    (web application) "select" of zeros: more values than a query
            may hold, refused
  strings   (web application) "select" of 8,000 texts of 124 letters,
            about the most a query may hold, read
  where     (web application) "where" of 2,700 conditions [low, high]
            (the most a query may hold)
  path      (web application) one "path" text of nearly the whole body
  token     (clean-room endpoint) a "token" array of zeros, refused
  sql       (clean-room endpoint) one "sql" text of nearly the whole body

Then the CPU time a server spends on a body whose kept object ("where" of
the web application, "token" of the clean-room endpoint) names 8,000
members and then gives the last one again until the body is full (some
80,000 times), beside a body of the same size whose object names the same
8,000 members once and fills the rest with a member no one reads: a member
given again should cost what any member costs, so the ratio of the two
should stay near 1 whatever the number of members (--members). Each is
sent ROUNDS times, one at a time, to a fresh server; reported: the
server's CPU seconds (user and system) for one body, on average.

Usage: python3 bench/query_body_bench.py [--build build] [--count 64]
           [--only desktop,vault] [--members 8000] [--rounds 5]
           [--cpu-only]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from server_peer_bench import Server, status_kib

CAP = 1 << 20


def sized(prefix, filler, suffix, size=CAP - 1):
    """prefix + filler repeated + suffix, padded with blanks before the
    suffix to exactly `size` bytes."""
    room = size - len(prefix) - len(suffix)
    count = room // len(filler)
    body = prefix + filler * count
    if body.endswith(","):
        body = body[:-1]
    return (body + " " * (size - len(body) - len(suffix)) + suffix).encode()


def desktop_bodies():
    missing = "/no/such.qel"
    return {
        "small": b'{"path": "%s"}' % missing.encode(),
        "pad": sized('{"path": "%s", "pad": [0' % missing, ",0", "]}"),
        "select": sized('{"path": "%s", "select": [0' % missing, ",0", "]}"),
        "strings": sized('{"path": "%s", "select": [' % missing, '"' + "a" * 124 + '",', "]}",
                         len('{"path": "%s", "select": [' % missing) + 8000 * 127 + 2),
        "where": where_body(missing),
        "path": sized('{"path": "', "a", '"}'),
    }


def where_body(missing):
    conditions = ", ".join('"%d": [%d, %d]' % (i, i, i + 1) for i in range(2700))
    return ('{"path": "%s", "where": {%s}}' % (missing, conditions)).encode()


def vault_bodies():
    return {
        "small": b'{"token": "t", "sql": "SELECT *"}',
        "pad": sized('{"token": "t", "sql": "SELECT *", "pad": [0', ",0", "]}"),
        "token": sized('{"sql": "SELECT *", "token": [0', ",0", "]}"),
        "sql": sized('{"token": "t", "sql": "SELECT * WHERE ', "a", '"}'),
    }


def members_body(prefix, kept, members, repeats):
    """prefix, then the member `kept` (an object of `members` members "k0",
    "k1", ..., each 0), filled to the cap: with the last member given again
    and again inside the object when `repeats`, else with a member "pad" of
    zeros after it."""
    names = ", ".join('"k%d": 0' % i for i in range(members))
    if repeats:
        return sized('%s"%s": {%s' % (prefix, kept, names), ', "k%d": 0' % (members - 1), "}}")
    return sized('%s"%s": {%s}, "pad": [0' % (prefix, kept, names), ",0", "]}")


def cpu_seconds(pid):
    """The CPU time (user and system) process `pid` has used, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime: the 14th and 15th fields, the 12th and 13th after the command.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_cpu(start, target, warm_up, body, rounds):
    """(statuses, CPU seconds for one body on average) on a fresh server
    that first answers `warm_up`."""
    server = start()
    try:
        post(server.port, target, warm_up)
        before = cpu_seconds(server.proc.pid)
        statuses = sorted(set(post(server.port, target, body) for _ in range(rounds)))
        return statuses, (cpu_seconds(server.proc.pid) - before) / rounds
    finally:
        server.stop()


def post(port, target, body):
    """The status of one POST, or "none" when no reply came."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                  % (target.encode(), len(body)) + body)
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            reply += piece
    head = reply.split(b"\r\n", 1)[0].split(b" ")
    return head[1].decode() if len(head) > 1 else "none"


def port_of(line):
    """The port a server's first output line names."""
    tail = line.split("127.0.0.1:")[-1] if "127.0.0.1:" in line else line.rsplit(":", 1)[-1]
    return int("".join(c for c in tail.split()[0] if c.isdigit()))


def measure(start, target, warm_up, body, count):
    """(statuses of one, peak growth KiB for one, statuses of count, peak
    growth KiB for count, KiB held after) on fresh servers, each of which
    first answers `warm_up`: what a first request loads (the HTTP client
    and its libraries) is not counted."""
    server = start()
    try:
        post(server.port, target, warm_up)
        before = status_kib(server.proc.pid, "VmRSS")
        one = post(server.port, target, body)
        one_peak = status_kib(server.proc.pid, "VmHWM") - before
    finally:
        server.stop()
    server = start()
    try:
        post(server.port, target, warm_up)
        before = status_kib(server.proc.pid, "VmRSS")
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(post(server.port, target, body)))
                   for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        many_peak = status_kib(server.proc.pid, "VmHWM") - before
        time.sleep(1)
        held = status_kib(server.proc.pid, "VmRSS") - before
    finally:
        server.stop()
    return one, one_peak, sorted(set(statuses)), many_peak, held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--count", type=int, default=64)
    parser.add_argument("--only", default="desktop,vault")
    parser.add_argument("--members", type=int, default=8000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu-only", action="store_true")
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    work = tempfile.mkdtemp(prefix="query-body-bench-")
    runs = []
    cpu_runs = []
    if "desktop" in args.only:
        def desktop():
            return Server([os.path.join(bin_dir, "qel_desktop"), "--no-browser", "--port", "0", "--outdir", work],
                          port_of)
        warm_up = b'{"path": "/no/such.qel"}'
        runs += [("qel_desktop", name, desktop, "/api/query", warm_up, body)
                 for name, body in desktop_bodies().items()]
        prefix = '{"path": "/no/such.qel", '
        cpu_runs.append(("qel_desktop", "where", desktop, "/api/query", warm_up,
                         members_body(prefix, "where", args.members, True),
                         members_body(prefix, "where", args.members, False)))
    if "vault" in args.only:
        csv = os.path.join(work, "t.csv")
        container = os.path.join(work, "t.qel")
        with open(csv, "w") as f:
            f.write("id,name\n" + "".join("%d,n%d\n" % (i, i) for i in range(100)))
        subprocess.run([os.path.join(bin_dir, "qel"), "compress", "qcolumnar", csv, container, "--keep-queryable"],
                       check=True, stdout=subprocess.DEVNULL)

        def vault():
            # No authority listens there: a body read is denied as unreachable.
            return Server([os.path.join(bin_dir, "qel"), "vault", "serve", container, "--port", "0",
                           "--vault-url", "http://127.0.0.1:9"], port_of)
        warm_up = b'{"token": "t", "sql": "SELECT *"}'
        runs += [("qel vault", name, vault, "/query", warm_up, body) for name, body in vault_bodies().items()]
        prefix = '{"sql": "SELECT *", '
        cpu_runs.append(("qel vault", "token", vault, "/query", warm_up,
                         members_body(prefix, "token", args.members, True),
                         members_body(prefix, "token", args.members, False)))
    if args.cpu_only:
        runs = []
    else:
        print("%-11s %-8s %9s %9s %8s %9s %8s %9s" % ("server", "body", "status", "one: MiB", "x body",
                                                   "%d: MiB" % args.count, "x bodies", "held MiB"))
    for server, name, start, target, warm_up, body in runs:
        one, one_peak, many, many_peak, held = measure(start, target, warm_up, body, args.count)
        print("%-11s %-8s %9s %9.1f %8.1f %9.1f %8.1f %9.1f" % (
            server, name, one + "/" + ",".join(many), one_peak / 1024, one_peak * 1024 / len(body),
            many_peak / 1024, many_peak * 1024 / (len(body) * args.count), held / 1024))
        sys.stdout.flush()
    print("\nCPU for one body of %d bytes, an object of %d members (average of %d):" % (
        CAP - 1, args.members, args.rounds))
    print("%-11s %-8s %13s %13s %13s %13s %7s" % ("server", "object", "repeats: st", "CPU s", "without: st",
                                                   "CPU s", "ratio"))
    for server, name, start, target, warm_up, repeats, without in cpu_runs:
        assert len(repeats) == len(without) == CAP - 1
        statuses, repeats_cpu = measure_cpu(start, target, warm_up, repeats, args.rounds)
        statuses_without, without_cpu = measure_cpu(start, target, warm_up, without, args.rounds)
        print("%-11s %-8s %13s %13.3f %13s %13.3f %7.2f" % (
            server, name, ",".join(statuses), repeats_cpu, ",".join(statuses_without), without_cpu,
            repeats_cpu / without_cpu if without_cpu > 0 else float("nan")))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
