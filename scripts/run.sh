#!/usr/bin/env bash
# Installs, builds and starts Tamborix; an optional CSV path opens at start.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMBORIX_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
if [ -x "$build/frontend/tamborix" ]; then
  exec "$build/frontend/tamborix" "$@"
fi
echo "Every target is built; the window application is not built yet."
