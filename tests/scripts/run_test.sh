#!/usr/bin/env bash
# scripts/run builds only what running needs, with the job count that
# CMAKE_BUILD_PARALLEL_LEVEL asks for (one per core otherwise), then starts
# the program. Runs a copy of the script in a temporary tree, with a setup
# that does nothing and a cmake that notes its arguments.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bin"
cp "$source_dir/scripts/run" "$tree/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
cat >"$tree/bin/cmake" <<'STUB'
#!/bin/sh
echo "$*" >>"$CMAKE_NOTES"
mkdir -p "${BUILD_DIR:-build}/backend-bin"
printf '#!/bin/sh\necho "backend $*"\n' >"${BUILD_DIR:-build}/backend-bin/velatone-backend"
chmod +x "${BUILD_DIR:-build}/backend-bin/velatone-backend"
STUB
chmod +x "$tree/scripts/setup" "$tree/bin/cmake"

failed=0
check() {  # name, expected build line, environment...
  local name=$1 expected=$2
  shift 2
  rm -f "$tree/notes"
  local out
  out=$(cd "$tree" && env -u DISPLAY -u WAYLAND_DISPLAY -u CMAKE_BUILD_PARALLEL_LEVEL PATH="$tree/bin:$PATH" \
        CMAKE_NOTES="$tree/notes" "$@" ./scripts/run --server-only)
  local built
  built=$(grep -- '--build' "$tree/notes" || true)
  if [ "$built" != "$expected" ]; then
    echo "FAIL $name: built with '$built', expected '$expected'"
    failed=1
  fi
  if [ "$out" != "backend --server-only" ]; then
    echo "FAIL $name: started '$out'"
    failed=1
  fi
}
check "default jobs" "--build build --target velatone velatone-backend --parallel $(nproc)"
check "two jobs" "--build build --target velatone velatone-backend --parallel 2" CMAKE_BUILD_PARALLEL_LEVEL=2
check "other folder" "--build other --target velatone velatone-backend --parallel 3" CMAKE_BUILD_PARALLEL_LEVEL=3 BUILD_DIR=other
exit $failed
