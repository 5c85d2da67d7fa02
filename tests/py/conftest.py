import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(ROOT, "sim")
PEERS = os.path.join(ROOT, "tests", "peers")


def pytest_configure(config):
    config.addinivalue_line("markers", "portable: runs on every interpreter built, numpy or not")


@pytest.fixture(autouse=True)
def _own_hf_home(tmp_path, monkeypatch):
    """Every test gets its own robot-library home; nothing touches the user's."""
    hf = tmp_path / "hf"
    monkeypatch.setenv("HF_HOME", str(hf))
    monkeypatch.setenv("HF_LEROBOT_HOME", str(hf / "lerobot"))
    cfg = sys.modules.get("korvane.config")
    if cfg is not None:
        monkeypatch.setattr(cfg, "HF_HOME", str(hf))
        monkeypatch.setattr(cfg, "HF_LEROBOT_HOME", str(hf / "lerobot"))
    yield


def python_env(extra=None, drop=(), sim=False):
    """The environment for a fresh interpreter that imports the same korvane."""
    env = dict(os.environ)
    for name in drop:
        env.pop(name, None)
    if sim:
        env["PYTHONPATH"] = SIM + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra or {})
    return env


def run_python(code, env=None, timeout=60, check=True, **kwargs):
    """Runs code in a fresh interpreter (the one running the tests)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env if env is not None else python_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc
