#!/usr/bin/env bash
# The model-based transaction test (tests/server/protocol/transaction_model_test.cpp) with many
# more random sequences than the test suite runs: SEQUENCES per kind (native, SQLite, chained,
# file-folder; web a fifth as many, where MariaDB and PHP are installed), from seed FIRST_SEED on, each checked after every step against the reference
# model. A failure names the kind and the seed; run it again alone with
#   VELMORA_TRANSACTION_KIND=<kind> VELMORA_TRANSACTION_SEED=<seed> VELMORA_TRANSACTION_SEQUENCES=1 \
#     build/tests/transaction_model_test
# The servers it starts listen on loopback only and are stopped at the end.
#
# Usage: bench/transaction-model.sh [BUILD]   BUILD: the build folder (default build/).
#   SEQUENCES (2000), FIRST_SEED (1000)
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT_DIR/build}
SEQUENCES=${SEQUENCES:-2000}
FIRST_SEED=${FIRST_SEED:-1000}
((SEQUENCES >= 1)) || { echo "SEQUENCES: at least 1" >&2; exit 1; }
[[ -x "$BUILD/tests/transaction_model_test" ]] ||
  { echo "no $BUILD/tests/transaction_model_test: build the target transaction_model_test" >&2; exit 1; }

started=$(date +%s)
VELMORA_BUILD_DIR="$BUILD" VELMORA_TRANSACTION_SEQUENCES="$SEQUENCES" VELMORA_TRANSACTION_SEED="$FIRST_SEED" \
  "$BUILD/tests/transaction_model_test"
echo "$SEQUENCES sequences per kind from seed $FIRST_SEED in $(($(date +%s) - started)) s"
