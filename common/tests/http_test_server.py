#!/usr/bin/env python3
"""Loopback HTTP(S) server for the HTTP client and fetch tests.

Usage: http_test_server.py ROOT [CERT KEY]
Listens on 127.0.0.1 on a free port, prints the port on one line, and serves
the files of ROOT (with Content-Length, single byte ranges) plus these routes:
  /typed/NAME?file=F&ct=T&enc=E   file F with Content-Type T (none when T is
                                  absent) and Content-Encoding E when given
  /redirect?to=URL                302 to URL
  /loop                           302 to itself, forever
  /echo-headers                   the request's header lines, as received
  /truncated/F                    announces F's length, sends half, closes
  /truncated-chunked/F            half of F in chunks, no final chunk, closes
  /chunked/F                      F in chunks of 1000 bytes
  /stall/F                        announces F's length, sends half, then waits
  /silent                         reads the request and never answers
"""
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file_bytes(self, name):
        with open(os.path.join(ROOT, name.lstrip("/")), "rb") as f:
            return f.read()

    def head_lines(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        if p.startswith("/typed/"):
            body = self.file_bytes(q["file"])
            headers = [("Content-Length", str(len(body)))]
            if "ct" in q:
                headers.append(("Content-Type", q["ct"]))
            if "enc" in q:
                headers.append(("Content-Encoding", q["enc"]))
            self.head_lines(200, headers)
            self.wfile.write(body)
        elif p == "/redirect":
            self.head_lines(302, [("Location", q["to"]), ("Content-Length", "0")])
        elif p == "/loop":
            self.head_lines(302, [("Location", "/loop"), ("Content-Length", "0")])
        elif p == "/echo-headers":
            body = str(self.headers).encode("latin-1")
            self.head_lines(200, [("Content-Length", str(len(body))), ("Content-Type", "text/plain")])
            self.wfile.write(body)
        elif p.startswith("/truncated/"):
            body = self.file_bytes(p[len("/truncated/"):])
            self.head_lines(200, [("Content-Length", str(len(body)))])
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
        elif p.startswith("/truncated-chunked/") or p.startswith("/chunked/"):
            whole = p.startswith("/chunked/")
            body = self.file_bytes(p.split("/", 2)[2])
            self.head_lines(200, [("Transfer-Encoding", "chunked")])
            part = body if whole else body[: len(body) // 2]
            for i in range(0, len(part), 1000):
                piece = part[i : i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if whole:
                self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        elif p.startswith("/stall/"):
            body = self.file_bytes(p[len("/stall/"):])
            self.head_lines(200, [("Content-Length", str(len(body)))])
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif p == "/silent":
            time.sleep(30)
            self.close_connection = True
        elif "Range" in self.headers and os.path.isfile(os.path.join(ROOT, p.lstrip("/"))):
            body = self.file_bytes(p)
            first, last = self.headers["Range"].split("=", 1)[1].split("-")
            first, last = int(first), min(int(last), len(body) - 1)
            part = body[first : last + 1]
            self.head_lines(206, [("Content-Length", str(len(part))),
                                  ("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))])
            self.wfile.write(part)
        else:
            super().do_GET()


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
