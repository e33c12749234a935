#!/usr/bin/env python3
"""Serves the files of a directory (argv[1]) on loopback, as a device's web
pages; query strings are ignored. Prints its port, then serves until its
standard input closes. The files are read at each request, so a test may
change them between requests."""
import functools
import os
import sys
from http.server import SimpleHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import serve  # noqa: E402


class Pages(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    serve(functools.partial(Pages, directory=sys.argv[1]))
