#!/usr/bin/env bash
# Many clients at once against the HTTP listener, for two builds side by side (the one under test
# and an older one), in two cases:
#   waiting  CROWD_CLIENTS connections from CROWD_ADDRESSES loopback addresses (127.0.0.2, ...) each
#            post one "updateobject" that waits behind another connection's transaction; the
#            transaction ends after HOLD_SECONDS. Counted: the answers by HTTP status (and command
#            value), connections closed without an answer, and those with no answer in the bound.
#   flood    FLOOD_ADDRESSES addresses (127.0.0.2, ...) keep up to 256 idle connections each open
#            for FLOOD_SECONDS, opening at most FLOOD_RATE a second, while 127.0.0.1 sends PINGS
#            "ping" commands spread over that time. Counted: the pings' answers, the connections
#            refused, and the lines and bytes the server's log grew by.
# Each case runs on a fresh server of each build. Only loopback addresses are used; every wait is
# bounded, and every server and client started here is stopped at the end.
#
# Usage: bench/crowd.sh [BUILD] [OTHER]   BUILD: the build under test (default build/); OTHER: an
#   older build to compare with (optional). Needs bash, curl, python3, ss.
#   BENCH_CASES      cases to run (default "waiting flood")
#   CROWD_CLIENTS (1500), CROWD_ADDRESSES (15), HOLD_SECONDS (15)
#   FLOOD_ADDRESSES (21), FLOOD_SECONDS (20), FLOOD_RATE (2000), PINGS (30)
# Descriptors: up to CROWD_CLIENTS, or FLOOD_ADDRESSES * 256, in the client process (ulimit -n).
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open crowd "${1:-}" "${2:-}"
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }

CASES=${BENCH_CASES:-waiting flood}
CROWD_CLIENTS=${CROWD_CLIENTS:-1500}
CROWD_ADDRESSES=${CROWD_ADDRESSES:-15}
HOLD_SECONDS=${HOLD_SECONDS:-15}
FLOOD_ADDRESSES=${FLOOD_ADDRESSES:-21}
FLOOD_SECONDS=${FLOOD_SECONDS:-20}
FLOOD_RATE=${FLOOD_RATE:-2000}
PINGS=${PINGS:-30}
((CROWD_CLIENTS >= 1 && CROWD_CLIENTS <= 3000 && CROWD_ADDRESSES >= 1 && CROWD_ADDRESSES <= 200)) ||
  { echo "CROWD_CLIENTS: 1 to 3000, CROWD_ADDRESSES: 1 to 200" >&2; exit 1; }
((FLOOD_ADDRESSES >= 1 && FLOOD_ADDRESSES <= 30 && FLOOD_SECONDS >= 1 && FLOOD_SECONDS <= 120)) ||
  { echo "FLOOD_ADDRESSES: 1 to 30, FLOOD_SECONDS: 1 to 120" >&2; exit 1; }
((FLOOD_RATE >= 1 && FLOOD_RATE <= 10000 && HOLD_SECONDS >= 0 && HOLD_SECONDS <= 60)) ||
  { echo "FLOOD_RATE: 1 to 10000, HOLD_SECONDS: 0 to 60" >&2; exit 1; }
need=$((CROWD_CLIENTS > FLOOD_ADDRESSES * 256 ? CROWD_CLIENTS : FLOOD_ADDRESSES * 256))
(($(ulimit -n) > need + 100)) || ulimit -n $((need + 1000)) 2>/dev/null ||
  { echo "needs ulimit -n above $need" >&2; exit 1; }

# The clients of both cases: one process, every wait bounded.
cat >"$WORK/crowd.py" <<'EOF'
import base64, errno, re, selectors, socket, sys, threading, time

def request(body):
    return (b"POST /nebix.function HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body)) + body

def value(reply):
    # The command's value from a reply: URL-safe Base64 of a document whose RESULT has it in Base64.
    text = reply.partition(b"\r\n\r\n")[2].strip()
    try:
        doc = base64.b64decode(text.translate(bytes.maketrans(b"-_#", b"+/=")))
        m = re.search(rb'<RESULT[^>]* value="([^"]*)"', doc)
        return base64.b64decode(m.group(1)).decode() if m else "?"
    except Exception:
        return "?"

def outcome(reply):
    if not reply:
        return "closed without an answer"
    line = reply.split(b"\r\n", 1)[0].decode("latin-1")
    status = line.split(" ")[1] if " " in line else line
    return f"HTTP {status}" + (f" value {value(reply)}" if status == "200" else "")

def nonblocking(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s

def waiting(port, clients, addresses, hold, write_file, end_file):
    write = request(open(write_file, "rb").read())
    sel = selectors.DefaultSelector()
    replies = {}
    start = time.monotonic()
    for i in range(clients):
        s = nonblocking(port, f"127.0.0.{2 + i % addresses}")
        replies[s] = [b"", write]
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    ended = False
    closed_at = []
    deadline = start + hold + 90
    while replies and len(closed_at) < clients and time.monotonic() < deadline:
        if not ended and time.monotonic() - start >= hold:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as e:
                e.sendall(request(open(end_file, "rb").read()))
                while e.recv(65536):
                    pass
            ended = True
        for key, ev in sel.select(0.2):
            s = key.fileobj
            state = replies[s]
            if state[1] and ev & selectors.EVENT_WRITE:
                try:
                    state[1] = state[1][s.send(state[1]):]
                except OSError:
                    state[1] = b""
                if not state[1]:
                    sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                got = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                got = b""
            if got:
                state[0] += got
                continue
            sel.unregister(s)
            s.close()
            closed_at.append((time.monotonic() - start, outcome(state[0])))
    counts = {}
    for _, o in closed_at:
        counts[o] = counts.get(o, 0) + 1
    counts["no answer within the bound"] = clients - len(closed_at)
    for o in sorted(counts):
        if counts[o]:
            print(f"  {o}: {counts[o]}")
    silent = [t for t, o in closed_at if o == "closed without an answer"]
    if silent:
        print(f"  closed without an answer from {min(silent):.1f} s to {max(silent):.1f} s")
    answered = [t for t, o in closed_at if o != "closed without an answer"]
    if answered:
        print(f"  last answer after {max(answered):.1f} s")

def flood(port, addresses, seconds, rate, pings, ping_file):
    ping = request(open(ping_file, "rb").read())
    results = {}
    def pinger():
        for i in range(pings):
            time.sleep(seconds / (pings + 1))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.1", 0)) as s:
                    s.sendall(ping)
                    reply = b""
                    while True:
                        got = s.recv(65536)
                        if not got:
                            break
                        reply += got
            except OSError:
                reply = b""
            o = outcome(reply)
            results[o] = results.get(o, 0) + 1
    t = threading.Thread(target=pinger)
    sel = selectors.DefaultSelector()
    open_of = [0] * addresses
    owner = {}
    attempts = refused = cut = 0
    start = time.monotonic()
    t.start()
    while time.monotonic() - start < seconds:
        budget = int(rate * (time.monotonic() - start)) - attempts
        for a in range(addresses):
            while budget > 0 and open_of[a] < 256:
                try:
                    s = nonblocking(port, f"127.0.0.{2 + a}")
                except OSError:
                    budget = 0
                    break
                sel.register(s, selectors.EVENT_READ)
                owner[s] = a
                open_of[a] += 1
                attempts += 1
                budget -= 1
        for key, _ in sel.select(0.01):
            s = key.fileobj
            try:
                got = s.recv(65536)
            except OSError:
                got = b""
            if got.startswith(b"HTTP/1.1 503"):
                refused += 1
            else:
                cut += 1
            sel.unregister(s)
            s.close()
            open_of[owner.pop(s)] -= 1
    t.join(60)
    print(f"  connection attempts: {attempts}, refused (503): {refused}, closed otherwise: {cut}, open at the end: {len(owner)}")
    for o in sorted(results):
        print(f"  pings from 127.0.0.1, {o}: {results[o]}")
    for s in list(owner):
        s.close()

if sys.argv[1] == "waiting":
    waiting(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6], sys.argv[7])
else:
    flood(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7])
EOF

# form_file FILE ELEMENTS: the form body of a command document.
form_file() { printf '$xml=%s' "$(form "$(doc "$2")")" >"$1"; }

run_waiting() {
  local build=$1 dir=$2 db="crowd$$.nebix" owner writer
  velmora_serve "$build" "$dir"
  velmora_call "<COMMAND command=\"createdatabase\" filename=\"$db\"/>" >/dev/null
  velmora_open_db "$db"
  owner=$CONN
  velmora_open_db "$db"
  writer=$CONN
  CONN=$owner
  velmora_call "<COMMAND command=\"addtabledef\" dbconnection=\"$owner\"/><TABLES><TABLE name=\"Crowd\"><FIELD name=\"Name\" vartype=\"4\"/></TABLE></TABLES>" >/dev/null
  velmora_call "<COMMAND command=\"begintransaction\" dbconnection=\"$owner\"/>" >/dev/null
  form_file "$dir/write.form" "<COMMAND command=\"updateobject\" dbconnection=\"$writer\" mode=\"CREATE\" objecttype=\"Crowd\"/><OBJECT name=\"waiting\"/>"
  form_file "$dir/end.form" "<COMMAND command=\"endtransaction\" dbconnection=\"$owner\"/>"
  python3 "$WORK/crowd.py" waiting "$PORT" "$CROWD_CLIENTS" "$CROWD_ADDRESSES" "$HOLD_SECONDS" \
    "$dir/write.form" "$dir/end.form"
  velmora_stop
}

run_flood() {
  local build=$1 dir=$2 before lines_before
  velmora_serve "$build" "$dir"
  form_file "$dir/ping.form" '<COMMAND command="ping"/>'
  before=$(stat -c %s "$dir/server.log")
  lines_before=$(wc -l <"$dir/server.log")
  python3 "$WORK/crowd.py" flood "$PORT" "$FLOOD_ADDRESSES" "$FLOOD_SECONDS" "$FLOOD_RATE" "$PINGS" "$dir/ping.form"
  velmora_stop
  echo "  server log grew by $(($(wc -l <"$dir/server.log") - lines_before)) lines," \
    "$(($(stat -c %s "$dir/server.log") - before)) bytes;" \
    "$(tail -c +$((before + 1)) "$dir/server.log" | grep -c 'too many connections') of them on refused connections"
}

echo "settings: waiting $CROWD_CLIENTS clients from $CROWD_ADDRESSES addresses, transaction held ${HOLD_SECONDS} s;" \
  "flood $FLOOD_ADDRESSES addresses x 256 for ${FLOOD_SECONDS} s at most $FLOOD_RATE connections/s, $PINGS pings"
# shellcheck disable=SC2086 # the cases are words
velmora_bench_cases $CASES
