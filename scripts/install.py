"""Stages and installs the korvane extension module for the interpreter that runs this script.

  python install.py --stage DIR --version V   write DIR/korvane-V.dist-info and the korvane.pyi stub
                                              next to the module
  python install.py --install DIR             install the staged module into this interpreter's
                                              site-packages and put a `korvane` command beside it
"""
import argparse
import base64
import glob
import hashlib
import os
import shutil
import sys
import sysconfig

NAME = "korvane"
STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "package", NAME + ".pyi")


def _dist_info(stage):
    found = glob.glob(os.path.join(stage, NAME + "-*.dist-info"))
    if len(found) != 1:
        sys.exit("install.py: expected one dist-info in %s, found %d" % (stage, len(found)))
    return found[0]


def _write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def stage(stage_dir, version):
    for old in glob.glob(os.path.join(stage_dir, NAME + "-*.dist-info")):
        shutil.rmtree(old)
    info = os.path.join(stage_dir, "%s-%s.dist-info" % (NAME, version))
    os.makedirs(info)
    _write(os.path.join(info, "METADATA"),
           "Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
           "Summary: Korvane SDK for robot teleoperation and data collection\n"
           "Requires-Python: >=3.10\n" % (NAME, version))
    _write(os.path.join(info, "WHEEL"),
           "Wheel-Version: 1.0\nGenerator: korvane-install\nRoot-Is-Purelib: false\n")
    _write(os.path.join(info, "entry_points.txt"), "[console_scripts]\nkorvane = korvane.cli:main\n")
    _write(os.path.join(info, "top_level.txt"), NAME + "\n")
    _atomic_copy(STUB, os.path.join(stage_dir, NAME + ".pyi"))


def _record_line(path, root):
    with open(path, "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (os.path.relpath(path, root), digest, len(data))


def _atomic_copy(src, dst):
    tmp = dst + ".tmp-install"
    shutil.copy2(src, tmp)
    os.replace(tmp, dst)


def install(stage_dir):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = os.path.join(stage_dir, NAME + suffix)
    if not os.path.exists(module):
        sys.exit("install.py: %s is not built for this interpreter (%s)" % (module, sys.executable))
    info_src = _dist_info(stage_dir)
    site = sysconfig.get_paths()["platlib"]
    scripts = sysconfig.get_paths()["scripts"]
    os.makedirs(site, exist_ok=True)
    os.makedirs(scripts, exist_ok=True)

    # Remove what an earlier install left, whatever its version.
    for old in glob.glob(os.path.join(site, NAME + "-*.dist-info")):
        shutil.rmtree(old)
    for old in glob.glob(os.path.join(site, NAME + ".cpython-*.so")) + glob.glob(os.path.join(site, NAME + ".abi3.so")):
        os.remove(old)

    target_module = os.path.join(site, NAME + suffix)
    _atomic_copy(module, target_module)
    target_stub = os.path.join(site, NAME + ".pyi")
    _atomic_copy(os.path.join(stage_dir, NAME + ".pyi"), target_stub)
    info = os.path.join(site, os.path.basename(info_src))
    shutil.copytree(info_src, info)
    _write(os.path.join(info, "INSTALLER"), "korvane-install\n")

    script = os.path.join(scripts, NAME)
    _write(script,
           "#!%s\n"
           "import sys\n"
           "from korvane.cli import main\n"
           "if __name__ == '__main__':\n"
           "    sys.exit(main())\n" % sys.executable)
    os.chmod(script, 0o755)

    files = [target_module, target_stub, script] + [os.path.join(info, n) for n in sorted(os.listdir(info))]
    lines = [_record_line(p, site) for p in files]
    lines.append("%s,," % os.path.relpath(os.path.join(info, "RECORD"), site))
    _write(os.path.join(info, "RECORD"), "\n".join(lines) + "\n")
    print("korvane: installed %s and %s" % (target_module, script))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage")
    ap.add_argument("--version")
    ap.add_argument("--install")
    a = ap.parse_args()
    if a.install:
        install(a.install)
    elif a.stage and a.version:
        stage(a.stage, a.version)
    else:
        ap.error("give --stage and --version, or --install")


if __name__ == "__main__":
    main()
