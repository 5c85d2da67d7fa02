#!/bin/sh
# Installs everything the build and the tests need on Debian 12, then builds and
# installs korvane for every CPython 3.10-3.13 found on the machine.
# Idempotent; asks nothing.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

APT_PACKAGES="
  build-essential cmake pkg-config git ca-certificates
  python3 python3-dev python3-numpy python3-rich python3-pytest python3-exceptiongroup python3-pil
  pybind11-dev libasio-dev nlohmann-json3-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libopencv-dev
  libserialport-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs chromium iproute2 util-linux
  python3-aiortc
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

# Node packages of the test peers (Flight server, browser driver).
if ! cmp -s tests/peers/package-lock.json tests/peers/node_modules/.package-lock.json 2>/dev/null; then
  (cd tests/peers && npm ci --no-audit --no-fund)
fi

# Build for every CPython 3.10-3.13 here, and install into each.
scripts/build.sh build
for py in $(scripts/find-pythons.sh); do
  tag="$("$py" -c 'import sys; print("%d%d" % sys.version_info[:2])')"
  $SUDO "$py" scripts/install.py --install "build/stage/py$tag"
done
