#!/usr/bin/env python3
"""Loopback HTTP(S) server for the tests of every folder.

Usage: http_test_server.py ROOT [CERT KEY]
Listens on 127.0.0.1 on a free port, prints the port on one line, and serves
GET and HEAD of the files of ROOT (with Content-Length and single byte
ranges), plus the routes below. Routes answer every method (GET, HEAD, PUT,
POST, DELETE, ...); a HEAD gets the route's status and headers, no body.
The request body (Content-Length) is always read before a route runs.

  /echo[/ANYTHING][?...]          200, body: "METHOD TARGET\\n", the request's
                                  header lines as received, an empty line,
                                  then the request body; TARGET is the
                                  request target exactly as it arrived
  /echo-headers                   200, the request's header lines, as received
  /status/CODE[?body=B&location=L&type=T]
                                  status CODE with body B (default
                                  "status CODE\\n"), Location L and
                                  Content-Type T when given
  /typed/NAME?file=F&ct=T&enc=E   file F with Content-Type T (none when T is
                                  absent) and Content-Encoding E when given
  /redirect?to=URL[&code=C&body=B&frame=F&hold=1]
                                  C (default 302) to URL, with body B
                                  (default empty) framed as F says: length
                                  (default; Content-Length), chunked, or
                                  none (ended by the close); with hold, the
                                  connection is kept open after it, whatever
                                  the request asked, until the client ends
                                  it
  /loop                           302 to itself, forever
  /slow/F?pieces=N&gap=S          F in N pieces (default 4), S seconds apart
                                  (default 0.2), with Content-Length
  /truncated/F                    announces F's length, sends half, closes
  /truncated-chunked/F            half of F in chunks, no final chunk, closes
  /chunked/F                      F in chunks of 1000 bytes
  /stall/F                        announces F's length, sends half, then
                                  waits until the client ends the
                                  connection (however long it waits)
  /silent                         answers nothing until the client ends the
                                  connection
  /trickle[?gap=S]                announces 1000 bytes, sends one every S
                                  seconds (default 1)
  /endless[?length=L]             bytes without end (announcing L when given)
  /endless-headers                header lines without end
  /framing/SPEC/F                 F with the framing SPEC asks for, true or
                                  not; SPEC is options as in a query string
                                  (cl=L|L&te=T&send=W&later=1&version=V&close=1
                                  &unended=1),
                                  so that callers that add their own path
                                  after a base URL still reach it: one
                                  Content-Length header per L (with "full"
                                  and "half" replaced by F's length and half
                                  of it, the rest as it stands),
                                  Transfer-Encoding T ("chunked" sends the
                                  bytes in chunks), W the bytes sent ("full"
                                  or "half", default full), with later the
                                  second half of them 0.3 s after the first,
                                  the status line of HTTP/V (default 1.1),
                                  "Connection: close" with close, the
                                  header lines alone (no blank line, no
                                  body) with unended; the connection closes
                                  after it
  /ranges/F?mode=M&log=L&from=S   F with a single byte range answered as M
                                  says: honour (default; 206 with
                                  "bytes a-b/total"), star (206, total "*"),
                                  ignore (200 with the whole file), longer
                                  (206 with 16 bytes more than asked), shifted
                                  (206 starting one byte after the asked
                                  start), or a 206 of the asked bytes that
                                  lies about its length: lengths (a second
                                  Content-Length one less), overrun (16 bytes
                                  beyond its Content-Length, then the close),
                                  chunked (a Content-Length and the bytes in
                                  chunks), cut (half of them, then the
                                  close); with S, only ranges from byte S on
                                  are answered as M, the others honestly;
                                  with L, the request's header lines are
                                  appended to ROOT/L, one empty line after
                                  each request

A new mode is one function decorated with @route("/prefix") taking
(handler, rest_of_path, query); handler.reply(status, body, headers) answers.
"""
import http.server
import os
import re
import socketserver
import ssl
import sys
import time
import urllib.parse

ROUTES = []  # (prefix, function), longest prefix first


def route(prefix):
    """Registers the decorated function for paths equal to `prefix` or
    starting with `prefix` + "/"; it gets the rest of the path after it."""

    def add(function):
        ROUTES.append((prefix, function))
        ROUTES.sort(key=lambda r: -len(r[0]))
        return function

    return add


def file_bytes(name):
    with open(os.path.join(ROOT, urllib.parse.unquote(name).lstrip("/")), "rb") as f:
        return f.read()


@route("/echo")
def echo(h, rest, q):
    head = ("%s %s\n" % (h.command, h.path)).encode("latin-1")
    h.reply(200, head + str(h.headers).encode("latin-1") + h.body, [("Content-Type", "text/plain")])


@route("/echo-headers")
def echo_headers(h, rest, q):
    h.reply(200, str(h.headers).encode("latin-1"), [("Content-Type", "text/plain")])


@route("/status")
def status(h, rest, q):
    code = int(rest.strip("/"))
    bodiless = code < 200 or code in (204, 304)
    body = q.get("body", "" if bodiless else "status %d\n" % code).encode("utf-8")
    headers = []
    if "location" in q:
        headers.append(("Location", q["location"]))
    if "type" in q:
        headers.append(("Content-Type", q["type"]))
    h.reply(code, body, headers)


@route("/typed")
def typed(h, rest, q):
    headers = []
    if "ct" in q:
        headers.append(("Content-Type", q["ct"]))
    if "enc" in q:
        headers.append(("Content-Encoding", q["enc"]))
    h.reply(200, file_bytes(q["file"]), headers)


@route("/redirect")
def redirect(h, rest, q):
    body, frame = q.get("body", "").encode("utf-8"), q.get("frame", "length")
    headers = [("Location", q["to"])]
    if frame == "length":
        headers.append(("Content-Length", str(len(body))))
    elif frame == "chunked":
        headers.append(("Transfer-Encoding", "chunked"))
        body = chunk_coded(body)
    h.head_lines(int(q.get("code", "302")), headers)
    if h.command != "HEAD":
        h.wfile.write(body)
    h.wfile.flush()
    if "hold" in q:
        hold_open(h)
    if "hold" in q or frame == "none":
        h.close_connection = True


def hold_open(h):
    """Keeps the connection open, whatever the request asked, until the
    client ends it."""
    try:
        while h.rfile.read1(65536):
            pass
    except OSError:
        pass


@route("/loop")
def loop(h, rest, q):
    h.reply(302, b"", [("Location", "/loop")])


@route("/slow")
def slow(h, rest, q):
    body = file_bytes(rest)
    pieces = max(1, int(q.get("pieces", "4")))
    gap = float(q.get("gap", "0.2"))
    h.head_lines(200, [("Content-Length", str(len(body)))])
    if h.command == "HEAD":
        return
    size = -(-len(body) // pieces)
    for i in range(pieces):
        if i:
            time.sleep(gap)
        h.wfile.write(body[i * size : (i + 1) * size])
        h.wfile.flush()


@route("/truncated")
def truncated(h, rest, q):
    body = file_bytes(rest)
    h.head_lines(200, [("Content-Length", str(len(body)))])
    h.wfile.write(body[: len(body) // 2])
    h.close_connection = True


def chunk_coded(data, ended=True):
    """`data` in chunked coding, in chunks of 1000 bytes, ended by the last
    (empty) chunk unless not `ended`."""
    pieces = (data[i : i + 1000] for i in range(0, len(data), 1000))
    return b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + (b"0\r\n\r\n" if ended else b"")


def head_text(lines, ended=True):
    """Status and header lines as they go out, with the blank line that ends
    them unless not `ended`."""
    return ("".join(line + "\r\n" for line in lines) + ("\r\n" if ended else "")).encode("latin-1")


def send_raw(h, data, later=b""):
    """Writes `data` as it stands (and `later` 0.3 s after it), then closes
    the connection; a client that refuses the reply, as it may, ends it."""
    try:
        h.wfile.write(data)
        if later:
            time.sleep(0.3)
            h.wfile.write(later)
    except OSError:
        pass
    h.close_connection = True


def chunks(h, rest, whole):
    body = file_bytes(rest)
    h.head_lines(200, [("Transfer-Encoding", "chunked")])
    h.wfile.write(chunk_coded(body if whole else body[: len(body) // 2], ended=whole))
    h.close_connection = True


@route("/truncated-chunked")
def truncated_chunked(h, rest, q):
    chunks(h, rest, False)


@route("/chunked")
def chunked(h, rest, q):
    chunks(h, rest, True)


@route("/stall")
def stall(h, rest, q):
    body = file_bytes(rest)
    h.head_lines(200, [("Content-Length", str(len(body)))])
    h.wfile.write(body[: len(body) // 2])
    h.wfile.flush()
    hold_open(h)  # never the rest: a client waits for it until its own time-out
    h.close_connection = True


@route("/framing")
def framing(h, rest, q):
    spec, _, name = rest.lstrip("/").partition("/")
    q = dict(urllib.parse.parse_qsl(urllib.parse.unquote(spec), keep_blank_values=True))
    body = file_bytes(name)
    sizes = {"full": len(body), "half": len(body) // 2}
    head = ["HTTP/%s 200 OK" % q.get("version", "1.1")]
    for length in q["cl"].split("|") if "cl" in q else []:
        head.append("Content-Length: " + re.sub(r"full|half", lambda m: str(sizes[m.group(0)]), length))
    if "te" in q:
        head.append("Transfer-Encoding: %s" % q["te"])
    if "close" in q:
        head.append("Connection: close")
    sent = body[: sizes[q.get("send", "full")]]
    if q.get("te") == "chunked":
        sent = chunk_coded(sent)
    first, second = (sent[: len(sent) // 2], sent[len(sent) // 2 :]) if "later" in q else (sent, b"")
    if "unended" in q:
        send_raw(h, head_text(head, ended=False))
    else:
        send_raw(h, head_text(head) + first, second)


@route("/ranges")
def ranges(h, rest, q):
    body = file_bytes(rest)
    if "log" in q:
        with open(os.path.join(ROOT, q["log"]), "a", encoding="latin-1") as log:
            log.write(str(h.headers))
    mode = q.get("mode", "honour")
    try:
        if mode == "ignore" or "Range" not in h.headers:
            h.reply(200, body)
            return
        first, last = h.headers["Range"].split("=", 1)[1].split("-")
        first, last = int(first), min(int(last), len(body) - 1)
        start, part = first, body[first : last + 1]
        if first < int(q.get("from", "0")):
            mode = "honour"
        if mode in ("lengths", "overrun", "chunked", "cut"):
            return lying_range(h, mode, "bytes %d-%d/%d" % (first, last, len(body)), part)
        if mode == "longer":
            part = body[first : last + 17]
        elif mode == "shifted":
            start, part = first + 1, body[first + 1 : last + 2]
        total = "*" if mode == "star" else str(len(body))
        h.head_lines(206, [("Content-Length", str(len(part))),
                           ("Content-Range", "bytes %d-%d/%s" % (start, last, total))])
        h.wfile.write(part)
    except (BrokenPipeError, ConnectionResetError):
        h.close_connection = True  # the client took what it wanted and left


def lying_range(h, mode, content_range, part):
    head = ["HTTP/1.1 206 Partial Content", "Content-Range: " + content_range,
            "Content-Length: %d" % len(part), "Connection: close"]
    sent = part
    if mode == "lengths":
        head.append("Content-Length: %d" % (len(part) - 1))
    elif mode == "overrun":
        sent = part + b"o" * 16
    elif mode == "chunked":
        head.append("Transfer-Encoding: chunked")
        sent = chunk_coded(part)
    elif mode == "cut":
        sent = part[: len(part) // 2]
    send_raw(h, head_text(head) + sent)


@route("/endless")
def endless(h, rest, q):
    h.head_lines(200, [("Content-Length", q["length"])] if "length" in q else [])
    piece = b"x" * 65536
    try:
        while True:
            h.wfile.write(piece)
    except OSError:
        h.close_connection = True  # the client gave up, as it should


@route("/endless-headers")
def endless_headers(h, rest, q):
    h.wfile.write(b"HTTP/1.1 200 OK\r\n")
    line = b"X-Filler: " + b"y" * 1000 + b"\r\n"
    try:
        while True:
            h.wfile.write(line * 64)
    except OSError:
        h.close_connection = True


@route("/trickle")
def trickle(h, rest, q):
    gap = float(q.get("gap", "1"))
    h.head_lines(200, [("Content-Length", "1000")])
    try:
        for _ in range(1000):
            h.wfile.write(b"t")
            h.wfile.flush()
            time.sleep(gap)
    except OSError:
        h.close_connection = True


@route("/silent")
def silent(h, rest, q):
    hold_open(h)  # never an answer: a client waits for it until its own time-out
    h.close_connection = True


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head_lines(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def reply(self, status, body, headers=()):
        """Status, headers and Content-Length; the body unless this is a HEAD."""
        self.head_lines(status, list(headers) + [("Content-Length", str(len(body)))])
        if self.command != "HEAD":
            self.wfile.write(body)

    def find_route(self):
        url = urllib.parse.urlsplit(self.path)
        for prefix, function in ROUTES:
            if url.path == prefix or url.path.startswith(prefix + "/"):
                return function, url.path[len(prefix) :], dict(urllib.parse.parse_qsl(url.query))
        return None, None, None

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        function, rest, query = self.find_route()
        if function:
            function(self, rest, query)
        elif self.command not in ("GET", "HEAD"):
            self.reply(405, b"method not allowed\n")
        elif self.command == "GET" and "Range" in self.headers and self.is_file():
            self.serve_range()
        elif self.command == "GET":
            super().do_GET()
        else:
            super().do_HEAD()

    def is_file(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        return os.path.isfile(os.path.join(ROOT, path.lstrip("/")))

    def serve_range(self):
        body = file_bytes(urllib.parse.urlsplit(self.path).path)
        first, last = self.headers["Range"].split("=", 1)[1].split("-")
        first, last = int(first), min(int(last), len(body) - 1)
        part = body[first : last + 1]
        self.head_lines(206, [("Content-Length", str(len(part))),
                              ("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))])
        self.wfile.write(part)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = do_PATCH = do_OPTIONS = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global ROOT
    ROOT = os.path.abspath(sys.argv[1])
    os.chdir(ROOT)
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
