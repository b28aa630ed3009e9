#!/usr/bin/env bash
# Measures the client against the demo service on loopback: the time from
# exec to the games grid with data (the games list answer has arrived and
# the next frame is drawn), and the resident memory once the first page's
# thumbnails are in the cache and uploaded. The grid loads the thumbnails of
# the cards in view, so the window is made tall enough for the whole first
# page (20 cards, four rows). Runs its own Xvfb and demo
# service; the release build must exist (tools/run.sh or tools/test.sh).
# With a second client binary (an older build, say), each run measures that
# one first as the baseline, then this build.
#   tools/measure-startup.sh [runs] [baseline-client]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/measure-common.sh"

runs=${1:-5}
baseline=${2:-}
client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
[ -x "$client" ] && [ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "measure: no baseline client at $baseline" >&2; exit 1; }

measure_start_xvfb
# A state folder of its own; the client trusts the CA the service makes there.
measure_start_demo "$demo"
demo_port=$port
export ORBALUNE_CA_BUNDLE=$work/demo-state/ca.pem
export ORBALUNE_API_BASE_URL=https://localhost:$demo_port
export ORBALUNE_WEBSOCKET_URL=wss://localhost:$demo_port/api/v1/public/websocket
export ORBALUNE_PORTAL_HOST=localhost:$demo_port

# Complete image files only: downloads in progress are hidden *.part files.
count_images() { find "$1/quorvex/orbalune/images" -type f ! -name '*.part' 2>/dev/null | wc -l; }

measure() {
    local label=$1 program=$2 run=$3
    local data=$work/data-$label-$run
    local log=$work/client-$label-$run.log
    local start pid grid="" ready="" rss
    mkdir -p "$data/config/orbalune"
    echo '{"width": 1280, "height": 1150, "maximized": false}' >"$data/config/orbalune/window.json"
    start=$(now_ms)
    XDG_DATA_HOME=$data XDG_CONFIG_HOME=$data/config "$program" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 3000); do
        if [ -z "$grid" ] && grep -q 'Request successful (URL: .*/api/v1/public/games?page=1' "$log"; then
            grid=$(($(now_ms) - start))
        fi
        if [ -n "$grid" ] && [ "$(count_images "$data")" -ge 20 ]; then
            ready=$(($(now_ms) - start))
            break
        fi
        sleep 0.005
    done
    sleep 0.5  # the last uploads happen on the next frames
    rss=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
    kill -TERM "$pid"
    wait "$pid" || true
    printf '%3d  %-8s  %13s  %19s  %7s\n' "$run" "$label" "${grid:-?}" "${ready:-?}" "$rss"
}

printf 'run  client    first-grid-ms  thumbnails-ready-ms  rss-MiB  (cache: %s)\n' "cold"
for run in $(seq 1 "$runs"); do
    [ -z "$baseline" ] || measure baseline "$baseline" "$run"
    measure this "$client" "$run"
done
