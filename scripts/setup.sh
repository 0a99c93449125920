#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds in build/.
#   setup.sh           everything: the server, every test and benchmark, and what the tests run
#                      (Chromium, MariaDB, PHP, node)
#   setup.sh --server  only what running the server needs, and only the server program
set -euo pipefail
cd "$(dirname "$0")/.."

server_only=false
case "${1:-}" in
  --server) server_only=true ;;
  "") ;;
  *) echo "usage: $0 [--server]" >&2; exit 2 ;;
esac

packages=(build-essential cmake ninja-build pkg-config
  libcpp-httplib-dev libcurl4-openssl-dev libpugixml-dev libsqlite3-dev libssl-dev libncurses-dev
  ca-certificates media-types)
if ! $server_only; then
  packages+=(git libgtest-dev libgmock-dev libbenchmark-dev curl sqlite3 chromium
    mariadb-server mariadb-client php-cli php-mysql)
  # The browser test drives Debian's Chromium with playwright-core from npm; node and npm come from
  # Debian only when the machine has none of its own.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

configure=(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
if $server_only; then
  # A first configuration leaves the tests out (their libraries may be missing); a build folder
  # that has them keeps them, and only the server is built.
  [ -f build/CMakeCache.txt ] || configure+=(-DVELMORA_TESTS=OFF)
  "${configure[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target velmora-server
else
  "${configure[@]}" -DVELMORA_TESTS=ON >/dev/null
  cmake --build build -j"$(nproc)"
fi
