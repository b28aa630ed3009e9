#!/usr/bin/env bash
# Kept-alive requests per second of the demo service's games page (8
# connections), beside the least server the same HTTP library makes
# (tools/bench/MinimalServer.cpp, answering the same bytes) in the same run,
# rounds interleaved: demo, floor[, other demo], demo, floor ... Medians and
# ranges, and the load average, at the end.
#   tools/measure-demo.sh [rounds] [seconds per round] [other orbalune-demo]
# The third argument (e.g. a build of an older commit) is measured in the
# same rounds. Each service runs on a free port with its state in a
# temporary folder; the bench build's two targets are built when missing.
set -euo pipefail
source "$(dirname "$0")/common.sh"

rounds=${1:-5}
seconds=${2:-3}
other=${3:-}
connections=8
path="/api/v1/public/games?page=1&page_size=20"
demo=$root/build/release/tools/demo/orbalune-demo
load=$root/build/bench/tools/bench/orbalune-http-load
floor=$root/build/bench/tools/bench/orbalune-minimal-server
[ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
if [ ! -x "$load" ] || [ ! -x "$floor" ]; then
    echo "measure: building the load generator and the floor (preset bench)" >&2
    configure_preset bench "$(deps_prefix)"
    build_preset bench orbalune-http-load orbalune-minimal-server >&2
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port_of() { # log
    for _ in $(seq 1 200); do
        if grep -q 'Listening on https://' "$1"; then
            grep -o 'Listening on https://[^ ]*' "$1" | head -n1 | sed 's/.*://'
            return
        fi
        sleep 0.05
    done
    echo "measure: no service started:" >&2
    cat "$1" >&2
    exit 1
}

start_demo() { # label binary
    "$2" --port 0 --state "$work/state-$1" --quiet >"$work/$1.log" 2>&1 &
    pids+=($!)
}

start_demo demo "$demo"
demo_port=$(port_of "$work/demo.log")
ca=$work/state-demo/ca.pem
curl -sf --cacert "$ca" "https://localhost:$demo_port$path" >"$work/body.json"
"$floor" "$work/state-demo/server.pem" "$work/state-demo/server-key.pem" "$work/body.json" \
    "${path%%\?*}" >"$work/floor.log" 2>&1 &
pids+=($!)
floor_port=$(port_of "$work/floor.log")
labels="demo floor"
declare -A ports=([demo]=$demo_port [floor]=$floor_port)
if [ -n "$other" ]; then
    cp -a "$work/state-demo" "$work/state-other"  # the same CA for every service
    start_demo other "$other"
    ports[other]=$(port_of "$work/other.log")
    labels="demo floor other"
fi

for label in $labels; do "$load" localhost "${ports[$label]}" "$ca" "$path" "$connections" 1 >/dev/null; done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
    for label in $labels; do
        "$load" localhost "${ports[$label]}" "$ca" "$path" "$connections" "$seconds" |
            awk -v l="$label" '{print l, $2, $4}' >>"$work/figures"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

summary() { # label
    awk -v l="$1" '$1 == l {print $2}' "$work/figures" | sort -n |
        awk '{v[NR] = $1} END {printf "%.0f %.0f %.0f", v[int((NR + 1) / 2)], v[1], v[NR]}'
}
echo "kept-alive requests/s, $connections connections, $rounds rounds of ${seconds}s, interleaved"
echo "load average before: $load_before; after: $load_after ($(nproc) cores)"
read -r floor_median floor_low floor_high <<<"$(summary floor)"
for label in $labels; do
    read -r median low high <<<"$(summary "$label")"
    failed=$(awk -v l="$label" '$1 == l {n += $3} END {print n + 0}' "$work/figures")
    awk -v l="$label" -v m="$median" -v lo="$low" -v hi="$high" -v f="$floor_median" -v e="$failed" \
        'BEGIN {printf "  %-6s median %7.0f/s  range %7.0f-%-7.0f  %.2fx the floor  failed %d\n", l, m, lo, hi, m / f, e}'
done
