#!/usr/bin/env bash
# Unpacking a build archive: the client's extractor (libarchive through
# tools/bench/UnpackMeasure.cpp) against bsdtar and GNU tar on the same
# .tar.gz in the same run, and the longest frame of a 60 Hz frame loop that
# runs beside the unpacking and takes its progress, as the library page does.
# The archive holds MEGABYTES of files (half random, half text, 1 to 64 MB
# each, in a few folders). Each tool unpacks it RUNS times into a fresh
# folder, in turn, after a sync; the medians are printed. The archive is read
# once before, so every tool finds it in the page cache.
#   tools/measure-unpack.sh [megabytes] [runs]
set -euo pipefail
source "$(dirname "$0")/common.sh"

megabytes=${1:-1024}
runs=${2:-3}
tool=$root/build/bench/tools/bench/orbalune-unpack-measure
if [ ! -x "$tool" ]; then
    echo "measure: building the extractor's measuring tool (preset bench)" >&2
    configure_preset bench "$(deps_prefix)"
    build_preset bench orbalune-unpack-measure >&2
fi
for command in bsdtar tar; do
    command -v "$command" >/dev/null || { echo "measure: $command is missing (tools/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orbalune-unpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
source_dir=$work/source/game
mkdir -p "$source_dir/data" "$source_dir/music" "$source_dir/bin"
left=$megabytes
index=0
while [ "$left" -gt 0 ]; do
    size=$(( (index * 37) % 64 + 1 ))
    [ "$size" -gt "$left" ] && size=$left
    folder=$source_dir/$([ $((index % 3)) -eq 0 ] && echo music || echo data)
    if [ $((index % 2)) -eq 0 ]; then
        head -c "$((size << 20))" /dev/urandom >"$folder/part-$index.bin"
    else
        # yes ends on SIGPIPE when head has enough.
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
cat "$archive" >/dev/null
packed=$(stat -c %s "$archive")

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A times
frames=()
for run in $(seq "$runs"); do
    for name in orbalune bsdtar tar; do
        out=$work/out-$name
        rm -rf "$out"
        mkdir -p "$out"
        # The last tool's files reach the disk first, so no tool pays for
        # another's write-back.
        sync
        case $name in
        orbalune)
            report=$("$tool" "$archive" "$out")
            seconds=$(awk '/^seconds/ { print $2 }' <<<"$report")
            frames+=("$(awk '/^longest_frame_ms/ { print $2 }' <<<"$report")")
            ;;
        bsdtar)
            start=$(now)
            bsdtar -C "$out" -xf "$archive"
            seconds=$(echo "$(now) - $start" | bc)
            ;;
        tar)
            start=$(now)
            tar -C "$out" -xzf "$archive"
            seconds=$(echo "$(now) - $start" | bc)
            ;;
        esac
        times[$name]="${times[$name]:-} $seconds"
        rm -rf "$out"
    done
done
unpacked=$((megabytes << 20))
echo "archive: $megabytes MiB unpacked, $((packed >> 20)) MiB packed (.tar.gz), $runs runs each, load $(cut -d' ' -f1 /proc/loadavg)"
for name in orbalune bsdtar tar; do
    m=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
    echo "$name: median $m s, $(echo "scale=1; $unpacked / 1048576 / $m" | bc) MiB/s (runs:${times[$name]})"
done
echo "longest frame beside the unpacking (ms, per run): ${frames[*]}"
