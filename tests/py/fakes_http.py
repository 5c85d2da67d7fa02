"""A small HTTP service on loopback that records requests and answers as told."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeHttp:
    def __init__(self):
        self.requests = []  # dicts: time, method, path, headers, body (bytes), json
        self._replies = {}  # path -> (status, body bytes, delay seconds)
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client hung up while a request was awaited (after a reply over its limit)

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                try:
                    parsed = json.loads(body) if body else None
                except ValueError:
                    parsed = None
                # The request target as sent (http.server folds a leading "//").
                target = self.requestline.split(" ")[1]
                record = {"time": time.time(), "method": self.command, "path": target,
                          "headers": dict(self.headers), "body": body, "json": parsed}
                with fake._lock:
                    fake.requests.append(record)
                    status, reply, delay = fake._replies.get(target, (200, b"{}", 0))
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                try:
                    self.wfile.write(reply)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading (a reply over its limit): its side is what is tested

            do_GET = do_POST = _serve

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def reply(self, path, status=200, body=None, delay=0):
        """How to answer `path`: a status and a body (bytes, or any object sent as JSON)."""
        if body is None:
            body = b"{}"
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        with self._lock:
            self._replies[path] = (status, body, delay)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
