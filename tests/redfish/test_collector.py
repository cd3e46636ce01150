# -*- coding: utf-8 -*-
"""Tests of the collector module against the controller simulator.

Run with the interpreter under test: python2.7 test_collector.py, or any
Python 3.  The simulator runs on the system's Python 3 ($BMCSIM_PYTHON)."""

from __future__ import print_function

import ctypes
import hashlib
import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest
import warnings
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402
from simfixture import PASSWORD, USER  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402
import qmxredfish  # noqa: E402
from qmxredfish import common, connection, discovery, logs, mapping, times  # noqa: E402
import registry_keys  # noqa: E402

PY2 = sys.version_info[0] == 2
TEXT = unicode if PY2 else str  # noqa: F821
T0 = '2026-12-16T06:40:00+09:00'
SIM = None


def setUpModule():
    global SIM
    SIM = simfixture.Simulator('--time', T0, '--hold', '--offset', '+09:00')


def tearDownModule():
    if SIM is not None:
        SIM.stop()


def pickup_generation(text):
    """The daemon's reading of a product text: the number after the first
    "iLO", 0 when none follows."""
    if not isinstance(text, str) or 'iLO' not in text:
        return 0
    rest = text.split('iLO', 1)[1].lstrip()
    digits = ''
    for char in rest:
        if not char.isdigit():
            break
        digits += char
    return int(digits) if digits else 0


def call_all(user=USER, password=PASSWORD):
    return {'get_prodgen': qmxsmsrv.get_prodgen(user, password, 6),
            'get_datetime': qmxsmsrv.get_datetime(user, password, 5),
            'get_iml': qmxsmsrv.get_iml(user, password, 5)}


def text_pair(name):
    """The header's rule for a hashed identifier, written out again."""
    digest = zlib.crc32(name.encode('utf-8')) & 0xFFFFFFFF
    return 0x40 + (digest >> 15) % 0x30, 0x8000 | (digest & 0x7FFF)


def by_text(message):
    return dict(zip(('Class', 'Code'), text_pair('text:' + message)))


class CollectorTest(unittest.TestCase):
    def setUp(self):
        qmxsmsrv.close_session()  # one kept by an earlier test
        SIM.hook('reset')
        SIM.hook('clock', {'time': T0, 'hold': True, 'offset': '+09:00'})
        simfixture.enter_root(self, 'qmxcollector-test-')
        shutil.copy(os.path.join(simfixture.COLLECTOR_DIR, 'qmxsmsrv-messageid-map.json'),
                    self.etc)
        self.write_config()

    def tearDown(self):
        simfixture.leave_root(self)

    def write_config(self, **settings):
        values = {'base_url': SIM.url, 'ca_file': SIM.ca, 'timeout': '2', 'time_limit': '8'}
        values.update(settings)
        lines = ['# test settings', '[collector]']
        lines += ['%s = %s' % (key, value) for key, value in sorted(values.items())
                  if value is not None]
        self.write_file('qmxsmsrv-collector.conf', '\n'.join(lines) + '\n')

    def write_file(self, name, text):
        with open(os.path.join(self.etc, name), 'wb') as handle:
            handle.write(text.encode('utf-8') if isinstance(text, TEXT) else text)

    def diagnostics(self):
        path = os.path.join(self.log, 'qmxsmsrv-collector.log')
        if not os.path.exists(path):
            return ''
        with open(path, 'rb') as handle:
            return handle.read().decode('utf-8')

    def add(self, **properties):
        return SIM.hook('add', properties)

    def iml(self, user=USER, password=PASSWORD):
        status, items = qmxsmsrv.get_iml(user, password, 5)
        self.assertEqual(status, 200, qmxsmsrv.last_error())
        return items

    def assertNoSecret(self, *texts):
        for text in texts + (qmxsmsrv.last_error(), self.diagnostics()):
            self.assertNotIn(PASSWORD, repr(text))

    def assertSessionsClosed(self):
        state = SIM.state()
        self.assertEqual(state['active_sessions'], 0)
        self.assertEqual(state['counters']['sessions_created'],
                         state['counters']['sessions_deleted'])


class LoginTest(CollectorTest):
    def test_session_is_kept_between_calls_or_deleted_on_every_call(self):
        # keep_session yes (default): one session for every call until the
        # end; no: one per call, deleted before the call returns.
        for keep, created in (('yes', 1), ('no', 3)):
            SIM.hook('reset')
            self.write_config(keep_session=keep)
            results = call_all()
            for name, result in results.items():
                self.assertEqual(result[0], 200, '%s: %s' % (name, qmxsmsrv.last_error()))
            state = SIM.state()
            self.assertEqual(state['counters']['sessions_created'], created, keep)
            self.assertEqual(state['active_sessions'], 1 if keep == 'yes' else 0, keep)
            qmxsmsrv.close_session()
            self.assertSessionsClosed()
            protected = [r for r in SIM.state()['requests'] if r['path'] != '/redfish/v1/'
                         and not (r['method'] == 'POST' and r['path'].endswith('/Sessions'))]
            self.assertTrue(protected)
            self.assertEqual(set(r['auth'] for r in protected), set(['session']))
            self.assertNoSecret(results)

    def test_kept_session_survives_expiry_restart_and_credential_change(self):
        self.add(Message='one', Severity='OK')
        self.assertEqual(len(self.iml()), 1)
        # The session times out on the controller: one new login.
        SIM.hook('expire')
        self.assertEqual(len(self.iml()), 1)
        self.assertEqual(SIM.state()['counters']['sessions_created'], 2)
        # A refusal of a live kept session: it is deleted before the new
        # login, so no session is left behind.
        SIM.hook('fail', {'mode': '403', 'path': '/Entries', 'count': 1})
        self.assertEqual(len(self.iml()), 1)
        state = SIM.state()
        self.assertEqual((state['counters']['sessions_created'], state['active_sessions']), (3, 1))
        # The controller closes the kept connection while the daemon waits:
        # the next call connects again and keeps the session.
        SIM.hook('config', {'idle_timeout': 1.0})
        qmxsmsrv.close_session()  # a connection made under that setting
        self.assertEqual(len(self.iml()), 1)
        # (Each look at the simulator's state is a connection of its own.)
        connections = SIM.state()['counters']['connections']
        self.assertEqual(len(self.iml()), 1)
        self.assertEqual(SIM.state()['counters']['connections'], connections + 1)
        time.sleep(2.0)
        self.assertEqual(len(self.iml()), 1)
        counters = SIM.state()['counters']
        self.assertEqual((counters['connections'], counters['sessions_created']),
                         (connections + 3, 4))
        # The controller restarts: sessions and connections are gone.
        SIM.hook('reset')
        self.add(Message='after restart')
        self.assertEqual([i['Message'] for i in self.iml()], [u'after restart'])
        # Other credentials: the kept session is deleted, the new login
        # refused, nothing is kept.
        self.assertEqual(qmxsmsrv.get_iml(USER, 'wrong', 5), (401, []))
        self.assertSessionsClosed()
        # A failure ends the kept session too.
        self.assertEqual(len(self.iml()), 1)
        SIM.hook('fail', {'mode': '503', 'path': '/Entries', 'count': 1})
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 503)
        self.assertSessionsClosed()
        self.assertNoSecret()

    def test_basic_authentication_when_the_service_has_no_sessions(self):
        SIM.hook('config', {'sessions': False})
        self.assertEqual(len(self.iml()), 0)
        state = SIM.state()
        self.assertEqual(state['counters']['sessions_created'], 0)
        auths = set(r['auth'] for r in state['requests'] if r['path'] != '/redfish/v1/')
        self.assertEqual(auths, set(['basic']))
        # Sessions demanded but not offered: a protocol failure, not a guess.
        self.write_config(auth='session')
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 10003)

    def test_refused_credentials_answer_401_everywhere(self):
        cases = [
            ('wrong password, session', {}, None, (USER, 'wrong')),
            ('wrong password, basic', {'auth': 'basic'}, None, (USER, 'wrong')),
            ('wrong password, no sessions', {}, {'sessions': False}, (USER, 'wrong')),
            ('403 from the manager', {}, {'fail': {'mode': '403', 'path': '/Managers/1'}},
             (USER, PASSWORD)),
            ('401 from every request', {}, {'fail': {'mode': '401'}}, (USER, PASSWORD)),
            ('no credentials', {}, None, ('', '')),
        ]
        # Without credentials the product comes from the public service
        # root, so that the daemon can start and report the login errors.
        answered_without_credentials = {'get_prodgen': 200}
        for name, config, sim, credentials in cases:
            SIM.hook('reset')
            self.write_config(**config)
            if sim and 'fail' in sim:
                SIM.hook('fail', sim['fail'])
            elif sim:
                SIM.hook('config', sim)
            results = call_all(*credentials)
            for function, result in results.items():
                expected = answered_without_credentials.get(function, 401) \
                    if credentials == ('', '') else 401
                self.assertEqual(result[0], expected, '%s, %s: %r' % (name, function, result))
            self.assertEqual(results['get_iml'][1], [])
            self.assertIn('401', qmxsmsrv.last_error())
            self.assertSessionsClosed()
            self.assertNoSecret(results)


class FailureTest(CollectorTest):
    def setUp(self):
        CollectorTest.setUp(self)
        SIM.hook('config', {'page_size': 2})
        for number in range(5):
            self.add(Message='entry %d' % number, Severity='OK')

    def test_controller_failures_give_their_status_and_close_the_session(self):
        cases = [
            ('503 passed through', {'mode': '503', 'path': '/Entries'}, 503),
            ('500 from the manager', {'mode': 'status', 'code': 500, 'path': '/Managers/1'}, 500),
            ('garbage JSON', {'mode': 'garbage', 'path': '/Entries'}, 10003),
            ('an HTML page', {'mode': 'html', 'path': '/Entries'}, 10003),
            ('10 MB with Content-Length', {'mode': 'big', 'path': '/Entries'}, 10003),
            ('10 MB chunked', {'mode': 'big-chunked', 'path': '/Entries'}, 10003),
            ('connection dropped on page 2', {'mode': 'drop', 'path': '$skip=2'}, 10005),
        ]
        for name, failure, expected in cases:
            qmxsmsrv.close_session()  # each case from a fresh start
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 2})
            for number in range(5):
                self.add(Message='entry %d' % number)
            SIM.hook('fail', failure)
            status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
            self.assertEqual((status, items), (expected, []), '%s: %s'
                             % (name, qmxsmsrv.last_error()))
            self.assertTrue(qmxsmsrv.last_error(), name)
            self.assertIn('status=%d' % expected, self.diagnostics())
            self.assertSessionsClosed()
            self.assertNoSecret()
            SIM.hook('fail', {'mode': 'none'})
            self.assertEqual(len(self.iml()), 5, name)

    def test_answer_size_is_bounded_while_reading(self):
        # Far less than 10 MB is read before the answer is refused.
        SIM.hook('fail', {'mode': 'big-chunked', 'path': '/Entries'})
        self.write_config(max_response_kib='64')
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 10003)
        self.assertIn('max_response_kib', qmxsmsrv.last_error())

    def test_unreachable_controller(self):
        probe = socket.socket()
        probe.bind(('127.0.0.1', 0))
        port = probe.getsockname()[1]
        probe.close()
        self.write_config(base_url='https://127.0.0.1:%d' % port)
        for function, result in call_all().items():
            self.assertEqual(result[0], 10005, function)
        self.assertIn('cannot connect', qmxsmsrv.last_error())

    def test_certificate_checking(self):
        self.write_config(ca_file='')  # the system's CAs do not know the simulator
        for function, result in call_all().items():
            self.assertEqual(result[0], 10002, function)
        self.write_config(ca_file='', verify_certificate='no')
        self.assertEqual(len(self.iml()), 5)

    def test_failures_below_http(self):
        # A listener that accepts and stays silent, and one that speaks
        # plain HTTP where TLS is expected.
        cases = [('silent', b'', 10006), ('plain HTTP', b'HTTP/1.1 400 Bad Request\r\n\r\n', 10002)]
        for name, answer, expected in cases:
            listener = socket.socket()
            listener.bind(('127.0.0.1', 0))
            listener.listen(4)
            accepted = []

            def serve():
                while True:
                    try:
                        connection = listener.accept()[0]
                    except (socket.error, OSError):
                        return
                    accepted.append(connection)
                    if answer:
                        connection.sendall(answer)
            thread = threading.Thread(target=serve)
            thread.daemon = True
            thread.start()
            try:
                self.write_config(base_url='https://127.0.0.1:%d' % listener.getsockname()[1],
                                  timeout='1', time_limit='5')
                started = time.time()
                status = qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0]
                self.assertEqual(status, expected, '%s: %s' % (name, qmxsmsrv.last_error()))
                self.assertLess(time.time() - started, 5 + 1.5, name)
            finally:
                listener.close()
                for peer in accepted:
                    peer.close()

    def test_a_stuck_controller_cannot_hold_the_call(self):
        # hang: no answer at all, the request time-out ends it; drip: one
        # byte every 0.3 s, so only the call's own limit ends it, and the
        # message says which one did.
        cases = [('hang', 'no answer within 1 s (timeout)'),
                 ('drip', 'time limit of 5 s reached (time_limit)')]
        for mode, message in cases:
            SIM.hook('fail', {'mode': mode, 'path': '/Entries'})
            self.write_config(timeout='1', time_limit='5')
            started = time.time()
            status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
            elapsed = time.time() - started
            self.assertEqual((status, items), (10006, []), mode)
            self.assertLess(elapsed, 5 + 1.5, mode)
            self.assertIn(message, qmxsmsrv.last_error(), mode)
            self.assertSessionsClosed()


class ImlTest(CollectorTest):
    # Created times in mixed offsets; entries 9 to 11 share one time, so
    # their order comes from the numeric Id ("10" sorts after "9").
    CREATED = ['2026-12-10T10:00:00+09:00', '2026-12-01T00:00:00Z', '2026-12-01T08:30:00+09:00',
               '2026-12-05T01:00:00+09:00', '2026-12-05T02:00:00+09:00',
               '2026-12-04T18:00:00-05:00', '2026-12-05T04:00:00+09:00',
               '2026-12-05T05:00:00+09:00', '2026-12-03T12:00:00+09:00',
               '2026-12-03T03:00:00Z', '2026-12-03T12:00:00+09:00']
    EXPECTED_ORDER = [3, 2, 9, 10, 11, 4, 5, 7, 8, 6, 1]

    def test_every_page_is_read_and_returned_oldest_first(self):
        for created in self.CREATED:
            self.add(Created=created, Message='m')
        for order in ('oldest', 'newest', 'shuffled'):
            for link_only in (False, True):
                SIM.hook('config', {'page_size': 3, 'order': order, 'link_only': link_only,
                                    'relative_next': link_only})
                numbers = [item['EventNumber'] for item in self.iml()]
                self.assertEqual(numbers, self.EXPECTED_ORDER, (order, link_only))
        pages = [r for r in SIM.state()['requests'] if '$skip' in r['path']]
        self.assertTrue(pages)

    def test_created_text_order_is_time_order(self):
        for created in self.CREATED:
            self.add(Created=created, Message='m')
        for zone in ('controller', 'utc'):
            self.write_config(time_zone=zone)
            created = [item['Created'][:19] for item in self.iml()]
            self.assertEqual(created, sorted(created), zone)

    def test_paging_guards(self):
        for number in range(5):
            self.add(Message='entry %d' % number)
        SIM.hook('config', {'page_size': 2, 'loop': True})
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5), (10008, []))
        self.assertIn('already read', qmxsmsrv.last_error())
        SIM.hook('config', {'loop': False})
        self.write_config(max_pages='2')
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5), (10008, []))
        self.write_config(max_pages='3')
        self.assertEqual(len(self.iml()), 5)
        qmxsmsrv.close_session()
        self.assertSessionsClosed()

    def test_every_key_is_mapped_from_standard_properties(self):
        self.write_config(oem_namespace='Veq')
        self.add(Created='2026-12-01T00:00:00Z', Modified='2026-12-02T01:02:03.456+00:00',
                 Severity='Critical', Message=u'Fan 3 failed\nreplace it \u2013 now',
                 Resolution='Replace fan 3.', Resolved=True,
                 Oem={'Veq': {'Class': 19, 'Code': 288}})
        self.add(Created='2026-12-01T10:00:00+09:00', MessageSeverity='Warning',
                 Message='Link down', Resolved=False,
                 ResolutionSteps=[
                     {'ResolutionType': 'ReplaceComponent', 'Priority': 2,
                      'TargetComponentURI': '/redfish/v1/Chassis/1#/Fans/2'},
                     {'ResolutionType': 'ContactVendor', 'Priority': 1}])
        self.add(Id='abc', Created='2026-12-02T00:00:00', Message='no offset, odd Id')
        self.add(Message='only a message')
        self.add(Created='yesterday', Message='bad time')
        expected = [
            dict({'EventNumber': 5, 'Created': '', 'Updated': '', 'Severity': '',
                  'Message': u'bad time', 'RecommendedAction': u'', 'Repaired': 0},
                 **by_text('bad time')),
            {'EventNumber': 1, 'Created': '2026-12-01T09:00:00+09:00',
             'Updated': '2026-12-02T10:02:03+09:00', 'Severity': 'Critical',
             'Message': u'Fan 3 failed replace it \u2013 now',
             'RecommendedAction': u'Replace fan 3.', 'Repaired': 1, 'Class': 19, 'Code': 288},
            dict({'EventNumber': 2, 'Created': '2026-12-01T10:00:00+09:00',
                  'Updated': '2026-12-01T10:00:00+09:00', 'Severity': 'Warning',
                  'Message': u'Link down',
                  'RecommendedAction': u'ContactVendor; ReplaceComponent '
                                       u'(/redfish/v1/Chassis/1#/Fans/2)',
                  'Repaired': 0}, **by_text('Link down')),
            # An Id that is no number: a number from the entry's path.
            dict({'EventNumber': (1 << 30) + (zlib.crc32(
                b'/redfish/v1/Systems/1/LogServices/IML/Entries/abc') & 0xFFFFFFFF) % (1 << 30),
                  'Created': '2026-12-02T00:00:00+09:00',
                  'Updated': '2026-12-02T00:00:00+09:00', 'Severity': '',
                  'Message': u'no offset, odd Id', 'RecommendedAction': u'', 'Repaired': 0},
                 **by_text('no offset, odd Id')),
            dict({'EventNumber': 4, 'Created': T0, 'Updated': T0, 'Severity': '',
                  'Message': u'only a message', 'RecommendedAction': u'', 'Repaired': 0},
                 **by_text('only a message')),
        ]
        self.assertEqual(self.iml(), expected)
        self.write_config(oem_namespace='Veq', time_zone='utc')
        first = self.iml()[1]
        self.assertEqual((first['Created'], first['Updated']),
                         ('2026-12-01T00:00:00Z', '2026-12-02T01:02:03Z'))
        self.assertEqual(self.iml()[3]['Created'], '2026-12-01T15:00:00Z')

    def test_update_and_clear_are_seen(self):
        self.add(Message='a', Severity='Warning')
        self.add(Message='b', Severity='Critical')
        SIM.hook('clock', {'time': '2026-12-16T07:00:00+09:00'})
        SIM.hook('update', {'Id': '2', 'Resolved': True})
        item = self.iml()[1]
        self.assertEqual((item['Repaired'], item['Created'], item['Updated']),
                         (1, T0, '2026-12-16T07:00:00+09:00'))
        SIM.hook('clear', {})
        self.add(Message='after clear')
        self.assertEqual([(i['EventNumber'], i['Message']) for i in self.iml()],
                         [(1, u'after clear')])

    def test_maker_repairs_and_repeats_are_seen(self):
        # The maker's fields only: no Resolved, no Modified.
        def maker(repaired, updated, count):
            return {'Oem': {'Maker': {'Class': 5, 'Code': 12, 'Repaired': repaired,
                                      'Updated': updated, 'Count': count}}, 'Modified': None}

        def read(at):
            # The daemon reads the clock, then the log, every cycle.
            SIM.hook('clock', {'time': at})
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5), (200, at))
            item = self.iml()[0]
            return item['Repaired'], item['Updated'], item['Class'], item['Code']
        self.add(Message='fan', **maker(False, T0, 1))
        self.assertEqual(read(T0), (0, T0, 5, 12))
        t1, t2, t3 = ('2026-12-16T07:%02d:00+09:00' % minute for minute in (1, 2, 3))
        SIM.hook('update', dict(Id='1', **maker(True, t1, 2)))
        self.assertEqual(read(t1), (1, t1, 5, 12))
        # The count grows but the controller left the time as it was.
        SIM.hook('update', dict(Id='1', **maker(True, t1, 3)))
        self.assertEqual(read(t2), (1, t2, 5, 12))
        self.assertEqual(read(t3), (1, t2, 5, 12))
        # So does a repair flag that goes back.
        SIM.hook('update', dict(Id='1', **maker(False, t1, 3)))
        t4 = '2026-12-16T07:04:00+09:00'
        self.assertEqual(read(t4), (0, t4, 5, 12))
        # A failed call drops the kept pages, not what the count was.
        SIM.hook('fail', {'mode': '503', 'path': '/Entries', 'count': 1})
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 503)
        self.assertEqual(read('2026-12-16T07:05:00+09:00'), (0, t4, 5, 12))
        # A restart of the daemon (a new interpreter) keeps them too.
        qmxsmsrv.close_session()
        logs._states[:] = [None, {}, False]
        SIM.hook('update', dict(Id='1', **maker(True, t1, 3)))
        self.assertEqual(read('2026-12-16T07:06:00+09:00'), (1, '2026-12-16T07:06:00+09:00', 5, 12))
        with open(os.path.join(self.log, 'qmxsmsrv-collector.state'), 'w') as handle:
            handle.write('{"key": "torn')
        logs._states[:] = [None, {}, False]
        self.assertEqual(read('2026-12-16T07:07:00+09:00'), (1, '2026-12-16T07:06:00+09:00', 5, 12))

    def test_class_and_code_rules(self):
        self.write_config(oem_namespace='Veq')
        self.write_file('qmxsmsrv-messageid-map.local.json', json.dumps({
            '_note': 'operator additions',
            'Local.1.0.DiskFull': {'Class': 42, 'Code': 7},
            'ResourceEvent.ResourceStatusChangedOK': '0x00410002'}))
        cases = [
            ('OEM integers', {'Oem': {'Veq': {'Class': 19, 'Code': 288}},
                              'MessageId': '0x87000203'}, (0x13, 0x0120)),
            ('OEM texts: SEL MessageId', {'Oem': {'Veq': {'Class': '19', 'Code': '288'}},
                                         'MessageId': '0x87000203'}, (0x07, 0x0002)),
            ('OEM true/false is no number', {'Oem': {'Veq': {'Class': True, 'Code': True}}},
             text_pair('text:OEM true/false is no number')),
            ('OEM class out of range', {'Oem': {'Veq': {'Class': 200, 'Code': 5}},
                                        'MessageId': '0x13012000'}, (0x13, 0x0120)),
            ('other OEM namespace', {'Oem': {'Other': {'Class': 19, 'Code': 288}}},
             text_pair('text:other OEM namespace')),
            ('SEL code 0: hashed MessageId', {'MessageId': '0x13000000'}, (0x65, 0xC3EA)),
            ('shipped map, versioned', {'MessageId': 'ResourceEvent.1.0.ResourceErrorsDetected'},
             (0x70, 0x0001)),
            ('local map', {'MessageId': 'Local.1.0.DiskFull'}, (42, 7)),
            ('local map before OEM values', {'MessageId': 'Local.1.0.DiskFull',
                                             'Oem': {'Veq': {'Class': 19, 'Code': 288}}}, (42, 7)),
            ('local map overrides', {'MessageId': 'ResourceEvent.1.2.ResourceStatusChangedOK'},
             (0x41, 0x0002)),
            ('unknown registry', {'MessageId': 'Other.1.0.Thing'}, (0x47, 0xA59A)),
            ('nothing but this text', {}, text_pair('text:nothing but this text')),
        ]
        for name, properties, _expected in cases:
            properties = dict(properties, Message=name)
            self.add(**properties)
        got = dict((item['Message'], (item['Class'], item['Code'])) for item in self.iml())
        for name, _properties, expected in cases:
            self.assertEqual(got[name], expected, name)
        # Without the namespace the one Oem object that carries the values
        # gives them, whatever its name.
        self.write_config()
        got = dict((item['Message'], (item['Class'], item['Code'])) for item in self.iml())
        self.assertEqual((got['OEM integers'], got['other OEM namespace']),
                         ((0x13, 0x0120), (0x13, 0x0120)))

    def test_the_daemon_reads_every_key_in_every_build(self):
        self.add(Message=u'Caf\u00e9 \u96fb\u6e90', Resolution=u'\u4ea4\u63db', Severity='OK',
                 Oem={'Veq': {'Class': 1, 'Code': 65535}})
        self.write_config(oem_namespace='Veq')
        result = qmxsmsrv.get_iml(USER, PASSWORD, 5)
        status, items = parse_like_daemon(result, 'iO')
        self.assertEqual(status, 200)
        item = items[0]
        self.assertTrue(all(type(key) is str for key in item))
        integers = dict((k, parse_like_daemon(item[k], 'i'))
                        for k in ('EventNumber', 'Class', 'Code', 'Repaired'))
        self.assertEqual(integers, {'EventNumber': 1, 'Class': 1, 'Code': 65535, 'Repaired': 0})
        for key in ('Severity', 'Created', 'Updated'):
            self.assertEqual(parse_like_daemon(item[key], 's'), item[key].encode('ascii')
                             if not PY2 else item[key])
        if sys.version_info[:2] < (3, 12):  # the wide-text format left Python in 3.12
            self.assertEqual(parse_like_daemon(item['Message'], 'u'), u'Caf\u00e9 \u96fb\u6e90')
            self.assertEqual(parse_like_daemon(item['RecommendedAction'], 'u'), u'\u4ea4\u63db')
        for function in (qmxsmsrv.get_datetime, qmxsmsrv.get_prodgen):
            self.assertEqual(parse_like_daemon(function(USER, PASSWORD, 5), 'is')[0], 200)
        value = qmxsmsrv.is_ip_assigned()
        self.assertEqual(parse_like_daemon(value, 'i'), 0)


def parse_like_daemon(value, form):
    """Converts a result with the embedding interface's own parser and the
    daemon's format: 'i', 's', 'u', or a tuple format such as 'is'."""
    kinds = {'i': ctypes.c_int, 's': ctypes.c_char_p, 'u': ctypes.c_wchar_p,
             'O': ctypes.py_object}
    outputs = [kinds[char]() for char in form]
    parse = ctypes.pythonapi.PyArg_ParseTuple if len(form) > 1 else ctypes.pythonapi.PyArg_Parse
    with warnings.catch_warnings():
        warnings.simplefilter('ignore', DeprecationWarning)  # 'u' is the daemon's choice
        done = parse(ctypes.py_object(value), ctypes.c_char_p(form.encode('ascii')),
                     *[ctypes.byref(output) for output in outputs])
    if not done:
        raise AssertionError('%r does not parse as %s' % (value, form))
    values = [output.value for output in outputs]
    return tuple(values) if len(form) > 1 else values[0]


class ProductAndClockTest(CollectorTest):
    def test_product_text_carries_the_generation(self):
        cases = [
            ('model names it', {'model': 'iLO 5', 'firmware': '2.72'}, {}, (USER, PASSWORD), 5),
            ('firmware names it', {'model': 'BMC 9000', 'firmware': 'iLO 6 v1.10'}, {},
             (USER, PASSWORD), 6),
            ('nothing names it', {'model': 'OpenBmc', 'firmware': '2.14'}, {},
             (USER, PASSWORD), 5),
            ('configured', {'model': 'BMC 9000', 'firmware': '1.0'}, {'generation': '7'},
             (USER, PASSWORD), 7),
            ('controller wins', {'model': 'iLO 5', 'firmware': '1.0'}, {'generation': '7'},
             (USER, PASSWORD), 5),
            ('retry without credentials, configured', {'model': 'iLO 5', 'firmware': '1.0'},
             {'generation': '6'}, ('', ''), 6),
            ('retry without credentials, default', {}, {}, ('', ''), 5),
        ]
        sources = {'model names it': 'generation from model',
                   'firmware names it': 'generation from firmware',
                   'nothing names it': 'generation from default',
                   'configured': 'generation from generation setting'}
        for name, sim, config, credentials, generation in cases:
            SIM.hook('config', sim)
            self.write_config(**config)
            status, text = qmxsmsrv.get_prodgen(credentials[0], credentials[1], 7)
            self.assertEqual(status, 200, name)
            self.assertEqual(pickup_generation(text), generation, '%s: %r' % (name, text))
            if name in sources:
                self.assertTrue(text.endswith(sources[name]), '%s: %r' % (name, text))
        SIM.hook('config', {'model': 'OpenBmc', 'firmware': '2.14'})
        self.write_config()
        self.assertEqual(qmxsmsrv.get_prodgen(USER, PASSWORD, 6)[1],
                         'iLO 5; model=OpenBmc; firmware=2.14; generation from default')

    def test_is_ip_assigned_asks_for_the_credentials(self):
        value = qmxsmsrv.is_ip_assigned()
        self.assertEqual(value, 0)
        self.assertFalse(isinstance(value, bool))

    def test_controller_time_in_one_form(self):
        cases = [
            ({}, None, T0),
            ({'time_zone': 'utc'}, None, '2026-12-15T21:40:00Z'),
            ({}, {'time': '2026-12-15T16:10:00-05:30', 'offset': '-05:30'},
             '2026-12-15T16:10:00-05:30'),
        ]
        for config, clock, expected in cases:
            self.write_config(**config)
            if clock:
                SIM.hook('clock', clock)
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5), (200, expected))


class ConfigTest(CollectorTest):
    def test_bad_configuration_is_reported_never_raised(self):
        url, ca = SIM.url, SIM.ca
        good = '[collector]\nbase_url = %s\nca_file = %s\n' % (url, ca)
        cases = [
            ('missing file', None, 'base_url'),
            ('unknown key', good + 'colour = blue\n', 'unknown key "colour"'),
            ('bad number', good + 'timeout = soon\n', 'timeout'),
            ('out of range', good + 'time_limit = 90\n', 'time_limit'),
            ('bad choice', good + 'auth = kerberos\n', 'auth'),
            ('bad flag', good + 'verify_certificate = maybe\n', 'verify_certificate'),
            ('plain http', '[collector]\nbase_url = http://127.0.0.1\n', 'base_url'),
            ('credentials in the URL', '[collector]\nbase_url = https://u:%s@127.0.0.1\n'
             % PASSWORD, 'base_url'),
            ('unknown section', good + '[extra]\nx = 1\n', 'unknown section [extra]'),
            ('no section', 'base_url = %s\n' % url, 'not a valid INI'),
            ('missing CA file', '[collector]\nbase_url = %s\nca_file = /nonexistent.pem\n' % url,
             'ca_file'),
            ('not UTF-8', good.encode('ascii') + b'# \xff\n', 'qmxsmsrv-collector.conf'),
            ('map not JSON', good, 'qmxsmsrv-messageid-map.local.json'),
            ('map bad value', good, 'bad value for "X.Y"'),
        ]
        for name, text, expected in cases:
            path = os.path.join(self.etc, 'qmxsmsrv-collector.conf')
            local_map = os.path.join(self.etc, 'qmxsmsrv-messageid-map.local.json')
            for stale in (path, local_map):
                if os.path.exists(stale):
                    os.remove(stale)
            if text is not None:
                self.write_file('qmxsmsrv-collector.conf', text)
            if name == 'map not JSON':
                self.write_file('qmxsmsrv-messageid-map.local.json', '{"a": ')
            elif name == 'map bad value':
                self.write_file('qmxsmsrv-messageid-map.local.json', '{"X.Y": "0x00800001"}')
            results = call_all()
            for function, result in results.items():
                self.assertEqual(result[0], 10004, '%s, %s: %r' % (name, function, result))
            self.assertIn(expected, qmxsmsrv.last_error(), name)
            self.assertIn(expected, results['get_prodgen'][1], name)
            self.assertEqual(results['get_iml'][1], [])
            self.assertIn('status=10004', self.diagnostics())
            self.assertNoSecret(results)
            self.assertEqual(SIM.state()['counters']['requests'], 0, name)

    def test_defaults_and_comments(self):
        self.write_file('qmxsmsrv-collector.conf',
                        '; comment\n# comment\n\n[collector]\nbase_url = %s/\n'
                        'ca_file = %s ; trusted\n' % (SIM.url, SIM.ca))
        self.add(MessageId='ResourceEvent.1.0.ResourceErrorsDetected', Message='x')
        item = self.iml()[0]
        self.assertEqual((item['Class'], item['Code']), (0x70, 1))
        # The shipped sample, given this controller's address and CA, works
        # as it stands.
        with open(os.path.join(simfixture.COLLECTOR_DIR, 'qmxsmsrv.conf.sample')) as handle:
            sample = handle.read()
        self.assertIn('\nbase_url = https://192.0.2.10\n', sample)
        self.write_file('qmxsmsrv-collector.conf', sample.replace(
            '\nbase_url = https://192.0.2.10\n',
            '\nbase_url = %s\nca_file = %s\n' % (SIM.url, SIM.ca)))
        qmxsmsrv.close_session()
        self.assertEqual(self.iml()[0]['Message'], u'x')
        self.assertIn('manager (with a clock), log_service IML', qmxsmsrv.check_config()[1])


class MappingRulesTest(unittest.TestCase):
    """The class and code rules as pure functions (no controller)."""

    SEL_CASES = [
        # name, entry, (class, code)
        ('6 digits, threshold bits in event data 1', {
            'EntryType': 'SEL', 'MessageId': '0x590C0A', 'SensorType': 'Temperature',
            'EntryCode': 'Upper Critical - going high'}, (0x01, 0x0109)),
        ('6 digits without 0x needs EntryType SEL', {
            'EntryType': 'SEL', 'MessageId': '590c0a', 'SensorType': 'Temperature'},
         (0x01, 0x0109)),
        ('threshold from EntryCode only', {
            'EntryType': 'SEL', 'MessageId': '0x02FFFF', 'SensorType': 'Voltage',
            'EntryCode': 'Lower Critical - going low'}, (0x02, 0x0102)),
        ('discrete assert: sensor-specific', {
            'EntryType': 'SEL', 'MessageId': '0x01FFFF', 'SensorType': 'Fan',
            'EntryCode': 'Assert'}, (0x04, 0x6F01)),
        ('discrete deassert', {
            'EntryType': 'SEL', 'MessageId': '0x00FFFF',
            'SensorType': 'Power Supply / Converter', 'EntryCode': 'Deassert'}, (0x08, 0x6F80)),
        ('8 digits give the type byte', {
            'MessageId': '0x01590C0A', 'SensorType': 'Temperature'}, (0x01, 0x0109)),
        ('8 digits, deassertion bit', {
            'MessageId': '0x81590C0A', 'SensorType': 'Temperature'}, (0x01, 0x0189)),
        ('raw OEM data: sensor type and type byte', {
            'EntryType': 'SEL', 'MessageId': '0xA401FF', 'OemSensorType': 'System NIC',
            'Oem': {'Acme': {'RawEventData': {'EventDirAndType': '0x6F', 'SensorType': '0xD0'}}}},
         (0x50, 0x6F04)),
        ('raw data wins over the schema name', {
            'EntryType': 'SEL', 'MessageId': '0x05FFFF', 'SensorType': 'OEM',
            'Oem': {'Acme': {'RawEventData': {'EventDirAndType': 111, 'SensorType': 12}}}},
         (0x0C, 0x6F05)),
        ('sensor type as hex text', {
            'EntryType': 'SEL', 'MessageId': '0x03FFFF', 'SensorType': '0x07'}, (0x07, 0x6F03)),
        ('IPMI spelling of a name', {
            'EntryType': 'SEL', 'MessageId': '0x01FFFF', 'SensorType': 'Power Supply'},
         (0x08, 0x6F01)),
        # No sensor type: class from the type byte, code from event data 1-2,
        # as earlier versions did for 0xNNAABBCC.
        ('no sensor type, 8 digits with 0x', {'MessageId': '0x87000203'}, (0x07, 0x0002)),
        ('no sensor type, 8 digits without 0x', {
            'EntryType': 'SEL', 'MessageId': '7e012790', 'SensorType': None,
            'SensorNumber': 26}, (0x7E, 0x0127)),
        ('no sensor type, 6 digits', {
            'EntryType': 'SEL', 'MessageId': '0x592A28'}, (0x01, 0x592A)),
        # One maker registry id for every entry; the event data is the Message.
        ('event data in Message: processor', {
            'EntryType': 'SEL', 'MessageId': 'MakerIpmiOem.1.0.GeneralEventData',
            'SensorType': 'Processor', 'Message': '0x07FFFF'}, (0x07, 0x6F07)),
        ('event data in Message: power unit', {
            'EntryType': 'SEL', 'MessageId': 'MakerIpmiOem.1.0.GeneralEventData',
            'SensorType': 'PowerUnit', 'Message': '0x0500FF'}, (0x09, 0x6F05)),
        ('event data in Message: version change', {
            'EntryType': 'SEL', 'MessageId': 'MakerIpmiOem.1.0.GeneralEventData',
            'SensorType': 'Version Change', 'Message': ' 0x0500FF '}, (0x2B, 0x6F05)),
    ]

    OTHER_CASES = [
        ('standard registry: its class, the code of its table',
         {'MessageId': 'Base.1.8.GeneralError'}, (0x71, 0xA8B7)),
        ('OpenBMC registry', {'MessageId': 'OpenBMC.0.4.SensorThresholdWarningLowGoingLow'},
         (0x74, 0x8F26)),
        ('vendor registry', {'MessageId': 'CTL.2.7.LOG007'}, (0x56, 0xC2AB)),
        ('vendor registry, other firmware', {'MessageId': 'CTL.3.1.LOG007'}, (0x56, 0xC2AB)),
        ('registry without version', {'MessageId': 'Event.HostFwPwdRemoved'}, (0x57, 0x9FC3)),
        ('hex digits without 0x, not SEL', {'MessageId': '123456'},
         text_pair('123456')),
        ('hex Message of an entry that is no SEL entry',
         {'MessageId': 'Maker.1.0.Data', 'EntryType': 'Oem', 'Message': '070FFF'},
         mapping.registry_pair('Maker.1.0.Data')),
        ('maker event ID, zero EventID skipped', {
            'Oem': {'Acme': {'EventID': '0x0000000000000000', 'CommonEventID': 'FQXSFPU4061I'}}},
         (0x44, 0xD74E)),
        ('journal text, numbers left out', {
            'OemRecordFormat': 'BMC Journal Entry', 'Message': 'Started Session 17 of user root.'},
         (0x60, 0xC520)),
        ('journal text, other numbers', {
            'Message': 'Started  Session 4711 of user root. '}, (0x60, 0xC520)),
        ('nothing that identifies the event', {'Message': ' ', 'Severity': 'OK'}, (0x3F, 0xFFFF)),
    ]

    def test_every_shape_gives_its_class_and_code(self):
        for name, entry, expected in self.SEL_CASES + self.OTHER_CASES:
            got = mapping.class_and_code(entry)
            self.assertEqual(got, expected, '%s: %s' % (name, ', '.join('0x%X' % v for v in got)))

    def test_version_digits_do_not_change_the_pair(self):
        for key in ('ResourceEvent.%s.ResourceErrorsDetected', 'OpenBMC.%s.FanRemoved',
                    'IDX.%s.PSU0003', 'Base.%s.Success'):
            pairs = set(mapping.class_and_code({'MessageId': key % version})
                        for version in ('0.4', '1.0', '1.12', '2.7.1'))
            self.assertEqual(len(pairs), 1, key)
            pair = pairs.pop()
            self.assertTrue(1 <= pair[0] <= 127 and 1 <= pair[1] <= 65535, key)

    def test_every_published_registry_key_keeps_its_released_pair(self):
        pairs = {}
        for registry, keys in sorted(registry_keys.KNOWN_KEYS.items()):
            event_class = registry_keys.RELEASED[registry][0]
            for key in keys:
                released = 0x8000 | zlib.crc32(key.encode('ascii')) & 0x7FFF
                expected = (event_class, registry_keys.PROBED.get((registry, key), released))
                pair = mapping.class_and_code({'MessageId': '%s.1.0.%s' % (registry, key)})
                self.assertEqual(pair, expected, '%s.%s: 0x%X, 0x%X'
                                 % (registry, key, pair[0], pair[1]))
                self.assertNotIn(pair, pairs, '%s.%s and %s' % (registry, key, pairs.get(pair)))
                pairs[pair] = '%s.%s' % (registry, key)
        self.assertEqual(len(pairs), 669)
        # The weak-hash notice moved; the lost power supply kept its pair.
        self.assertEqual(pairs[(0x74, 0xEF2C)], 'OpenBMC.PowerSupplyPowerLost')

    def test_unknown_keys_are_hashed_but_never_onto_a_known_key(self):
        # NotPublished26941 hashes to 0xEF2C like PowerSupplyPowerLost, whose
        # probe already took 0xEF2D for SecurityUserWeakHashAlgoEnabled.
        for message_id, pair in [('Base.1.0.NotPublishedYet',
                                  (0x71, 0x8000 | zlib.crc32(b'NotPublishedYet') & 0x7FFF)),
                                 ('OpenBMC.1.0.NotPublished26941', (0x74, 0xEF2E)),
                                 ('OpenBMC.2.0.PowerSupplyPowerLost', (0x74, 0xEF2C))]:
            self.assertEqual(mapping.registry_pair(message_id), pair, message_id)
        # The wrap of the probe, on a table of its own.
        codes, taken = mapping._table_codes([('R', 1, 'NotPublished26941 PowerSupplyPowerLost')])
        self.assertEqual((codes[('r', 'NotPublished26941')], codes[('r', 'PowerSupplyPowerLost')]),
                         (0xEF2C, 0xEF2D))
        self.assertEqual(mapping._free_code('NotPublished26941', set(range(0xEF2C, 0x10000))),
                         0x8000)

    def test_released_codes_never_change(self):
        table = dict((prefix, (event_class, keys.split()))
                     for prefix, event_class, keys in mapping._REGISTRY_TABLE)
        for registry, (event_class, count, digest) in sorted(registry_keys.RELEASED.items()):
            got_class, keys = table[registry]
            codes = [mapping.registry_pair('%s.%s' % (registry, key))[1] for key in keys[:count]]
            released = ' '.join('%s=%04X' % pair for pair in zip(keys, codes)).encode('ascii')
            got = (got_class, len(keys) >= count, hashlib.sha256(released).hexdigest())
            self.assertEqual(got, (event_class, True, digest), registry)
        # Pairs operators have in their definition files: the shipped map
        # keeps the first message map's ResourceEvent codes.
        shipped = qmxredfish.settings._load_message_maps(
            [os.path.join(simfixture.COLLECTOR_DIR, 'qmxsmsrv-messageid-map.json')])
        for message_id, pair in [('ResourceEvent.1.0.ResourceErrorsDetected', (0x70, 0x0001)),
                                 ('ResourceEvent.1.0.ResourceWarningThresholdCleared', (0x70, 0x000C)),
                                 ('ResourceEvent.1.0.ResourceErrorsCorrected', (0x70, 0x0002)),
                                 ('ResourceEvent.1.0.ResourceChanged', (0x70, 0xB781)),
                                 ('Base.1.8.GeneralError', (0x71, 0xA8B7)),
                                 ('OpenBMC.0.4.SensorThresholdWarningLowGoingLow', (0x74, 0x8F26)),
                                 ('OpenBMC.0.4.PowerSupplyPowerLost', (0x74, 0xEF2C)),
                                 ('OpenBMC.0.4.SecurityUserWeakHashAlgoEnabled', (0x74, 0xEF2D)),
                                 ('LogService.1.0.DiagnosticDataCollected', (0x79, 0x8B60)),
                                 ('Fabric.1.0.AddressPoolCreated', (0x3D, 0xD938))]:
            self.assertEqual(mapping.class_and_code({'MessageId': message_id}, '', shipped),
                             pair, message_id)

    def test_oem_values_of_one_maker_need_no_setting(self):
        one = {'Maker': {'Class': 9, 'Code': 4}}
        two = {'Maker': {'Class': 9, 'Code': 4}, 'Other': {'Class': 2, 'Code': 7}}
        plain = {'MessageId': 'Base.1.0.Success'}
        cases = [
            ('', one, (9, 4)),
            ('Other', one, mapping.registry_pair('Base.1.0.Success')),
            ('', two, mapping.registry_pair('Base.1.0.Success')),
            ('Other', two, (2, 7)),
            ('', {'Maker': {'Class': 9, 'Code': 4}, 'Other': {'Class': 'x'}}, (9, 4)),
            ('', {'Maker': {'Class': 0, 'Code': 4}}, mapping.registry_pair('Base.1.0.Success')),
        ]
        for namespace, oem, expected in cases:
            got = mapping.class_and_code(dict(plain, Oem=oem), namespace)
            self.assertEqual(got, expected, (namespace, oem))

    def test_map_then_oem_values_then_rules(self):
        maps = {'OpenBMC.FanRemoved': (0x21, 0x0005), 'FQXSFPU4061I': (0x22, 0x0006),
                '0x590C0A': (0x23, 0x0007)}
        oem = {'Veq': {'Class': 19, 'Code': 288}}
        cases = [
            ({'MessageId': 'OpenBMC.0.4.FanRemoved', 'Oem': oem}, (0x21, 0x0005)),
            ({'Oem': {'Acme': {'CommonEventID': 'FQXSFPU4061I'}}}, (0x22, 0x0006)),
            ({'MessageId': '0x590C0A', 'SensorType': 'Fan'}, (0x23, 0x0007)),
            ({'MessageId': 'OpenBMC.0.4.FanInserted', 'Oem': oem}, (19, 288)),
            ({'MessageId': 'OpenBMC.0.4.FanInserted'},
             mapping.registry_pair('OpenBMC.9.9.FanInserted')),
        ]
        for entry, expected in cases:
            self.assertEqual(mapping.class_and_code(entry, 'Veq', maps), expected, entry)

    def test_event_numbers_of_several_logs_stay_apart(self):
        cases = [
            (({'Id': '7'}, 0, False), 7),
            (({'Id': '2147483647'}, 0, False), 2147483647),
            (({'Id': '7'}, 0, True), 7),
            (({'Id': '7'}, 1, True), 100000007),
            (({'Id': '7'}, 9, True), 900000007),
            (({'Id': 'x1', '@odata.id': '/e/x1'}, 0, False),
             (1 << 30) + (zlib.crc32(b'/e/x1') & 0xFFFFFFFF) % (1 << 30)),
            (({'Id': '123456789', '@odata.id': '/e/1'}, 1, True),
             (1 << 30) + (zlib.crc32(b'/e/1') & 0xFFFFFFFF) % (1 << 30)),
            (({}, 0, False), 0),
        ]
        for arguments, expected in cases:
            self.assertEqual(mapping.event_number(*arguments), expected, arguments)


class EntryMeaningTest(unittest.TestCase):
    """Repairs, last occurrences and counts from the standard fields or the
    maker's Oem fields, as pure functions."""

    class Config(object):
        oem_namespace = ''
        message_ids = {}

    def item(self, **entry):
        form = times._TimeForm(False, 9 * 60)
        return mapping.iml_item(entry, self.Config(), form)

    def test_standard_fields_first_then_the_makers(self):
        maker = {'Maker': {'Repaired': True, 'Updated': '2026-12-02T00:00:00Z', 'Count': 4,
                           'Class': 5, 'Code': 12}}
        cases = [
            ('maker fields only', {'Oem': maker}, (1, '2026-12-02T09:00:00+09:00', 5, 12)),
            ('standard fields win', {'Oem': maker, 'Resolved': False,
                                     'Modified': '2026-12-03T00:00:00Z'},
             (0, '2026-12-03T09:00:00+09:00', 5, 12)),
            ('null standard fields do not hide the maker\'s',
             {'Oem': maker, 'Resolved': None, 'Modified': None},
             (1, '2026-12-02T09:00:00+09:00', 5, 12)),
            ('a maker text is no flag, a bad time no time',
             {'Oem': {'Maker': {'Repaired': 'true', 'Updated': 'soon'}}},
             (0, '2026-12-01T09:00:00+09:00', 0x3F, 0xFFFF)),
        ]
        for name, entry, expected in cases:
            item = self.item(Created='2026-12-01T00:00:00Z', **entry)
            self.assertEqual((item['Repaired'], item['Updated'], item['Class'], item['Code']),
                             expected, name)
        self.assertEqual([mapping.occurrences({'Oem': oem}) for oem in (
            maker, {'A': {'Count': '3'}}, {'A': {'Count': True}}, {'A': {}, 'B': {'Count': 2}})],
            [4, None, None, 2])

    def test_a_repeat_or_repair_is_an_update(self):
        t1, t2, t3 = '2026-12-01T10:00:00Z', '2026-12-01T11:00:00Z', '2026-12-01T12:00:00Z'
        cases = [
            # previous, state, updated, now -> (returned, remembered)
            ('first sight', None, (3, 0), t1, t3, (t1, ((3, 0), t1))),
            ('no maker state', ((3, 0), t1), None, t1, t3, (t1, None)),
            ('count and time grew', ((3, 0), t1), (4, 0), t2, t3, (t3, ((4, 0), t3))),
            ('found late, own time older than the call', ((3, 0), t1), (3, 1), t2, t3,
             (t3, ((3, 1), t3))),
            ('own time later than the call', ((3, 0), t1), (4, 0), t3, t2, (t3, ((4, 0), t3))),
            ('clock stands at the Updated given before', ((3, 0), t3), (4, 0), t1, t3,
             ('2026-12-01T12:00:01Z', ((4, 0), '2026-12-01T12:00:01Z'))),
            ('count grew, time stood', ((3, 0), t1), (4, 0), t1, t3, (t3, ((4, 0), t3))),
            ('repaired, time stood', ((3, 0), t1), (3, 1), t1, t3, (t3, ((3, 1), t3))),
            ('count grew, no time at all', ((3, 0), ''), (4, 0), '', t3, (t3, ((4, 0), t3))),
            ('stamp kept while the state stands', ((4, 0), t3), (4, 0), t1, t3,
             (t3, ((4, 0), t3))),
            ('log cleared: smaller count', ((4, 1), t3), (1, 0), t1, t3, (t1, ((1, 0), t1))),
        ]
        for name, previous, state, updated, now, expected in cases:
            self.assertEqual(mapping.changed_update(previous, state, updated, now), expected,
                             name)
        # seen: the controller time of the last list returned.
        for name, previous, state, updated, now, seen, expected in [
            ('changed since the last list: its own time', ((3, 0), t1), (3, 1), t2, t3, t2,
             (t2, ((3, 1), t2))),
            ('found late: the time of the call', ((3, 0), t1), (3, 1), t2, t3, t3,
             (t3, ((3, 1), t3))),
            ('last list unknown: the time of the call', ((3, 0), t1), (3, 1), t2, t3, '',
             (t3, ((3, 1), t3))),
            ('unchanged', ((3, 1), t3), (3, 1), t1, t3, t2, (t3, ((3, 1), t3))),
        ]:
            self.assertEqual(mapping.changed_update(previous, state, updated, now, seen),
                             expected, name)
        maker = {'Maker': {'Count': 2, 'Repaired': True}}
        self.assertEqual([mapping.maker_state(entry) for entry in (
            {'Oem': maker}, {'Oem': {'Maker': {'Repaired': False}}}, {'Oem': {'Maker': {}}},
            {'Oem': maker, 'Modified': '2026-12-01T10:00:00Z'}, {'Oem': maker, 'Resolved': False})],
            [(2, 1), (-1, 0), None, None, (2, 0)])


class LogReadingTest(unittest.TestCase):
    def test_an_entry_read_twice_while_the_log_moved_counts_once(self):
        # Newest first: an entry added during paging pushes the last entry
        # of a page onto the next one.  The last copy read wins, at the
        # place of the first; entries without identity all stay.
        members = [('/e/3', 'old 3'), ('/e/2', 2), (None, 'x'), ('/e/3', 'new 3'), (None, 'y')]
        self.assertEqual(list(logs._each_once(members)),
                         [('/e/3', 'new 3'), ('/e/2', 2), (None, 'x'), (None, 'y')])


class DiscoveryTest(unittest.TestCase):
    """Managers and log services found on controllers of several layouts,
    against documents of our own (no network)."""

    ROOT = '/redfish/v1/'

    class Config(object):
        def __init__(self, manager='', log_service='IML'):
            self.manager = manager
            self.log_service = [log_service]
            self.base_url = {'host': 'bmc', 'port': 443, 'host_header': 'bmc'}
            self.time_zone = 'controller'

    @staticmethod
    def controller(systems=True, managers=(('1', True, 'IEL'),), chassis=None,
                   system_logs=('IML',), manager_links_system=False):
        """Documents of a controller: managers as (Id, has a clock, log Id or None)."""
        docs = {}

        def collection(path, members):
            docs[path] = {'Members': [{'@odata.id': member} for member in members]}

        def add_logs(owner, ids):
            collection(owner + '/LogServices', [owner + '/LogServices/' + i for i in ids])
            for i in ids:
                docs[owner + '/LogServices/' + i] = {
                    'Entries': {'@odata.id': owner + '/LogServices/' + i + '/Entries'}}
        root = {'Managers': {'@odata.id': '/redfish/v1/Managers'}}
        if systems:
            root['Systems'] = {'@odata.id': '/redfish/v1/Systems'}
            collection('/redfish/v1/Systems', ['/redfish/v1/Systems/1'])
            docs['/redfish/v1/Systems/1'] = {
                'LogServices': {'@odata.id': '/redfish/v1/Systems/1/LogServices'}}
            add_logs('/redfish/v1/Systems/1', system_logs)
        collection('/redfish/v1/Managers', ['/redfish/v1/Managers/' + m[0] for m in managers])
        for identity, clock, log in managers:
            path = '/redfish/v1/Managers/' + identity
            docs[path] = {}
            if clock:
                docs[path]['DateTime'] = '2026-12-16T06:40:00+09:00'
            if manager_links_system:
                docs[path]['LogServices'] = {'@odata.id': '/redfish/v1/Systems/1/LogServices/'}
            elif log:
                docs[path]['LogServices'] = {'@odata.id': path + '/LogServices'}
                add_logs(path, [log])
        if chassis:
            root['Chassis'] = {'@odata.id': '/redfish/v1/Chassis'}
            collection('/redfish/v1/Chassis', ['/redfish/v1/Chassis/1'])
            docs['/redfish/v1/Chassis/1'] = {
                'LogServices': {'@odata.id': '/redfish/v1/Chassis/1/LogServices'}}
            add_logs('/redfish/v1/Chassis/1', chassis)
        docs['/redfish/v1/'] = root
        return docs

    def redfish(self, docs, failing=None, **settings):
        """A session on these documents; `failing` maps a path to the
        failure its GET raises."""
        redfish = connection._Redfish.__new__(connection._Redfish)
        redfish.config = self.Config(**settings)
        redfish.link = connection._Link(None, None)
        redfish.link.root = docs[self.ROOT]

        def get(link, headers=None):
            path = redfish._link_path(link)
            if path in (failing or {}):
                raise failing[path]
            if path.rstrip('/') + ('/' if path == self.ROOT else '') not in docs and \
                    path not in docs:
                raise common._Failure(404, 'GET %s: HTTP status 404' % path)
            return docs.get(path) or docs[path.rstrip('/')]
        redfish.get = get
        return redfish

    def outcome(self, function):
        try:
            return function()
        except common._Failure as failure:
            return failure.status, failure.message

    def test_log_services_of_every_layout(self):
        cases = [
            ('system log', {}, 'IML', '/redfish/v1/Systems/1/LogServices/IML/Entries'),
            ('no Systems in the root', {'systems': False}, 'IEL',
             '/redfish/v1/Managers/1/LogServices/IEL/Entries'),
            ('logs only below Chassis', {'systems': False, 'managers': (('1', True, None),),
                                         'chassis': ('SL',)}, 'SL',
             '/redfish/v1/Chassis/1/LogServices/SL/Entries'),
            ('a manager linking to the system\'s services', {'manager_links_system': True,
                                                            'system_logs': ('PlatformLog',)},
             'PlatformLog', '/redfish/v1/Systems/1/LogServices/PlatformLog/Entries'),
            ('no such log', {}, 'SEL', (404, 'no log service with Id SEL on the controller')),
        ]
        for name, layout, wanted, expected in cases:
            redfish = self.redfish(self.controller(**layout), log_service=wanted)
            got = self.outcome(lambda: redfish.log_entries_paths()[0])
            self.assertEqual(got, expected, name)

    def test_the_manager_with_the_clock_and_the_log(self):
        aux = ('aux1', False, None), ('aux2', False, None)
        cases = [
            ('auxiliary managers first', {'managers': aux + (('bmc', True, 'IEL'),)}, {},
             '/redfish/v1/Managers/bmc'),
            ('the clocked one that holds the log', {'managers': (
                ('other', True, None), ('bmc', True, 'IEL'))}, {'log_service': 'IEL'},
             '/redfish/v1/Managers/bmc'),
            ('no log below a manager: the first clocked', {'managers': (
                ('aux', False, None), ('a', True, None), ('b', True, None))}, {},
             '/redfish/v1/Managers/a'),
            ('the setting chooses', {'managers': aux + (('bmc', True, 'IEL'),)},
             {'manager': 'AUX2'}, '/redfish/v1/Managers/aux2'),
            ('no clock anywhere', {'managers': aux}, {},
             (10003, 'no manager reports a valid DateTime (read /redfish/v1/Managers/aux1, '
                     '/redfish/v1/Managers/aux2); set manager to the Id or path of the '
                     'controller\'s manager')),
            ('a wrong setting', {'managers': aux}, {'manager': 'bmc'},
             (404, 'no manager with Id bmc (manager setting); the managers are '
                   '/redfish/v1/Managers/aux1, /redfish/v1/Managers/aux2')),
        ]
        for name, layout, settings, expected in cases:
            redfish = self.redfish(self.controller(**layout), **settings)
            self.assertEqual(self.outcome(redfish.manager_path), expected, name)
        # A manager chosen by the setting that has no clock is named.
        redfish = self.redfish(self.controller(managers=aux), manager='aux1')
        self.assertEqual(
            self.outcome(lambda: discovery._controller_time(redfish, redfish.manager())),
            (10003, 'the manager /redfish/v1/Managers/aux1 reports no valid DateTime (manager '
                    'setting: aux1); set manager to the Id or path of the controller\'s manager'))


    def test_a_failing_branch_does_not_hide_a_log_found_on_another(self):
        def status(code, path):
            return common._Failure(code, 'GET %s: HTTP status %d' % (path, code))
        timeout = common._Failure(10006, 'GET /redfish/v1/Chassis/1: no answer within 2 s '
                                         '(timeout)')
        call_ended = common._Failure(10006, 'GET /redfish/v1/Chassis: time limit of 8 s reached '
                                            '(time_limit)', call_ended=True)
        refused = common._Failure(401, 'GET /redfish/v1/Chassis: the controller refused the '
                                       'credentials (HTTP 401)')
        found = '/redfish/v1/Systems/1/LogServices/IML/Entries'
        layout = {'chassis': ('SL',)}
        cases = [
            ('Chassis answers 404', {'/redfish/v1/Chassis': status(404, '/redfish/v1/Chassis')},
             'IML', found),
            ('one chassis answers 500',
             {'/redfish/v1/Chassis/1': status(500, '/redfish/v1/Chassis/1')}, 'IML', found),
            ('its log services time out', {'/redfish/v1/Chassis/1/LogServices': timeout}, 'IML',
             found),
            ('the log is on the failing branch', {'/redfish/v1/Chassis/1': timeout}, 'SL',
             (10006, 'no log service with Id SL found; unreadable: ' + timeout.message)),
            ('the log is nowhere', {'/redfish/v1/Chassis': status(404, '/redfish/v1/Chassis')},
             'SEL', (404, 'no log service with Id SEL found; unreadable: GET /redfish/v1/Chassis: '
                          'HTTP status 404')),
            ('the call\'s time is up', {'/redfish/v1/Chassis': call_ended}, 'IML',
             (10006, call_ended.message)),
            ('credentials refused', {'/redfish/v1/Chassis': refused}, 'IML',
             (401, refused.message)),
        ]
        for name, failing, wanted, expected in cases:
            redfish = self.redfish(self.controller(**layout), failing, log_service=wanted)
            self.assertEqual(self.outcome(lambda: redfish.log_entries_paths()[0]), expected, name)
        # A manager that cannot be read is passed over for one with a clock.
        managers = {'managers': (('aux', False, None), ('bmc', True, 'IEL'))}
        redfish = self.redfish(self.controller(**managers), {
            '/redfish/v1/Managers/aux': status(500, '/redfish/v1/Managers/aux')})
        self.assertEqual(self.outcome(redfish.manager_path), '/redfish/v1/Managers/bmc')
        redfish = self.redfish(self.controller(**managers), {
            '/redfish/v1/Managers/bmc': status(503, '/redfish/v1/Managers/bmc')})
        self.assertEqual(self.outcome(redfish.manager_path)[0], 503)


class DiscoveryOnTheWireTest(CollectorTest):
    """The simulator failing one branch of its resource tree; discovery's
    requests counted, and none in a cycle within the discovery's 10 minutes."""

    def test_failing_branch_and_quiet_cycles(self):
        self.write_config(timeout='1')
        self.add(Message='found below the system', Severity='OK')
        for failure in ({'mode': 'status', 'code': 404, 'path': '/redfish/v1/Chassis'},
                        {'mode': 'status', 'code': 500, 'path': '/redfish/v1/Chassis'},
                        {'mode': 'hang', 'path': '/redfish/v1/Chassis'},
                        {'mode': 'status', 'code': 500,
                         'path': '/redfish/v1/Managers/1/LogServices'}):
            qmxsmsrv.close_session()
            SIM.hook('fail', failure)
            qmxsmsrv.cycle_stats()
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200,
                             '%s: %s' % (failure, qmxsmsrv.last_error()))
            self.assertEqual([i['Message'] for i in self.iml()], [u'found below the system'],
                             failure)
            self.assertGreater(qmxsmsrv.cycle_stats()['discovery_requests'], 2, failure)
            SIM.hook('fail', {'mode': 'none'})
        # Quiet cycles: no discovery request, the same few requests each.
        counts = []
        for _ in range(3):
            SIM.hook('counters')
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
            self.iml()
            stats = qmxsmsrv.cycle_stats()
            self.assertEqual(stats['discovery_requests'], 0)
            self.assertEqual(stats['requests'], SIM.state()['counters']['requests'])
            counts.append(stats['requests'])
        self.assertEqual(len(set(counts)), 1, counts)
        self.assertLessEqual(counts[0], 3)

    def test_a_start_reads_each_resource_once(self):
        # The daemon's start: the generation check, then a cycle's clock and
        # log.  Only the clock is read again (it must be fresh).
        self.add(Message='one')
        qmxsmsrv.close_session()
        before = SIM.state()['counters']['requests']
        self.assertEqual(qmxsmsrv.get_prodgen(USER, PASSWORD, 0)[0], 200)
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        self.assertEqual(len(self.iml()), 1)
        state = SIM.state()
        sent = state['requests'][len(state['requests']) - (state['counters']['requests'] - before):]
        reads = {}
        for request in sent:
            if request['method'] == 'GET':
                reads[request['path']] = reads.get(request['path'], 0) + 1
        self.assertEqual(dict((path, n) for path, n in reads.items() if n > 1),
                         {'/redfish/v1/Managers/1': 2}, sent)


class CycleStatsTest(CollectorTest):
    KEYS = ['bytes', 'discovery_requests', 'entries_known', 'entries_read', 'entries_total',
            'first_read_done', 'requests',
            'reread_pages_done', 'reread_pages_total', 'reread_rounds', 'response_seconds_max',
            'response_seconds_total', 'sessions_closed', 'sessions_opened']

    def test_requests_bytes_times_and_sessions_of_a_cycle(self):
        SIM.hook('config', {'latency': 0.05})
        self.add(Message='one', Severity='OK')
        before = qmxsmsrv.cycle_stats()
        self.assertEqual(sorted(before), self.KEYS)
        SIM.hook('counters')
        results = call_all()
        self.assertEqual([results[name][0] for name in sorted(results)], [200, 200, 200])
        stats = qmxsmsrv.cycle_stats()
        counters = SIM.state()['counters']
        self.assertEqual(sorted(stats), self.KEYS)
        self.assertEqual((stats['requests'], stats['bytes']),
                         (counters['requests'], counters['bytes_sent']))
        self.assertGreater(stats['bytes'], 1000)
        self.assertGreaterEqual(stats['response_seconds_total'], 0.05 * stats['requests'])
        self.assertGreaterEqual(stats['response_seconds_max'], 0.05)
        self.assertLessEqual(stats['response_seconds_max'], stats['response_seconds_total'])
        self.assertEqual(stats['sessions_opened'] - before['sessions_opened'], 1)
        self.assertEqual(stats['sessions_closed'], before['sessions_closed'])
        for name in self.KEYS:
            self.assertIsInstance(stats[name], float if name.startswith('response') else int)
        # Counts start again; session counts go on.
        again = qmxsmsrv.cycle_stats()
        self.assertEqual([again[name] for name in ('requests', 'bytes', 'response_seconds_total',
                                                   'response_seconds_max', 'discovery_requests')],
                         [0, 0, 0.0, 0.0, 0])
        self.assertEqual(again['sessions_opened'], stats['sessions_opened'])
        qmxsmsrv.close_session()
        after = qmxsmsrv.cycle_stats()
        self.assertEqual((after['requests'], after['sessions_closed'] - stats['sessions_closed']),
                         (1, 1))


# Messages of the simulator's shapes and the class and code each must get.
SHAPE_PAIRS = {
    'sel-dmtf': {u'Temperature sensor 4 crossed its upper critical threshold.': (0x01, 0x0109),
                 u'Fan 7 transition to degraded.': (0x04, 0x6F01),
                 u'Power supply 2 presence deasserted.': (0x08, 0x6F80)},
    'sel-short': {u'The chassis is open while the power is on.': (0x7E, 0x0127)},
    'sel-raw': {u'[LAN-0006] NIC 1 link is down.': (0x50, 0x6F04)},
    'registry': {u'Fan_3 reading of 980 is lower than the lower warning threshold of 1000.':
                 (0x74, 0x8F26),
                 u'The resource DIMM 5 has detected errors of type uncorrectable.':
                 (0x70, 0x0001)},
    'vendor-registry': {u'The session for root is logged off.': (0x56, 0xC2AB),
                        u'The host firmware password was removed.': (0x57, 0x9FC3)},
    'oem-only': {u'System boot completed.': (0x44, 0xD74E),
                 u'Remote login succeeded for user admin.': (0x5A, 0x8B56)},
    'journal': {u'Started Session 17 of user root.': (0x60, 0xC520)},
    'sentinel': {u'A general error has occurred.': (0x71, 0xA8B7)},
}


class ShapesTest(CollectorTest):
    def read_shape(self, name):
        SIM.hook('clear', {})
        SIM.hook('shape', {'name': name})
        return dict((item['Message'], item) for item in self.iml())

    def test_every_shape_gets_its_class_and_code(self):
        for order, link_only in (('oldest', False), ('newest', True)):
            SIM.hook('config', {'order': order, 'link_only': link_only, 'page_size': 2})
            for name, pairs in sorted(SHAPE_PAIRS.items()):
                items = self.read_shape(name)
                got = dict((message, (item['Class'], item['Code']))
                           for message, item in items.items())
                self.assertEqual(got, pairs, '%s (%s)' % (name, order))

    def test_times_severities_and_numbers_of_the_shapes(self):
        items = self.read_shape('sel-dmtf')
        self.assertEqual(  # milliseconds and offsets, in the controller's offset
            [i['Created'] for i in sorted(items.values(), key=lambda i: i['EventNumber'])],
            ['2026-11-30T19:15:02+09:00', '2026-12-01T00:16:00+09:00',
             '2026-11-30T19:17:00+09:00'])
        items = self.read_shape('oem-only')
        boot = items[u'System boot completed.']
        login = items[u'Remote login succeeded for user admin.']
        self.assertEqual((boot['Severity'], boot['Created']), ('', '2026-11-25T09:00:00+09:00'))
        self.assertEqual(login['Created'], '')
        items = self.read_shape('journal')
        number = items[u'Started Session 17 of user root.']['EventNumber']
        self.assertTrue(1 << 30 <= number < 1 << 31, number)
        # The sentinel is no time: the entry sorts with the timeless ones,
        # first, so that later entries still come after it.
        SIM.hook('clear', {})
        SIM.hook('shape', {'name': 'sentinel'})
        self.add(Message='later', Created='2026-12-01T00:00:00Z')
        items = self.iml()
        self.assertEqual([(i['Message'], i['Created']) for i in items],
                         [(u'A general error has occurred.', ''),
                          (u'later', '2026-12-01T09:00:00+09:00')])

    def test_basic_only_controller_without_session_service(self):
        SIM.hook('config', {'sessions': False})
        self.write_config(auth='auto')
        items = self.read_shape('registry')
        self.assertEqual(len(items), 2)
        self.assertEqual(SIM.state()['counters']['sessions_created'], 0)


class MakerShapesTest(CollectorTest):
    """Logs and layouts of real controllers: maker fields, event data in
    the Message, managers without a clock, unusual places of the logs."""

    def test_maker_logs_repairs_repeats_and_pairs(self):
        self.write_config(log_service='IML, IEL, SL')  # no oem_namespace
        SIM.hook('shape', {'name': 'oem-repair'})
        items = self.iml()
        got = dict((i['Message'], (i['Class'], i['Code'], i['Repaired'], i['Updated']))
                   for i in items)
        self.assertEqual(len(got), 9)
        self.assertEqual(got[u'Network Adapter Link Down (Slot 2, Port 1, NIC-A)'],
                         (17, 10, 1, '2026-11-20T14:42:11+09:00'))
        self.assertEqual(got[u'Network Adapter Link Down (Slot 4, Port 2, FlexLOM-B)'][:2],
                         (17, 10))  # one event, one pair, whatever the adapter
        self.assertEqual(got[u'System Fan Failure (Fan 3)'],
                         (19, 288, 0, '2026-11-23T19:30:00+09:00'))
        self.assertEqual(got[u'Login failure from host 10.0.4.17 for user operator.'][:2],
                         got[u'Login failure from host mgmt-ws3.example.net for user admin.'][:2])
        self.assertEqual(got[u'Account svc-backup locked after repeated login failures.'][2], 1)
        numbers = dict((i['Message'], i['EventNumber']) for i in items)
        fan = u'System Fan Failure (Fan 3)'
        login = u'Login failure from host 10.0.4.17 for user operator.'
        SIM.hook('repair', {'Log': 'IML', 'Id': str(numbers[fan])})
        SIM.hook('clock', {'time': '2026-12-16T07:00:00+09:00'})
        SIM.hook('repeat', {'Log': 'IEL', 'Id': str(numbers[login] - 100000000)})
        got = dict((i['Message'], i) for i in self.iml())
        self.assertEqual(got[fan]['Repaired'], 1)
        self.assertEqual(got[login]['Updated'], '2026-12-16T07:00:00+09:00')
        # A repeat that leaves the time as it was is an update all the same.
        SIM.hook('clock', {'time': '2026-12-16T07:05:00+09:00'})
        SIM.hook('repeat', {'Log': 'IEL', 'Id': str(numbers[login] - 100000000),
                            'Updated': '2026-12-16T07:00:00+09:00'})
        self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200)
        got = dict((i['Message'], i) for i in self.iml())
        self.assertEqual(got[login]['Updated'], '2026-12-16T07:05:00+09:00')

    def test_event_data_in_the_message_tells_events_apart(self):
        self.write_config(log_service='SEL, BIOS')
        SIM.hook('shape', {'name': 'sel-event-data-all'})
        pairs = [(i['Class'], i['Code']) for i in self.iml()]
        self.assertEqual(pairs, [(0x0F, 0x6F02), (0x0C, 0x6F00), (0x07, 0x6F07),
                                 (0x07, 0x6F05), (0x09, 0x6F05), (0x2B, 0x6F07),
                                 (0x12, 0x6F01)])

    def test_controller_layouts(self):
        cases = [
            # simulator settings, shape, log_service, entries path read
            ({'aux_managers': 2}, None, 'IML', '/redfish/v1/Systems/1/LogServices/IML/Entries'),
            ({'systems': False}, None, 'IEL', '/redfish/v1/Managers/1/LogServices/IEL/Entries'),
            ({'shared_log_services': True}, None, 'IML',
             '/redfish/v1/Systems/1/LogServices/IML/Entries'),
            ({'trailing_slash': True}, None, 'IML',
             '/redfish/v1/Systems/1/LogServices/IML/Entries/'),
            ({}, 'chassis-log', 'Log1', '/redfish/v1/Chassis/1/LogServices/Log1/Entries'),
        ]
        for settings, shape, log, path in cases:
            qmxsmsrv.close_session()
            SIM.hook('reset')
            SIM.hook('clock', {'time': T0, 'hold': True, 'offset': '+09:00'})
            SIM.hook('config', settings)
            if shape:
                SIM.hook('shape', {'name': shape})
            self.write_config(log_service=log)
            status, described = qmxsmsrv.describe(USER, PASSWORD, 5)
            self.assertEqual(status, 200, '%s: %s' % (settings, qmxsmsrv.last_error()))
            self.assertEqual((described['manager'], described['logs'], described['datetime']),
                             ('/redfish/v1/Managers/1', [path], T0), settings)
            self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 200, settings)


class LogChoiceTest(CollectorTest):
    MANAGER_IML = '/redfish/v1/Managers/1/LogServices/IML'

    def test_duplicate_ids_are_refused_and_a_path_chooses(self):
        SIM.hook('config', {'duplicate_ids': True})
        self.add(Message='system log')
        self.add(Message='manager log', Log='IML@Manager')
        status, items = qmxsmsrv.get_iml(USER, PASSWORD, 5)
        self.assertEqual((status, items), (10004, []))
        self.assertEqual(
            qmxsmsrv.last_error(),
            'status 10004: log_service IML is ambiguous: log services '
            '/redfish/v1/Systems/1/LogServices/IML, /redfish/v1/Managers/1/LogServices/IML '
            'share that Id; set log_service to the path of the one to read')
        self.write_config(log_service=self.MANAGER_IML)
        self.assertEqual([i['Message'] for i in self.iml()], [u'manager log'])

    def test_several_logs_merge_with_distinct_numbers(self):
        self.write_config(log_service='IML, IEL')
        self.add(Message='sel 1', Created='2026-12-01T00:00:00Z')
        self.add(Message='event 1', Log='IEL', Created='2026-12-01T00:00:01Z')
        self.add(Message='sel 2', Created='2026-12-01T00:00:02Z')
        first = [(i['EventNumber'], i['Message']) for i in self.iml()]
        self.assertEqual(first, [(1, u'sel 1'), (100000001, u'event 1'), (2, u'sel 2')])
        self.add(Message='event 2', Log='IEL', Created='2026-12-01T00:00:03Z')
        self.assertEqual([(i['EventNumber'], i['Message']) for i in self.iml()],
                         first + [(100000002, u'event 2')])
        status, info = qmxsmsrv.describe(USER, PASSWORD)
        self.assertEqual(info['logs'], ['/redfish/v1/Systems/1/LogServices/IML/Entries',
                                        '/redfish/v1/Managers/1/LogServices/IEL/Entries'])

    def test_log_service_values(self):
        cases = [('IML, IML', 'names a log service twice'), (',', 'at least one'),
                 (','.join('L%d' % n for n in range(11)), 'more than 10'),
                 ('IML, a b', 'log_service')]
        for value, expected in cases:
            self.write_config(log_service=value)
            self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5), (10004, []), value)
            self.assertIn(expected, qmxsmsrv.last_error(), value)


class CacheTest(CollectorTest):
    def entry_requests(self):
        return [r for r in SIM.state()['requests'] if '/Entries' in r['path']]

    def test_unchanged_pages_are_not_sent_again_and_changes_are_seen(self):
        for etags in (True, False):
            qmxsmsrv.close_session()
            SIM.hook('reset')
            SIM.hook('config', {'page_size': 2, 'etags': etags})
            for number in range(5):
                self.add(Message='entry %d' % number, Severity='Warning')
            first = self.iml()
            before = len(self.entry_requests())
            self.assertEqual(self.iml(), first)
            statuses = set(r.get('status') for r in self.entry_requests()[before:])
            self.assertEqual(statuses, set([304]) if etags else set([200]), etags)
            # A change of an entry already read, and an entry added.
            SIM.hook('update', {'Id': '3', 'Resolved': True, 'Severity': 'OK'})
            self.add(Message='entry 5')
            items = self.iml()
            self.assertEqual((items[2]['Repaired'], items[2]['Severity']), (1, 'OK'), etags)
            self.assertEqual(len(items), 6)
            self.assertEqual(self.iml(), items)
            # Settings that change the items apply at once.
            self.write_config(time_zone='utc')
            self.assertTrue(self.iml()[0]['Created'].endswith('Z'))

    def test_pages_whose_members_did_not_change_are_not_parsed_again(self):
        parsed = []
        summary = logs._page_summary

        def counting(redfish, page, path):
            parsed.append(path)
            return summary(redfish, page, path)
        logs._page_summary = counting
        try:
            for etags in (True, False):
                qmxsmsrv.close_session()
                SIM.hook('reset')
                SIM.hook('config', {'page_size': 2, 'etags': etags})
                for number in range(5):
                    self.add(Message='entry %d' % number, Severity='Warning')
                self.assertEqual(len(self.iml()), 5)
                del parsed[:]
                # Every page now carries another member count; only the
                # last one has another member.
                self.add(Message='entry 5')
                self.assertEqual([i['Message'] for i in self.iml()][-2:], [u'entry 4', u'entry 5'])
                self.assertEqual([path.rsplit('/', 1)[-1] for path in parsed],
                                 ['Entries?$skip=4&$top=2'], etags)
        finally:
            logs._page_summary = summary

    def test_a_changed_property_is_seen_when_other_entries_are_reused(self):
        # Each page changes when an entry is added (its member count): the
        # entries that did not change keep their items, a changed property
        # of another entry on the same page is seen, Modified or not.
        self.write_config(oem_namespace='Veq')
        SIM.hook('config', {'page_size': 3})
        for number in range(5):
            self.add(Message='entry %d' % number, Severity='OK', Created=T0, Modified=T0,
                     Oem={'Veq': {'Class': 19, 'Code': 288 + number}})
        first = self.iml()
        self.add(Message='entry 5', Severity='OK')
        SIM.hook('update', {'Id': '2', 'Severity': 'Critical', 'Modified': T0})
        SIM.hook('update', {'Id': '4', 'Oem': {'Veq': {'Class': 20, 'Code': 1}},
                            'Modified': T0})
        items = self.iml()
        self.assertEqual(len(items), 6)
        self.assertEqual([i['Severity'] for i in items[:5]],
                         ['OK', 'Critical', 'OK', 'OK', 'OK'])
        self.assertEqual([(i['Class'], i['Code']) for i in items[:5]],
                         [(19, 288), (19, 289), (19, 290), (20, 1), (19, 292)])
        self.assertEqual([items[n] for n in (0, 2, 4)], [first[n] for n in (0, 2, 4)])
        # Kept items lost (only the module itself could do that): the pages
        # are read again rather than an item left out.
        logs._forget_items()
        self.add(Message='entry 6')
        self.assertEqual(self.iml()[:6], items)


class DescribeTest(CollectorTest):
    def test_describe_names_clock_generation_manager_and_logs(self):
        SIM.hook('config', {'model': 'OpenBmc', 'firmware': '2.14'})
        status, info = qmxsmsrv.describe(USER, PASSWORD)
        self.assertEqual(status, 200, qmxsmsrv.last_error())
        self.assertEqual(info, {
            'datetime': T0, 'generation': 5, 'generation_source': 'default',
            'product': 'iLO 5; model=OpenBmc; firmware=2.14; generation from default',
            'manager': '/redfish/v1/Managers/1',
            'logs': ['/redfish/v1/Systems/1/LogServices/IML/Entries'],
            'stream': 'none (the service root names no EventService): the poll alone'})
        self.assertTrue(all(type(value) is str for value in info.values()
                            if not isinstance(value, (int, list))))
        # What it says of the stream, by what the controller offers.
        for stream, said in (('on', 'offered at /redfish/v1/EventService/SSE ($filter on '
                                    'EventFormatType, MessageId, OriginResource, RegistryPrefix)'),
                             ('no-uri', 'none (the EventService names no ServerSentEventUri)')):
            SIM.hook('config', {'stream': stream})
            qmxsmsrv.close_session()  # the service root is read again
            self.assertIn(said, qmxsmsrv.describe(USER, PASSWORD)[1]['stream'])
        self.assertEqual(qmxsmsrv.describe(USER, 'wrong'), (401, {}))
        self.assertIn('refused the credentials', qmxsmsrv.last_error())
        self.assertNoSecret()


if __name__ == '__main__':
    unittest.main(verbosity=2)
