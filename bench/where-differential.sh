#!/usr/bin/env bash
# The long run of the differential test of where clauses (tests/server/protocol/
# where_differential_test.cpp): many more clauses than the suite runs, under several seeds, against
# every kind (web when MariaDB and PHP are installed). Prints each seed's outcome and the clauses
# that select differently with no documented reason.
#
# Usage: bench/where-differential.sh [BUILD]   (default: build; it holds tests/where_differential_test)
#   CLAUSES (20000) clauses per seed; SEEDS ("1 2 3") the seeds
set -euo pipefail
build="${1:-build}"
test="$build/tests/where_differential_test"
[[ -x $test ]] || { echo "no $test: build the target where_differential_test first" >&2; exit 1; }
status=0
for seed in ${SEEDS:-1 2 3}; do
  echo "=== seed $seed, ${CLAUSES:-20000} clauses"
  if VELMORA_BUILD_DIR="$(cd "$build" && pwd)" VELMORA_WHERE_SEED=$seed VELMORA_WHERE_CLAUSES=${CLAUSES:-20000} \
      "$test" --gtest_brief=1; then
    echo "seed $seed: every kind selects alike, save the documented differences"
  else
    status=1
  fi
done
exit $status
