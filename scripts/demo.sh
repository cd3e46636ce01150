#!/usr/bin/env bash
# Demo: installs the daemon into a sandbox root, starts the simulated
# management controller with a realistic event log, writes the key file and
# the credentials with the operator's tool, starts the daemon as a SysV init
# script would, adds a new event and resolves an old one while it runs, shows
# every report as it arrives and the metrics node_exporter would serve, and
# stops everything cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/deps.sh demo

build=build/demo
echo "== building (Release, no tests) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

root=$(mktemp -d /tmp/qmxdemo.XXXXXX)
sim_pid=""; daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== installing into the sandbox root $root"
# The daemon gives up root for its service user, which must reach the root.
chmod 755 "$root"
getent passwd qmxsmsrv >/dev/null ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin qmxsmsrv
DESTDIR=$root cmake --install "$build" >/dev/null
export QMXSMSRV_ROOT=$root
qmx=$root/opt/veq/halvorn
reg=$qmx/registry/HKEY_LOCAL_MACHINE
params=$reg/SYSTEM/CURRENTCONTROLSET/SERVICES/QMXSYSTEMMANAGEMENTSERVICE/PARAMETERS

# The agent's core service counts as active while this shell runs.
mkdir -p "$root/run" "$root/var/run" "$root/usr/sbin" "$root/bin"
echo $$ > "$root/run/VAVuverazud.pid"
# The machine identity the credential key is bound to.
cat > "$root/usr/sbin/dmidecode" <<'SH'
#!/bin/sh
printf 'System Information\n\tUUID: 4C4C4544-0051-3510-8052-B2C04F4E3632\n'
SH
chmod 755 "$root/usr/sbin/dmidecode"
ln -sf /bin/grep "$root/bin/grep"

# Settings: a 10-second cycle, English messages with the recommended action.
printf 10 > "$params/V_MONITORINTERVAL"
printf 0 > "$params/V_JAPANESEMESSAGE"
printf 1 > "$params/V_RECOMMENDEDACTION"
printf 2 > "$params/V_NUMBEROFBACKUP"
printf 65536 > "$params/V_MAXDATSIZE"
for v in STALLERRORCOUNT:3 STALLWAITTIME:60 STALLERRORSUPPORT:1 LOGINERRORCOUNT:3 LOGINWAITTIME:60 LOGINERRORSUPPORT:1; do
  printf "${v#*:}" > "$params/V_${v%%:*}"
done
logkey=$reg/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV
printf 3 > "$logkey/V_LOGLEVEL"; printf 2 > "$logkey/V_GENERATION"; printf 524288 > "$logkey/V_MAXLOGSIZE"
printf '%%QmxDir%%/log/qmxsmflw.log' > "$logkey/V_FILEPATH"

# The metrics file node_exporter's textfile collector would serve, in the
# sandbox's copy of its directory (a setting's path is taken as it is).
metrics=$root/var/lib/prometheus/node-exporter
mkdir -p "$metrics"
printf '%s' "$metrics" > "$params/V_METRICSDIRECTORY"

# Target events: fans, power, memory, temperature, network, storage.
cat > "$qmx/data/qmxsmsrv.conf" <<'CONF'
# fan failure, power supply lost input, memory errors, temperature
[0x00130120]
[0x00070002]
[0x000C0031]
[0x000D0010]
# network link down, drive predictive failure, storage controller errors
[0x000A0006]
[0x00700004]
[0x00700001]
CONF

echo "== starting the simulated management controller"
printf 'operator\ndemo-secret\n' > "$root/sim-auth"; chmod 600 "$root/sim-auth"
python3 "$repo/simulator/bmcsim.py" --auth-file "$root/sim-auth" --port 0 --demo-seed \
  --ready-file "$root/sim-ready.json" >"$root/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$root/sim-ready.json" ] && break; sleep 0.1; done
[ -s "$root/sim-ready.json" ] || { cat "$root/sim.out"; echo "simulator did not start"; exit 1; }
url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$root/sim-ready.json")
# The daemon reads it as its service user: a copy beside the collector's settings.
ca=$qmx/etc/controller-ca.pem
cp "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$root/sim-ready.json")" "$ca"
chmod 644 "$ca"
control=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["control"])' "$root/sim-ready.json")
cat > "$qmx/etc/qmxsmsrv-collector.conf" <<CONF
[collector]
base_url = $url
verify_certificate = yes
ca_file = $ca
timeout = 10
oem_namespace = Veq
CONF
echo "   controller at $url"

echo "== key file and credentials (qmxsmctl, password from standard input)"
"$qmx/bin/qmxsmctl" key generate
printf 'operator\ndemo-secret\n' | "$qmx/bin/qmxsmctl" credentials
ls -l "$root/etc/.VEQiLO0" "$root/etc/.VEQiLO1" | awk '{print "   " $1, $NF}'

show_reports() {  # prints indications.log lines from line $1 on
  python3 - "$qmx/log/indications.log" "$1" <<'PY'
import json, sys
path, start = sys.argv[1], int(sys.argv[2])
try:
    lines = open(path, encoding='utf-8').read().splitlines()
except OSError:
    lines = []
kinds = {1: 'error', 2: 'warning', 4: 'information'}
for line in lines[start:]:
    r = json.loads(line)
    text = next((s for s in r['strings'] if s), '').rstrip('\n')
    sys.stderr.write('  >> report %s (%s) from %s\n' % (r['event_id'], kinds.get(r['event_type'], r['event_type']), r['source']))
    for part in text.split('\n'):
        sys.stderr.write('       ' + part + '\n')
print(len(lines))
PY
}
seen=0
report_count() { [ -f "$qmx/log/indications.log" ] && wc -l < "$qmx/log/indications.log" || echo 0; }
wait_reports() {  # waits up to $1 seconds for more than $seen reports
  for _ in $(seq $(( $1 * 10 ))); do [ "$(report_count)" -gt "$seen" ] && break; sleep 0.1; done
  sleep 1
  seen=$(show_reports "$seen")
}

echo "== starting QMXsmsrv as an init script would ($qmx/bin/QMXsmsrv)"
start_time=$(date +%s)
"$qmx/bin/QMXsmsrv"; echo "   launcher exit status: $? (it returns once the service runs)"
for _ in $(seq 50); do [ -s "$root/var/run/QMXsmsrv.pid" ] && break; sleep 0.1; done
daemon_pid=$(cat "$root/var/run/QMXsmsrv.pid")
echo "   daemon pid $daemon_pid"

# First cycle after installation: every entry is recorded, older ones are
# not reported.
for _ in $(seq 100); do grep -q ',Wait$' "$qmx/log/qmxsmflw.log" 2>/dev/null && break; sleep 0.1; done
first_recorded=$(wc -l < "$qmx/log/qmxsmsel.log")
echo "== first cycle: $first_recorded entries recorded in the detection log; older entries are not reported"
seen=$(report_count)

echo "== the controller logs a new fan failure and resolves an old power-supply event"
python3 - "$control" "$ca" "$url" <<'PY'
import base64, json, ssl, sys, urllib.request
control, ca, url = sys.argv[1:4]
ctx = ssl.create_default_context(cafile=ca)
auth = 'Basic ' + base64.b64encode(b'operator:demo-secret').decode()
def post(action, body):
    req = urllib.request.Request(control + '/' + action, data=json.dumps(body).encode(),
                                 headers={'Content-Type': 'application/json'}, method='POST')
    return json.load(urllib.request.urlopen(req, context=ctx, timeout=10))
entries, page = [], '/redfish/v1/Systems/1/LogServices/IML/Entries'
while page:
    req = urllib.request.Request(url + page, headers={'Authorization': auth})
    doc = json.load(urllib.request.urlopen(req, context=ctx, timeout=10))
    entries += doc.get('Members', [])
    page = doc.get('Members@odata.nextLink')
old = next((e for e in entries if str(e.get('MessageId', '')).upper().startswith('0X87')
            and not e.get('Resolved')), None)
post('add', {'Severity': 'Critical', 'Message': 'System fan 3 failure: fan stopped.',
             'Resolution': 'Replace fan 3.', 'Oem': {'Veq': {'Class': 0x13, 'Code': 0x0120}}})
if old:
    post('update', {'Id': old['Id'], 'Resolved': True})
    print('   entry %s (%s) marked resolved' % (old['Id'], old.get('Message')))
PY
echo "== waiting for the next cycle (10 s interval)"
wait_reports 25

echo "== what the operator sees: qmxsmctl status"
"$qmx/bin/qmxsmctl" status --count 3 | sed 's/^/   /'

echo "== what node_exporter would serve: $metrics/qmxsmsrv.prom (samples; # HELP and # TYPE lines left out)"
if [ -s "$metrics/qmxsmsrv.prom" ]; then
  grep -v '^#' "$metrics/qmxsmsrv.prom" | sed 's/^/   /'
  if command -v promtool >/dev/null 2>&1; then
    lint=$(promtool check metrics < "$metrics/qmxsmsrv.prom" 2>&1 | tr '\n' ' ' | sed 's/ *$//')
    echo "   promtool check metrics: ${lint:-clean}"
  fi
else
  echo "   no metrics file (see qmxsmctl status)"
fi

echo "== stopping QMXsmsrv (SIGTERM)"
stop_begin=$(date +%s%N)
# A zombie has ended: its reaper (init here) may take a while to collect it.
running() { local state; state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]; }
kill -TERM "$daemon_pid"
for _ in $(seq 250); do running "$daemon_pid" || break; sleep 0.02; done
if running "$daemon_pid"; then echo "   daemon did not stop"; exit 1; fi
stop_ms=$(( ($(date +%s%N) - stop_begin) / 1000000 ))
daemon_pid=""
left=$(pgrep -f "$qmx/bin/QMXsmsrv" || true)

echo "== summary"
python3 - "$qmx" "$params" "$(( $(date +%s) - start_time ))" "$stop_ms" "${left:-none}" "$first_recorded" <<'PY'
import json, os, sys
qmx, params, ran, stop_ms, left, recorded = sys.argv[1:7]
def read(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            return f.read()
    except OSError:
        return ''
flow = read(qmx + '/log/qmxsmflw.log').splitlines()
cycles = sum(1 for line in flow if line.endswith(',Check'))
status = dict(line.split('=', 1) for line in read(qmx + '/log/QMXsmsrv.status').splitlines() if '=' in line)
reports = [json.loads(line) for line in read(qmx + '/log/indications.log').splitlines() if line.strip()]
kinds = {1: 'error', 2: 'warning', 4: 'information'}
def what(report):
    text = next((s for s in report['strings'] if s), '')
    for line in text.splitlines():
        if line.startswith('Description : '):
            status_line = next((l for l in text.splitlines() if l.startswith('Status : ')), '')
            return '%s (%s)' % (line[len('Description : '):], status_line[len('Status : '):] or '?')
    return text.splitlines()[0] if text else '(no text)'
failing = status.get('failing', 'unknown')
print('   The daemon ran %s s and completed %d monitoring cycles; %s.' % (
    ran, cycles, 'the last one succeeded, no failure in progress'
    if failing == 'none' and status.get('result') == '200'
    else 'failing: %s, %s (see qmxsmctl status)' % (failing, status.get('error', '?'))))
print('   Its first cycle recorded the %s entries already in the controller log without' % recorded)
print('   reporting them; afterwards it reported %d change%s:' % (len(reports), '' if len(reports) == 1 else 's'))
for r in reports:
    print('     - %s, %s report %s: %s' % (r['time'], kinds.get(r['event_type'], r['event_type']),
                                        r['event_id'], what(r)))
number = read(params + '/V_READEVENTNUMBER').strip() or '?'
checked = read(params + '/V_CHECKEDTIME').strip() or '?'
print('   It remembers entry %s and controller time %s for its next start, so nothing' % (number, checked))
print('   is reported twice.')
print('   It stopped %s ms after SIGTERM; processes left behind: %s.' % (stop_ms, left))
PY
echo "== done; the sandbox root stays at $root (logs in $qmx/log)"
