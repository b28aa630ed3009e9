#!/usr/bin/env bash
# Measures how soon the client shows the games grid as it was at the last
# run: the time from exec to the first frame drawn with the cards' names and
# every thumbnail in view, with the catalogue and the images kept on disk by
# an earlier run (a warm cache), against the bare window's first frame
# (SDL3, OpenGL and ImGui alone, "First frame drawn") measured in the same
# rounds. When the grid with its thumbnails is in the client's first frame,
# that frame's "App::drawFrame: First frame drawn" is the figure, as for the
# bare window; when they come later, the later frame's "GamesListPage::render:
# First grid with every thumbnail in view drawn". Both windows are 1280x800.
# Runs its own Xvfb and demo service; needs the release build and the bare
# window of the bench configuration:
#   source tools/common.sh; configure_preset bench "$(deps_prefix)"
#   cmake --build build/bench --target orbalune-bare-window
#   tools/measure-first-grid.sh [runs]
# With ORBALUNE_BASELINE_CLIENT set to other builds' clients (older mains,
# each built in a folder of its own; several are separated by ":"), each
# round also times those, interleaved with the others, against the same warm
# cache. The load average is printed with each round.
set -euo pipefail
source "$(dirname "$0")/common.sh"

runs=${1:-7}
client=${ORBALUNE_CLIENT:-$root/build/release/orbalune}
demo=$root/build/release/tools/demo/orbalune-demo
bare=$root/build/bench/tools/bench/orbalune-bare-window
baselines=()
[ -z "${ORBALUNE_BASELINE_CLIENT:-}" ] || IFS=: read -r -a baselines <<<"$ORBALUNE_BASELINE_CLIENT"
for program in "$client" "$demo" "$bare" "${baselines[@]}"; do
    [ -x "$program" ] || { echo "measure: $program is missing (see the comment at the top)" >&2; exit 1; }
done

work=$(mktemp -d)
display=:$((RANDOM % 400 + 200))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
# A free port and a state folder of its own; the client trusts the CA the
# service makes there.
"$demo" --port 0 --state "$work/demo-state" >"$work/demo.log" 2>&1 &
demo_pid=$!
cleanup() {
    kill "$demo_pid" "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    # ORBALUNE_MEASURE_LOGS: a folder that keeps the runs' logs.
    [ -z "${ORBALUNE_MEASURE_LOGS:-}" ] || cp "$work"/*.log "$ORBALUNE_MEASURE_LOGS"/ 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's/.*Listening on https:\/\/[^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/demo.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "measure: the demo service did not start" >&2; exit 1; }
client_args=(--api-url "https://localhost:$port" --ca-bundle "$work/demo-state/ca.pem")

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts a program on the test display with the data folder given and no
# session bus; sets `start` (its exec time) and `pid`.
launch() { # log data program [arguments]
    local log=$1 data=$2 program=$3
    shift 3
    start=$(now_ms)
    DISPLAY=$display XDG_DATA_HOME=$data XDG_CONFIG_HOME=$data/config DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus \
        "$program" "$@" >"$log" 2>&1 &
    pid=$!
}

# Runs a program until its log shows the text; prints the milliseconds from
# exec, or "?" after 30 s.
time_to() { # text log data program [arguments]
    local text=$1 log=$2 start pid elapsed="?"
    shift 1
    launch "$@"
    for _ in $(seq 1 6000); do
        if grep -q "$text" "$log"; then
            elapsed=$(($(now_ms) - start))
            break
        fi
        sleep 0.005
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$elapsed"
}

grid_text="First grid with every thumbnail in view drawn"

# Runs the client until it has drawn the grid with its thumbnails; prints
# the milliseconds from exec to that frame as above, and "yes" when it was
# the first frame ("no" otherwise), or "? ?" after 30 s.
grid_time() { # log data program [arguments]
    local log=$1 start pid frame="" elapsed="?" first="?"
    launch "$@"
    for _ in $(seq 1 6000); do
        if [ -z "$frame" ] && grep -q "First frame drawn" "$log"; then
            frame=$(($(now_ms) - start))
        fi
        if grep -q "$grid_text" "$log"; then
            # The grid's line comes before the frame's own in that frame.
            if [ -n "$frame" ] && awk -v g="$grid_text" '
                index($0, g) { grid = NR } /First frame drawn/ { shown = NR }
                END { exit !(grid && shown && grid < shown) }' "$log"; then
                elapsed=$frame
                first=yes
                break
            fi
            if [ -z "$frame" ]; then
                continue  # drawn in the first frame, which is still being shown
            fi
            elapsed=$(($(now_ms) - start))
            first=no
            break
        fi
        sleep 0.005
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$elapsed $first"
}

# One run fills the cache: the first page's answer and its thumbnails.
warm=$work/warm
mkdir -p "$warm/config"
first=$(time_to "$grid_text" "$work/warm-up.log" "$warm" "$client" "${client_args[@]}")
[ "$first" != "?" ] || { echo "measure: the warm-up run never showed the grid" >&2; exit 1; }
sleep 1  # the kept answer is written once the answer is in
ls "$warm/quorvex/orbalune/catalogue/"*.json >/dev/null

fresh_copy() {
    rm -rf "$work/run"
    cp -a "$warm" "$work/run"
}
ratio_of() { # numerator denominator
    awk -v g="$1" -v b="$2" 'BEGIN { if (g == "?" || b == "?" || b == 0) print "?"; else printf "%.2f", g / b }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf 'run  load  bare-first-frame-ms  client-grid-ms  ratio  in-first-frame'
for b in "${!baselines[@]}"; do printf '  baseline%d-grid-ms  ratio  in-first-frame' "$((b + 1))"; done
printf '\n'
ratios=()
declare -A baseline_ratios=()
with_thumbnails=0
for run in $(seq 1 "$runs"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    fresh_copy
    base=$(time_to "First frame drawn" "$work/bare-$run.log" "$work/run" "$bare")
    olds=()
    for b in "${!baselines[@]}"; do
        fresh_copy
        olds+=("$(grid_time "$work/baseline$((b + 1))-$run.log" "$work/run" "${baselines[$b]}" "${client_args[@]}")")
    done
    fresh_copy
    read -r grid first < <(grid_time "$work/client-$run.log" "$work/run" "$client" "${client_args[@]}")
    [ "$first" != yes ] || with_thumbnails=$((with_thumbnails + 1))
    ratio=$(ratio_of "$grid" "$base")
    ratios+=("$ratio")
    printf '%3d  %4s  %19s  %14s  %5s  %14s' "$run" "$load" "$base" "$grid" "$ratio" "$first"
    for b in "${!baselines[@]}"; do
        read -r old old_first <<<"${olds[$b]}"
        baseline_ratio=$(ratio_of "$old" "$base")
        baseline_ratios[$b]="${baseline_ratios[$b]:-} $baseline_ratio"
        printf '  %17s  %5s  %14s' "$old" "$baseline_ratio" "$old_first"
    done
    printf '\n'
done
printf 'median ratio: %s\n' "$(median "${ratios[@]}")"
for b in "${!baselines[@]}"; do
    # shellcheck disable=SC2086 # one word per ratio
    printf 'median ratio of baseline %d (%s): %s\n' "$((b + 1))" "${baselines[$b]}" "$(median ${baseline_ratios[$b]})"
done
printf 'grid with its thumbnails in the first frame: %d of %d runs\n' "$with_thumbnails" "$runs"
