#!/usr/bin/env bash
# Checks of the benchmark data generator: the row layout, the subject sizes, the value ranges,
# the one-observation mode, and a fixed checksum (the output must not depend on the machine).
#   check_generator.sh PATH_TO_orven_generate_large
set -euo pipefail
generator="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$generator" --obs 5000 --output "$scratch/grouped.txt"
"$generator" --obs 5000 --single --output "$scratch/single.txt"

awk -v single=0 -f /dev/stdin "$scratch/grouped.txt" <<'AWK'
  NF != 12 { print "row " NR " has " NF " fields"; bad = 1 }
  { for (k = 2; k <= 10; ++k) if ($k <= 0 || $k >= 1) { print "predictor out of (0,1) in row " NR; bad = 1 }
    if ($11 <= 0 || $11 > 10) { print "time out of (0,10] in row " NR; bad = 1 }
    if (NR > 1 && $1 == previous) size++; else { if (NR > 1) sizes[size]++; if (NR > 1 && $1 != previous + 1) { print "subject numbers not consecutive at row " NR; bad = 1 } size = 1 }
    if (size > 10) { print "subject larger than 10 at row " NR; bad = 1 }
    previous = $1 }
  END { if (NR != 5000) { print "expected 5000 rows, got " NR; bad = 1 }
        for (s = 1; s <= 10; ++s) if (!(s in sizes)) { print "no subject of size " s; bad = 1 }
        exit bad }
AWK
awk 'NF != 12 || (NR > 1 && $1 == previous) { print "single mode: row " NR " repeats its subject"; bad = 1 }
     { previous = $1 } END { if (NR != 5000) bad = 1; exit bad }' "$scratch/single.txt"

# Same options, same bytes; another seed, other bytes.
"$generator" --obs 5000 | cmp -s - "$scratch/grouped.txt" || { echo "standard output differs from the file"; exit 1; }
"$generator" --obs 5000 --seed 7 | cmp -s - "$scratch/grouped.txt" && { echo "the seed has no effect"; exit 1; }
expected=e38e7a69025d496e583c407e964162c6
actual=$("$generator" --obs 1000 | md5sum | cut -c1-32)
[[ "$actual" == "$expected" ]] || { echo "checksum $actual, expected $expected: the output changed"; exit 1; }
echo "generator checks passed"
