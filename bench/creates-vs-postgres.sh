#!/usr/bin/env bash
# Creates per second through the protocol beside PostgreSQL's one-row transactions, in one run on
# this machine. PostgreSQL (Debian's binaries, version 15 when installed) runs with its defaults
# (fsync and synchronous_commit on) from a scratch folder on 127.0.0.1; pgbench sends one INSERT
# per transaction into a table of six short fields and a bigserial key. Our server runs on a fresh
# root folder with a native, an SQLite and a file-folder database; build/bench/create_client, a
# small client of plain sockets as pgbench is PostgreSQL's, sends one "updateobject" CREATE of an
# object with the same six fields per request (with CLIENT=wrk, wrk running bench/wrk/velmora.lua
# does, whose Lua costs the client about twice the processor time). Every row
# (kind and clients) measures both sides back to back, the order turning each round, so the load
# of the shared machine falls on both alike; the table shows the medians of both, the median of
# the rounds' ratios (ours over PostgreSQL's, each from one pair measured back to back, so a round
# under heavier load counts no more than another) with their range, and the goal of the row.
# Only creates answered 0 count; at the end every table's "objectcount" (PostgreSQL: count(*)) is
# compared with what was acknowledged, and any loss fails the run.
#
# Usage: bench/creates-vs-postgres.sh [build folder]   (default: build; or $VELMORA_BUILD_DIR)
# Environment: DURATION (seconds per measurement, 10), RUNS (rounds, 3), CLIENTS ("1 8 64"),
# KINDS ("native sqlite filefolder"), FSYNC_TEST (1: print pg_test_fsync's fdatasync time; 0 skips
# its 20 s), BENCH_DIR (where the scratch folder goes, ${TMPDIR:-/tmp}: both servers write there),
# CLIENT (create_client, the default, or wrk), TRACE (1: in each measurement, half a second of
# kernel trace of the server and its client, and at the end a table of where the time of a create
# and of a sync went on each side, from bench/latency_trace.py; needs root, tracefs and python3,
# and slows both sides, so the rates of such a run are not the ones to report).
# Installs the Debian packages postgresql and curl (and wrk with CLIENT=wrk) when they are missing
# (as root, or through sudo). Run as root, PostgreSQL runs as the system user postgres (it
# refuses root).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-${VELMORA_BUILD_DIR:-$here/../build}}"
duration="${DURATION:-10}"
runs="${RUNS:-3}"
read -r -a clients <<<"${CLIENTS:-1 8 64}"
read -r -a kinds <<<"${KINDS:-native sqlite filefolder}"
fsync_test="${FSYNC_TEST:-1}"
trace="${TRACE:-0}"
client_kind="${CLIENT:-create_client}"
lua="$here/wrk/velmora.lua"

fail() {
  echo "creates-vs-postgres: $*" >&2
  exit 1
}
[[ -x $build/velmora-server ]] || fail "$build/velmora-server not found; build the program first"
build="$(cd "$build" && pwd)"
[[ $duration =~ ^[0-9]+$ && $duration -gt 0 ]] || fail "DURATION must be whole seconds"
[[ $runs =~ ^[0-9]+$ && $runs -gt 0 ]] || fail "RUNS must be a number"
case $client_kind in
  create_client) [[ -x $build/bench/create_client ]] || fail "$build/bench/create_client not found; build the benchmarks first" ;;
  wrk) ;;
  *) fail "CLIENT must be create_client or wrk" ;;
esac
for kind in "${kinds[@]}"; do
  [[ $kind == native || $kind == sqlite || $kind == filefolder ]] || fail "unknown kind $kind"
done

# ---- what it needs ----
# shellcheck source=bench/servers.sh
source "$here/servers.sh"
# The newest PostgreSQL server binaries, 15 when they are there.
pg_bin_dir() {
  if [[ -x /usr/lib/postgresql/15/bin/postgres ]]; then
    echo /usr/lib/postgresql/15/bin
    return
  fi
  find /usr/lib/postgresql -mindepth 3 -maxdepth 3 -path '*/bin/postgres' 2>/dev/null | sort -V | tail -1 |
    xargs -r dirname
}
missing=()
[[ -n "$(pg_bin_dir)" ]] || missing+=(postgresql)
[[ $client_kind != wrk ]] || command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
command -v ss >/dev/null || missing+=(iproute2)
bench_install creates-vs-postgres "${missing[@]}"
tracer=""
if [[ $trace == 1 ]]; then
  tracefs=/sys/kernel/tracing
  [[ -w $tracefs/instances ]] || tracefs=/sys/kernel/debug/tracing
  [[ -w $tracefs/instances ]] || fail "TRACE=1 needs root and tracefs"
  command -v python3 >/dev/null || fail "TRACE=1 needs python3"
fi
pg_bin="$(pg_bin_dir)"
[[ -n $pg_bin ]] || fail "no PostgreSQL server binaries under /usr/lib/postgresql"
for tool in initdb pg_ctl psql pgbench; do
  [[ -x $pg_bin/$tool ]] || fail "$pg_bin/$tool not found (Debian package postgresql-client)"
done

# PostgreSQL refuses to run as root: then its files and processes belong to the user postgres.
pg_user=""
if [[ "$(id -u)" -eq 0 ]]; then
  pg_user=postgres
  id "$pg_user" >/dev/null 2>&1 || fail "no user $pg_user to run PostgreSQL as (Debian's postgresql package makes it)"
fi
as_pg() {
  if [[ -n $pg_user ]]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}

# ---- scratch folder and cleanup ----
work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/velmora-vs-pg-XXXXXX")"
pg_data="$work/pg/data"
pg_started=0
PID=""
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  set +e
  if [[ -n $PID ]]; then
    kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  fi
  if [[ -n $tracer && -d $tracer ]]; then
    echo 0 >"$tracer/tracing_on"
    trace_events 0
    rmdir "$tracer"
  fi
  if ((pg_started)); then
    as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m fast -w -t 60 >/dev/null 2>&1 ||
      as_pg "$pg_bin/pg_ctl" stop -D "$pg_data" -m immediate -w >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- PostgreSQL ----
if [[ -n $pg_user ]]; then
  chmod 711 "$work"
  install -d -o "$pg_user" -m 700 "$work/pg"
else
  mkdir -m 700 "$work/pg"
fi
# Reached over TCP like our server, so a password keeps other local users out of it.
pg_password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
export PGPASSWORD="$pg_password" PGUSER=bench PGDATABASE=postgres PGHOST=127.0.0.1
# shellcheck disable=SC2016 # expanded by the inner shell
as_pg sh -c 'umask 077; cat >"$1"' sh "$work/pg/password" <<<"$pg_password"
# --no-sync only skips syncing the new cluster's files once; the server runs with its defaults.
as_pg "$pg_bin/initdb" -D "$pg_data" -U bench --pwfile="$work/pg/password" -A scram-sha-256 \
  --no-sync -E UTF8 --locale=C >"$work/pg/initdb.log" 2>&1 || { cat "$work/pg/initdb.log" >&2; fail "initdb failed"; }
as_pg mkdir -m 700 "$work/pg/socket"
# The port is one nobody listens on now; should another process take it first, PostgreSQL cannot
# bind, ends, and another is tried.
for _ in 1 2 3 4 5; do
  pg_port="$(random_port)"
  if as_pg "$pg_bin/pg_ctl" start -D "$pg_data" -w -t 120 -l "$work/pg/server.log" \
    -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $work/pg/socket" >/dev/null 2>&1; then
    pg_started=1
    break
  fi
done
((pg_started)) || { cat "$work/pg/server.log" >&2; fail "PostgreSQL did not start"; }
export PGPORT="$pg_port"
psql_q() { "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -c "$1"; }
"$pg_bin/createdb" bench
pg_version="$("$pg_bin/psql" -X -A -t -d bench -c 'SHOW server_version' | cut -d' ' -f1)"
pg_settings="$("$pg_bin/psql" -X -A -t -d bench -F= -c \
  "SELECT string_agg(name || '=' || setting, ', ' ORDER BY name) FROM pg_settings WHERE name IN ('fsync', 'synchronous_commit', 'wal_sync_method', 'full_page_writes')")"
pg_table() { # NAME: a fresh table of six short fields
  PGDATABASE=bench psql_q "CREATE TABLE $1 (id bigserial PRIMARY KEY, name text, ort text, nr bigint, strasse text, plz text, telefon text)"
}

# ---- our server ----
velmora_serve "$build" "$work/ours"
declare -A db_file=([native]=bench.nebix [sqlite]=bench.nebixdbx [filefolder]=bench.nebixnas)
declare -A conn
for kind in "${kinds[@]}"; do
  value="$(result "$(velmora_call "<COMMAND command=\"createdatabase\" filename=\"${db_file[$kind]}\"/>")" value)"
  [[ $value == 0 ]] || fail "createdatabase ${db_file[$kind]} answered '$value'"
  velmora_open_db "${db_file[$kind]}"
  conn[$kind]=$CONN
done
our_table() { # KIND NAME: a table of the same six fields
  local value
  value="$(result "$(velmora_call "<COMMAND command=\"addtabledef\" dbconnection=\"${conn[$1]}\"/><TABLES><TABLE name=\"$2\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/><FIELD name=\"Strasse\" vartype=\"4\"/><FIELD name=\"Plz\" vartype=\"4\"/><FIELD name=\"Telefon\" vartype=\"4\"/></TABLE></TABLES>")" value)"
  [[ $value == 0 ]] || fail "addtabledef $2 on $1 answered '$value'"
}
our_count() { result "$(velmora_call "<COMMAND command=\"objectcount\" dbconnection=\"${conn[$1]}\" types=\"$2\"/>")" objectcount; }

# ---- the kernel trace (TRACE=1) ----
# An instance of its own, so that other users of tracefs are not disturbed.
if [[ $trace == 1 ]]; then
  tracer="$tracefs/instances/velmora-vs-pg-$$"
  mkdir "$tracer"
  echo 16384 >"$tracer/buffer_size_kb"
fi
trace_events() { # 1 or 0
  local e
  for e in raw_syscalls/sys_enter raw_syscalls/sys_exit block/block_rq_issue block/block_rq_complete; do
    echo "$1" >"$tracer/events/$e/enable"
  done
}
# Waits until halfway through a measurement.
trace_wait() { sleep "$(awk -v d="$duration" 'BEGIN { print d / 2 }')"; }
# trace_take OUT PID...: half a second of the system calls of the threads of PID... and of every
# disk request, into OUT.
trace_take() {
  local out=$1 pid task filter=""
  shift
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      [[ -e $task ]] && filter+="common_pid == ${task##*/} || "
    done
  done
  [[ -n $filter ]] || return 0
  echo "${filter% || }" >"$tracer/events/raw_syscalls/sys_enter/filter"
  echo "${filter% || }" >"$tracer/events/raw_syscalls/sys_exit/filter"
  echo >"$tracer/trace"
  trace_events 1
  echo 1 >"$tracer/tracing_on"
  sleep 0.5
  echo 0 >"$tracer/tracing_on"
  trace_events 0
  cat "$tracer/trace" >"$out"
}

# ---- one measurement of each side ----
declare -A acked_ours acked_pg rates
# A native table holds at most 99,050 objects: each client thread stops at its share of this many.
cap=90000
threads_for() { echo $(($1 < 4 ? $1 : 4)); }

# ours KIND CLIENTS TABLE [SECONDS]: sets RATE, creates answered 0 per second
ours() {
  local kind=$1 c=$2 table=$3 secs=${4:-$duration} t acked failed seconds
  t="$(threads_for "$c")"
  our_table "$kind" "$table"
  if [[ $client_kind == wrk ]]; then
    WRK_MODE=create WRK_FIELDS=6 WRK_CONN="${conn[$kind]}" WRK_TABLE="$table" WRK_QUOTA=$((cap / t)) \
      wrk -t "$t" -c "$c" -d "${secs}s" --timeout 120s -s "$lua" "$URL" >"$work/client.out" 2>&1 &
  else
    "$build/bench/create_client" "$PORT" "${conn[$kind]}" "$table" "$c" "$t" "$secs" $((cap / t)) \
      >"$work/client.out" 2>&1 &
  fi
  local client=$!
  if [[ -n $tracer && $table != Warm ]]; then
    trace_wait
    trace_take "$work/trace" "$PID" "$client"
    python3 "$here/latency_trace.py" "$work/trace" velmora-server "$client_kind" "$c" >>"$work/pieces-$kind-$c"
  fi
  wait "$client" || true
  acked="$(awk '/^acked/ { print $2 }' "$work/client.out")"
  failed="$(awk '/^failed/ { print $2 }' "$work/client.out")"
  seconds="$(awk '/^seconds/ { print $2 }' "$work/client.out")"
  [[ -n $acked && -n $seconds ]] || { cat "$work/client.out" >&2; fail "$client_kind gave no result ($kind, $c clients)"; }
  ((${failed:-0} == 0)) || echo "note: $kind, $c clients: $failed creates answered wrong or failed" >&2
  acked_ours[$kind:$table]=$acked
  RATE="$(awk -v n="$acked" -v s="$seconds" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')"
}

# pg CLIENTS TABLE [SECONDS]: sets RATE, committed one-row transactions per second
pg() {
  local c=$1 table=$2 secs=${3:-$duration} rc=0 processed failed
  pg_table "$table"
  # The values follow our objects: a name, a place, a number, a street, a postcode, a telephone.
  cat >"$work/insert.sql" <<EOF
\\set n random(1, 1000000000)
INSERT INTO $table (name, ort, nr, strasse, plz, telefon) VALUES ('Kunde ' || :n, 'Musterstadt ' || (:n % 97), :n, 'Hauptstrasse ' || (:n % 500), lpad((:n % 100000)::text, 5, '0'), '030 ' || :n);
EOF
  "$pg_bin/pgbench" -n -M prepared -f "$work/insert.sql" -c "$c" -j "$(threads_for "$c")" -T "$secs" bench \
    >"$work/pgbench.out" 2>&1 &
  local client=$!
  if [[ -n $tracer && $table != warm ]]; then
    local postmaster
    postmaster="$(head -1 "$pg_data/postmaster.pid")"
    trace_wait
    # shellcheck disable=SC2046 # one process id per word: the backends of pgbench's connections
    trace_take "$work/trace" $(pgrep -P "$postmaster") "$client"
    python3 "$here/latency_trace.py" "$work/trace" postgres pgbench "$c" >>"$work/pieces-pg-$c"
  fi
  wait "$client" || rc=$?
  processed="$(awk -F': ' '/^number of transactions actually processed/ { print $2 + 0 }' "$work/pgbench.out")"
  failed="$(awk -F': ' '/^number of failed transactions/ { print $2 + 0 }' "$work/pgbench.out")"
  if ((rc != 0)) || [[ -z $processed ]]; then
    cat "$work/pgbench.out" >&2
    fail "pgbench failed ($c clients)"
  fi
  ((${failed:-0} == 0)) || echo "note: PostgreSQL, $c clients: $failed transactions failed" >&2
  acked_pg[$table]=$processed
  RATE="$(awk '/^tps = / { printf "%.0f", $3 }' "$work/pgbench.out")"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
thousands() { awk -v n="$1" 'BEGIN { s = sprintf("%.0f", n); while (s ~ /[0-9]{4}/) sub(/[0-9]{3}($|,)/, ",&", s); print s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
goal_of() { # KIND CLIENTS: the least ratio asked for, or nothing
  case "$1:$2" in
    native:1) echo 0.8 ;;
    native:8 | native:64) echo 1.0 ;;
    sqlite:64 | filefolder:64) echo 0.5 ;;
  esac
}

# ---- the run ----
# fdatasync_time: microseconds of one 8 kB write and fdatasync (pg_test_fsync), on the file system
# of both servers' data; before and after the run, as other work on the machine's disk shows there.
fdatasync_time() {
  local t=""
  if [[ $fsync_test == 1 && -x $pg_bin/pg_test_fsync ]]; then
    t="$(as_pg "$pg_bin/pg_test_fsync" -s 1 -f "$work/pg/fsync.test" 2>/dev/null |
      awk '/fdatasync/ && /usecs\/op/ { printf "%.0f µs", $(NF - 1); exit }')" || true
  fi
  echo "${t:-not measured}"
}
fdatasync_before="$(fdatasync_time)"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "PostgreSQL $pg_version ($pg_settings) on 127.0.0.1:$pg_port; velmora-server $build on port $PORT"
echo "$duration s per measurement, $runs rounds; one fdatasync (pg_test_fsync): $fdatasync_before"

# Warm-up: both sides a short run first.
for kind in "${kinds[@]}"; do ours "$kind" 8 Warm 2; done
pg 8 warm 2

for round in $(seq 1 "$runs"); do
  for c in "${clients[@]}"; do
    for kind in "${kinds[@]}"; do
      table_ours="Create${c}_$round"
      table_pg="insert_${kind}_${c}_$round"
      # Which side goes first turns each round, so neither always meets the other's after-effects.
      if ((round % 2)); then
        ours "$kind" "$c" "$table_ours" && o=$RATE
        pg "$c" "$table_pg" && p=$RATE
      else
        pg "$c" "$table_pg" && p=$RATE
        ours "$kind" "$c" "$table_ours" && o=$RATE
      fi
      rates[ours:$kind:$c]="${rates[ours:$kind:$c]:-} $o"
      rates[pg:$kind:$c]="${rates[pg:$kind:$c]:-} $p"
      rates[ratio:$kind:$c]="${rates[ratio:$kind:$c]:-} $(ratio "$o" "$p")"
      echo "round $round, $kind, $c clients: velmora-server $o/s, PostgreSQL $p/s ($(ratio "$o" "$p")x)"
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
fdatasync_after="$(fdatasync_time)"

# ---- every acknowledged write is stored ----
loss=0
for key in "${!acked_ours[@]}"; do
  stored="$(our_count "${key%%:*}" "${key#*:}")"
  if ((${stored:-0} < ${acked_ours[$key]})); then
    echo "LOSS: ${key%%:*} table ${key#*:} acknowledged ${acked_ours[$key]} creates, holds ${stored:-0}" >&2
    loss=1
  fi
done
for table in "${!acked_pg[@]}"; do
  stored="$(PGDATABASE=bench psql_q "SELECT count(*) FROM $table")"
  if ((${stored:-0} < ${acked_pg[$table]})); then
    echo "LOSS: PostgreSQL table $table committed ${acked_pg[$table]} rows, holds ${stored:-0}" >&2
    loss=1
  fi
done
((loss)) || echo "every acknowledged create is stored (objectcount; PostgreSQL: count(*))"

# ---- the table, ready to paste ----
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), \`DURATION=$duration RUNS=$runs ${CLIENT:+CLIENT=$CLIENT }${CLIENTS:+CLIENTS=\"$CLIENTS\" }${KINDS:+KINDS=\"$KINDS\" }bench/creates-vs-postgres.sh\`: $runs rounds of $duration s;"
echo "$(nproc) cores, load average $load_before before and $load_after after; one fdatasync $fdatasync_before before and $fdatasync_after after."
echo
echo "| kind | clients | velmora-server | PostgreSQL $pg_version | ratio | ratio per round | goal |"
echo "|---|---|---|---|---|---|---|"
declare -A kind_name=([native]=native [sqlite]=SQLite [filefolder]=file-folder)
for kind in "${kinds[@]}"; do
  for c in "${clients[@]}"; do
    key="$kind:$c"
    r="$(median <<<"${rates[ratio:$key]}")"
    range="$(tr ' ' '\n' <<<"${rates[ratio:$key]}" | grep -v '^$' | sort -g | sed -n '1p;$p' | paste -sd- | sed 's/-/–/')"
    goal="$(goal_of "$kind" "$c")"
    verdict="–"
    if [[ -n $goal ]]; then
      if awk -v r="$r" -v g="$goal" 'BEGIN { exit !(r + 0 >= g + 0) }'; then
        verdict=">= ${goal}x: met"
      else
        verdict=">= ${goal}x: not met"
      fi
    fi
    echo "| ${kind_name[$kind]} | $c | $(thousands "$(median <<<"${rates[ours:$key]}")")/s |" \
      "$(thousands "$(median <<<"${rates[pg:$key]}")")/s | $r | $range | $verdict |"
  done
done
echo
echo "Creates answered 0 (PostgreSQL: committed transactions) per second, medians of the rounds; ratio:"
echo "the median of the rounds' ratios, each of ours and PostgreSQL measured back to back."
if [[ -n $tracer ]]; then
  for kind in "${kinds[@]}"; do
    for c in "${clients[@]}"; do
      echo
      python3 "$here/latency_trace.py" --table "${kind_name[$kind]}, $c clients=$work/pieces-$kind-$c" \
        "PostgreSQL, $c clients=$work/pieces-pg-$c"
    done
  done
  echo
  echo "From half a second of kernel trace in each measurement (medians of the rounds' medians)."
fi
exit "$loss"
