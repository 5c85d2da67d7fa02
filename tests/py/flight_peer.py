"""The Node Flight server of tests/peers, driven from the tests.

It decodes every DoPut with apache-arrow (an Arrow implementation independent
of ours) and reports the schema and values back, one record per call.

Beside it, what the upload tests and benchmarks watch on the client's side:
the lines the upload prints (Lines) and the process's memory (rss_mib)."""
import base64
import contextlib
import json
import os
import subprocess
import threading
import time

PEERS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers")


class FlightPeer:
    def __init__(self, tls=None, port=0):
        """tls: (certificate file, key file) to speak TLS with; port: the port
        to listen on (0: any free one)."""
        args = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        args += ["--port", str(port)]
        self.proc = subprocess.Popen(
            ["node", os.path.join(PEERS, "flight_server.mjs")] + args,
            cwd=PEERS,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        first = json.loads(self.proc.stdout.readline())
        assert first["event"] == "listening", first
        self.port = first["port"]
        self.location = "grpc://127.0.0.1:%d" % self.port
        self.puts = []
        self._last_before_reset = 0
        self._events = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            with self._cv:
                if event["event"] != "put":
                    self._events.append(event)
                elif event["id"] > self._last_before_reset:
                    self.puts.append(event)
                self._cv.notify_all()

    def _command(self, obj):
        with self._cv:
            seen = len(self._events)
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        with self._cv:
            assert self._cv.wait_for(lambda: len(self._events) > seen, timeout=10), "flight peer did not answer"
            return self._events[seen]

    def set(self, delay_ms=0, error=None, discard=False, brief=False):
        """Behaviour for the next calls: answer late, fail with a gRPC status, only
        count, or report binary values by their length alone."""
        self._command({"delay_ms": delay_ms, "error": error, "discard": discard, "brief": brief})

    def stats(self):
        return self._command({"stats": True})

    def reset(self):
        """Back to plain answers, forgetting the calls so far. A call begun
        before the reset (one held back by a delay, say) is not reported
        after it, into the next test's calls."""
        ack = self._command({"delay_ms": 0, "error": None, "discard": False, "brief": False})
        with self._cv:
            self._last_before_reset = ack["last_id"]
            self.puts.clear()

    def wait_puts(self, n, timeout=20):
        with self._cv:
            assert self._cv.wait_for(lambda: len(self.puts) >= n, timeout=timeout), (
                "flight peer got %d of %d calls" % (len(self.puts), n))
            return list(self.puts)

    def signal(self, sig):
        """Sends the server process a signal (SIGSTOP, SIGCONT, SIGKILL, ...)."""
        self.proc.send_signal(sig)

    def kill(self):
        """Ends the server at once, as a crash would; its port is free afterwards."""
        self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Lines(contextlib.redirect_stdout):
    """Stands in for sys.stdout within a with-block (pytest puts its own
    capture back between the phases of a test, so not in a fixture): the
    upload's lines, with the time each came."""

    def __init__(self):
        super().__init__(self)
        self.lines = []
        self.lock = threading.Lock()

    def write(self, text):
        now = time.monotonic()
        with self.lock:
            self.lines += [(now, line) for line in text.splitlines() if line]
        return len(text)

    def flush(self):
        pass

    def starting(self, prefix):
        with self.lock:
            return [(t, line) for t, line in self.lines if line.startswith(prefix)]


def rss_mib():
    """The resident memory of this process, MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS")


def values(put):
    """The one row of a reported call as {column: value}, binary values as bytes."""
    assert put["num_rows"] == 1, put
    row = {}
    for name, vals in put["values"].items():
        v = vals[0]
        if isinstance(v, dict) and "base64" in v:
            v = base64.b64decode(v["base64"])
        row[name] = v
    return row
