#!/usr/bin/env bash
# Creates through the protocol, one "updateobject" per request, at 1, 8 and 64 clients, on the
# database kinds whose writes share syncs (SQLite and file-folder by default), for two builds side
# by side: each run starts a fresh server of one build and then of the other, so that the load of
# the machine falls on both alike. Every run checks that each acknowledged create is stored
# ("objectcount"). Prints the median rate of each kind, client count and build.
#
# Usage: bench/kind-creates.sh BEFORE_BUILD [AFTER_BUILD]   (each a folder holding velmora-server)
#   BENCH_KINDS  extensions to measure ("nebixdbx nebixnas"; "nebix" is the native kind)
#   BENCH_SECONDS  seconds per wrk run (5)   BENCH_RUNS  runs per build and kind (3)
# Needs wrk (Debian package wrk), curl, base64, awk, ss.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open kind-creates "${1:?usage: $0 BEFORE_BUILD [AFTER_BUILD]}" "${2:-}"
command -v wrk >/dev/null || { echo "wrk not found (Debian package wrk)" >&2; exit 1; }
KINDS=${BENCH_KINDS:-nebixdbx nebixnas}
SECS=${BENCH_SECONDS:-5}
RUNS=${BENCH_RUNS:-3}
LUA="$ROOT_DIR/bench/wrk/velmora.lua"

declare -A RATES
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
count() { result "$(velmora_call "<COMMAND command=\"objectcount\" dbconnection=\"$CONN\" types=\"$1\"/>")" objectcount; }

loss=0
# run_kind BUILD FOLDER KIND SIDE: one server of BUILD, creates at 1, 8 and 64 clients on KIND.
run_kind() {
  local build=$1 folder=$2 kind=$3 side=$4 c table acked secs stored
  velmora_serve "$build" "$folder"
  velmora_call "<COMMAND command=\"createdatabase\" filename=\"bench.$kind\"/>" >/dev/null
  velmora_open_db "bench.$kind"
  for c in 1 8 64; do
    table="Create$c"
    velmora_call "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"$table\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/></TABLE></TABLES>" >/dev/null
    WRK_MODE=create WRK_CONN="$CONN" WRK_TABLE="$table" wrk -t "$((c < 4 ? c : 4))" -c "$c" -d "${SECS}s" \
      --timeout 120s -s "$LUA" "$URL" >"$folder/wrk.out" 2>&1 || true
    read -r acked secs < <(awk '/^acked/ { a = $2 } /^seconds/ { s = $2 } END { print a + 0, s + 0 }' "$folder/wrk.out")
    RATES[$kind.$c.$side]="${RATES[$kind.$c.$side]:-} $(awk -v n="$acked" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')"
    stored=$(count "$table")
    if [[ ${stored:-0} -lt $acked ]]; then
      echo "LOSS: $build, $kind, $c clients: acknowledged $acked, stored ${stored:-0}"
      loss=1
    fi
  done
  velmora_stop
}

for kind in $KINDS; do
  for run in $(seq 1 "$RUNS"); do
    # Which build goes first alternates: the one after a run of the other meets its removal's
    # writes on the disk.
    sides="before after"
    ((run % 2 == 0)) && sides="after before"
    for side in $sides; do
      b=$BUILD
      [[ $side == after ]] && b=$OTHER
      [[ -n $b ]] || continue
      run_kind "$b" "$WORK/$kind-$side-$run" "$kind" "$side"
      rm -rf "${WORK:?}/$kind-$side-$run"
    done
    echo "$kind: run $run done" >&2
  done
done

printf '%-10s %8s %14s %14s %8s\n' kind clients "before (c/s)" "after (c/s)" ratio
for kind in $KINDS; do
  for c in 1 8 64; do
    before=$(echo "${RATES[$kind.$c.before]:-}" | median)
    after=$(echo "${RATES[$kind.$c.after]:-}" | median)
    printf '%-10s %8s %14s %14s %8s\n' "$kind" "$c" "$before" "$after" \
      "$(awk -v a="$after" -v b="$before" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }')"
  done
done
[[ $loss == 0 ]] && echo "every acknowledged create is stored (objectcount)"
exit $loss
