#!/usr/bin/env bash
# Peak memory of the server over one XML "getobjects" of a whole table: a native (.nebix) and an
# SQLite (.nebixdbx) database of BENCH_OBJECTS objects (90,000) are filled in batches, the server
# is started again on the filled root folder, opens the database and answers one XML read of the
# whole table; the script prints the server's VmHWM before and after the read, the reply's size,
# its time and the number of objects in it (which must be the number stored).
#
# Usage: bench/xml-read-memory.sh [build folder] [other build folder]
#   With a second build folder, both servers run on the same databases, alternating, BENCH_RUNS
#   times each (3), and the table shows both side by side.
#   BENCH_OBJECTS  objects per table (90000)
# Needs curl, base64, awk.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open xmlmem "${1:-}" "${2:-}"
N=${BENCH_OBJECTS:-90000}
RUNS=${BENCH_RUNS:-3}

hwm_mb() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }

# fill ROOT DATABASE: N objects in table Lesen
fill() {
  velmora_serve "$BUILD" "$1"
  velmora_call "<COMMAND command=\"createdatabase\" filename=\"$2\"/>" >/dev/null
  velmora_open_db "$2"
  velmora_fill_lesen "$N" note
  stored=$(result "$(velmora_call "<COMMAND command=\"objectcount\" dbconnection=\"$CONN\" types=\"Lesen\"/>")" objectcount)
  velmora_stop
  [[ ${stored:-0} == "$N" ]] || { echo "$2: stored ${stored:-0} of $N objects" >&2; exit 1; }
}

# read BUILD ROOT DATABASE: prints "before_mb after_mb reply_mb seconds objects"
read_once() {
  velmora_serve "$1" "$2"
  velmora_open_db "$3"
  local before after t0 t1
  before=$(hwm_mb)
  t0=$(date +%s.%N)
  curl -s --max-time 600 -o "$WORK/reply" --data-binary \
    "\$xml=$(form "$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Lesen\"/>")")" "$URL/nebix.function"
  t1=$(date +%s.%N)
  after=$(hwm_mb)
  velmora_stop
  local objects
  objects=$(decode <"$WORK/reply" | grep -o '<OBJECT ' | wc -l)
  awk -v b="$before" -v a="$after" -v s="$(stat -c %s "$WORK/reply")" -v t0="$t0" -v t1="$t1" -v o="$objects" \
    'BEGIN { printf "%s %s %.1f %.2f %d\n", b, a, s / 1048576, t1 - t0, o }'
  rm -f "$WORK/reply"
}

echo "velmora XML read memory: $N objects per table, $RUNS runs$([[ -n $OTHER ]] && echo ", $BUILD against $OTHER")"
printf '%-10s %-8s %10s %10s %10s %8s %8s\n' database server "VmHWM open" "VmHWM read" "reply MB" seconds objects
for kind in nebix nebixdbx; do
  root="$WORK/$kind"
  mkdir -p "$root"
  fill "$root" "bench.$kind"
  for run in $(seq 1 "$RUNS"); do
    for side in this other; do
      if [[ $side == this ]]; then build=$BUILD; else build=$OTHER; fi
      [[ -z $build ]] && continue
      read -r before after mb secs objects < <(read_once "$build" "$root" "bench.$kind")
      printf '%-10s %-8s %10s %10s %10s %8s %8s\n' "$kind" "$side" "$before" "$after" "$mb" "$secs" "$objects"
      if [[ $objects != "$N" ]]; then echo "the reply holds $objects objects, not $N" >&2; exit 1; fi
    done
  done
done
echo "goal: VmHWM after the read below 100 MB at 90,000 objects"
