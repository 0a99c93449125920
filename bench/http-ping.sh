#!/usr/bin/env bash
# Requests per second of the cloud protocol's "ping" against nginx serving a static file of the same
# size as the ping reply, both measured with wrk at the same concurrency over keep-alive connections,
# in one run. Each target is warmed up first; then RUNS rounds alternate the two, and the medians and
# their ratio are printed. Only answers a client can use count: status 200 with the expected body
# (the ping reply, the file), checked by the same wrk script on both sides.
#
# Usage: bench/http-ping.sh [build folder]   (default: build; or $VELMORA_BUILD_DIR)
# Environment: THREADS (wrk threads, 4), CONNECTIONS (open connections, 64), DURATION (per run,
# 10s), RUNS (rounds, 3). Installs the Debian packages nginx and wrk when they are missing (as root,
# or through sudo).
# Both servers listen on loopback only, with configuration and data in a temporary folder.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-${VELMORA_BUILD_DIR:-$here/../build}}"
server_bin="$build/velmora-server"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
runs="${RUNS:-3}"

if [[ ! -x "$server_bin" ]]; then
  echo "http-ping: $server_bin not found; build the program first" >&2
  exit 1
fi

source "$here/servers.sh"

missing=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
bench_install http-ping "${missing[@]}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d /tmp/velmora-http-ping-XXXXXX)"
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the server, on a fresh root folder ----
velmora_start "$server_bin" "$work" "$work/server.log" || exit 1
server_pid=$VELMORA_PID
server_port=$VELMORA_PORT

# The ping document as the cloud client builds it: values Base64, the whole text URL-safe Base64.
ping_xml='<ROOT title="Vaultkeeper" version="1"><XMLOPTIONS version="1" encoding="base64" casesensitive="0"/><COMMAND command="cGluZw==" dbconnection="" certificate=""/></ROOT>'
ping_body="\$xml=$(printf '%s\r\n' "$ping_xml" | base64 -w0 | tr '+/=' '-_#')"
curl -s -o "$work/reply.txt" -X POST --data-binary "$ping_body" \
  -H 'Content-Type: application/x-www-form-urlencoded' "http://127.0.0.1:$server_port/nebix.function"
reply_size="$(stat -c %s "$work/reply.txt")"
reply_value="$(base64 -d <<<"$(tr -- '-_#' '+/=' <"$work/reply.txt")" 2>/dev/null | grep -o 'value="[^"]*"' | tail -1 || true)"
if [[ "$reply_size" -eq 0 || "$reply_value" != 'value="MA=="' ]]; then
  echo "http-ping: the server did not answer ping with value 0 (see $work/server.log)" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# ---- nginx, serving a file of the reply's size ----
mkdir -p "$work/nginx/html" "$work/nginx/tmp" "$work/nginx/logs"
head -c "$reply_size" /dev/zero | tr '\0' 'x' >"$work/nginx/html/ping.txt"
user_line=""
if [[ "$(id -u)" -eq 0 ]]; then
  user_line="user nobody nogroup;"
  chmod -R a+rX "$work/nginx"
  chmod a+x "$work"
fi
# Another process may take the port before nginx binds it: then nginx ends and another is tried.
for attempt in 1 2 3 4 5; do
nginx_port="$(random_port)"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type text/xml;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
listens_as "$nginx_pid" "$nginx_port" && break
kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
done
if [[ -z "$nginx_pid" ]]; then
  echo "http-ping: nginx does not listen" >&2
  cat "$work/nginx/logs/error.log" >&2 || true
  exit 1
fi

# ---- measure ----
# One script for both: the request (a POST of the ping document, or a GET of the file) and the
# answer it must get. Only right answers count; done() prints them per second of the run.
cat >"$work/check.lua" <<'EOF'
local method = os.getenv("PING_METHOD")
local expected = io.open(os.getenv("PING_EXPECT"), "rb"):read("*a")
wrk.method = method
if method == "POST" then
  wrk.body = io.open(os.getenv("PING_BODY"), "rb"):read("*a")
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end
local threads = {}
function setup(thread) table.insert(threads, thread) end
right = 0
wrong = 0
function response(status, headers, body)
  if status == 200 and body == expected then right = right + 1 else wrong = wrong + 1 end
end
function done(summary)
  local r, w = 0, 0
  for _, t in ipairs(threads) do
    r = r + t:get("right")
    w = w + t:get("wrong")
  end
  io.write(string.format("right %.2f\nwrong %d\nerrors %d\n", r / (summary.duration / 1e6), w,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
EOF
printf '%s' "$ping_body" >"$work/ping.body"

# measure URL METHOD EXPECTED-FILE [duration]: right answers per second
measure() {
  local out wrong errors
  out="$(PING_METHOD="$2" PING_EXPECT="$3" PING_BODY="$work/ping.body" \
    wrk -t"$threads" -c"$connections" -d"${4:-$duration}" -s "$work/check.lua" "$1")"
  wrong="$(awk '/^wrong/ { print $2 }' <<<"$out")"
  errors="$(awk '/^errors/ { print $2 }' <<<"$out")"
  if [[ "${wrong:-0}" -gt 0 || "${errors:-0}" -gt 0 ]]; then
    echo "http-ping: $1: $wrong wrong answers, $errors socket errors" >&2
  fi
  awk '/^right/ { print $2 }' <<<"$out"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : 0 }'; }

server_url="http://127.0.0.1:$server_port/nebix.function"
nginx_url="http://127.0.0.1:$nginx_port/ping.txt"
echo "ping reply: $reply_size bytes; wrk -t$threads -c$connections -d$duration, keep-alive, $runs rounds"
measure "$server_url" POST "$work/reply.txt" 2s >/dev/null
measure "$nginx_url" GET "$work/nginx/html/ping.txt" 2s >/dev/null
server_rates=""
nginx_rates=""
for round in $(seq 1 "$runs"); do
  # Alternating which goes first, so that neither always meets the other's after-effects.
  if ((round % 2)); then
    s="$(measure "$server_url" POST "$work/reply.txt")"
    n="$(measure "$nginx_url" GET "$work/nginx/html/ping.txt")"
  else
    n="$(measure "$nginx_url" GET "$work/nginx/html/ping.txt")"
    s="$(measure "$server_url" POST "$work/reply.txt")"
  fi
  server_rates+=" $s"
  nginx_rates+=" $n"
  awk -v r="$round" -v a="$s" -v b="$n" \
    'BEGIN { printf "round %d: server %.0f/s, nginx %.0f/s, ratio %.3f\n", r, a, b, (b > 0 ? a / b : 0) }'
done
server_rate="$(median <<<"$server_rates")"
nginx_rate="$(median <<<"$nginx_rates")"

echo "velmora-server ping: $server_rate right answers/s (median)"
echo "nginx static file:   $nginx_rate right answers/s (median)"
awk -v a="$server_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "ratio server/nginx:  %.3f\n", a / b }'
