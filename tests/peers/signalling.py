"""A stand-in for the hosted signalling service, on loopback.

It keeps offers, answers and ICE candidates per user id, records every
request, and serves the operator page (operator.html) so the page can reach it
from its own origin. Tests can script replies: the offer status, and canned
replies for the robot's candidate polls.
"""

import json
import os
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))


class Signalling:
    def __init__(self):
        self.lock = threading.Condition()
        self.requests = []  # (method, raw path, parsed JSON body or None)
        self.times = []  # time.time() of each request, beside `requests`
        self.offers = {}  # user id -> offer body
        self.answers = {}  # user id -> answer body
        self.robot_candidates = {}  # user id -> [body]
        self.browser_candidates = {}  # user id -> [entry]
        self.offer_status = 200
        self.answer_reply = None  # when set: (status, body text) for every answer poll
        self.candidate_replies = []  # canned (status, body text) for the robot's candidate polls, in order
        self.session_replies = {}  # path -> (status, body text, delay seconds) for the "/sessions/..." calls
        # When set, a new offer from the robot starts the user's exchange afresh
        # (the previous answer and candidates are dropped), as for a robot that
        # serves one browser session after another.
        self.fresh_offers = False
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _handler(self))
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    def wait_for(self, predicate, timeout=20):
        """Waits until predicate() (called under the lock) is true; returns its value."""
        with self.lock:
            ok = self.lock.wait_for(predicate, timeout)
            if not ok:
                raise AssertionError("signalling: condition not met in %ss" % timeout)
            return ok

    def paths(self, prefix=""):
        with self.lock:
            return [p for (m, p, b) in self.requests if p.startswith(prefix)]


def _handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _target(self):
            # The request target as sent (http.server folds leading slashes in self.path).
            parts = self.requestline.split()
            return parts[1] if len(parts) >= 2 else self.path

        def _reply(self, status, body="", content_type="application/json"):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _json(self, status, obj):
            self._reply(status, json.dumps(obj))

        def do_GET(self):
            # A base URL ending in "/" gives paths with two leading slashes.
            url = urllib.parse.urlsplit("/" + self.path.lstrip("/"))
            q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            user = q.get("userId", [""])[0]
            with service.lock:
                service.times.append(time.time())
                service.requests.append(("GET", self._target(), None))
                service.lock.notify_all()
                if url.path == "/operator.html":
                    with open(os.path.join(HERE, "operator.html"), "rb") as f:
                        return self._reply(200, f.read(), "text/html")
                if url.path == "/webrtc/offer":  # the page fetches the robot's offer
                    offer = service.offers.get(user)
                    return self._json(200, offer) if offer else self._json(404, {})
                if url.path == "/webrtc/answer":
                    if service.answer_reply is not None:
                        status, text = service.answer_reply
                        return self._reply(status, text)
                    answer = service.answers.get(user)
                    return self._json(200, answer) if answer else self._json(404, {"error": "no answer"})
                if url.path == "/webrtc/ice":
                    since = q.get("since", ["0"])[0]
                    since = int(since) if since.isdigit() else 0
                    if q.get("receiver", [""])[0] == "robot":
                        if service.candidate_replies:
                            status, text = service.candidate_replies.pop(0)
                            return self._reply(status, text)
                        cands = service.browser_candidates.get(user, [])
                    else:
                        cands = service.robot_candidates.get(user, [])
                    return self._json(200, {"candidates": cands[since:], "nextSince": len(cands)})
            self._json(404, {})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = None
            url = urllib.parse.urlsplit("/" + self.path.lstrip("/"))
            with service.lock:
                service.times.append(time.time())
                service.requests.append(("POST", self._target(), body))
                service.lock.notify_all()
                if url.path == "/webrtc/offer":
                    if service.offer_status == 200:
                        service.offers[body["userId"]] = body
                        if service.fresh_offers:
                            for table in (service.answers, service.robot_candidates, service.browser_candidates):
                                table.pop(body["userId"], None)
                    return self._json(service.offer_status, {"ok": service.offer_status == 200})
                if url.path == "/webrtc/answer":  # from the page
                    service.answers[body["userId"]] = {"sdp": body["sdp"], "type": body.get("type", "answer")}
                    return self._json(200, {"ok": True})
                if url.path == "/webrtc/ice":
                    if body.get("sender") == "robot":
                        service.robot_candidates.setdefault(body["userId"], []).append(body)
                    else:
                        entry = {k: body.get(k) for k in ("candidate", "sdpMid", "sdpMLineIndex")}
                        service.browser_candidates.setdefault(body["userId"], []).append(entry)
                    return self._json(200, {"ok": True})
                if url.path.startswith("/sessions/"):
                    status, text, delay = service.session_replies.get(url.path, (200, '{"ok": true}', 0))
                    session_reply = (status, text, delay)
                else:
                    session_reply = None
            if session_reply is not None:
                # Answered outside the lock, so that a slow reply holds up nothing else.
                status, text, delay = session_reply
                if delay:
                    time.sleep(delay)
                return self._reply(status, text)
            self._json(404, {})

    return Handler
