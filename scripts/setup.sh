#!/usr/bin/env bash
# Installs the Debian packages the server needs (when missing), then configures and builds it in build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config git
  libcpp-httplib-dev libcurl4-openssl-dev libpugixml-dev libsqlite3-dev libssl-dev
  libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates curl sqlite3 media-types chromium
  mariadb-server mariadb-client php-cli php-mysql)
# The browser test drives Debian's Chromium with playwright-core from npm; node and npm come from
# Debian only when the machine has none of its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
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

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build -j"$(nproc)"
