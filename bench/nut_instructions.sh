#!/usr/bin/env bash
# Instructions per NUT request (default: GET VAR ups.status) of TrvxS's NUT front and of
# NUT's upsd, counted by callgrind in the same runs: nut_getvar_count runs twice, with N1 and
# N2 requests to each server, and the difference of each server's count over N2 - N1 is its
# cost of one request (start-up, the polls meanwhile and the end cancel out). Three pairs of
# runs; min/median/max.
#
#   bench/nut_instructions.sh <build dir> [N1 2000] [N2 12000] [request]
set -euo pipefail
B=$(realpath "$1")
N1=${2:-2000}
N2=${3:-12000}
REQ=${4:-GET VAR <ups> ups.status}
OUT=$(mktemp -d /tmp/trvx-nut-instructions-XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Instructions of the thread that runs TrvxS's NUT front, and of upsd, in one run.
count() {
  local dir=$OUT/$1
  mkdir -p "$dir"
  valgrind --tool=callgrind --separate-threads=yes --trace-children=yes \
    --trace-children-skip='*dummy-ups*,*taskset*' --callgrind-out-file="$dir/cg.%p" \
    "$B/bin/nut_getvar_count" "$2" "$REQ" >"$dir/out" 2>"$dir/err"
  local ours=0 theirs=0 f total
  for f in "$dir"/cg.*; do
    total=$(awk '/^(summary|totals):/ {print $2; exit}' "$f")
    if grep -q '^cmd: .*upsd' "$f"; then
      theirs=$((theirs + total))
    elif grep -q 'CNutServer::Handle' "$f"; then
      ours=$((ours + total))
    fi
  done
  echo "$ours $theirs"
}

results=()
for run in 1 2 3; do
  read -r o1 t1 < <(count "r$run-a" "$N1")
  read -r o2 t2 < <(count "r$run-b" "$N2")
  n=$((N2 - N1))
  results+=("$(( (o2 - o1) / n )) $(( (t2 - t1) / n ))")
  echo "run $run: TrvxS $(( (o2 - o1) / n )), upsd $(( (t2 - t1) / n )) instructions per request"
done
printf '%s\n' "${results[@]}" | python3 -c '
import sys
rows = [tuple(map(int, l.split())) for l in sys.stdin if l.strip()]
def spread(v):
    v = sorted(v); return "%d/%d/%d" % (v[0], v[len(v)//2], v[-1])
ours = [r[0] for r in rows]; theirs = [r[1] for r in rows]
ratio = sorted(o / t for o, t in rows)
print("instructions per request (min/median/max): TrvxS %s  upsd %s  ratio %.2f/%.2f/%.2f"
      % (spread(ours), spread(theirs), ratio[0], ratio[len(ratio)//2], ratio[-1]))'
