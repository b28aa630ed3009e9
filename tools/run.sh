#!/usr/bin/env bash
# Builds the client and the demo service, starts the demo service on
# https://localhost:8443 and runs the client against it. The demo service
# stops when the client exits. Extra arguments go to the demo service.
set -euo pipefail
source "$(dirname "$0")/common.sh"

prefix=$(deps_prefix)
configure_preset release "$prefix"
build_preset release orbalune $( [ -f "$root/tools/demo/CMakeLists.txt" ] && echo orbalune-demo )

client=$root/build/release/orbalune
demo=$root/build/release/tools/demo/orbalune-demo
if [ -x "$demo" ]; then
    "$demo" --state "$demo_state" "$@" &
    demo_pid=$!
    trap 'kill "$demo_pid" 2>/dev/null; wait "$demo_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 1 100); do
        [ -f "$demo_state/ca.pem" ] && (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break
        kill -0 "$demo_pid" 2>/dev/null || { echo "run: the demo service did not start" >&2; exit 1; }
        sleep 0.1
    done
fi

status=0
"$client" || status=$?
exit "$status"
