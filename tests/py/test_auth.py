"""The browser login: the callback server on the loopback address, as a browser,
the front end and the terminal see it."""
import errno
import http.server
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse
import webbrowser

import pytest

from conftest import free_port, python_env, run_python, write_browser

pytestmark = pytest.mark.portable

import rich.console
import rich.status

import korvane.auth as auth

SUCCESS_PAGE = (
    "\n"
    + " " * 16 + '<html><body style="font-family: sans-serif; text-align: center; padding: 50px;">\n'
    + " " * 20 + "<h1>\u2705 Authentication Successful!</h1>\n"
    + " " * 20 + "<p>Redirecting to orvex...</p>\n"
    + " " * 20 + "<script>window.location.href = '{redirect}';</script>\n"
    + " " * 16 + "</body></html>\n"
    + " " * 16
)

ANSI = re.compile(r"\x1b\][^\x1b]*\x1b\\|\x1b\[[0-?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]")


def port_is_free(port):
    """Whether a server could listen on the port now (a connection of the old
    one may linger in TIME_WAIT, as with every server that closes first)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def raw_request(port, data, timeout=10):
    """Sends raw bytes; returns (status, reason, headers, body) of the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    _, code, reason = lines[0].split(" ", 2)
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(code), reason, headers, body


def get(port, target, method="GET"):
    return raw_request(port, ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (method, target)).encode("latin-1"))


class RecordingConsole(rich.console.Console):
    """A real rich console writing to memory that also records the status display's life."""

    def __init__(self):
        super().__init__(file=io.StringIO(), width=400, force_terminal=True, color_system="truecolor")
        self.events = []

    def status(self, status, **kwargs):
        events = self.events
        events.append(("open", status, kwargs.get("spinner")))

        class Status(rich.status.Status):
            def update(self, status=None, **kw):
                events.append(("update", status))
                super().update(status, **kw)

            def stop(self):
                events.append(("stop",))
                super().stop()

        return Status(status, console=self, **kwargs)

    def raw(self):
        return self.file.getvalue()

    def text(self):
        return ANSI.sub("", self.raw())


class Login:
    """One authenticate_with_browser call on a thread of its own."""

    def __init__(self, frontend_url, port, **kwargs):
        self.port = port
        self.result = self.error = None
        args = (frontend_url, port) if frontend_url is not None else ()

        def run():
            try:
                self.result = auth.authenticate_with_browser(*args)
            except BaseException as e:  # noqa: B902 - handed to the test
                self.error = e

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def wait(self, timeout=15):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the login did not end"
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def env(monkeypatch):
    """The login with a recording console and a browser opener that records the
    address and runs the test's browser action, if any."""
    console = RecordingConsole()
    monkeypatch.setattr(auth, "console", console)
    state = {"opened": [], "browser": None}

    def fake_open(url, *args, **kwargs):
        state["opened"].append(url)
        if state["browser"] is not None:
            state["browser"](url)
        return True

    monkeypatch.setattr(webbrowser, "open", fake_open)
    ns = type("Env", (), {})()
    ns.console = console
    ns.opened = state["opened"]
    ns.port = free_port()

    def start(browser=None, frontend_url="http://127.0.0.1:9", port=None):
        state["browser"] = browser
        return Login(frontend_url, ns.port if port is None else port)

    ns.start = start
    ns.wait_open = lambda timeout=10: _wait_for(lambda: ns.opened, timeout)
    yield ns


def _wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting")


def send_when_open(port, target):
    """A browser action: sends the request as soon as the login opens the
    browser (the connection waits in the backlog) and reads the reply on a thread."""
    replies = []

    def browser(url):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode("latin-1"))

        def read():
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            replies.append(data)

        threading.Thread(target=read, daemon=True).start()

    return browser, replies


# --- the callback requests ---------------------------------------------------

REFUSED = [
    # (method, target, status, reason)
    ("GET", "/", 404, "Not Found"),
    ("GET", "/other?username=x", 404, "Not Found"),
    ("GET", "/Callback?username=x", 404, "Not Found"),
    ("GET", "http://127.0.0.1/callback?username=x", 404, "Not Found"),
    ("GET", "/callback", 400, "Missing username"),
    ("GET", "/callback?", 400, "Missing username"),
    ("GET", "/callback?username=", 400, "Missing username"),
    ("GET", "/callback?username", 400, "Missing username"),
    ("GET", "/callback?user=x&name=y", 400, "Missing username"),
    ("GET", "/callback?username=&username=", 400, "Missing username"),
    ("GET", "/callback#username=x", 400, "Missing username"),
    ("POST", "/callback?username=x", 501, "Unsupported method"),
    ("HEAD", "/callback?username=x", 501, "Unsupported method"),
]


def test_refused_requests_store_nothing_and_the_wait_goes_on(env):
    login = env.start()
    env.wait_open()
    for method, target, status, reason in REFUSED:
        code, got_reason, _, body = get(env.port, target, method)
        assert (code, got_reason) == (status, reason), target
        assert reason.encode() in body
        assert auth.SimpleCallbackHandler.received_username is None
        assert login.thread.is_alive()
    # Malformed requests get the server's own error reply.
    assert raw_request(env.port, b"GET /callback?username=x\r\n\r\n")[0] == 400
    assert raw_request(env.port, b"GET /" + b"a" * 70000 + b" HTTP/1.0\r\n\r\n")[0] == 431
    assert login.thread.is_alive()
    # The callback path is a plain prefix; the first value wins.
    code, _, headers, body = get(env.port, "/callbackXYZ?username=first&username=second")
    assert code == 200
    assert login.wait() == "first"


DECODING = [
    # (query, user name)
    ("username=ann", "ann"),
    ("username=a+b", "a b"),
    ("username=%20", " "),
    ("username=+", " "),
    ("username=++x%09", "  x\t"),
    ("x=1&username=%C3%A9l%C3%A8ve&y", "\u00e9l\u00e8ve"),
    ("username=%FFok%C3", "\ufffdok\ufffd"),
    ("username=%E2%82(", "\ufffd("),
    ("username=&username=late", "late"),
    ("username=a%26b%3Dc=d#frag", "a&b=c=d"),
    ("username=100%zz%4", "100%zz%4"),
    ("user%6Eame=escaped+key", "escaped key"),
    ("username=%5B%2Fred%5D", "[/red]"),
]


@pytest.mark.parametrize("query,name", DECODING)
def test_callback_decodes_the_user_name(env, query, name):
    # An independent decoder agrees on these (all ASCII on the wire).
    assert urllib.parse.parse_qs(urllib.parse.urlsplit("/callback?" + query).query)["username"][0] == name
    login = env.start()
    env.wait_open()
    code, reason, headers, body = get(env.port, "/callback?" + query)
    assert login.wait() == name
    assert (code, reason) == (200, "OK")
    assert headers["Content-type"] == "text/html; charset=utf-8"
    assert "Content-Length" not in headers
    assert body.decode("utf-8") == SUCCESS_PAGE.format(redirect="http://127.0.0.1:9/orvex")


def test_after_the_login_the_port_is_closed(env):
    browser, replies = send_when_open(env.port, "/callback?username=ann")
    assert env.start(browser).wait() == "ann"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", env.port), timeout=5)
    assert port_is_free(env.port)
    _wait_for(lambda: replies, 5)
    assert replies[0].startswith(b"HTTP/1.0 200 OK\r\n")


def test_callback_server_listens_on_loopback_only(env):
    try:
        probe = socket.socket()
        probe.bind(("10.99.0.1", 0))
        probe.close()
    except OSError:
        pytest.skip("no second local address (not inside the test network namespace)")
    login = env.start()
    env.wait_open()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("10.99.0.1", env.port), timeout=5)
    get(env.port, "/callback?username=ann")
    assert login.wait() == "ann"


# --- addresses, panel and messages ---------------------------------------------

ADDRESSES = [
    # (frontend_url, expected front end base)
    ("http://fe.test", "http://fe.test"),
    ("http://fe.test///", "http://fe.test"),
    ("https://fe.test/base/", "https://fe.test/base"),
    ("http://[::1]:8787/", "http://[::1]:8787"),
    ("http://fe.test/[bold]x[/bold]/", "http://fe.test/[bold]x[/bold]"),
]


@pytest.mark.parametrize("frontend_url,base", ADDRESSES)
def test_login_page_address_panel_and_result_line(env, frontend_url, base):
    browser, _ = send_when_open(env.port, "/callback?username=%5B%2Fcyan%5D%5Bred%5Dx%1B%5B2J")
    login = env.start(browser, frontend_url=frontend_url)
    name = login.wait()
    assert name == "[/cyan][red]x\x1b[2J"
    callback = "http://127.0.0.1:%d/callback" % env.port
    auth_url = base + "/api/auth/orvex-login?redirect_uri=" + callback
    assert env.opened == [auth_url]
    assert auth.SimpleCallbackHandler.redirect_url == base + "/orvex"
    assert auth.SimpleCallbackHandler.received_username == name

    text = env.console.text()
    lines = [line.strip("│ ").rstrip() for line in text.splitlines()]
    panel = lines.index("Opening browser for authentication...")
    assert "Authentication Required" in lines[panel - 1]
    assert lines[panel + 1:panel + 4] == ["", "If browser doesn't open, visit:", auth_url]
    assert text.startswith("\n")
    # The address is a terminal hyperlink to itself.
    assert "\x1b]8;id=" in env.console.raw() and (";" + auth_url + "\x1b\\") in env.console.raw()
    # The name is shown as text: markup characters as they are, controls escaped.
    assert "Authenticated as: [/cyan][red]x\\x1b[2J\n\n" in text
    assert "\x1b[2J" not in env.console.raw().split("Authenticated as:")[1]


def test_default_addresses(env):
    env.port = 8765
    if not port_is_free(8765):
        pytest.skip("port 8765 is taken on this machine")
    browser, _ = send_when_open(8765, "/callback?username=ann")
    login = env.start(browser, frontend_url=None)
    assert login.wait() == "ann"
    assert env.opened == ["http://127.0.0.1:8787/api/auth/orvex-login?redirect_uri=http://127.0.0.1:8765/callback"]
    assert auth.SimpleCallbackHandler.redirect_url == "http://127.0.0.1:8787/orvex"


def test_status_display_counts_seconds_and_closes(env):
    browser, _ = send_when_open(env.port, "/callback?username=ann")
    assert env.start(browser).wait() == "ann"
    assert env.console.events == [
        ("open", "Waiting for authentication...", "dots"),
        ("update", "Waiting for authentication... (0s)"),
        ("stop",),
    ]


# --- time-out ------------------------------------------------------------------


def test_timeout_returns_default(env, monkeypatch):
    monkeypatch.setattr(auth, "_LOGIN_TIMEOUT", 1.5)
    auth.SimpleCallbackHandler.received_username = "stale"
    start = time.monotonic()
    result = env.start().wait()
    took = time.monotonic() - start
    assert result == "default"
    assert 1.5 < took < 6
    assert auth.SimpleCallbackHandler.received_username is None
    updates = [e[1] for e in env.console.events if e[0] == "update"]
    assert updates[:2] == ["Waiting for authentication... (1s)", "Waiting for authentication... (2s)"]
    assert env.console.events[-1] == ("stop",)
    assert "Authentication timeout" in env.console.text()
    assert "Authenticated as" not in env.console.text()
    assert port_is_free(env.port)


def test_callback_served_in_the_pass_that_crosses_the_limit_counts(env, monkeypatch):
    monkeypatch.setattr(auth, "_LOGIN_TIMEOUT", 0.0)
    browser, replies = send_when_open(env.port, "/callback?username=ann")
    assert env.start(browser).wait() == "ann"
    _wait_for(lambda: replies, 5)
    assert replies[0].startswith(b"HTTP/1.0 200 OK\r\n")
    assert "Authentication timeout" not in env.console.text()
    assert "Authenticated as: ann" in env.console.text()


@pytest.mark.parametrize("behaviour", ["silent", "dribbling"])
def test_stalled_client_is_dropped(env, monkeypatch, behaviour):
    """A client that sends nothing, or sends too slowly, neither holds up a
    good callback behind it nor the time-out."""
    monkeypatch.setattr(auth, "_REQUEST_DEADLINE", 0.5)
    monkeypatch.setattr(auth, "_LOGIN_TIMEOUT", 1.0)
    stop = threading.Event()
    stalled = []

    def browser(url):
        s = socket.create_connection(("127.0.0.1", env.port), timeout=10)
        stalled.append(s)
        if behaviour == "dribbling":
            def dribble():
                try:
                    for ch in b"GET /callback?username=slow HTTP/1.0\r\n\r\n":
                        if stop.wait(0.2):
                            return
                        s.send(bytes([ch]))
                except OSError:
                    pass
            threading.Thread(target=dribble, daemon=True).start()

    start = time.monotonic()
    login = env.start(browser)
    env.wait_open()
    if behaviour == "silent":
        # a good callback waiting behind the silent client is served after it
        get(env.port, "/callback?username=ann")
        assert login.wait() == "ann"
    else:
        assert login.wait() == "default"
    stop.set()
    assert time.monotonic() - start < 4
    stalled[0].settimeout(5)
    try:
        assert stalled[0].recv(100) == b""  # dropped unanswered
    except ConnectionResetError:
        pass
    stalled[0].close()


# --- failures ------------------------------------------------------------------


def test_port_in_use_fails_before_anything_is_shown(env):
    holder = socket.socket()
    holder.bind(("127.0.0.1", env.port))
    holder.listen()
    auth.SimpleCallbackHandler.received_username = "stale"
    try:
        with pytest.raises(OSError) as info:
            env.start(frontend_url="http://fe.test/").wait()
    finally:
        holder.close()
    assert info.value.errno == errno.EADDRINUSE
    assert env.opened == []
    assert env.console.raw() == ""
    assert auth.SimpleCallbackHandler.received_username is None
    assert auth.SimpleCallbackHandler.redirect_url == "http://fe.test/orvex"


@pytest.mark.parametrize("port,error", [(-1, OverflowError), (65536, OverflowError), ("8765", TypeError)])
def test_unusable_port_argument(env, port, error):
    with pytest.raises(error):
        auth.authenticate_with_browser("http://fe.test", port)
    assert env.opened == []


INTERRUPTED = r"""
import socket, sys, threading, time, webbrowser
import korvane.auth as auth
port, stall = int(sys.argv[1]), sys.argv[2] == "stall"
keep = []
def opened(url):
    if stall:
        keep.append(socket.create_connection(("127.0.0.1", port)))
    print("OPENED", flush=True)
    return True
webbrowser.open = opened
try:
    auth.authenticate_with_browser("http://127.0.0.1:9", port)
except KeyboardInterrupt:
    print("INTERRUPTED", time.monotonic(), flush=True)
    # a status display left open keeps its refresh thread running
    spinners = [t for t in threading.enumerate() if type(t).__name__ == "_RefreshThread"]
    for t in spinners:
        t.join(2)
    spinners = [t for t in spinners if t.is_alive()]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    print("RELEASED", len(spinners), flush=True)
"""


@pytest.mark.parametrize("stall", ["idle", "stall"])
def test_ctrl_c_interrupts_the_wait(stall):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(port), stall], env=python_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.startswith("OPENED"):
                break
        time.sleep(0.3)  # well inside the wait
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        assert line.startswith("INTERRUPTED"), line + proc.stderr.read()
        latency = float(line.split()[1]) - sent
        assert latency < 2.0, latency  # a hang, not a measurement: the poll is every 50 ms
        assert proc.stdout.readline().split() == ["RELEASED", "0"]
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("stall", ["idle", "stall"])
def test_login_wait_looks_for_ctrl_c_every_tenth_of_a_second(env, monkeypatch, stall):
    """Signal handlers run within the wake-up rule while the login waits for
    its callback (also with a client that connected and sends nothing), and
    the KeyboardInterrupt one raises ends the login and frees the port."""
    from conftest import assert_wakes_in_time, wake_delays
    keep = []

    def opened(url, *args, **kwargs):
        if stall == "stall":
            keep.append(socket.create_connection(("127.0.0.1", env.port)))
        return True

    monkeypatch.setattr(webbrowser, "open", opened)
    try:
        delays, interrupted = wake_delays(lambda: auth.authenticate_with_browser("http://127.0.0.1:9", env.port))
    finally:
        for conn in keep:
            conn.close()
    assert_wakes_in_time(delays, interrupted)
    _wait_for(lambda: port_is_free(env.port), 5)


# --- round trip through a real HTTP client -------------------------------------


class FrontEnd:
    """The front end's login page: logs the user in at once and sends the
    browser to its redirect_uri with the user name."""

    def __init__(self, username):
        self.hits = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits.append(self.path)
                if self.path.startswith("/api/auth/orvex-login?"):
                    target = self.path.split("redirect_uri=", 1)[1]
                    self.send_response(302)
                    self.send_header("Location", target + "?username=" + urllib.parse.quote(username))
                    self.end_headers()
                else:
                    body = b"<html><body>front end</body></html>"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


BROWSER = """
# A browser: opens the address and follows redirects.
import urllib.request
out = os.environ["BROWSER_OUT"]
try:
    with urllib.request.urlopen(sys.argv[1], timeout=20) as reply:
        data = reply.geturl().encode() + b"\\n" + reply.read()
except Exception as e:
    data = b"ERROR " + repr(e).encode()
with open(out + ".tmp", "wb") as f:
    f.write(data)
os.rename(out + ".tmp", out)
"""

LOGIN = """
import json, korvane
from korvane import config
name = korvane.authenticate_with_browser(config.LUMARA_URL, {port})
print("RESULT " + json.dumps(name))
"""


@pytest.mark.parametrize("username", ["ann", "Zo\u00eb \u00dcnal", "[/red] o'brien"])
def test_round_trip_through_a_real_http_client(tmp_path, username):
    front = FrontEnd(username)
    try:
        script = tmp_path / "browser"
        write_browser(script, BROWSER)
        out = tmp_path / "page"
        port = free_port()
        env = python_env({"BROWSER": str(script), "BROWSER_OUT": str(out), "LUMARA_URL": front.url + "/"})
        proc = run_python(LOGIN.format(port=port), env=env, timeout=60)
        result = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
        assert result and json.loads(result[0][7:]) == username, proc.stdout + proc.stderr
        assert "Authenticated as: " + username in proc.stdout
        _wait_for(out.exists, 20)
        final_url, _, page = out.read_bytes().partition(b"\n")
        assert not final_url.startswith(b"ERROR"), final_url
        assert final_url.decode() == "http://127.0.0.1:%d/callback?username=%s" % (port, urllib.parse.quote(username))
        assert page.decode("utf-8") == SUCCESS_PAGE.format(redirect=front.url + "/orvex")
        # The callback address reached the front end as it stands, not percent-encoded.
        assert front.hits[0] == "/api/auth/orvex-login?redirect_uri=http://127.0.0.1:%d/callback" % port
    finally:
        front.close()


def test_round_trip_through_chromium(tmp_path):
    """A real browser: login page, redirect, success page and its script that
    sends the browser on to the front end's "/orvex" page."""
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        pytest.skip("chromium is not installed")
    front = FrontEnd("ann")
    pidfile = tmp_path / "pid"
    script = tmp_path / "browser"
    script.write_text(textwrap.dedent("""\
        #!/bin/sh
        setsid {chromium} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \\
          --disable-background-networking --disable-component-update --disable-sync \\
          --user-data-dir={profile} "$1" >/dev/null 2>&1 &
        echo $! > {pidfile}
        """).format(chromium=chromium, profile=tmp_path / "profile", pidfile=pidfile))
    script.chmod(0o755)
    port = free_port()
    try:
        env = python_env({"BROWSER": str(script), "LUMARA_URL": front.url})
        proc = run_python(LOGIN.format(port=port), env=env, timeout=90)
        assert 'RESULT "ann"' in proc.stdout, proc.stdout + proc.stderr
        _wait_for(lambda: "/orvex" in front.hits, 30)
    finally:
        if pidfile.exists():
            try:
                os.killpg(int(pidfile.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        front.close()
