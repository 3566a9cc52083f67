#!/bin/sh
# thin.sh MODE K LOG TRUTH OUTLOG OUTTRUTH
# Thins a sample log and its truth file alike, row for row:
#   every   keep every K-th row (rows 0, K, 2K, ...);
#   asleep  keep every awake row and every K-th row of each run of asleep
#           rows (a longer sleep interval than the wake one).
# The truth file's header stays. The rows keep their index, timestamp and
# values: only the interval between them grows.
set -eu
[ $# -eq 6 ] || { echo "usage: thin.sh every|asleep K LOG TRUTH OUTLOG OUTTRUTH" >&2; exit 2; }
mode=$1 k=$2 log=$3 truth=$4 outlog=$5 outtruth=$6
# Rows to keep, by 0-based log row.
keep=$(mktemp)
trap 'rm -f "$keep"' EXIT
awk -F, -v mode="$mode" -v k="$k" '
    { row = NR - 1 }
    mode == "every"  { if (row % k == 0) print row; next }
    mode == "asleep" { if ($10 + 0 == 0) { run = 0; print row; next }
                       if (run % k == 0) print row; run++; next }
' "$log" > "$keep"
awk 'NR == FNR { want[$1] = 1; next } (FNR - 1) in want' "$keep" "$log" > "$outlog"
awk 'NR == FNR { want[$1] = 1; next } FNR == 1 || (FNR - 2) in want' "$keep" "$truth" > "$outtruth"
