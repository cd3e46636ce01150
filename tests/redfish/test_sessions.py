# -*- coding: utf-8 -*-
"""The collector's sessions against the controller simulator behaving like a
real controller (few sessions, sessions that expire, a slow logout, a
read-only account): one session kept and reused, sessions left by a killed
process deleted at the next login, a logout bounded in time, a full session
table named and backed off from.  Runs on every interpreter the collector
supports; the simulator runs on the system's Python 3."""

from __future__ import print_function

import json
import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402
from simfixture import PASSWORD, USER  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402
from qmxredfish import connection  # noqa: E402
from qmxredfish import session_record  # noqa: E402

try:
    from urllib.request import Request, urlopen
except ImportError:  # Python 2
    from urllib2 import Request, urlopen

SIM = None
SESSIONS = '/redfish/v1/SessionService/Sessions'
READER, READER_PASSWORD = 'reader', 'ro-Xv3!pQ9'

# A collector process of its own: logs in with one call, says so, then
# waits to be killed (or ends, with "exit").
CHILD = r'''
import os, sys, time
sys.path.insert(0, sys.argv[1])
import qmxsmsrv
status = qmxsmsrv.get_iml(sys.argv[2], sys.argv[3], 5)[0]
sys.stdout.write('%d\n' % status)
sys.stdout.flush()
if sys.argv[4] == 'wait':
    time.sleep(60)
'''


# A collector process driven line by line: "boot ID" makes it see another
# boot id (another container), "owner" prints how the record names it,
# "call" runs get_iml and prints its status, "exit" ends it.
DRIVEN = r'''
import sys
sys.path.insert(0, sys.argv[1])
import qmxsmsrv
from qmxredfish import session_record
for line in iter(sys.stdin.readline, ''):
    words = line.split()
    if words[0] == 'boot':
        session_record._boot_id = lambda seen=words[1]: seen
        answer = 'ok'
    elif words[0] == 'owner':
        answer = session_record.owner()
    elif words[0] == 'call':
        answer = str(qmxsmsrv.get_iml(sys.argv[2], sys.argv[3], 5)[0])
    else:
        break
    sys.stdout.write(answer + '\n')
    sys.stdout.flush()
'''


def setUpModule():
    global SIM
    SIM = simfixture.Simulator('--time', '2026-12-16T06:40:00+09:00', '--hold')


def tearDownModule():
    SIM.stop()


class SessionTest(unittest.TestCase):
    def setUp(self):
        qmxsmsrv.close_session()
        SIM.hook('reset')
        simfixture.enter_root(self, 'qmxsessions-test-')
        self.write_config()
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
            child.stdout.close()
            if child.stdin:
                child.stdin.close()
        qmxsmsrv.close_session(0.5)
        connection._backoff.reset()
        simfixture.leave_root(self)

    def write_config(self, **settings):
        values = {'base_url': SIM.url, 'ca_file': SIM.ca, 'timeout': '2', 'time_limit': '8',
                  'message_map': ''}
        values.update(settings)
        simfixture.write_settings(self.etc, values)

    # What the controller and the record say.
    def sessions(self):
        return SIM.state()['sessions']

    def posts(self):
        return len([r for r in SIM.state()['requests']
                    if r['method'] == 'POST' and r['path'].rstrip('/') == SESSIONS])

    def record(self):
        """(mode, [path, ...]) of the session record, (None, []) when absent."""
        path = os.path.join(self.etc, 'qmxsmsrv-collector.session')
        if not os.path.exists(path):
            return None, []
        with open(path, 'rb') as handle:
            text = handle.read().decode('utf-8')
        self.assertNotIn(PASSWORD, text)
        self.assertNotIn(READER_PASSWORD, text)
        entries = json.loads(text)['sessions']
        for entry in entries:
            self.assertEqual(sorted(entry), ['controller', 'owner', 'path'])
        return stat.S_IMODE(os.stat(path).st_mode), [entry['path'] for entry in entries]

    def child(self, mode='wait', user=USER, password=PASSWORD):
        """A collector process that logged in (mode wait: and still runs)."""
        child = subprocess.Popen([sys.executable, '-c', CHILD, simfixture.COLLECTOR_DIR, user,
                                  password, mode], stdout=subprocess.PIPE,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE='1'))
        self.children.append(child)
        self.assertEqual(child.stdout.readline().strip(), b'200')
        return child

    def driven(self, prefix=(), boot=None):
        """A DRIVEN collector process (under `prefix`, e.g. unshare)."""
        child = subprocess.Popen(list(prefix) + [sys.executable, '-c', DRIVEN,
                                                 simfixture.COLLECTOR_DIR, USER, PASSWORD],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE='1'))
        self.children.append(child)
        if boot:
            self.tell(child, 'boot ' + boot)
        return child

    def tell(self, child, command):
        child.stdin.write((command + '\n').encode('ascii'))
        child.stdin.flush()
        return child.stdout.readline().decode('ascii').strip()

    def zombie(self, child):
        """Ends the child without reaping it."""
        child.stdin.close()
        for _ in range(200):
            with open('/proc/%d/stat' % child.pid) as handle:
                if handle.read().rsplit(')', 1)[1].split()[0] == 'Z':
                    return
            time.sleep(0.01)
        self.fail('the child did not end')

    def kill(self, child):
        child.send_signal(signal.SIGKILL)
        child.wait()

    def iml_status(self, user=USER, password=PASSWORD):
        return qmxsmsrv.get_iml(user, password, 5)[0]


class KeptSessionTest(SessionTest):
    def test_one_login_over_many_calls_recorded_by_path_only(self):
        for _ in range(10):
            for status, _ in (qmxsmsrv.get_prodgen(USER, PASSWORD, 6),
                              qmxsmsrv.get_datetime(USER, PASSWORD, 5),
                              qmxsmsrv.get_iml(USER, PASSWORD, 5)):
                self.assertEqual(status, 200, qmxsmsrv.last_error())
        self.assertEqual(self.posts(), 1)
        live = self.sessions()
        self.assertEqual(len(live), 1)
        self.assertEqual(self.record(), (0o600, [live[0]['path']]))
        qmxsmsrv.close_session()
        self.assertEqual(self.sessions(), [])
        self.assertEqual(self.record(), (None, []))

    def test_expiry_mid_run_logs_in_once_more(self):
        SIM.hook('config', {'session_timeout': 1.0})
        self.assertEqual(self.iml_status(), 200)
        first = self.sessions()[0]['path']
        time.sleep(1.4)
        self.assertEqual(self.iml_status(), 200, qmxsmsrv.last_error())
        self.assertEqual(self.posts(), 2)
        live = self.sessions()
        self.assertEqual(len(live), 1)
        self.assertNotEqual(live[0]['path'], first)
        self.assertEqual(self.record()[1], [live[0]['path']])
        self.assertEqual(self.iml_status(), 200)
        self.assertEqual(self.posts(), 2)


class LeftSessionTest(SessionTest):
    def test_sessions_of_killed_processes_are_deleted_at_the_next_login(self):
        # Three kills and restarts, as a daemon killed again and again.
        for _ in range(3):
            self.kill(self.child())
            self.assertEqual(len(self.sessions()), 1)
        self.assertEqual(len(self.record()[1]), 1)
        self.assertEqual(self.iml_status(), 200)
        live = self.sessions()
        self.assertEqual(len(live), 1, 'only the new session is left')
        self.assertEqual(self.record()[1], [live[0]['path']])
        qmxsmsrv.close_session()
        self.assertEqual((self.sessions(), self.record()), ([], (None, [])))

    def test_session_of_a_running_process_is_left_alone(self):
        # The daemon runs while the operator's tool logs in and out.
        daemon = self.child()
        self.assertEqual(self.iml_status(), 200)
        self.assertEqual(len(self.sessions()), 2)
        qmxsmsrv.close_session()
        self.assertEqual(len(self.sessions()), 1)
        self.assertEqual(len(self.record()[1]), 1)
        self.kill(daemon)
        self.assertEqual(self.iml_status(), 200)
        self.assertEqual(len(self.sessions()), 1)

    def test_logout_within_its_bound_else_recorded_for_the_next_login(self):
        # (logout delay, bound, session ended by the logout)
        for delay, bound, ended in ((1.0, 1.5, True), (3.0, 1.5, False)):
            SIM.hook('reset')
            SIM.hook('config', {'logout_delay': delay})
            self.assertEqual(self.iml_status(), 200)
            path = self.sessions()[0]['path']
            began = time.time()
            qmxsmsrv.close_session(bound)
            took = time.time() - began
            self.assertLess(took, bound + 0.15, delay)
            self.assertEqual(self.record()[1], [] if ended else [path], delay)
            # A logout cut off names its own bound, not the call's time_limit.
            self.assertEqual('logout\'s time limit of 1.5 s reached' in qmxsmsrv.last_error(),
                             not ended, qmxsmsrv.last_error())
            self.assertNotIn('time limit of 8 s', qmxsmsrv.last_error())
            if ended:
                self.assertGreater(took, delay - 0.1)
                self.assertEqual(self.sessions(), [])
        # The next login deletes what the record names (here the session
        # the slow logout ended meanwhile: gone, so forgotten).
        SIM.hook('config', {'logout_delay': 0})
        self.assertEqual(self.iml_status(), 200)
        self.assertEqual(self.record()[1], [self.sessions()[0]['path']])

    def test_logout_that_never_answers_leaves_a_session_the_next_login_deletes(self):
        self.assertEqual(self.iml_status(), 200)
        path = self.sessions()[0]['path']
        SIM.hook('fail', {'mode': 'hang', 'path': path, 'count': 1})
        began = time.time()
        qmxsmsrv.close_session(1.0)
        self.assertLess(time.time() - began, 1.15)
        self.assertEqual([s['path'] for s in self.sessions()], [path])
        self.assertEqual(self.record()[1], [path])
        self.assertEqual(self.iml_status(), 200)
        live = self.sessions()
        self.assertEqual(len(live), 1)
        self.assertNotEqual(live[0]['path'], path)
        self.assertEqual(self.record()[1], [live[0]['path']])

    def test_logout_at_the_interpreter_exit_is_bounded(self):
        SIM.hook('config', {'logout_delay': 3.0})
        child = self.child(mode='exit')
        began = time.time()
        child.wait()
        self.assertLess(time.time() - began, 1.5)
        self.assertEqual(len(self.record()[1]), 1, 'left for the next login')


class OwnerTest(SessionTest):
    """Who owns a recorded session, as another process tells it."""

    def test_owner_alive_while_it_runs_whatever_boot_id_or_namespace(self):
        unshare = '/usr/bin/unshare'
        namespaced = os.geteuid() == 0 and os.path.exists(unshare)
        cases = [
            # (case, prefix, boot id the owner sees)
            ('same boot id', (), None),
            ('another boot id (a container)', (), 'other-boot'),
        ]
        if namespaced:  # pid 1 of its own pid and mount namespaces
            cases.append(('own pid and mount namespaces',
                          (unshare, '--mount', '--pid', '--fork'), 'other-boot'))
        for case, prefix, boot in cases:
            child = self.driven(prefix, boot)
            name = self.tell(child, 'owner')
            self.assertTrue(name.startswith('lock:'), (case, name))
            self.assertTrue(session_record._alive(name), case)
            child.stdin.close()
            child.wait()
            self.assertFalse(session_record._alive(name), case)

    def test_ended_zombie_and_slot_taken_again(self):
        session_record.owner()  # this process's slot first: the child's is the next
        first = self.driven()
        name = self.tell(first, 'owner')
        self.zombie(first)
        self.assertFalse(session_record._alive(name), 'a zombie is an ended process')
        first.wait()
        # The ended owner's slot is free: the next process takes it with
        # a nonce of its own, as a later process may take a pid.
        second = self.driven()
        taken = self.tell(second, 'owner')
        self.assertEqual(taken.split(':')[1], name.split(':')[1])
        self.assertNotEqual(taken, name)
        self.assertFalse(session_record._alive(name))
        self.assertTrue(session_record._alive(taken))

    def test_owners_of_earlier_releases(self):
        boot = session_record._boot_id()
        child = self.driven()
        start = session_record._process_start(child.pid)
        cases = [
            ('running process', '%s:%d:%s' % (boot, child.pid, start), True),
            ('another boot', 'other:%d:%s' % (child.pid, start), False),
            ('pid taken by a later process', '%s:%d:1' % (boot, child.pid), False),
            ('damaged', 'nonsense', False),
        ]
        for case, name, alive in cases:
            self.assertEqual(session_record._alive(name), alive, case)
        self.zombie(child)
        self.assertFalse(session_record._alive(cases[0][1]), 'zombie')

    @unittest.skipUnless(hasattr(os, 'geteuid') and os.geteuid() == 0, 'needs root')
    def test_files_root_makes_in_the_daemons_directory_are_the_daemons(self):
        # The daemon runs as its service user and owns etc/; the operator's
        # tool runs as root beside it: the lock and the record it makes must
        # stay the daemon's to lock, read and replace.
        os.chown(self.etc, 65534, 65534)
        try:
            self.assertEqual(qmxsmsrv.get_datetime(USER, PASSWORD, 5)[0], 200,
                             qmxsmsrv.last_error())
            for name in ('qmxsmsrv-collector.session', 'qmxsmsrv-collector.session.lock'):
                made = os.stat(os.path.join(self.etc, name))
                self.assertEqual((made.st_uid, made.st_gid, made.st_mode & 0o777),
                                 (65534, 65534, 0o600), name)
        finally:
            qmxsmsrv.close_session()
            os.chown(self.etc, 0, 0)

    def test_record_synced_before_its_rename_and_its_directory_after(self):
        events = []
        real = dict((name, getattr(os, name)) for name in ('write', 'fsync', 'rename', 'open'))
        names = {}

        def opened(name, *rest):
            fd = real['open'](name, *rest)
            names[fd] = os.path.basename(name.rstrip('/')) or name
            return fd

        def wrapped(name):
            def call(*args):
                if name in ('write', 'fsync'):
                    events.append((name, names.get(args[0])))
                elif name == 'rename':
                    events.append((name, os.path.basename(args[0])))
                return real[name](*args)
            return call
        try:
            os.open = opened
            for name in ('write', 'fsync', 'rename'):
                setattr(os, name, wrapped(name))
            self.assertTrue(session_record.add('host:443', '/redfish/v1/SessionService/Sessions/1'))
        finally:
            for name, function in real.items():
                setattr(os, name, function)
        temporary = 'qmxsmsrv-collector.session.new'
        tail = [event for event in events if event[1] != 'qmxsmsrv-collector.session.lock']
        self.assertEqual(tail, [('write', temporary), ('fsync', temporary),
                                ('rename', temporary), ('fsync', 'etc')])


class BesideTest(SessionTest):
    """The daemon and the operator's tool on one controller at once."""

    def test_neither_deletes_the_others_live_session(self):
        # (case, boot id the daemon sees, the tool's)
        for case, daemon_boot, tool_boot in (('one boot id', None, None),
                                             ('sandbox and container', 'sandbox', 'container')):
            SIM.hook('reset')
            daemon = self.driven(boot=daemon_boot)
            self.assertEqual(self.tell(daemon, 'call'), '200', case)
            held = [s['path'] for s in self.sessions()]
            tool = self.driven(boot=tool_boot)
            for _ in range(2):  # the tool's run: two calls, then its exit
                self.assertEqual(self.tell(tool, 'call'), '200', case)
            self.assertEqual(len(self.sessions()), 2, case)
            self.assertEqual(self.tell(daemon, 'call'), '200', case)
            tool.stdin.close()
            tool.wait()
            self.assertEqual([s['path'] for s in self.sessions()], held, case)
            # The daemon logs in again (a reload) while a tool runs: the
            # tool's session stays too.
            tool = self.driven(boot=tool_boot)
            self.assertEqual(self.tell(tool, 'call'), '200', case)
            posts = self.posts()
            self.assertEqual(self.tell(daemon, 'call'), '200', case)
            self.assertEqual(self.posts(), posts, case + ': the daemon keeps its session')
            self.assertEqual(len(self.sessions()), 2, case)
            for child in (tool, daemon):
                child.stdin.close()
                child.wait()
            self.assertEqual(self.sessions(), [], case)

    def test_session_of_a_killed_unreaped_process_is_deleted(self):
        # A daemon killed and restarted before its parent reaped it.
        for _ in range(3):
            child = self.child()
            child.send_signal(signal.SIGKILL)
            for _ in range(200):
                with open('/proc/%d/stat' % child.pid) as handle:
                    if handle.read().rsplit(')', 1)[1].split()[0] == 'Z':
                        break
                time.sleep(0.01)
            self.assertEqual(self.iml_status(), 200)
            self.assertEqual(len(self.sessions()), 1)
            qmxsmsrv.close_session()
            child.wait()
        self.assertEqual(self.sessions(), [])

    def test_tool_writes_no_diagnostics_line(self):
        log = os.path.join(self.log, 'qmxsmsrv-collector.log')
        for quiet, lines in (('1', 0), ('', 1)):
            os.environ['QMXSMSRV_READ_ONLY'] = quiet
            try:
                self.assertEqual(self.iml_status(USER, 'wrong-pw'), 401)
            finally:
                del os.environ['QMXSMSRV_READ_ONLY']
            found = 0
            if os.path.exists(log):
                with open(log) as handle:
                    found = handle.read().count('status=401')
            self.assertEqual(found, lines, quiet)


class FullSessionTableTest(SessionTest):
    def take_sessions(self, count):
        """Sessions of another client (another account) filling the table."""
        SIM.hook('account', {'user': 'other', 'password': 'other-pw', 'role': 'Administrator'})
        tokens = []
        for _ in range(count):
            request = Request(SIM.url + SESSIONS, json.dumps(
                {'UserName': 'other', 'Password': 'other-pw'}).encode('utf-8'),
                {'Content-Type': 'application/json'})
            answer = urlopen(request, context=SIM.context, timeout=10)
            tokens.append((answer.headers['X-Auth-Token'], answer.headers['Location']))
        return tokens

    def free_session(self, token):
        request = Request(SIM.url + token[1], headers={'X-Auth-Token': token[0]})
        request.get_method = lambda: 'DELETE'
        urlopen(request, context=SIM.context, timeout=10)

    def test_full_table_is_named_and_backed_off(self):
        saved = connection._Backoff.FIRST
        connection._Backoff.FIRST = 0.6
        try:
            SIM.hook('config', {'session_cap': 2})
            others = self.take_sessions(2)
            self.assertEqual(self.iml_status(), 10009)
            message = qmxsmsrv.last_error()
            for part in ("session table is full", "HTTP 503", "Base.1.8.SessionLimitExceeded",
                         "no login is tried for 0.6 s"):
                self.assertIn(part, message)
            posts = self.posts()
            # During the back-off: the same answer at once, nothing sent.
            requests = SIM.state()['counters']['requests']
            began = time.time()
            for function in (qmxsmsrv.get_iml, qmxsmsrv.get_datetime, qmxsmsrv.describe):
                self.assertEqual(function(USER, PASSWORD, 5)[0], 10009)
                self.assertEqual(qmxsmsrv.last_error(), message)
            self.assertLess(time.time() - began, 0.5)
            self.assertEqual(SIM.state()['counters']['requests'], requests)
            with open(os.path.join(self.log, 'qmxsmsrv-collector.log')) as handle:
                self.assertIn('status=10009', handle.read())
            # Still full after the wait: tried once, then a longer wait.
            time.sleep(0.7)
            self.assertEqual(self.iml_status(), 10009)
            self.assertEqual(self.posts(), posts + 1)
            self.assertIn('no login is tried for 1.2 s', qmxsmsrv.last_error())
            self.assertEqual(self.iml_status(), 10009)
            self.assertEqual(self.posts(), posts + 1)
            # A session frees up: the next try after the wait logs in, and
            # the back-off starts afresh.
            self.free_session(others[0])
            time.sleep(1.3)
            self.assertEqual(self.iml_status(), 200, qmxsmsrv.last_error())
            self.assertEqual(connection._backoff.seconds, 0)
        finally:
            connection._Backoff.FIRST = saved

    def test_own_left_session_in_a_full_table_is_deleted_first(self):
        # The only session is the one a killed run left: deleted with Basic
        # authentication, then the login goes through.  A controller that
        # takes no Basic authentication keeps it (and so does the record).
        for basic in (True, False):
            SIM.hook('reset')
            connection._backoff.reset()
            SIM.hook('config', {'session_cap': 1, 'basic': basic})
            self.kill(self.child())
            left = self.sessions()[0]['path']
            if basic:
                self.assertEqual(self.iml_status(), 200, qmxsmsrv.last_error())
                self.assertEqual(len(self.sessions()), 1)
                self.assertNotEqual(self.sessions()[0]['path'], left)
                self.assertEqual(self.record()[1], [self.sessions()[0]['path']])
                qmxsmsrv.close_session()
            else:
                self.assertEqual(self.iml_status(), 10009)
                self.assertEqual([s['path'] for s in self.sessions()], [left])
                self.assertEqual(self.record()[1], [left])

    def test_refusals_that_name_a_full_table(self):
        def answer(status, body):
            data = body if isinstance(body, bytes) else json.dumps(body).encode('utf-8')
            return connection._Response(status, {}, data)

        def error(message_id=None, message='failed', extended=True):
            info = {'MessageId': message_id, 'Message': message}
            document = {'code': message_id or 'Base.1.8.GeneralError', 'message': message}
            if extended:
                document['@Message.ExtendedInfo'] = [info]
            return {'error': document}
        cases = [
            ('503 with the MessageId', 503, error('Base.1.8.SessionLimitExceeded'), True),
            ('400 with the MessageId', 400, error('Base.1.13.SessionLimitExceeded'), True),
            ('MessageId only in code', 503, error('Base.1.0.SessionLimitExceeded', extended=False),
             True),
            ('words of a maker', 500, error(message='Maximum number of sessions reached.'), True),
            ('other words', 400, error(message='No more sessions available'), True),
            ('plain text', 503, b'Session limit exceeded', True),
            ('busy, not full', 503, error(message='Service temporarily unavailable'), False),
            ('created', 201, {'Id': 'session limit'}, False),
            ('refused credentials in words', 401, error(message='too many sessions'), False),
            ('html page', 404, b'<html>Not Found</html>', False),
        ]
        for name, status, body, full in cases:
            self.assertEqual(bool(connection._session_limit(answer(status, body))), full, name)


class ReadOnlyAccountTest(SessionTest):
    def test_every_function_works_with_a_read_only_account(self):
        SIM.hook('account', {'user': READER, 'password': READER_PASSWORD, 'role': 'ReadOnly'})
        SIM.hook('add', {'Message': 'one', 'Severity': 'OK'})
        self.assertEqual(qmxsmsrv.is_ip_assigned(), 0)
        self.assertEqual(qmxsmsrv.check_config()[0], 200)
        for function in (qmxsmsrv.get_prodgen, qmxsmsrv.get_datetime, qmxsmsrv.get_iml,
                         qmxsmsrv.describe):
            status, result = function(READER, READER_PASSWORD, 5)
            self.assertEqual(status, 200, '%s: %s' % (function.__name__, qmxsmsrv.last_error()))
            self.assertTrue(result)
        # Its session, and one a killed run left, are deleted by the account itself.
        self.kill(self.child(user=READER, password=READER_PASSWORD))
        qmxsmsrv.close_session()
        self.assertEqual(self.iml_status(READER, READER_PASSWORD), 200)
        self.assertEqual([s['user'] for s in self.sessions()], [READER])
        qmxsmsrv.close_session()
        self.assertEqual(self.sessions(), [])
        self.assertNotIn(403, [r.get('status') for r in SIM.state()['requests']])


if __name__ == '__main__':
    unittest.main(verbosity=2)
