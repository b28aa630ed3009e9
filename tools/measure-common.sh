# shellcheck shell=bash
# What the measuring scripts (tools/measure-*.sh) share: their own Xvfb and
# demo service, torn down with whatever client is still running when the
# script ends, the counters read from /proc and from the client's frame
# report, and the table of medians. Sourced after tools/common.sh.

# A temporary folder ($work) and an Xvfb on a display of its own ($DISPLAY,
# 1600x1200), ready for clients; both go when the script exits, with the
# processes in $app_pid and $demo_pid.
measure_start_xvfb() {
    work=$(mktemp -d)
    local display=:$((RANDOM % 400 + 200))
    Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    demo_pid=""
    app_pid=""
    trap measure_cleanup EXIT
    export DISPLAY=$display
    for _ in $(seq 1 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.05; done
}

measure_cleanup() {
    local pid
    for pid in $app_pid $demo_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# The demo service on a free port with its state in $work/demo-state, and
# any further options; sets $demo_pid, $port, $api and $ca (its CA file).
measure_start_demo() { # demo-binary [options...]
    local binary=$1
    shift
    "$binary" --port 0 --state "$work/demo-state" --quiet "$@" >"$work/demo.log" 2>&1 &
    demo_pid=$!
    for _ in $(seq 1 200); do grep -q 'Listening on https://' "$work/demo.log" && break; sleep 0.05; done
    port=$(grep -o 'Listening on https://[^ ]*' "$work/demo.log" | sed 's/.*://')
    [ -n "$port" ] || { echo "measure: the demo service did not start:" >&2; cat "$work/demo.log" >&2; exit 1; }
    # shellcheck disable=SC2034 # for the script that sources this
    api=https://localhost:$port
    # shellcheck disable=SC2034
    ca=$work/demo-state/ca.pem
}

# shellcheck disable=SC2034 # for the script that sources this
clock_ticks=$(getconf CLK_TCK)
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# utime + stime of the whole process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The frame counter the program writes on SIGUSR1 (ORBALUNE_REPORT_FRAMES).
frames_drawn() { # pid log
    local before
    before=$(grep -c '^frames drawn: ' "$2" || true)
    kill -USR1 "$1"
    for _ in $(seq 1 200); do
        [ "$(grep -c '^frames drawn: ' "$2" || true)" -gt "$before" ] && break
        sleep 0.01
    done
    grep '^frames drawn: ' "$2" | tail -n 1 | awk '{print $3}'
}

# The table of medians and ranges from a file of "label name value" lines:
# one row a name, one column a label.
measure_summary() { # figures-file "labels" names...
    local figures=$1 labels=$2 name label
    shift 2
    printf '%-22s' "figure"
    for label in $labels; do printf '  %-24s' "$label median (range)"; done
    echo
    for name in "$@"; do
        printf '%-22s' "$name"
        for label in $labels; do
            printf '  %-24s' "$(awk -v l="$label" -v n="$name" '$1 == l && $2 == n && $3 != "" {print $3}' \
                "$figures" | sort -g | awk '{v[NR] = $1} END {
                    if (NR == 0) { print "-"; exit }
                    printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }')"
        done
        echo
    done
}

# Waits for a line of the log with the pattern.
wait_log() { # log pattern timeout-s
    for _ in $(seq 1 $(($3 * 100))); do
        grep -q -- "$2" "$1" && return 0
        sleep 0.01
    done
    echo "measure: no '$2' in $1" >&2
    return 1
}
# Clicks the centre of the control the layout record last placed, in the
# client window $window.
click() { # log name
    local spot
    spot=$(python3 - "$1" "$2" <<'EOF'
import re, sys
last = None
for line in open(sys.argv[1], errors="replace"):
    if "LayoutRecord: " not in line and ": Layout at scale" not in line:
        continue
    m = None
    for m in re.finditer(r" " + re.escape(sys.argv[2]) + r" (-?\d+),(-?\d+)-(-?\d+),(-?\d+)", line):
        pass
    if m:
        l, t, r, b = map(int, m.groups())
        last = "%d %d" % ((l + r) // 2, (t + b) // 2)
print(last or "")
EOF
)
    [ -n "$spot" ] || { echo "measure: no control $2 in the layout record" >&2; return 1; }
    # shellcheck disable=SC2086 # x and y
    xdotool mousemove --window "$window" $spot
    sleep 0.2
    xdotool click 1
    sleep 0.5
}
