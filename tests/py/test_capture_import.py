"""Loading korvane.capture: the robot library comes with it, and only with it."""
import json

import pytest

from conftest import python_env, run_python

pytestmark = pytest.mark.portable


def test_server_default_is_fixed_when_capture_is_loaded():
    out = run_python("""
        import json, korvane
        korvane.config.ORVEX_HTTP_SERVER = "http://127.0.0.1:9/set-before-load"
        import korvane.capture as c
        first = c.TeleoperateConfig(teleop=1, robot=2).webrtc_server_url
        korvane.config.ORVEX_HTTP_SERVER = "http://later"
        print(json.dumps([first, c.TeleoperateConfig(teleop=1, robot=2).webrtc_server_url]))
    """, env=python_env({"ORVEX_HTTP_SERVER": "http://from-env"}, sim=True))
    assert json.loads(out.stdout) == ["http://127.0.0.1:9/set-before-load"] * 2


def test_robot_library_loads_with_capture_only():
    out = run_python("""
        import json, sys, korvane
        before = sorted(m for m in sys.modules if m.split(".")[0] in ("lerobot",) or m == "korvane.capture")
        import korvane.capture
        after = sorted(m for m in sys.modules if m.startswith("lerobot"))
        print(json.dumps([before, after]))
    """, env=python_env(sim=True))
    before, after = json.loads(out.stdout)
    assert before == []
    for name in ("lerobot.processor", "lerobot.robots", "lerobot.teleoperators", "lerobot.utils.robot_utils",
                 "lerobot.utils.utils"):
        assert name in after


def test_capture_import_fails_without_the_robot_library():
    proc = run_python("""
        import korvane
        try:
            import korvane.capture
        except ModuleNotFoundError as e:
            print("missing", e.name)
        import sys
        print("korvane.capture" in sys.modules)
    """, env=python_env())
    assert proc.stdout.split() == ["missing", "lerobot", "False"]
