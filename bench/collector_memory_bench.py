# -*- coding: utf-8 -*-
"""The collector's memory and first read at large log sizes.

  python3 bench/collector_memory_bench.py [--collector DIR] [--python PATH]
        [--entries 10000,100000] [--page-size 50] [--time-limit 55]

For each number of entries, starts the controller simulator (no latency)
with that many generated entries, then, in a child process with the
interpreter --python, calls get_iml of the collector in DIR (collector/ of
this tree, or of an older checkout) as the daemon would, until it answers
200 or a call fails for the second time.  Printed per size: calls, their
statuses, wall time, the child's resident memory (VmRSS) before the first
call and after the last, its peak (VmHWM), a quiet call's wall time, CPU
time (the second of two) and the RSS after it (get_iml_changes, as the daemon calls it in its
steady state), and the size of the files the collector keeps in its log
folder, then the bytes that a cycle with one new entry writes to them (a
file replaced counts whole, a journal by what it grew) and that cycle's CPU
time; then a restart: a new child that loads those files and answers a
quiet call (its CPU, RSS and peak)."""

from __future__ import division, print_function

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def memory():
    """(VmRSS, VmHWM) in KiB of this process."""
    values = {}
    with open('/proc/self/status') as handle:
        for line in handle:
            name, _, rest = line.partition(':')
            if name in ('VmRSS', 'VmHWM'):
                values[name] = int(rest.split()[0])
    return values.get('VmRSS', 0), values.get('VmHWM', 0)


def cpu_time():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def checked(qmxsmsrv, user, password, items):
    """The daemon's checked time and entry: the controller's time now, the
    newest entry."""
    status, now = qmxsmsrv.get_datetime(user, password, 5)
    number = items[-1]['EventNumber'] if items else 0
    return (now[:10] + ' ' + now[11:19]) if status == 200 else '', number


def quiet_call(qmxsmsrv, user, password, last):
    began, cpu = time.time(), cpu_time()
    time_text, number = checked(qmxsmsrv, user, password, last)
    status, items = qmxsmsrv.get_iml_changes(user, password, 5, time_text, number)
    return status, items, time.time() - began, cpu_time() - cpu


def restarted(collector_dir, user, password):
    sys.path.insert(0, collector_dir)
    import qmxsmsrv
    last = json.loads(sys.stdin.readline())
    status, _items, wall, cpu = quiet_call(qmxsmsrv, user, password, last)
    rss, peak = memory()
    print(json.dumps({'status': status, 'wall': wall, 'cpu': cpu, 'rss': rss, 'peak': peak}))
    qmxsmsrv.close_session()


def child(collector_dir, user, password):
    sys.path.insert(0, collector_dir)
    import qmxsmsrv
    before = memory()[0]
    statuses, failures, started = [], 0, time.time()
    while len(statuses) < 200:
        status, items = qmxsmsrv.get_iml(user, password, 5)
        statuses.append(status)
        if status == 200:
            break
        if status != 202:
            failures += 1
            if failures >= 2:
                break
    wall = time.time() - started
    count = len(items)
    last = items[-1:]
    del items
    read = memory()[0]
    for _second in range(2):  # the second: what each later quiet cycle costs
        quiet_status, _items, quiet, quiet_cpu = quiet_call(qmxsmsrv, user, password, last)
        del _items
    rss, peak = memory()
    print(json.dumps({'statuses': statuses, 'wall': wall, 'items': count, 'before': before,
                      'read': read, 'rss': rss, 'peak': peak, 'quiet': quiet,
                      'quiet_status': quiet_status, 'quiet_cpu': quiet_cpu,
                      'error': str(qmxsmsrv.last_error())[:200]}))
    sys.stdout.flush()
    sys.stdin.readline()  # one entry added meanwhile
    folder = os.path.join(os.environ['QMXSMSRV_ROOT'], 'opt', 'veq', 'halvorn', 'log')
    files = file_stats(folder)
    status, items, _wall, cpu = quiet_call(qmxsmsrv, user, password, last)
    written = 0
    for name, (inode, size) in file_stats(folder).items():
        old = files.get(name)
        written += size if old is None or old[0] != inode else max(0, size - old[1])
    print(json.dumps({'status': status, 'items': len(items), 'written': written, 'cpu': cpu,
                      'last': items[-1:]}))
    qmxsmsrv.close_session()


def file_stats(folder):
    """name -> (inode, size) of the collector's files."""
    stats = {}
    for name in os.listdir(folder):
        if name.startswith('qmxsmsrv-collector'):
            stat = os.stat(os.path.join(folder, name))
            stats[name] = (stat.st_ino, stat.st_size)
    return stats


def run(args, count):
    sys.path.insert(0, os.path.join(SOURCE, 'tests', 'redfish'))
    import simfixture
    sim = simfixture.Simulator('--entries', str(count), '--config',
                               json.dumps({'page_size': args.page_size}))
    root = tempfile.mkdtemp(prefix='qmxmembench-')
    try:
        etc = os.path.join(root, 'opt', 'veq', 'halvorn', 'etc')
        log = os.path.join(root, 'opt', 'veq', 'halvorn', 'log')
        os.makedirs(etc)
        os.makedirs(log)
        with open(os.path.join(etc, 'qmxsmsrv-collector.conf'), 'w') as handle:
            handle.write('[collector]\nbase_url = %s\nca_file = %s\noem_namespace = Veq\n'
                         'time_limit = %g\nmessage_map =\n' % (sim.url, sim.ca, args.time_limit))
        process = subprocess.Popen(
            [args.python, os.path.abspath(__file__), '--child', args.collector,
             simfixture.USER, simfixture.PASSWORD], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=dict(os.environ, QMXSMSRV_ROOT=root),
            universal_newlines=True)
        result = json.loads(process.stdout.readline())
        sim.hook('add', {'Message': 'one more'})
        process.stdin.write('go\n')
        process.stdin.flush()
        added = json.loads(process.stdout.readline())
        process.wait()
        process = subprocess.Popen(
            [args.python, os.path.abspath(__file__), '--restart', args.collector,
             simfixture.USER, simfixture.PASSWORD], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=dict(os.environ, QMXSMSRV_ROOT=root),
            universal_newlines=True)
        again = json.loads(process.communicate(json.dumps(added['last']) + '\n')[0])
        files = dict((name, os.path.getsize(os.path.join(log, name)))
                     for name in sorted(os.listdir(log)) if name.startswith('qmxsmsrv-collector'))
        statuses = result['statuses']
        print('%7d entries: %d calls (%s), %.1f s, %d items; RSS %.1f -> %.1f MiB after the '
              'read, %.1f MiB after a quiet call, peak %.1f MiB; quiet call %.3f s, CPU %.1f ms '
              '(%s); one new entry: %d bytes written, CPU %.1f ms (%s, %d items); restart: '
              'quiet call CPU %.0f ms (%s), RSS %.1f MiB, peak %.1f MiB; files %s%s'
              % (count, len(statuses), ','.join(str(s) for s in sorted(set(statuses))),
                 result['wall'], result['items'], result['before'] / 1024.0,
                 result['read'] / 1024.0, result['rss'] / 1024.0, result['peak'] / 1024.0,
                 result['quiet'], result['quiet_cpu'] * 1000, result['quiet_status'],
                 added['written'], added['cpu'] * 1000, added['status'], added['items'],
                 again['cpu'] * 1000, again['status'], again['rss'] / 1024.0,
                 again['peak'] / 1024.0,
                 ', '.join('%s %.1f MiB' % (name[len('qmxsmsrv-collector'):], size / 1048576.0)
                           for name, size in files.items()) or 'none',
                 '' if statuses[-1] == 200 else '; last error: ' + result['error']))
        sys.stdout.flush()
    finally:
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ('--child', '--restart'):
        (child if sys.argv[1] == '--child' else restarted)(*sys.argv[2:5])
        return
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--collector', default=os.path.join(SOURCE, 'collector'))
    parser.add_argument('--python', default=sys.executable)
    parser.add_argument('--entries', default='10000,100000')
    parser.add_argument('--page-size', type=int, default=50)
    parser.add_argument('--time-limit', type=float, default=55)
    args = parser.parse_args()
    for count in [int(value) for value in args.entries.split(',')]:
        run(args, count)


if __name__ == '__main__':
    main()
