#!/bin/sh
# Configures and builds korvane for every CPython 3.10-3.13 on this machine.
# Usage: scripts/build.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PYTHONS="$(scripts/find-pythons.sh | tr '\n' ';' | sed 's/;$//')"
echo "korvane: building for: $PYTHONS"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_PYTHONS="$PYTHONS" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
