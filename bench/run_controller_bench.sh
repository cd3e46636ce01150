#!/usr/bin/env bash
# Builds the daemon's units, qmxsmctl and the whole-process benchmark, then
# runs it against the controller simulator. Arguments go to the benchmark:
#   bash bench/run_controller_bench.sh [--entries 1000,10000,100000] [--cycles 20]
#        [--changes with,without] [--first-cycles 200] [--max-pages N]
#        [--rss-entries 10000] [--rss-cycles 100] [--rss-every 10] [--rss-warm 25]
#        [--restart-entries N] [--restart-cycles 20]
# QMX_PYTHON names the interpreter whose libpython is linked (default the
# system's /usr/bin/python3); BUILD_DIR the build directory (build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${QMX_PYTHON:-/usr/bin/python3}
dir=${BUILD_DIR:-build/bench}
for tool in cmake openssl; do
  command -v "$tool" >/dev/null || { echo "run_controller_bench.sh: $tool is needed (bash scripts/deps.sh)" >&2; exit 1; }
done
[ -x /usr/bin/python3 ] || { echo "run_controller_bench.sh: the simulator needs /usr/bin/python3" >&2; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_PYTHON="$python" -DQMX_BUILD_BENCH=ON \
      -DQMX_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" --target bench_controller qmxsmctl sorrel >/dev/null
echo "=== $(uname -n), $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC'), collector $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
exec "$dir/bench/bench_controller" "$@"
