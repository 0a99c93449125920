#!/usr/bin/env bash
# Runs the administration site test in Debian's headless Chromium. Argument: the build folder.
# playwright-core comes from npm into <build>/browser-test (never a browser of its own); the
# screenshots go to <build>/screenshots.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build folder}" && pwd)"
chromium="${CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "Chromium is missing ($chromium); scripts/setup.sh installs it." >&2
  exit 1
fi
work="$build/browser-test"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$work/"
if [ ! -f "$work/node_modules/playwright-core/package.json" ] || ! cmp -s "$here/package-lock.json" "$work/.installed-lock"; then
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
  cp "$here/package-lock.json" "$work/.installed-lock"
fi
export NODE_PATH="$work/node_modules"
exec node "$here/admin_site.mjs" "$build" "$chromium" "$work/node_modules/playwright-core/index.mjs"
