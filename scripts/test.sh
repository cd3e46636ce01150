#!/usr/bin/env bash
# Builds and runs every test: the full suite against the system's Python 3,
# then the interpreter-dependent tests against every other supported
# interpreter found under ~/.pyenv (3.9, 3.6, 2.7, 3.12, 3.13); an absent
# one is skipped with a message. With QMX_SANITIZE=ON the builds use ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)
sanitize=${QMX_SANITIZE:-OFF}
suffix=""; [ "$sanitize" = ON ] && suffix="-asan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Prints a short summary per build; the full build and test output goes to
# build.log and ctest.log in the build directory, and the output of failing
# tests is shown.
build_and_test() {  # name python-exe python-only ctest-args...
  local name=$1 python=$2 python_only=$3; shift 3
  local dir="build/$name$suffix"
  echo "=== $name: $("$python" -c 'import sys; print(sys.version.split()[0])') ($python)"
  mkdir -p "$dir"
  # -O1 without debug information: warnings close to an optimised build's, at
  # half the compile time of -O2 -g on two cores.
  if ! { cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_C_FLAGS=-O1 \
           -DQMX_PYTHON="$python" -DQMX_SANITIZE="$sanitize" -DQMX_BUILD_BENCH="${QMX_BUILD_BENCH:-ON}" \
           -DQMX_TESTS_PYTHON_ONLY="$python_only" && cmake --build "$dir" -j"$jobs"; } >"$dir/build.log" 2>&1; then
    grep -E 'error|Error' "$dir/build.log" | head -40 || true
    tail -n 20 "$dir/build.log"
    echo "=== $name: build failed (full output: $dir/build.log)"
    return 1
  fi
  echo "    built ($dir/build.log)"
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") >"$dir/ctest.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    # The output of every failing test, then the list.
    awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Exception|Timeout)|^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*(Failed|Exception|Timeout)/ { show = 1 }
         /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed/ { show = 0 }
         show && !/^ +Start +[0-9]+: /' "$dir/ctest.log" | head -n 400
    sed -n '/tests passed, .* tests failed out of/,$p' "$dir/ctest.log"
    echo "=== $name: tests failed (full output: $dir/ctest.log)"
    return "$rc"
  fi
  grep -E 'tests passed, .* tests failed out of|^Total Test time' "$dir/ctest.log" | sed 's/^/    /'
  grep -E 'Not Run|\*\*\*Skipped' "$dir/ctest.log" | sed 's/^/    skipped: /' || true
}

# The collector's own suites (label redfish) are Python run by Python: a
# sanitizer build has nothing of its own to check in them.
system_args=()
if [ "$sanitize" = ON ]; then
  system_args=(-LE redfish)
  echo "=== the collector's suites (label redfish) run in the plain build only"
fi
build_and_test py3-system /usr/bin/python3 OFF "${system_args[@]}"
if [ "${QMX_ONLY_SYSTEM_PYTHON:-0}" = 1 ]; then
  echo "=== all test runs passed (system interpreter only)"
  exit 0
fi

pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

# The daemon gives up root before it starts its interpreter, so its user
# must reach a pyenv build kept below a private home: a traverse-only ACL
# entry on each directory above it that stops that user, taken away again
# when the runs end. The users: the service user, and the one a test names
# with the ServiceUser setting.
service_users=(qmxsmsrv qmxsmsrv-other)
granted=()
ungrant() {
  local entry
  for entry in "${granted[@]}"; do setfacl -x "u:${entry%%:*}" "${entry#*:}" 2>/dev/null || true; done
}
trap ungrant EXIT
reach_interpreter() {  # python-exe
  local user d part parts
  IFS=/ read -ra parts <<<"$(dirname "$(dirname "$1")")"
  for user in "${service_users[@]}"; do
    id "$user" >/dev/null 2>&1 ||
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    # From the top down, so that only the directories that stop it get an entry.
    d=""
    for part in "${parts[@]}"; do
      [ -n "$part" ] || continue
      d="$d/$part"
      if ! runuser -u "$user" -- test -x "$d" 2>/dev/null; then
        setfacl -m "u:$user:x" "$d" && granted+=("$user:$d")
      fi
    done
  done
}
for v in 3.9 3.6 2.7 3.12 3.13; do
  exe=""
  for d in "$pyenv_root"/versions/"$v".*; do
    [ -x "$d/bin/python$v" ] && exe="$d/bin/python$v"
  done
  if [ -z "$exe" ]; then
    echo "=== skip: no Python $v under $pyenv_root/versions (interpreter-dependent tests not run for it)"
    continue
  fi
  reach_interpreter "$exe"
  QMX_BUILD_BENCH=OFF build_and_test "py$v" "$exe" ON -L python
done
echo "=== all test runs passed"
