#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time; fails on any
# finding (crash, sanitizer report, failed check, leak, timeout, exit).
#
#   tests/fuzz/run.sh [SECONDS]      SECONDS per target, default 30
#
# Environment:
#   TOVU_FUZZ_BUILD    build directory (default: <repo>/build-fuzz)
#   TOVU_FUZZ_TARGETS  targets to run, blank-separated (default: all)
#   TOVU_FUZZ_PARALLEL targets run at once (default: half the cores, at most 6)
#   TOVU_FUZZ_FORK     N > 0: each target runs N fuzzing processes (-fork=N)
#
# The seed corpus tests/fuzz/corpus/<target>/ (which holds every regression
# case) is read, never written; what the fuzzer finds goes to
# $TOVU_FUZZ_BUILD/fuzz-corpus/<target>/ and is reused by the next run.
# This run's findings are saved in $TOVU_FUZZ_BUILD/fuzz-findings/<target>/
# (reproduce one: $TOVU_FUZZ_BUILD/tests/fuzz/fuzz_<target> FILE, with
# TOVU_FUZZ_VERBOSE=1 to see the program's own output).
set -euo pipefail

seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${TOVU_FUZZ_BUILD:-$root/build-fuzz}
all_targets="linereader config sample_log cmdline powell observer row_text ps_attribute state_record result_record"
targets=${TOVU_FUZZ_TARGETS:-$all_targets}
cores=$(nproc)
parallel=${TOVU_FUZZ_PARALLEL:-$(( cores / 2 > 6 ? 6 : (cores / 2 < 1 ? 1 : cores / 2) ))}
fork=${TOVU_FUZZ_FORK:-0}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTOVU_FUZZ=ON -DBUILD_TESTING=OFF \
    -DTOVU_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/fuzz-configure.log" 2>&1 ||
    { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target fuzzers -j"$cores"

run_target() {
    local t=$1
    local exe="$build/tests/fuzz/fuzz_$t"
    local work="$build/fuzz-corpus/$t"
    local findings="$build/fuzz-findings/$t"
    local log="$build/fuzz-logs/$t.log"
    rm -rf "$findings"  # only this run's findings count
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
                -print_final_stats=1 -artifact_prefix="$findings/")
    if [ -f "$here/dict/$t.dict" ]; then args+=(-dict="$here/dict/$t.dict"); fi
    if [ "$fork" -gt 0 ]; then args+=(-fork="$fork" -ignore_crashes=0); fi
    local status=0
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=64} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        "$exe" "${args[@]}" "$work" "$here/corpus/$t" >"$log" 2>&1 || status=$?
    echo "$status" >"$log.status"
}

rm -rf "$build/fuzz-logs"
running=0
for t in $targets; do
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
printf '%-12s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for t in $targets; do
    log="$build/fuzz-logs/$t.log"
    status=$(cat "$log.status" 2>/dev/null || echo missing)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # The last status line carries the figures: "#N DONE cov: C ft: F corp: K/..."
    # (with -fork the lines read "#N: cov: C ft: F corp: K ...").
    last=$(grep -E '^#[0-9]+:?[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse|cov:)' "$log" | tail -1 || true)
    [ -n "$execs" ] || execs=$(sed -E -n 's/^#([0-9]+).*/\1/p' <<<"$last")
    cov=$(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -E -n 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
    corp=$(sed -E -n 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
    result=ok
    if [ "$status" != 0 ] || [ -n "$(ls -A "$build/fuzz-findings/$t")" ]; then
        result="FINDING (status $status; see $log and $build/fuzz-findings/$t/)"
        failed=1
    fi
    printf '%-12s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
    for t in $targets; do
        if [ "$(cat "$build/fuzz-logs/$t.log.status")" != 0 ]; then
            echo "---- $t"; grep -v -E '^#[0-9]+' "$build/fuzz-logs/$t.log" | tail -40
        fi
    done
    exit 1
fi
