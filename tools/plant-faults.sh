#!/usr/bin/env bash
# Plants each fault of a list alone into a scratch copy of the tree, rebuilds
# and runs the whole suite, and says which faults the suite caught: a fault
# that every test passes is a rule no test sees.
#
#   tools/plant-faults.sh [-l LIST] [-w SCRATCH] [-j JOBS] [-s SOURCE] [NAME...]
#
#   -l LIST     the faults (default tools/planted-faults.txt; format there)
#   -w SCRATCH  the scratch folder (default /tmp/tovu-plant); its tree/ is
#               replaced by a fresh copy of this checkout (tracked and
#               unignored files), its build/ kept between runs
#   -j JOBS     parallel build and test jobs (default 6)
#   -s SOURCE   the tree to copy (default this checkout; an older one to see
#               what its suite caught)
#   NAME...     only these faults (default: all)
#
# The untouched copy must build and pass first. Then, per fault: the line is
# replaced in the copy (its text must occur exactly once), the tree rebuilt
# and the suite run; the file is put back before the next fault. Outcomes:
#   caught    some test failed (the failing tests are named)
#   MISSED    the whole suite passed
#   no-build  the planted tree did not build (the entry needs mending)
#   stale     the text is not in the file exactly once (the code moved on)
# The summary line counts them; the exit status is 0 only when every fault
# was caught. A developer's tool: slow (a rebuild and a suite per fault),
# not part of CI. The sanitizers, valgrind and the cross builds are not run.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
list="$source_dir/tools/planted-faults.txt"
scratch=/tmp/tovu-plant
jobs=6
while getopts "l:w:j:s:h" opt; do
    case "$opt" in
    l) list=$(realpath "$OPTARG") ;;
    w) scratch=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) source_dir=$(realpath "$OPTARG") ;;
    *) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
wanted=("$@")

# Entries: blocks of "key: value" lines (name, file, find, replace, and an
# optional why), separated by blank lines; "#" starts a comment line. The
# values are taken as they stand after "key: ", blanks included.
names=() files=() finds=() replaces=()
add_entry() {
    if [[ -n "$name$file$find$replace" ]]; then
        if [[ -z "$name" || -z "$file" || -z "$find" ]]; then
            echo "plant-faults: $list: an entry without name, file or find (near '$name')" >&2
            exit 2
        fi
        names+=("$name") files+=("$file") finds+=("$find") replaces+=("$replace")
    fi
    name='' file='' find='' replace=''
}
name='' file='' find='' replace=''
while IFS= read -r line || [[ -n "$line" ]]; do
    case "$line" in
    '#'*) ;;
    '') add_entry ;;
    'name: '*) name=${line#name: } ;;
    'file: '*) file=${line#file: } ;;
    'find: '*) find=${line#find: } ;;
    'replace: '*) replace=${line#replace: } ;;
    'replace:') replace='' ;;
    'why: '*) ;;
    *) echo "plant-faults: $list: not an entry line: $line" >&2; exit 2 ;;
    esac
done <"$list"
add_entry

selected() {
    [[ ${#wanted[@]} -eq 0 ]] && return 0
    local w
    for w in "${wanted[@]}"; do [[ "$w" == "$1" ]] && return 0; done
    return 1
}

tree="$scratch/tree"
build="$scratch/build"
mkdir -p "$scratch"
rm -rf "$tree"
mkdir -p "$tree"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -co --exclude-standard -z) |
        (cd "$source_dir" && xargs -0 cp --parents -P -t "$tree" 2>/dev/null || true)
else
    cp -a "$source_dir/." "$tree/"
fi

build_and_test() {  # $1: a file for the failing tests' names
    cmake --build "$build" -j"$jobs" >"$scratch/build.log" 2>&1 || return 2
    if ctest --test-dir "$build" -j"$jobs" --timeout 300 >"$scratch/test.log" 2>&1; then
        return 0
    fi
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*$/\1/p' "$scratch/test.log" | tr '\n' ' ' >"$1"
    return 1
}

echo "plant-faults: building and testing the untouched copy in $scratch"
cmake -S "$tree" -B "$build" -DTOVU_BENCH=OFF >"$scratch/configure.log" 2>&1
if ! build_and_test "$scratch/failed"; then
    echo "plant-faults: the untouched copy does not pass; see $scratch/build.log, test.log" >&2
    exit 2
fi

caught=0 missed=0 broken=0 stale=0 total=0
for i in "${!names[@]}"; do
    selected "${names[$i]}" || continue
    total=$((total + 1))
    target="$tree/${files[$i]}"
    if [[ ! -f "$target" ]]; then
        echo "stale     ${names[$i]}: no file ${files[$i]}"
        stale=$((stale + 1))
        continue
    fi
    original=$(cat "$target"; printf x)
    original=${original%x}
    remainder=${original//"${finds[$i]}"/}
    occurrences=$(((${#original} - ${#remainder}) / ${#finds[$i]}))
    if [[ $occurrences -ne 1 ]]; then
        echo "stale     ${names[$i]}: the text occurs $occurrences times in ${files[$i]}"
        stale=$((stale + 1))
        continue
    fi
    cp -p "$target" "$scratch/pristine"
    printf '%s' "${original/"${finds[$i]}"/"${replaces[$i]}"}" >"$target"
    outcome=0
    build_and_test "$scratch/failed" || outcome=$?
    cp "$scratch/pristine" "$target"
    touch "$target"
    case $outcome in
    0) echo "MISSED    ${names[$i]}"; missed=$((missed + 1)) ;;
    1) echo "caught    ${names[$i]}: $(cat "$scratch/failed")"; caught=$((caught + 1))
       cp "$scratch/test.log" "$scratch/test-${names[$i]}.log" ;;
    *) echo "no-build  ${names[$i]}: see $scratch/build.log"; broken=$((broken + 1))
       cp "$scratch/build.log" "$scratch/build-${names[$i]}.log" ;;
    esac
done
# Leave the build matching the untouched tree for the next run.
cmake --build "$build" -j"$jobs" >"$scratch/build.log" 2>&1 || true
echo "plant-faults: $caught of $total caught, $missed missed, $broken did not build, $stale stale"
[[ $caught -eq $total ]]
