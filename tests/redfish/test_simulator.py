# -*- coding: utf-8 -*-
"""Tests of the controller simulator itself (system Python 3 only): what the
demo and the collector's tests rely on beyond the collector's own view."""

import json
import os
import signal
import ssl
import sys
import unittest
from urllib.request import Request, urlopen
from urllib.error import HTTPError

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
import qmxsmsrv  # noqa: E402


class SimulatorTest(unittest.TestCase):
    def setUp(self):
        self.sim = simfixture.Simulator('--demo-seed', '--offset', '+09:00')
        self.addCleanup(self.sim.stop)

    def request(self, path, data=None, headers=None):
        request = Request(self.sim.url + path, data=data, headers=headers or {})
        try:
            answer = urlopen(request, context=self.sim.context, timeout=10)
            return answer.status, json.loads(answer.read().decode('utf-8'))
        except HTTPError as error:
            return error.code, None

    def test_listens_on_the_loopback_address_only(self):
        listening = []
        with open('/proc/net/tcp') as table:
            for line in table.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(':')
                if state == '0A' and int(port, 16) == self.sim.port:
                    listening.append(address)
        self.assertEqual(listening, ['0100007F'])  # 127.0.0.1, little-endian

    def test_protected_resources_need_valid_credentials_or_token(self):
        self.assertEqual(self.request('/redfish/v1/')[0], 200)
        self.assertEqual(self.request('/redfish/v1/Managers/1')[0], 401)
        self.assertEqual(self.request('/redfish/v1/Managers/1', headers={
            'X-Auth-Token': 'not-a-token'})[0], 401)
        body = json.dumps({'UserName': simfixture.USER, 'Password': 'wrong'}).encode()
        self.assertEqual(self.request('/redfish/v1/SessionService/Sessions', body,
                                      {'Content-Type': 'application/json'})[0], 401)

    def test_request_bodies_are_bounded(self):
        status, _ = self.request('/_sim/add', b'{"Message": "' + b'x' * (70 * 1024) + b'"}',
                                 {'Content-Type': 'application/json'})
        self.assertEqual(status, 413)
        self.assertEqual(self.sim.state()['entries']['IML'], len(self.demo()))

    def demo(self):
        self.sim.hook('config', {'link_only': False, 'page_size': 1000})
        body = json.dumps({'UserName': simfixture.USER, 'Password': simfixture.PASSWORD})
        request = Request(self.sim.url + '/redfish/v1/SessionService/Sessions',
                          data=body.encode(), headers={'Content-Type': 'application/json'})
        token = urlopen(request, context=self.sim.context).headers['X-Auth-Token']
        _, page = self.request('/redfish/v1/Systems/1/LogServices/IML/Entries',
                               headers={'X-Auth-Token': token})
        return page['Members']

    def test_demo_log_gives_the_collector_classes_and_codes(self):
        entries = self.demo()
        self.assertGreaterEqual(len(entries), 30)
        maps = qmxsmsrv._load_message_maps([os.path.join(
            simfixture.COLLECTOR_DIR, 'qmxsmsrv-messageid-map.json')])
        pairs = [qmxsmsrv.class_and_code(e, 'Veq', maps) for e in entries]
        self.assertGreaterEqual(len(set(p[0] for p in pairs if p != (0, 0))), 4)
        self.assertEqual(set(e['Severity'] for e in entries), {'OK', 'Warning', 'Critical'})
        # The sample definition file's targets occur.
        self.assertTrue({(0x13, 0x0120), (0x07, 0x0002)} & set(pairs))

    def test_stops_on_sigterm_and_removes_its_key(self):
        key_dir = os.path.dirname(self.sim.ca)
        self.assertTrue(os.path.exists(os.path.join(key_dir, 'key.pem')))
        self.sim.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.sim.process.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(key_dir))


if __name__ == '__main__':
    unittest.main(verbosity=2)
