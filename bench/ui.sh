#!/usr/bin/env bash
# The window's figures in Chromium (bench/ui_bench.mjs) against the built program and the fake Ollama.
#   bash bench/ui.sh [BUILD_DIR]      (default build-bench; bench/run.sh calls it)
# TESS_UI_HEAP_SECONDS sets the length of the heap run (the script's default is 600 s).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
# --prepare only installs the browser driver's packages (bench/run.sh calls it before its network
# namespace, where the npm registry cannot be reached).
prepare=0
if [[ "${1:-}" == --prepare ]]; then prepare=1; shift; fi
build=$(cd "${1:-build-bench}" 2>/dev/null && pwd) || { echo "ui bench: no build folder ${1:-build-bench}" >&2; exit 1; }

((prepare)) || echo
if ! command -v node >/dev/null || ! command -v npm >/dev/null || [[ ! -x /usr/bin/chromium ]]; then
  ((prepare)) || echo "ui bench: node, npm or /usr/bin/chromium is missing: skipped"
  exit 0
fi
((prepare)) || [[ -x "$build/tessarine" ]] || { echo "ui bench: $build/tessarine is not built" >&2; exit 1; }

# playwright-core as the browser tests install it: a build tree's tests/ui/node with the same lock,
# else the tests' own install step into this build tree. Inside bench/run.sh's network namespace
# only npm's cache can answer, so npm is told to use it first.
lock="$root/tests/ui/package-lock.json"
node_dir=""
for d in "$build/tests/ui/node" "$root/build/tests/ui/node" "$build/bench/ui-node"; do
  if cmp -s "$d/installed-lock.json" "$lock" && [[ -f "$d/node_modules/playwright-core/package.json" ]]; then
    node_dir=$d
    break
  fi
done
if [[ -z "$node_dir" ]]; then
  node_dir="$build/bench/ui-node"
  echo "ui bench: installing playwright-core into $node_dir (npm ci from tests/ui/package-lock.json)"
  npm_config_prefer_offline=true npm_config_fetch_retries=0 node "$root/tests/ui/setup.js" "$node_dir" >/dev/null ||
    { echo "ui bench: playwright-core could not be installed (run make test once, or this script outside a network namespace)" >&2; exit 1; }
fi
((prepare)) && exit 0

# A network namespace of its own unless bench/run.sh already made one.
if [[ -z "${TESS_BENCH_NS:-}" ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env TESS_BENCH_NS=1 bash "$here/ui.sh" "$build"
fi
[[ -n "${TESS_BENCH_NS:-}" ]] && ip link set lo up 2>/dev/null

echo "window in Chromium (ui_bench.mjs, playwright-core from $node_dir, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
NODE_PATH="$node_dir/node_modules" TESS_BINARY="$build/tessarine" TESS_FAKES_DIR="$root/tests/fakes" \
  TESS_ARTIFACTS="$build/bench/ui-artifacts" node "$here/ui_bench.mjs"
