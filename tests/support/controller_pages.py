#!/usr/bin/env python3
"""Stand-in controllers for discovery tests, meant to run inside a peer
network namespace. Arguments:
  <address>=<directory>  serves the directory on <address>:80 as the pages of
                         one device (query strings are ignored)
  silent=<address>       accepts connections on <address>:80 and never
                         answers; writes "accepted" and "closed" lines to
                         the event file
  events=<file>          where the silent listener writes its events
  netns=<name>           (first) runs the rest inside that network namespace
Prints 80 (the port) once serving, then serves until standard input
closes."""
import functools
import os
import socket
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Pages(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def event(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def silent(address, events):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, 80))
    server.listen(16)

    def hold(conn):
        event(events, "accepted")
        while conn.recv(4096):
            pass
        event(events, "closed")

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=hold, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("netns="):
        name = sys.argv[1][len("netns="):]
        os.execvp("ip", ["ip", "netns", "exec", name, sys.executable, __file__] + sys.argv[2:])
    events = "/dev/null"
    for arg in sys.argv[1:]:
        if arg.startswith("events="):
            events = arg[len("events="):]
    for arg in sys.argv[1:]:
        name, value = arg.split("=", 1)
        if name == "events":
            continue
        if name == "silent":
            silent(value, events)
            continue
        server = ThreadingHTTPServer((name, 80), functools.partial(Pages, directory=value))
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(80, flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
