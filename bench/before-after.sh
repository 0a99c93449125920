#!/usr/bin/env bash
# The create and batch rates of two servers in one run on one machine: bench/wrk-load.sh against
# the first build folder, then the second, ROUNDS times in turn, so that the load of the machine
# falls on both alike. Reads, memory, the peer and the in-process rates are left out.
#
# Usage: bench/before-after.sh BEFORE_BUILD AFTER_BUILD   (each holds a velmora-server)
#   ROUNDS (2); BENCH_SECONDS, BENCH_RUNS, BENCH_BATCH_SECONDS as in bench/wrk-load.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[[ $# == 2 ]] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD" >&2; exit 1; }
export BENCH_PEER=0 BENCH_SQLITE=0 BENCH_MEMORY=0 BENCH_OBJECTS=${BENCH_OBJECTS:-2000} BENCH_ANSWERS=${BENCH_ANSWERS:-2}
for round in $(seq 1 "${ROUNDS:-2}"); do
  for side in before after; do
    build=$1
    [[ $side == after ]] && build=$2
    echo "=== round $round, $side: $build"
    bash "$here/wrk-load.sh" "$build" | grep -E "^(create, one request|batches of|every acknowledged|LOSS)" || true
  done
done
