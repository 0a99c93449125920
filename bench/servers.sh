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
