#!/usr/bin/env bash
# Installs what running the server needs, builds the server program, and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --server
exec build/velmora-server "$@"
