#!/usr/bin/env bash
# Builds and runs every test, each in one configuration: the release build
# (the end-to-end tests, the tests against the demo service and the packaging
# check), the AddressSanitizer + UndefinedBehaviorSanitizer build with clang
# (every other test, then each libFuzzer target for a bounded time) and the
# ThreadSanitizer build (threaded components; GL and end-to-end tests left
# out). Tests that need a display run under one Xvfb server. Prints the wall
# time of each phase at the end.
#
# Environment:
#   ORBALUNE_TEST_PRESETS  which builds to test (default: "release asan tsan";
#                          "fuzz" builds the fuzz targets alone)
#   ORBALUNE_FUZZ_SECONDS  time per fuzz target (default: 20)
#   ORBALUNE_JOBS          parallel compile, test and fuzz jobs (default: nproc)
#   CI                     "true" makes a skipped test fail the run
set -euo pipefail
source "$(dirname "$0")/common.sh"

presets=${ORBALUNE_TEST_PRESETS:-release asan tsan}
supp=$root/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1}

# --- Phase timing ---------------------------------------------------------------
phase_names=()
phase_seconds=()
phase_start=0
phase_begin() { # name
    phase_names+=("$1")
    phase_start=$SECONDS
    echo "== $1"
}
phase_end() {
    phase_seconds+=($((SECONDS - phase_start)))
}
phase_record() { # name seconds: a phase that ran alongside others
    phase_names+=("$1")
    phase_seconds+=("$2")
}
report_times() {
    local status=$?
    stop_background_build
    [ ${#phase_names[@]} -gt 0 ] || return $status
    [ ${#phase_seconds[@]} -eq ${#phase_names[@]} ] || phase_end
    echo "== wall time per phase"
    local i
    for i in "${!phase_names[@]}"; do
        printf '%-28s %4dm %02ds\n' "${phase_names[$i]}" $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60))
    done
    printf '%-28s %4dm %02ds%s\n' total $((SECONDS / 60)) $((SECONDS % 60)) \
        "$([ "$status" -eq 0 ] || echo " (failed in ${phase_names[-1]})")"
    return $status
}
trap report_times EXIT

# The display has no key repeat (-r): a test typing into the client while the
# machine is busy must not get a key repeated because the key's release came
# late. A run that finds no tests fails. In CI (CI=true) a test that skipped
# fails the run too: the setup installs everything every test needs, so a
# skip there means a test that did not run, not one that passed.
run_ctest() { # preset [ctest args]
    local preset=$1 output status=0
    shift
    output=$(mktemp)
    (cd "$root" && xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp -noreset -r" \
        ctest --preset "$preset" -j "$jobs" --no-tests=error "$@") 2>&1 |
        tee "$output" || status=$?
    if [ "${CI:-}" = true ] && skipped_tests "$output" | grep -q .; then
        echo "tests: these tests skipped, which CI does not allow (the setup installs what they need):" >&2
        skipped_tests "$output" >&2
        status=1
    fi
    rm -f "$output"
    return "$status"
}

# The tests ctest's summary lists as skipped (a GTEST_SKIP, or a skip
# regular expression that matched), one a line.
skipped_tests() { # ctest output file
    sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (Skipped)$/\1/p' "$1"
}

run_suite() { # preset
    if [ "$1" = tsan ]; then
        run_ctest tsan -LE 'gl|e2e|tools'
    else
        run_ctest "$1"
    fi
}

# Each test is built in one configuration only: the release build takes the
# end-to-end tests (the program as shipped, under the real browser too), the
# tests that start the demo service and the packaging check; the ASan+UBSan
# build every other test, with the fuzz targets; the TSan build the tests of
# the threaded components (the records' parsing has no threads).
split_options() { # preset
    case $1 in
    release) echo "-DORBALUNE_TEST_KINDS=e2e;demo" ;;
    asan) echo "-DORBALUNE_TEST_KINDS=plain;gl -DORBALUNE_BUILD_DEMO=OFF" ;;
    tsan) echo "-DORBALUNE_TEST_AREAS=platform;app;ui;network;library;auth;cache" ;;
    esac
}

configure_and_build() { # preset
    # shellcheck disable=SC2046 # one word per option
    configure_preset "$1" "$prefix" $(split_options "$1")
    build_preset "$1"
}

# The configuration after the release one builds in the background while the
# release tests run, at the lowest priority: it takes only the processor time
# they leave (the end-to-end tests, one at a time on the display, leave about
# half of it). The sanitizer builds' tests keep both cores busy, and a build
# beside them only slowed them. Its output is shown when it is waited for.
background_preset=""
background_pid=""
background_log=""
background_start=0
start_background_build() { # preset
    background_preset=$1
    background_log=$(mktemp)
    background_start=$SECONDS
    (
        renice -n 19 -p "$BASHPID" >/dev/null
        configure_and_build "$1"
    ) >"$background_log" 2>&1 &
    background_pid=$!
}
kill_tree() { # pid: the process and everything it started
    local child
    for child in $(pgrep -P "$1" || true); do
        kill_tree "$child"
    done
    kill "$1" 2>/dev/null || true
}
# On the way out (a failure before the build was waited for).
stop_background_build() {
    [ -n "$background_pid" ] || return 0
    kill_tree "$background_pid"
    wait "$background_pid" 2>/dev/null || true
    background_pid=""
}
build() { # preset
    if [ "$background_preset" != "$1" ]; then
        phase_begin "build $1"
        configure_and_build "$1"
        phase_end
        return
    fi
    echo "== build $1 (in the background since $((background_start / 60))m $((background_start % 60))s)"
    local status=0
    wait "$background_pid" || status=$?
    background_pid=""
    background_preset=""
    cat "$background_log"
    rm -f "$background_log"
    phase_record "build $1 (background)" $((SECONDS - background_start))
    return $status
}
# Starts the build of the preset after $1 in the list, if there is one.
build_next_in_background() { # preset
    local next="" found=0 p
    for p in $presets; do
        if [ $found -eq 1 ]; then
            next=$p
            break
        fi
        [ "$p" = "$1" ] && found=1
    done
    case $next in
    asan | tsan | fuzz) start_background_build "$next" ;;
    esac
}

running() { # pid...: how many of them are still running
    local pid count=0
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null && count=$((count + 1))
    done
    echo "$count"
}

# Runs each fuzz target of a build for a bounded time, as many at once as
# there are jobs.
run_fuzzers() { # preset
    local pids=() names=() target name corpus seeds i failed=0
    local work
    work=$(mktemp -d)
    for target in "$root/build/$1"/tests/fuzz/fuzz_*; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus=$work/$name
        mkdir -p "$corpus"
        seeds=$root/tests/fuzz/corpus/${name#fuzz_}
        [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
        # Counts the fuzzers still running, not the build in the background.
        while [ "$(running "${pids[@]}")" -ge "$jobs" ]; do sleep 0.2; done
        "$target" -max_total_time="${ORBALUNE_FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" \
            >"$corpus.log" 2>&1 &
        pids+=($!)
        names+=("$name")
    done
    for i in "${!pids[@]}"; do
        if wait "${pids[$i]}"; then
            echo "-- ${names[$i]}: $(grep -E '^Done|^#[0-9]+.*DONE' "$work/${names[$i]}.log" | tail -n 1 || true)"
        else
            echo "-- ${names[$i]}: failed"
            tail -n 60 "$work/${names[$i]}.log"
            failed=1
        fi
    done
    rm -rf "$work"
    return $failed
}

phase_begin setup
prefix=$(deps_prefix)
phase_end

for preset in $presets; do
    case $preset in
    release)
        # The release end-to-end run also opens the portal's pages in a real
        # browser; its driver is installed outside the work tree.
        phase_begin "browser driver"
        ORBALUNE_BROWSER_MODULES=$(bash "$root/tools/browser-driver.sh" | tail -n 1)
        export ORBALUNE_BROWSER_MODULES
        phase_end
        build release
        build_next_in_background release
        phase_begin "tests release"
        run_suite release
        phase_end
        unset ORBALUNE_BROWSER_MODULES
        phase_begin "package"
        bash "$root/tools/package-test.sh" "$root/build/release"
        phase_end
        ;;
    asan | tsan)
        build "$preset"
        phase_begin "tests $preset"
        run_suite "$preset"
        phase_end
        if [ "$preset" = asan ] && [ -f "$root/tests/fuzz/CMakeLists.txt" ]; then
            phase_begin "fuzz"
            run_fuzzers asan
            phase_end
        fi
        ;;
    fuzz)
        [ -f "$root/tests/fuzz/CMakeLists.txt" ] || continue
        build fuzz
        phase_begin "fuzz"
        run_fuzzers fuzz
        phase_end
        ;;
    *)
        echo "unknown preset: $preset" >&2
        exit 2
        ;;
    esac
done
