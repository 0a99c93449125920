#!/usr/bin/env bash
# Upload and download of one large file through the folder commands on loopback: "folder.addfile"
# posts the file as the request body, "folder.getfile" fetches it back; the copy is compared byte
# for byte. Reports MB/s of both and the server's peak memory (VmHWM from /proc), which stays flat
# however large the file is: the upload is spooled to a temporary file, the download streamed.
#
# Usage: bench/folder-transfer.sh [build folder]      (default: build)
#   BENCH_MB  file size in MB (1024)
# Needs bash, curl (7.87 or later for --url-query), cmp, awk. Uses about three times the file size
# of disk space in a temporary folder below /tmp.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT_DIR/build}
MB=${BENCH_MB:-1024}
WORK=$(mktemp -d /tmp/velmora-bench-XXXXXX)
PID=""

cleanup() {
  if [[ -n $PID ]]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v mb="$1" -v a="$2" -v b="$3" 'BEGIN { t = b - a; printf "%7.0f MB/s  (%.2f s)", (t > 0 ? mb / t : 0), t }'; }
hwm() { awk '/^VmHWM/ { printf "%d MB", $2 / 1024 }' "/proc/$PID/status"; }

[[ -x $BUILD/velmora-server ]] || { echo "no $BUILD/velmora-server; build it first" >&2; exit 1; }
source "$(dirname "$0")/servers.sh"
velmora_start "$BUILD/velmora-server" "$WORK/root" "$WORK/server.log" "$WORK" || exit 1
PID=$VELMORA_PID
PORT=$VELMORA_PORT
URL="http://127.0.0.1:$PORT/nebix.function"

doc() { printf '<ROOT title="Vaultkeeper" version="1"><XMLOPTIONS version="1" encoding="" casesensitive="0"/>%s</ROOT>' "$1"; }
result() { printf '%s' "$1" | tr -- '-_#' '+/=' | base64 -d 2>/dev/null | grep -o "<RESULT[^>]*" |
  grep -o " $2=\"[^\"]*\"" | head -1 | cut -d'"' -f2 | base64 -d 2>/dev/null || true; }
call() { curl -s --max-time 600 -G --url-query "\$xml=$(doc "$1")" "$URL"; }

for _ in $(seq 200); do
  [[ -n $(call '<COMMAND command="ping"/>') ]] && break
  sleep 0.05
done
[[ -d /proc/$PID ]] || { echo "server not running" >&2; exit 1; }

DB="transfer$$.nebix"
call "<COMMAND command=\"createdatabase\" filename=\"$DB\"/>" >/dev/null
CONN=$(result "$(call "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$DB\"/>")" dbconnection)
[[ -n $CONN ]] || { echo "opendatabase failed" >&2; exit 1; }
FOLDER=$(result "$(call "<COMMAND command=\"folder.connect\" dbconnection=\"$CONN\"/>")" value)
[[ $FOLDER =~ ^[0-9]+$ ]] || { echo "folder.connect failed" >&2; exit 1; }

head -c "$((MB * 1024 * 1024))" /dev/urandom >"$WORK/source.bin"
echo "file: $MB MB; server VmHWM before: $(hwm)"

t0=$(now)
reply=$(curl -s --max-time 3600 -H 'Content-Type: application/octet-stream' -X POST -T "$WORK/source.bin" \
  --url-query "\$xml=$(doc "<COMMAND command=\"folder.addfile\" dbconnection=\"$CONN\" folderconnection=\"$FOLDER\" newfilename=\"big.bin\" overwrite=\"11\"/>")" "$URL")
t1=$(now)
[[ $(result "$reply" value) == 0 ]] || { echo "upload failed" >&2; exit 1; }
printf 'upload    %s  VmHWM %s\n' "$(rate "$MB" "$t0" "$t1")" "$(hwm)"

t0=$(now)
curl -s --max-time 3600 -f -o "$WORK/copy.bin" -G \
  --url-query "\$xml=$(doc "<COMMAND command=\"folder.getfile\" dbconnection=\"$CONN\" folderconnection=\"$FOLDER\" filename=\"big.bin\"/>")" "$URL"
t1=$(now)
printf 'download  %s  VmHWM %s\n' "$(rate "$MB" "$t0" "$t1")" "$(hwm)"
cmp -s "$WORK/source.bin" "$WORK/copy.bin" && echo "copy identical" || { echo "copy differs" >&2; exit 1; }
# The spooled upload and the exported copy of the download are gone once the replies were sent.
left=$(find "$WORK" -path "$WORK/root" -prune -o -type f ! -name source.bin ! -name copy.bin ! -name server.log -print | wc -l)
echo "temporary files left: $left"
