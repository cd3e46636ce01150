# -*- coding: utf-8 -*-
"""Tests of the controller simulator itself (system Python 3 only): what the
demo and the collector's tests rely on beyond the collector's own view."""

import base64
import json
import os
import re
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

    def login(self):
        body = json.dumps({'UserName': simfixture.USER, 'Password': simfixture.PASSWORD})
        request = Request(self.sim.url + '/redfish/v1/SessionService/Sessions',
                          data=body.encode(), headers={'Content-Type': 'application/json'})
        answer = urlopen(request, context=self.sim.context)
        return answer.headers['X-Auth-Token'], answer.headers['Location']

    def test_every_resource_has_a_type_and_sessions_can_be_read(self):
        self.sim.hook('config', {'duplicate_ids': True, 'page_size': 5})
        token, location = self.login()
        headers = {'X-Auth-Token': token}
        pending, seen = ['/redfish/v1/'], set()
        while pending:
            path = pending.pop()
            if path in seen:
                continue
            seen.add(path)
            status, document = self.request(path, headers=headers)
            self.assertEqual(status, 200, path)
            self.assertRegex(document.get('@odata.type', ''), r'^#\w+(\.v\d+_\d+_\d+)?\.\w+$',
                             path)
            links = re.findall(r'"@odata\.id": "([^"]+)"', json.dumps(document))
            pending += [link for link in links if '/Entries/' not in link or len(seen) < 40]
        self.assertIn(location, seen)  # the session it made, listed and readable
        self.assertIn('/redfish/v1/Managers/1/LogServices/IML', seen)
        self.assertEqual(self.request(location[:-1] + 'x', headers=headers)[0], 404)
        self.assertEqual(self.request(location)[0], 401)

    def test_conditional_requests_and_basic_only_service(self):
        token, _ = self.login()
        path = '/redfish/v1/Systems/1/LogServices/IML/Entries'
        answer = urlopen(Request(self.sim.url + path, headers={'X-Auth-Token': token}),
                         context=self.sim.context)
        tag = answer.headers['ETag']
        self.assertTrue(tag)
        status = self.request(path, headers={'X-Auth-Token': token, 'If-None-Match': tag})[0]
        self.assertEqual(status, 304)
        self.sim.hook('add', {'Message': 'new'})
        status = self.request(path, headers={'X-Auth-Token': token, 'If-None-Match': tag})[0]
        self.assertEqual(status, 200)
        self.sim.hook('config', {'sessions': False})
        status, root = self.request('/redfish/v1/')
        self.assertEqual(status, 200)
        self.assertNotIn('SessionService', root)
        self.assertNotIn('Sessions', root['Links'])
        basic = 'Basic ' + base64.b64encode(
            ('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode()).decode()
        self.assertEqual(self.request(path, headers={'Authorization': basic})[0], 200)

    def test_shapes_load_from_the_command_line_and_the_hook(self):
        self.sim.hook('clear', {})
        added = self.sim.hook('shape', {'name': 'oem-only'})
        self.assertEqual(len(added), 2)
        self.assertNotIn('Created', added[1])
        self.assertEqual(self.sim.state()['entries']['IML'], 2)
        request = Request(self.sim.control_url + '/shape', data=b'{"name": "nonsense"}',
                          headers={'Content-Type': 'application/json'})
        with self.assertRaises(HTTPError) as refused:
            urlopen(request, context=self.sim.context)
        self.assertIn(b'sel-dmtf', refused.exception.read())
        other = simfixture.Simulator('--shapes', 'sel-dmtf,journal')
        try:
            self.assertEqual(other.state()['entries']['IML'], 4)
        finally:
            other.stop()

    def test_stops_on_sigterm_and_removes_its_key(self):
        key_dir = os.path.dirname(self.sim.ca)
        self.assertTrue(os.path.exists(os.path.join(key_dir, 'key.pem')))
        self.sim.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.sim.process.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(key_dir))


if __name__ == '__main__':
    unittest.main(verbosity=2)
