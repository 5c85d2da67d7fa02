#!/bin/sh
# Runs a command in a private network namespace: lo up, and a veth pair
# knet0/knet1 carrying 10.99.0.1/24 and 10.99.0.2/24, no default route.
# Nothing sent inside can leave the namespace, and ICE gathers only these
# addresses. (libnice skips interfaces named veth*, hence the names.)
set -eu
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  ip link add knet0 type veth peer name knet1
  ip addr add 10.99.0.1/24 dev knet0
  ip addr add 10.99.0.2/24 dev knet1
  ip link set knet0 up
  ip link set knet1 up
  exec "$@"
fi
if [ "$(id -u)" = 0 ]; then
  exec unshare -n -- "$0" --inside "$@"
fi
exec unshare -rn -- "$0" --inside "$@"
