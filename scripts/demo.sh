#!/bin/sh
# Runs korvane's main job once, on simulated hardware, with nothing from outside:
#
#   scripts/demo.sh [OUTPUT_DIR]        (default: ./korvane-demo)
#
# Two whole `korvane capture` runs (the installed command, as after
# scripts/setup.sh) on the simulated arms and three simulated cameras, inside a
# private network namespace, against local stand-ins of the hosted service
# (login, signalling, session calls) and of the Arrow Flight recording server,
# with headless Chromium as the operator. The first run finds the hardware and
# saves setup.json, the second uses it. Ends with a report; exit code 0 only
# when every expected frame reached the recording server. OUTPUT_DIR gets a
# screenshot of the operator page, one received JPEG per recorded camera and
# the logs; it is emptied first (only when an earlier demo made it).
#
# KORVANE_DEMO_STAGE=<dir> imports the module from a staged build instead of
# the installed one (the test run uses it to try the build under test);
# KORVANE_DEMO_DEBUG=1 runs `korvane --debug capture`.
set -eu
CALLER="$(pwd)"
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
PY=/usr/bin/python3

if [ "${1:-}" = "--inside" ]; then
  # In the namespace: run the demo as a job of its own, and stop the whole job
  # (peers, browser, korvane) however this ends.
  shift
  OUT="$1"
  KORVANE="$2"
  job=""
  # The demo stops its peers, its browser and korvane itself when told to; what
  # is left after 20 s, or after it ended, goes with its process group.
  ended=""
  stop_job() {
    [ -n "$job" ] || return 0
    if [ -z "$ended" ]; then
      kill -TERM "$job" 2>/dev/null || true
      (sleep 20; kill -KILL -- "-$job" 2>/dev/null) &
      guard=$!
      wait "$job" 2>/dev/null || true
      kill "$guard" 2>/dev/null || true
    fi
    kill -KILL -- "-$job" 2>/dev/null || true
    job=""
  }
  trap 'stop_job' EXIT
  trap 'stop_job; exit 130' INT TERM HUP
  # A session of its own: Ctrl-C reaches this shell only, which stops the demo in order.
  setsid "$PY" "$ROOT/scripts/demo/run_demo.py" --out "$OUT" --stage "${KORVANE_DEMO_STAGE:-}" -- "$KORVANE" &
  job=$!
  rc=0
  wait "$job" || rc=$?
  ended=1
  stop_job
  exit $rc
fi

OUT="${1:-korvane-demo}"
case "$OUT" in /*) ;; *) OUT="$CALLER/$OUT" ;; esac
if [ -n "${KORVANE_DEMO_STAGE:-}" ]; then
  case "$KORVANE_DEMO_STAGE" in /*) ;; *) KORVANE_DEMO_STAGE="$CALLER/$KORVANE_DEMO_STAGE" ;; esac
  export KORVANE_DEMO_STAGE
fi
say() { echo "[demo] $*"; }

# The installed command of Debian's Python (scripts/setup.sh puts it there).
KORVANE="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["scripts"])')/korvane"
if [ ! -x "$KORVANE" ]; then
  say "the korvane command is not installed ($KORVANE): run scripts/setup.sh first" >&2
  exit 1
fi
for need in node /usr/bin/chromium; do
  if ! command -v "$need" >/dev/null 2>&1; then
    say "$need is missing: run scripts/setup.sh first" >&2
    exit 1
  fi
done
if [ ! -d tests/peers/node_modules/playwright-core ]; then
  say "the Node packages of tests/peers are missing: run scripts/setup.sh first" >&2
  exit 1
fi

# The output folder: made afresh, but never one that an earlier demo did not make.
if [ -e "$OUT" ]; then
  if [ ! -f "$OUT/.korvane-demo" ]; then
    say "$OUT exists and was not made by the demo; give another folder" >&2
    exit 1
  fi
  rm -rf "$OUT"
fi
mkdir -p "$OUT"
: > "$OUT/.korvane-demo"
OUT="$(cd "$OUT" && pwd)"

say "korvane: $KORVANE; output folder: $OUT"
exec scripts/in-netns.sh "$ROOT/scripts/demo.sh" --inside "$OUT" "$KORVANE"
