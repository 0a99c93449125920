#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec build/velmora-server "$@"
