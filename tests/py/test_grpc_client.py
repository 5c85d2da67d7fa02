"""OrvexGrpcClient against an independent Arrow decoder (the Node Flight peer)
and a loopback HTTP service."""
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

np = pytest.importorskip("numpy")

from conftest import free_port, python_env
from flight_peer import FlightPeer, values

import korvane
from korvane import config
from korvane.grpc_client import OrvexGrpcClient


def image(h=48, w=64, rgb=(10, 20, 30)):
    img = np.empty((h, w, 3), np.uint8)
    img[...] = rgb
    return img


def camera_like(h=480, w=640, seed=0):
    """Smooth gradients with a little noise, as a camera sees."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 255 // w), (y * 255 // h), ((x + y) * 127 // (w + h))], axis=-1).astype(np.int16)
    img += rng.integers(-6, 7, size=img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8)


STATE = np.array([0.5, -1.25, 3.0], np.float32)

# Arrow's type names in the Node decoder's words.
DOUBLE, LIST, BOOL, UTF8, BINARY = "Float64", "List<Float64>", "Bool", "Utf8", "Binary"

COLUMN_CASES = [
    pytest.param(dict(observation={"state": STATE}, action=[]),
                 [("episode_end", BOOL), ("user_id", UTF8), ("state", LIST)], id="minimal"),
    pytest.param(dict(observation={"timestamp": 1.0, "observation.images.a": image(), "other": 5,
                                   "observation.images.b": image(), "state": STATE}, action=[1.0, 2.0]),
                 [("timestamp", DOUBLE), ("action", LIST), ("episode_end", BOOL), ("user_id", UTF8),
                  ("observation.images.a", BINARY), ("observation.images.b", BINARY), ("state", LIST)],
                 id="full"),
    pytest.param(dict(observation={"timestamp": 2.0, "observation.images.a": image(), "state": STATE},
                      action=[1.0], episode_end=True, fps=30, robot_type="so101_follower"),
                 [("timestamp", DOUBLE), ("action", LIST), ("episode_end", BOOL), ("user_id", UTF8),
                  ("fps", DOUBLE), ("robot_type", UTF8), ("observation.images.a", BINARY), ("state", LIST)],
                 id="episode-end"),
    pytest.param(dict(observation={"state": STATE}, action=[1.0], fps=30, robot_type="so101_follower"),
                 [("action", LIST), ("episode_end", BOOL), ("user_id", UTF8), ("state", LIST)],
                 id="rate-and-type-only-on-episode-end"),
    pytest.param(dict(observation={"state": STATE}, action=[], episode_end=True, fps=0, robot_type=""),
                 [("episode_end", BOOL), ("user_id", UTF8), ("fps", DOUBLE), ("robot_type", UTF8), ("state", LIST)],
                 id="zero-rate-empty-type"),
    pytest.param(dict(observation={"state": STATE}, action=(1.0, 2.0)),
                 [("episode_end", BOOL), ("user_id", UTF8), ("state", LIST)], id="tuple-action"),
    pytest.param(dict(observation={"state": STATE}, action=np.array([1.0, 2.0])),
                 [("episode_end", BOOL), ("user_id", UTF8), ("state", LIST)], id="array-action"),
    pytest.param(dict(observation={"cam.observation.images.side": image(), "observation.images.text": "not an array",
                                   "observation.images.none": None, "state": STATE}, action=[]),
                 [("episode_end", BOOL), ("user_id", UTF8), ("cam.observation.images.side", BINARY), ("state", LIST)],
                 id="image-keys"),
    pytest.param(dict(observation={"state": np.zeros(0, np.float32)}, action=[]),
                 [("episode_end", BOOL), ("user_id", UTF8), ("state", LIST)], id="empty-state"),
]


@pytest.mark.parametrize("frame,columns", COLUMN_CASES)
def test_record_columns(flight, make_client, frame, columns):
    client = make_client(flight.location, user_id="u-1")
    client.log_robot_data(**frame)
    client.wait_pending()
    [put] = flight.wait_puts(1)
    assert put["descriptor"] == {"type": "PATH", "path": ["robot_data"]}
    assert put["messages"] == 2 and not put["first_has_body"]
    assert put["num_rows"] == 1 and put["batches"] == 1
    assert [(f["name"], f["type"]) for f in put["fields"]] == columns
    for f in put["fields"]:
        assert f["nullable"] and f["metadata"] == {}
        if f["type"] == LIST:
            assert [(c["name"], c["type"], c["nullable"]) for c in f["children"]] == [("item", DOUBLE, True)]
    # The same record, built locally.
    if frame.get("episode_end") or "fps" not in frame:
        batch = client._observation_to_arrow(**frame)
        assert batch.column_names == [name for name, _ in columns]
        assert batch.num_rows == 1 and len(batch) == 1


def test_values_are_exact(flight, make_client):
    client = make_client(flight.location, user_id="usér ✓")
    state = np.array([0.1, 1 / 3, -7.0, 3.4e38], np.float32)
    obs = {"timestamp": 1712345678.123456, "observation.images.front": camera_like(48, 64),
           "state": state}
    action = [0.1, -2.5, 1e-300, 7]
    client.log_robot_data(obs, action, True, 29.97, "koch_follower")
    client.wait_pending()
    row = values(flight.wait_puts(1)[0])
    assert row["timestamp"] == 1712345678.123456
    assert row["action"] == [0.1, -2.5, 1e-300, 7.0]
    assert row["episode_end"] is True
    assert row["user_id"] == "usér ✓"
    assert row["fps"] == 29.97
    assert row["robot_type"] == "koch_follower"
    # float32 values widened exactly, not through their decimal text
    assert row["state"] == [float(v) for v in state]
    local = client._observation_to_arrow(obs, action, True, 29.97, "koch_follower").to_pydict()
    assert row["observation.images.front"] == local["observation.images.front"][0]
    assert local["state"] == [[float(v) for v in state]]
    assert local["user_id"] == ["usér ✓"]


@pytest.mark.parametrize("layout", ["packed", "strided-view", "crop"])
def test_red_image_decodes_red(flight, make_client, layout):
    from PIL import Image

    red = image(32, 40, (255, 0, 0))
    if layout == "strided-view":
        wide = np.zeros((32, 80, 3), np.uint8)
        wide[:, ::2] = (255, 0, 0)
        red = wide[:, ::2]
    elif layout == "crop":  # rows further apart than the width
        wide = np.zeros((32, 90, 3), np.uint8)
        wide[:, 10:50] = (255, 0, 0)
        red = wide[:, 10:50]
    client = make_client(flight.location)
    client.log_robot_data({"observation.images.cam": red, "state": STATE}, [])
    client.wait_pending()
    jpeg = values(flight.wait_puts(1)[0])["observation.images.cam"]
    assert jpeg[:2] == b"\xff\xd8"
    decoded = Image.open(io.BytesIO(jpeg))
    assert decoded.size == (40, 32)
    r, g, b = decoded.convert("RGB").getpixel((20, 16))
    assert r > 240 and g < 16 and b < 16, (r, g, b)


QUADRANTS = {"top-left": (230, 20, 20), "top-right": (20, 200, 40),
             "bottom-left": (30, 40, 220), "bottom-right": (240, 230, 30)}


def quadrant_image(h=60, w=100):
    """Four colours on a wide image: a channel swap, a mirror or a flip each shows."""
    img = np.empty((h, w, 3), np.uint8)
    img[:h // 2, :w // 2] = QUADRANTS["top-left"]
    img[:h // 2, w // 2:] = QUADRANTS["top-right"]
    img[h // 2:, :w // 2] = QUADRANTS["bottom-left"]
    img[h // 2:, w // 2:] = QUADRANTS["bottom-right"]
    return img


def test_uploaded_jpeg_keeps_colours_orientation_and_quality(flight, make_client):
    from PIL import Image, JpegImagePlugin

    original = quadrant_image()
    client = make_client(flight.location)
    client.log_robot_data({"observation.images.cam": original, "state": STATE}, [])
    client.wait_pending()
    jpeg = values(flight.wait_puts(1)[0])["observation.images.cam"]
    decoded = Image.open(io.BytesIO(jpeg))
    assert decoded.format == "JPEG" and decoded.mode == "RGB"
    assert decoded.size == (100, 60)
    pixels = np.asarray(decoded.convert("RGB"), np.int16)
    h, w = original.shape[:2]
    inner = {"top-left": (slice(4, h // 2 - 4), slice(4, w // 2 - 8)),
             "top-right": (slice(4, h // 2 - 4), slice(w // 2 + 8, w - 4)),
             "bottom-left": (slice(h // 2 + 4, h - 4), slice(4, w // 2 - 8)),
             "bottom-right": (slice(h // 2 + 4, h - 4), slice(w // 2 + 8, w - 4))}
    for name, (rows, cols) in inner.items():
        error = np.abs(pixels[rows, cols] - np.array(QUADRANTS[name], np.int16)).max()
        assert error <= 10, (name, error)  # a swap or a mirror is off by 150 or more
    assert np.abs(pixels - original.astype(np.int16)).mean() < 4
    # Quality 95 with the standard tables, 4:2:0: what a stock encoder writes for the same setting.
    reference = io.BytesIO()
    Image.fromarray(original).save(reference, "JPEG", quality=95)
    assert decoded.quantization == Image.open(reference).quantization
    assert JpegImagePlugin.get_sampling(decoded) == 2  # 4:2:0


def test_one_doput_at_a_time_in_order(flight, make_client):
    flight.set(delay_ms=20)
    client = make_client(flight.location)
    for i in range(16):
        client.log_robot_data({"timestamp": float(i), "observation.images.c": camera_like(120, 160, i),
                               "state": STATE}, [float(i)])
    client.shutdown()
    puts = flight.wait_puts(16)
    assert [p["concurrent"] for p in puts] == [1] * 16
    assert [values(p)["timestamp"] for p in puts] == [float(i) for i in range(16)]
    assert flight.stats()["max_concurrent"] == 1
    for before, after in zip(puts, puts[1:]):
        assert after["started"] >= before["finished"]


def test_logging_does_not_wait_for_a_slow_server(flight, make_client):
    flight.set(delay_ms=700)
    client = make_client(flight.location)
    frame = {"observation.images.c": camera_like(), "state": STATE}
    start = time.monotonic()
    for _ in range(3):
        client.log_robot_data(frame, [1.0])
    assert time.monotonic() - start < 0.5
    assert len(client._pending_futures) == 3
    assert not any(h.done() for h in client._pending_futures)
    client.shutdown()
    assert len(flight.wait_puts(3)) == 3


@pytest.mark.parametrize("request_name,path", [("end_episode", "/sessions/episodes/end"),
                                               ("reset_episode", "/sessions/episodes/reset")])
def test_episode_request_follows_the_episode_frames(flight, http, make_client, capsys, request_name, path):
    # The server takes 1.2 s per frame; the owner's wait gives up after 0.3 s
    # per frame, yet the request must not overtake the frames.
    flight.set(delay_ms=1200)
    http.reply(path, body={"episodeIndex": 0, "totalEpisodes": 1, "framesCleared": 2})
    client = make_client(flight.location)
    client.log_robot_data({"timestamp": 1.0, "state": STATE}, [1.0])
    client.log_robot_data({"timestamp": 2.0, "state": STATE}, [1.0], episode_end=True, fps=30, robot_type="r")
    client.wait_pending(0.3)
    assert getattr(client, request_name)(http.url) is True
    puts = flight.wait_puts(2)
    [req] = http.requests
    assert req["path"] == path
    assert max(p["finished"] for p in puts) <= req["time"] * 1000
    out = capsys.readouterr().out
    assert out.count("gRPC call failed: ") == 2


@pytest.mark.parametrize("case", ["flight-error", "closed-port", "no-state", "bad-state", "bad-image", "huge-image"])
def test_upload_failure_lines(flight, make_client, capsys, case):
    location = flight.location
    frame = {"state": STATE}
    expected = None
    if case == "flight-error":
        flight.set(error={"code": 13, "details": "disk full"})
        expected = "Flight error: INTERNAL: disk full"
    elif case == "closed-port":
        location = "127.0.0.1:%d" % free_port()
        expected = "Flight error: UNAVAILABLE: "
    elif case == "no-state":
        frame = {"observation.images.c": image()}
        expected = "Error sending data: observation must contain 'state' key"
    elif case == "bad-state":
        frame = {"state": [1.0, 2.0]}
        expected = "Error sending data: observation['state'] must be a numeric array"
    elif case == "bad-image":
        frame = {"observation.images.c": np.zeros((4, 4), np.uint8), "state": STATE}
        expected = "Error sending data: image must have shape (height, width, 3)"
    elif case == "huge-image":  # a broadcast view: refused before a 6 GiB copy is made
        frame = {"observation.images.c": np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (1, 2 ** 31, 3)),
                 "state": STATE}
        expected = "Error sending data: image must be at most 2147483647 pixels high and wide"
    client = make_client(location)
    client.log_robot_data(frame, [1.0], episode_end=True)
    client.wait_pending()
    out = capsys.readouterr().out.splitlines()
    # The episode-end line comes only once the record is built.
    if case in ("flight-error", "closed-port"):
        assert out[0] == "[gRPC Client] Sending episode_end=True"
        out = out[1:]
    assert len(out) == 1 and out[0].startswith(expected), out


def test_conversion_errors_raise_locally(make_client):
    client = make_client("127.0.0.1:%d" % free_port())
    with pytest.raises(ValueError, match="observation must contain 'state' key"):
        client._observation_to_arrow({"observation.images.c": image()}, [])
    with pytest.raises(ValueError, match=r"observation\['state'\] must be a numeric array"):
        client._observation_to_arrow({"state": "x"}, [])


@pytest.mark.parametrize("state,expected", [
    (np.array([0.1, 2.0]), [0.1, 2.0]),
    (np.array([1, -2, 3], np.int32), [1.0, -2.0, 3.0]),
    (np.array([0.5, 1.5], np.float16), [0.5, 1.5]),
    (np.array([0.1, 3.0], ">f4"), [float(np.float32(0.1)), 3.0]),
    (np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
    (np.zeros((2, 2), np.float32), ValueError),
    (np.array([True]), ValueError),
    (np.array(["a"]), ValueError),
    ([1.0, 2.0], ValueError),
    (None, ValueError),
])
def test_state_values(make_client, state, expected):
    client = make_client("127.0.0.1:%d" % free_port())
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"observation\['state'\] must be a numeric array"):
            client._observation_to_arrow({"state": state}, [])
    else:
        assert client._observation_to_arrow({"state": state}, []).column("state") == [expected]


@pytest.mark.parametrize("given", ["HOSTPORT", "grpc://HOSTPORT", ""])  # "": ORVEX_GRPC_SERVER
def test_locations(flight, make_client, monkeypatch, given):
    hostport = "127.0.0.1:%d" % flight.port
    monkeypatch.setattr(config, "ORVEX_GRPC_SERVER", hostport)
    client = make_client(given.replace("HOSTPORT", hostport)) if given else make_client()
    client.log_robot_data({"state": STATE}, [])
    client.wait_pending()
    assert len(flight.wait_puts(1)) == 1


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """A test CA and a server certificate for 127.0.0.1 and localhost, signed by it."""
    d = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=korvane test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return {name: str(d / name) for name in ("ca.pem", "server.pem", "server.key")}


@pytest.mark.parametrize("trusted", [True, False])
def test_tls_location_verifies_the_server(tls_files, trusted):
    peer = FlightPeer(tls=(tls_files["server.pem"], tls_files["server.key"]))
    try:
        # gRPC takes its trusted roots from this variable when it is set.
        env = {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": tls_files["ca.pem"]} if trusted else {}
        child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys
            import numpy as np
            from korvane import OrvexGrpcClient
            c = OrvexGrpcClient(sys.argv[1])
            c.log_robot_data({"state": np.zeros(2)}, [])
            c.shutdown()
        """), "grpc+tls://127.0.0.1:%d" % peer.port], env=python_env(env), capture_output=True, text=True,
            timeout=60)
        assert child.returncode == 0, child.stderr
        if trusted:
            assert child.stdout == ""
            assert len(peer.wait_puts(1)) == 1
        else:
            assert child.stdout.startswith("Flight error: UNAVAILABLE"), child.stdout
            assert "CERTIFICATE_VERIFY_FAILED" in child.stdout or "handshake" in child.stdout.lower(), child.stdout
            assert peer.puts == []
    finally:
        peer.close()


def test_plain_server_behind_a_tls_location(flight, make_client, capsys):
    client = make_client("grpc+tls://127.0.0.1:%d" % flight.port)
    client.log_robot_data({"state": STATE}, [])
    client.wait_pending()
    assert capsys.readouterr().out.startswith("Flight error: UNAVAILABLE")
    assert flight.puts == []


def test_episode_reply_timeout(http, make_client, capsys):
    http.reply("/sessions/episodes/end", delay=12)
    client = make_client("127.0.0.1:%d" % free_port())
    start = time.monotonic()
    assert client.end_episode(http.url) is False
    assert 9 < time.monotonic() - start < 12
    out = capsys.readouterr().out
    assert out.startswith("[gRPC Client] Failed to end episode: ") and "timed out" in out, out


def test_lifecycle(flight, capsys):
    with OrvexGrpcClient(flight.location) as client:
        client.wait_pending()  # nothing pending: returns at once
        client.log_robot_data({"timestamp": 1.0, "state": STATE}, [])
    client.close()
    # Leaving the scope and close() leave the pool running.
    client.log_robot_data({"timestamp": 2.0, "state": STATE}, [])
    client.shutdown()
    assert [values(p)["timestamp"] for p in flight.wait_puts(2)] == [1.0, 2.0]
    assert client._pending_futures == []
    with pytest.raises(RuntimeError):
        client.log_robot_data({"timestamp": 3.0, "state": STATE}, [])
    assert client._pending_futures == []
    assert capsys.readouterr().out == ""
    time.sleep(0.2)
    assert len(flight.puts) == 2


def test_pending_list_and_shutdown(flight, capsys):
    flight.set(delay_ms=400)
    client = OrvexGrpcClient(flight.location)
    for i in range(3):
        client.log_robot_data({"timestamp": float(i), "state": STATE}, [])
    assert len(client._pending_futures) == 3
    client.wait_pending(0.05)
    assert client._pending_futures == []
    assert capsys.readouterr().out.count("gRPC call failed: ") == 3
    # shutdown still waits for the uploads the wait gave up on (the peer reports
    # a call before it answers it; its answer to stats() comes after those reports)
    client.shutdown()
    flight.stats()
    assert len(flight.puts) == 3
    flight.set()
    client2 = OrvexGrpcClient(flight.location)
    client2.log_robot_data({"state": STATE}, [])
    flight.wait_puts(4)
    time.sleep(0.1)
    client2.log_robot_data({"state": STATE}, [])
    # the first upload had finished: pruned when the second was logged
    assert len(client2._pending_futures) <= 1
    client2.shutdown()


def test_send_robot_data_runs_in_turn(flight, make_client):
    flight.set(delay_ms=200)
    client = make_client(flight.location)
    client.log_robot_data({"timestamp": 1.0, "state": STATE}, [])
    assert client._send_robot_data({"timestamp": 2.0, "state": STATE}, []) is True
    assert client._send_robot_data({"state": "bad"}, []) is False
    assert [values(p)["timestamp"] for p in flight.wait_puts(2)] == [1.0, 2.0]


def run_child(code, flight, **kwargs):
    env = python_env({"ORVEX_GRPC_SERVER": flight.location})
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def test_queued_frames_are_delivered_at_exit(flight):
    flight.set(delay_ms=150)
    child = run_child("""
        import numpy as np
        from korvane import OrvexGrpcClient
        c = OrvexGrpcClient()
        for i in range(5):
            c.log_robot_data({"timestamp": float(i), "state": np.zeros(2)}, [])
        print("logged", flush=True)
    """, flight)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert out == "logged\n"
    assert [values(p)["timestamp"] for p in flight.puts] == [float(i) for i in range(5)]


def test_episode_wait_looks_for_ctrl_c_every_tenth_of_a_second(flight, http, make_client, monkeypatch):
    """While end_episode waits for the last upload, signal handlers run within
    the wake-up rule, the wait goes on after one that returns, and the
    KeyboardInterrupt one raises ends it before any HTTP request."""
    from conftest import assert_wakes_in_time, wake_delays
    monkeypatch.setattr(config, "ORVEX_GRPC_SERVER", flight.location)
    flight.set(delay_ms=4000)
    c = make_client()
    c.log_robot_data({"state": np.zeros(2)}, [], episode_end=True)
    delays, interrupted = wake_delays(lambda: c.end_episode(http.url))
    assert_wakes_in_time(delays, interrupted)
    assert http.requests == []
    flight.set(delay_ms=0)


def test_ctrl_c_interrupts_the_episode_wait(flight, http):
    flight.set(delay_ms=20000)
    child = run_child("""
        import sys, time
        import numpy as np
        from korvane import OrvexGrpcClient
        c = OrvexGrpcClient()
        c.log_robot_data({"state": np.zeros(2)}, [], episode_end=True)
        print("waiting", flush=True)
        t = time.monotonic()
        try:
            c.end_episode(sys.argv[1])
        except KeyboardInterrupt:
            print("interrupted after %.1f" % (time.monotonic() - t), flush=True)
            import os
            os._exit(0)
    """.replace("sys.argv[1]", repr(http.url)), flight)
    assert "waiting" in child.stdout.readline()
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=10)
    assert out.splitlines()[-1].startswith("interrupted after"), (out, err)
    assert float(out.split()[-1]) < 5
    assert http.requests == []


# --- the caller's images: held until encoded, released on the caller's side --------

class Released:
    """Notes, per array, the thread that let go of its last reference."""

    def __init__(self):
        self.threads = {}

    def watch(self, array, name):
        import weakref
        weakref.finalize(array, lambda: self.threads.setdefault(name, threading.get_ident()))


def colour(i):
    return (40 * i % 256, 255 - 30 * i % 256, 90 + 20 * i % 166)


@pytest.mark.parametrize("outcome", ["delivered", "flight-error", "closed-port", "shut-down-while-pending"])
def test_images_stay_valid_until_encoded_and_are_released_by_the_caller(flight, make_client, outcome):
    """The only reference to each image is the client's: the pixels must
    still be the image's when a worker encodes them (memory freed too early
    would by then hold other arrays), and every reference is dropped once the
    upload is over, however it ended, on the caller's thread (not on a thread
    of the upload that takes the GIL for it)."""
    from PIL import Image

    location = flight.location
    if outcome == "flight-error":
        flight.set(error={"code": 13, "details": "disk full"})
    elif outcome == "closed-port":
        location = "127.0.0.1:%d" % free_port()
    else:
        flight.set(delay_ms=150)
    client = make_client(location)
    released = Released()
    kept = image(24, 32, (1, 2, 3))
    kept_refs = sys.getrefcount(kept)
    n = 6
    for i in range(n):
        img = image(24, 32, colour(i))
        released.watch(img, i)
        client.log_robot_data({"observation.images.cam": img, "observation.images.kept": kept,
                               "state": STATE}, [])
        del img
        # Arrays of the same size in other colours, to take over freed memory.
        litter = [image(24, 32, (255, 255, 255)) for _ in range(4)]
        del litter
    if outcome == "shut-down-while-pending":
        client.shutdown()
    else:
        client.wait_pending(30)
        client.shutdown()
    assert sorted(released.threads) == list(range(n))
    assert set(released.threads.values()) == {threading.get_ident()}
    assert sys.getrefcount(kept) == kept_refs
    if outcome in ("delivered", "shut-down-while-pending"):
        puts = flight.wait_puts(n)
        for i, put in enumerate(puts):
            decoded = Image.open(io.BytesIO(values(put)["observation.images.cam"])).convert("RGB")
            got = decoded.getpixel((16, 12))
            assert all(abs(a - b) <= 6 for a, b in zip(got, colour(i))), (i, got, colour(i))


def test_images_are_released_while_the_caller_runs_python(flight, make_client):
    """Without another call into korvane, the references come back when the
    caller's interpreter next runs Python code (a pending call)."""
    client = make_client(flight.location)
    released = Released()
    img = image()
    released.watch(img, "img")
    client.log_robot_data({"observation.images.cam": img, "state": STATE}, [])
    del img
    flight.wait_puts(1)
    deadline = time.monotonic() + 10
    while "img" not in released.threads and time.monotonic() < deadline:
        sum(range(1000))  # Python code, no call into korvane
    assert released.threads == {"img": threading.get_ident()}


EXIT_WITH_PENDING_IMAGES = """
    import signal, sys, threading, time
    import numpy as np
    from korvane import OrvexGrpcClient
    c = OrvexGrpcClient(user_id=sys.argv[1])
    for i in range(8):
        c.log_robot_data({"timestamp": float(i), "observation.images.cam": np.full((120, 160, 3), i, np.uint8),
                          "state": np.zeros(2)}, [])
    if sys.argv[1] == "daemon-waits":
        # A thread of the program still waits for the uploads (GIL released) when it ends.
        threading.Thread(target=c.wait_pending, args=(60,), daemon=True).start()
        time.sleep(0.2)
    if sys.argv[1] == "ctrl-c-during-exit":
        # Exit hooks run last registered first: this one runs just before the
        # one that waits for the uploads.
        threading._register_atexit(lambda: print("exiting", flush=True))
    print("logged", flush=True)
"""


@pytest.mark.parametrize("how", ["exit", "ctrl-c-during-exit", "daemon-waits"])
def test_exit_with_pending_images_neither_hangs_nor_aborts(flight, how):
    flight.set(delay_ms=400)
    child = run_child(EXIT_WITH_PENDING_IMAGES.replace("sys.argv[1]", repr(how)), flight)
    assert child.stdout.readline() == "logged\n"
    if how == "ctrl-c-during-exit":
        assert child.stdout.readline() == "exiting\n"  # the exit is waiting for the uploads now
        child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert "Fatal Python error" not in err and "terminate called" not in err, err
    if how != "ctrl-c-during-exit":
        mine = [values(p) for p in flight.puts if values(p)["user_id"] == how]
        assert [row["timestamp"] for row in mine] == [float(i) for i in range(8)]
