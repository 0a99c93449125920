#!/usr/bin/env bash
# A minute of mixed load on one database: 64 writers creating objects one request each, 8 readers
# running filtered "getobjects" and "objectcount", and a client that keeps beginning and ending
# transactions. Starts the server on a fresh root folder on loopback, runs build/bench/protocol_load
# against it, checks that every acknowledged write is stored, and prints the server's peak memory.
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
velmora_start "$server_bin" "$work/root" "$work/server.log" || exit 1
server_pid=$VELMORA_PID
port=$VELMORA_PORT

status=0
"$load_bin" "$port" "${SECONDS_TO_RUN:-60}" "${WRITERS:-64}" "${READERS:-8}" || status=$?
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$server_pid/status")"
exit $status
