#!/usr/bin/env bash
# The README checker catches what it is for: each case is a small README
# whose one fault must fail the check with its own message; a clean one and
# a marked one pass.
#
#   tests/tools/readme_commands_selftest.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
checker="$source_dir/tests/tools/readme_commands.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/tovu-readme-selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT
outside="$work/outside.txt"   # a path outside every scratch folder of the checker
failed=0

# check NAME WANT_STATUS WANT_TEXT README_TEXT
check() {
    printf '%s' "$4" > "$work/$1.md"
    out=$(python3 "$checker" "$source_dir" "$build_dir" "$work/$1.md" 2>&1)
    status=$?
    if [ "$status" != "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
        echo "case $1: status $status (want $2), output:"
        echo "$out"
        failed=1
    fi
}

fence='```'
check clean 0 "2 run, 1 marked no-run" "# x

${fence}sh
mkdir -p scratch && ./build/tovu -v -co examples/tovu.conf > scratch/version.txt
$fence

<!-- no-run: would fail -->
${fence}sh
false
$fence

$fence text
not a command
$fence

${fence}sh
grep -q 0.04 scratch/version.txt
$fence
"
check status 1 "the block ended with status 1" "${fence}sh
false
$fence
"
check outside 1 "wrote outside the scratch folder: $outside" "${fence}sh
echo x > $outside
$fence
"
check stray 1 "stray file left in the clone: day.cb" "${fence}sh
./build/tovu -l examples/tiny.log -co examples/tovu.conf > day.cb
$fence
"
check overwrite 1 "an example overwrote examples/tovu.conf" "${fence}sh
echo 'cb=1' >> examples/tovu.conf
$fence
"
check no_co 1 "README line 2: tovu without -co" "${fence}sh
./build/tovu -v
${fence}
"
check indented 1 "README line 3: an indented code block" "# x

    ./build/tovu -v
"
check output 0 "1 run, 0 marked no-run" "${fence}sh
./build/tovu -v -co examples/tovu.conf
$fence

<!-- output of the block above -->
${fence}text
0.04.a
$fence
"
check drift 1 "README line 2: the block does not print: 0.03.a" "${fence}sh
./build/tovu -v -co examples/tovu.conf
$fence

<!-- output of the block above -->
${fence}text
0.03.a
$fence
"
check output_of_no_run 1 "README line 7: an output check after no example that runs" "<!-- no-run: x -->
${fence}sh
./build/tovu -v
$fence

<!-- output of the block above -->
${fence}text
0.04.a
$fence
"
check measured 0 "0 run, 0 marked no-run" "<!-- measured: 2026-12-31, tools/package.sh amd64 out -->
| arch | bytes |
|---|---|
| amd64 | 1,380,744 bytes |

| option | value |
|---|---|
| -w | 5000 |
"
check unmeasured 1 "README line 3: a table of figures without a line" "# x

| data | score |
|---|---|
| phone | 3.8 / 4.5 |
"
# What a block leaves running (a daemon not stopped, a background job) is
# ended and reaped with it, not left behind. Under strace, which follows
# every process, such a block ends only at its timeout.
if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
    leftover_says="the block timed out after 5 s"
else
    leftover_says="the block ended with status 1"
fi
TOVU_README_BLOCK_TIMEOUT=5 check leftover 1 "$leftover_says" "${fence}sh
sleep 300 &
echo \"left=\$!\"
false
$fence
"
left=$(sed -n 's/^ *left=\([0-9][0-9]*\)$/\1/p' <<<"$out")
if [ -z "$left" ]; then
    echo "case leftover: no process id in the output"
    failed=1
elif [ -e "/proc/$left" ] && grep -q '^sleep' "/proc/$left/comm" 2>/dev/null; then
    echo "case leftover: process $left still there"
    failed=1
fi
[ -e "$outside" ] && rm -f "$outside"
exit $failed
