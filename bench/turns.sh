#!/usr/bin/env bash
# How long a writer waits for a database that others hold, for two builds side by side (the one
# under test and an older one), in three cases:
#   scan     a native database of SCAN_OBJECTS objects, each a run of 30000 "a", and one client
#            whose "getobjects" filter (a LIKE that tries every start of every text) reads for a
#            long time; a second client creates one object meanwhile. Reported: how long the read
#            took and what it answered, and how long the create waited and what it answered.
#   endless  an SQLite database and two clients that each send a never-ending "sqlcommand"
#            SQL_ROUNDS times in a row; a third client creates objects one after the other
#            meanwhile. Reported: the longest and the mean wait of its creates, and their answers.
#   turn     WRITERS clients, each creating WRITES objects of a native database one after the
#            other at once, and READERS clients reading one object by id meanwhile. Reported: the
#            creates and reads answered other than 0, the longest wait of a read and a create.
# MaxQuerySeconds is QUERY_SECONDS in every case. Only loopback is used; every wait is bounded, and
# every server and client started here is stopped at the end.
#
# Usage: bench/turns.sh [BUILD] [OTHER]   BUILD: the build under test (default build/);
#   OTHER: an older build to compare with (optional). Needs bash, curl, python3, ss.
#   BENCH_CASES (scan endless turn), QUERY_SECONDS (5), SCAN_OBJECTS (60), SQL_ROUNDS (3),
#   WRITERS (40), WRITES (50), READERS (20)
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open turns "${1:-}" "${2:-}"
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }

CASES=${BENCH_CASES:-scan endless turn}
QUERY_SECONDS=${QUERY_SECONDS:-5}
SCAN_OBJECTS=${SCAN_OBJECTS:-60}
SQL_ROUNDS=${SQL_ROUNDS:-3}
WRITERS=${WRITERS:-40}
WRITES=${WRITES:-50}
READERS=${READERS:-20}
((QUERY_SECONDS >= 1 && QUERY_SECONDS <= 60)) || { echo "QUERY_SECONDS: 1 to 60" >&2; exit 1; }
((SCAN_OBJECTS >= 1 && SCAN_OBJECTS <= 500 && SQL_ROUNDS >= 1 && SQL_ROUNDS <= 10)) ||
  { echo "SCAN_OBJECTS: 1 to 500, SQL_ROUNDS: 1 to 10" >&2; exit 1; }
((WRITERS >= 1 && WRITERS <= 200 && READERS >= 0 && READERS <= 200 && WRITES >= 1 && WRITES <= 1000)) ||
  { echo "WRITERS: 1 to 200, READERS: 0 to 200, WRITES: 1 to 1000" >&2; exit 1; }

cat >"$WORK/clients.py" <<'EOF'
import base64, statistics, sys, threading, time, urllib.parse, urllib.request

url, case = sys.argv[1], sys.argv[2]
args = [int(a) for a in sys.argv[3:]]

def call(attrs, extra=""):
    a = "".join(f' {k}="{v}"' for k, v in attrs.items())
    doc = ('<ROOT title="Vaultkeeper" version="1"><XMLOPTIONS version="1" encoding="" casesensitive="0"/>'
           f'<COMMAND{a}/>{extra}</ROOT>')
    body = ("$xml=" + urllib.parse.quote(doc, safe="")).encode()
    start = time.monotonic()
    with urllib.request.urlopen(url + "/nebix.function", body, timeout=300) as r:
        data = r.read()
    took = time.monotonic() - start
    text = data.decode("latin-1")
    if not text.startswith("<"):
        text = base64.b64decode(text.translate(str.maketrans("-_#", "+/=")).strip()).decode("utf-8", "replace")
    return took, text

def attr(text, name):
    at = text.find(f' {name}="')
    if at < 0:
        return None
    end = text.find('"', at + len(name) + 3)
    value = text[at + len(name) + 3:end]
    return base64.b64decode(value).decode("utf-8", "replace") if 'encoding="base64"' in text else value

created = set()
def open_db(name):
    if name not in created:
        call({"command": "createdatabase", "filename": name})
        created.add(name)
    _, t = call({"command": "opendatabase", "username": "bench", "database": name})
    conn = attr(t, "dbconnection")
    assert conn, t
    return conn

def create(conn, table, values):
    fields = "".join(f' {k}="{v}"' for k, v in values.items())
    took, t = call({"command": "updateobject", "dbconnection": conn, "objecttype": table, "mode": "CREATE"},
                   f"<OBJECT{fields}/>")
    return took, attr(t, "value")

def add_table(conn, table, field):
    _, t = call({"command": "addtabledef", "dbconnection": conn},
                f'<TABLES><TABLE name="{table}"><FIELD name="{field}" vartype="4"/></TABLE></TABLES>')
    assert attr(t, "value") == "0", t

def run_threads(bodies):
    threads = [threading.Thread(target=b) for b in bodies]
    for t in threads: t.start()
    for t in threads: t.join(600)

if case == "scan":
    (objects,) = args
    conn = open_db("scan.nebix")
    add_table(conn, "Texte", "Inhalt")
    for _ in range(objects):
        create(conn, "Texte", {"inhalt": "a" * 30000})
    other = open_db("scan.nebix")
    out = {}
    def read():
        out["read"] = call({"command": "getobjects", "dbconnection": conn, "type": "Texte",
                            "where": '[Inhalt] LIKE &quot;*' + "a" * 15000 + 'b*&quot;'})
    t = threading.Thread(target=read); t.start()
    time.sleep(0.3)
    took, value = create(other, "Texte", {"inhalt": "b"})
    t.join(600)
    rt, rtext = out["read"]
    print(f"  read {rt:6.1f} s, value {attr(rtext, 'value')}; create behind it waited {took:6.1f} s, value {value}")
elif case == "endless":
    (rounds,) = args
    conn = open_db("endless.nebixdbx")
    add_table(conn, "Kunden", "Name")
    sql = ("SELECT max(x) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)")
    a, b = open_db("endless.nebixdbx"), open_db("endless.nebixdbx")
    done = threading.Event()
    def loop(c):
        for _ in range(rounds):
            call({"command": "sqlcommand", "dbconnection": c, "sql": sql})
        done.set()
    waits, values = [], []
    def creates():
        time.sleep(0.5)
        while not done.is_set():
            took, value = create(conn, "Kunden", {"name": "x"})
            waits.append(took); values.append(value)
    run_threads([lambda: loop(a), lambda: loop(b), creates])
    print(f"  {len(waits)} creates beside two endless statements: longest wait {max(waits):5.1f} s, "
          f"mean {statistics.mean(waits):5.1f} s, answers {sorted(set(values))}")
else:
    writers, writes, readers = args
    conn = open_db("turn.nebix")
    add_table(conn, "Kunden", "Name")
    _, known = create(conn, "Kunden", {"name": "k"})
    conns = [open_db("turn.nebix") for _ in range(writers + readers)]
    lock = threading.Lock()
    stats = {"create": [], "read": [], "bad create": 0, "bad read": 0}
    stop = threading.Event()
    left = [writers]
    def writer(c):
        for _ in range(writes):
            took, value = create(c, "Kunden", {"name": "w"})
            with lock:
                stats["create"].append(took)
                stats["bad create"] += not value
        with lock:
            left[0] -= 1
            if left[0] == 0:
                stop.set()
    def reader(c):
        while not stop.is_set():
            took, t = call({"command": "objectcount", "dbconnection": c, "types": "Kunden"})
            with lock:
                stats["read"].append(took)
                stats["bad read"] += attr(t, "value") != "0"
    run_threads([lambda c=c: writer(c) for c in conns[:writers]] + [lambda c=c: reader(c) for c in conns[writers:]])
    print(f"  {len(stats['create'])} creates, {stats['bad create']} failed, longest {max(stats['create']):5.2f} s; "
          f"{len(stats['read'])} counts, {stats['bad read']} failed, longest {max(stats['read'] or [0]):5.2f} s")
EOF

run_case() {
  local build=$1 dir=$2 case=$3
  shift 3
  mkdir -p "$dir/root/Velmora Server/config"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Server]\nMaxQuerySeconds=%s\n' "$QUERY_SECONDS" \
    >"$dir/root/Velmora Server/config/registry.conf"
  velmora_serve "$build" "$dir"
  timeout 900 python3 "$WORK/clients.py" "$URL" "$case" "$@" || echo "  clients failed"
  velmora_stop
}

for case in $CASES; do
  case $case in
    scan) params=("$SCAN_OBJECTS") ;;
    endless) params=("$SQL_ROUNDS") ;;
    turn) params=("$WRITERS" "$WRITES" "$READERS") ;;
    *) echo "unknown case $case" >&2; exit 1 ;;
  esac
  for build in "$BUILD" ${OTHER:+"$OTHER"}; do
    echo "$case, $build (MaxQuerySeconds=$QUERY_SECONDS):"
    run_case "$build" "$WORK/$case-$(basename "$(dirname "$build")")-$RANDOM" "$case" "${params[@]}"
  done
done
