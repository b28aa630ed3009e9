#!/usr/bin/env bash
# What the client costs while nothing happens, next to a bare SDL3 + OpenGL +
# ImGui window (tools/bench/BareWindow.cpp) measured in the same run: start-up
# to the first frame, then 10 s of idling and 10 s of mouse-wheel scrolling
# (xdotool), each with the CPU seconds used (utime + stime from /proc), the
# frames drawn and the wake-ups of every thread (voluntary context switches
# from /proc/PID/task/*/status). The client runs on the demo service and is
# measured once its games grid and thumbnails are ready.
#
# Runs its own Xvfb and the demo service (a free port, its state in a
# temporary folder). The
# client and the demo service come from the release build (tools/run.sh or
# tools/test.sh), the baseline from the bench build (its one target is built
# when missing); both are release builds of the same dependencies.
#   tools/measure-idle.sh [seconds per phase]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/measure-common.sh"


seconds=${1:-10}
client=$root/build/release/orbalune
[ -x "$client" ] || client=$root/build/release/app/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
bare=$root/build/bench/tools/bench/orbalune-bare-window
[ -x "$client" ] && [ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
if [ ! -x "$bare" ]; then
    echo "measure: building the bare-window baseline (preset bench)" >&2
    configure_preset bench "$(deps_prefix)"
    build_preset bench orbalune-bare-window >&2
fi
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "measure: $tool is missing (tools/setup.sh)" >&2; exit 1; }
done

measure_start_xvfb

# utime + stime of the main thread, in clock ticks.
main_ticks() { awk '{print $14 + $15}' "/proc/$1/task/$1/stat"; }
# "name:tid:voluntary" for every thread.
thread_switches() {
    local task
    for task in /proc/"$1"/task/*; do
        printf '%s:%s:%s\n' "$(cat "$task/comm")" "${task##*/}" \
            "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
    done
}
scroll() { # seconds: wheel down then up, 20 clicks a second, pointer mid-window
    local clicks=$(($1 * 10))
    xdotool mousemove 800 500
    xdotool click --repeat "$clicks" --delay 50 5
    xdotool click --repeat "$clicks" --delay 50 4
}

# Measures one phase of `seconds` for pid; prints "cpu-seconds frames
# main-thread-cpu-seconds" and leaves per-thread wake-ups in
# $work/<label>.threads.
phase() { # label pid log action
    local label=$1 pid=$2 log=$3 action=$4
    local cpu0 main0 frames0 cpu1 main1 frames1
    thread_switches "$pid" >"$work/$label.before"
    cpu0=$(cpu_ticks "$pid")
    main0=$(main_ticks "$pid")
    frames0=$(frames_drawn "$pid" "$log")
    if [ "$action" = scroll ]; then scroll "$seconds"; else sleep "$seconds"; fi
    cpu1=$(cpu_ticks "$pid")
    main1=$(main_ticks "$pid")
    frames1=$(frames_drawn "$pid" "$log")
    thread_switches "$pid" >"$work/$label.after"
    join -t: -j1 <(awk -F: '{print $2":"$1":"$3}' "$work/$label.before" | sort) \
        <(awk -F: '{print $2":"$3}' "$work/$label.after" | sort) |
        awk -F: -v s="$seconds" '
            { rate = ($4 - $3) / s }
            rate > 0 { printf "    %-16s %6s %8.1f/s\n", $2, $1, rate; next }
            { silent++ }
            END { printf "    (%d more threads without a wake-up)\n", silent }' >"$work/$label.threads"
    awk -v a="$cpu0" -v b="$cpu1" -v t="$clock_ticks" -v f0="$frames0" -v f1="$frames1" \
        -v m0="$main0" -v m1="$main1" 'BEGIN {printf "%.3f %d %.3f\n", (b - a) / t, f1 - f0, (m1 - m0) / t}'
}

# Both windows get this size, whatever was saved on the machine: tall
# enough for the whole first page of the grid (20 cards in four rows).
window_width=1280
window_height=1150

# Starts a program (its pid in app_pid), waits for its first frame (and for
# `ready` when given) and leaves "first-frame-ms ready-ms" in startup.
launch() { # label binary log [ready-check]
    local label=$1 binary=$2 log=$3 ready=${4:-}
    local start first="" done_at=""
    mkdir -p "$work/config-$label/orbalune"
    printf '{"width": %d, "height": %d, "maximized": false}\n' "$window_width" "$window_height" \
        >"$work/config-$label/orbalune/window.json"
    start=$(now_ms)
    local size=()
    [ "$label" != bare ] || size=("${window_width}x${window_height}")  # the client reads window.json
    ORBALUNE_REPORT_FRAMES=1 XDG_DATA_HOME=$work/data-$label XDG_CONFIG_HOME=$work/config-$label \
        "$binary" "${size[@]}" >"$log" 2>&1 &
    app_pid=$!
    for _ in $(seq 1 6000); do
        if [ -z "$first" ] && grep -q 'First frame drawn' "$log"; then
            first=$(($(now_ms) - start))
        fi
        if [ -n "$first" ] && { [ -z "$ready" ] || $ready; }; then
            done_at=$(($(now_ms) - start))
            break
        fi
        kill -0 "$app_pid" 2>/dev/null || { echo "measure: $label exited early:" >&2; tail "$log" >&2; exit 1; }
        sleep 0.005
    done
    [ -n "$done_at" ] || { echo "measure: $label never got ready" >&2; tail "$log" >&2; exit 1; }
    startup="$first $done_at"
}

client_ready() {
    grep -q 'Request successful (URL: .*/api/v1/public/games?page=1' "$work/client.log" &&
        [ "$(find "$work/data-client/quorvex/orbalune/images" -type f 2>/dev/null | wc -l)" -ge 20 ]
}

report() { # label startup idle scroll
    local label=$1
    read -r first ready <<<"$2"
    read -r idle_cpu idle_frames <<<"$3"
    read -r scroll_cpu scroll_frames scroll_main <<<"$4"
    printf '%s\n' "$label"
    printf '  start-up: first frame %s ms, ready %s ms\n' "$first" "$ready"
    awk -v c="$idle_cpu" -v f="$idle_frames" -v s="$seconds" \
        'BEGIN {printf "  idle %ss:   cpu %.3f s (%.2f %% of a core), %d frames (%.1f/s)\n", s, c, 100 * c / s, f, f / s}'
    echo "  wake-ups per thread while idle:"
    cat "$work/$label-idle.threads"
    awk -v c="$scroll_cpu" -v f="$scroll_frames" -v s="$seconds" \
        'BEGIN {printf "  scroll %ss: cpu %.3f s (%.2f %% of a core), %d frames (%.1f/s), %.0f us cpu per frame\n", s, c, 100 * c / s, f, f / s, (f > 0 ? 1e6 * c / f : 0)}'
    awk -v m="$scroll_main" -v f="$scroll_frames" \
        'BEGIN {printf "              main thread %.3f s, %.0f us per frame (the rest is the renderer threads)\n", m, (f > 0 ? 1e6 * m / f : 0)}'
    echo "  wake-ups per thread while scrolling:"
    cat "$work/$label-scroll.threads"
}

# --- The bare window ----------------------------------------------------------
launch bare "$bare" "$work/bare.log"
bare_startup=$startup
sleep 1
bare_idle=$(phase bare-idle "$app_pid" "$work/bare.log" idle)
bare_scroll=$(phase bare-scroll "$app_pid" "$work/bare.log" scroll)
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

# --- The client on the demo service -------------------------------------------
# A state folder of its own; the client trusts the CA the service makes there.
measure_start_demo "$demo"
export ORBALUNE_CA_BUNDLE=$ca
export ORBALUNE_API_BASE_URL=$api
export ORBALUNE_WEBSOCKET_URL=wss://localhost:$port/api/v1/public/websocket
export ORBALUNE_PORTAL_HOST=localhost:$port
launch client "$client" "$work/client.log" client_ready
client_startup=$startup
sleep 1  # the last thumbnails are uploaded and the frames settle
client_idle=$(phase client-idle "$app_pid" "$work/client.log" idle)
client_scroll=$(phase client-scroll "$app_pid" "$work/client.log" scroll)

report bare "$bare_startup" "$bare_idle" "$bare_scroll"
report client "$client_startup" "$client_idle" "$client_scroll"
read -r bare_first _ <<<"$bare_startup"
read -r client_first client_ready_ms <<<"$client_startup"
read -r bare_scroll_cpu bare_scroll_frames bare_scroll_main <<<"$bare_scroll"
read -r client_scroll_cpu client_scroll_frames client_scroll_main <<<"$client_scroll"
awk -v bf="$bare_first" -v cf="$client_first" -v cr="$client_ready_ms" \
    -v bc="$bare_scroll_cpu" -v bn="$bare_scroll_frames" -v cc="$client_scroll_cpu" -v cn="$client_scroll_frames" \
    -v bm="$bare_scroll_main" -v cm="$client_scroll_main" '
    BEGIN {
        printf "ratios to the bare window\n"
        printf "  first frame: %.2fx  (grid with thumbnails: %.2fx the bare first frame)\n", cf / bf, cr / bf
        if (bn > 0 && cn > 0 && bc > 0)
            printf "  cpu per frame while scrolling: %.2fx (process), ", (cc / cn) / (bc / bn)
        if (bn > 0 && cn > 0 && bm > 0)
            printf "%.2fx (main thread)", (cm / cn) / (bm / bn)
        printf "\n"
    }'
