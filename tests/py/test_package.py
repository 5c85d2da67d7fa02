"""The package as a program sees it: settings, submodules, metadata."""
import json
import os
import sys

import pytest

from conftest import python_env, run_python

pytestmark = pytest.mark.portable

DUMP = """
import json, korvane
c = korvane.config
print(json.dumps({k: getattr(c, k) for k in (
    "ORVEX_HTTP_SERVER", "ORVEX_GRPC_SERVER", "LUMARA_URL", "TURN_USERNAME",
    "TURN_CREDENTIAL", "HF_HOME", "HF_LEROBOT_HOME")}))
"""

ALL_VARS = ("ORVEX_HTTP_SERVER", "ORVEX_GRPC_SERVER", "LUMARA_URL", "TURN_USERNAME",
            "TURN_CREDENTIAL", "HF_HOME", "HF_LEROBOT_HOME")


def settings_with(env_vars, home="/home/op"):
    env = python_env(extra=dict(env_vars, HOME=home), drop=ALL_VARS)
    return json.loads(run_python(DUMP, env=env).stdout)


SETTINGS_CASES = [
    # (variables set, expected values (subset))
    ({}, {"TURN_USERNAME": None, "TURN_CREDENTIAL": None,
          "HF_HOME": "/home/op/.cache/huggingface",
          "HF_LEROBOT_HOME": "/home/op/.cache/huggingface/lerobot"}),
    ({"ORVEX_HTTP_SERVER": ""}, {"ORVEX_HTTP_SERVER": ""}),
    ({"ORVEX_GRPC_SERVER": "grpc://127.0.0.1:1", "LUMARA_URL": " x "},
     {"ORVEX_GRPC_SERVER": "grpc://127.0.0.1:1", "LUMARA_URL": " x "}),
    ({"TURN_USERNAME": "", "TURN_CREDENTIAL": "p@ss:w/rd"}, {"TURN_USERNAME": "", "TURN_CREDENTIAL": "p@ss:w/rd"}),
    ({"HF_HOME": "/data/hf"}, {"HF_HOME": "/data/hf", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ({"HF_HOME": "/data/hf/"}, {"HF_HOME": "/data/hf/", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ({"HF_HOME": "/data/hf//"}, {"HF_HOME": "/data/hf//", "HF_LEROBOT_HOME": "/data/hf/lerobot"}),
    ({"HF_HOME": ""}, {"HF_HOME": "", "HF_LEROBOT_HOME": "lerobot"}),
    ({"HF_HOME": "~/hf", "HF_LEROBOT_HOME": "$X/lr"}, {"HF_HOME": "~/hf", "HF_LEROBOT_HOME": "$X/lr"}),
    ({"HF_LEROBOT_HOME": ""}, {"HF_LEROBOT_HOME": ""}),
]


@pytest.mark.parametrize("env_vars,expected", SETTINGS_CASES)
def test_settings_from_environment(env_vars, expected):
    got = settings_with(env_vars)
    for key, value in expected.items():
        assert got[key] == value, key


def test_default_endpoints():
    got = settings_with({})
    assert got["ORVEX_HTTP_SERVER"].startswith("https://")
    assert got["LUMARA_URL"].startswith("https://")
    for key in ("ORVEX_HTTP_SERVER", "LUMARA_URL"):
        rest = got[key][len("https://"):]
        assert "/" not in rest and ":" not in rest, got[key]
    assert got["ORVEX_GRPC_SERVER"].startswith("grpc://")
    assert got["ORVEX_GRPC_SERVER"].endswith(":50051")


def test_settings_fixed_at_load():
    out = run_python("""
        import os, korvane
        before = (korvane.config.ORVEX_HTTP_SERVER, korvane.config.HF_LEROBOT_HOME)
        os.environ["ORVEX_HTTP_SERVER"] = "http://changed"
        os.environ["HF_LEROBOT_HOME"] = "/changed"
        import korvane.config
        print(before == (korvane.config.ORVEX_HTTP_SERVER, korvane.config.HF_LEROBOT_HOME))
    """)
    assert out.stdout.strip() == "True"


def test_no_home_directory_fails_the_import():
    # No HOME and a user id without a password-database entry: no home at all.
    # The child takes such a user id itself where it can (as root in the
    # machine's own user namespace); it says so where it cannot.
    import korvane
    env = python_env(drop=("HOME",), extra={"HF_HOME": "/set/anyway"})
    module = korvane.__file__
    libs = os.path.join(os.path.dirname(module), "korvane.libs")
    code = """
        import os, pwd, sys
        try:
            pwd.getpwuid(os.getuid())
        except KeyError:
            pass  # already a user without an entry
        else:
            try:
                os.setuid(54321)
            except OSError as e:  # not root, or 54321 not mapped in this user namespace
                print("SKIP cannot take a user id without a password entry:", e)
                sys.exit()
        # Where the build or the interpreter's own library cannot be read by
        # that user (a pyenv under a private home), nothing tells a home
        # missing from a module missing; any other ImportError is a failure.
        try:
            for path in [%r] + [os.path.join(%r, n) for n in os.listdir(%r)]:
                open(path, "rb").close()
            os.listdir(os.path.dirname(os.__file__))  # the standard library
        except PermissionError as e:
            print("SKIP korvane or its interpreter cannot be read by uid %%d: %%s" %% (os.getuid(), e))
            sys.exit()
        try:
            import korvane
        except RuntimeError as e:
            print("RuntimeError:", e)
        else:
            print("imported")
    """ % (module, libs, libs)
    out = run_python(code, env=env).stdout
    if out.startswith("SKIP"):
        pytest.skip(out[5:].strip())
    assert out.startswith("RuntimeError:"), out


LAZY = ("cli", "capture", "serve_runtime", "ports", "cameras", "robots")


def test_import_loads_no_lazy_module_and_no_robot_library():
    out = run_python("""
        import importlib.util, json, sys, korvane
        before = sorted(n for n in sys.modules if n.startswith("korvane."))
        robot = sorted(n for n in sys.modules if n == "lerobot" or n.startswith("lerobot."))
        # Each lazy module exists: the package's finder answers for it without
        # running it, and importing it then gives the module.
        specs = {name: importlib.util.find_spec("korvane." + name) is not None for name in %r}
        after_find = sorted(n for n in sys.modules if n.startswith("korvane."))
        print(json.dumps([before, robot, specs, after_find]))
    """ % (LAZY,), env=python_env(sim=True))
    before, robot, specs, after_find = json.loads(out.stdout)
    assert before == ["korvane.auth", "korvane.config", "korvane.grpc_client", "korvane.session",
                      "korvane.webrtc_streamer"]
    assert robot == []
    assert specs == {name: True for name in LAZY}
    assert after_find == before


@pytest.mark.parametrize("name", LAZY)
def test_lazy_module_loads_on_demand(name):
    out = run_python("""
        import sys, korvane
        assert "korvane.%s" not in sys.modules
        import korvane.%s as mod
        print(mod.__name__, sys.modules["korvane.%s"] is mod, getattr(korvane, "%s", mod) is mod)
    """ % (name, name, name, name), env=python_env(sim=True))
    assert out.stdout.split() == ["korvane." + name, "True", "True"], out.stdout


def test_package_shape():
    out = run_python("""
        import importlib.metadata, sys, korvane
        print(korvane.__doc__)
        print(len(korvane.__doc__.splitlines()))
        print(korvane.__path__ == [])
        print(importlib.metadata.version("korvane"))
        print(sys.modules["korvane.config"] is korvane.config)
    """)
    doc, lines, path_ok, version, same = out.stdout.splitlines()
    assert "Korvane SDK" in doc and "teleoperation" in doc
    assert lines == "1"
    assert path_ok == "True"
    assert version.count(".") == 2
    assert same == "True"


def test_exports_are_the_defining_modules_objects():
    out = run_python("""
        import sys, korvane
        where = {"config": None, "OrvexSession": "session", "OrvexGrpcClient": "grpc_client",
                 "WebRTCStreamer": "webrtc_streamer", "authenticate_with_browser": "auth"}
        assert korvane.__all__ == list(where), korvane.__all__
        for name in korvane.__all__:
            mod = where[name]
            obj = getattr(korvane, name)
            if mod is None:
                assert obj is sys.modules["korvane.config"]
            else:
                assert obj is getattr(sys.modules["korvane." + mod], name)
        print("ok")
    """)
    assert out.stdout.strip() == "ok"


def test_unknown_submodule_does_not_exist():
    out = run_python("""
        import korvane
        for name in ("korvane.nothing_here",):
            try:
                __import__(name)
            except ModuleNotFoundError:
                print("missing")
    """)
    assert out.stdout.strip() == "missing"


def test_module_runs_with_dash_m():
    import subprocess
    proc = subprocess.run([sys.executable, "-m", "korvane.config"], env=python_env(),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
