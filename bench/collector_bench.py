# -*- coding: utf-8 -*-
"""CPU and memory of the collector's steady monitoring cycle.

  python3 bench/collector_bench.py [--entries 1000,10000] [--cycles 30]
                                   [--page-size 1000] [--no-etags] [--maker]
                                   [--rss-cycles 1000]

Starts the controller simulator with N log entries (SEL, registry and OEM
shapes mixed), then runs the daemon's steady cycle (get_datetime, then
get_iml; nothing new on the controller) in this process and prints the CPU
time this process spent per cycle (time.process_time: the collector's side
only, the simulator runs in its own process) and the resident size over the
cycles.  Runs on every interpreter the collector supports."""

from __future__ import division, print_function

import argparse
import gc
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'redfish'))
import simfixture  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402

SENSORS = ['Temperature', 'Fan', 'Voltage', 'Power Supply / Converter', 'Memory', 'Processor']
REGISTRY = ['OpenBMC.0.4.SensorThresholdWarningLowGoingLow',
            'ResourceEvent.1.0.ResourceErrorsDetected', 'Base.1.8.GeneralError']


def seed(count, maker=False):
    entries = []
    for index in range(count):
        day, second = divmod(index, 86400)
        created = '2026-%02d-%02dT%02d:%02d:%02d+00:00' % (
            1 + day // 28 % 12, 1 + day % 28, second // 3600, second // 60 % 60, second % 60)
        entry = {'Created': created, 'Severity': ('OK', 'Warning', 'Critical')[index % 3],
                 'Message': 'Bench entry %d: sensor reading crossed a threshold.' % index}
        if index % 3 == 0:
            entry.update(EntryType='SEL', MessageId='0x%06X' % (0x590000 + index % 0xFFFF),
                         SensorType=SENSORS[index % len(SENSORS)], SensorNumber=index % 200,
                         EntryCode='Assert')
        elif index % 3 == 1:
            entry.update(EntryType='Event', MessageId=REGISTRY[index % len(REGISTRY)],
                         MessageArgs=['Sensor %d' % index], Resolved=index % 7 == 0)
        else:
            entry.update(Oem={'Veq': {'Class': 19, 'Code': 288}})
        if maker:
            # A maker's log: class, code, repair flag, last occurrence and
            # count below Oem, no Resolved (the collector keeps their state).
            entry.pop('Resolved', None)
            entry['Oem'] = {'Veq': {'Class': 19, 'Code': 288, 'Repaired': index % 5 == 0,
                                    'Updated': created, 'Count': 1 + index % 4}}
        entries.append(entry)
    return entries


def rss_kib():
    with open('/proc/self/status') as handle:
        for line in handle:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def steady_cycle():
    status, _ = qmxsmsrv.get_datetime(simfixture.USER, simfixture.PASSWORD, 5)
    if status != 200:
        raise SystemExit('get_datetime: %s' % qmxsmsrv.last_error())
    status, items = qmxsmsrv.get_iml(simfixture.USER, simfixture.PASSWORD, 5)
    if status != 200:
        raise SystemExit('get_iml: %s' % qmxsmsrv.last_error())
    return len(items)


def run(count, cycles, page_size, rss_cycles, etags, maker=False):
    work = tempfile.mkdtemp(prefix='qmxbench-')
    seed_path = os.path.join(work, 'seed.json')
    with open(seed_path, 'w') as handle:
        json.dump(seed(count, maker), handle)
    sim = simfixture.Simulator('--seed', seed_path, '--time', '2026-12-16T06:40:00+00:00',
                               '--hold')
    try:
        sim.hook('config', {'page_size': page_size, 'etags': etags})
        etc = os.path.join(work, 'opt', 'veq', 'halvorn', 'etc')
        os.makedirs(etc)
        os.makedirs(os.path.join(work, 'opt', 'veq', 'halvorn', 'log'))
        with open(os.path.join(etc, 'qmxsmsrv-collector.conf'), 'w') as handle:
            handle.write('[collector]\nbase_url = %s\nca_file = %s\noem_namespace = Veq\n'
                         % (sim.url, sim.ca))
        os.environ['QMXSMSRV_ROOT'] = work
        steady_cycle()  # first cycle: everything is new
        started_wall = time.time()
        started = time.process_time() if hasattr(time, 'process_time') else time.clock()
        for _ in range(cycles):
            got = steady_cycle()
        spent = (time.process_time() if hasattr(time, 'process_time') else time.clock()) - started
        wall = time.time() - started_wall
        print('entries=%d page_size=%d etags=%s%s cycles=%d cpu_ms_per_cycle=%.1f '
              'wall_ms_per_cycle=%.1f returned=%d' % (count, page_size, 'yes' if etags else 'no',
                                                      ' maker' if maker else '',
                                                      cycles, spent * 1000 / cycles,
                                                      wall * 1000 / cycles, got))
        # Change cycles: one entry added before each (oldest first, so one
        # page changes).
        spent = 0.0
        for number in range(10):
            sim.hook('add', {'Message': 'added %d' % number, 'Severity': 'Warning'})
            started = time.process_time() if hasattr(time, 'process_time') else time.clock()
            got = steady_cycle()
            spent += (time.process_time() if hasattr(time, 'process_time') else time.clock()) \
                - started
        print('entries=%d one entry added per cycle: cpu_ms_per_cycle=%.1f returned=%d'
              % (count, spent * 100, got))
        if rss_cycles:
            gc.collect()
            first = rss_kib()
            samples = []
            for cycle in range(1, rss_cycles + 1):
                steady_cycle()
                if cycle % max(1, rss_cycles // 5) == 0:
                    samples.append(rss_kib())
            print('entries=%d rss_kib start=%d after %d cycles: %s (growth %d KiB)'
                  % (count, first, rss_cycles, ' '.join(str(s) for s in samples),
                     samples[-1] - first))
        sys.stdout.flush()
    finally:
        sim.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--entries', default='1000,10000')
    parser.add_argument('--cycles', type=int, default=30)
    parser.add_argument('--page-size', type=int, default=1000)
    parser.add_argument('--no-etags', action='store_true',
                        help='the simulator sends no ETags (pages compared by their bytes)')
    parser.add_argument('--maker', action='store_true',
                        help="every entry carries a maker's Oem repair flag, last occurrence "
                             'and count (no Resolved)')
    parser.add_argument('--rss-cycles', type=int, default=0,
                        help='further cycles watching the resident size (0: none)')
    args = parser.parse_args()
    print('python %s' % sys.version.split()[0])
    for count in [int(n) for n in args.entries.split(',')]:
        run(count, args.cycles, args.page_size, args.rss_cycles, not args.no_etags, args.maker)


if __name__ == '__main__':
    main()
