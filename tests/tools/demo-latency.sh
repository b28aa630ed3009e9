#!/usr/bin/env bash
# Per-route latency of the demo service as curl sees it, in milliseconds:
# "new" is the median of five fetches on connections of their own (TCP and
# TLS handshakes included, as a client's first request), "reused" the median
# of nine fetches over one kept-alive connection after a first one.
#
#   tests/tools/demo-latency.sh BINARY [BINARY...]
#
# Give two binaries (e.g. a build of the previous commit first) to get a
# baseline and a candidate measured in the same run, side by side.
# Loopback only; every service it starts is stopped before it exits.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BINARY [BINARY...]" >&2; exit 2; }

routes=(
    /api/v1/public/games
    "/api/v1/public/games?search=star&type=game"
    /api/v1/public/user/aurora/games/starfall-odyssey
    /api/v1/public/user/aurora/games/starfall-odyssey/changelog
    /api/v1/public/user/aurora
    /images/g01-thumb-256x256.png
    /account/finish
)
work=$(mktemp -d /tmp/orbalune-demo-latency-XXXXXX)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

median_ms() { # reads seconds, one a line
    sort -n | awk '{v[NR]=$1} END {if (NR==0) {print "-"; exit} printf "%.1f", 1000*v[int((NR+1)/2)]}'
}

declare -A figures
n=0
for binary in "$@"; do
    rm -rf "$work/state"
    "$binary" --port 0 --state "$work/state" --quiet >"$work/log" 2>&1 &
    pid=$!
    port=
    for _ in $(seq 1 500); do
        port=$(sed -n 's/.*Listening on https:\/\/[^:]*:\([0-9]*\).*/\1/p' "$work/log" | head -n 1)
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || { cat "$work/log" >&2; exit 1; }
        sleep 0.02
    done
    [ -n "$port" ] || { echo "$binary did not start" >&2; exit 1; }
    for route in "${routes[@]}"; do
        url="https://localhost:$port$route"
        fresh=$(for _ in 1 2 3 4 5; do
            curl -sS --cacert "$work/state/ca.pem" -o /dev/null -w '%{time_total}\n' "$url"
        done | median_ms)
        args=()
        for _ in $(seq 1 10); do args+=(-o /dev/null "$url"); done
        reused=$(curl -sS --cacert "$work/state/ca.pem" -w '%{time_total}\n' "${args[@]}" |
            tail -n +2 | median_ms)
        figures["$binary|$route"]="$fresh / $reused"
    done
    kill "$pid"
    wait "$pid" || true
    pid=
done

printf '%-62s' "route: new / reused (median ms)"
for binary in "$@"; do printf ' %14s' "[$((++n))]"; done
echo
for route in "${routes[@]}"; do
    printf "%-62s" "$route"
    for binary in "$@"; do printf ' %14s' "${figures["$binary|$route"]}"; done
    echo
done
n=0
for binary in "$@"; do echo "[$((++n))] $binary"; done
