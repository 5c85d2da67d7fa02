#!/bin/sh
# Runs the tests against an existing build: scripts/run-tests.sh [build-dir] [pytest args...]
# Without pytest args: the C++ tests, pytest on every interpreter built, the demo once, then each fuzz target briefly.
# With pytest args, runs only pytest on Debian's Python with those args.
set -eu
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
[ $# -gt 0 ] && shift
BUILD="$(cd "$BUILD" && pwd)"
export KORVANE_BUILD="$BUILD"

if [ $# -gt 0 ]; then
  exec scripts/in-netns.sh env PYTHONPATH="$BUILD/stage/py311" \
    /usr/bin/python3 -m pytest -p no:cacheprovider "$@"
fi

status=0
(cd "$BUILD" && ctest --output-on-failure -j"$(nproc)") || status=1

for py in $(scripts/find-pythons.sh); do
  tag="$("$py" -c 'import sys; print("%d%d" % sys.version_info[:2])')"
  if [ ! -d "$BUILD/stage/py$tag" ]; then
    echo "== $py: not built in $BUILD, skipped"
    continue
  fi
  if [ "$py" = /usr/bin/python3 ]; then
    echo "== pytest on $py (all tests)"
    scripts/in-netns.sh env PYTHONPATH="$BUILD/stage/py$tag" \
      "$py" -m pytest -p no:cacheprovider tests/py || status=1
  else
    echo "== pytest on $py (portable tests)"
    scripts/in-netns.sh env PYTHONPATH="$BUILD/stage/py$tag:/usr/lib/python3/dist-packages" \
      "$py" -m pytest -p no:cacheprovider -m portable tests/py || status=1
  fi
done

# The demo, once, as a user runs it after scripts/setup.sh (the installed
# `korvane` command), with the module of this build.
echo "== demo (scripts/demo.sh)"
tag="$(/usr/bin/python3 -c 'import sys; print("%d%d" % sys.version_info[:2])')"
KORVANE_DEMO_STAGE="$BUILD/stage/py$tag" scripts/demo.sh "$BUILD/demo" || status=1

# ---- fuzz targets: each libFuzzer target (clang, ASan + UBSan) runs briefly
# on its kept corpus, so a reader of outside bytes that regresses fails here.
# scripts/fuzz.sh runs them longer by hand.
echo "== fuzz targets (${KORVANE_FUZZ_SECONDS:-10} s each)"
scripts/fuzz.sh --seconds "${KORVANE_FUZZ_SECONDS:-10}" --jobs 1 --fresh --build "$BUILD/fuzz" || status=1
exit $status
