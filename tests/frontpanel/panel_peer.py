#!/usr/bin/env python3
"""HTTP stand-ins for the front panel's peers, on a fixed port.

  panel_peer.py <port> <directory>
Prints the port, then serves until standard input closes.
  GET /zuvd/status   the contents of <directory>/status (the daemon's status
                     document); when <directory>/delay holds a number, waits
                     that many seconds first; while <directory>/redirect
                     exists, answers 302 to /zuvd/status?hop=N+1 instead
                     (N from the request, 0 without), appending N as a
                     line to <directory>/hops
  every other request (GET, PUT, POST)
                     appends {"method", "path", "body", "port"} as one JSON
                     line to <directory>/requests, then answers:
    GET /zuvd/e131stats            <directory>/e131stats
    GET /api/playlists/playable    <directory>/playable
    anything else                  {"Status": "OK"}
                     (404 when the file named is missing)
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _file(self, name):
        try:
            with open(os.path.join(DIRECTORY, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def do_GET(self):
        if self.path.startswith("/zuvd/status") and self._file("redirect") is not None:
            hop = int(self.path.split("hop=", 1)[1]) if "hop=" in self.path else 0
            with open(os.path.join(DIRECTORY, "hops"), "a") as f:
                f.write("%d\n" % hop)
            self.send_response(302)
            self.send_header("Location", "/zuvd/status?hop=%d" % (hop + 1))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/zuvd/status":
            delay = self._file("delay")
            if delay:
                time.sleep(float(delay))
            body = self._file("status")
        else:
            self._log("GET")
            served = {"/zuvd/e131stats": "e131stats", "/api/playlists/playable": "playable"}
            name = served.get(self.path)
            body = self._file(name) if name else b'{"Status": "OK"}'
        if body is None:
            self._send(404, b"{}")
        else:
            self._send(200, body)

    def _log(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with open(os.path.join(DIRECTORY, "requests"), "a") as f:
            f.write(json.dumps({"method": method, "path": self.path, "body": body,
                                "port": PORT}) + "\n")

    def do_POST(self):
        self._log("POST")
        self._send(200, b'{"Status": "OK"}')

    def do_PUT(self):
        self._log("PUT")
        self._send(200, b'{"Status": "OK"}')


class Server(ThreadingHTTPServer):
    # The panel gives each request 50 ms: connections it gave up on wait in
    # the queue until accepted, and a full queue would drop the next ones
    # while a loaded machine holds this process back.
    request_queue_size = 128


def main():
    global DIRECTORY
    global PORT
    port = PORT = int(sys.argv[1])
    DIRECTORY = sys.argv[2]
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
