#!/usr/bin/env bash
# Builds the client and the demo service, starts the demo service on
# https://localhost:8443 (or on a free port when 8443 is taken by another
# program) and runs the client against it. The demo service stops when the
# client exits. Extra arguments go to the demo service.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY (Wayland) is set." >&2
    echo "run: start it from a desktop session, or under Xvfb: xvfb-run -a bash tools/run.sh" >&2
    exit 1
fi

prefix=$(deps_prefix)
configure_preset release "$prefix"
build_preset release orbalune $( [ -f "$root/tools/demo/CMakeLists.txt" ] && echo orbalune-demo )

client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
client_args=()
if [ -x "$demo" ]; then
    port=8443
    if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then
        echo "run: port 8443 is in use by another program; starting the demo service on a free port" >&2
        port=0
    fi
    log=$(mktemp)
    "$demo" --state "$demo_state" --port "$port" "$@" > >(tee "$log") 2>&1 &
    demo_pid=$!
    trap 'kill "$demo_pid" 2>/dev/null; wait "$demo_pid" 2>/dev/null || true; rm -f "$log"' EXIT
    # The service we started says where it listens; nothing else is trusted.
    listening=""
    for _ in $(seq 1 200); do
        listening=$(sed -n 's/.*Listening on \(https:\/\/[^ ]*\).*/\1/p' "$log" | head -n 1)
        [ -n "$listening" ] && break
        kill -0 "$demo_pid" 2>/dev/null || { echo "run: the demo service did not start" >&2; exit 1; }
        sleep 0.1
    done
    [ -n "$listening" ] || { echo "run: the demo service did not say where it listens" >&2; exit 1; }
    actual_port=${listening##*:}
    if [ "$actual_port" != 8443 ]; then
        client_args+=(--api-url "https://localhost:$actual_port")
    fi
    client_args+=(--ca-bundle "$demo_state/ca.pem")
fi

status=0
"$client" "${client_args[@]}" || status=$?
exit "$status"
