# -*- coding: utf-8 -*-
"""Starts the controller simulator for the collector's tests and drives its
test hooks.  Runs on every interpreter the collector supports (2.7 too);
the simulator itself always runs on the system's Python 3."""

from __future__ import print_function

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time

try:
    from urllib.request import Request, urlopen
    from urllib.error import HTTPError
except ImportError:  # Python 2
    from urllib2 import Request, urlopen, HTTPError

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SIMULATOR = os.path.join(SOURCE, 'simulator', 'bmcsim.py')
COLLECTOR_DIR = os.path.join(SOURCE, 'collector')
SIM_PYTHON = os.environ.get('BMCSIM_PYTHON', '/usr/bin/python3')

def enter_root(case, prefix):
    """Gives a test case a root of its own for the collector (case.root, with
    case.etc and case.log below opt/veq/halvorn), set as QMXSMSRV_ROOT until
    leave_root(case)."""
    case.root = tempfile.mkdtemp(prefix=prefix)
    case.etc = os.path.join(case.root, 'opt', 'veq', 'halvorn', 'etc')
    case.log = os.path.join(case.root, 'opt', 'veq', 'halvorn', 'log')
    os.makedirs(case.etc)
    os.makedirs(case.log)
    case.saved_root = os.environ.get('QMXSMSRV_ROOT')
    os.environ['QMXSMSRV_ROOT'] = case.root


def leave_root(case):
    if case.saved_root is None:
        os.environ.pop('QMXSMSRV_ROOT', None)
    else:
        os.environ['QMXSMSRV_ROOT'] = case.saved_root
    shutil.rmtree(case.root, ignore_errors=True)


def write_settings(etc, values):
    """The collector's settings file: section [collector], one key a line."""
    with open(os.path.join(etc, 'qmxsmsrv-collector.conf'), 'w') as handle:
        handle.write('[collector]\n' + ''.join('%s = %s\n' % item for item in sorted(values.items())))


USER = 'monitor'
# Distinctive, so that a leak shows up in any text the tests look at.
PASSWORD = 'pw-Zq8!x7Lk'


class Simulator(object):
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix='qmxsim-test-')
        auth = os.path.join(self.dir, 'auth')
        with open(auth, 'w') as handle:
            handle.write('%s\n%s\n' % (USER, PASSWORD))
        ready = os.path.join(self.dir, 'ready.json')
        self.log = open(os.path.join(self.dir, 'sim.log'), 'w')
        self.process = subprocess.Popen(
            [SIM_PYTHON, SIMULATOR, '--auth-file', auth, '--ready-file', ready,
             '--exit-with-parent'] + list(extra),
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError('the simulator did not start')
            time.sleep(0.05)
        with open(ready) as handle:
            info = json.load(handle)
        self.url, self.ca, self.control_url = info['url'], info['ca'], info['control']
        self.port = int(self.url.rsplit(':', 1)[1])
        self.context = ssl.create_default_context(cafile=self.ca)
        if sys.version_info[0] == 2:  # its host name check knows no addresses
            self.context.check_hostname = False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            for _ in range(100):
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def hook(self, action, body=None):
        """Calls a test hook; returns its JSON answer."""
        if body is None and action != 'state':
            body = {}
        data = None if body is None else json.dumps(body).encode('utf-8')
        request = Request(self.control_url + '/' + action, data=data)
        if data is not None:
            request.add_header('Content-Type', 'application/json')
        try:
            answer = urlopen(request, context=self.context, timeout=10)
        except HTTPError as error:
            raise AssertionError('hook %s failed: HTTP %d %s'
                                 % (action, error.code, error.read()[:200]))
        return json.loads(answer.read().decode('utf-8'))

    def state(self):
        return self.hook('state')
