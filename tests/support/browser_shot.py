#!/usr/bin/env python3
"""Opens a page in headless Chromium, waits until a condition holds in the
page and saves a screenshot of the viewport:

    browser_shot.py URL OUT.png WIDTH HEIGHT CONDITION [SECONDS]

CONDITION is a JavaScript expression, tried every 50 ms up to SECONDS
(default 30). The browser is driven over the DevTools protocol on a pipe
(descriptors 3 and 4 of the browser), with a fresh profile that is removed
afterwards. Exit status 0 with the screenshot written, 2 when the condition
never held (the screenshot is still written), 1 on other failures.
"""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--force-color-profile=srgb", "--hide-scrollbars", "--remote-debugging-pipe",
]


class Browser:
    def __init__(self, profile):
        to_child, self.out = os.pipe()
        self.inp, from_child = os.pipe()
        # Descriptors 3 and 4 of the browser are its ends of the pipes. Copies
        # above 10 go there, so that neither is overwritten by the other; the
        # originals stay open until the start, so that nothing else takes 3.
        low = (to_child, from_child)
        to_child, from_child = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in low]

        def ends():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)
        self.proc = subprocess.Popen(["chromium"] + FLAGS + ["--user-data-dir=" + profile, "about:blank"],
                                     preexec_fn=ends, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for fd in low + (to_child, from_child):
            os.close(fd)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise RuntimeError("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            data = os.read(self.inp, 1 << 20)
            if not data:
                raise RuntimeError("the browser went away")
            self.buffer += data

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    if len(sys.argv) not in (6, 7):
        sys.stderr.write(__doc__)
        return 1
    url, out, width, height, condition = sys.argv[1:6]
    seconds = float(sys.argv[6]) if len(sys.argv) == 7 else 30.0
    profile = tempfile.mkdtemp(prefix="zuv-browser-")
    browser = Browser(profile)
    try:
        page = [t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page"][0]
        session = browser.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        browser.call("Page.enable", session=session)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": int(width), "height": int(height), "deviceScaleFactor": 1, "mobile": False},
                     session=session)
        browser.call("Page.navigate", {"url": url}, session=session)
        wait = """new Promise((resolve) => {
            const end = Date.now() + %d;
            const check = () => {
                let ok = false;
                try { ok = Boolean(%s); } catch (e) {}
                if (ok || Date.now() > end) resolve(ok); else setTimeout(check, 50);
            };
            check();
        })""" % (int(seconds * 1000), condition)
        result = browser.call("Runtime.evaluate", {"expression": wait, "awaitPromise": True,
                                                   "returnByValue": True}, session=session)
        held = result.get("result", {}).get("value") is True
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=session)
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return 0 if held else 2
    except (RuntimeError, OSError, KeyError, IndexError) as e:
        sys.stderr.write("browser_shot: %s\n" % e)
        return 1
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
