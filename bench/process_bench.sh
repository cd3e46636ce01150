#!/bin/bash
# Whole-process cost of the daemon against the scripted collector, in a
# throw-away root: CPU time (user + system, children included, from
# /proc/<pid>/stat) and wall time of
#   first N   first start over N new target entries, start-up included,
#             until the pass has ended and the service-start flag is set
#   steady N  one later cycle over the same N entries (nothing new), with
#             credential files, so the credential read runs every cycle
# The controller clock stands still at the entries' update time (every entry
# is "at the checked time", the costliest steady case), or with "live" runs
# on as a real controller's does (the first cycle's entries are then past
# reports).
#
# Usage: bench/process_bench.sh <build dir> <first|steady> <N> [cycles] [frozen|live]
# Prints one line: mode N cpu_ms wall_ms (steady: CPU per cycle, no wall),
# then the monitoring thread's CPU time of the last cycle by part, in ms, as
# the daemon's metrics file gives it (qmxsmsrv_last_cycle_cpu_seconds).
set -euo pipefail

build=$(cd "$1" && pwd)
mode=$2
count=$3
cycles=${4:-2}
clock=${5:-frozen}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/qmxbench.XXXXXX")
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
export QMXSMSRV_ROOT=$root

qmx=$root/opt/veq/halvorn
reg=$qmx/registry/HKEY_LOCAL_MACHINE
params=$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS
logkey=$reg/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV
mkdir -p "$params" "$logkey" "$reg/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL" \
    "$qmx"/{bin,lib,log,data,etc} "$root"/{etc,run,var/run,usr/sbin,bin,var/lib/prometheus/node-exporter}
echo $$ > "$root/run/VAVuverazud.pid"
cp "$build/sorrel/libsorrel.so" "$qmx/lib/"
printf '[0x00130120]\n' > "$qmx/data/qmxsmsrv.conf"
cp "$source_dir/tests/collector/qmxsmsrv.py" "$qmx/bin/"
set_value() { printf '%s' "$3" > "$1/V_$2"; }
for kv in MONITORINTERVAL=10 JAPANESEMESSAGE=0 RECOMMENDEDACTION=0 SERVICESTART=0 NUMBEROFBACKUP=2 \
    MAXDATSIZE=67108864 STALLERRORCOUNT=100 STALLWAITTIME=600 STALLERRORSUPPORT=0 STALLERRORREPORT=0 \
    LOGINERRORCOUNT=100 LOGINWAITTIME=600 LOGINERRORSUPPORT=0 LOGINERRORREPORT=0; do
    set_value "$params" "${kv%%=*}" "${kv#*=}"
done
for kv in LOGLEVEL=3 GENERATION=2 MAXLOGSIZE=67108864; do set_value "$logkey" "${kv%%=*}" "${kv#*=}"; done
set_value "$logkey" FILEPATH '%QmxDir%/log/qmxsmflw.log'
# Past reports look up their report table.
table=$reg/SOFTWARE/VEQ/QMXNOTIVAR/REPORTTABLE/EVENTLOG/APPLICATION/QMXCOMMONSERVICE/C0019320
mkdir -p "$table/DESTINATIONSETTING/ID_LIST/CORVANEREPORT" "$table/EVENTSETTING"
set_value "$table/EVENTSETTING" ALIVELEVEL 9

# Machine identity and credential files, as on a configured machine.
printf '#!/bin/sh\nprintf "System Information\\n\\tUUID: 4C4C4544-0042-3510-8052-B4C04F4B4E32\\n"\n' \
    > "$root/usr/sbin/dmidecode"
chmod 755 "$root/usr/sbin/dmidecode"
ln -s "$(command -v grep)" "$root/bin/grep"
"$build/tools/qmxsmctl" key generate > /dev/null
# No login try against the scripted collector (older tools lack the option).
printf 'admin\nsecret\n' | "$build/tools/qmxsmctl" credentials --no-login-check > /dev/null 2>&1 ||
    printf 'admin\nsecret\n' | "$build/tools/qmxsmctl" credentials > /dev/null

# Every entry new, a target, updated at the controller time (no past report).
now='"2024-03-01T10:00:00Z"'
[ "$clock" = live ] && now="{\"py\": \"native(__import__('time').strftime('%Y-%m-%dT%H:%M:%SZ', __import__('time').gmtime()))\"}"
cat > "$qmx/bin/qmxsmsrv_script.json" <<EOF
{"is_ip_assigned": [1],
 "get_prodgen": [{"status": 200, "value": "iLO 5"}],
 "get_datetime": [{"status": 200, "value": $now}],
 "get_iml": [{"status": 200, "value": {"py": "[entry(i, Class=0x13, Code=0x120, Severity='Critical', Created='2024-03-01T10:00:00Z', Updated='2024-03-01T10:00:00Z') for i in range(1, $count + 1)]"}}]}
EOF

now_ms() { date +%s%3N; }
cpu_us() {  # threads' run time (ns resolution) + children's (ticks), in µs
    local ns=0 t stat rest
    for t in /proc/$daemon_pid/task/*/schedstat; do
        read -r run _ < "$t" && ns=$(( ns + run ))
    done
    stat=$(cat "/proc/$daemon_pid/stat")
    rest=${stat##*) }
    set -- $rest
    echo $(( ns / 1000 + (${14} + ${15}) * 1000000 / $(getconf CLK_TCK) ))
}
waits() { grep -c ',Wait$' "$qmx/log/qmxsmflw.log" 2>/dev/null || true; }
wait_for() {  # condition command, timeout in s
    local deadline=$(( $(now_ms) + $2 * 1000 ))
    until eval "$1"; do
        [ "$(now_ms)" -lt "$deadline" ] || { echo "timed out: $1" >&2; exit 1; }
        sleep 0.005
    done
}

start=$(now_ms)
"$build/QMXsmsrv"
wait_for '[ -s "$root/var/run/QMXsmsrv.pid" ]' 10
daemon_pid=$(cat "$root/var/run/QMXsmsrv.pid")
checks() { grep -c ',Check$' "$qmx/log/qmxsmflw.log" 2>/dev/null || true; }
wait_for '[ "$(checks)" -ge 1 ]' 120
cycle_start=$(now_ms)
wait_for '[ "$(waits)" -ge 1 ]' 120
if [ "$mode" = first ]; then
    # CPU from the launch, wall of the first cycle (start-up waits excluded).
    echo "first $count $(( $(cpu_us) / 1000 )) $(( $(now_ms) - cycle_start ))"
else
    before=$(cpu_us)
    wait_for "[ \"\$(waits)\" -ge $(( cycles + 1 )) ]" $(( cycles * 15 ))
    per_cycle=$(( ($(cpu_us) - before) / cycles ))
    printf 'steady %s %d.%03d -\n' "$count" $(( per_cycle / 1000 )) $(( per_cycle % 1000 ))
fi
metrics=$root/var/lib/prometheus/node-exporter/qmxsmsrv.prom
if [ -f "$metrics" ]; then
    awk -F'[" ]' '/^qmxsmsrv_last_cycle_cpu_seconds\{/ { printf "%s%s=%.3f", sep, $2, $4 * 1000; sep = " " }
        END { if (sep) print "" }' "$metrics" | sed 's/^/  parts ms: /'
fi
kill -TERM "$daemon_pid"
wait_for '! kill -0 "$daemon_pid" 2>/dev/null' 10
daemon_pid=
