#!/bin/sh
# Sets everything up (scripts/setup.sh), then runs the whole test suite:
# the C++ unit tests, then pytest on Debian's Python and the portable tests on
# every other interpreter built, then the demo (scripts/demo.sh) once and each
# fuzz target briefly. Tests run in a private network namespace.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
exec scripts/run-tests.sh build
