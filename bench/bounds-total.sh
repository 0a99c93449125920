#!/usr/bin/env bash
# What many client addresses can make the server hold at once, for two builds side by side (the
# one under test and an older one): the server's memory (VmRSS, VmHWM from /proc) and the disk its
# spool folder ($TMPDIR/velmora-server) takes while the clients hold on, in these cases:
#   forms    form-encoded bodies from FORM_ADDRESSES loopback addresses (127.0.0.2, ...), each sent
#            up to nine tenths of its Content-Length and then held unfinished, so it stays in memory;
#   uploads  "folder.addfile" bodies from UPLOAD_ADDRESSES addresses, streamed to spool files and
#            held unfinished in the same way;
#   replies  REPLY_COUNT BIN "getobjects" replies (each above the 10,000,000 bytes from which a reply
#            is spooled to a "reply-*.query" file) asked from one address and never read; then the
#            server is killed with SIGKILL and started again on the same folders, and the .query
#            files left before and after that start are counted;
#   burst    BURST_ADDRESSES addresses (127.0.0.2, ...) each ask the same BIN "getobjects" reply of
#            BURST_OBJECTS small objects (some 17 MB) at once and read it whole; the server's peak memory over the burst, and its resident
#            memory BURST_IDLE seconds after the last reply;
#   slow     SLOW_CLIENTS addresses (127.0.0.2, ...) arrive one after another, SLOW_GAP seconds apart,
#            each asking the BIN "getobjects" reply of SLOW_OBJECTS small objects (some 8.9 MB, held
#            in memory below the 10,000,000 bytes from which a reply is spooled) and reading it at
#            SLOW_RATE_KB kB/s, with MaxBodyMemoryTotal SLOW_TOTAL_MB and MaxBodyMemoryPerAddress
#            SLOW_PER_ADDRESS_MB: the server's peak memory while they read, beside the bound, and how
#            each was answered (its whole reply, compared byte for byte; its failure value; 503; or
#            a reply cut short). Takes some SLOW_OBJECTS * 250 / SLOW_RATE_KB / 1000 s per build.
#   downloads DOWNLOAD_COUNT "folder.getfile" downloads of one stored file of DOWNLOAD_MB MB asked from
#            one address and never read, with the disk bounds of the replies case: what the spool
#            folder (its subfolders included) holds, and the server's threads; then, as for the
#            replies, what a SIGKILL and the next start leave there;
#   slowone  as slow, with the "getobject" reply document of one object whose text has SLOWONE_CHARS
#            characters (some 8 MB; every reply document is held in memory while it is written),
#            read at SLOWONE_RATE_KB kB/s; a reply is whole when its objects are the same bytes as
#            those of the reply one client alone reads (the reply names the client's address).
# Each case runs on a fresh server of each build with the settings below in config/registry.conf
# (an older build ignores the ones it does not know). Only loopback addresses are used; every wait
# is bounded, and every server and client started here is stopped at the end.
#
# Usage: bench/bounds-total.sh [BUILD] [OTHER]   BUILD: the build under test (default build/);
#   OTHER: an older build to compare with (optional). Needs bash, curl, python3, ss.
#   BENCH_CASES           cases to run (default "forms uploads replies downloads burst slow slowone")
#   FORM_ADDRESSES (16), FORM_MB (24)              raw size of each form body
#   FORM_TOTAL_MB (256)                            MaxBodyMemoryTotal
#   UPLOAD_ADDRESSES (5), UPLOAD_MB (400)          size of each upload
#   UPLOAD_TOTAL_MB (1024)                         MaxUploadSpoolBytesTotal
#   REPLY_COUNT (30), REPLY_PER_ADDRESS_MB (256)   MaxUploadSpoolBytesPerAddress in the replies case
#   REPLY_TOTAL_MB (1024)                          MaxUploadSpoolBytesTotal in the replies case
#   DOWNLOAD_COUNT (20), DOWNLOAD_MB (8)          the downloads case
#   BURST_ADDRESSES (200), BURST_IDLE (10)         clients of the burst case, seconds idle after it
#   BURST_OBJECTS (70000)                          objects of the burst case's table
#   SLOW_CLIENTS (60), SLOW_GAP (0.3), SLOW_RATE_KB (30), SLOW_OBJECTS (36800)
#   SLOW_TOTAL_MB (200), SLOW_PER_ADDRESS_MB (50)  MaxBodyMemoryTotal, MaxBodyMemoryPerAddress
#   SLOWONE_CHARS (4500000), SLOWONE_RATE_KB (200) the slowone case (its other settings: SLOW_*)
# Disk: up to UPLOAD_ADDRESSES * UPLOAD_MB (and some 16 MB per reply) below /tmp while a case runs.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT_DIR/bench/servers.sh"
velmora_bench_open bounds "${1:-}" "${2:-}"
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }

CASES=${BENCH_CASES:-forms uploads replies downloads burst slow slowone}
DOWNLOAD_COUNT=${DOWNLOAD_COUNT:-20}
DOWNLOAD_MB=${DOWNLOAD_MB:-8}
BURST_ADDRESSES=${BURST_ADDRESSES:-200}
BURST_IDLE=${BURST_IDLE:-10}
BURST_OBJECTS=${BURST_OBJECTS:-70000}
FORM_ADDRESSES=${FORM_ADDRESSES:-16}
FORM_MB=${FORM_MB:-24}
FORM_TOTAL_MB=${FORM_TOTAL_MB:-256}
UPLOAD_ADDRESSES=${UPLOAD_ADDRESSES:-5}
UPLOAD_MB=${UPLOAD_MB:-400}
UPLOAD_TOTAL_MB=${UPLOAD_TOTAL_MB:-1024}
REPLY_COUNT=${REPLY_COUNT:-30}
REPLY_PER_ADDRESS_MB=${REPLY_PER_ADDRESS_MB:-256}
REPLY_TOTAL_MB=${REPLY_TOTAL_MB:-1024}
SLOW_CLIENTS=${SLOW_CLIENTS:-60}
SLOW_GAP=${SLOW_GAP:-0.3}
SLOW_RATE_KB=${SLOW_RATE_KB:-30}
SLOW_OBJECTS=${SLOW_OBJECTS:-36800}
SLOW_TOTAL_MB=${SLOW_TOTAL_MB:-200}
SLOW_PER_ADDRESS_MB=${SLOW_PER_ADDRESS_MB:-50}
SLOWONE_CHARS=${SLOWONE_CHARS:-4500000}
SLOWONE_RATE_KB=${SLOWONE_RATE_KB:-200}
((FORM_ADDRESSES >= 1 && FORM_ADDRESSES <= 200 && UPLOAD_ADDRESSES >= 1 && UPLOAD_ADDRESSES <= 200)) ||
  { echo "addresses: 1 to 200" >&2; exit 1; }
((REPLY_COUNT >= 1 && REPLY_COUNT <= 200 && DOWNLOAD_COUNT >= 1 && DOWNLOAD_COUNT <= 200)) ||
  { echo "REPLY_COUNT, DOWNLOAD_COUNT: 1 to 200" >&2; exit 1; }
((SLOW_CLIENTS >= 1 && SLOW_CLIENTS <= 250 && SLOW_RATE_KB >= 1 && SLOWONE_RATE_KB >= 1)) ||
  { echo "SLOW_CLIENTS: 1 to 250, SLOW_RATE_KB and SLOWONE_RATE_KB: 1 or more" >&2; exit 1; }
MIB=1048576

# The clients: one process that opens all connections of a case, holds them while it measures the
# server, and closes them (or, for the replies, kills the server first). Every wait is bounded.
cat >"$WORK/clients.py" <<'EOF'
import os, select, signal, socket, sys, time

def status(pid):
    got = {}
    try:
        for line in open(f"/proc/{pid}/status"):
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                got[k] = int(v.split()[0]) // 1024
    except OSError:
        pass
    return got.get("VmRSS", -1), got.get("VmHWM", -1)

def disk(folder, suffix=""):
    used = size = files = 0
    try:
        for e in os.scandir(folder):
            if e.is_file(follow_symlinks=False) and e.name.endswith(suffix):
                st = e.stat(follow_symlinks=False)
                used += st.st_blocks * 512
                size += st.st_size
                files += 1
    except OSError:
        pass
    return used // 1048576, size // 1048576, files

def threads(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("Threads:"):
                return int(line.split()[1])
    except OSError:
        pass
    return -1

def tree(folder):
    """MB that the files below FOLDER, in its subfolders too, take on disk, and how many they are."""
    used = files = 0
    for root, _, names in os.walk(folder):
        for n in names:
            try:
                st = os.lstat(os.path.join(root, n))
            except OSError:
                continue
            used += st.st_blocks * 512
            files += 1
    return used // 1048576, files

class PeakRss:
    """The largest VmRSS of PID (MB), and its most threads, while the with block runs, sampled
    every EVERY seconds."""
    def __init__(self, pid, every):
        import threading
        self.pid, self.every, self.mb, self.threads = pid, every, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)
    def sample(self):
        while not self.done.is_set():
            self.mb = max(self.mb, status(self.pid)[0])
            self.threads = max(self.threads, threads(self.pid))
            time.sleep(self.every)
    def __enter__(self):
        self.thread.start()
        return self
    def __exit__(self, *_):
        self.done.set()
        self.thread.join()

def connect(port, source, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s

def head(s, wait):
    """The reply head (status line and headers) that comes within WAIT seconds, or ''."""
    data = b""
    end = time.monotonic() + wait
    while b"\r\n\r\n" not in data and time.monotonic() < end:
        r, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if not r:
            break
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")

def hold_bodies(port, pid, folder, sources, target, ctype, length, prefix):
    """Sends the head of each body and nine tenths of it; the bodies stay unfinished."""
    piece = b"x" * (1 << 20) if prefix == b"" else b"a" * (1 << 20)
    part = length * 9 // 10
    socks, taken, refused = [], 0, 0
    base = status(pid)[0]
    for src in sources:
        s = connect(port, src)
        s.sendall((f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                   f"Content-Length: {length}\r\nExpect: 100-continue\r\n\r\n").encode())
        h = head(s, 5)
        line = h.split("\r\n", 1)[0]
        if h and " 100 " not in line:
            refused += 1
            s.close()
            continue
        try:
            s.sendall(prefix)
            left = part - len(prefix)
            while left > 0:
                n = min(left, len(piece))
                s.sendall(piece[:n])
                left -= n
            taken += 1
            socks.append(s)
        except OSError:
            refused += 1
            s.close()
    time.sleep(2)  # well inside the server's 30 s pause allowed while a body arrives
    # A body the server refused while it arrived shows as a reply on its connection.
    for s in list(socks):
        r, _, _ = select.select([s], [], [], 0)
        if r:
            taken -= 1
            refused += 1
    rss, hwm = status(pid)
    used, size, files = disk(folder)
    print(f"held {taken} refused {refused} rss_before_mb {base} rss_mb {rss} hwm_mb {hwm} spool_mb {used} spool_files {files}")
    for s in socks:
        s.close()

def replies(port, pid, folder, count, source, target):
    """COUNT replies asked and not read; the server is killed (SIGKILL) while it holds them."""
    socks, sent, failed = [], 0, 0
    base = status(pid)[0]
    req = f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    for _ in range(count):
        s = connect(port, source, 4096)
        s.sendall(req)
        h = head(s, 120)
        if h.startswith("HTTP/1.1 200") and "application/octet-stream" in h:
            sent += 1
            socks.append(s)
        else:
            failed += 1
            s.close()
    time.sleep(1)
    rss, hwm = status(pid)
    used, size, files = disk(folder, ".query")
    tree_mb, tree_files = tree(folder)
    print(f"unread {sent} failed {failed} rss_before_mb {base} rss_mb {rss} hwm_mb {hwm} query_mb {used} query_files {files}"
          f" spool_folder_mb {tree_mb} spool_folder_files {tree_files} threads {threads(pid)}")
    os.kill(pid, signal.SIGKILL)
    end = time.monotonic() + 30
    while time.monotonic() < end and status(pid)[0] != -1:
        time.sleep(0.05)
    for s in socks:
        s.close()

def burst(port, pid, sources, target, idle):
    """Each source asks the reply at once and reads it whole; peak and idle memory. A reply that is
    no BIN stream (the command failed, or the request was refused) counts as failed."""
    import threading
    base = status(pid)[0]
    sizes = []
    def one(src):
        try:
            s = connect(port, src)
            s.settimeout(120)
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            n, ok = 0, False
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                if not ok and chunk.startswith(b"HTTP/1.1 200") and b"application/octet-stream" in chunk[:1024]:
                    ok = True
                n += len(chunk)
            s.close()
            sizes.append(n if ok else -1)
        except OSError:
            sizes.append(-1)
    with PeakRss(pid, 0.02) as peak:
        threads = [threading.Thread(target=one, args=(src,)) for src in sources]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
    rss_after, hwm = status(pid)
    time.sleep(idle)
    rss_idle = status(pid)[0]
    whole = sum(1 for n in sizes if n > 0)
    print(f"streams {whole} failed {len(sizes) - whole} reply_mb {max(sizes) // 1048576 if sizes else 0}"
          f" rss_before_mb {base} peak_rss_mb {peak.mb} hwm_mb {hwm} rss_after_mb {rss_after} rss_idle_{idle}s_mb {rss_idle}")

def slow(port, pid, sources, target, gap, rate, reference):
    """Each source arrives GAP seconds after the one before, asks the reply and reads it at RATE
    bytes a second; each answer is sorted: the whole reply (the same bytes as REFERENCE), the
    command's failure value, 503, or cut short. Peak memory is sampled while they read."""
    import base64, hashlib, re, threading
    want = open(reference, "rb").read()
    want_hash = hashlib.sha256(want).hexdigest()
    base = status(pid)[0]
    outcomes = []
    lock = threading.Lock()
    def document(body):
        try:
            return base64.b64decode(body.strip().translate(bytes.maketrans(b"-_#", b"+/=")))
        except Exception:
            return b""
    def value(body):
        try:
            m = re.search(rb'<RESULT[^>]* value="([^"]*)"', document(body))
            return base64.b64decode(m.group(1)).decode() if m else "?"
        except Exception:
            return "?"
    # A reply document names the client's address: its objects are what must be the same.
    def objects(body):
        m = re.search(rb"<OBJECTS>.*</OBJECTS>", document(body), re.S)
        return hashlib.sha256(m.group(0)).hexdigest() if m else None
    want_objects = objects(want)
    def one(i, src):
        time.sleep(i * gap)
        outcome = "cut short"
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.bind((src, 0))
            s.settimeout(120)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data, start = b"", time.monotonic()
            while True:
                allowed = int(rate * (time.monotonic() - start)) - len(data)
                if allowed <= 0:
                    time.sleep(0.05)
                    continue
                chunk = s.recv(min(allowed, 65536))
                if not chunk:
                    break
                data += chunk
            s.close()
            head, _, body = data.partition(b"\r\n\r\n")
            line = head.split(b"\r\n", 1)[0]
            m = re.search(rb"\r\nContent-Length: (\d+)", head)
            whole = m is not None and len(body) == int(m.group(1))
            if not whole:
                outcome = "cut short"
            elif line.startswith(b"HTTP/1.1 503"):
                outcome = "503"
            elif b"application/octet-stream" in head:
                outcome = "whole" if hashlib.sha256(body).hexdigest() == want_hash else "wrong bytes"
            elif want_objects is not None and value(body) == "0":
                outcome = "whole" if objects(body) == want_objects else "wrong bytes"
            else:
                outcome = "value " + value(body)
        except OSError:
            pass
        with lock:
            outcomes.append(outcome)
    with PeakRss(pid, 0.05) as peak:
        threads = [threading.Thread(target=one, args=(i, src)) for i, src in enumerate(sources)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(1200)
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    print(f"reply_mb {len(want) / 1048576:.1f} rss_before_mb {base} peak_rss_mb {peak.mb} hwm_mb {status(pid)[1]}"
          f" peak_above_before_mb {peak.mb - base} peak_threads {peak.threads}; answers: "
          + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))

mode, port, pid, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if mode == "forms":
    n, length = int(sys.argv[5]), int(sys.argv[6])
    hold_bodies(port, pid, folder, [f"127.0.0.{i + 2}" for i in range(n)], "/nebix.function",
                "application/x-www-form-urlencoded", length, b"$xml=")
elif mode == "uploads":
    n, length, target = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
    hold_bodies(port, pid, folder, [f"127.0.0.{i + 2}" for i in range(n)], target,
                "application/octet-stream", length, b"")
elif mode in ("replies", "downloads"):
    replies(port, pid, folder, int(sys.argv[5]), "127.0.0.2", sys.argv[6])
elif mode == "burst":
    n = int(sys.argv[5])
    burst(port, pid, [f"127.0.0.{i % 250 + 2}" for i in range(n)], sys.argv[6], int(sys.argv[7]))
elif mode == "slow":
    n = int(sys.argv[5])
    slow(port, pid, [f"127.0.0.{i + 2}" for i in range(n)], sys.argv[6], float(sys.argv[7]),
         int(sys.argv[8]) * 1000, sys.argv[9])
EOF

CLIENT=""
trap 'if [[ -n $CLIENT ]]; then kill "$CLIENT" 2>/dev/null || true; wait "$CLIENT" 2>/dev/null || true; fi
  velmora_stop; rm -rf "$WORK"' EXIT

# clients ARGS...: the client process in the background (so the EXIT trap can end it); its output.
clients() {
  timeout 600 python3 "$WORK/clients.py" "$@" >"$WORK/clients.out" &
  CLIENT=$!
  wait "$CLIENT" || { CLIENT=""; echo "clients failed" >&2; return 1; }
  CLIENT=""
  cat "$WORK/clients.out"
}

# serve_with BUILD DIR SETTINGS...: a fresh server of BUILD in DIR with these registry settings.
serve_with() {
  local build=$1 dir=$2
  shift 2
  mkdir -p "$dir/root/Velmora Server/config"
  { echo '[HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Server]'; printf '%s\n' "$@"; } \
    >"$dir/root/Velmora Server/config/registry.conf"
  velmora_serve "$build" "$dir"
}

# urlencode: standard input percent-encoded (every byte but letters, digits and "-._~").
urlencode() { python3 -c 'import sys, urllib.parse; sys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), safe=""))'; }

# A request through curl from an address of its own, so the clients' addresses count nothing else.
get() { curl -s --interface 127.0.0.99 --max-time 120 -G --data-urlencode "\$xml=$(doc "$1")" "$URL/nebix.function"; }

run_forms() {
  local build=$1 dir=$2
  serve_with "$build" "$dir" "MaxBodyMemoryTotal=$((FORM_TOTAL_MB * MIB))"
  clients forms "$PORT" "$PID" "$dir/velmora-server" "$FORM_ADDRESSES" "$((FORM_MB * MIB))"
  velmora_stop
}

run_uploads() {
  local build=$1 dir=$2 db="uploads$$.nebix" conn folder target
  serve_with "$build" "$dir" "MaxUploadSpoolBytesTotal=$((UPLOAD_TOTAL_MB * MIB))"
  get "<COMMAND command=\"createdatabase\" filename=\"$db\"/>" >/dev/null
  conn=$(result "$(get "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$db\"/>")" dbconnection)
  folder=$(result "$(get "<COMMAND command=\"folder.connect\" dbconnection=\"$conn\" access=\"0\"/>")" value)
  [[ $folder =~ ^[0-9]+$ ]] || { echo "folder.connect failed" >&2; exit 1; }
  target="/nebix.function?\$xml=$(doc "<COMMAND command=\"folder.addfile\" dbconnection=\"$conn\" folderconnection=\"$folder\" newfilename=\"held.bin\" overwrite=\"11\"/>" | urlencode)"
  clients uploads "$PORT" "$PID" "$dir/velmora-server" "$UPLOAD_ADDRESSES" "$((UPLOAD_MB * MIB))" "$target"
  velmora_stop
}

# The .query files in FOLDER.
queries() { find "$1" -maxdepth 1 -name '*.query' 2>/dev/null | wc -l; }

# big_table DB: a native database DB with eight texts of 1,000,000 characters (a BIN reply of some
# 16 MB, above the spool limit); sets TARGET to the GET of that reply.
big_table() {
  local db=$1 conn
  get "<COMMAND command=\"createdatabase\" filename=\"$db\"/>" >/dev/null
  conn=$(result "$(get "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$db\"/>")" dbconnection)
  [[ -n $conn ]] || { echo "opendatabase failed" >&2; exit 1; }
  get "<COMMAND command=\"addtabledef\" dbconnection=\"$conn\"/><TABLES><TABLE name=\"Gross\"><FIELD name=\"Text\" vartype=\"51\"/></TABLE></TABLES>" >/dev/null
  # Eight texts of 1,000,000 characters: a BIN reply of some 16 MB, above the spool limit.
  local ch
  for ch in a b c d e f g h; do
    { printf '$xml='; doc "<COMMAND command=\"updateobject\" dbconnection=\"$conn\" mode=\"CREATE\" objecttype=\"Gross\"/><OBJECT text=\"$(head -c 1000000 /dev/zero | tr '\0' "$ch")\"/>" | urlencode; } >"$WORK/object.form"
    curl -s --interface 127.0.0.99 --max-time 120 --data-binary "@$WORK/object.form" -o /dev/null "$URL/nebix.function"
  done
  rm -f "$WORK/object.form"
  TARGET="/nebix.function?\$xml=$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$conn\" type=\"Gross\" resulttype=\"BIN\"/>" | urlencode)"
}

# open_new_database NAME: creates the database on the running server and opens it into CONN.
open_new_database() {
  get "<COMMAND command=\"createdatabase\" filename=\"$1\"/>" >/dev/null
  CONN=$(result "$(get "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$1\"/>")" dbconnection)
  [[ -n $CONN ]] || { echo "opendatabase failed" >&2; exit 1; }
}

run_burst() {
  local build=$1 dir=$2 db="burst$$.${BURST_KIND:-nebix}"
  serve_with "$build" "$dir"
  open_new_database "$db"
  velmora_fill_lesen "$BURST_OBJECTS" note
  TARGET="/nebix.function?\$xml=$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Lesen\" resulttype=\"BIN\"/>" | urlencode)"
  clients burst "$PORT" "$PID" "$dir/velmora-server" "$BURST_ADDRESSES" "$TARGET" "$BURST_IDLE"
  velmora_stop
}

run_slow() {
  local build=$1 dir=$2 db="slow$$.nebix"
  serve_with "$build" "$dir" "MaxBodyMemoryTotal=$((SLOW_TOTAL_MB * MIB))" \
    "MaxBodyMemoryPerAddress=$((SLOW_PER_ADDRESS_MB * MIB))"
  open_new_database "$db"
  velmora_fill_lesen "$SLOW_OBJECTS" note
  TARGET="/nebix.function?\$xml=$(doc "<COMMAND command=\"getobjects\" dbconnection=\"$CONN\" type=\"Lesen\" resulttype=\"BIN\"/>" | urlencode)"
  # The reply as one client alone reads it, for the byte-for-byte comparison.
  curl -s --interface 127.0.0.99 --max-time 120 -o "$WORK/reference.bin" "$URL$TARGET"
  clients slow "$PORT" "$PID" "$dir/velmora-server" "$SLOW_CLIENTS" "$TARGET" "$SLOW_GAP" "$SLOW_RATE_KB" \
    "$WORK/reference.bin"
  velmora_stop
}

run_slowone() {
  local build=$1 dir=$2 db="slowone$$.nebix" id
  serve_with "$build" "$dir" "MaxBodyMemoryTotal=$((SLOW_TOTAL_MB * MIB))" \
    "MaxBodyMemoryPerAddress=$((SLOW_PER_ADDRESS_MB * MIB))"
  open_new_database "$db"
  get "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"Gross\"><FIELD name=\"Text\" vartype=\"51\"/></TABLE></TABLES>" >/dev/null
  { printf '$xml='; doc "<COMMAND command=\"updateobject\" dbconnection=\"$CONN\" mode=\"CREATE\" objecttype=\"Gross\"/><OBJECT text=\"$(head -c "$SLOWONE_CHARS" /dev/zero | tr '\0' 'a')\"/>" | urlencode; } >"$WORK/object.form"
  id=$(result "$(curl -s --interface 127.0.0.99 --max-time 120 --data-binary "@$WORK/object.form" "$URL/nebix.function")" objectid)
  rm -f "$WORK/object.form"
  [[ -n $id ]] || { echo "the object was not stored" >&2; exit 1; }
  TARGET="/nebix.function?\$xml=$(doc "<COMMAND command=\"getobject\" dbconnection=\"$CONN\" id=\"$id\"/>" | urlencode)"
  curl -s --interface 127.0.0.99 --max-time 120 -o "$WORK/reference.bin" "$URL$TARGET"
  clients slow "$PORT" "$PID" "$dir/velmora-server" "$SLOW_CLIENTS" "$TARGET" "$SLOW_GAP" "$SLOWONE_RATE_KB" \
    "$WORK/reference.bin"
  velmora_stop
}

run_replies() {
  local build=$1 dir=$2 target settings
  settings=("MaxUploadSpoolBytesPerAddress=$((REPLY_PER_ADDRESS_MB * MIB))"
    "MaxUploadSpoolBytesTotal=$((REPLY_TOTAL_MB * MIB))")
  serve_with "$build" "$dir" "${settings[@]}"
  big_table "replies$$.nebix"
  target=$TARGET
  clients replies "$PORT" "$PID" "$dir/velmora-server" "$REPLY_COUNT" "$target"
  { wait "$PID"; } 2>/dev/null || true
  PID=""
  echo "query_files_after_kill $(queries "$dir/velmora-server")"
  # Started again on the same root and temporary folders: what that start leaves.
  velmora_serve "$build" "$dir"
  local end=$((SECONDS + 60))
  while ((SECONDS < end)) && [[ -z $(get '<COMMAND command="ping"/>') ]]; do sleep 0.1; done
  echo "query_files_after_restart $(queries "$dir/velmora-server")"
  velmora_stop
}

run_downloads() {
  local build=$1 dir=$2 db="downloads$$.nebix" conn folder end
  serve_with "$build" "$dir" "MaxUploadSpoolBytesPerAddress=$((REPLY_PER_ADDRESS_MB * MIB))" \
    "MaxUploadSpoolBytesTotal=$((REPLY_TOTAL_MB * MIB))"
  open_new_database "$db"
  folder=$(result "$(get "<COMMAND command=\"folder.connect\" dbconnection=\"$CONN\" access=\"0\"/>")" value)
  [[ $folder =~ ^[0-9]+$ ]] || { echo "folder.connect failed" >&2; exit 1; }
  head -c "$((DOWNLOAD_MB * MIB))" /dev/urandom >"$WORK/stored.bin"
  curl -s --interface 127.0.0.99 --max-time 120 -H "Content-Type: application/octet-stream" \
    --data-binary "@$WORK/stored.bin" -o /dev/null \
    "$URL/nebix.function?\$xml=$(doc "<COMMAND command=\"folder.addfile\" dbconnection=\"$CONN\" folderconnection=\"$folder\" newfilename=\"stored.bin\" overwrite=\"11\"/>" | urlencode)"
  rm -f "$WORK/stored.bin"
  TARGET="/nebix.function?\$xml=$(doc "<COMMAND command=\"folder.getfile\" dbconnection=\"$CONN\" folderconnection=\"$folder\" filename=\"stored.bin\"/>" | urlencode)"
  clients downloads "$PORT" "$PID" "$dir/velmora-server" "$DOWNLOAD_COUNT" "$TARGET"
  { wait "$PID"; } 2>/dev/null || true
  PID=""
  echo "spool_folder_after_kill $(du -sk "$dir/velmora-server" | cut -f1)kB"
  velmora_serve "$build" "$dir"
  end=$((SECONDS + 60))
  while ((SECONDS < end)) && [[ -z $(get '<COMMAND command="ping"/>') ]]; do sleep 0.1; done
  echo "spool_folder_after_restart $(du -sk "$dir/velmora-server" | cut -f1)kB"
  velmora_stop
}

echo "settings: forms MaxBodyMemoryTotal=${FORM_TOTAL_MB}MiB, $FORM_ADDRESSES addresses x ${FORM_MB}MiB form bodies;" \
  "uploads MaxUploadSpoolBytesTotal=${UPLOAD_TOTAL_MB}MiB, $UPLOAD_ADDRESSES addresses x ${UPLOAD_MB}MiB;" \
  "replies MaxUploadSpoolBytesPerAddress=${REPLY_PER_ADDRESS_MB}MiB MaxUploadSpoolBytesTotal=${REPLY_TOTAL_MB}MiB, $REPLY_COUNT replies;" \
  "downloads $DOWNLOAD_COUNT x ${DOWNLOAD_MB}MiB with the replies' disk bounds;" \
  "burst $BURST_ADDRESSES addresses;" \
  "slow MaxBodyMemoryTotal=${SLOW_TOTAL_MB}MiB MaxBodyMemoryPerAddress=${SLOW_PER_ADDRESS_MB}MiB," \
  "$SLOW_CLIENTS addresses ${SLOW_GAP}s apart reading at ${SLOW_RATE_KB}kB/s;" \
  "slowone the same with a getobject reply of $SLOWONE_CHARS characters read at ${SLOWONE_RATE_KB}kB/s"
# shellcheck disable=SC2086 # the cases are words
velmora_bench_cases $CASES
