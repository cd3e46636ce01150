# -*- coding: utf-8 -*-
"""Tests of the controller simulator itself (system Python 3 only): what the
demo and the collector's tests rely on beyond the collector's own view."""

import base64
import http.client
import json
import os
import re
import signal
import ssl
import sys
import unittest
from urllib.request import Request, urlopen
from urllib.error import HTTPError
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402

sys.path.insert(0, simfixture.COLLECTOR_DIR)
from qmxredfish import mapping, settings  # noqa: E402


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
        maps = settings._load_message_maps([os.path.join(
            simfixture.COLLECTOR_DIR, 'qmxsmsrv-messageid-map.json')])
        pairs = [mapping.class_and_code(e, 'Veq', maps) for e in entries]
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

    def walk(self, headers):
        """Every resource reachable from the root: path -> document."""
        pending, seen = ['/redfish/v1/'], {}
        while pending:
            path = pending.pop()
            if path in seen:
                continue
            status, document = self.request(path, headers=headers)
            self.assertEqual(status, 200, path)
            seen[path] = document
            links = re.findall(r'"@odata\.id": "([^"]+)"', json.dumps(document))
            pending += [link for link in links if '/Entries/' not in link or len(seen) < 40]
        return seen

    def test_every_resource_has_a_type_and_a_name_and_sessions_can_be_read(self):
        self.sim.hook('config', {'duplicate_ids': True, 'page_size': 5, 'aux_managers': 1})
        self.sim.hook('shape', {'name': 'oem-repair'})
        self.sim.hook('shape', {'name': 'chassis-log'})
        token, location = self.login()
        headers = {'X-Auth-Token': token}
        seen = self.walk(headers)
        for path, document in seen.items():
            self.assertRegex(document.get('@odata.type', ''), r'^#\w+(\.v\d+_\d+_\d+)?\.\w+$',
                             path)
            self.assertTrue(document.get('Name'), path)
            if 'Members' in document:
                self.assertIsInstance(document['Members@odata.count'], int, path)
            else:
                self.assertTrue(document.get('Id'), path)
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

    def get(self, path):
        basic = 'Basic ' + base64.b64encode(
            ('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode()).decode()
        status, document = self.request(path, headers={'Authorization': basic})
        self.assertEqual(status, 200, path)
        return document

    def members(self, path):
        return [m['@odata.id'] for m in self.get(path)['Members']]

    def test_maker_logs_carry_repairs_and_repeats_in_their_oem_fields(self):
        self.sim.hook('clear', {})
        self.sim.hook('shape', {'name': 'oem-repair'})
        self.assertEqual({n: c for n, c in self.sim.state()['entries'].items() if c},
                         {'IML': 4, 'IEL': 3, 'SL': 2})
        self.assertEqual(self.members('/redfish/v1/Managers/1/LogServices'),
                         ['/redfish/v1/Managers/1/LogServices/IEL',
                          '/redfish/v1/Managers/1/LogServices/SL'])
        entries = self.get('/redfish/v1/Systems/1/LogServices/IML/Entries')['Members']
        for entry in entries:
            self.assertEqual(entry['EntryType'], 'Oem')
            self.assertFalse({'Resolved', 'Modified'} & set(entry), entry)
            self.assertEqual(set(entry['Oem']['Dravo']) - {'@odata.type'},
                             {'Class', 'Code', 'Repaired', 'Updated', 'Count'})
        link_down = [e['Message'] for e in entries if e['Oem']['Dravo']['Code'] == 10]
        self.assertEqual(len(set(link_down)), 2)  # one event, two texts

        repaired = self.sim.hook('repair', {'Log': 'IML', 'Id': '2'})
        self.assertIs(repaired['Oem']['Dravo']['Repaired'], True)
        self.assertNotIn('Modified', repaired)
        before = self.get('/redfish/v1/Managers/1/LogServices/IEL/Entries/1')
        self.sim.hook('clock', {'time': '2026-11-01T00:00:00Z', 'hold': True})
        for _ in range(2):  # a clock behind the last occurrence still moves it on
            self.sim.hook('repeat', {'Log': 'IEL', 'Id': '1'})
        after = self.get('/redfish/v1/Managers/1/LogServices/IEL/Entries/1')['Oem']['Dravo']
        self.assertEqual(after['Count'], before['Oem']['Dravo']['Count'] + 2)
        self.assertEqual(after['Updated'], '2026-12-01T06:16:09+09:00')  # controller's offset
        self.assertEqual(after['Repaired'], False)
        with self.assertRaises(AssertionError):  # the SEL shape has no count
            self.sim.hook('shape', {'name': 'sel-dmtf', 'Log': 'SL'})
            self.sim.hook('repeat', {'Log': 'SL', 'Id': '3'})

    def test_event_data_shapes_share_one_message_id(self):
        self.sim.hook('shape', {'name': 'sel-event-data-all'})
        sel = self.get('/redfish/v1/Managers/1/LogServices/SEL/Entries')['Members']
        bios = self.get('/redfish/v1/Systems/1/LogServices/BIOS/Entries')['Members']
        self.assertEqual(set(e['MessageId'] for e in sel + bios),
                         {'EbrelIpmiOem.1.0.GeneralEventData'})
        events = set((e['SensorType'], e['Message']) for e in sel)
        self.assertEqual(len(events), len(sel))
        self.assertTrue(all(re.match(r'^0x[0-9A-F]{6}$', e['Message']) for e in sel + bios))
        self.assertGreater(len(set(e['Message'] for e in sel)), 1)
        self.assertGreater(len(set(e['SensorType'] for e in sel)), 1)

    def test_layouts_of_managers_and_log_services(self):
        root = '/redfish/v1'
        self.sim.hook('config', {'aux_managers': 2})
        managers = self.members(root + '/Managers')
        self.assertEqual(managers, [root + '/Managers/Aux1', root + '/Managers/Aux2',
                                    root + '/Managers/1'])
        aux = self.get(managers[0])
        self.assertFalse({'DateTime', 'LogServices'} & set(aux))
        self.assertIn('DateTime', self.get(managers[2]))

        self.sim.hook('config', {'shared_log_services': True})
        self.assertEqual(self.get(root + '/Managers/1')['LogServices']['@odata.id'],
                         self.get(root + '/Systems/1')['LogServices']['@odata.id'])

        self.sim.hook('config', {'trailing_slash': True})
        self.sim.hook('shape', {'name': 'chassis-log'})
        chassis = self.get(root + '/Chassis/1')['LogServices']['@odata.id']
        self.assertTrue(chassis.endswith('/LogServices/'))
        logs = self.members(chassis)
        self.assertEqual(logs, [root + '/Chassis/1/LogServices/Log1/'])
        entries = self.get(logs[0])['Entries']['@odata.id']
        self.assertTrue(entries.endswith('/Entries/'))
        self.assertEqual(self.get(entries)['Members'][0]['MessageArgs'], ['PSU 1', 'Warning'])
        for owner in ('/Systems/1', '/Managers/1'):
            self.assertNotIn('Log1', json.dumps(self.get(root + owner + '/LogServices')))

        self.sim.hook('config', {'systems': False})
        self.assertNotIn('Systems', self.get(root))
        self.assertEqual(self.request(root + '/Systems/1')[0], 401)  # no hint before login
        basic = 'Basic ' + base64.b64encode(
            ('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode()).decode()
        self.assertEqual(self.request(root + '/Systems', headers={'Authorization': basic})[0],
                         404)
        self.assertIn('DateTime', self.get(root + '/Managers/1'))

    def test_every_page_counts_the_whole_log(self):
        self.sim.hook('config', {'page_size': 10})
        path = '/redfish/v1/Systems/1/LogServices/IML/Entries'
        total = self.sim.state()['entries']['IML']
        counts = []
        while path:
            page = self.get(path)
            counts.append(page['Members@odata.count'])
            path = page.get('Members@odata.nextLink')
        self.assertGreater(len(counts), 2)
        self.assertEqual(set(counts), {total})
        self.sim.hook('add', {'Message': 'one more'})
        self.assertEqual(self.get('/redfish/v1/Systems/1/LogServices/IML/Entries?$skip=0&$top=10')
                         ['Members@odata.count'], total + 1)

    def test_stops_on_sigterm_and_removes_its_key(self):
        key_dir = os.path.dirname(self.sim.ca)
        self.assertTrue(os.path.exists(os.path.join(key_dir, 'key.pem')))
        self.sim.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.sim.process.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(key_dir))


class ProtocolTest(unittest.TestCase):
    """What the Redfish protocol asks of every service, as conformance
    checkers test it: discovery documents, headers, methods, sessions."""

    @classmethod
    def setUpClass(cls):
        cls.sim = simfixture.Simulator('--demo-seed')
        cls.basic = 'Basic ' + base64.b64encode(
            ('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode()).decode()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.connection = http.client.HTTPSConnection('127.0.0.1', self.sim.port,
                                                      context=self.sim.context, timeout=10)
        self.addCleanup(self.connection.close)

    def call(self, method, path, body=None, auth=True, **headers):
        """(status, headers, body bytes) over one kept connection."""
        if auth:
            headers.setdefault('Authorization', self.basic)
        data = json.dumps(body).encode() if body is not None else None
        if data is not None:
            headers.setdefault('Content-Type', 'application/json')
        self.connection.request(method, path, body=data, headers=headers)
        answer = self.connection.getresponse()
        return answer.status, answer.headers, answer.read()

    def test_discovery_documents_are_public_and_name_every_schema(self):
        status, headers, body = self.call('GET', '/redfish', auth=False)
        self.assertEqual((status, json.loads(body.decode())), (200, {'v1': '/redfish/v1/'}))
        status, headers, body = self.call('GET', '/redfish/v1/odata', auth=False)
        self.assertEqual(status, 200)
        self.assertTrue(headers['Content-Type'].startswith('application/json'))
        service = json.loads(body.decode())
        self.assertEqual(service['@odata.context'], '/redfish/v1/$metadata')
        urls = [item['url'] for item in service['value']]
        for name in ('Systems', 'Managers', 'Chassis', 'SessionService', 'AccountService'):
            self.assertIn('/redfish/v1/' + name, urls)
        for url in urls:
            self.assertEqual(self.call('GET', url)[0], 200, url)

        status, headers, body = self.call('GET', '/redfish/v1/$metadata', auth=False,
                                          Accept='application/xml')
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_content_type(), 'application/xml')
        edmx = '{http://docs.oasis-open.org/odata/ns/edmx}'
        document = ElementTree.fromstring(body)
        self.assertEqual((document.tag, document.get('Version')), (edmx + 'Edmx', '4.0'))
        container = document.find(edmx + 'DataServices/{http://docs.oasis-open.org/odata/ns/edm}'
                                  'Schema/{http://docs.oasis-open.org/odata/ns/edm}'
                                  'EntityContainer')
        self.assertIsNotNone(container)
        included = set(node.get('Namespace') for node in document.iter(edmx + 'Include'))
        self.assertIn(container.get('Extends').rsplit('.', 1)[0], included)
        # Every type the service answers with, versioned and not, is named.
        self.sim.hook('shape', {'name': 'sel-event-data-all'})
        kinds = set()
        pending, seen = ['/redfish/v1/'], set()
        while pending:
            path = pending.pop()
            if path in seen or path.count('/Entries/') or len(seen) > 200:
                continue
            seen.add(path)
            status, _, body = self.call('GET', path)
            self.assertEqual(status, 200, path)
            kinds.add(json.loads(body.decode())['@odata.type'])
            pending += re.findall(r'"@odata\.id": "([^"]+)"', body.decode())
        self.assertGreater(len(kinds), 15)
        for kind in kinds:
            parts = kind.lstrip('#').split('.')
            self.assertIn(parts[0], included, kind)
            self.assertIn('.'.join(parts[:-1]), included, kind)

    def test_headers_of_answers(self):
        status, headers, body = self.call('GET', '/redfish/v1/')
        self.assertEqual(status, 200)
        self.assertEqual(headers['OData-Version'], '4.0')
        self.assertTrue(headers['Cache-Control'])
        self.assertEqual(headers['Allow'], 'GET, HEAD')
        link = re.match(r'^<([^>]+)>; rel=describedby$', headers['Link'])
        self.assertTrue(link, headers['Link'])
        self.assertTrue(link.group(1).endswith(
            json.loads(body.decode())['@odata.type'].lstrip('#').rsplit('.', 1)[0] + '.json'))
        status, headers, body = self.call('HEAD', '/redfish/v1/Systems/1')
        self.assertEqual((status, body), (200, b''))
        self.assertIn('GET', headers['Allow'])
        self.assertEqual(self.call('HEAD', '/redfish/v1/')[0], 200)
        self.assertIn('POST', self.call('GET', '/redfish/v1/SessionService/Sessions')[1]['Allow'])
        self.assertTrue(self.call('GET', '/redfish/v1/AccountService/Accounts/1')[1]['ETag'])
        status, headers, _ = self.call('GET', '/redfish/v1/Managers/1', auth=False)
        self.assertEqual(status, 401)
        self.assertTrue(headers['WWW-Authenticate'].startswith('Basic'))

    def test_requests_the_service_must_accept_or_refuse(self):
        cases = [  # method, path, headers, body, expected status
            ('GET', '/redfish/v1/', {'OData-Version': '4.0'}, None, 200),
            ('GET', '/redfish/v1/', {'OData-Version': '4.1'}, None, 412),
            ('GET', '/redfish/v1/?rpvunknown', {}, None, 200),
            ('GET', '/redfish/v1/?$rpvunknown', {}, None, 501),
            ('GET', '/redfish/v1/', {'Accept': 'application/*;charset=utf-8'}, None, 200),
            ('GET', '/redfish/v1/', {'Accept': '*/*'}, None, 200),
            ('GET', '/redfish/v1/', {}, {}, 200),  # a body with a GET is ignored
            ('GET', '/redfish/v1/$metadata', {'Accept': 'application/*'}, None, 200),
            ('POST', '/redfish/v1/Systems/1', {}, {}, 405),
            ('PATCH', '/redfish/v1/Managers/1', {}, {'DateTime': 'x'}, 405),
            ('PUT', '/redfish/v1/Chassis/1', {}, {}, 405),
            ('DELETE', '/redfish/v1/SessionService/Sessions', {}, None, 405),
            ('GET', '/redfish/v1/Systems/1/Actions/ComputerSystem.Reset', {}, None, 405),
            ('POST', '/redfish/v1/Systems/1/Actions/ComputerSystem.Reset', {},
             {'ResetType': 'Sideways'}, 400),
            ('POST', '/redfish/v1/Systems/1/Actions/ComputerSystem.Reset', {},
             {'ResetType': 'On'}, 204),
            ('POST', '/redfish/v1/Managers/1/Actions/Manager.Reset', {},
             {'ResetType': 'ForceOff'}, 400),
            ('POST', '/redfish/v1/Managers/1/Actions/Manager.Reset', {},
             {'ResetType': 'GracefulRestart'}, 204),
            ('POST', '/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate', {},
             {'ImageURI': 'https://127.0.0.1/image.bin'}, 400),
            ('GET', '/redfish/v1/Systems/9', {}, None, 404),
        ]
        for method, path, headers, body, expected in cases:
            status, answer, content = self.call(method, path, body, **headers)
            self.assertEqual(status, expected, (method, path, headers))
            if status == 405:
                self.assertTrue(answer['Allow'], (method, path))
            if status >= 400:
                error = json.loads(content.decode())['error']
                self.assertTrue(error['code'] and error['message'], (method, path))

    def test_sessions(self):
        path = '/redfish/v1/SessionService/Sessions'
        login = {'UserName': simfixture.USER, 'Password': simfixture.PASSWORD}
        locations = []
        for target in (path, path + '/Members'):
            status, headers, body = self.call('POST', target, login, auth=False)
            self.assertEqual(status, 201)
            session = json.loads(body.decode())
            self.assertEqual(session['@odata.type'], '#Session.v1_3_0.Session')
            self.assertEqual(session['@odata.id'], headers['Location'])
            self.assertTrue(session['Name'] and session['Id'])
            self.assertIsNone(session['Password'])
            self.assertRegex(headers['X-Auth-Token'], r'^[0-9a-f]{32}$')
            locations.append(headers['Location'])
        self.assertNotEqual(locations[0], locations[1])
        for body, expected in (({'UserName': simfixture.USER}, 400),
                               ({'UserName': simfixture.USER, 'Password': 'wrong'}, 401)):
            status, headers, _ = self.call('POST', path, body, auth=False)
            self.assertEqual(status, expected)
            self.assertNotIn('Location', headers)
        listed = json.loads(self.call('GET', path)[2].decode())
        self.assertEqual(listed['Name'], 'Session Collection')
        self.assertEqual(listed['Members@odata.count'], len(listed['Members']))
        self.assertTrue(set(locations) <= set(m['@odata.id'] for m in listed['Members']))
        for location in locations:
            self.assertEqual(self.call('DELETE', location)[0], 204)
            self.assertEqual(self.call('GET', location)[0], 404)


if __name__ == '__main__':
    unittest.main(verbosity=2)
