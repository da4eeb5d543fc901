#!/usr/bin/env python3
"""What peers that take without giving cost qel's HTTP servers (hand-run,
loopback only, bounded in time). Three measurements, each against the
programs of one build (run it once per build to compare two):

  replies  the cold-tier gateway with --max-cache-mb 1 over two generated
           files of 24 MiB; CLIENTS connections ask for them in turn and
           never read the replies; the gateway's resident memory growth once
           every reply has begun (now and at its peak).
  bodies   the web application; CLIENTS connections each POST /api/query
           announcing 5 MiB, send 1,000 bytes, then one byte every 5 s; the
           time a normal GET /api/mode takes meanwhile (worst of a few).
  grants   the clean-room endpoint before a grant authority that trickles
           (one byte every 3 s of a 1,000-byte reply) or never ends its
           reply; CLIENTS queries wait for it; the time GET /health takes
           meanwhile (worst of a few) and the endpoint's peak memory growth.

A normal request that takes longer than --patience seconds is reported as
such and not waited for.

Usage: python3 bench/server_peer_bench.py [--build build] [--only replies,bodies,grants]
           [--clients 20,40,80] [--patience 30] [--authorities trickle,endless]

Against a build whose grant check reads a reply without bound, leave the
endless authority out (--authorities trickle): its memory would grow by
gigabytes a second.
"""
import argparse
import asyncio
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def raise_file_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE,
                           (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """A server program started with SIGINT left to its default, whose
    first output line names its port."""

    def __init__(self, argv, port_of, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     restore_signals=True)
        self.port = port_of(self.proc.stdout.readline().decode())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


async def timed_request(port, request, patience):
    """Seconds until the whole reply of `request` on a new connection, or
    None past `patience`."""
    start = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), patience)
        writer.write(request)
        await asyncio.wait_for(reader.read(-1), max(0.1, patience - (time.perf_counter() - start)))
        writer.close()
        return time.perf_counter() - start
    except (asyncio.TimeoutError, OSError):
        return None


def shown(seconds, patience):
    return "> %.0f s" % patience if seconds is None else "%.3f s" % seconds


async def worst_of(port, request, patience, tries=3):
    worst = 0.0
    for _ in range(tries):
        t = await timed_request(port, request, patience)
        if t is None:
            return None
        worst = max(worst, t)
        await asyncio.sleep(0.5)
    return worst


# --- replies -----------------------------------------------------------------

async def unread_replies(port, count, paths):
    """Opens `count` connections asking for `paths` in turn, reads each reply
    head and no further; returns the writers (to hold them open)."""
    async def one(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
        writer.transport.get_extra_info("socket").setsockopt(__import__("socket").SOL_SOCKET,
                                                            __import__("socket").SO_RCVBUF, 16384)
        writer.write(("GET %s HTTP/1.0\r\n\r\n" % paths[i % len(paths)]).encode())
        await reader.readuntil(b"\r\n\r\n")
        writer.transport.pause_reading()
        return writer
    return await asyncio.gather(*(one(i) for i in range(count)))


def bench_replies(binaries, work, clients, patience):
    folder = os.path.join(work, "served")
    os.makedirs(folder, exist_ok=True)
    for name in ("r1.parquet", "r2.parquet"):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(24 << 20))
    print("replies: gateway, --max-cache-mb 1, two 24 MiB files asked for in turn, replies never read")
    print("%8s %16s %16s" % ("clients", "RSS growth MiB", "peak growth MiB"))
    for count in clients:
        cache = tempfile.mkdtemp(dir=work)
        server = Server([os.path.join(binaries, "parquet_gateway"), "serve", folder, "--port", "0", "--cache", cache,
                         "--max-cache-mb", "1"], lambda line: int(line.rsplit(":", 1)[1]),
                        env=dict(os.environ, TMPDIR=work))
        try:
            before = status_kib(server.proc.pid, "VmRSS")

            async def run():
                writers = await asyncio.wait_for(unread_replies(server.port, count, ["/r1.parquet", "/r2.parquet"]),
                                                 patience)
                await asyncio.sleep(1)
                now = status_kib(server.proc.pid, "VmRSS")
                peak = status_kib(server.proc.pid, "VmHWM")
                for w in writers:
                    w.close()
                return now, peak
            now, peak = asyncio.run(run())
            print("%8d %16.0f %16.0f" % (count, (now - before) / 1024, (peak - before) / 1024))
        except asyncio.TimeoutError:
            print("%8d %16s %16s" % (count, "(no heads in %.0f s)" % patience, ""))
        finally:
            server.stop()
            shutil.rmtree(cache, ignore_errors=True)


# --- bodies ------------------------------------------------------------------

async def trickling_bodies(port, count, stop):
    head = b"POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5242880\r\n\r\n"
    writers = []
    for _ in range(count):
        _, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(head + b"{" + b" " * 999)
        writers.append(writer)
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 5)
        except asyncio.TimeoutError:
            for w in writers:
                if not w.is_closing():
                    w.write(b" ")
    for w in writers:
        w.close()


def bench_bodies(binaries, work, clients, patience):
    print("bodies: web application, connections sending a 5 MiB query body a byte every 5 s; GET /api/mode meanwhile")
    print("%8s %16s" % ("clients", "worst latency"))
    request = b"GET /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    for count in clients:
        server = Server([os.path.join(binaries, "qel_desktop"), "--port", "0", "--no-browser", "--outdir",
                         os.path.join(work, "out")],
                        lambda line: int(line.split("  (auth=")[0].rsplit(":", 1)[1]))
        try:
            async def run():
                stop = asyncio.Event()
                slow = asyncio.ensure_future(trickling_bodies(server.port, count, stop))
                await asyncio.sleep(2)
                worst = await worst_of(server.port, request, patience)
                stop.set()
                await slow
                return worst
            print("%8d %16s" % (count, shown(asyncio.run(run()), patience)))
        finally:
            server.stop()


# --- grants ------------------------------------------------------------------

async def authority(mode, ready):
    """A grant authority on a free loopback port that trickles or never ends
    its reply; sets `ready` to its port."""
    async def answer(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
            if mode == "trickle":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
                for _ in range(1000):
                    writer.write(b" ")
                    await writer.drain()
                    await asyncio.sleep(3)
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
                piece = b" " * 65536
                while True:
                    writer.write(piece)
                    await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
    server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=4096)
    ready.set_result(server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


async def waiting_queries(port, count):
    body = b'{"token": "t", "sql": "SELECT * WHERE id BETWEEN 1 AND 5"}'
    request = (b"POST /query HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
               + body)

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await reader.read(-1)
            writer.close()
        except (OSError, asyncio.CancelledError):
            pass
    return [asyncio.ensure_future(one()) for _ in range(count)]


def bench_grants(binaries, work, clients, patience, authorities):
    csv = os.path.join(work, "t.csv")
    with open(csv, "w") as f:
        f.write("id,name\n" + "".join("%d,n%d\n" % (i, i % 7) for i in range(1000)))
    container = os.path.join(work, "t.qel")
    subprocess.run([os.path.join(binaries, "qel"), "compress", "auto", csv, container, "--optimize", "query",
                    "--keep-queryable"], check=True, stdout=subprocess.DEVNULL)
    print("grants: clean-room endpoint, queries waiting for a slow grant authority; GET /health meanwhile")
    print("%10s %8s %16s %16s" % ("authority", "queries", "worst latency", "peak growth MiB"))
    request = b"GET /health HTTP/1.0\r\n\r\n"
    for mode in authorities:
        for count in clients:
            async def run():
                ready = asyncio.get_running_loop().create_future()
                peer = asyncio.ensure_future(authority(mode, ready))
                authority_port = await ready
                server = Server([os.path.join(binaries, "qel"), "vault", "serve", container, "--port", "0",
                                 "--vault-url", "http://127.0.0.1:%d" % authority_port],
                                lambda line: int(line.rsplit(":", 1)[1]))
                try:
                    before = status_kib(server.proc.pid, "VmRSS")
                    queries = await waiting_queries(server.port, count)
                    await asyncio.sleep(2)
                    worst = await worst_of(server.port, request, patience)
                    peak = status_kib(server.proc.pid, "VmHWM")
                    for q in queries:
                        q.cancel()
                    return worst, (peak - before) / 1024
                finally:
                    server.stop()
                    peer.cancel()
            worst, growth = asyncio.run(run())
            print("%10s %8d %16s %16.0f" % (mode, count, shown(worst, patience), growth))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--only", default="replies,bodies,grants")
    parser.add_argument("--clients", default="")
    parser.add_argument("--patience", type=float, default=30.0)
    parser.add_argument("--authorities", default="trickle,endless")
    args = parser.parse_args()
    raise_file_limit(8192)
    binaries = os.path.join(os.path.abspath(args.build), "bin")
    defaults = {"replies": [20, 40, 80], "bodies": [70, 1000], "grants": [70, 1000]}
    work = tempfile.mkdtemp(prefix="qel-peer-bench-")
    try:
        for name in args.only.split(","):
            clients = [int(c) for c in args.clients.split(",")] if args.clients else defaults[name]
            if name == "grants":
                bench_grants(binaries, work, clients, args.patience, args.authorities.split(","))
            else:
                {"replies": bench_replies, "bodies": bench_bodies}[name](binaries, work, clients, args.patience)
            print()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
