#!/usr/bin/env python3
"""A small HTTP peer for the client tests, on loopback only.

Prints the port it listens on, then serves until its standard input closes.
  /status/<code>  answers with that status and the body "status <code>"
  /type/<type>    answers "typed" with that content type (e.g. /type/text/csv)
  /sleep/<s>      answers "slept" after s seconds
  /remembered     the echo of the last request to a path under /remember/
  /endless        200, then bytes without end until the client goes away
  /auth           401 with a Basic challenge unless the request carries
                  credentials, then like any other path
  anything else   echoes the request as JSON: method, path, headers
                  (lower-case names), body
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


REMEMBERED = {}


class QuietHandler(BaseHTTPRequestHandler):
    """Keep-alive HTTP/1.1 without a request log; the base of every peer."""

    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; without this the second waits
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _send(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Handler(QuietHandler):
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        body = self._body()
        if self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
            self._send(code, ("status %d" % code).encode())
            return
        if self.path.startswith("/sleep/"):
            time.sleep(float(self.path[len("/sleep/"):]))
            self._send(200, b"slept")
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = b"9" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            return
        if self.path == "/remembered":
            self._send(200, REMEMBERED.get("last", "").encode())
            return
        if self.path.startswith("/type/"):
            self._send(200, b"typed", [("Content-Type", self.path[len("/type/"):])])
            return
        if self.path.startswith("/auth") and "Authorization" not in self.headers:
            self._send(401, b"denied", [("WWW-Authenticate", 'Basic realm="zuv"')])
            return
        echo = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        if self.path.startswith("/remember/"):
            REMEMBERED["last"] = json.dumps(echo)
        self._send(200, json.dumps(echo).encode())

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def serve(handler):
    """Prints the loopback port, then serves until standard input closes."""
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
