#!/usr/bin/env bash
# The client's frames while its library installs a large build: the longest
# frame and the 99th percentile of the frame times (the client's own report,
# ORBALUNE_REPORT_FRAMES), drawn with GL under Xvfb, while a MEGABYTES build
# archive (made as tools/measure-unpack.sh makes it) downloads and unpacks
# from the game's page, beside the same page idle in the same run. The demo
# service serves the archive as the newest build of the second game. Runs its
# own Xvfb and demo service; the release build must exist.
#   tools/measure-unpack-frames.sh [megabytes] [rounds]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/measure-common.sh"

megabytes=${1:-1024}
rounds=${2:-1}
client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
[ -x "$client" ] && [ -x "$demo" ] || { echo "measure: build the release configuration first" >&2; exit 1; }
for tool in Xvfb xdotool python3 bsdtar; do
    command -v "$tool" >/dev/null || { echo "measure: $tool is missing" >&2; exit 1; }
done

measure_start_xvfb

source_dir=$work/source/game
mkdir -p "$source_dir/data" "$source_dir/music" "$source_dir/bin"
left=$megabytes
index=0
while [ "$left" -gt 0 ]; do
    size=$(((index * 37) % 64 + 1))
    [ "$size" -gt "$left" ] && size=$left
    folder=$source_dir/$([ $((index % 3)) -eq 0 ] && echo music || echo data)
    if [ $((index % 2)) -eq 0 ]; then
        head -c "$((size << 20))" /dev/urandom >"$folder/part-$index.bin"
    else
        { yes "level $index: the quick brown fox jumps over the lazy dog $RANDOM" || true; } |
            head -c "$((size << 20))" >"$folder/part-$index.txt"
    fi
    left=$((left - size))
    index=$((index + 1))
done
printf '#!/bin/sh\necho game\n' >"$source_dir/bin/game.sh"
chmod 755 "$source_dir/bin/game.sh"
archive=$work/game.tar.gz
bsdtar -C "$work/source" -czf "$archive" game
rm -rf "$work/source"

"$demo" --dump-data >"$work/seeded.json"
python3 - "$work/seeded.json" "$work/catalogue.json" "$archive" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
build = data["entries"][1]["builds"][0]
build["arch"] = "any"  # whatever this machine is
for file in build["files"]:
    if "archive" in file:
        del file["archive"]
        file["archive_file"] = sys.argv[3]
        file["arch"] = "any"
json.dump(data, open(sys.argv[2], "w"))
EOF
measure_start_demo "$demo" --data "$work/catalogue.json"

# "longest-us p99-us frames" since the last report.
report() { # pid log
    local before
    before=$(grep -c '^frames drawn: ' "$2" || true)
    kill -USR1 "$1"
    for _ in $(seq 1 300); do
        [ "$(grep -c '^frames drawn: ' "$2" || true)" -gt "$before" ] && break
        sleep 0.01
    done
    echo "$(grep '^longest frame us: ' "$2" | tail -n1 | awk '{print $4}')" \
        "$(grep '^frame p99 us: ' "$2" | tail -n1 | awk '{print $4}')" \
        "$(grep '^frames drawn: ' "$2" | tail -n1 | awk '{print $3}')"
}

for round in $(seq 1 "$rounds"); do
    log=$work/client-$round.log
    home=$work/home-$round
    mkdir -p "$home/config/orbalune" "$home/Downloads"
    printf '{"width": 1280, "height": 1150, "maximized": false}\n' >"$home/config/orbalune/window.json"
    echo "XDG_DOWNLOAD_DIR=\"$home/Downloads\"" >"$home/config/user-dirs.dirs"
    HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config ORBALUNE_REPORT_FRAMES=1 \
        SDL_LOGGING=app=debug DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus \
        "$client" --api-url "$api" --ca-bundle "$ca" >"$log" 2>&1 &
    app_pid=$!
    wait_log "$log" "Request successful (URL: $api/api/v1/public/games?page=1" 30
    window=$(xdotool search --sync --pid "$app_pid" --name Orbalune | head -n1)
    sleep 1
    click "$log" card1
    wait_log "$log" "Request successful (URL: $api/api/v1/public/user/" 30
    sleep 1.5
    read -r _ _ idle_frames_start <<<"$(report "$app_pid" "$log")"
    sleep 5
    read -r idle_longest idle_p99 idle_frames <<<"$(report "$app_pid" "$log")"
    click "$log" library.Install
    wait_log "$log" "Library::startUnpack: Unpacking " 120
    read -r download_longest download_p99 frames_start <<<"$(report "$app_pid" "$log")"
    start=$(now_ms)
    wait_log "$log" "Library::startUnpack: Installed " 300
    took=$(($(now_ms) - start))
    read -r longest p99 frames_end <<<"$(report "$app_pid" "$log")"
    echo "round $round: unpacking ${took} ms: longest frame ${longest} us, p99 ${p99} us," \
        "$((frames_end - frames_start)) frames; downloading before it: longest ${download_longest} us," \
        "p99 ${download_p99} us, $((frames_start - idle_frames)) frames; idle 5 s before that:" \
        "longest ${idle_longest} us, p99 ${idle_p99} us, $((idle_frames - idle_frames_start)) frames"
    grep 'Library::startUnpack: Installed ' "$log" | tail -n1
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); archive $(stat -c %s "$archive") bytes"
