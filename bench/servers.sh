# Sourced by the benchmark scripts: starting servers on loopback without depending on a port that
# stays free between choosing and binding it. Needs bash and ss (iproute2).

# velmora_start PROGRAM APPDATA LOG [TMPDIR]: starts build/velmora-server on a fresh root folder
# ("APPDATA/Velmora Server") with "ServerPort=0", so the system chooses the port at the bind; sets
# VELMORA_PID and VELMORA_PORT (from the root folder's server.port) once it listens.
velmora_start() {
  local program=$1 appdata=$2 log=$3 tmp=${4:-${TMPDIR:-/tmp}}
  local port_file="$appdata/Velmora Server/server.port"
  mkdir -p "$appdata/Velmora Server/config"
  printf 'ServerPort=0\r\n' >"$appdata/Velmora Server/config/pager.ini"
  rm -f "$port_file"
  VELMORA_COMMON_APPDATA="$appdata" TMPDIR="$tmp" "$program" </dev/null >"$log" 2>&1 &
  VELMORA_PID=$!
  VELMORA_PORT=
  local end=$((SECONDS + 120))
  while ((SECONDS < end)) && kill -0 "$VELMORA_PID" 2>/dev/null; do
    if [[ -s $port_file ]]; then
      VELMORA_PORT=$(<"$port_file")
      return 0
    fi
    sleep 0.05
  done
  echo "velmora-server did not start:" >&2
  cat "$log" >&2
  return 1
}

# bench_install WHO PACKAGE...: installs the Debian packages given (none: nothing happens), as root or
# through sudo; RUNLEVEL=1 keeps their scripts from starting system services (nginx, PostgreSQL).
bench_install() {
  local who=$1
  shift
  (($#)) || return 0
  echo "$who: installing $*" >&2
  local run=()
  if [[ "$(id -u)" -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "$who: need root to install packages" >&2; return 1; }
    run=(sudo)
  fi
  "${run[@]}" apt-get update -qq
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq "$@" >/dev/null
}

# random_port: a loopback port that nobody listens on now (it may be taken before it is bound).
random_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  echo "no free port" >&2
  return 1
}

# listens_as PID PORT: waits (up to 120 s) until process PID itself listens on PORT; false when it
# ends first or another process holds the port, so the caller tries again with another port.
listens_as() {
  local pid=$1 port=$2 end=$((SECONDS + 120))
  while ((SECONDS < end)) && kill -0 "$pid" 2>/dev/null; do
    ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid," && return 0
    sleep 0.05
  done
  return 1
}

# The protocol from the shell. doc ELEMENTS: a command document in plain XML (values entity-escaped,
# names case-insensitive) with ELEMENTS below ROOT; form TEXT: the characters that form decoding
# would change, escaped; decode: a URL-safe Base64 reply as its document; result REPLY NAME: an
# attribute of the reply's RESULT (its value is Base64).
doc() { printf '<ROOT title="Vaultkeeper" version="1"><XMLOPTIONS version="1" encoding="" casesensitive="0"/>%s</ROOT>' "$1"; }
form() {
  local t=${1//%/%25}
  t=${t//&/%26}
  t=${t//+/%2B}
  printf '%s' "${t// /%20}"
}
decode() { tr -- '-_#' '+/=' | base64 -d 2>/dev/null; }
result() { printf '%s' "$1" | decode | grep -o "<RESULT[^>]*" | grep -o " $2=\"[^\"]*\"" | head -1 | cut -d'"' -f2 |
  base64 -d 2>/dev/null || true; }

# The opening shared by the scripts that run one build or two side by side on the same data.
# velmora_bench_open NAME [BUILD] [OTHER]: BUILD (default build/) and OTHER (may be empty) as
# absolute folders that hold velmora-server; WORK a fresh folder, removed at the end together with
# the server then running (PID).
velmora_bench_open() {
  BUILD=$(cd "${2:-$ROOT_DIR/build}" && pwd)
  OTHER=${3:+$(cd "$3" && pwd)}
  WORK=$(mktemp -d "/tmp/velmora-$1-XXXXXX")
  PID=""
  [[ -x $BUILD/velmora-server ]] || { echo "no $BUILD/velmora-server; build it first" >&2; exit 1; }
  [[ -z $OTHER || -x $OTHER/velmora-server ]] || { echo "no $OTHER/velmora-server" >&2; exit 1; }
  trap 'velmora_stop; rm -rf "$WORK"' EXIT
}

# velmora_bench_cases CASE...: runs "run_CASE BUILD FOLDER" for each case on BUILD and then on OTHER
# (when given), each on a fresh FOLDER below WORK that is removed after it.
velmora_bench_cases() {
  local c side b
  for c in "$@"; do
    for side in build other; do
      if [[ $side == build ]]; then b=$BUILD; else b=$OTHER; fi
      [[ -n $b ]] || continue
      echo "== $c, $b"
      "run_$c" "$b" "$WORK/$c-$side"
      rm -rf "${WORK:?}/$c-$side"
    done
  done
}

# velmora_stop: ends the server of PID (if one runs) and waits for it.
velmora_stop() {
  if [[ -n $PID ]]; then
    kill -TERM "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=""
  fi
}

# velmora_serve BUILD FOLDER: the server of BUILD on the root folder FOLDER/root (log and temporary
# files in FOLDER); sets PID, PORT and URL.
velmora_serve() {
  velmora_start "$1/velmora-server" "$2/root" "$2/server.log" "$2" || exit 1
  PID=$VELMORA_PID
  PORT=$VELMORA_PORT
  URL="http://127.0.0.1:$PORT"
}

# velmora_call ELEMENTS: a command document posted to URL; prints the reply.
velmora_call() { curl -s --max-time 600 --data-binary "\$xml=$(form "$(doc "$1")")" "$URL/nebix.function"; }

# velmora_open_db DATABASE: opens the database on URL; sets CONN.
velmora_open_db() {
  CONN=$(result "$(velmora_call "<COMMAND command=\"opendatabase\" username=\"bench\" database=\"$1\"/>")" dbconnection)
  [[ -n $CONN ]] || { echo "opendatabase $1 failed" >&2; exit 1; }
}

# velmora_fill_lesen N [NOTE]: the table Lesen (Name, Ort, Nr; with NOTE set also Notiz) with N
# objects, "Kunde j" in "Musterstadt (j mod 97)" with Nr j, on CONN of URL, in batches of 500
# through files in WORK.
velmora_fill_lesen() {
  local n=$1 note=${2:-}
  velmora_call "<COMMAND command=\"addtabledef\" dbconnection=\"$CONN\"/><TABLES><TABLE name=\"Lesen\"><FIELD name=\"Name\" vartype=\"4\"/><FIELD name=\"Ort\" vartype=\"4\"/><FIELD name=\"Nr\" vartype=\"2\"/>${note:+<FIELD name=\"Notiz\" vartype=\"4\"/>}</TABLE></TABLES>" >/dev/null
  awk -v n="$n" -v per=500 -v conn="$CONN" -v work="$WORK" -v note="$note" '
    function form(t) { gsub(/%/, "%25", t); gsub(/&/, "%26", t); gsub(/\+/, "%2B", t); gsub(/ /, "%20", t); return t }
    BEGIN {
      for (i = 0; i < n; i += per) {
        b = "<TRANSACTION>"
        for (j = i; j < i + per && j < n; j++)
          b = b "<ROOT title=\"Vaultkeeper\" version=\"1\"><XMLOPTIONS version=\"1\" encoding=\"\" casesensitive=\"0\"/>" \
              "<COMMAND command=\"updateobject\" dbconnection=\"" conn "\" mode=\"CREATE\" objecttype=\"Lesen\"/>" \
              "<OBJECT name=\"Kunde " j "\" ort=\"Musterstadt " (j % 97) "\" nr=\"" j "\"" \
              (note != "" ? " notiz=\"Eine Notiz zu Kunde " j ", mit Umlauten: äöü &amp; Zeichen &lt;&gt;\"" : "") \
              "/></ROOT>"
        printf "%s", form(b "</TRANSACTION>") > (work "/fill." i); close(work "/fill." i)
      }
    }'
  local f
  for f in "$WORK"/fill.*; do
    curl -s --max-time 600 --data-binary "@$f" -o /dev/null "$URL/nebix.transaction"
    rm -f "$f"
  done
}
