"""Packages the korvane extension module as a wheel, for the interpreter that runs this script.

  python wheel.py --stage DIR --version V   write DIR/korvane-V.dist-info and the korvane.pyi stub next
                                            to the module, so DIR can go on PYTHONPATH as an installed
                                            korvane
  python wheel.py --wheel DIR --out DIST    pack everything staged in DIR (the module, the files beside
                                            it, its dist-info) into DIST/korvane-V-<tag>.whl
  python wheel.py --repack NAME... --out DIR
                                            pack the named installed pure-Python distributions, and
                                            what they require, as wheels in DIR
  python wheel.py --tag                     print the wheel tag this interpreter installs
  python wheel.py --remove-legacy           remove what the old hand-written installer placed in this
                                            interpreter (module, dist-info, `korvane` command), so pip
                                            can install the wheel over it
"""
import argparse
import base64
import glob
import hashlib
import importlib.metadata
import os
import re
import shutil
import stat
import sys
import sysconfig
import tempfile
import time
import zipfile

NAME = "korvane"
# The type stub of the package, staged (and so packed and installed) beside the module.
STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "package", NAME + ".pyi")
SUMMARY = "Korvane SDK for robot teleoperation and data collection"
REQUIRES_PYTHON = ">=3.10"
REQUIRES = ["numpy", "rich"]
ENTRY_POINTS = "[console_scripts]\nkorvane = korvane.cli:main\n"
LEGACY_INSTALLER = "korvane-install"
# Zip entries get a fixed time (or SOURCE_DATE_EPOCH), so one build gives one wheel, byte for byte.
EPOCH_1980 = 315532800


def _write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def wheel_tag():
    """The tag of wheels this interpreter installs: cp311-cp311-linux_x86_64 and the like."""
    impl = "cp%d%d" % sys.version_info[:2]
    abi = impl + getattr(sys, "abiflags", "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (impl, abi, plat)


def _dist_info(stage_dir):
    found = glob.glob(os.path.join(stage_dir, NAME + "-*.dist-info"))
    if len(found) != 1:
        sys.exit("wheel.py: expected one %s-*.dist-info in %s, found %d" % (NAME, stage_dir, len(found)))
    return found[0]


def stage(stage_dir, version):
    for old in glob.glob(os.path.join(stage_dir, NAME + "-*.dist-info")):
        shutil.rmtree(old)
    info = os.path.join(stage_dir, "%s-%s.dist-info" % (NAME, version))
    os.makedirs(info)
    metadata = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + version, "Summary: " + SUMMARY,
                "Requires-Python: " + REQUIRES_PYTHON] + ["Requires-Dist: " + r for r in REQUIRES]
    _write(os.path.join(info, "METADATA"), "\n".join(metadata) + "\n")
    _write(os.path.join(info, "WHEEL"),
           "Wheel-Version: 1.0\nGenerator: korvane-wheel\nRoot-Is-Purelib: false\nTag: %s\n" % wheel_tag())
    _write(os.path.join(info, "entry_points.txt"), ENTRY_POINTS)
    _write(os.path.join(info, "top_level.txt"), NAME + "\n")
    shutil.copyfile(STUB, os.path.join(stage_dir, NAME + ".pyi"))


def _staged_files(stage_dir, info_name):
    """Every file in the stage, relative to it, dist-info last (RECORD is written apart)."""
    files = []
    for root, dirs, names in os.walk(stage_dir):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for n in sorted(names):
            if n.endswith((".pyc", ".tmp-install")):
                continue
            rel = os.path.relpath(os.path.join(root, n), stage_dir).replace(os.sep, "/")
            if rel == info_name + "/RECORD" or rel == info_name + "/INSTALLER":
                continue
            files.append(rel)
    return sorted(files, key=lambda r: (r.startswith(info_name + "/"), r))


def _hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _write_wheel(out_dir, name, info_name, entries):
    """Writes out_dir/name from (path, bytes, mode) entries, with the RECORD of info_name last."""
    stamp = max(int(os.environ.get("SOURCE_DATE_EPOCH", EPOCH_1980)), EPOCH_1980)
    date_time = time.gmtime(stamp)[:6]
    record_name = info_name + "/RECORD"
    record = ["%s,%s,%d" % (rel, _hash(data), len(data)) for rel, data, _ in entries]
    record_text = "\n".join(record + [record_name + ",,"]) + "\n"
    fd, tmp = tempfile.mkstemp(prefix=".%s-" % name, dir=out_dir)
    os.close(fd)
    try:
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
            for rel, data, mode in entries + [(record_name, record_text.encode(), 0o644)]:
                zi = zipfile.ZipInfo(rel, date_time)
                zi.compress_type = zipfile.ZIP_DEFLATED
                zi.external_attr = (stat.S_IFREG | mode) << 16
                zf.writestr(zi, data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(out_dir, name))
    except BaseException:
        os.unlink(tmp)
        raise


def build_wheel(stage_dir, out_dir):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if not os.path.exists(os.path.join(stage_dir, NAME + suffix)):
        sys.exit("wheel.py: %s has no %s built for this interpreter (%s)" % (stage_dir, NAME + suffix, sys.executable))
    info = _dist_info(stage_dir)
    info_name = os.path.basename(info)
    version = info_name[len(NAME) + 1:-len(".dist-info")]
    tag = wheel_tag()
    os.makedirs(out_dir, exist_ok=True)
    name = "%s-%s-%s.whl" % (NAME, version, tag)
    entries = []
    for rel in _staged_files(stage_dir, info_name):
        path = os.path.join(stage_dir, rel)
        with open(path, "rb") as f:
            entries.append((rel, f.read(), 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644))
    _write_wheel(out_dir, name, info_name, entries)
    # Older wheels of this tag go: dist/ holds one wheel per interpreter ABI.
    for old in glob.glob(os.path.join(out_dir, "%s-*-%s.whl" % (NAME, tag))):
        if os.path.basename(old) != name:
            os.remove(old)
    print("korvane: wheel %s" % os.path.join(out_dir, name))


def _project(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def repack(names, out_dir):
    """Packs the named pure-Python distributions installed in this interpreter, and what they
    require, as py3-none-any wheels: the requirements pip installs beside korvane where no package
    index is reachable (Debian's packages of them, for the other interpreters on the machine)."""
    os.makedirs(out_dir, exist_ok=True)
    todo, done = list(names), set()
    while todo:
        name = todo.pop()
        if _project(name) in done:
            continue
        done.add(_project(name))
        dist = importlib.metadata.distribution(name)
        for req in dist.requires or []:
            if ";" not in req:  # requirements under a marker (old Pythons, extras) are not needed
                todo.append(re.match(r"[A-Za-z0-9._-]+", req).group(0))
        _repack_one(dist, out_dir)


def _repack_one(dist, out_dir):
    root = str(dist.locate_file(""))
    meta = dist.read_text("METADATA") or dist.read_text("PKG-INFO")
    if not meta:
        sys.exit("wheel.py: %s has no metadata" % dist.metadata["Name"])
    if dist.files and dist.read_text("RECORD") is not None:
        rels = [str(f) for f in dist.files]
    else:  # an egg-info without a file list: its top-level packages and modules
        rels = []
        for top in (dist.read_text("top_level.txt") or "").split():
            if os.path.isfile(os.path.join(root, top + ".py")):
                rels.append(top + ".py")
            for d, dirs, files in os.walk(os.path.join(root, top)):
                rels += [os.path.relpath(os.path.join(d, f), root) for f in files]
    rels = sorted(r for r in set(rels) if not r.startswith("..") and "__pycache__" not in r
                  and not r.endswith(".pyc") and ".dist-info/" not in r and ".egg-info/" not in r)
    stem = "%s-%s" % (re.sub(r"[-_.]+", "_", dist.metadata["Name"]), dist.version)
    info = stem + ".dist-info"
    entries = []
    for rel in rels:
        with open(os.path.join(root, rel), "rb") as f:
            entries.append((rel, f.read(), 0o644))
    entries.append((info + "/METADATA", meta.encode(), 0o644))
    entries.append((info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: korvane-wheel\n"
                    b"Root-Is-Purelib: true\nTag: py3-none-any\n", 0o644))
    if dist.read_text("entry_points.txt"):
        entries.append((info + "/entry_points.txt", dist.read_text("entry_points.txt").encode(), 0o644))
    _write_wheel(out_dir, stem + "-py3-none-any.whl", info, entries)


def remove_legacy():
    """Removes, through its RECORD, each install the old hand-written installer made here."""
    site = sysconfig.get_paths()["platlib"]
    for info in glob.glob(os.path.join(site, NAME + "-*.dist-info")):
        try:
            with open(os.path.join(info, "INSTALLER"), encoding="utf-8") as f:
                installer = f.read().strip()
        except OSError:
            continue
        if installer != LEGACY_INSTALLER:
            continue
        paths = []
        try:
            with open(os.path.join(info, "RECORD"), encoding="utf-8") as f:
                paths = [line.split(",", 1)[0] for line in f if line.strip()]
        except OSError:
            pass
        # What it placed even when RECORD is gone: the module and the command.
        paths += [os.path.relpath(p, site) for p in glob.glob(os.path.join(site, NAME + ".cpython-*.so"))]
        command = os.path.join(sysconfig.get_paths()["scripts"], NAME)
        if os.path.isfile(command):
            with open(command, encoding="utf-8", errors="replace") as f:
                if "from korvane.cli import main" in f.read(4096):
                    paths.append(os.path.relpath(command, site))
        for rel in sorted(set(paths)):
            path = os.path.normpath(os.path.join(site, rel))
            if os.path.commonpath([path, info]) == info:
                continue  # the dist-info goes as a whole below
            if os.path.isfile(path) or os.path.islink(path):
                os.remove(path)
                print("korvane: removed %s (old installer)" % path)
        shutil.rmtree(info)
        print("korvane: removed %s (old installer)" % info)


def main():
    ap = argparse.ArgumentParser(description="Stage and pack the korvane wheel for this interpreter.")
    ap.add_argument("--stage", metavar="DIR")
    ap.add_argument("--version")
    ap.add_argument("--wheel", metavar="DIR")
    ap.add_argument("--out", metavar="DIST")
    ap.add_argument("--remove-legacy", action="store_true")
    ap.add_argument("--tag", action="store_true")
    ap.add_argument("--repack", nargs="+", metavar="NAME")
    a = ap.parse_args()
    if a.tag:
        print(wheel_tag())
        return
    if a.stage and a.version:
        stage(a.stage, a.version)
    if a.wheel and a.out:
        build_wheel(a.wheel, a.out)
    if a.repack and a.out:
        repack(a.repack, a.out)
    if a.remove_legacy:
        remove_legacy()
    if not ((a.stage and a.version) or (a.wheel and a.out) or (a.repack and a.out) or a.remove_legacy):
        ap.error("give --stage and --version, --wheel and --out, --repack and --out, or --remove-legacy")


if __name__ == "__main__":
    main()
