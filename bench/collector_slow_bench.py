# -*- coding: utf-8 -*-
"""Requests, bytes and wall time of the collector against a slow controller.

  python3 bench/collector_slow_bench.py [--collector DIR] [--python PATH]
        [--entries 1000,4000,10000] [--orders oldest,newest] [--latency 0.25]
        [--page-size 50] [--quiet 20] [--new 100] [--first-calls 10]
        [--first-wall 300] [--time-limit 30] [--maker plain|D] [--storm K]

For each number of entries and each order, starts the controller simulator
(system Python 3) with that many generated entries, pages of --page-size
entries and --latency seconds added to every request, then drives the
collector found in DIR (the folder that holds the module or package
"qmxsmsrv": collector/ of this tree, or of an older checkout) in a child
process with the interpreter --python, as the daemon would call it: a
sandbox root (QMXSMSRV_ROOT) with etc/qmxsmsrv-collector.conf pointing at the
simulator, the credentials handed to each call.  Measured, with the
simulator's counters (Redfish requests, answers' body bytes):

  first start    get_iml calls back to back until one answers 200 (a new
                 collector state), at most --first-calls calls and
                 --first-wall seconds
  quiet cycle    get_datetime + get_iml with nothing new, --quiet times:
                 median and worst of each column
  restart        a new collector process on the same root: cycles until
                 get_iml answers 200, their requests and wall time
  storm          (--storm K) K entries added between the calls of the
                 first start, and before each of --quiet cycles
  +1 entry       one entry added, then one cycle
  +k entries     --new entries added, then one cycle
  old entry      the middle entry changes (Resolved with a new Modified;
                 maker D: its repair flag): cycles until get_iml shows it,
                 at most --old-cycles

Only loopback; every call is bounded by the collector's time_limit and the
child is killed when a call overruns it by 30 s.  Prints one plain table."""

from __future__ import division, print_function

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MARK = '@@bench '


def child(collector_dir):
    """Runs in the child: calls the collector as told on stdin, one JSON
    line each, and answers on stdout after MARK."""
    sys.path.insert(0, collector_dir)
    import qmxsmsrv
    first = json.loads(sys.stdin.readline())
    user, password = first['user'], first['password']
    print(MARK + json.dumps({'ready': True, 'module': getattr(qmxsmsrv, '__file__', '')}))
    sys.stdout.flush()
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        command = json.loads(line)
        call = command['call']
        if call == 'quit':
            break
        started = time.time()
        if call == 'datetime':
            status, result = qmxsmsrv.get_datetime(user, password, 5)
        else:
            status, result = qmxsmsrv.get_iml(user, password, 5)
        seconds = time.time() - started
        error = '' if status == 200 else str(qmxsmsrv.last_error())[:160]
        answer = {'status': status, 'seconds': seconds, 'error': error,
                  'items': len(result) if isinstance(result, list) else -1}
        if command.get('watch') is not None and isinstance(result, list):
            for item in result:
                fields = dict((str(k), v) for k, v in item.items())
                if fields.get('EventNumber') == command['watch']:
                    answer['watched'] = [str(fields.get('Updated')), str(fields.get('Repaired'))]
        print(MARK + json.dumps(answer))
        sys.stdout.flush()
    closer = getattr(qmxsmsrv, 'close_session', None)
    if closer is not None:
        closer()


# Parent (system Python 3 only) ----------------------------------------------

class Collector(object):
    """The collector in a child process, one call at a time."""

    def __init__(self, python, collector_dir, root, time_limit):
        import queue
        import subprocess
        import threading
        sys.path.insert(0, os.path.join(SOURCE, 'tests', 'redfish'))
        import simfixture
        environment = dict(os.environ, QMXSMSRV_ROOT=root)
        self.log = open(os.path.join(root, 'child.log'), 'w')
        self.process = subprocess.Popen(
            [python, os.path.abspath(__file__), '--child', collector_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
            universal_newlines=True, env=environment)
        self.lines = queue.Queue()
        self.deadline = time_limit + 30
        reader = threading.Thread(target=self.read)
        reader.daemon = True
        reader.start()
        self.send({'user': simfixture.USER, 'password': simfixture.PASSWORD})
        self.ready = self.answer()

    def read(self):
        for line in self.process.stdout:
            if line.startswith(MARK):
                self.lines.put(json.loads(line[len(MARK):]))
        self.lines.put(None)

    def send(self, document):
        self.process.stdin.write(json.dumps(document) + '\n')
        self.process.stdin.flush()

    def answer(self):
        import queue
        try:
            result = self.lines.get(timeout=self.deadline)
        except queue.Empty:
            result = None
        if result is None:
            self.stop()
            raise SystemExit('the collector child ended or overran its time (see child.log)')
        return result

    def call(self, name, watch=None):
        self.send({'call': name, 'watch': watch})
        return self.answer()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send({'call': 'quit'})
                self.process.stdin.close()
                self.process.wait(timeout=self.deadline)
            except Exception:  # a broken pipe or an overrun: it goes anyway
                self.process.kill()
                self.process.wait()
        self.log.close()


class Measure(object):
    """Requests and body bytes the simulator counted during one step."""

    def __init__(self, sim):
        self.sim = sim

    def __enter__(self):
        self.sim.hook('counters', {})
        self.started = time.time()
        return self

    def __exit__(self, *exc):
        counters = self.sim.state()['counters']
        self.requests, self.bytes = counters['requests'], counters['bytes_sent']
        self.wall = time.time() - self.started
        return False


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def cycle(collector, sim, watch=None):
    """One daemon cycle: (requests, bytes, seconds of both calls, statuses,
    get_iml's answer)."""
    with Measure(sim) as step:
        clock = collector.call('datetime')
        log = collector.call('iml', watch)
    return (step.requests, step.bytes, clock['seconds'] + log['seconds'],
            '%d/%d' % (clock['status'], log['status']), log)


def scenario(args, count, order, rows):
    import shutil
    import tempfile
    sys.path.insert(0, os.path.join(SOURCE, 'tests', 'redfish'))
    import simfixture
    config = {'page_size': args.page_size, 'order': order, 'latency': args.latency}
    sim = simfixture.Simulator('--entries', str(count), '--entries-maker', args.maker,
                               '--config', json.dumps(config))
    root = tempfile.mkdtemp(prefix='qmxslowbench-')
    collector = None
    try:
        etc = os.path.join(root, 'opt', 'veq', 'halvorn', 'etc')
        os.makedirs(etc)
        os.makedirs(os.path.join(root, 'opt', 'veq', 'halvorn', 'log'))
        for name in os.listdir(args.collector):
            if name.startswith('qmxsmsrv-messageid-map'):
                shutil.copy(os.path.join(args.collector, name), etc)
        with open(os.path.join(etc, 'qmxsmsrv-collector.conf'), 'w') as handle:
            handle.write('[collector]\nbase_url = %s\nca_file = %s\noem_namespace = %s\n'
                         'time_limit = %g\n'
                         % (sim.url, sim.ca, 'Dravo' if args.maker == 'D' else 'Veq',
                            args.time_limit))
        collector = Collector(args.python, args.collector, root, args.time_limit)

        def row(what, calls, requests, size, wall, note=''):
            rows.append((count, order, what, calls, requests, size / 1024.0, wall, note))
            print('  %s' % format_row(rows[-1]), file=sys.stderr)

        # First start: get_iml until the whole log is known.
        calls, requests, size, walls, status, error = 0, 0, 0, [], None, ''
        started = time.time()
        while calls < args.first_calls and time.time() - started < args.first_wall:
            with Measure(sim) as step:
                result = collector.call('iml')
            calls += 1
            requests += step.requests
            size += step.bytes
            walls.append(result['seconds'])
            status, error = result['status'], result['error']
            if status == 200:
                break
            if args.storm:
                sim.hook('seed', {'count': args.storm})
        note = 'done, %d entries' % result['items'] if status == 200 else \
            'NOT done: last status %s %s' % (status, error)
        row('first start', calls, requests, size, sum(walls),
            'worst call %.1fs (time_limit %gs); %s' % (max(walls), args.time_limit, note))
        if status != 200:
            return

        if args.storm:
            # The storm goes on: --storm new entries before each cycle.
            storm = []
            for _ in range(args.quiet):
                sim.hook('seed', {'count': args.storm})
                storm.append(cycle(collector, sim))
            row('storm cycles', args.quiet, max(q[0] for q in storm), max(q[1] for q in storm),
                max(q[2] for q in storm), 'worst of %d with %d new each, statuses %s, %d items'
                % (args.quiet, args.storm, ','.join(sorted(set(q[3] for q in storm))),
                   storm[-1][4]['items']))
        quiet = [cycle(collector, sim) for _ in range(args.quiet)]
        statuses = sorted(set(q[3] for q in quiet))
        for label, pick in (('quiet cycle median', median), ('quiet cycle worst', max)):
            row(label, args.quiet, pick([q[0] for q in quiet]), pick([q[1] for q in quiet]),
                pick([q[2] for q in quiet]), 'of %d, status %s' % (args.quiet,
                                                                  ','.join(statuses)))
        # A restart (a new process, the same root): cycles until get_iml
        # answers 200 again.
        collector.stop()
        collector = Collector(args.python, args.collector, root, args.time_limit)
        calls, requests, size, wall, statuses = 0, 0, 0, 0.0, []
        while calls < args.first_calls:
            step = cycle(collector, sim)
            calls += 1
            requests, size, wall = requests + step[0], size + step[1], wall + step[2]
            statuses.append(step[3])
            if step[3].endswith('/200'):
                break
        row('restart: until 200', calls, requests, size, wall,
            'statuses %s, %d items' % (','.join(statuses), step[4]['items']))
        for added in (1, args.new):
            for number in range(added):
                sim.hook('add', {'Message': 'Bench: new entry %d' % number,
                                 'Severity': 'Warning'})
            requests, size, wall, statuses, log = cycle(collector, sim)
            row('+%d new' % added, 1, requests, size, wall,
                'status %s, %d items' % (statuses, log['items']))

        # An old entry changes (the middle one): cycles until get_iml shows it.
        if not args.old_cycles:
            return
        middle = max(1, count // 2)
        if args.maker == 'D' and middle % 5 == 0:  # generated as repaired already
            middle += 1
        before = cycle(collector, sim, middle)[4].get('watched')
        if args.maker == 'D':
            sim.hook('repair', {'Id': str(middle), 'Repaired': True})
        else:
            sim.hook('update', {'Id': str(middle), 'Resolved': True})
        totals, worst, seen = [0, 0, 0.0], 0.0, None
        for number in range(1, args.old_cycles + 1):
            requests, size, wall, statuses, log = cycle(collector, sim, middle)
            totals = [totals[0] + requests, totals[1] + size, totals[2] + wall]
            worst = max(worst, wall)
            if log.get('watched') not in (None, before):
                seen = number
                break
        row('old entry %d changed' % middle, number, totals[0], totals[1], totals[2],
            ('shown after %d cycles (%d x the interval in the daemon)' % (seen, seen)
             if seen else 'NOT shown within %d cycles' % args.old_cycles) +
            '; worst cycle %.1fs' % worst)
    finally:
        if collector is not None:
            collector.stop()
        left = sim.state()['active_sessions']
        if left:
            print('  sessions left on the simulator: %d' % left, file=sys.stderr)
        sim.stop()
        shutil.rmtree(root, ignore_errors=True)


def format_row(row):
    count, order, what, calls, requests, kib, wall, note = row
    return '%7d  %-6s  %-25s %5s %8d %9.1f %8.2f  %s' % (count, order, what, calls, requests,
                                                         kib, wall, note)


def main():
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--collector', default=os.path.join(SOURCE, 'collector'),
                        help='folder holding the collector (module or package qmxsmsrv)')
    parser.add_argument('--python', default=sys.executable,
                        help='interpreter that runs the collector')
    parser.add_argument('--entries', default='1000,4000,10000')
    parser.add_argument('--orders', default='oldest,newest')
    parser.add_argument('--latency', type=float, default=0.25,
                        help='seconds the simulator adds to every request')
    parser.add_argument('--page-size', type=int, default=50)
    parser.add_argument('--quiet', type=int, default=20, help='quiet cycles measured')
    parser.add_argument('--new', type=int, default=100, help='k of the +k new entries step')
    parser.add_argument('--old-cycles', type=int, default=60,
                        help='cycles at most waiting for an old entry\'s change (0: skip)')
    parser.add_argument('--first-calls', type=int, default=10,
                        help='get_iml calls at most for the first start')
    parser.add_argument('--first-wall', type=float, default=300,
                        help='seconds at most for the first start (checked between calls)')
    parser.add_argument('--time-limit', type=float, default=30,
                        help="the collector's time_limit setting")
    parser.add_argument('--storm', type=int, default=0,
                        help='entries added between the calls of the first start and before '
                        'each of --quiet storm cycles')
    parser.add_argument('--maker', default='plain', choices=('plain', 'D'),
                        help="generated entries: mixed plain ones or maker D's log")
    args = parser.parse_args()
    args.collector = os.path.abspath(args.collector)
    rows = []
    print('collector %s (python %s), latency %gs, %d-entry pages, %s entries'
          % (args.collector, args.python, args.latency, args.page_size, args.maker))
    sys.stdout.flush()
    for count in [int(n) for n in args.entries.split(',')]:
        for order in args.orders.split(','):
            print('%d entries, %s first ...' % (count, order), file=sys.stderr)
            scenario(args, count, order, rows)
    print('%7s  %-6s  %-25s %5s %8s %9s %8s  %s' % ('entries', 'order', 'measure', 'calls',
                                                    'requests', 'KB', 'wall_s', 'note'))
    for row in rows:
        print(format_row(row))


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == '--child':
        child(sys.argv[2])
    else:
        main()
