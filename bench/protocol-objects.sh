#!/usr/bin/env bash
# Load run of the object commands over the cloud protocol on loopback: creates objects with
# "updateobject" one request each and in batches ("nebix.transaction"), reads them back with
# "getobjects" as XML and as the BIN object stream, and reports objects per second and the server's
# peak memory (VmHWM from /proc). One curl process sends each phase over one kept-alive connection.
#
# Usage: bench/protocol-objects.sh [build folder]      (default: build)
#   BENCH_OBJECTS  objects per phase (20000)    BENCH_BATCH  commands per batch (500)
#   BENCH_IDS=1    the creates carry ids of the client's ("objectid"), which the server first
#                  looks up
#   BENCH_PORT and BENCH_PID: use a server that runs already (its port and process id) instead of
#   starting build/velmora-server on a fresh root folder.
# Needs bash, curl, base64, awk.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT_DIR/build}
N=${BENCH_OBJECTS:-20000}
BATCH=${BENCH_BATCH:-500}
IDS=${BENCH_IDS:-0}
WORK=$(mktemp -d /tmp/velmora-bench-XXXXXX)
PID=${BENCH_PID:-}
PORT=${BENCH_PORT:-}
STARTED=0

cleanup() {
  if [[ $STARTED == 1 && -n $PID ]]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { t = b - a; printf "%8.0f objects/s  (%.2f s)", (t > 0 ? n / t : 0), t }'; }
hwm() { awk '/^VmHWM/ { printf "%d MB", $2 / 1024 }' "/proc/$PID/status"; }
# The server's CPU time so far (user + system) in clock ticks, and a phase's share of it in ms:
# steadier than the rate on a busy machine.
ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
cpu_ms() { awk -v a="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "CPU %d ms", (b - a) * 1000 / hz }'; }

source "$(dirname "$0")/servers.sh"
if [[ -z $PORT ]]; then
  [[ -x $BUILD/velmora-server ]] || { echo "no $BUILD/velmora-server; build it first" >&2; exit 1; }
  velmora_start "$BUILD/velmora-server" "$WORK/root" "$WORK/server.log" "$WORK" || exit 1
  PID=$VELMORA_PID
  PORT=$VELMORA_PORT
  STARTED=1
fi
URL="http://127.0.0.1:$PORT"

call() { curl -s --max-time 600 --data-binary "\$xml=$(form "$(doc "$1")")" "$URL/nebix.function"; }

for _ in $(seq 200); do
  [[ -n $(call '<COMMAND command="ping"/>') ]] && break
  sleep 0.05
done
[[ -d /proc/$PID ]] || { echo "server not running" >&2; exit 1; }

DB="bench$$.nebix"
call "<COMMAND command=\"createdatabase\" filename=\"$DB\"/>" >/dev/null
CONN=$(result "$(call "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$DB\"/>")" dbconnection)
[[ -n $CONN ]] || { echo "opendatabase failed" >&2; exit 1; }
for table in Einzeln Stapel; do
  call "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"$table\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/></TABLE></TABLES>" >/dev/null
done
count() { result "$(call "<COMMAND command=\"objectcount\" dbconnection=\"$CONN\" types=\"$1\"/>")" objectcount; }

# Writes the curl config of a phase (and the batch bodies): one transfer per request, each sending a
# form body with "updateobject" documents for objects FIRST..N-1 of the table, PER documents a
# request (PER 1: "$xml=" + one document to nebix.function; else a TRANSACTION to nebix.transaction).
phase_config() { # table per config-file
  awk -v n="$N" -v per="$2" -v url="$URL" -v conn="$CONN" -v table="$1" -v cfg="$3" -v work="$WORK" -v ids="$IDS" '
    function form(t) { gsub(/%/, "%25", t); gsub(/&/, "%26", t); gsub(/\+/, "%2B", t); gsub(/ /, "%20", t); return t }
    function quote(t) { gsub(/"/, "\\\"", t); return "\"" t "\"" }
    function create(i) {
      return "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"0\"/>" \
             "<COMMAND command=\"updateobject\" dbconnection=\"" conn "\" mode=\"CREATE\" objecttype=\"" table "\"" \
             (ids == 1 ? " objectid=\"" table i "\"" : "") "/>" \
             "<OBJECT name=\"Kunde " i "\" ort=\"Musterstadt " (i % 97) "\" nr=\"" i "\"/></ROOT>"
    }
    BEGIN {
      for (i = 0; i < n; i += per) {
        if (i > 0) print "next" > cfg
        if (per == 1) {
          print "url = \"" url "/nebix.function\"" > cfg
          print "data-binary = " quote("$xml=" form(create(i))) > cfg
        } else {
          body = "<TRANSACTION>"
          for (j = i; j < i + per && j < n; j++) body = body create(j)
          file = work "/batch." i
          printf "%s", form(body "</TRANSACTION>") > file
          close(file)
          print "url = \"" url "/nebix.transaction\"" > cfg
          print "data-binary = \"@" file "\"" > cfg
        }
        print "output = \"/dev/null\"" > cfg
        print "write-out = \"%{http_code}\\n\"" > cfg
      }
    }'
}
# Runs a phase: its rate, what the table holds afterwards and the requests that failed.
run_phase() { # label table per
  phase_config "$2" "$3" "$WORK/$2.cfg"
  local t0 t1 c0 c1 bad
  c0=$(ticks)
  t0=$(now)
  curl -s -K "$WORK/$2.cfg" >"$WORK/$2.codes"
  t1=$(now)
  c1=$(ticks)
  bad=$(grep -vc '^200$' "$WORK/$2.codes" || true)
  printf '%-26s %s  %s  stored %s, failed requests %s, VmHWM %s\n' "$1" "$(rate "$N" "$t0" "$t1")" "$(cpu_ms "$c0" "$c1")" \
    "$(count "$2")" "$bad" "$(hwm)"
  if grep -q '^413$' "$WORK/$2.codes"; then echo "  (413: the HTTP layer refused a request body as too large)"; fi
}

echo "velmora object protocol load: $N objects$([[ $IDS == 1 ]] && echo " under client ids"), batches of $BATCH, server pid $PID, port $PORT, VmHWM $(hwm)"
run_phase "create, one request each" Einzeln 1
run_phase "create, batches of $BATCH" Stapel "$BATCH"

# Reading back.
C0=$(ticks)
T0=$(now)
XML=$(call "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Einzeln\"/>")
T1=$(now)
C1=$(ticks)
GOT=$(printf '%s' "$XML" | tr -- '-_#' '+/=' | base64 -d 2>/dev/null | grep -o '<OBJECT ' | wc -l)
printf '%-26s %s  %s  objects %s, reply %s bytes, VmHWM %s\n' "getobjects as XML" "$(rate "$N" "$T0" "$T1")" "$(cpu_ms "$C0" "$C1")" "$GOT" "${#XML}" "$(hwm)"

C0=$(ticks)
T0=$(now)
curl -s --max-time 600 --data-binary "\$xml=$(form "$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Einzeln\" resulttype=\"BIN\"/>")")" \
  -o "$WORK/objects.bin" "$URL/nebix.function"
T1=$(now)
C1=$(ticks)
TAIL=$(tail -c 4 "$WORK/objects.bin" | od -An -tx1 | tr -d ' \n')
printf '%-26s %s  %s  stream %s bytes, ends %s, VmHWM %s\n' "getobjects as BIN stream" "$(rate "$N" "$T0" "$T1")" "$(cpu_ms "$C0" "$C1")" \
  "$(stat -c %s "$WORK/objects.bin")" "$([[ $TAIL == 02000000 ]] && echo complete || echo CUT)" "$(hwm)"

echo "server peak memory (VmHWM) $(hwm)"
