#!/usr/bin/env bash
# A minute of mixed load on one database: 64 writers creating objects one request each, 8 readers
# running filtered "getobjects" and "objectcount", and a client that keeps beginning and ending
# transactions. Starts the server on a fresh root folder on loopback, runs build/bench/protocol_load
# against it, checks that every acknowledged write is stored, and prints the server's peak memory.
# The same writers then run alone on a fresh server, for the rate of writes beside the readers
# against the rate without them (ALONE=0 leaves that run out).
#
# Usage: bench/load.sh [build folder]   Environment: SECONDS_TO_RUN (60), WRITERS (64), READERS (8).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-${VELMORA_BUILD_DIR:-$here/../build}}"
server_bin="$build/velmora-server"
load_bin="$here/../build/bench/protocol_load"
[[ -x "$build/bench/protocol_load" ]] && load_bin="$build/bench/protocol_load"
for f in "$server_bin" "$load_bin"; do
  [[ -x "$f" ]] || { echo "load: $f not found; build first" >&2; exit 1; }
done

work="$(mktemp -d /tmp/velmora-load-XXXXXX)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/servers.sh"

# run_load READERS: one run on a fresh server; its report goes to $work/out.READERS.
run_load() {
  local dir="$work/root.$1"
  velmora_start "$server_bin" "$dir" "$work/server.log" || return 1
  server_pid=$VELMORA_PID
  local rc=0
  "$load_bin" "$VELMORA_PORT" "${SECONDS_TO_RUN:-60}" "${WRITERS:-64}" "$1" >"$work/out.$1" || rc=$?
  cat "$work/out.$1"
  echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
  kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  server_pid=""
  return $rc
}
writes_per_second() { awk '/^writes/ { gsub(/[()\/s]/, "", $NF); print $NF }' "$work/out.$1"; }

status=0
readers="${READERS:-8}"
run_load "$readers" || status=$?
if [[ "${ALONE:-1}" == 1 && "$readers" != 0 ]]; then
  echo "--- the same writers alone"
  run_load 0 || status=$?
  awk -v a="$(writes_per_second "$readers")" -v b="$(writes_per_second 0)" \
    'BEGIN { if (b > 0) printf "writes beside %d readers vs alone: %.0f/s vs %.0f/s = %.2fx\n", '"$readers"', a, b, a / b }'
fi
exit $status
