#!/bin/bash
# Runs at boot inside the container that scripts/systemd-live.sh starts
# (unit qmxlive.service, output in /qmxlive/check.log): installs the package
# and checks the service under this systemd. Lines start with PASS, FAIL or
# FIGURE (a measured time). Every wait is bounded; the machine is powered
# off at the end whatever happened.
set -u
q=/opt/veq/halvorn
unit=QMXsmsrv.service
failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
figure() { echo "FIGURE: $*"; }
finish() {
  echo "checks inside the container: $failures failed"
  touch /qmxlive/done
  systemctl start --no-block poweroff.target
}
trap finish EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
prop() { systemctl show --value -p "$1" "$unit"; }
wait_for() {  # seconds command...: true once the command is, polled every 50 ms
  local tries=$(( $1 * 20 )) i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
is_active() { [ "$(prop ActiveState)" = active ]; }
is_inactive() { [ "$(prop ActiveState)" = inactive ]; }
status_has() { prop StatusText | grep -qi -- "$1"; }
status_is_not() { [ "$(prop StatusText)" != "$1" ]; }
show_journal() { journalctl -q -u "$unit" --no-pager -n "${1:-15}" | sed 's/^/   journal: /'; }

# The package, with its dependencies already in the root.
if ! dpkg -i /qmxlive/qmxsmsrv.deb >/qmxlive/dpkg.log 2>&1; then
  cat /qmxlive/dpkg.log
  fail "dpkg -i of the package"
  exit 1
fi
pass "dpkg -i installed $(dpkg-query -W -f='${Package} ${Version}' qmxsmsrv)"
[ "$(systemctl is-enabled "$unit" 2>/dev/null)" = disabled ] || fail "the installation enabled the unit"

# A machine without DMI tables (a virtual machine's container): a stand-in
# gives the identity the credential files are bound to.
if ! dmidecode -s system-uuid >/dev/null 2>&1; then
  printf '#!/bin/sh\nprintf "System Information\\n\\tUUID: 4C4C4544-0051-3510-8052-B2C04F4E3632\\n"\n' >/usr/sbin/dmidecode
  echo "   no DMI tables here: dmidecode stand-in"
fi
printf 'operator\nlive-secret\n' | "$q/bin/qmxsmctl" credentials --no-login-check >/qmxlive/credentials.log 2>&1 ||
  { cat /qmxlive/credentials.log; fail "qmxsmctl credentials"; }

# The agent's core service: a running process named by its pid file.
# (systemd-run would need the D-Bus daemon, which this root does without.)
printf '[Service]\nExecStart=/bin/sleep infinity\nExecStartPost=/bin/sh -c "echo $MAINPID >/run/VAVuverazud.pid"\n' \
  >/run/systemd/system/VAVuverazud.service
systemctl daemon-reload
systemctl start VAVuverazud.service
wait_for 5 test -s /run/VAVuverazud.pid || fail "the core service stand-in did not start"

# The collector module the daemon imports, in place of the shipped one (a
# site's own module there is the one called): an empty log from a controller
# whose clock runs; in mode "hang" (/run/qmxlive.mode) get_iml never returns.
# Its first call tries writes from inside the daemon's sandbox.
cat >"$q/bin/qmxsmsrv.py" <<'PY'
import errno, os, time

def _probe(path):
    try:
        with open(path, 'w') as f:
            f.write('x')
        os.unlink(path)
        return 'written'
    except Exception as e:
        return 'refused(%s)' % errno.errorcode.get(getattr(e, 'errno', None), type(e).__name__)

def _read(path):
    try:
        with open(path, 'rb') as f:
            f.read(1)
        return 'read'
    except Exception as e:
        return 'refused(%s)' % errno.errorcode.get(getattr(e, 'errno', None), type(e).__name__)

def _shipped():
    # The shipped package and TLS under this unit's memory and /proc limits.
    try:
        import ssl, hashlib, json, qmxredfish
        ssl.create_default_context().load_default_certs()
        hashlib.sha256(b'x').hexdigest()
        return 'imported'
    except Exception as e:
        return 'failed(%s: %s)' % (type(e).__name__, e)

def _mode():
    try:
        with open('/run/qmxlive.mode') as f:
            return f.read().strip()
    except Exception:
        return 'ok'

def is_ip_assigned():
    return 1

def get_prodgen(user, password, source):
    return (200, 'iLO 5')

def get_datetime(user, password, generation):
    return (200, time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()))

def get_iml(user, password, generation):
    if not os.path.exists('/opt/veq/halvorn/log/qmxlive.sandbox'):
        with open('/opt/veq/halvorn/log/qmxlive.sandbox', 'w') as f:
            for path in ('/etc/qmxlive-probe', '/usr/qmxlive-probe', '/var/qmxlive-probe',
                         '/root/qmxlive-probe', '/opt/veq/halvorn/log/qmxlive-probe'):
                f.write('%s %s\n' % (path, _probe(path)))
            for path in ('/opt/veq/halvorn/etc/credential.key', '/etc/.VEQiLO0', '/dev/mem'):
                f.write('%s %s\n' % (path, _read(path)))
            f.write('uid %d gid %d\n' % (os.getuid(), os.getgid()))
            f.write('shipped collector %s\n' % _shipped())
    with open('/opt/veq/halvorn/log/qmxlive.calls', 'a') as f:
        f.write('get_iml\n')
    if _mode() == 'hang':
        open('/opt/veq/halvorn/log/qmxlive.hanging', 'w').close()
        while True:
            time.sleep(1)
    return (200, [])
PY
rm -f /run/qmxlive.* $q/log/qmxlive.*

# The unit wants network-online.target; with only loopback here, networkd's
# wait for a network would hold its start for two minutes.
systemctl mask --runtime --quiet systemd-networkd-wait-online.service

# READY: `systemctl start` returns once the daemon said READY=1.
begin=$(now_ms)
if timeout 20 systemctl start "$unit"; then
  figure "start: systemctl start returned after $(( $(now_ms) - begin )) ms"
else
  fail "systemctl start (exit $?)"
  systemctl status --no-pager "$unit" | sed 's/^/   /'
  systemctl list-jobs --no-pager | sed 's/^/   job: /'
  show_journal 30
  exit 1
fi
is_active && pass "READY: the unit is active ($(prop SubState))" || fail "the unit is $(prop ActiveState) after start"
exec_us=$(prop ExecMainStartTimestampMonotonic)
ready_us=$(prop ActiveEnterTimestampMonotonic)
figure "READY latency: $(( (ready_us - exec_us) / 1000 )) ms after exec"

# STATUS: the start's line, then that of the last cycle, shown by
# systemctl status.
wait_for 20 test -s /opt/veq/halvorn/log/qmxlive.calls || fail "no get_iml call within 20 s"
cycle_status() { status_has cycle && ! status_has 'first cycle running'; }
wait_for 10 cycle_status || fail "STATUS tells no finished cycle: \"$(prop StatusText)\""
text=$(prop StatusText)
if [ -n "$text" ] && systemctl status --no-pager "$unit" 2>/dev/null | grep -qF "Status: \"$text\""; then
  pass "STATUS in systemctl status: \"$text\""
else
  fail "no STATUS line in systemctl status (StatusText '$text')"
  systemctl status --no-pager "$unit" | sed 's/^/   /'
fi

# The sandbox, seen from the daemon's own process.
if wait_for 5 test -s /opt/veq/halvorn/log/qmxlive.sandbox; then
  sed 's/^/   from the daemon: /' /opt/veq/halvorn/log/qmxlive.sandbox
  for path in /etc /usr /var /root; do
    grep -q "^$path/qmxlive-probe refused" /opt/veq/halvorn/log/qmxlive.sandbox || fail "sandbox: a write to $path was not refused"
  done
  grep -q "^$q/log/qmxlive-probe written" /opt/veq/halvorn/log/qmxlive.sandbox || fail "sandbox: no write to its own log directory"
  [ ! -e /etc/qmxlive-probe ] && [ ! -e /usr/qmxlive-probe ] || fail "sandbox: a probe file reached the system"
  pass "sandbox: writes outside ReadWritePaths refused, its own tree writable"
  for path in $q/etc/credential.key /etc/.VEQiLO0 /dev/mem; do
    grep -q "^$path refused" $q/log/qmxlive.sandbox || fail "the collector could read $path"
  done
  grep -q "^shipped collector imported" $q/log/qmxlive.sandbox &&
    pass "the shipped collector and TLS load under the unit's limits" ||
    fail "$(grep '^shipped' $q/log/qmxlive.sandbox)"
  grep -q "^uid $(id -u qmxsmsrv) gid $(id -g qmxsmsrv)\$" $q/log/qmxlive.sandbox &&
    pass "the collector runs as qmxsmsrv and reads neither the key file, the credential files nor /dev/mem" ||
    fail "the collector's identity: $(grep '^uid' $q/log/qmxlive.sandbox)"
else
  fail "the collector wrote no sandbox probe"
fi

# Ids and capabilities of every thread, and of the part that kept root.
ids_of() { grep -E '^(Uid|Gid|Groups|CapEff|CapPrm|NoNewPrivs):' "$1" | tr -s '\t ' ' ' | paste -sd' ' | tr -s ' '; }
child_named() {  # parent name: the child's pid
  local st
  for st in /proc/[0-9]*/stat; do
    read -r -a f <"$st" 2>/dev/null || continue
    [ "${f[1]}" = "($2)" ] && [ "${f[3]}" = "$1" ] && { echo "${f[0]}"; return; }
  done
}
pid=$(prop MainPID)
u=$(id -u qmxsmsrv) g=$(id -g qmxsmsrv)
want="Uid: $u $u $u $u Gid: $g $g $g $g Groups: CapPrm: 0000000000000000 CapEff: 0000000000000000 NoNewPrivs: 1"
bad=0
for task in /proc/"$pid"/task/*; do
  got=$(ids_of "$task/status")
  [ "$got" = "$want" ] || { bad=1; fail "thread ${task##*/}: $got"; }
done
[ "$bad" = 0 ] && pass "every thread of $pid: qmxsmsrv ($u:$g), no groups, no capabilities, no_new_privs"
part=$(child_named "$pid" QMXsmsrv-priv)
if [ -n "$part" ]; then
  got=$(ids_of "/proc/$part/status")
  case $got in
    "Uid: 0 0 0 0 Gid: 0 0 0 0 Groups: CapPrm: 0000000000000000 CapEff: 0000000000000000 NoNewPrivs: 1")
      pass "the privileged part $part: uid 0 without capabilities" ;;
    *) fail "the privileged part $part: $got" ;;
  esac
else
  fail "no privileged part below $pid"
fi
grep -E '^Cap(Bnd|Amb):' /proc/"$pid"/status | sed 's/^/   main /'

# Reload: a good definition file, then a bad one (the old targets stay).
pid=$(prop MainPID)
conf=$q/data/qmxsmsrv.conf
cp "$conf" /run/qmxlive.conf.good
printf '[0x000A0006]\n' >>"$conf"
before=$(prop StatusText)
begin=$(now_ms)
systemctl reload "$unit" || fail "systemctl reload (good file) failed"
if wait_for 10 status_is_not "$before" && status_has reload && ! status_has 'not\|fail\|invalid'; then
  figure "reload (good file): STATUS says so $(( $(now_ms) - begin )) ms after systemctl reload"
  pass "reload with a good definition file: \"$(prop StatusText)\""
else
  fail "reload with a good file: STATUS is \"$(prop StatusText)\""
fi
printf '[0x00130120\nnot a section\n' >"$conf"
before=$(prop StatusText)
begin=$(now_ms)
systemctl reload "$unit" || fail "systemctl reload (bad file) failed"
if wait_for 10 status_is_not "$before" && status_has qmxsmsrv.conf; then
  figure "reload (bad file): STATUS says so $(( $(now_ms) - begin )) ms after systemctl reload"
  pass "reload with a bad definition file: \"$(prop StatusText)\""
else
  fail "reload with a bad file: STATUS is \"$(prop StatusText)\""
fi
sleep 0.5
is_active && [ "$(prop MainPID)" = "$pid" ] || fail "the reloads did not keep the daemon running (pid $pid, now $(prop MainPID), $(prop ActiveState))"
cp /run/qmxlive.conf.good "$conf"

# Watchdog: a short period; a stopped daemon is killed and restarted.
mkdir -p "/run/systemd/system/$unit.d"
printf '[Service]\nWatchdogSec=4s\nTimeoutAbortSec=5s\nRestartSec=1s\n' >"/run/systemd/system/$unit.d/live-watchdog.conf"
systemctl daemon-reload
timeout 60 systemctl restart "$unit" || fail "restart with the short watchdog"
pid=$(prop MainPID)
restarts=$(prop NRestarts)
sleep 6  # longer than a period: the daemon pings while it waits
is_active && [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] ||
  fail "the daemon did not live through a watchdog period ($(prop ActiveState), $(prop Result), pid $(prop MainPID))"
begin=$(now_ms)
kill -STOP "$pid"
restarted() { is_active && [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop MainPID)" != "$pid" ]; }
if wait_for 30 restarted; then
  figure "watchdog: stopped daemon running again after $(( $(now_ms) - begin )) ms (WatchdogSec=4s, RestartSec=1s)"
  if journalctl -q -u "$unit" --no-pager | grep -q 'Watchdog timeout'; then
    pass "watchdog: the stopped daemon was killed and restarted (pid $pid -> $(prop MainPID))"
  else
    fail "restarted, but the journal names no watchdog timeout"
  fi
else
  fail "watchdog: no restart within 30 s ($(prop ActiveState), $(prop Result), NRestarts $(prop NRestarts))"
  kill -CONT "$pid" 2>/dev/null
fi
rm -rf "/run/systemd/system/$unit.d"
systemctl daemon-reload

# Stop while get_iml hangs.
echo hang >/run/qmxlive.mode
rm -f /opt/veq/halvorn/log/qmxlive.hanging
timeout 60 systemctl restart "$unit" || fail "restart for the hanging collector"
if wait_for 30 test -e /opt/veq/halvorn/log/qmxlive.hanging; then
  sleep 0.5
  begin=$(now_ms)
  timeout 60 systemctl stop "$unit" || fail "systemctl stop"
  took=$(( $(now_ms) - begin ))
  figure "stop while get_iml hangs: $took ms"
  left=$(cat "/sys/fs/cgroup/system.slice/$unit/cgroup.procs" 2>/dev/null || true)
  if is_inactive && [ "$(prop Result)" = success ] && [ -z "$left" ] && [ "$took" -lt 5000 ]; then
    pass "stop while a collector call hangs: inactive, result success, no process left"
  else
    fail "stop while get_iml hangs: $(prop ActiveState), result $(prop Result), $took ms, processes: $left"
  fi
else
  fail "the hanging get_iml was never called"
fi
rm -f /run/qmxlive.mode
show_journal 12

# Purge: the service user's files go, the system user stays.
rm -f $q/log/qmxlive.*
owned=$(find / -xdev -user qmxsmsrv 2>/dev/null | wc -l)
[ "$owned" -gt 0 ] || fail "before the purge no file is qmxsmsrv's: the daemon's start gave it nothing"
if dpkg --purge qmxsmsrv >/qmxlive/purge.log 2>&1; then
  getent passwd qmxsmsrv >/dev/null && pass "purge keeps the system user qmxsmsrv" || fail "purge removed the user"
  left=$(find / -xdev -user qmxsmsrv 2>/dev/null | head -5)
  [ -z "$left" ] && pass "purge leaves none of the $owned files of qmxsmsrv" || fail "files of qmxsmsrv after purge: $left"
else
  cat /qmxlive/purge.log
  fail "dpkg --purge"
fi
