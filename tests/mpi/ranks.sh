#!/usr/bin/env bash
# The distributed program under mpirun with 1, 2, 3 and 4 ranks on this machine, against the
# console program's binned run on the same data: one rank the console and every file byte for
# byte, more ranks the same terms and knots and every number within rounding; 1 and 3 threads
# per rank the same bytes; shard files; and the faults: a rank that cannot read its part, a missing
# answer, a rank short of memory (one line from rank 0, status 255, no file written), a rank
# killed mid-run (no result file changed).
#
#   tests/mpi/ranks.sh ORVEN ORVEN_MPI EXAMPLE_DATA TRANSPORT_PROBE
set -uo pipefail

orven="$(realpath "$1")" orven_mpi="$(realpath "$2")" example="$(realpath "$3")" probe="$(realpath "$4")"
work="$(mktemp -d "${TMPDIR:-/tmp}/orven-mpi-ranks-XXXXXX")"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
mpirun_flags=(-q --oversubscribe)
[ "$(id -u)" = 0 ] && mpirun_flags+=(--allow-run-as-root)
options=(--max-terms 15 --max-interactions 2 --columns 5 --covariance 101 --force none --knot-bins 24)

passed=0 failed=0
check() {  # check WHAT COMMAND...: one case
    local what="$1"
    shift
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
same_dirs() { diff -r "$1" "$2" >/dev/null || { diff -r "$1" "$2" | head -n 20; return 1; }; }
# Two files word for word, numbers within a relative 2e-5 (one unit in the sixth digit of a
# printed number, which a sum added part by part may flip) or 1e-9 absolute.
close_files() {
    awk 'function abs(v) { return v < 0 ? -v : v }
         function number(w) { return w ~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ }
         { n = split($0, w, /[ \t,:{}\[\]"]+/); for (k = 1; k <= n; k++) if (w[k] != "") words[FILENAME, ++count[FILENAME]] = w[k] }
         END {
             a = ARGV[1]; b = ARGV[2]
             if (count[a] != count[b]) { print "close_files: " count[a] " words against " count[b]; exit 1 }
             for (k = 1; k <= count[a]; k++) {
                 x = words[a, k]; y = words[b, k]
                 if (x == y) continue
                 if (!number(x) || !number(y)) { print "close_files: word " k ": " x " against " y; exit 1 }
                 d = abs(x - y); m = abs(x) > abs(y) ? abs(x) : abs(y)
                 if (d > 2e-5 * m && d > 1e-9) { print "close_files: word " k ": " x " against " y; exit 1 }
             }
         }' "$1" "$2"
}
# The distributed run in DIR (console DIR.out) against the reference: one rank the same bytes;
# more ranks the same basis listings (terms and knots) and every number within rounding.
same_model() {  # same_model RANKS DIR
    local n="$1" dir="$2" f
    if [ "$n" = 1 ]; then
        same_dirs "$work/reference" "$dir" && cmp -s "$work/reference.out" "$dir.out"
        return
    fi
    [ "$(ls "$dir")" = "$(ls "$work/reference")" ] || { echo "files: $(ls "$dir" | tr '\n' ' ')"; return 1; }
    for f in $(ls "$dir"); do close_files "$work/reference/$f" "$dir/$f" || { echo "($f)"; return 1; }; done
    close_files "$work/reference.out" "$dir.out" || { echo "(the console)"; return 1; }
    cmp -s <(grep -E '^[0-9]+: ' "$work/reference/out.txt") <(grep -E '^[0-9]+: ' "$dir/out.txt")
}
ranks() {  # ranks N DIR ARGS...: orven-mpi on N ranks in DIR, console to DIR/../NAME.out and .err
    local n="$1" dir="$2"
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && timeout 120 mpirun "${mpirun_flags[@]}" -np "$n" "$orven_mpi" "$@" >"../$(basename "$dir").out" 2>"../$(basename "$dir").err")
}

# The transport alone: every operation with 1 to 4 ranks; a rank that fails while the others wait.
for n in 1 2 3 4; do
    got="$(timeout 120 mpirun "${mpirun_flags[@]}" -np "$n" "$probe" operations 2>&1)"
    check "the transport's operations on $n ranks ($got)" test "$got" = "operations ok"
    got="$(timeout 120 mpirun "${mpirun_flags[@]}" -np "$n" "$probe" fault 2>&1)"
    fault_status=$?
    check "a failing rank of $n: status 255 (was $fault_status)" test "$fault_status" = 255
    check "a failing rank of $n: its line, once, from rank 0 ($got)" test "$got" = "rank $((n - 1)) ran out of memory (written by rank 0)"
done

cp "$example" "$work/data.txt"
mkdir -p "$work/reference"
(cd "$work/reference" && "$orven" "${options[@]}" ../data.txt out.txt >../reference.out 2>../reference.err) ||
    { echo "FAILED: the console program's reference run"; exit 1; }

for n in 1 2 3 4; do
    for threads in 1 3; do
        name="np$n-t$threads"
        ranks "$n" "$work/$name" "${options[@]}" --threads "$threads" ../data.txt out.txt
        check "$n ranks, $threads threads: status 0" test $? = 0
        check "$n ranks, $threads threads: the model and the files" same_model "$n" "$work/$name"
        check "$n ranks, $threads threads: standard error" cmp -s "$work/reference.err" "$work/$name.err"
    done
    check "$n ranks: 1 and 3 threads the same bytes" same_dirs "$work/np$n-t1" "$work/np$n-t3"
    check "$n ranks: 1 and 3 threads the same console" cmp -s "$work/np$n-t1.out" "$work/np$n-t3.out"
done

# Shards at subject boundaries (the example's subjects by identifier: 1-20, 21-40, the rest).
awk '$1 <= 20' "$work/data.txt" >"$work/s1.txt"
awk '$1 > 20 && $1 <= 40' "$work/data.txt" >"$work/s2.txt"
awk '$1 > 40' "$work/data.txt" >"$work/s3.txt"
for n in 2 4; do
    ranks "$n" "$work/shards$n" "${options[@]}" --shards ../s1.txt,../s2.txt,../s3.txt out.txt
    check "shards on $n ranks: status 0" test $? = 0
    for f in out.txt out.res out.uve out.s; do
        check "shards on $n ranks: $f" close_files "$work/reference/$f" "$work/shards$n/$f"
    done
    check "shards on $n ranks: the console" close_files "$work/reference.out" "$work/shards$n.out"
done

# A row cut short in the last subject (the last rank's part): orven's one error line, status 255.
head -c -7 "$work/data.txt" >"$work/cut.txt"
mkdir -p "$work/cut-reference"
(cd "$work/cut-reference" && "$orven" "${options[@]}" ../cut.txt out.txt >../cut-reference.out 2>../cut-reference.err)
ranks 3 "$work/cut" "${options[@]}" ../cut.txt out.txt
check "a rank that cannot read its part: status 255" test $? = 255
check "a rank that cannot read its part: orven's error line" cmp -s "$work/cut-reference.out" "$work/cut.out"
check "a rank that cannot read its part: orven's standard error" cmp -s "$work/cut-reference.err" "$work/cut.err"
check "a rank that cannot read its part: no file" test -z "$(ls -A "$work/cut")"

ranks 2 "$work/missing" --max-terms 15 --max-interactions 2 --columns 5 --covariance 101 --knot-bins 24 ../data.txt out.txt
check "a missing answer: status 255" test $? = 255
check "a missing answer: one line" test "$(cat "$work/missing.err")" = "orven-mpi needs --force LIST: every answer comes from the options"
check "a missing answer: nothing on the console, no file" test -z "$(cat "$work/missing.out")$(ls -A "$work/missing")"

# Data of 40000 subjects, for the runs that must take a while.
awk 'BEGIN { srand(11); for (i = 1; i <= 40000; i++) { n = 1 + int(rand() * 6); a = rand();
     for (j = 1; j <= n; j++) { x = rand(); printf "%d %.4f %.4f %.2f %.4f\n", i, x, a, j * 0.5, sin(6 * x) + a * j + rand() } } }' \
    >"$work/long.txt"
# Rank 1 of 2 with too little memory for its part (its address space limited): rank 0 writes the
# one line (after the banner's 20), status 255, no file.
mkdir -p "$work/memory"
big=(--max-terms 2001 --max-interactions 2 --columns 5 --covariance 101 --force none --knot-bins 24 --threads 1 ../long.txt out.txt)
(cd "$work/memory" && timeout 120 mpirun "${mpirun_flags[@]}" -np 1 "$orven_mpi" "${big[@]}" : \
    -np 1 bash -c 'ulimit -v 1500000 && exec "$@"' limited "$orven_mpi" "${big[@]}" >../memory.out 2>../memory.err)
memory_status=$?
check "a rank short of memory: status 255 (was $memory_status)" test "$memory_status" = 255
check "a rank short of memory: one line from rank 0" test "$(cat "$work/memory.out" "$work/memory.err" | wc -l)" = 21
check "a rank short of memory: the line" grep -q "^not enough memory for this run" "$work/memory.out"
check "a rank short of memory: no file" test -z "$(ls -A "$work/memory")"

# A rank killed mid-run (rank 2 of 3, in the first backward step): the result files that were
# there keep their bytes, none is made, and rank 0, ended by mpirun, removes its temporary files.
mkdir -p "$work/killed"
printf 'kept\n' >"$work/killed/out.txt"
printf 'kept residuals\n' >"$work/killed/out.res"
(cd "$work/killed" && exec timeout 120 mpirun "${mpirun_flags[@]}" -np 3 "$orven_mpi" --max-terms 41 --max-interactions 2 \
    --columns 5 --covariance 101 --force none --knot-bins 256 --threads 1 ../long.txt out.txt >../killed.out 2>../killed.err) &
launcher=$!
victim=""
for _ in $(seq 1 100); do
    sleep 0.1
    victim=""
    for pid in $(pgrep -f -- "$orven_mpi --max-terms 41" || true); do  # rank 2 of 3
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=2" && victim="$pid"
    done
    [ -n "$victim" ] && grep -q "backward step began" "$work/killed.out" 2>/dev/null && break
done
[ -n "$victim" ] && kill -9 "$victim"
wait "$launcher"
killed_status=$?
check "a rank killed mid-run: the run fails (status $killed_status)" test "$killed_status" != 0
check "a rank killed mid-run: the output file keeps its bytes" test "$(cat "$work/killed/out.txt")" = kept
check "a rank killed mid-run: the residual file keeps its bytes" test "$(cat "$work/killed/out.res")" = "kept residuals"
for f in out.uve out.s out.model; do
    check "a rank killed mid-run: no $f" test ! -e "$work/killed/$f"
done
sleep 1
check "a rank killed mid-run: rank 0 removed its temporary files" test -z "$(ls "$work/killed" | grep orven-mpi.tmp)"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
