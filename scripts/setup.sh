#!/bin/sh
# Installs everything the build and the tests need on Debian 12, then builds
# korvane (one wheel per CPython ABI in dist/) and installs the matching wheel
# with pip into every CPython 3.10-3.13 found on the machine: Debian's, each
# pyenv version, and whatever `python3` on the PATH is.
# Idempotent; asks nothing.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES="
  build-essential cmake pkg-config git ca-certificates
  python3 python3-dev python3-pip python3-venv python3-numpy python3-rich python3-pytest python3-exceptiongroup python3-pil
  pybind11-dev libasio-dev nlohmann-json3-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libopencv-dev libjpeg62-turbo-dev
  libserialport-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libyuv-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs chromium iproute2 util-linux
  python3-aiortc
  python3-opencv python3-aiohttp python3-requests python3-grpcio
"
missing=""
# nodejs from other sources ships npm itself; Debian's nodejs needs the npm package
command -v npm >/dev/null 2>&1 || missing="npm"
for p in $APT_PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends $missing
fi

# Node packages of the test peers (Flight server, browser driver). npm keeps
# its own copy of the lock in node_modules, without the root entry: the
# packages are current when the rest matches.
peers_current() {
  (cd tests/peers && node -e '
const fs = require("fs");
const want = JSON.parse(fs.readFileSync("package-lock.json")).packages;
const have = JSON.parse(fs.readFileSync("node_modules/.package-lock.json")).packages;
delete want[""];
process.exit(JSON.stringify(want) === JSON.stringify(have) ? 0 : 1);') 2>/dev/null
}
if ! peers_current; then
  if [ -L tests/peers/node_modules ]; then
    # Shared with another checkout: npm ci would empty it under that one.
    echo "korvane: tests/peers/node_modules links to $(readlink tests/peers/node_modules)," \
         "which does not match package-lock.json: run npm ci there" >&2
  else
    (cd tests/peers && npm ci --no-audit --no-fund)
  fi
fi

# Build for every CPython 3.10-3.13 here: one wheel per ABI in dist/.
scripts/build.sh build
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)"
# korvane's pure-Python requirement (rich, with what it requires) as wheels
# made from Debian's packages of it, for pip to take where no package index is
# reachable. Not numpy: Debian's is compiled for Debian's Python only.
WHEELHOUSE=build/wheelhouse
rm -rf "$WHEELHOUSE"
/usr/bin/python3 scripts/wheel.py --repack rich --out "$WHEELHOUSE"

# Every CPython 3.10-3.13 to install into, once each (told apart by sys.prefix,
# so a virtual environment counts as its own): Debian's, python3 on the PATH
# (a pyenv shim resolves to the version it selects), python3.1x on the PATH,
# each pyenv version.
targets() {
  for cand in /usr/bin/python3 \
      $(command -v python3 python3.10 python3.11 python3.12 python3.13 2>/dev/null) \
      ${PYENV_ROOT:-$HOME/.pyenv}/versions/*/bin/python3; do
    [ -x "$cand" ] || continue
    "$cand" -c 'import sys
if (3, 10) <= sys.version_info[:2] <= (3, 13): print(sys.prefix + "\t" + sys.executable)' 2>/dev/null || true
  done | awk -F '\t' '!seen[$1]++ { print $2 }'
}

# Runs a command as root only where this user cannot write the interpreter's
# site-packages or scripts folder (Debian's /usr/local); pyenv versions and
# virtual environments stay owned by their user.
as_owner() {
  owner_py="$1"; shift
  for d in $("$owner_py" -c 'import sysconfig; p = sysconfig.get_paths(); print(p["platlib"]); print(p["scripts"])'); do
    while [ ! -e "$d" ]; do d="$(dirname "$d")"; done
    if [ ! -w "$d" ]; then $SUDO "$@"; return; fi
  done
  "$@"
}

# Whether a package index is reachable, found out once, when an interpreter
# first needs numpy from one: pip (with the user's own pip settings) asks it
# for numpy's versions, without retrying. Where none is, pip is never pointed
# at one below.
INDEX_REACHABLE=""
index_reachable() {
  if [ -z "$INDEX_REACHABLE" ]; then
    INDEX_REACHABLE=0
    if /usr/bin/python3 -m pip index versions numpy --retries 0 --timeout 10 --disable-pip-version-check \
        >/dev/null 2>&1; then
      INDEX_REACHABLE=1
    fi
  fi
  [ "$INDEX_REACHABLE" = 1 ]
}

failed=""
install_into() {
  py="$1"
  tag="$("$py" scripts/wheel.py --tag)"
  wheel="dist/korvane-$VERSION-$tag.whl"
  if [ ! -f "$wheel" ]; then
    echo "korvane: no wheel for $py ($tag) in dist/: not installed there" >&2
    return 1
  fi
  # Debian's Python is marked externally managed: pip then refuses to install
  # unless told otherwise. korvane goes to /usr/local (the local admin's
  # folder, apt never writes there) and never with packages from an index:
  # its numpy comes from apt (python3-numpy).
  managed="$("$py" -c 'import os, sys, sysconfig
print(int(sys.prefix == sys.base_prefix and os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))))')"
  pip="env PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore"
  [ "$managed" = 1 ] && pip="$pip PIP_BREAK_SYSTEM_PACKAGES=1"
  pip="$pip $py -m pip"
  if ! "$py" -m pip --version >/dev/null 2>&1; then
    as_owner "$py" "$py" -m ensurepip --default-pip >/dev/null || return 1
  fi
  # What the old hand-written installer placed goes first: pip would not
  # know that dist-info for its own.
  as_owner "$py" "$py" scripts/wheel.py --remove-legacy || return 1
  if $pip show korvane >/dev/null 2>&1; then
    as_owner "$py" $pip uninstall -y -q korvane || return 1
  fi
  without=""
  if [ "$managed" = 1 ]; then
    as_owner "$py" $pip install --no-index -q --no-warn-script-location "$wheel" || return 1
  elif "$py" -c 'import numpy' >/dev/null 2>&1; then
    as_owner "$py" $pip install --no-index --find-links "$WHEELHOUSE" -q --no-warn-script-location \
      "$wheel" || return 1
  elif ! index_reachable; then
    without="no package index is reachable"
  elif ! as_owner "$py" $pip install --find-links "$WHEELHOUSE" --retries 1 -q --no-warn-script-location \
      "$wheel"; then
    without="pip could not install it, see above"
  fi
  if [ -n "$without" ]; then
    # korvane still imports and runs its commands; recording needs numpy
    # installed later.
    as_owner "$py" $pip install --no-index --find-links "$WHEELHOUSE" -q --no-warn-script-location \
      rich || return 1
    as_owner "$py" $pip install --no-index --no-deps -q --no-warn-script-location "$wheel" || return 1
  fi
  (cd / && "$py" -c 'import korvane') || return 1
  if [ -n "$without" ]; then
    echo "korvane $VERSION: installed into $py without numpy ($without); recording needs it:" \
         "$py -m pip install numpy"
  else
    echo "korvane $VERSION: installed into $py"
  fi
}

for py in $(targets); do
  install_into "$py" || failed="$failed $py"
done
if [ -n "$failed" ]; then
  echo "korvane: not installed into:$failed" >&2
  exit 1
fi
