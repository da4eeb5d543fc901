#!/usr/bin/env python3
"""Loopback HTTP proxy for the tests of every folder.

Usage: connect_proxy.py LOG [REFUSAL]
Listens on 127.0.0.1 on a free port, prints the port on one line, and
appends the request line of every request it receives to the file LOG.

  CONNECT host:port          answered "200 Connection established", then
                             the bytes of both sides are relayed as they
                             come until each side has ended its sending (a
                             tunnel, for https:// URLs)
  METHOD http://host:port/p  sent on to host:port as "METHOD /p", its
                             Proxy-* headers dropped, then relayed the same
                             way (a plain proxy, for http:// URLs)

With REFUSAL (a status such as 407, 403 or 502), every CONNECT is answered
with that status and a short body of its Content-Length instead, and the
connection is kept open until the client ends it, as a proxy that expects
the request again with credentials does.
"""
import socket
import sys
import threading
import urllib.parse

LOG_LOCK = threading.Lock()
REASONS = {403: "Forbidden", 407: "Proxy Authentication Required", 502: "Bad Gateway"}


def log(line):
    with LOG_LOCK, open(LOG, "a", encoding="latin-1") as f:
        f.write(line + "\n")


def read_head(sock):
    """The request's head up to its blank line, and the bytes after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


def pump(source, target):
    """Copies `source` to `target` until `source` ends, then ends the
    sending side of `target`."""
    try:
        while True:
            piece = source.recv(65536)
            if not piece:
                break
            target.sendall(piece)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(client, upstream, first=b""):
    if first:
        upstream.sendall(first)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()


def wait_for_close(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def connect(client, host, port):
    """A connection to host:port; when there is none, the client is
    answered 502 and the request ends here."""
    try:
        return socket.create_connection((host, port))
    except OSError:
        client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        raise


def serve(client):
    with client:
        lines, rest = read_head(client)
        if not lines:
            return
        log(lines[0])
        method, target, version = lines[0].split(" ", 2)
        if method == "CONNECT":
            if REFUSAL:
                body = b"no tunnel here\n"
                extra = "Proxy-Authenticate: Basic realm=\"test\"\r\n" if REFUSAL == 407 else ""
                client.sendall(("HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n"
                                % (REFUSAL, REASONS.get(REFUSAL, "Refused"), extra, len(body))).encode() + body)
                wait_for_close(client)
                return
            host, _, port = target.rpartition(":")
            with connect(client, host, int(port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                relay(client, upstream, rest)
            return
        url = urllib.parse.urlsplit(target)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        headers = [h for h in lines[1:] if not h.lower().startswith("proxy-")]
        head = "\r\n".join(["%s %s %s" % (method, path, version)] + headers) + "\r\n\r\n"
        with connect(client, url.hostname, url.port or 80) as upstream:
            relay(client, upstream, head.encode("latin-1") + rest)


def serve_quietly(client):
    try:
        serve(client)
    except OSError:
        pass


def main():
    global LOG, REFUSAL
    LOG = sys.argv[1]
    REFUSAL = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve_quietly, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
