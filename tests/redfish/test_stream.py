# -*- coding: utf-8 -*-
"""The collector's event-stream wake-up against the simulator's stream: its
framings wake, each fault falls back (a negative answer: the poll goes on)
with its back-off, and it is kind to the controller (one stream, the kept
session, nothing asked of a controller without a stream)."""

from __future__ import print_function

import base64
import contextlib
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402
from simfixture import PASSWORD, USER  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402
from qmxredfish import stream  # noqa: E402

SIM = None
SSE = '/redfish/v1/EventService/SSE'
EVENTS = '/redfish/v1/EventService'


def setUpModule():
    global SIM
    SIM = simfixture.Simulator()


def tearDownModule():
    SIM.stop()


class StreamTest(unittest.TestCase):
    def setUp(self):
        qmxsmsrv.close_session()
        SIM.hook('reset')
        simfixture.enter_root(self, 'qmxstream-test-')
        self.write_config()

    def tearDown(self):
        qmxsmsrv.close_session(0.5)
        simfixture.leave_root(self)

    @contextlib.contextmanager
    def case(self, name):
        # Python 2.7 has no subTest: the case's name goes with its failure.
        try:
            yield
        except AssertionError as error:
            raise AssertionError('%s: %s' % (name, error))

    def hold_stream(self):
        """Another client's stream, open until closed."""
        raw = socket.create_connection(('127.0.0.1', SIM.port), timeout=5)
        sock = SIM.context.wrap_socket(raw, server_hostname='127.0.0.1')
        token = base64.b64encode(('%s:%s' % (USER, PASSWORD)).encode('utf-8')).decode('ascii')
        sock.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n'
                      % (SSE, token)).encode('ascii'))
        head = b''
        while b'\r\n\r\n' not in head:
            head += sock.recv(4096)
        self.assertIn(b' 200 ', head.split(b'\r\n')[0] + b' ')
        return sock

    def write_config(self, **settings):
        values = {'base_url': SIM.url, 'ca_file': SIM.ca, 'timeout': '2', 'time_limit': '8',
                  'message_map': ''}
        values.update(settings)
        simfixture.write_settings(self.etc, values)

    def start(self, **settings):
        for name in stream._stats:
            stream._stats[name] = 0
        # The simulator sees a closed stream within its loop's pause.
        deadline = time.time() + 3
        while SIM.state()['stream']['open'] and time.time() < deadline:
            time.sleep(0.05)
        SIM.hook('reset')
        SIM.hook('config', settings)
        self.assertEqual(qmxsmsrv.get_iml(USER, PASSWORD, 5)[0], 200)

    def wait(self, seconds, **kwargs):
        """stream_wait until it answers other than 0 or seconds passed."""
        end = time.time() + seconds
        while True:
            answer = qmxsmsrv.stream_wait((), max(0.05, end - time.time()), **kwargs)
            if answer != 0 or time.time() >= end:
                return answer

    def requests_to(self, path):
        return [r for r in SIM.state()['requests'] if r['path'].split('?')[0] == path]

    def test_each_framing_wakes_and_a_burst_wakes_once(self):
        cases = [
            ('single', {}),
            ('multiline', {}),
            ('batched', {'stream_delay': 0.2}),
            ('keep-alive comments', {'stream_keepalive': 0.1}),
            ('chunk of delay', {'stream_delay': 0.5}),
        ]
        for name, extra in cases:
            with self.case(name):
                qmxsmsrv.close_session()
                framing = name if name in ('single', 'multiline', 'batched') else 'single'
                self.start(stream='on', stream_framing=framing, **extra)
                self.assertEqual(qmxsmsrv.stream_wait((), 0.3), 0)  # opens, nothing yet
                self.assertEqual(qmxsmsrv.stream_stats()['up'], 1)
                began = time.time()
                for n in range(5):
                    SIM.hook('add', {'Message': 'burst %d' % n})
                self.assertEqual(self.wait(3), 1)
                self.assertLess(time.time() - began, 1.5 + extra.get('stream_delay', 0))
                # The rest of the burst came with the first: no second wake.
                self.assertEqual(self.wait(0.8), 0)
                stats = qmxsmsrv.stream_stats()
                self.assertEqual(stats['wakes'], 1)
                self.assertGreaterEqual(stats['events'], 1)
                self.assertEqual(SIM.state()['stream']['open'], 1)
                self.assertEqual(SIM.state()['active_sessions'], 1)

    def test_faults_fall_back_with_a_back_off(self):
        # (name, settings, action before waiting, unannounced, answer wanted)
        cases = [
            ('server close', {'stream_fault': 'close', 'stream_close_after': 0.3}, None, False),
            ('idle close', {'stream_idle_close': 0.3}, None, False),
            ('half-open, found stale', {'stream_fault': 'half-open'}, 'add', True),
            ('event lost, found stale', {'stream_lose': 1}, 'add', True),
        ]
        for name, settings, action, unannounced in cases:
            with self.case(name):
                qmxsmsrv.close_session()
                stream._s['backoff'] = stream._FIRST_BACKOFF
                self.start(stream='on', **settings)
                self.assertEqual(qmxsmsrv.stream_wait((), 0.1), 0)
                if action:
                    SIM.hook(action, {'Message': name})
                    self.assertEqual(self.wait(1), 0)  # no event came
                answer = self.wait(2, unannounced=unannounced)
                self.assertLessEqual(answer, -19)
                stats = qmxsmsrv.stream_stats()
                self.assertEqual((stats['up'], stats['fallbacks']), (0, 1))
                opened = SIM.state()['stream']['opened']
                # Not again before the back-off.
                self.assertLess(qmxsmsrv.stream_wait((), 0.1), -15)
                self.assertEqual(SIM.state()['stream']['opened'], opened)

    def test_back_off_doubles_to_its_cap_and_resets_after_a_steady_stream(self):
        stream.stream_close()
        now = 1000.0
        waits = []
        for _ in range(6):
            stream._drop(now)
            waits.append(stream._s['retry_at'] - now)
        self.assertEqual(waits, [20, 40, 80, 160, 300, 300])
        stream._s['opened_at'] = now - stream._STEADY
        stream._drop(now)
        self.assertEqual(stream._s['retry_at'] - now, 20)

    def test_no_stream_costs_one_probe_at_most(self):
        # (settings, requests to the EventService, to the stream)
        cases = [
            ({'stream': 'absent'}, 0, 0),
            ({'stream': 'no-uri'}, 1, 0),
            ({'stream': 'not-found'}, 1, 1),
        ]
        for settings, probes, opens in cases:
            with self.case(settings):
                qmxsmsrv.close_session()
                self.start(**settings)
                before = len(self.requests_to(EVENTS)), len(self.requests_to(SSE))
                for _ in range(3):
                    self.assertLessEqual(qmxsmsrv.stream_wait((), 0.1), -3000)
                self.assertEqual(len(self.requests_to(EVENTS)) - before[0], probes)
                self.assertEqual(len(self.requests_to(SSE)) - before[1], opens)
                self.assertEqual(qmxsmsrv.stream_stats()['offered'], 0)

    def test_push_off_and_no_kept_session_open_nothing(self):
        for settings in ({'push': 'off'}, {'keep_session': 'no'}):
            with self.case(settings):
                qmxsmsrv.close_session()
                self.write_config(**settings)
                self.start(stream='on')
                self.assertLessEqual(qmxsmsrv.stream_wait((), 0.1), -3000)
                self.assertEqual(self.requests_to(EVENTS) + self.requests_to(SSE), [])

    def test_a_bad_filter_is_dropped_and_the_stream_opened_without(self):
        self.start(stream='on', stream_fault='filter-400')
        self.assertEqual(qmxsmsrv.stream_wait((), 0.1), 0)
        opens = self.requests_to(SSE)
        self.assertEqual([r['status'] for r in opens], [400, 200])
        self.assertIn('$filter', SIM.state()['requests'][-2]['path'])
        SIM.hook('add', {'Message': 'after the filter'})
        self.assertEqual(self.wait(3), 1)

    def test_resume_with_buffer_exceeded_or_restarted_ids_still_wakes(self):
        for fault in ('buffer-exceeded', 'id-restart'):
            with self.case(fault):
                qmxsmsrv.close_session()
                self.start(stream='on', stream_fault=fault)
                self.assertEqual(qmxsmsrv.stream_wait((), 0.1), 0)
                SIM.hook('add', {'Message': 'first'})
                self.assertEqual(self.wait(3), 1)
                # A new stream that resumes from the last id.
                last = stream._s['last_id']
                self.assertTrue(last)
                stream._close_socket()
                self.assertEqual(stream._s['last_id'], last)
                answer = self.wait(2)
                if fault == 'buffer-exceeded':
                    self.assertEqual(answer, 1)  # events may be lost: a cycle
                else:
                    self.assertEqual(answer, 0)
                    SIM.hook('add', {'Message': 'second'})
                    self.assertEqual(self.wait(3), 1)
                    self.assertEqual(stream._s['last_id'], '1')

    def test_early_event_wakes_before_the_entry_is_readable(self):
        self.start(stream='on', stream_fault='early', stream_early=1.5)
        before = len(qmxsmsrv.get_iml(USER, PASSWORD, 5)[1])
        self.assertEqual(qmxsmsrv.stream_wait((), 0.1), 0)
        self.assertEqual(SIM.hook('add', {'Message': 'early'}), {'pending': True})
        self.assertEqual(self.wait(1), 1)
        self.assertEqual(len(qmxsmsrv.get_iml(USER, PASSWORD, 5)[1]), before)
        time.sleep(1.8)
        self.assertEqual(len(qmxsmsrv.get_iml(USER, PASSWORD, 5)[1]), before + 1)

    def test_a_full_stream_cap_falls_back(self):
        self.start(stream='on', stream_cap=1)
        holder = self.hold_stream()
        try:
            self.assertLessEqual(qmxsmsrv.stream_wait((), 0.1), -19)
            self.assertEqual(SIM.state()['stream']['refused'], 1)
            self.assertEqual(qmxsmsrv.stream_stats()['fallbacks'], 1)
        finally:
            holder.close()

    def test_own_descriptor_ends_the_wait_and_close_leaves_nothing_open(self):
        self.start(stream='on')
        self.assertEqual(qmxsmsrv.stream_wait((), 0.1), 0)
        read_end, write_end = os.pipe()
        try:
            os.write(write_end, b'x')
            began = time.time()
            self.assertEqual(qmxsmsrv.stream_wait((read_end,), 10), 0)
            self.assertLess(time.time() - began, 1)
        finally:
            os.close(read_end)
            os.close(write_end)
        self.assertEqual(SIM.state()['stream']['open'], 1)
        self.assertEqual(SIM.state()['active_sessions'], 1)
        qmxsmsrv.close_session(1)
        deadline = time.time() + 3
        while SIM.state()['stream']['open'] and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual((SIM.state()['stream']['open'], SIM.state()['active_sessions']), (0, 0))
        self.assertEqual(SIM.state()['stream']['max_open'], 1)


if __name__ == '__main__':
    unittest.main()
