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
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OTHER=${2:+$(cd "$2" && pwd)}
N=${BENCH_OBJECTS:-90000}
RUNS=${BENCH_RUNS:-3}
BATCH=500
WORK=$(mktemp -d /tmp/velmora-xmlmem-XXXXXX)
PID=""

[[ -x $BUILD/velmora-server ]] || { echo "no $BUILD/velmora-server; build it first" >&2; exit 1; }
[[ -z $OTHER || -x $OTHER/velmora-server ]] || { echo "no $OTHER/velmora-server" >&2; exit 1; }

stop() {
  if [[ -n $PID ]]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=""
  fi
}
trap 'stop; rm -rf "$WORK"' EXIT

source "$ROOT_DIR/bench/servers.sh"
hwm_mb() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }

call() { curl -s --max-time 600 --data-binary "\$xml=$(form "$(doc "$1")")" "$URL/nebix.function"; }

# start BUILD ROOT: the server on the root folder
start() {
  velmora_start "$1/velmora-server" "$2/root" "$2/server.log" "$2" || exit 1
  PID=$VELMORA_PID
  PORT=$VELMORA_PORT
  URL="http://127.0.0.1:$PORT"
}
open_db() {
  CONN=$(result "$(call "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$1\"/>")" dbconnection)
  [[ -n $CONN ]] || { echo "opendatabase $1 failed" >&2; exit 1; }
}

# fill ROOT DATABASE: N objects in table Lesen
fill() {
  start "$BUILD" "$1"
  call "<COMMAND command=\"createdatabase\" filename=\"$2\"/>" >/dev/null
  open_db "$2"
  call "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"Lesen\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/><FIELD name=\"Notiz\" vartype=\"4\"/></TABLE></TABLES>" >/dev/null
  awk -v n="$N" -v per="$BATCH" -v conn="$CONN" -v work="$1" '
    function form(t) { gsub(/%/, "%25", t); gsub(/&/, "%26", t); gsub(/\+/, "%2B", t); gsub(/ /, "%20", t); return t }
    BEGIN {
      for (i = 0; i < n; i += per) {
        b = "<TRANSACTION>"
        for (j = i; j < i + per && j < n; j++)
          b = b "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"0\"/>" \
              "<COMMAND command=\"updateobject\" dbconnection=\"" conn "\" mode=\"CREATE\" objecttype=\"Lesen\"/>" \
              "<OBJECT name=\"Kunde " j "\" ort=\"Musterstadt " (j % 97) "\" nr=\"" j "\" notiz=\"Eine Notiz zu Kunde " j ", mit Umlauten: äöü &amp; Zeichen &lt;&gt;\"/></ROOT>"
        printf "%s", form(b "</TRANSACTION>") > (work "/fill." i); close(work "/fill." i)
      }
    }'
  for f in "$1"/fill.*; do
    curl -s --max-time 600 --data-binary "@$f" -o /dev/null "$URL/nebix.transaction"
    rm -f "$f"
  done
  stored=$(result "$(call "<COMMAND command=\"objectcount\" dbconnection=\"$CONN\" types=\"Lesen\"/>")" objectcount)
  stop
  [[ ${stored:-0} == "$N" ]] || { echo "$2: stored ${stored:-0} of $N objects" >&2; exit 1; }
}

# read BUILD ROOT DATABASE: prints "before_mb after_mb reply_mb seconds objects"
read_once() {
  start "$1" "$2"
  open_db "$3"
  local before after t0 t1
  before=$(hwm_mb)
  t0=$(date +%s.%N)
  curl -s --max-time 600 -o "$WORK/reply" --data-binary \
    "\$xml=$(form "$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Lesen\"/>")")" "$URL/nebix.function"
  t1=$(date +%s.%N)
  after=$(hwm_mb)
  stop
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
