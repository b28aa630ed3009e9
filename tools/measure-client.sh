#!/usr/bin/env bash
# The client's costs beside a bare SDL3 + OpenGL + ImGui window
# (tools/bench/BareWindow.cpp) and, when given, an older client, measured in
# the same run with the rounds interleaved (bare, older, this, bare, ...):
#   - exec to the first frame, to the grid with data (the games answer
#     logged), to 20 thumbnails in the cache (cold: every run its own folder);
#   - frames per wheel turn and CPU per frame while scrolling (xdotool, 20
#     turns a second), frames while idle;
#   - the longest frame while a game with four 3840x2160 gallery images is
#     opened and its images tab shown (the frame report's "longest frame");
#   - resident memory after a tour of ten games with their images tabs,
#     beside the bytes of the textures those images make.
# Medians and ranges at the end, with the load average. Runs its own Xvfb and
# demo service (a free port, its state and a catalogue with the four large
# images in a temporary folder); the release build must exist.
#   tools/measure-client.sh [rounds] [older-client]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/measure-common.sh"

rounds=${1:-5}
older=${2:-}
client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
bare=$root/build/bench/tools/bench/orbalune-bare-window
[ -x "$client" ] && [ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
[ -z "$older" ] || [ -x "$older" ] || { echo "measure: no client at $older" >&2; exit 1; }
if [ ! -x "$bare" ]; then
    configure_preset bench "$(deps_prefix)"
    build_preset bench orbalune-bare-window >&2
fi
for tool in Xvfb xdotool python3; do
    command -v "$tool" >/dev/null || { echo "measure: $tool is missing" >&2; exit 1; }
done

measure_start_xvfb

# The catalogue with the first game's gallery made of four 3840x2160 images.
"$demo" --dump-data >"$work/seeded.json"
python3 - "$work/seeded.json" "$work/catalogue.json" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
data["entries"][0]["gallery"] = [
    {"alt": "Panorama %d" % i, "image": "g01-pano%d-3840x2160.jpg" % i} for i in range(1, 5)]
json.dump(data, open(sys.argv[2], "w"))
EOF
measure_start_demo "$demo" --data "$work/catalogue.json"

# What the tour's images make as textures: each image scaled to fit 2048 on
# its longer side, 4 bytes a pixel (the first page's thumbnails, and each of
# the ten games' cover and gallery).
texture_mib=$(python3 - "$work/catalogue.json" <<'EOF'
import json, re, sys
entries = json.load(open(sys.argv[1]))["entries"]
def size(name):
    m = re.search(r"-(\d+)x(\d+)\.", name or "")
    if not m:
        return 0
    w, h = int(m.group(1)), int(m.group(2))
    s = min(1.0, 2048.0 / max(w, h))
    return round(w * s) * round(h * s) * 4
names = set(e.get("thumbnail") for e in entries[:20])
for e in entries[:10]:
    names.add(e.get("cover"))
    names.update(g.get("image") for g in e.get("gallery", []))
print("%.1f" % (sum(size(n) for n in names if n) / 1048576.0))
EOF
)

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
count_images() { find "$1/quorvex/orbalune/images" -type f ! -name '*.part' 2>/dev/null | wc -l; }
# SIGUSR1: "longest frame us: N" then "frames drawn: N"; prints "frames longest-us".
report() { # pid log
    local drawn
    drawn=$(frames_drawn "$1" "$2")
    echo "$drawn $(grep '^longest frame us: ' "$2" | tail -n1 | awk '{print $4}')"
}
wait_log() { # log pattern count timeout-s
    for _ in $(seq 1 $(($4 * 100))); do
        [ "$(grep -c -- "$2" "$1" || true)" -ge "$3" ] && return 0
        sleep 0.01
    done
    return 1
}

width=1280
height=1150
turns=60
# One program's run; appends "label name value" lines to $work/figures.
run() { # label binary
    local label=$1 binary=$2
    local data=$work/data-$label-$round log=$work/$label-$round.log
    mkdir -p "$work/config-$label/orbalune"
    printf '{"width": %d, "height": %d, "maximized": false}\n' "$width" "$height" \
        >"$work/config-$label/orbalune/window.json"
    local args=(--api-url "$api" --ca-bundle "$ca")
    [ "$label" != bare ] || args=("${width}x${height}")
    local start first="" grid="" thumbs=""
    start=$(now_ms)
    ORBALUNE_REPORT_FRAMES=1 XDG_DATA_HOME=$data XDG_CONFIG_HOME=$work/config-$label \
        "$binary" "${args[@]}" >"$log" 2>&1 &
    app_pid=$!
    for _ in $(seq 1 3000); do
        local t=$(($(now_ms) - start))
        [ -n "$first" ] || ! grep -q 'First frame drawn' "$log" || first=$t
        if [ "$label" = bare ]; then
            [ -z "$first" ] || break
        else
            [ -n "$grid" ] || ! grep -q "Request successful (URL: $api/api/v1/public/games?page=1" "$log" || grid=$t
            [ -z "$grid" ] || [ "$(count_images "$data")" -lt 20 ] || { thumbs=$t; break; }
        fi
        sleep 0.002
    done
    for _ in $(seq 1 3000); do
        [ -z "$first" ] || break
        ! grep -q 'First frame drawn' "$log" || first=$(($(now_ms) - start))
        sleep 0.002
    done
    echo "$label first $first" >>"$work/figures"
    # The grid with data: the answer is in and a frame is drawn (an answer
    # before the first frame is shown by the first frame).
    [ -z "$grid" ] || [ -z "$first" ] || [ "$grid" -ge "$first" ] || grid=$first
    [ "$label" = bare ] || echo "$label grid $grid" >>"$work/figures"
    [ "$label" = bare ] || echo "$label thumbs $thumbs" >>"$work/figures"
    sleep 1

    # Idle, then scrolling the grid.
    local f0 f1 c0 c1
    read -r f0 _ <<<"$(report "$app_pid" "$log")"
    sleep 2
    read -r f1 _ <<<"$(report "$app_pid" "$log")"
    echo "$label idle-fps $(awk -v a="$f0" -v b="$f1" 'BEGIN {print (b - a) / 2}')" >>"$work/figures"
    xdotool mousemove $((160 + width / 2)) $((25 + height / 2))
    sleep 0.3
    read -r f0 _ <<<"$(report "$app_pid" "$log")"
    c0=$(cpu_ticks "$app_pid")
    xdotool click --repeat $((turns / 2)) --delay 50 5
    xdotool click --repeat $((turns / 2)) --delay 50 4
    sleep 0.3
    c1=$(cpu_ticks "$app_pid")
    read -r f1 _ <<<"$(report "$app_pid" "$log")"
    echo "$label frames-per-turn $(awk -v a="$f0" -v b="$f1" -v n="$turns" 'BEGIN {printf "%.2f", (b - a) / n}')" \
        >>"$work/figures"
    echo "$label cpu-ms-per-frame $(awk -v a="$c0" -v b="$c1" -v t="$clock_ticks" -v f0="$f0" -v f1="$f1" \
        'BEGIN {printf "%.2f", (f1 > f0 ? 1000 * (b - a) / t / (f1 - f0) : 0)}')" >>"$work/figures"

    if [ "$label" != bare ]; then
        # Out of the grid's scroll, to the first card by the keyboard.
        xdotool mousemove 1590 1190
        for key in Tab Tab Tab Tab; do xdotool key "$key"; sleep 0.1; done
        local shown opened=0 longest=""
        for game in $(seq 1 10); do
            shown=$(count_images "$data")
            xdotool key Return
            wait_log "$log" "Request successful (URL: $api/api/v1/public/user/" $((opened + 1)) 10 || true
            opened=$((opened + 1))
            sleep 0.3
            # The longest frame from here: the images tab and its uploads.
            [ "$game" != 1 ] || report "$app_pid" "$log" >/dev/null
            for key in Tab Right space; do xdotool key "$key"; sleep 0.1; done
            # The images tab: its images in the cache and uploaded.
            for _ in $(seq 1 60); do
                sleep 0.05
                [ "$(count_images "$data")" -gt "$shown" ] || continue
                local now_count
                now_count=$(count_images "$data")
                sleep 0.3
                [ "$(count_images "$data")" -eq "$now_count" ] && break
            done
            sleep 0.5
            if [ "$game" = 1 ]; then
                read -r _ longest <<<"$(report "$app_pid" "$log")"
                echo "$label gallery-longest-ms $(awk -v u="$longest" 'BEGIN {printf "%.1f", u / 1000}')" \
                    >>"$work/figures"
            fi
            xdotool key Escape
            sleep 0.6
            xdotool key Right
            sleep 0.1
        done
        sleep 1
        echo "$label tour-rss-mib $(rss_mib "$app_pid")" >>"$work/figures"
        echo "$label tour-images $(count_images "$data")" >>"$work/figures"
    else
        echo "$label rss-mib $(rss_mib "$app_pid")" >>"$work/figures"
    fi
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
}

labels="bare"
[ -z "$older" ] || labels="$labels older"
labels="$labels this"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
    for label in $labels; do
        case $label in
            bare) run bare "$bare" ;;
            older) run older "$older" ;;
            this) run this "$client" ;;
        esac
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "$rounds rounds, interleaved; load average before: $load_before, after: $load_after ($(nproc) cores)"
echo "window ${width}x${height}; textures of the tour's images: $texture_mib MiB"
measure_summary "$work/figures" "$labels" first grid thumbs idle-fps frames-per-turn cpu-ms-per-frame \
    gallery-longest-ms rss-mib tour-rss-mib tour-images
