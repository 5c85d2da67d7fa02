"""Python side of the Chromium drivers (browser.mjs, or another script that
speaks the same JSON lines): one headless Chromium, pages driven by JS."""

import json
import os
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, start_timeout=60, script="browser.mjs"):
        self._proc = subprocess.Popen(
            ["node", os.path.join(HERE, script)],
            cwd=HERE,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._replies = {}
        self._ready = False
        self._next = 1
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        with self._cond:
            if not self._cond.wait_for(lambda: self._ready or self._proc.poll() is not None, start_timeout):
                raise BrowserError("browser did not start")
            if not self._ready:
                raise BrowserError("browser failed: " + "".join(self._stderr))

    def _read(self):
        for line in self._proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                if msg.get("ready"):
                    self._ready = True
                elif "id" in msg:
                    self._replies[msg["id"]] = msg
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_err(self):
        for line in self._proc.stderr:
            self._stderr.append(line)

    def call(self, op, timeout=30, **fields):
        with self._cond:
            rid = self._next
            self._next += 1
        req = dict(fields, id=rid, op=op)
        self._proc.stdin.write(json.dumps(req) + "\n")
        self._proc.stdin.flush()
        with self._cond:
            if not self._cond.wait_for(lambda: rid in self._replies or self._proc.poll() is not None, timeout):
                raise BrowserError("browser: no reply to %s in %ss" % (op, timeout))
            if rid not in self._replies:
                raise BrowserError("browser exited: " + "".join(self._stderr[-20:]))
            msg = self._replies.pop(rid)
        if "error" in msg:
            raise BrowserError(msg["error"])
        return msg.get("result")

    def open(self, url):
        return Page(self, self.call("open", url=url))

    def close(self):
        try:
            self.call("quit", timeout=15)
        except Exception:
            pass
        try:
            self._proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()


class Page:
    def __init__(self, browser, page_id):
        self.browser = browser
        self.id = page_id

    def eval(self, expr, timeout=30):
        return self.browser.call("eval", timeout=timeout, page=self.id, expr=expr)

    def close(self):
        self.browser.call("close", page=self.id)
