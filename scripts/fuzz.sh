#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz/ and runs one:
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer options]
#   scripts/fuzz.sh list
# The corpus lives in build-fuzz/corpus/TARGET (started from seeds the engine
# writes), findings in build-fuzz/findings/TARGET. Not part of the tests or CI.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAMBORIX_FUZZ_BUILD_DIR:-$root/build-fuzz}"

# clang 16 and its libFuzzer runtime (Debian packages) are installed only here.
"$root/scripts/setup.sh" clang-16 libclang-rt-16-dev

CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DTAMBORIX_FUZZ=ON >/dev/null
cmake --build "$build"

if [ "${1:-}" = "list" ]; then
  ls "$build/fuzz" | grep '^fuzz_'
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options] | $0 list" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
binary="$build/fuzz/$target"
if [ ! -x "$binary" ]; then
  echo "no fuzz target $target (try: $0 list)" >&2
  exit 2
fi

corpus="$build/corpus/$target"
findings="$build/findings/$target"
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
  seeds="$(mktemp -d)"
  "$build/fuzz/make_fuzz_seeds" "$seeds"
  mkdir -p "$corpus"
  cp "$seeds/$target"/* "$corpus/"
  rm -rf "$seeds"
fi
mkdir -p "$findings"

symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
exec "$binary" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" "$@"
