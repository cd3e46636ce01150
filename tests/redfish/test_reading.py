# -*- coding: utf-8 -*-
"""The collector's log reading against the controller simulator: what a
cycle costs, what it finds, and what it keeps between calls.

Run with the interpreter under test: python2.7 test_reading.py, or any
Python 3.  The simulator runs on the system's Python 3 ($BMCSIM_PYTHON)."""

from __future__ import print_function

import array
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402
from simfixture import PASSWORD, USER  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402
from qmxredfish import knowledge, logs  # noqa: E402

sys.path.insert(0, os.path.join(simfixture.SOURCE, 'tests', 'support'))
import iml_subset  # noqa: E402

T0 = '2026-12-16T06:40:00+09:00'
SIM = None


def setUpModule():
    global SIM
    SIM = simfixture.Simulator('--time', T0, '--hold', '--offset', '+09:00')


def tearDownModule():
    if SIM is not None:
        SIM.stop()


def forget_everything():
    """The collector as a new interpreter finds it (the state file stays)."""
    qmxsmsrv.close_session()
    logs._known.update(controller=None, logs={})
    logs._forget_items()
    logs._states[:] = [None, {}, False]


def forget_the_log(case):
    """forget_everything() and the collector's files (its memory of entries
    and of the logs), for a test that fills the simulator's log anew under
    the same Ids and times."""
    forget_everything()
    for name in ('qmxsmsrv-collector.state', 'qmxsmsrv-collector.known'):
        path = os.path.join(case.log, name)
        if os.path.exists(path):
            os.remove(path)


class Daemon(object):
    """The daemon's rule for an entry already listed before: reported when
    its Updated is not older than the checked time (the controller time of
    the last successful cycle), unless that state was handled at that same
    checked time (a clock in the same second or standing still)."""

    def __init__(self):
        self.checked = ''
        self.done, self.done_time = set(), ''

    @staticmethod
    def state(item):
        return (item['EventNumber'], item['Created'][:19], item['Updated'][:19],
                item['Class'], item['Code'], item['Repaired'], item['Severity'])

    def cycle(self, now, items):
        """The old entries this cycle reports, then the cycle's end."""
        now = now[:19].replace('T', ' ')
        reported = []
        for item in items:
            updated = item['Updated'][:19].replace('T', ' ')
            if self.checked and updated >= self.checked and not (
                    self.checked == self.done_time and self.state(item) in self.done):
                reported.append(item['EventNumber'])
        self.done = set(self.state(item) for item in items
                        if item['Updated'][:19].replace('T', ' ') >= now)
        self.done_time = self.checked = now
        return reported


class ReadingTest(unittest.TestCase):
    SETTINGS = {}

    def setUp(self):
        forget_everything()
        SIM.hook('reset')
        SIM.hook('clock', {'time': T0, 'hold': True, 'offset': '+09:00'})
        simfixture.enter_root(self, 'qmxreading-test-')
        self.write_config(**self.SETTINGS)
        self.added = 0

    def tearDown(self):
        forget_everything()
        simfixture.leave_root(self)

    def write_config(self, **settings):
        values = {'base_url': SIM.url, 'ca_file': SIM.ca, 'timeout': '2', 'time_limit': '8',
                  'message_map': ''}
        values.update(settings)
        simfixture.write_settings(self.etc, values)

    def add(self, count, **properties):
        for _ in range(count):
            self.added += 1
            body = {'Message': 'entry %d' % self.added}
            body.update(properties)
            SIM.hook('add', body)

    def counters(self):
        return SIM.state()['counters']

    def iml(self, expected_status=200):
        """(items, requests of the call)."""
        before = self.counters()['requests']
        status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
        self.assertEqual(status, expected_status, qmxsmsrv.last_error())
        return items, self.counters()['requests'] - before

    def listed(self, items):
        return [(item['EventNumber'], item['Message']) for item in items]

    def expected(self, numbers):
        return [(number, u'entry %d' % number) for number in numbers]


class NewEntriesTest(ReadingTest):
    SETTINGS = {'reread_pages': '0'}

    def test_a_quiet_cycle_and_new_entries_cost_what_was_added(self):
        # 8 pages of 5; the reads of the cycles after the first cost one
        # request to find nothing new and one more per page of new entries.
        for order in ('oldest', 'newest'):
            forget_everything()
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 5, 'order': order})
            self.added = 0
            self.add(40)
            items, requests = self.iml()
            self.assertEqual(self.listed(items), self.expected(range(1, 41)), order)
            for _ in range(3):
                items, requests = self.iml()
                self.assertLessEqual(requests, 2, order)
                self.assertEqual(len(items), 40, order)
            for added in (1, 4, 5, 6, 12):
                self.add(added)
                items, requests = self.iml()
                self.assertLessEqual(requests, 2 + added // 5, (order, added))
                self.assertEqual(self.listed(items), self.expected(range(1, self.added + 1)),
                                 (order, added))

    def test_paging_queries_refused_or_ignored_lose_nothing(self):
        # $top/$skip answered 501, or silently served as the first page: the
        # service's own next links lead on, at the same cost.
        for paging in ('refuse', 'ignore'):
            for order in ('oldest', 'newest'):
                forget_everything()
                SIM.hook('reset')
                SIM.hook('config', {'page_size': 5, 'order': order, 'paging': paging})
                self.added = 0
                self.add(40)
                self.assertEqual(len(self.iml()[0]), 40)
                case = (paging, order)
                for added in (0, 0, 1, 4, 5, 12):
                    self.add(added)
                    items, requests = self.iml()
                    self.assertLessEqual(requests, 2 + added // 5, case)
                    self.assertEqual(self.listed(items), self.expected(range(1, self.added + 1)),
                                     case)

    def test_a_log_that_wraps_drops_its_oldest_entries(self):
        # MaxNumberOfRecords 30: each new entry drops the oldest, Ids go on.
        for paging in ('honour', 'refuse'):
            for order in ('oldest', 'newest'):
                forget_everything()
                SIM.hook('reset')
                SIM.hook('config', {'page_size': 5, 'order': order, 'paging': paging,
                                    'max_records': 30})
                self.added = 0
                self.add(30)
                self.assertEqual(len(self.iml()[0]), 30)
                case = (paging, order)
                for added in (1, 3, 7, 12):
                    self.add(added)
                    items, requests = self.iml()
                    self.assertEqual(self.listed(items),
                                     self.expected(range(self.added - 29, self.added + 1)),
                                     (case, added))
                    self.assertLessEqual(requests, 3 + added // 5, (case, added))

    def test_entries_added_while_a_first_read_pages_are_kept(self):
        # Entries that come between the pages of the first read are either
        # read then or found by the next call: never lost; in a log that
        # wraps, the oldest drop meanwhile and the places move.
        for order, cap in (('oldest', 0), ('newest', 0), ('oldest', 20), ('newest', 20)):
            forget_everything()
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 5, 'order': order, 'max_records': cap})
            self.added = 0
            self.add(20)
            original = logs._Call.page
            calls = []

            def page(call, log, path, original=original):
                calls.append(path)
                if len(calls) in (2, 3):
                    self.add(2)
                return original(call, log, path)
            logs._Call.page = page
            try:
                first = self.iml()[0]
            finally:
                logs._Call.page = original
            items = self.iml()[0]
            oldest = self.added - 19 if cap else 1
            expected = self.expected(range(oldest, self.added + 1))
            self.assertEqual(self.listed(items), expected, (order, cap))
            # The first answer already holds no entry that had dropped out.
            self.assertEqual([entry for entry in self.listed(first) if entry not in expected],
                             [], (order, cap))

    def test_a_cleared_or_renumbered_log_is_read_whole(self):
        later = '2026-12-16T07:00:00+09:00'
        event = {'MessageId': 'ResourceEvent.1.0.ResourceErrorsDetected'}
        cases = [
            # (entries before, entries after the clear, the clock after it,
            #  properties of the new entries)
            ('cleared, fewer', 30, 3, later, {}),
            ('renumbered, as many again', 30, 30, later, {}),
            ('renumbered, more', 30, 34, later, {}),
            # Same Ids, same Created, same texts: only the event tells.
            ('renumbered in the same second', 30, 34, T0, event),
        ]
        for order in ('oldest', 'newest'):
            for name, before, after, clock, properties in cases:
                forget_everything()
                SIM.hook('reset')
                SIM.hook('clock', {'time': T0, 'hold': True})
                SIM.hook('config', {'page_size': 5, 'order': order})
                self.added = 0
                self.add(before)
                self.assertEqual(len(self.iml()[0]), before)
                SIM.hook('clear', {})
                SIM.hook('clock', {'time': clock, 'hold': True})
                self.added = 0
                self.add(after, **properties)
                items = self.iml()[0]
                self.assertEqual(self.listed(items), self.expected(range(1, after + 1)),
                                 (order, name))
                self.assertEqual(set(item['Created'] for item in items), set([clock]),
                                 (order, name))
                self.assertEqual(set(item['Class'] for item in items),
                                 set(item['Class'] for item in items[-1:]), (order, name))


class ChangedEntriesTest(ReadingTest):
    SETTINGS = {'reread_pages': '2'}

    def test_every_kind_of_change_of_an_old_entry_is_seen_within_a_round(self):
        # 10 pages, 2 re-read a call: a change anywhere is seen within 5
        # calls after the one that saw the whole log.
        maker = {'Oem': {'Maker': {'Class': 5, 'Code': 12, 'Repaired': False,
                                   'Updated': T0, 'Count': 1}}}
        later = '2026-12-16T07:00:00+09:00'
        changes = [
            ('Resolved', 'update', {'Resolved': True}, lambda item: item['Repaired'] == 1),
            ('Modified', 'update', {'Severity': 'Critical'},
             lambda item: item['Severity'] == 'Critical' and item['Updated'] == later),
            ('maker count', 'repeat', {'Updated': T0}, lambda item: item['Updated'] == later),
            ('maker repair', 'repair', {'Repaired': True}, lambda item: item['Repaired'] == 1),
        ]
        for order in ('oldest', 'newest'):
            for name, hook, change, seen in changes:
                forget_the_log(self)
                SIM.hook('reset')
                SIM.hook('clock', {'time': T0, 'hold': True})
                SIM.hook('config', {'page_size': 5, 'order': order})
                self.added = 0
                self.add(50, Severity='OK', **maker)
                self.iml()
                # The other end of the log from the newest entries: the
                # last page a round comes to.
                for target in ('1', '25'):
                    SIM.hook('clock', {'time': later, 'hold': True})
                    SIM.hook(hook, dict(change, Id=target))
                    calls = 0
                    while True:
                        calls += 1
                        qmxsmsrv.get_datetime(USER, PASSWORD, 5)
                        items, requests = self.iml()
                        self.assertLessEqual(requests, 1 + 2, (order, name))
                        if seen(items[int(target) - 1]):
                            break
                        self.assertLess(calls, 5, (order, name, target))
                    SIM.hook('clock', {'time': T0, 'hold': True})
                    progress = logs.progress()
                    self.assertEqual(progress['reread_pages_total'], 10)
                    self.assertEqual(progress['entries_known'], 50)


class LateChangeTest(ReadingTest):
    """A change of an old entry, found by the background round many cycles
    later, by $filter, or after a restart, is reported once by the daemon's
    rule: its Updated must be at or after the daemon's last check."""
    SETTINGS = {'reread_pages': '1'}
    MAKER = {'Oem': {'Maker': {'Class': 5, 'Code': 12, 'Repaired': False,
                               'Updated': '2026-12-16T05:00:00+09:00', 'Count': 1}}}
    CHANGES = [
        ('resolved', 'update', {'Resolved': True}),
        ('severity', 'update', {'Severity': 'Critical'}),
        ('maker repeat', 'repeat', {}),
        ('maker repair', 'repair', {'Repaired': True}),
    ]
    FINDERS = [
        ('round', {'filter': 'refuse', 'filter_advertised': False}),
        ('filter', {'filter': 'honour', 'filter_advertised': True}),
        ('filter ignored', {'filter': 'ignore', 'filter_advertised': True}),
        ('filter refused', {'filter': 'refuse', 'filter_advertised': True}),
    ]

    def cycle(self, daemon, minute):
        at = '2026-12-16T07:%02d:00+09:00' % minute
        SIM.hook('clock', {'time': at, 'hold': True})
        status, now = qmxsmsrv.get_datetime(USER, PASSWORD, 5)
        self.assertEqual(status, 200, qmxsmsrv.last_error())
        return daemon.cycle(now, self.iml()[0])

    def test_a_change_is_reported_once_however_late_it_is_found(self):
        # 10 pages of 5, one re-read a cycle: a round takes 10 cycles.
        for order in ('oldest', 'newest'):
            for finder, settings in self.FINDERS:
                for name, hook, change in self.CHANGES:
                    for restart in (False, True):
                        case = (order, finder, name, restart)
                        forget_the_log(self)
                        SIM.hook('reset')
                        SIM.hook('clock', {'time': T0, 'hold': True})
                        config = {'page_size': 5, 'order': order}
                        config.update(settings)
                        SIM.hook('config', config)
                        self.added = 0
                        self.add(50, Severity='OK', **self.MAKER)
                        daemon = Daemon()
                        reported = []
                        for minute in range(3):
                            reported += self.cycle(daemon, minute)
                        self.assertEqual(reported, [], case)
                        # A page the round has just passed: found a round later.
                        SIM.hook(hook, dict(change, Id='8'))
                        for minute in range(3, 16):
                            if restart and minute == 5:
                                forget_everything()
                            reported += self.cycle(daemon, minute)
                        forget_everything()
                        for minute in range(16, 19):
                            reported += self.cycle(daemon, minute)
                        self.assertEqual(reported, [8], case)


class ChangesTest(ReadingTest):
    """get_iml_changes answers the reference part of get_iml's list for
    every checked time and entry the daemon may hold."""
    SETTINGS = {'reread_pages': '2'}

    def answers_equal_the_reference(self, case):
        status, whole = qmxsmsrv.get_iml(USER, PASSWORD, 5)
        self.assertEqual(status, 200, case)
        numbers = sorted(set(iml_subset.event_number(item) for item in whole))
        times = set([''])
        for item in whole:
            for key in ('Created', 'Updated'):
                text = iml_subset.daemon_time(str(item[key]))
                if text:
                    times.update([text, text[:18] + chr(ord(text[18]) + 1)])
        checked = [(time_text, number) for time_text in sorted(times)
                   for number in numbers[:2] + numbers[-2:] + [0, 999999]]
        for time_text, number in checked:
            status, part = qmxsmsrv.get_iml_changes(USER, PASSWORD, 5, time_text, number)
            self.assertEqual(status, 200, case)
            self.assertEqual(part, iml_subset.changes_of(whole, time_text, number),
                             (case, time_text, number))
        return len(checked)

    def test_the_answer_is_the_reference_part_of_the_whole_list(self):
        clock = ['2026-12-16T07:00:00+09:00']

        def at(minute):
            clock[0] = '2026-12-16T07:%02d:00+09:00' % minute
            SIM.hook('clock', {'time': clock[0], 'hold': True})

        for order in ('oldest', 'newest'):
            forget_the_log(self)
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 5, 'order': order, 'max_records': 20})
            self.added = 0
            for minute in range(8):
                at(minute)
                self.add(2, Severity='OK')
            self.add(2, Created=None)  # no Created at all
            at(8)
            self.add(3)  # three in one frozen second
            self.assertGreater(self.answers_equal_the_reference((order, 'plain')), 100)
            at(9)
            SIM.hook('update', {'Id': '3', 'Resolved': True})
            SIM.hook('update', {'Id': '17', 'Severity': 'Critical'})
            self.iml()  # a round may need more calls to find both
            self.iml()
            self.iml()
            self.answers_equal_the_reference((order, 'changed'))
            at(10)
            self.add(6)  # the log wraps: the oldest drop
            self.answers_equal_the_reference((order, 'wrapped'))
            SIM.hook('clear', {})
            at(11)
            self.added = 0
            self.add(4)  # renumbered from 1
            self.answers_equal_the_reference((order, 'cleared'))
        # During a first read that spans calls: 202 and nothing, as get_iml.
        forget_the_log(self)
        SIM.hook('reset')
        SIM.hook('config', {'page_size': 2})
        self.add(300)
        SIM.hook('config', {'latency': 0.04})
        self.write_config(time_limit='5', timeout='1')
        status, part = qmxsmsrv.get_iml_changes(USER, PASSWORD, 5, '2026-12-16 07:00:00', 1)
        SIM.hook('config', {'latency': 0})
        self.assertEqual((status, part), (202, []))


class KeptFormsTest(unittest.TestCase):
    """What the collector keeps as packed bytes and int columns gives back
    exactly what went in, and keeps the order of the times."""

    def test_a_packed_state_is_given_back_as_it_was(self):
        mark, content = '0123456789abcdef', 'fedcba9876543210'
        usual = [(mark, (3, content), '2026-12-16T07:05:00Z'), (mark, (-1, content), '')]
        odd = [(None, (4, 1), '2026-12-16T07:05:00Z'),  # the previous release's maker state
               (mark, (2, content), '2026-12-16T07:05:00+09:00'),
               (mark.upper(), (2, content), ''), (mark, (True, content), ''),
               (mark, (2 ** 63, content), '')]
        for case in usual + odd:
            kept = knowledge._packed_state(*case)
            self.assertEqual(knowledge._state_of(kept), case)
            self.assertEqual(isinstance(kept, bytes), case in usual, case)

    def test_the_state_table_keeps_what_a_dict_would(self):
        packed = knowledge._packed_state('0123456789abcdef', (3, 'fedcba9876543210'), '')
        other = knowledge._packed_state('0123456789abcdef', (4, 'fedcba9876543210'), '')
        odd = (None, (4, 1), '2026-12-16T07:05:00Z')
        base = '/redfish/v1/Systems/1/LogServices/IML/Entries/'
        reference = dict((base + str(number), packed) for number in range(100))
        reference.update({'/path#key': packed, base + '007': other, base + '5': odd,
                          'x%d/1' % 3: other})
        for bulk in (True, False):  # one merge of many, or one at a time
            table = knowledge._StateTable(reference if bulk else None)
            if not bulk:
                for identity, value in reference.items():
                    table[identity] = value
                    table.merge()
            self.assertEqual(sorted(table.items()), sorted(reference.items()))
            self.assertEqual([table.get(identity) for identity in reference],
                             list(reference.values()))
            del table[base + '3']
            table[base + '4'] = other
            self.assertEqual((table.get(base + '3'), table[base + '4'], base + '3' in table),
                             (None, other, False))
            gone = table.retain([base + '4', base + '5', '/path#key'])
            self.assertEqual(sorted(gone), sorted(set(reference) - set(
                [base + '3', base + '4', base + '5', '/path#key'])))
            self.assertEqual(sorted(table.items()), sorted(
                [(base + '4', other), (base + '5', odd), ('/path#key', packed)]))

    def test_entries_kept_as_columns_give_back_their_records(self):
        def record(key, number, **more):
            entry = dict({'@odata.id': key, 'Id': str(number), 'Created': T0}, **more)
            return knowledge._Record(key, entry)

        def fields(record):
            return (record.key, record.stamp, record.event, record.digest, record.number,
                    record.modified, record.link, record.entry)

        base = '/redfish/v1/Systems/1/LogServices/IML/Entries/'
        made = [record(base + str(number), number) for number in range(1, 6)]
        made.append(record(base + '6', 6, Modified=T0))
        entries = knowledge._Entries(made)
        self.assertEqual([fields(view) for view in entries], [fields(r) for r in made])
        serials = entries.serials()
        entries.pack()
        del entries[:2]
        entries[1] = record(base + '4', 4, Severity='Critical')
        # Keys that are not <prefix><number>: every key as text from then on.
        odd = [record(base + '007', 7), record('/other/8', 8), record(base + '9\n', 9)]
        entries.extend(odd)
        made = made[2:3] + [entries[1]] + made[4:] + odd
        self.assertEqual([fields(view) for view in entries], [fields(r) for r in made])
        self.assertEqual(entries.serials()[:4:2], serials[2:6:2])
        self.assertNotEqual(entries.serials()[1], serials[3])
        for key, place in [(base + '3', 0), (base + '4', 1), (base + '007', 4),
                           ('/other/8', 5), (base + '9\n', 6), (base + '9', None),
                           (base + '1', None), (None, None)]:
            self.assertEqual(entries.find(key), place, key)

    def test_time_codes_give_the_daemon_s_texts_in_their_order(self):
        texts = ['', '0001-01-01T00:00:00Z', '2026-12-16T07:05:00+09:00',
                 '2026-12-16T07:05:01+09:00', '2026-12-17T00:00:00+09:00',
                 '9999-12-31T23:59:59+09:00']
        codes = [logs._time_code(text) for text in texts]
        self.assertEqual(codes, sorted(set(codes)))
        self.assertEqual([logs._daemon_text(code) for code in codes],
                         [iml_subset.daemon_time(text) for text in texts])
        self.assertEqual([logs._form_text(code, '+09:00') for code in codes[2:]], texts[2:])

    def test_the_first_place_of_a_number_is_found_among_equal_ones(self):
        numbers = [9, 2 ** 62, 7, 3, 7, 9, 0, 7]
        merged = logs._List()
        merged.numbers = array.array(logs._INTS, numbers)
        merged.where = array.array(logs._INTS, range(len(numbers)))
        merged.by_number = array.array(logs._INTS, sorted(range(len(numbers)),
                                                          key=numbers.__getitem__))
        for number, place in [(9, 0), (7, 2), (7.0, 2), (3, 3), (0, 6), (2 ** 62, 1),
                              (8, 8), (-1, 8), ('7', 8), (2 ** 70, 8), (None, 8)]:
            self.assertEqual(merged.first_numbered(number), place, number)


class RestartTest(ReadingTest):
    """What the collector knows of the logs outlives the interpreter."""

    def cycle(self):
        """Requests of a daemon's cycle (clock, then log) and the list."""
        before = self.counters()['requests']
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        items = self.iml()[0]
        return self.counters()['requests'] - before, items

    def test_a_restart_goes_on_from_what_was_known(self):
        SIM.hook('seed', {'count': 1000})
        first, known = self.cycle()
        quiet = self.cycle()[0]
        forget_everything()
        restart, items = self.cycle()
        self.assertEqual(items, known)
        self.assertGreater(first, 20)
        self.assertLessEqual(restart, 16, (first, quiet))
        # The log cleared and filled anew while the collector was down, a
        # torn file, another controller's file: read whole, the list right.
        knowledge = os.path.join(self.log, 'qmxsmsrv-collector.known')
        with open(knowledge, 'rb') as handle:
            saved = handle.read()
        spoilt = [
            ('torn', saved[:len(saved) // 2]),
            ('foreign', saved.replace(saved[saved.index(b'"key"'):saved.index(b'"key"') + 20],
                                      b'"key": "0123456789ab', 1)),
            ('garbage', b'\x00\xff not json\n'),
        ]
        for name, text in spoilt:
            forget_everything()
            with open(knowledge, 'wb') as handle:
                handle.write(text)
            requests, items = self.cycle()
            self.assertEqual(items, known, name)
            self.assertGreater(requests, 20, name)
        forget_everything()
        SIM.hook('clear', {})
        SIM.hook('clock', {'time': '2026-12-16T08:00:00+09:00', 'hold': True})
        SIM.hook('seed', {'count': 1000})
        requests, items = self.cycle()
        self.assertEqual(len(items), 1000)
        self.assertNotEqual([item['Created'] for item in items],
                            [item['Created'] for item in known])
        self.assertEqual(self.cycle()[1], items)

    def test_the_operators_tool_reads_the_files_but_never_replaces_them(self):
        SIM.hook('seed', {'count': 200})
        self.cycle()

        def files():
            found = {}
            for name in sorted(os.listdir(self.log)):
                if name.startswith('qmxsmsrv-collector'):
                    with open(os.path.join(self.log, name), 'rb') as handle:
                        found[name] = handle.read()
            return found

        kept = files()
        self.assertIn('qmxsmsrv-collector.known', kept)
        forget_everything()
        os.environ['QMXSMSRV_READ_ONLY'] = '1'
        try:
            self.add(3, Resolved=True)
            requests, items = self.cycle()
        finally:
            del os.environ['QMXSMSRV_READ_ONLY']
        self.assertEqual(len(items), 203)
        self.assertLessEqual(requests, 16)  # the daemon's knowledge was read
        self.assertEqual(files(), kept)


class JournalTest(ReadingTest):
    """A cycle that adds or changes a few entries appends them to the
    knowledge's journal; a restart replays it; the file is written whole
    again once the journal outgrows half of it, or after a torn append."""

    def test_a_new_entry_appends_little_and_a_restart_knows_it(self):
        self.added = 0
        SIM.hook('seed', {'count': 1000})
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        self.iml()
        known = os.path.join(self.log, 'qmxsmsrv-collector.known')
        journal = known + '-journal'
        state = os.path.join(self.log, 'qmxsmsrv-collector.state')
        whole = dict((path, os.path.getsize(path)) for path in (known, state))
        stamps = [(os.stat(path).st_mtime, os.stat(path).st_ino) for path in (known, state)]
        stamp = stamps[0]
        self.assertFalse(os.path.exists(journal))
        sizes = []
        for added in range(3):
            self.add(1)
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
            items = self.iml()[0]
            self.assertEqual(len(items), 1001 + added)
            sizes.append([os.path.getsize(path + '-journal') for path in (known, state)])
        self.assertEqual([(os.stat(path).st_mtime, os.stat(path).st_ino)
                          for path in (known, state)], stamps)
        for which, path in enumerate((known, state)):
            grown = [b[which] - a[which] for a, b in zip([[0, 0]] + sizes, sizes)]
            self.assertLess(max(grown), 4096, (path, grown))
            self.assertLess(max(grown) * 20, whole[path], (path, grown, whole))
        # A new process finds them through the journal, as a quiet cycle.
        forget_everything()
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        before = self.counters()['requests']
        self.assertEqual(self.iml()[0], items)
        self.assertLessEqual(self.counters()['requests'] - before, 16)
        # A torn end of the journal: what it held is found again, and the
        # next write is whole (an append after it would be lost).
        with open(journal, 'ab') as handle:
            handle.write(b'0123 {"generation"')
        forget_everything()
        self.add(1)
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        items = self.iml()[0]
        self.assertEqual(len(items), 1004)
        self.assertNotEqual(os.stat(known).st_ino, stamp[1])
        self.assertFalse(os.path.exists(journal))
        forget_everything()
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        self.assertEqual(self.iml()[0], items)
        # Many entries a cycle: the journal is folded into the file.
        SIM.hook('seed', {'count': 600})
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        items = self.iml()[0]
        self.assertEqual(len(items), 1604)
        self.assertFalse(os.path.exists(journal))
        forget_everything()
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        self.assertEqual(self.iml()[0], items)


class CrashTest(ReadingTest):
    """A crash at each durable write of the call that finds a change (the
    list never reaches the daemon), then a new process: the change is
    reported once, and nothing else.  3 pages, all re-read every call but
    the first of a process."""
    SETTINGS = {'reread_pages': '3'}

    class Crash(BaseException):
        pass

    def daemon_cycle(self, daemon, minute):
        at = '2026-12-16T07:%02d:00+09:00' % minute
        SIM.hook('clock', {'time': at, 'hold': True})
        status, now = qmxsmsrv.get_datetime(USER, PASSWORD, 5)
        self.assertEqual(status, 200, qmxsmsrv.last_error())
        status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
        if status != 200:
            return None
        return daemon.cycle(now, items)

    def test_a_crash_at_any_write_loses_no_change_and_repeats_none(self):
        original = knowledge._write_durably, knowledge._append_durably
        # whole: the knowledge written whole, else appended to its journal;
        # crash_at: the write that crashes (3: none, 4: the first one torn)
        for change in ({'Resolved': True}, {'Severity': 'Critical'}):
            for whole in (True, False):
                for crash_at in range(5 if not whole else 4):
                    case = (change, whole, crash_at)
                    forget_the_log(self)
                    SIM.hook('reset')
                    SIM.hook('clock', {'time': T0, 'hold': True})
                    SIM.hook('config', {'page_size': 2})
                    self.added = 0
                    self.add(6, Severity='OK')
                    daemon = Daemon()
                    reported = []
                    for minute in range(2):
                        reported += self.daemon_cycle(daemon, minute)
                    SIM.hook('update', dict(change, Id='2'))
                    if whole:
                        knowledge._journal['torn'] = True
                        knowledge._state_journal['torn'] = True
                    writes = []

                    def hooked(function):
                        def write(path, data):
                            writes.append(os.path.basename(path))
                            if crash_at == 4 and len(writes) == 1:
                                function(path, data[:len(data) // 2])
                                raise self.Crash()
                            if len(writes) == crash_at + 1:
                                raise self.Crash()
                            return function(path, data)
                        return write
                    knowledge._write_durably, knowledge._append_durably = map(hooked, original)
                    try:
                        found = self.daemon_cycle(daemon, 5)
                    finally:
                        knowledge._write_durably, knowledge._append_durably = original
                    if crash_at != 3:
                        self.assertIsNone(found, case)
                        forget_everything()  # the process is gone
                    else:
                        kind = '' if whole else '-journal'
                        self.assertEqual(writes, ['qmxsmsrv-collector.known' + kind,
                                                  'qmxsmsrv-collector.state' + kind,
                                                  'qmxsmsrv-collector.seen'], case)
                        reported += found
                    for minute in range(6, 9):
                        reported += self.daemon_cycle(daemon, minute)
                    self.assertEqual(reported, [2], case)


class LinkOnlyTest(ReadingTest):
    SETTINGS = {'reread_pages': '4'}

    def test_members_listed_as_links_are_read_once_and_re_read_in_the_round(self):
        # Each entry is a request of its own: new ones cost one each, the
        # round re-reads 4 entries a call.
        SIM.hook('config', {'page_size': 5, 'link_only': True})
        self.add(20)
        self.assertEqual(self.listed(self.iml()[0]), self.expected(range(1, 21)))
        items, requests = self.iml()
        self.assertLessEqual(requests, 1 + 4)
        self.add(3)
        items, requests = self.iml()
        self.assertEqual(self.listed(items), self.expected(range(1, 24)))
        self.assertLessEqual(requests, 1 + 3 + 4)
        SIM.hook('update', {'Id': '2', 'Resolved': True})
        for calls in range(1, 8):
            items, requests = self.iml()
            self.assertLessEqual(requests, 1 + 4)
            if items[1]['Repaired'] == 1:
                break
        self.assertEqual(items[1]['Repaired'], 1)
        self.assertLessEqual(calls, 6)


class FilterTest(ReadingTest):
    SETTINGS = {'reread_pages': '2'}

    def test_modified_entries_are_asked_for_only_where_a_filter_is_offered_and_works(self):
        # (filter mode, advertised, calls at most until a change shows,
        #  $filter asked in the cycle after it showed)
        cases = [
            ('honour', True, 1, True),
            ('ignore', True, 5, False),
            ('refuse', True, 5, False),
            ('honour', False, 5, False),
        ]
        later = '2026-12-16T07:00:00+09:00'
        for mode, advertised, calls_at_most, asked in cases:
            case = (mode, advertised)
            forget_everything()
            SIM.hook('reset')
            SIM.hook('clock', {'time': T0, 'hold': True})
            SIM.hook('config', {'page_size': 5, 'filter': mode, 'filter_advertised': advertised})
            self.added = 0
            self.add(50, Modified='2026-12-01T00:00:00Z')
            self.iml()
            for target in ('12', '31'):
                SIM.hook('clock', {'time': later, 'hold': True})
                SIM.hook('update', {'Id': target, 'Resolved': True})
                calls = 0
                while True:
                    calls += 1
                    qmxsmsrv.get_datetime(USER, PASSWORD, 5)
                    items, requests = self.iml()
                    self.assertLessEqual(requests, 3, case)
                    if items[int(target) - 1]['Repaired'] == 1:
                        break
                    self.assertLess(calls, calls_at_most, case)
                SIM.hook('clock', {'time': '2026-12-16T07:10:00+09:00', 'hold': True})
                before = len(SIM.state()['requests'])
                self.assertEqual(self.listed(self.iml()[0]), self.expected(range(1, 51)), case)
                paths = [r['path'] for r in SIM.state()['requests'][before:]]
                self.assertEqual(any('$filter' in path for path in paths), asked, case)


class FirstReadTest(ReadingTest):
    SETTINGS = {'time_limit': '5', 'reread_pages': '0'}

    def test_a_first_read_that_does_not_fit_goes_on_in_the_next_call(self):
        # 150 pages at 0.04 s each do not fit into a call of 5 s; between
        # the calls entries come, and in a log that wraps the oldest go.
        cases = [
            # (order, max_records, entries added between the calls)
            ('oldest', 0, 1),
            ('newest', 0, 1),
            ('oldest', 300, 3),
            ('newest', 300, 3),
        ]
        for order, cap, added in cases:
            case = (order, cap)
            forget_everything()
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 2, 'order': order, 'max_records': cap})
            self.added = 0
            self.add(300)
            SIM.hook('config', {'latency': 0.04})
            calls = 0
            while True:
                calls += 1
                started = time.time()
                status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
                self.assertLess(time.time() - started, 5.5, case)
                if status == 200:
                    break
                self.assertEqual((status, items), (202, []), (case, qmxsmsrv.last_error()))
                progress = logs.progress()
                self.assertEqual(progress['first_read_done'], 0, case)
                self.assertGreater(progress['entries_known'], 0, case)
                self.assertLess(calls, 8, case)
                SIM.hook('config', {'latency': 0})
                self.add(added)
                SIM.hook('config', {'latency': 0.04})
            SIM.hook('config', {'latency': 0})
            self.assertGreater(calls, 1, case)
            first = self.added - 299 if cap else 1
            self.assertEqual(self.listed(items), self.expected(range(first, self.added + 1)),
                             case)
            self.assertEqual(logs.progress()['first_read_done'], 1, case)
            self.assertEqual(logs.progress()['entries_known'], self.added - first + 1, case)
            # And the log goes on wrapping after it.
            self.add(4)
            first = self.added - 299 if cap else 1
            self.assertEqual(self.listed(self.iml()[0]),
                             self.expected(range(first, self.added + 1)), case)


    def test_several_logs_answer_202_until_every_one_is_known(self):
        # A short log first, then one that takes calls: its entries would go
        # unreported if the call answered as soon as the first was known.
        self.write_config(log_service='IEL, IML', time_limit='5', reread_pages='0')
        SIM.hook('config', {'page_size': 2})
        for number in range(3):
            SIM.hook('add', {'Log': 'IEL', 'Message': 'event %d' % number})
        self.add(300)
        SIM.hook('config', {'latency': 0.04})
        calls, read = 0, []
        while True:
            calls += 1
            status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
            if status == 200:
                break
            self.assertEqual((status, items), (202, []), qmxsmsrv.last_error())
            progress = qmxsmsrv.cycle_stats()
            read.append(progress['entries_read'])
            self.assertEqual(progress['entries_total'], 303)
            self.assertLess(calls, 8)
        SIM.hook('config', {'latency': 0})
        self.assertGreater(calls, 1)
        self.assertEqual(read, sorted(read))
        self.assertEqual(len(items), 303)
        self.assertEqual(qmxsmsrv.cycle_stats()['entries_read'], 303)

    def test_a_first_read_that_makes_no_progress_is_a_failure(self):
        # The controller slows down so much that a call reads no entry more.
        self.write_config(time_limit='5', timeout='10', reread_pages='0')
        SIM.hook('config', {'page_size': 2})
        self.add(300)
        SIM.hook('config', {'latency': 0.04})
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5), (202, []))
        known = logs.progress()['entries_read']
        SIM.hook('config', {'latency': 3.2})
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5), (10013, []))
        self.assertIn('makes no progress: %d of 300 entries known' % known, qmxsmsrv.last_error())
        self.assertIn('makes no progress', self.diagnostics())
        # What was read is kept: the next calls go on from there.
        SIM.hook('config', {'latency': 0.04})
        calls = 0
        while True:
            calls += 1
            status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
            if status == 200:
                break
            self.assertEqual(status, 202, qmxsmsrv.last_error())
            self.assertLess(calls, 8)
        SIM.hook('config', {'latency': 0})
        self.assertEqual(self.listed(items), self.expected(range(1, 301)))

    def test_a_first_read_that_starts_anew_twice_in_a_row_is_a_failure(self):
        # The log is cleared and filled again between the calls: the read
        # loses its place each time.
        self.write_config(time_limit='5', reread_pages='0')
        SIM.hook('config', {'page_size': 2})
        statuses = []
        for _ in range(3):
            SIM.hook('config', {'latency': 0})
            SIM.hook('clear', {})
            SIM.hook('clock', {'time': '2026-12-16T07:0%d:00+09:00' % len(statuses), 'hold': True})
            self.added = 0
            self.add(600 + 50 * len(statuses))
            SIM.hook('config', {'latency': 0.04})
            statuses.append(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0])
        SIM.hook('config', {'latency': 0})
        self.assertEqual(statuses[:1], [202])
        self.assertIn(10013, statuses[1:], qmxsmsrv.last_error())
        self.assertIn('again from the beginning', qmxsmsrv.last_error())

    def diagnostics(self):
        path = os.path.join(self.log, 'qmxsmsrv-collector.log')
        with open(path, 'rb') as handle:
            return handle.read().decode('utf-8')


class MakerStateTest(ReadingTest):
    MAKER = {'Oem': {'Maker': {'Class': 5, 'Code': 12, 'Repaired': False,
                               'Updated': '2026-12-16T05:00:00+09:00', 'Count': 1}}}

    def cycle(self, daemon):
        status, now = qmxsmsrv.get_datetime(USER, PASSWORD, 5)
        self.assertEqual(status, 200, qmxsmsrv.last_error())
        items = self.iml()[0]
        return daemon.cycle(now, items)

    def test_a_repeat_under_a_clock_that_stands_still_is_reported_each_time(self):
        # The maker moves its Updated to the controller's time, which does
        # not move: the count alone tells the repeats apart.
        self.add(1, **self.MAKER)
        self.add(1, Message='last')
        daemon = Daemon()
        self.cycle(daemon)
        self.assertEqual(self.cycle(daemon), [])
        for repeat in range(3):
            SIM.hook('repeat', {'Id': '1', 'Updated': T0})
            self.assertEqual(self.cycle(daemon), [1], repeat)
            self.assertEqual(self.cycle(daemon), [], repeat)
        SIM.hook('repair', {'Id': '1', 'Repaired': True})
        self.assertEqual(self.cycle(daemon), [1])
        self.assertEqual(self.cycle(daemon), [])

    def test_remembered_counts_outlive_an_offset_change_and_a_restart(self):
        self.add(1, **self.MAKER)
        # Older than the last check in either offset: never due.
        self.add(1, Message='last', Created='2026-12-16T05:00:00+09:00')
        for restart in (False, True):
            daemon = Daemon()
            self.cycle(daemon)
            # A repeat that keeps the maker's time, with the controller's
            # offset changed (daylight saving) before the next cycle.
            SIM.hook('repeat', {'Id': '1', 'Updated': '2026-12-16T05:00:00+09:00'})
            SIM.hook('clock', {'time': '2026-12-16T07:40:00+10:00', 'offset': '+10:00'})
            if restart:
                forget_everything()
            reported = self.cycle(daemon)
            self.assertEqual(reported, [1], restart)
            SIM.hook('clock', {'time': T0, 'offset': '+09:00'})

    def test_the_previous_release_s_maker_states_are_read_at_the_upgrade(self):
        # Its file held count, repair flag and the Updated given, by entry;
        # entry 1 was repaired in the upgrade window, entry 2 was not.
        self.add(2, **self.MAKER)
        self.add(1, Message='last')
        daemon = Daemon()
        self.cycle(daemon)
        import json
        # As the collector names the controller (on 2.7 its host is unicode).
        key = knowledge._controller_key(logs._known['controller'])
        entries = '/redfish/v1/Systems/1/LogServices/IML/Entries/'
        with open(os.path.join(self.log, 'qmxsmsrv-collector.state'), 'w') as handle:
            json.dump({'key': key, 'states': [[entries + '1', 1, 0, '2026-12-15T20:00:00Z'],
                                              [entries + '2', 1, 0, '2026-12-15T20:00:00Z']]},
                      handle)
        for name in ('qmxsmsrv-collector.known', 'qmxsmsrv-collector.seen'):
            os.remove(os.path.join(self.log, name))
        SIM.hook('repair', {'Id': '1', 'Repaired': True})
        forget_everything()
        self.assertEqual(self.cycle(daemon), [1])
        self.assertEqual(self.cycle(daemon), [])
        with open(os.path.join(self.log, 'qmxsmsrv-collector.state')) as handle:
            self.assertEqual(json.load(handle)['version'], 2)

    def test_the_state_file_is_synced_before_and_after_its_rename(self):
        synced = []
        original = os.fsync

        def fsync(handle):
            info = os.fstat(handle)
            synced.append((stat.S_ISDIR(info.st_mode), info.st_ino))
            return original(handle)
        self.add(1, **self.MAKER)
        os.fsync = fsync
        try:
            self.iml()
        finally:
            os.fsync = original
        path = os.path.join(self.log, 'qmxsmsrv-collector.state')
        self.assertIn((False, os.stat(path).st_ino), synced)
        self.assertIn((True, os.stat(self.log).st_ino), synced)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode) & 0o077, 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
