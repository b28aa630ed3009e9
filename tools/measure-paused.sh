#!/usr/bin/env bash
# Frames drawn and processor time of the whole client process while a
# paused download is on the page shown, beside the same page idle, and,
# when given, an older client measured in the same run (rounds interleaved).
# The page is the first game's changelog entry, whose second file is a 50 MB
# download the service holds after 20 MB; it is started from the page,
# paused from the downloads panel, and the panel closed again, as a person
# does. Runs its own Xvfb and demo service (a free port, its state in a
# temporary folder); the release build must exist.
#   tools/measure-paused.sh [rounds] [older-client]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/measure-common.sh"

rounds=${1:-5}
older=${2:-}
client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
[ -x "$client" ] && [ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
[ -z "$older" ] || [ -x "$older" ] || { echo "measure: no client at $older" >&2; exit 1; }
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "measure: $tool is missing" >&2; exit 1; }
done

measure_start_xvfb

file_route=/files/game-1000/b101/starfall-odyssey-1.0.0.zip
held_at=$((20 << 20))
"$demo" --dump-data >"$work/seeded.json"
python3 - "$work/seeded.json" "$work/catalogue.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
for entry in data["entries"]:
    for build in entry.get("builds", []):
        for file in build.get("files", []):
            if file.get("name") == "starfall-odyssey-1.0.0.zip":
                file["size"] = 50 << 20
json.dump(data, open(sys.argv[2], "w"))
EOF
measure_start_demo "$demo" --data "$work/catalogue.json" --fault "$file_route=stall:$held_at"

# Frames a second and processor milliseconds a second over `seconds`.
rates() { # label what pid log seconds
    local f0 f1 c0 c1
    f0=$(frames_drawn "$3" "$4")
    c0=$(cpu_ticks "$3")
    sleep "$5"
    c1=$(cpu_ticks "$3")
    f1=$(frames_drawn "$3" "$4")
    echo "$1 $2-fps $(awk -v a="$f0" -v b="$f1" -v s="$5" 'BEGIN {printf "%.2f", (b - a) / s}')" >>"$work/figures"
    echo "$1 $2-cpu-percent $(awk -v a="$c0" -v b="$c1" -v t="$clock_ticks" -v s="$5" \
        'BEGIN {printf "%.1f", 100 * (b - a) / t / s}')" >>"$work/figures"
}

run() { # label binary
    local label=$1 binary=$2
    local log=$work/$label-$round.log home=$work/home-$label-$round
    mkdir -p "$home/config/orbalune" "$home/Downloads"
    printf '{"width": 1280, "height": 800, "maximized": false}\n' >"$home/config/orbalune/window.json"
    echo "XDG_DOWNLOAD_DIR=\"$home/Downloads\"" >"$home/config/user-dirs.dirs"
    HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config ORBALUNE_REPORT_FRAMES=1 \
        SDL_LOGGING=app=debug DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus \
        "$binary" --api-url "$api" --ca-bundle "$ca" >"$log" 2>&1 &
    app_pid=$!
    wait_log "$log" "Request successful (URL: $api/api/v1/public/games?page=1" 30
    window=$(xdotool search --sync --pid "$app_pid" --name Orbalune | head -n1)
    sleep 1
    local game="GET $api/api/v1/public/user/aurora/games/starfall-odyssey"
    click "$log" card0
    wait_log "$log" "Request successful (URL: $api/api/v1/public/user/aurora/games/starfall-odyssey" 30
    sleep 0.5
    click "$log" tab.Changelog
    click "$log" ViewAllChangelog
    wait_log "$log" "$game/changelog" 30
    sleep 0.5
    click "$log" entry0
    wait_log "$log" "Request successful (URL: $api/api/v1/public/user/aurora/games/starfall-odyssey/changelog/" 30
    sleep 1.5
    rates "$label" idle "$app_pid" "$log" 3

    click "$log" Download1
    local held=""
    for _ in $(seq 1 600); do
        held=$(find "$home/Downloads" -name '*.part' -size "+$((held_at / 1024 - 1))k")
        [ -z "$held" ] || break
        sleep 0.05
    done
    [ -n "$held" ] || { echo "measure: the download did not reach $held_at bytes" >&2; exit 1; }
    local mark
    mark=$(wc -l <"$log")
    click "$log" Downloads
    for _ in $(seq 1 300); do tail -n +"$mark" "$log" | grep -q " Pause0 " && break; sleep 0.01; done
    sleep 0.5
    click "$log" Pause0
    sleep 0.5
    # The panel closes by the header's entry again; the page stays.
    click "$log" Downloads
    sleep 1.5
    python3 - "$home/data/quorvex/orbalune/downloads.json" <<'EOF'
import json, sys
states = [d.get("state") for d in json.load(open(sys.argv[1])).get("downloads", [])]
sys.exit(0 if states == ["paused"] else "measure: the download is %s, not paused" % states)
EOF
    rates "$label" paused "$app_pid" "$log" 3
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

labels=""
[ -z "$older" ] || labels="older"
labels="$labels this"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
    for label in $labels; do
        case $label in
            older) run older "$older" ;;
            this) run this "$client" ;;
        esac
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "$rounds rounds, interleaved; load average before: $load_before, after: $load_after ($(nproc) cores)"
echo "the first game's changelog entry page, 1280x800; 3 s per figure"
measure_summary "$work/figures" "$labels" idle-fps idle-cpu-percent paused-fps paused-cpu-percent
