"""The heavy native libraries load with their feature only: importing the
package and light commands map none of them; a missing plug-in fails its own
feature with a clear error and nothing else."""
import json
import os
import shutil

import pytest

import korvane
from conftest import python_env, run_python

pytestmark = pytest.mark.portable

# What each plug-in brings into the process, by the file names in /proc/self/maps.
HEAVY = {
    "gstreamer": ("libgstreamer-1.0", "libgstwebrtc"),
    "grpc": ("libgrpc++", "libgrpc.so", "libprotobuf"),
    "opencv": ("libopencv_videoio", "libopencv_core"),
    "plug-ins": ("libkorvane_camera", "libkorvane_gst", "libkorvane_flight"),
}

MAPPED = """
def mapped():
    names = set()
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6:
                names.add(os.path.basename(parts[5]))
    return {group: sorted(n for n in names if any(n.startswith(p) for p in prefixes))
            for group, prefixes in HEAVY.items()}
"""

PRELUDE = "import asyncio, json, os, sys\nHEAVY = %r\n%s\n" % (HEAVY, MAPPED)

# Each feature, as a user's code reaches it; what it must map; its plug-in; the
# start of the name of a system library the plug-in needs.
FEATURES = {
    "camera": ("""
        import korvane.cameras
        korvane.cameras.detect_camera_configs(1)
    """, "opencv", "libkorvane_camera.so", b"libopencv_videoio.so."),
    "live": ("""
        from korvane.webrtc_streamer import WebRTCStreamer
        async def go():
            s = WebRTCStreamer("http://127.0.0.1:9", user_id="u")
            try:
                await s.create_peer_connection(["cam"])
            finally:
                await s.close()
        asyncio.run(go())
    """, "gstreamer", "libkorvane_gst.so", b"libgstwebrtc-1.0.so."),
    "upload": ("""
        from korvane.grpc_client import OrvexGrpcClient
        c = OrvexGrpcClient("grpc://127.0.0.1:9", user_id="u")
        try:
            c.log_robot_data({"state": [1.0]}, [])
            c.wait_pending()
        finally:
            c.shutdown()
    """, "grpc", "libkorvane_flight.so", b"libgrpc++.so."),
}


def dedent(code):
    lines = [l for l in code.splitlines() if l.strip()]
    indent = min(len(l) - len(l.lstrip()) for l in lines)
    return "\n".join(l[indent:] for l in lines)


def run_and_report(body, env=None, check=True):
    code = PRELUDE + dedent(body) + "\nprint(json.dumps(mapped()))\n"
    return run_python(code, env=env, check=check, timeout=120)


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


LIGHT = {
    "import": "import korvane",
    "help": """
        import korvane.cli
        sys.argv = ["korvane", "--help"]
        try:
            korvane.cli.main()
        except SystemExit as e:
            assert e.code in (0, None), e.code
    """,
    "every submodule but the features": """
        import korvane, korvane.config, korvane.auth, korvane.session, korvane.grpc_client
        import korvane.webrtc_streamer, korvane.ports, korvane.robots, korvane.cameras
    """,
}


@pytest.mark.parametrize("body", LIGHT.values(), ids=list(LIGHT))
def test_light_start_maps_no_heavy_library(body):
    assert last_json(run_and_report(body)) == {group: [] for group in HEAVY}


@pytest.mark.parametrize("feature", FEATURES)
def test_each_feature_maps_its_library_and_plugin(feature):
    body, group, plugin, _ = FEATURES[feature]
    proc = run_and_report("try:\n" + "\n".join("    " + l for l in dedent(body).splitlines())
                          + "\nexcept Exception as e:\n    print(type(e).__name__, e, file=sys.stderr)\n")
    mapped = last_json(proc)
    assert mapped[group], (feature, proc.stderr)
    # (OpenCV's video capture brings GStreamer, its back end, with it.)
    assert mapped["plug-ins"] == [plugin], mapped


@pytest.fixture(scope="module")
def stage_copy(tmp_path_factory):
    """A copy of the staged package, to take plug-ins away from."""
    src = os.path.dirname(korvane.__file__)
    dst = tmp_path_factory.mktemp("stage") / "stage"
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("__pycache__"))
    return dst


def without_plugin(path, _):
    """Takes the plug-in away; returns the file the loader must name."""
    path.unlink()
    return str(path)


def without_its_library(path, needed):
    """Renames, in the plug-in, a system library it needs to one that does not exist."""
    data = path.read_bytes()
    start = data.index(needed)
    name = data[start:data.index(b"\0", start)]
    missing = b"nil" + name[3:]
    path.write_bytes(data.replace(name, missing))
    return missing.decode()


@pytest.mark.parametrize("take_away", [without_plugin, without_its_library], ids=["plug-in", "its library"])
@pytest.mark.parametrize("feature", FEATURES)
def test_missing_plugin_fails_its_feature_only(stage_copy, feature, take_away):
    body, _, plugin, needed = FEATURES[feature]
    path = stage_copy / "korvane.libs" / plugin
    kept = path.with_name(plugin + ".kept")
    shutil.copy2(path, kept)
    try:
        missing = take_away(path, needed)
        env = python_env({"PYTHONPATH": str(stage_copy) + os.pathsep + os.environ.get("PYTHONPATH", "")})
        # The package, the command's help and every submodule still load.
        for light in LIGHT.values():
            run_and_report(light, env=env)
        proc = run_and_report(body, env=env, check=False)
        assert proc.returncode == 1, (proc.stdout, proc.stderr)
        last = proc.stderr.strip().splitlines()[-1]
        assert last.startswith("RuntimeError: ") and " is not available: " in last, last
        assert missing + ": cannot open shared object file" in last, last
    finally:
        os.replace(kept, path)
