#!/usr/bin/env bash
# Rate of the filtered query of bench/wrk-load.sh (13 ORed LIKEs on the place and a >= on the
# number) over BENCH_OBJECTS objects (20,000) in a native database, as XML and as the BIN stream,
# answered by one server or, with a second build folder, by two servers on the same database in
# alternating runs. Every reply's size is checked and one reply per run is decoded and its objects
# counted against the number the data must give.
#
# Usage: bench/filter-query.sh [build folder] [other build folder]
#   BENCH_OBJECTS objects (20000)   BENCH_QUERIES queries per run (20)   BENCH_RUNS runs per server (3)
# Needs curl, base64, awk.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open filter "${1:-}" "${2:-}"
N=${BENCH_OBJECTS:-20000}
Q=${BENCH_QUERIES:-20}
RUNS=${BENCH_RUNS:-3}

# The filter, and the number of objects it must find.
WHERE='('
for k in $(seq 1 13); do
  [[ $k -gt 1 ]] && WHERE+=' OR '
  WHERE+="[Ort] LIKE \"Musterstadt $((k * 7))*\""
done
WHERE+=") AND [Nr] >= $((N / 2))"
EXPECTED=$(awk -v n="$N" 'BEGIN {
  for (j = int(n / 2); j < n; j++) {
    ort = "Musterstadt " (j % 97)
    for (k = 1; k <= 13; k++) if (index(ort, "Musterstadt " (7 * k)) == 1) { hits++; break }
  }
  print hits + 0 }')
WHERE_ATTR=${WHERE//\"/\&quot;}

# Fill once, with the first server.
velmora_serve "$BUILD" "$WORK"
velmora_call '<COMMAND command="createdatabase" filename="bench.nebix"/>' >/dev/null
velmora_open_db bench.nebix
velmora_fill_lesen "$N"
velmora_stop

# run BUILD FORM: prints "queries/s objects"
run() {
  velmora_serve "$1" "$WORK"
  velmora_open_db bench.nebix
  local extra=""
  [[ $2 == BIN ]] && extra=' resulttype="BIN"'
  printf '%s' "\$xml=$(form "$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Lesen\" where=\"$WHERE_ATTR\"$extra/>")")" >"$WORK/query"
  # One reply decoded and counted.
  curl -s --max-time 600 --data-binary "@$WORK/query" -o "$WORK/reply" "$URL/nebix.function"
  local objects
  if [[ $2 == BIN ]]; then
    # Each object starts with the marker 1 followed by the type name "Lesen" (5 code units).
    objects=$(od -An -v -tx1 "$WORK/reply" | tr -d ' \n' | grep -o '01000000050000004c00650073006500' | wc -l)
  else
    objects=$(decode <"$WORK/reply" | grep -o '<OBJECT ' | wc -l)
  fi
  local size urls=() t0 t1 sizes
  size=$(stat -c %s "$WORK/reply")
  for _ in $(seq 1 "$Q"); do urls+=(-o /dev/null "$URL/nebix.function"); done
  t0=$(date +%s.%N)
  sizes=$(curl -s --max-time 600 --data-binary "@$WORK/query" -w '%{http_code}:%{size_download}\n' "${urls[@]}")
  t1=$(date +%s.%N)
  velmora_stop
  local bad
  bad=$(printf '%s\n' "$sizes" | grep -vc "^200:$size\$" || true)
  [[ $bad == 0 ]] || { echo "$bad of $Q replies differ from the first" >&2; exit 1; }
  awk -v q="$Q" -v t0="$t0" -v t1="$t1" -v o="$objects" 'BEGIN { printf "%.2f %d\n", q / (t1 - t0), o }'
}

echo "velmora filtered query: $N objects, $Q queries per run, $RUNS runs, $EXPECTED objects expected"
printf '%-6s %-8s %12s %8s\n' form server "queries/s" objects
declare -A RATES
for run in $(seq 1 "$RUNS"); do
  for form_ in XML BIN; do
    for side in this other; do
      if [[ $side == this ]]; then build=$BUILD; else build=$OTHER; fi
      [[ -z $build ]] && continue
      read -r rate objects < <(run "$build" "$form_")
      printf '%-6s %-8s %12s %8s\n' "$form_" "$side" "$rate" "$objects"
      [[ $objects == "$EXPECTED" ]] || { echo "the reply holds $objects objects, not $EXPECTED" >&2; exit 1; }
      RATES[$form_.$side]="${RATES[$form_.$side]:-} $rate"
    done
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }
for form_ in XML BIN; do
  this=$(echo "${RATES[$form_.this]}" | median)
  if [[ -n $OTHER ]]; then
    other=$(echo "${RATES[$form_.other]}" | median)
    echo "$form_: medians $this / $other queries/s, this/other $(awk -v a="$this" -v b="$other" 'BEGIN { printf "%.2f", a / b }')"
  else
    echo "$form_: median $this queries/s"
  fi
done
