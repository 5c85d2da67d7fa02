"""The wheel the build makes, installed the way Python users do: pip into a virtual environment."""
import base64
import csv
import email.parser
import hashlib
import importlib.metadata
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import ROOT

WHEEL_PY = os.path.join(ROOT, "scripts", "wheel.py")
STUB = "korvane.pyi"
LIBS = "korvane.libs"  # the core library and the plug-ins, beside the module


def _run(cmd, check=True, **kwargs):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # only what the environment itself installed may import
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300, **kwargs)
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (cmd, proc.returncode, proc.stdout, proc.stderr))
    return proc


def _pack(base, version, stub=None):
    """Packs a wheel the way the build does into base/dist, from base/stage holding the module under
    test, its libraries folder and, if given, a type stub beside it; returns stage and dist."""
    import korvane
    module = korvane.__file__
    stage, dist = base / "stage", base / "dist"
    stage.mkdir()
    os.symlink(module, stage / os.path.basename(module))
    shutil.copytree(os.path.join(os.path.dirname(module), LIBS), stage / LIBS)
    if stub is not None:
        (stage / STUB).write_text(stub)
    _run([sys.executable, WHEEL_PY, "--stage", str(stage), "--version", version, "--wheel", str(stage),
          "--out", str(dist)])
    return stage, dist


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """A wheel packed the way the build packs it, from a stage holding the module under test, its
    libraries folder, and a file staged beside it (as a type stub is)."""
    import korvane
    # A version of its own: a venv that sees the system's packages may see korvane installed there too.
    version = importlib.metadata.version("korvane") + ".post7"
    stage, dist = _pack(tmp_path_factory.mktemp("wheel"), version, stub="def version() -> str: ...\n")
    libs = sorted(LIBS + "/" + n for n in os.listdir(stage / LIBS))
    assert libs, "no libraries staged beside the module"
    (path,) = dist.iterdir()
    return path, version, os.path.basename(korvane.__file__), libs


def _venv(path):
    """A fresh virtual environment that sees this interpreter's packages (numpy)."""
    _run([sys.executable, "-m", "venv", "--system-site-packages", str(path)])
    py = path / "bin" / "python"
    site = _run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).stdout.strip()
    return py, site


def _files(root):
    return {os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names}


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def test_wheel_holds_module_stub_and_metadata(wheel):
    path, version, module, libs = wheel
    tag = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert path.name == "korvane-%s-%s-%s-%s.whl" % (version, tag, tag, platform)
    info = "korvane-%s.dist-info" % version
    with zipfile.ZipFile(path) as zf:
        names = set(zf.namelist())
        assert names == {module, STUB} | set(libs) | {info + "/" + n for n in
                                          ("METADATA", "WHEEL", "entry_points.txt", "top_level.txt", "RECORD")}
        for name in [module] + libs:
            assert zf.getinfo(name).external_attr >> 16 & 0o777 == 0o755, name
        record = list(csv.reader(io.StringIO(zf.read(info + "/RECORD").decode())))
        assert {r[0] for r in record} == names
        for name, digest, size in record:
            if name == info + "/RECORD":
                assert digest == size == ""
                continue
            data = zf.read(name)
            assert (digest, int(size)) == (_digest(data), len(data)), name
        meta = email.parser.Parser().parsestr(zf.read(info + "/METADATA").decode())
        wheel_file = email.parser.Parser().parsestr(zf.read(info + "/WHEEL").decode())
        entry_points = zf.read(info + "/entry_points.txt").decode()
    assert (meta["Name"], meta["Version"]) == ("korvane", version)
    assert "teleoperation" in meta["Summary"]
    assert meta["Requires-Python"] == ">=3.10"
    assert meta.get_all("Requires-Dist") == ["numpy", "rich"]
    assert wheel_file["Root-Is-Purelib"] == "false"
    assert wheel_file["Tag"] == "%s-%s-%s" % (tag, tag, platform)
    assert "[console_scripts]\nkorvane = korvane.cli:main\n" in entry_points


def test_pip_installs_runs_and_uninstalls_everything(wheel, tmp_path):
    path, version, module, libs = wheel
    py, site = _venv(tmp_path / "venv")
    before = _files(tmp_path / "venv")

    _run([str(py), "-m", "pip", "install", "--no-index", str(path)])
    added = _files(tmp_path / "venv") - before
    rel_site = os.path.relpath(site, tmp_path / "venv")
    assert os.path.join(rel_site, module) in added
    assert os.path.join(rel_site, STUB) in added
    for lib in libs:
        assert os.path.join(rel_site, lib) in added
    assert os.path.join("bin", "korvane") in added

    # Imported from the environment, with the version pip reports (the one update checks compare).
    out = _run([str(py), "-c", "import importlib.metadata, korvane; "
                "print(korvane.__file__); print(importlib.metadata.version('korvane'))"], cwd=tmp_path).stdout
    assert out.split() == [os.path.join(site, module), version]
    show = _run([str(py), "-m", "pip", "show", "korvane"]).stdout
    assert "Version: %s\n" % version in show and "Requires: numpy, rich" in show
    assert "korvane" in _run([str(py), "-m", "pip", "list"]).stdout.split()

    # The console script from the environment's bin.
    proc = _run([str(tmp_path / "venv" / "bin" / "korvane"), "--help"], cwd=tmp_path)
    assert proc.stdout.startswith("Usage: korvane"), proc.stdout
    assert _run([str(tmp_path / "venv" / "bin" / "korvane"), "nope"], check=False).returncode == 2
    # A plug-in loads from the installed libraries folder when its feature is used.
    probe = ("import korvane.cameras as c; c.detect_camera_configs(1); "
             "print(sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libkorvane_camera' in l}))")
    out = _run([str(py), "-c", probe], cwd=tmp_path).stdout.strip().splitlines()[-1]
    assert out == repr([os.path.join(site, LIBS, "libkorvane_camera.so")]), out

    _run([str(py), "-m", "pip", "uninstall", "-y", "korvane"])
    assert _files(tmp_path / "venv") == before
    gone = _run([str(py), "-c", "import importlib.metadata as m\ntry: print(m.version('korvane'))\n"
                 "except m.PackageNotFoundError: pass"], cwd=tmp_path).stdout
    assert version not in gone


def test_old_installer_files_give_way_to_pip(wheel, tmp_path):
    """What the hand-written installer placed (module, dist-info, command) is removed before pip
    installs; an install pip made is left alone."""
    path, version, module, _ = wheel
    py, site = _venv(tmp_path / "venv")
    before = _files(tmp_path / "venv")
    bin_dir = tmp_path / "venv" / "bin"

    # The old installer's layout: the module and a dist-info in site-packages, RECORD relative to it,
    # and a `korvane` script in the environment's bin.
    info = os.path.join(site, "korvane-0.0.9.dist-info")
    os.makedirs(info)
    with open(os.path.join(site, module), "wb") as f:
        f.write(b"old module")
    (bin_dir / "korvane").write_text("#!%s\nimport sys\nfrom korvane.cli import main\n"
                                     "if __name__ == '__main__':\n    sys.exit(main())\n" % py)
    for name, text in (("METADATA", "Metadata-Version: 2.1\nName: korvane\nVersion: 0.0.9\n"),
                       ("INSTALLER", "korvane-install\n"), ("top_level.txt", "korvane\n")):
        with open(os.path.join(info, name), "w") as f:
            f.write(text)
    with open(os.path.join(info, "RECORD"), "w") as f:
        f.write("%s,,\n%s,,\n" % (module, os.path.relpath(bin_dir / "korvane", site)))

    _run([str(py), WHEEL_PY, "--remove-legacy"])
    assert _files(tmp_path / "venv") == before

    _run([str(py), "-m", "pip", "install", "--no-index", str(path)])
    installed = _files(tmp_path / "venv")
    _run([str(py), WHEEL_PY, "--remove-legacy"])
    assert _files(tmp_path / "venv") == installed
    assert _run([str(py), "-c", "import importlib.metadata as m; print(m.version('korvane'))"],
                cwd=tmp_path).stdout.strip() == version


def test_installs_offline_with_requirements_repacked(wheel, tmp_path):
    """Where no index is reachable: rich comes from the wheels repacked out of this interpreter's
    own packages, into an environment that sees nothing else; korvane imports and its command runs."""
    path, version, module, _ = wheel
    wheelhouse = tmp_path / "wheelhouse"
    _run([sys.executable, WHEEL_PY, "--repack", "rich", "--out", str(wheelhouse)])
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", str(venv)])
    py = venv / "bin" / "python"
    _run([str(py), "-m", "pip", "install", "--no-index", "--find-links", str(wheelhouse), "rich"])
    _run([str(py), "-m", "pip", "install", "--no-index", "--no-deps", str(path)])
    # numpy is knowingly left out, and is all that is missing.
    check = _run([str(py), "-m", "pip", "check"], check=False)
    assert (check.returncode, check.stdout.splitlines()) == (
        1, ["korvane %s requires numpy, which is not installed." % version]), (check.stdout, check.stderr)
    out = _run([str(py), "-c", "import korvane, rich; print(korvane.__file__)"], cwd=tmp_path).stdout
    assert out.startswith(str(venv))
    assert _run([str(venv / "bin" / "korvane"), "--help"], cwd=tmp_path).stdout.startswith("Usage: korvane")


def _readme_venv_commands():
    """The commands of the README's virtual-environment example, as written there."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("A wheel installs like any other"))
    block = next(i for i in range(start, len(lines)) if lines[i].startswith("    "))
    commands = []
    for line in lines[block:]:
        if not line.startswith("    "):
            break
        commands.append(line.strip())
    return commands


@pytest.mark.skipif(sys.executable != "/usr/bin/python3" and not os.path.samefile(sys.executable, "/usr/bin/python3"),
                    reason="the example is written for Debian's Python")
def test_readme_virtual_environment_example_works_as_written(tmp_path):
    """On a machine set up by setup.sh (korvane of the same version already in /usr/local), the
    README's commands, run as they stand, install the wheel into the environment and run its
    command from there."""
    commands = _readme_venv_commands()
    assert len(commands) == 3, commands
    (name,) = re.findall(r"dist/(korvane-\S+\.whl)", commands[1])
    version = name.split("-")[1]
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        assert re.search(r"project\(korvane VERSION %s " % re.escape(version), f.read()), name
    # The module under test, packed as the README's file, with the version setup.sh installs.
    _, dist = _pack(tmp_path, version)
    assert os.listdir(dist) == [name]

    runs = [_run(command, shell=True, cwd=tmp_path) for command in commands]
    assert runs[-1].stdout.startswith("Usage: korvane"), runs[-1].stdout
    env = tmp_path / "env"
    out = _run([str(env / "bin" / "python"), "-c", "import korvane; print(korvane.__file__)"], cwd=tmp_path).stdout
    assert out.startswith(str(env)), out
