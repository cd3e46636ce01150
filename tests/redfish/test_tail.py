# -*- coding: utf-8 -*-
"""The newest entries of a long log (get_iml_tail, for the operator's
listing) against the controller simulator: the same items get_iml ends
with, for a few requests, in both log orders and whether the service
honours $skip or not.

Run with the interpreter under test: python2.7 test_tail.py, or any
Python 3.  The simulator runs on the system's Python 3 ($BMCSIM_PYTHON)."""

from __future__ import print_function

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402
from simfixture import PASSWORD, USER  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402

SIM = None
ENTRIES = 400  # 8 pages of 50


def setUpModule():
    global SIM
    SIM = simfixture.Simulator('--time', '2026-12-16T06:40:00+09:00', '--hold',
                               '--entries', str(ENTRIES))


def tearDownModule():
    if SIM is not None:
        SIM.stop()


class TailTest(unittest.TestCase):
    def setUp(self):
        simfixture.enter_root(self, 'qmxtail-test-')
        simfixture.write_settings(self.etc, {'base_url': SIM.url, 'ca_file': SIM.ca,
                                             'timeout': '5', 'time_limit': '30',
                                             'message_map': ''})

    def tearDown(self):
        qmxsmsrv.close_session()
        SIM.hook('config', {'order': 'oldest', 'paging': 'honour'})
        simfixture.leave_root(self)

    @staticmethod
    def log_requests_since(count):
        """Requests of the log among those after the count-th."""
        state = SIM.state()
        recent = state['requests'][len(state['requests']) - (state['counters']['requests'] - count):]
        return len([r for r in recent if '/Entries' in r['path']])

    def test_newest_entries_as_the_whole_list_ends_for_few_requests(self):
        cases = [
            # (order, paging, count, log requests at most)
            ('oldest', 'honour', 15, 2),
            ('oldest', 'honour', 120, 4),
            ('newest', 'honour', 15, 1),
            ('newest', 'honour', 120, 3),
            ('oldest', 'refuse', 15, 1 + ENTRIES // 50),  # walked, the last kept
            ('oldest', 'ignore', 15, 1 + ENTRIES // 50),
            ('oldest', 'honour', ENTRIES + 10, 1 + ENTRIES // 50),
            ('oldest', 'honour', 0, 1),
        ]
        for order, paging, count, most in cases:
            case = '%s first, $skip %s, %d' % (order, paging, count)
            SIM.hook('config', {'order': order, 'paging': paging})
            status, whole = qmxsmsrv.get_iml(USER, PASSWORD, 5)
            self.assertEqual((status, len(whole)), (200, ENTRIES), case)
            qmxsmsrv.close_session()
            before = SIM.state()['counters']['requests']
            status, tail = qmxsmsrv.get_iml_tail(USER, PASSWORD, 5, count)
            self.assertEqual(status, 200, '%s: %s' % (case, qmxsmsrv.last_error()))
            self.assertEqual(tail, whole[len(whole) - count:] if count else [], case)
            self.assertLessEqual(self.log_requests_since(before), most, case)

    def test_refused_login_is_the_calls_status(self):
        self.assertEqual(qmxsmsrv.get_iml_tail(USER, 'wrong-pw', 5, 10), (401, []))
        self.assertIn('refused the credentials', qmxsmsrv.last_error())


if __name__ == '__main__':
    unittest.main(verbosity=2)
