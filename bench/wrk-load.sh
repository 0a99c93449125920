#!/usr/bin/env bash
# Load benchmark of the object protocol with wrk, side by side with pouchdb-server (on leveldb, the
# same documents and clients) and SQLite in process. Starts our server on a fresh root folder and
# measures, with wrk and bench/wrk/*.lua:
#   creates, one request each, at 1, 8 and 64 clients, with the server's CPU time (user and system,
#   from /proc) per create;  batches of 500 creates at 1 and 8 clients;
#   reads of 20,000 objects as XML and as the BIN stream;  a filtered query over those 20,000
#   objects (13 ORed LIKEs and a >=);  peak memory (VmHWM) of 5 concurrent XML reads of 20,000
#   objects and of 40 connections loading 20,000 objects, each on a fresh server.
# Every row runs BENCH_RUNS times, ours and the peer alternating; the table shows medians. A rate is
# what was answered right over the time it took (from the first request to the last answer; see
# bench/wrk/common.lua); a filtered query counts only when it returns every expected hit. After
# the runs "objectcount" of every table is compared with the creates that were acknowledged, and
# any loss is printed. The in-process rates (SQLite autocommit, our engine in one transaction)
# come from build/bench/native_vs_sqlite_bench.
#
# Usage: bench/wrk-load.sh [build folder]      (default: build)
#   BENCH_SECONDS  seconds per wrk run (5)   BENCH_RUNS  runs per row (3)
#   BENCH_BATCH_SECONDS  the longest a batch run may take (120): it ends when every client has
#                  written its share of 90,000 objects
#   BENCH_OBJECTS  objects read and queried (20000)    BENCH_BATCH  creates per batch (500)
#   BENCH_ANSWERS  right answers each read and query run waits for (5; at most BENCH_READ_SECONDS, 300)
#   BENCH_PEER=0   leave pouchdb-server out    BENCH_SQLITE=0  leave the in-process rates out
#   BENCH_MEMORY=0 leave the peak-memory runs out
#   BENCH_KIND     the extension of the database, which chooses its kind (nebix; nebixdbx for
#                  SQLite, nebixnas for file-folder)
# Needs wrk (Debian package wrk), curl, base64, awk; node and npm for the peer, which is installed
# on first use into BUILD/bench-peers/pouchdb (not part of the source tree).
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
SECS=${BENCH_SECONDS:-5}
RUNS=${BENCH_RUNS:-3}
N=${BENCH_OBJECTS:-20000}
BATCH=${BENCH_BATCH:-500}
PEER=${BENCH_PEER:-1}
KIND=${BENCH_KIND:-nebix}
LUA_OURS="$ROOT_DIR/bench/wrk/velmora.lua"
LUA_PEER="$ROOT_DIR/bench/wrk/pouchdb.lua"
WORK=$(mktemp -d /tmp/velmora-wrk-XXXXXX)
OURS_PID=""
PEER_PID=""

command -v wrk >/dev/null || { echo "wrk not found (Debian package wrk)" >&2; exit 1; }
[[ -x $BUILD/velmora-server ]] || { echo "no $BUILD/velmora-server; build it first" >&2; exit 1; }

cleanup() {
  stop_ours
  stop_peer
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT_DIR/bench/servers.sh"
hwm_mb() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# ---------------------------------------------------------------------------------------------
# Our server

call() { curl -s --max-time 600 --data-binary "\$xml=$(form "$(doc "$1")")" "$OURS_URL/nebix.function"; }

start_ours() {
  local dir="$WORK/ours.$RANDOM"
  velmora_start "$BUILD/velmora-server" "$dir/root" "$dir/server.log" "$dir" || { echo "our server did not start" >&2; exit 1; }
  OURS_PID=$VELMORA_PID
  OURS_PORT=$VELMORA_PORT
  OURS_URL="http://127.0.0.1:$OURS_PORT"
  call "<COMMAND command=\"createdatabase\" filename=\"bench.$KIND\"/>" >/dev/null
  CONN=$(result "$(call "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"bench.$KIND\"/>")" dbconnection)
  [[ -n $CONN ]] || { echo "opendatabase failed" >&2; exit 1; }
}
stop_ours() {
  if [[ -n $OURS_PID ]]; then
    kill -TERM "$OURS_PID" 2>/dev/null || true
    wait "$OURS_PID" 2>/dev/null || true
    OURS_PID=""
  fi
}
add_table() {
  call "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"$1\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/></TABLE></TABLES>" >/dev/null
}
count_ours() { result "$(call "<COMMAND command=\"objectcount\" dbconnection=\"$CONN\" types=\"$1\"/>")" objectcount; }

# ---------------------------------------------------------------------------------------------
# The peer

PEER_BIN="$BUILD/bench-peers/pouchdb/node_modules/.bin/pouchdb-server"
if [[ $PEER == 1 && ! -x $PEER_BIN ]]; then
  if command -v npm >/dev/null; then
    echo "installing pouchdb-server into $BUILD/bench-peers/pouchdb ..."
    mkdir -p "$BUILD/bench-peers/pouchdb"
    (cd "$BUILD/bench-peers/pouchdb" && npm install --no-audit --no-fund --loglevel=error pouchdb-server >/dev/null) || true
  fi
  [[ -x $PEER_BIN ]] || { echo "pouchdb-server could not be installed: the peer is left out" >&2; PEER=0; }
fi

start_peer() {
  local dir="$WORK/peer.$RANDOM"
  mkdir -p "$dir"
  # Another process may take the port before the peer binds it: then another is tried.
  for _ in 1 2 3 4 5; do
    PEER_PORT=$(random_port)
    (cd "$dir" && exec node "$(readlink -f "$PEER_BIN")" --port "$PEER_PORT" --dir "$dir" --no-stdout-logs \
      --config "$dir/config.json" >"$dir/log" 2>&1) &
    PEER_PID=$!
    listens_as "$PEER_PID" "$PEER_PORT" && break
    kill -TERM "$PEER_PID" 2>/dev/null && wait "$PEER_PID" 2>/dev/null || true
    PEER_PID=""
  done
  PEER_URL="http://127.0.0.1:$PEER_PORT"
  [[ -n $PEER_PID ]] || { echo "pouchdb-server did not start" >&2; exit 1; }
  # The node process itself, for its memory (the subshell exec'd into it).
}
stop_peer() {
  if [[ -n $PEER_PID ]]; then
    kill -TERM "$PEER_PID" 2>/dev/null || true
    wait "$PEER_PID" 2>/dev/null || true
    PEER_PID=""
  fi
}
add_db() { curl -s -X PUT "$PEER_URL/$1" >/dev/null; }
count_peer() { curl -s "$PEER_URL/$1" | grep -o '"doc_count":[0-9]*' | cut -d: -f2; }

# ---------------------------------------------------------------------------------------------
# wrk runs: "acked", "requests" and "seconds" of a run into the named variables

# run_wrk SIDE CLIENTS [VAR=VALUE ...]; prints "acked requests seconds" (requests: answered right)
# and notes wrong or failed answers.
run_wrk() {
  local side=$1 clients=$2
  shift 2
  local threads=$((clients < 4 ? clients : 4))
  local url lua
  if [[ $side == ours ]]; then url=$OURS_URL lua=$LUA_OURS; else url=$PEER_URL lua=$LUA_PEER; fi
  env "$@" WRK_CONN="$CONN" wrk -t "$threads" -c "$clients" -d "${WRK_SECONDS:-$SECS}s" --timeout 120s -s "$lua" "$url" \
    >"$WORK/wrk.out" 2>&1 || true
  local failed
  failed=$(awk '/^failed/ { print $2 }' "$WORK/wrk.out")
  [[ ${failed:-0} -gt 0 ]] && echo "note: $side, $clients clients, $*: $failed answers wrong or failed" >&2
  awk '/^acked/ { a = $2 } /^requests/ { r = $2 } /^seconds/ { s = $2 } END { print a + 0, r + 0, s + 0 }' "$WORK/wrk.out"
}
# The server's CPU time (user and system, in clock ticks) so far, and microseconds of it per create.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
per_create() { awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (n > 0 ? (b - a) / hz * 1e6 / n : 0) }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }

declare -A RESULTS ACKED_OURS ACKED_PEER
note() { RESULTS[$1]="${RESULTS[$1]:-} $2"; }
med() { echo "${RESULTS[$1]:-}" | median; }

# The filter: 13 ORed LIKEs on the place and a >= on the number. pouchdb-server 4.2.0 refuses "$or"
# in a selector (HTTP 400), so the peer gets the same 13 prefixes as one regular expression.
# Object j lives in "Musterstadt (j % 97)" and has number j: HITS of them match.
WHERE='('
PREFIXES=''
for k in $(seq 1 13); do
  [[ $k -gt 1 ]] && { WHERE+=' OR '; PREFIXES+='|'; }
  WHERE+="[Ort] LIKE \"Musterstadt $((k * 7))*\""
  PREFIXES+="$((k * 7))"
done
WHERE+=") AND [Nr] >= $((N / 2))"
FIND='{"ort":{"$regex":"^Musterstadt ('"$PREFIXES"')"},"nr":{"$gte":'$((N / 2))'}}'
HITS=$(awk -v n="$N" 'BEGIN {
  for (j = int(n / 2); j < n; j++) {
    o = "" (j % 97)
    for (k = 1; k <= 13; k++) if (index(o, "" (k * 7)) == 1) { hits++; break }
  }
  print hits + 0 }')

# Batch bodies for filling a table with N objects: BATCH creates each, ours and the peer's.
fill_bodies() { # table/database name
  awk -v n="$N" -v per="$BATCH" -v conn="$CONN" -v table="$1" -v db="$2" -v work="$WORK" '
    function form(t) { gsub(/%/, "%25", t); gsub(/&/, "%26", t); gsub(/\+/, "%2B", t); gsub(/ /, "%20", t); return t }
    BEGIN {
      for (i = 0; i < n; i += per) {
        ours = "<TRANSACTION>"; peer = "{\"docs\":["
        for (j = i; j < i + per && j < n; j++) {
          ours = ours "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"0\"/>" \
                 "<COMMAND command=\"updateobject\" dbconnection=\"" conn "\" mode=\"CREATE\" objecttype=\"" table "\"/>" \
                 "<OBJECT name=\"Kunde " j "\" ort=\"Musterstadt " (j % 97) "\" nr=\"" j "\"/></ROOT>"
          peer = peer (j > i ? "," : "") "{\"name\":\"Kunde " j "\",\"ort\":\"Musterstadt " (j % 97) "\",\"nr\":" j "}"
        }
        printf "%s", form(ours "</TRANSACTION>") > (work "/fill.ours." i); close(work "/fill.ours." i)
        printf "%s", peer "]}" > (work "/fill.peer." i); close(work "/fill.peer." i)
      }
    }'
}
# Fills table Lesen (ours) and database lesen (the peer) with N objects in batches.
fill_ours() {
  add_table Lesen
  fill_bodies Lesen lesen
  for f in "$WORK"/fill.ours.*; do curl -s --max-time 600 --data-binary "@$f" -o /dev/null "$OURS_URL/nebix.transaction"; done
}
fill_peer() {
  add_db lesen
  fill_bodies Lesen lesen
  for f in "$WORK"/fill.peer.*; do
    curl -s --max-time 600 -H 'Content-Type: application/json' --data-binary "@$f" -o /dev/null "$PEER_URL/lesen/_bulk_docs"
  done
}
fill_read_table() {
  fill_ours
  if [[ $PEER == 1 ]]; then fill_peer; fi
}
# Seconds for 40 connections to load N objects at the 64-client create rate, with room to spare
# (wrk runs for its whole duration; the Lua script stops each thread at its share).
load_seconds() { awk -v n="$N" -v r="$1" 'BEGIN { s = (r > 0 ? 2 * n / r + 2 : 60); printf "%d", (s < 600 ? s + 1 : 600) }'; }

echo "velmora wrk load: $SECS s per run, $RUNS runs per row, $N objects read, batches of $BATCH$([[ $PEER == 1 ]] && echo ', peer pouchdb-server')"
start_ours
[[ $PEER == 1 ]] && start_peer
# A table holds at most 99,050 objects: every run writes into tables of its own and each wrk
# thread stops at its share of 90,000 acknowledged objects.
CAP=90000
for run in $(seq 1 "$RUNS"); do
  for t in Create1 Create8 Create64 Batch1 Batch8; do add_table "${t}_$run"; done
  if [[ $PEER == 1 ]]; then for t in create1 create8 create64 batch1 batch8; do add_db "${t}_$run"; done; fi
done
fill_read_table
echo "objects to read: ours $(count_ours Lesen)$([[ $PEER == 1 ]] && echo ", peer $(count_peer lesen)")"

for run in $(seq 1 "$RUNS"); do
  for side in ours peer; do
    [[ $side == peer && $PEER != 1 ]] && continue
    for c in 1 8 64; do
      if [[ $side == ours ]]; then set -- WRK_TABLE="Create${c}_$run"; else set -- WRK_DB="create${c}_$run"; fi
      [[ $side == ours ]] && cpu_before=$(cpu_ticks "$OURS_PID")
      read -r acked _ secs < <(run_wrk "$side" "$c" WRK_MODE=create WRK_QUOTA=$((CAP / (c < 4 ? c : 4))) "$@")
      note "create$c.$side" "$(rate "$acked" "$secs")"
      [[ $side == ours ]] && note "cpu$c.ours" "$(per_create "$cpu_before" "$(cpu_ticks "$OURS_PID")" "$acked")"
      if [[ $side == ours ]]; then ACKED_OURS[Create${c}_$run]=$acked; else ACKED_PEER[create${c}_$run]=$acked; fi
    done
    for c in 1 8; do
      if [[ $side == ours ]]; then set -- WRK_TABLE="Batch${c}_$run"; else set -- WRK_DB="batch${c}_$run"; fi
      # Each client writes its share of CAP objects; the run ends when the last one is done.
      read -r acked _ secs < <(WRK_SECONDS=${BENCH_BATCH_SECONDS:-120} run_wrk "$side" "$c" WRK_MODE=batch WRK_BATCH="$BATCH" WRK_QUOTA=$((CAP / (c < 4 ? c : 4))) "$@")
      note "batch$c.$side" "$(rate "$acked" "$secs")"
      if [[ $side == ours ]]; then ACKED_OURS[Batch${c}_$run]=$acked; else ACKED_PEER[batch${c}_$run]=$acked; fi
    done
    # Reads and queries run until each side has given ANSWERS right answers, however slow it is.
    export WRK_SECONDS=${BENCH_READ_SECONDS:-300}
    set -- WRK_QUOTA="${BENCH_ANSWERS:-5}"
    if [[ $side == ours ]]; then
      read -r _ requests secs < <(run_wrk ours 1 WRK_MODE=read WRK_TABLE=Lesen "$@")
      note "xml.ours" "$(rate $((requests * N)) "$secs")"
      read -r _ requests secs < <(run_wrk ours 1 WRK_MODE=read WRK_TABLE=Lesen WRK_RESULT=BIN "$@")
      note "bin.ours" "$(rate $((requests * N)) "$secs")"
      read -r _ requests secs < <(run_wrk ours 1 WRK_MODE=filter WRK_TABLE=Lesen WRK_WHERE="$WHERE" WRK_EXPECT="$HITS" "$@")
      note "filter.ours" "$(awk -v r="$requests" -v s="$secs" 'BEGIN { printf "%.2f", (s > 0 ? r / s : 0) }')"
    else
      read -r _ requests secs < <(run_wrk peer 1 WRK_MODE=read WRK_DB=lesen "$@")
      note "xml.peer" "$(rate $((requests * N)) "$secs")"
      note "bin.peer" "$(rate $((requests * N)) "$secs")"
      read -r _ requests secs < <(run_wrk peer 1 WRK_MODE=filter WRK_DB=lesen WRK_FIND="$FIND" WRK_EXPECT="$HITS" "$@")
      note "filter.peer" "$(awk -v r="$requests" -v s="$secs" 'BEGIN { printf "%.2f", (s > 0 ? r / s : 0) }')"
    fi
    unset WRK_SECONDS
  done
  echo "run $run done"
done

# Every acknowledged create must be stored.
loss=0
for t in "${!ACKED_OURS[@]}"; do
  stored=$(count_ours "$t")
  if [[ ${stored:-0} -lt ${ACKED_OURS[$t]} ]]; then
    echo "LOSS (ours): table $t acknowledged ${ACKED_OURS[$t]}, stored ${stored:-0}"
    loss=1
  fi
done
for t in "${!ACKED_PEER[@]}"; do
  stored=$(count_peer "$t")
  [[ ${stored:-0} -lt ${ACKED_PEER[$t]} ]] && echo "loss (peer): database $t acknowledged ${ACKED_PEER[$t]}, stored ${stored:-0}"
done
[[ $loss == 0 ]] && echo "every acknowledged create is stored (objectcount)"
stop_ours
stop_peer

# Peak memory, each load on a fresh server: 5 concurrent XML reads of N objects, and 40
# connections loading N objects.
for run in $(seq 1 "$RUNS"); do
  [[ ${BENCH_MEMORY:-1} == 1 ]] || break
  start_ours
  fill_ours
  run_wrk ours 5 WRK_MODE=read WRK_TABLE=Lesen >/dev/null
  note "mem5.ours" "$(hwm_mb "$OURS_PID")"
  stop_ours
  start_ours
  add_table Laden
  read -r acked _ _ < <(WRK_SECONDS=$(load_seconds "$(med create64.ours)") run_wrk ours 40 WRK_MODE=create WRK_TABLE=Laden WRK_QUOTA=$((N / 4)))
  note "mem40.ours" "$(hwm_mb "$OURS_PID")"
  stored=$(count_ours Laden)
  if [[ ${stored:-0} -lt $acked ]]; then
    echo "LOSS (ours): 40 connections acknowledged $acked, stored ${stored:-0}"
    loss=1
  fi
  stop_ours
  if [[ $PEER == 1 ]]; then
    start_peer
    fill_peer
    run_wrk peer 5 WRK_MODE=read WRK_DB=lesen >/dev/null
    note "mem5.peer" "$(hwm_mb "$PEER_PID")"
    stop_peer
    start_peer
    add_db laden
    WRK_SECONDS=$(load_seconds "$(med create64.peer)") run_wrk peer 40 WRK_MODE=create WRK_DB=laden WRK_QUOTA=$((N / 4)) >/dev/null
    note "mem40.peer" "$(hwm_mb "$PEER_PID")"
    stop_peer
  fi
done

# In process: SQLite autocommit and our engine in one transaction (50,000 objects each).
SQLITE_RATE=0
ENGINE_RATE=0
if [[ ${BENCH_SQLITE:-1} == 1 && -x $BUILD/bench/native_vs_sqlite_bench ]]; then
  for run in $(seq 1 "$RUNS"); do
    "$BUILD/bench/native_vs_sqlite_bench" --benchmark_filter='BM_Insert50000' --benchmark_format=json \
      >"$WORK/inproc.json" 2>/dev/null || true
    # one_transaction:0 is autocommit, one_transaction:1 one transaction.
    note sqlite_auto "$(awk '/"name": "BM_Insert50000\/one_transaction:0/ { on = 1 } on && /"sqlite_ms"/ { gsub(/[,]/, ""); printf "%.0f", 50000000 / $2; exit }' "$WORK/inproc.json")"
    note engine_tx "$(awk '/"name": "BM_Insert50000\/one_transaction:1/ { on = 1 } on && /"native_ms"/ { gsub(/[,]/, ""); printf "%.0f", 50000000 / $2; exit }' "$WORK/inproc.json")"
  done
  SQLITE_RATE=$(echo "${RESULTS[sqlite_auto]:-}" | median)
  ENGINE_RATE=$(echo "${RESULTS[engine_tx]:-}" | median)
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
echo
printf '%-44s %14s %14s %8s   %s\n' "workload (medians of $RUNS)" "ours" "pouchdb" "ratio" "goal"
row() { printf '%-44s %14s %14s %8s   %s\n' "$1" "$2" "$3" "$4" "$5"; }
for c in 1 8 64; do
  row "create, one request each, $c clients (obj/s)" "$(med create$c.ours)" "$(med create$c.peer)" \
    "$(ratio "$(med create$c.ours)" "$(med create$c.peer)")" \
    "$([[ $c == 8 ]] && echo ">= 2x our 1-client rate: $(ratio "$(med create8.ours)" "$(med create1.ours)")x; >= 1.0x SQLite autocommit: $(ratio "$(med create8.ours)" "$SQLITE_RATE")x")$([[ $c == 64 ]] && echo ">= our 8-client rate: $(ratio "$(med create64.ours)" "$(med create8.ours)")x")"
done
for c in 1 8 64; do
  row "server CPU per create, $c clients (us)" "$(med cpu$c.ours)" "" "" \
    "$([[ $c == 8 ]] && echo "<= 1.3x at one client: $(ratio "$(med cpu8.ours)" "$(med cpu1.ours)")x")"
done
for c in 1 8; do
  row "batches of $BATCH, $c clients (obj/s)" "$(med batch$c.ours)" "$(med batch$c.peer)" \
    "$(ratio "$(med batch$c.ours)" "$(med batch$c.peer)")" \
    ">= 10x peer; >= 0.5x engine in process: $(ratio "$(med batch$c.ours)" "$ENGINE_RATE")x"
done
row "read $N objects as XML (obj/s)" "$(med xml.ours)" "$(med xml.peer)" "$(ratio "$(med xml.ours)" "$(med xml.peer)")" ""
row "read $N objects as BIN (obj/s)" "$(med bin.ours)" "$(med bin.peer)" "$(ratio "$(med bin.ours)" "$(med bin.peer)")" "(peer: JSON)"
row "filtered query, 13 LIKEs + >=, $HITS hits (q/s)" "$(med filter.ours)" "$(med filter.peer)" \
  "$(ratio "$(med filter.ours)" "$(med filter.peer)")" ">= 50x"
row "VmHWM, 5 concurrent XML reads (MB)" "$(med mem5.ours)" "$(med mem5.peer)" "" "< 100 MB"
row "VmHWM, 40 connections loading (MB)" "$(med mem40.ours)" "$(med mem40.peer)" "" "< 100 MB"
echo "in process: SQLite autocommit $SQLITE_RATE obj/s, our engine in one transaction $ENGINE_RATE obj/s"
exit $loss
