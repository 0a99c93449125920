#!/usr/bin/env bash
# Chained servers: objects per second written and read through a chain A -> B against the same
# work sent to B directly. Starts two servers (build/velmora-server) on fresh root folders on
# loopback, puts a ".nebixcloud" connection file naming B's database into A's database folder and
# runs bench/cloud_chain_load.cpp (built as build/bench/cloud_chain_load).
#
# Usage: bench/cloud-chain.sh [build folder]      (default: build)
#   BENCH_OBJECTS  objects written per side (2000)    BENCH_SCANS  full BIN scans per side (20)
# Needs bash.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT_DIR/build}
N=${BENCH_OBJECTS:-2000}
SCANS=${BENCH_SCANS:-20}
WORK=$(mktemp -d /tmp/velmora-chain-XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

[[ -x $BUILD/velmora-server && -x $BUILD/bench/cloud_chain_load ]] ||
  { echo "build velmora-server and cloud_chain_load first" >&2; exit 1; }

source "$ROOT_DIR/bench/servers.sh"

# start NAME: a server on a fresh root folder; sets PORT.
start() {
  velmora_start "$BUILD/velmora-server" "$WORK/$1" "$WORK/$1.log" "$WORK" || exit 1
  PIDS+=("$VELMORA_PID")
  PORT=$VELMORA_PORT
}

start b
PORT_B=$PORT
start a
PORT_A=$PORT
mkdir -p "$WORK/a/Velmora Server/localdb"
"$BUILD/bench/cloud_chain_load" "$PORT_A" "$WORK/a/Velmora Server/localdb" "$PORT_B" "$N" "$SCANS"
