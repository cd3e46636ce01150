# -*- coding: utf-8 -*-
"""Tests of the controller simulator itself (system Python 3 only): what the
demo and the collector's tests rely on beyond the collector's own view."""

import base64
import http.client
import json
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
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

    def test_every_link_resolves_in_every_layout(self):
        # (settings, paths the walk must find, path prefixes it must not)
        root = '/redfish/v1'
        layouts = [
            ({'trailing_slash': True}, [root + '/Chassis/1/LogServices/Log1/Entries/'], []),
            ({'sessions': False}, [root + '/AccountService/Roles/ReadOnly'],
             [root + '/SessionService']),
            ({'systems': False}, [root + '/Managers/1/LogServices/SL'], [root + '/Systems']),
            ({'stream': 'on'}, [root + '/EventService', root + '/EventService/Subscriptions'],
             []),
            ({'stream': 'no-uri', 'aux_managers': 2}, [root + '/EventService',
                                                       root + '/Managers/Aux2'], []),
            ({'shared_log_services': True}, [root + '/Systems/1/LogServices/IML'],
             [root + '/Managers/1/LogServices/']),
            ({'link_only': True, 'page_size': 3}, [root + '/Managers/1/LogServices/IEL/Entries/3',
                                                   root + '/UpdateService/FirmwareInventory/BMC'],
             []),
        ]
        basic = 'Basic ' + base64.b64encode(
            ('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode()).decode()
        for settings_, found, absent in layouts:
            self.sim.hook('reset', {})
            self.sim.hook('config', settings_)
            self.sim.hook('shape', {'name': 'oem-repair'})
            self.sim.hook('shape', {'name': 'chassis-log'})
            seen = self.walk({'Authorization': basic})
            for path, document in seen.items():
                self.assertTrue(document.get('@odata.type') and document.get('Name'),
                                (settings_, path))
            for path in found:
                self.assertIn(path, seen, settings_)
            for prefix in absent:
                self.assertEqual([p for p in seen if p.startswith(prefix)], [], settings_)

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


ENTRIES = '/redfish/v1/Systems/1/LogServices/IML/Entries'
SESSIONS = '/redfish/v1/SessionService/Sessions'


class Client(object):
    """One kept connection to the simulator, with Basic credentials or a
    session token."""

    def __init__(self, sim, user=simfixture.USER, password=simfixture.PASSWORD, timeout=10):
        self.sim, self.user, self.password = sim, user, password
        self.connection = http.client.HTTPSConnection('127.0.0.1', sim.port,
                                                      context=sim.context, timeout=timeout)
        self.token = None

    def close(self):
        self.connection.close()

    def call(self, method, path, body=None, **headers):
        """(status, headers, parsed body or None)."""
        if self.token:
            headers.setdefault('X-Auth-Token', self.token)
        elif self.user:
            headers.setdefault('Authorization', 'Basic ' + base64.b64encode(
                ('%s:%s' % (self.user, self.password)).encode()).decode())
        data = json.dumps(body).encode() if body is not None else None
        if data is not None:
            headers.setdefault('Content-Type', 'application/json')
        self.connection.request(method, path, body=data, headers=headers)
        answer = self.connection.getresponse()
        content = answer.read()
        return answer.status, answer.headers, json.loads(content.decode()) if content else None

    def login(self):
        status, headers, body = self.call('POST', SESSIONS, {'UserName': self.user,
                                                             'Password': self.password},
                                          Authorization='')
        if status == 201:
            self.token = headers['X-Auth-Token']
            return status, headers['Location']
        return status, body


def message_id(body):
    return body['error']['@Message.ExtendedInfo'][0]['MessageId']


class ControllerBehaviourTest(unittest.TestCase):
    """The settings that make the simulator behave like a slow, small real
    controller; each is off by default."""

    @classmethod
    def setUpClass(cls):
        cls.sim = simfixture.Simulator('--time', '2026-12-16T06:40:00+00:00', '--hold')

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.hook('reset')

    def client(self, *args, **kwargs):
        client = Client(self.sim, *args, **kwargs)
        self.addCleanup(client.close)
        return client

    def test_latency_delays_every_answer_but_not_other_connections(self):
        self.sim.hook('config', {'latency': 0.5})
        client = self.client()
        tag = None
        for expected in (200, 304):  # a conditional answer costs the same time
            started = time.monotonic()
            status, answer, _ = client.call('GET', ENTRIES, **(
                {'If-None-Match': tag} if tag else {}))
            self.assertGreaterEqual(time.monotonic() - started, 0.45, status)
            self.assertEqual(status, expected)
            tag = answer['ETag']
        ended = []

        def one():
            client = Client(self.sim)
            client.call('GET', '/redfish/v1/Managers/1')
            client.close()
            ended.append(time.monotonic())
        threads = [threading.Thread(target=one) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        self.assertEqual(len(ended), 4)
        # One after the other, they would end 0.5 s apart.
        self.assertLess(max(ended) - min(ended), 1.0)

    def test_session_cap_timeout_and_slow_logout(self):
        self.sim.hook('config', {'session_cap': 2, 'session_timeout': 1, 'logout_delay': 0.5})
        first, second, third = self.client(), self.client(), self.client()
        self.assertEqual(first.login()[0], 201)
        self.assertEqual(second.login()[0], 201)
        status, body = third.login()
        self.assertEqual(status, 503)
        self.assertEqual(message_id(body), 'Base.1.8.SessionLimitExceeded')
        self.assertEqual(self.sim.state()['counters']['sessions_refused'], 1)
        self.assertEqual(first.call('GET', '/redfish/v1/SessionService')[2]['SessionTimeout'], 1)

        # Idle for longer than the time-out: gone; in use: kept.
        for _ in range(3):
            time.sleep(0.4)
            self.assertEqual(first.call('GET', '/redfish/v1/Managers/1')[0], 200)
        self.assertEqual(second.call('GET', '/redfish/v1/Managers/1')[0], 401)
        state = self.sim.state()
        self.assertEqual((state['counters']['sessions_expired'], len(state['sessions'])), (1, 1))

        # The logout answers late, and the session ends only then.
        _, location = third.login()
        ended = []
        worker = threading.Thread(target=lambda: ended.append(third.call('DELETE', location)[0]))
        started = time.monotonic()
        worker.start()
        time.sleep(0.2)
        self.assertIn(location, [s['path'] for s in self.sim.state()['sessions']])
        worker.join(10)
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        self.assertEqual(ended, [204])
        self.assertNotIn(location, [s['path'] for s in self.sim.state()['sessions']])
        # A client that gives up before the answer still ends its session.
        impatient = self.client(timeout=0.2)
        _, location = impatient.login()
        with self.assertRaises(OSError):
            impatient.call('DELETE', location)
        time.sleep(0.6)
        state = self.sim.state()
        self.assertNotIn(location, [s['path'] for s in state['sessions']])
        self.assertEqual(state['counters']['logouts'], 2)

    def test_connections_beyond_the_cap_are_closed_unanswered(self):
        self.sim.hook('config', {'max_connections': 1})
        kept = Client(self.sim)
        self.addCleanup(kept.close)
        self.assertEqual(kept.call('GET', '/redfish/v1/Managers/1')[0], 200)
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.client().call('GET', '/redfish/v1/Managers/1')
        self.assertEqual(self.sim.state()['counters']['connections_refused'], 1)  # hooks pass
        self.assertEqual(kept.call('GET', '/redfish/v1/Systems/1')[0], 200)
        kept.close()
        deadline = time.monotonic() + 5
        while self.sim.state()['connections_served'] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.client().call('GET', '/redfish/v1/Managers/1')[0], 200)

    def walk(self, client, path):
        """Every page from `path` on: (Ids in order, pages)."""
        ids, pages = [], 0
        while path and pages < 50:
            status, _, page = client.call('GET', path)
            self.assertEqual(status, 200, path)
            ids += [m['Id'] for m in page['Members']]
            path, pages = page.get('Members@odata.nextLink'), pages + 1
        return ids, pages

    def test_paging_honoured_refused_or_ignored(self):
        self.sim.hook('clear', {})
        self.sim.hook('seed', {'count': 12})
        client = self.client()
        every = [str(n) for n in range(1, 13)]
        cases = [  # mode, status of ?$skip=2&$top=3, Ids answered, next link holds
            ('honour', 200, ['3', '4', '5'], '$skip=5&$top=3'),
            ('refuse', 501, None, None),
            ('ignore', 200, ['1', '2', '3', '4', '5'], '$skiptoken=5'),
        ]
        for mode, status, ids, following in cases:
            self.sim.hook('config', {'paging': mode, 'page_size': 5})
            answer, _, page = client.call('GET', ENTRIES + '?$skip=2&$top=3')
            self.assertEqual(answer, status, mode)
            if ids is None:
                self.assertEqual(message_id(page), 'Base.1.8.QueryNotSupported')
            else:
                self.assertEqual([m['Id'] for m in page['Members']], ids, mode)
                self.assertTrue(page['Members@odata.nextLink'].endswith(following), mode)
            self.assertEqual(self.walk(client, ENTRIES), (every, 3), mode)
        self.sim.hook('config', {'paging': 'honour', 'max_top': 4})
        self.assertEqual(len(client.call('GET', ENTRIES + '?$top=100')[2]['Members']), 4)
        for advertised in (False, True):
            self.sim.hook('config', {'paging_advertised': advertised})
            features = client.call('GET', '/redfish/v1/')[2]['ProtocolFeaturesSupported']
            self.assertEqual(features.get('TopSkipQuery', False), advertised)

    def test_filter_honoured_refused_or_ignored(self):
        self.sim.hook('clear', {})
        for number in range(1, 7):
            self.sim.hook('add', {'Created': '2026-12-16T0%d:00:00+09:00' % number,
                                  'Severity': 'Warning' if number % 2 else 'OK'})
        self.sim.hook('update', {'Id': '2', 'Resolved': True,
                                 'Modified': '2026-12-16T06:00:00.500+09:00'})
        self.sim.hook('config', {'filter': 'honour', 'page_size': 2})
        client = self.client()
        cases = [  # $filter, Ids selected
            ("Created gt '2026-12-16T03:00:00+09:00'", ['4', '5', '6']),
            ("Created gt '2026-12-15T18:00:00Z'", ['4', '5', '6']),  # the same moment in UTC
            ("Created ge '2026-12-16T03:00:00+09:00' and Severity eq 'Warning'", ['3', '5']),
            ("Id lt 2 or (Id gt 5)", ['1', '6']),
            ("Modified gt '2026-12-16T06:00:00+09:00'", ['2']),  # only entries that have one
            ("not (Severity eq 'OK')", ['1', '3', '5']),
        ]
        for text, ids in cases:
            path = ENTRIES + '?$filter=' + text.replace(' ', '%20').replace("'", '%27')
            status, _, page = client.call('GET', path)
            self.assertEqual(status, 200, text)
            self.assertEqual(page['Members@odata.count'], len(ids), text)
            self.assertEqual(self.walk(client, path)[0], ids, text)  # next links keep it
        path = ENTRIES + "?$filter=Id%20gt%203"
        for mode, advertised, status, selected in (('refuse', True, 501, None),
                                                   ('ignore', True, 200, 6),
                                                   ('honour', False, 200, 3)):
            self.sim.hook('config', {'filter': mode, 'filter_advertised': advertised})
            answer, _, page = client.call('GET', path)
            self.assertEqual(answer, status, mode)
            if selected is not None:
                self.assertEqual(page['Members@odata.count'], selected, mode)
            features = client.call('GET', '/redfish/v1/')[2]['ProtocolFeaturesSupported']
            self.assertIs(features['FilterQuery'], advertised)
        for bad in ('Id gt', "Created between 'x'", 'Id gt 3 and', '(Id gt 3'):
            status, _, body = client.call('GET', ENTRIES + '?$filter=' + bad.replace(' ', '%20'))
            self.assertEqual(status, 400, bad)
            self.assertEqual(message_id(body), 'Base.1.8.QueryParameterValueFormatError')
        self.assertEqual(client.call('GET', '/redfish/v1/Systems?$filter=Id%20eq%201')[0], 501)

    def test_a_full_log_drops_its_oldest_and_numbers_on(self):
        self.sim.hook('clear', {})
        self.sim.hook('config', {'max_records': 5})
        self.sim.hook('seed', {'count': 8})
        client = self.client()
        service = client.call('GET', '/redfish/v1/Systems/1/LogServices/IML')[2]
        self.assertEqual((service['MaxNumberOfRecords'], service['OverWritePolicy']),
                         (5, 'WrapsWhenFull'))
        self.assertEqual(self.walk(client, ENTRIES)[0], ['4', '5', '6', '7', '8'])
        self.sim.hook('add', {'Message': 'one more'})
        self.sim.hook('config', {'order': 'newest'})
        self.assertEqual(self.walk(client, ENTRIES)[0], ['9', '8', '7', '6', '5'])
        self.sim.hook('config', {'max_records': 2})  # a smaller log keeps the newest
        self.assertEqual(self.walk(client, ENTRIES)[0], ['9', '8'])
        self.assertEqual(self.sim.state()['entries']['IML'], 2)

    def test_read_only_and_operator_accounts(self):
        self.sim.hook('account', {'user': 'reader', 'password': 'pw-reader-1', 'role': 'ReadOnly'})
        self.sim.hook('account', {'user': 'oper', 'password': 'pw-oper-1', 'role': 'Operator'})
        admin, reader = self.client(), self.client('reader', 'pw-reader-1')
        operator = self.client('oper', 'pw-oper-1')
        _, admin_session = admin.login()
        reset = '/redfish/v1/Systems/1/Actions/ComputerSystem.Reset'
        for who in (reader, operator):
            self.assertEqual(who.call('GET', ENTRIES)[0], 200)  # Basic
        _, reader_session = reader.login()
        _, operator_session = operator.login()
        cases = [  # client, method, path, body, status
            (reader, 'GET', ENTRIES, None, 200),
            (reader, 'POST', reset, {'ResetType': 'On'}, 403),
            (reader, 'PATCH', '/redfish/v1/Managers/1', {'DateTime': 'x'}, 403),
            (reader, 'DELETE', admin_session, None, 403),
            (operator, 'POST', reset, {'ResetType': 'On'}, 204),
            (operator, 'PATCH', '/redfish/v1/Managers/1', {'DateTime': 'x'}, 405),
            (operator, 'DELETE', admin_session, None, 403),
            (reader, 'DELETE', reader_session, None, 204),
            (admin, 'DELETE', operator_session, None, 204),
        ]
        for client, method, path, body, expected in cases:
            status, _, answer = client.call(method, path, body)
            self.assertEqual(status, expected, (client.user, method, path))
            if status == 403:
                self.assertEqual(message_id(answer), 'Base.1.8.InsufficientPrivilege')
        self.assertEqual([(s['user'], s['path']) for s in self.sim.state()['sessions']],
                         [(simfixture.USER, admin_session)])
        roles = {}
        for member in admin.call('GET', '/redfish/v1/AccountService/Accounts')[2]['Members']:
            account = admin.call('GET', member['@odata.id'])[2]
            roles[account['UserName']] = account['RoleId']
        self.assertEqual(roles, {simfixture.USER: 'Administrator', 'reader': 'ReadOnly',
                                 'oper': 'Operator'})
        for body in ({'user': 'x', 'password': 'y', 'role': 'Root'},
                     {'user': simfixture.USER, 'password': 'y', 'role': 'ReadOnly'}):
            with self.assertRaises(AssertionError):
                self.sim.hook('account', body)

    def test_counters_count_redfish_requests_and_body_bytes(self):
        self.sim.hook('seed', {'count': 30})
        self.sim.hook('config', {'page_size': 10})
        self.sim.hook('counters', {})
        client = self.client()
        login = {'UserName': simfixture.USER, 'Password': simfixture.PASSWORD}
        _, headers, _ = client.call('POST', SESSIONS, login)
        client.token = headers['X-Auth-Token']
        received, tag = [int(headers['Content-Length'])], None
        for method, path, conditional in (('GET', ENTRIES, False),
                                          ('GET', ENTRIES + '?$skip=10&$top=10', False),
                                          ('GET', ENTRIES, True),
                                          ('DELETE', headers['Location'], False)):
            status, answer, _ = client.call(method, path, **(
                {'If-None-Match': tag} if conditional else {}))
            received.append(int(answer['Content-Length']))
            tag = tag or answer['ETag']
        self.assertEqual(received[3], 0)  # the 304
        self.assertEqual(status, 204)
        self.sim.hook('state')  # test hooks count nowhere
        state = self.sim.state()
        counters = state['counters']
        self.assertEqual((counters['requests'], counters['logouts'],
                          counters['sessions_created'], counters['sessions_deleted']),
                         (5, 1, 1, 1))
        self.assertEqual(counters['bytes_sent'], sum(received))
        self.assertEqual([r['path'] for r in state['requests']][-2:],
                         [ENTRIES, headers['Location']])
        self.assertEqual(self.sim.hook('counters', {})['requests'], 0)
        self.assertEqual(self.sim.state()['counters']['bytes_sent'], 0)

    def test_seed_and_start_options(self):
        self.sim.hook('clear', {'Log': 'IEL'})
        self.sim.hook('add', {'Log': 'IEL', 'Message': 'first'})
        result = self.sim.hook('seed', {'Log': 'IEL', 'count': 1000, 'maker': 'D'})
        self.assertEqual((result['entries'], result['next_id']), (1001, 1002))
        self.sim.hook('config', {'page_size': 1000})
        page = self.client().call('GET', '/redfish/v1/Managers/1/LogServices/IEL/Entries')[2]
        entries = page['Members'][1:]
        self.assertEqual([e['Id'] for e in entries[:2]], ['2', '3'])
        for entry in entries:
            self.assertEqual(set(entry['Oem']['Dravo']) - {'@odata.type'},
                             {'Class', 'Code', 'Repaired', 'Updated', 'Count'})
            self.assertFalse({'Resolved', 'Modified'} & set(entry))
        created = [e['Created'] for e in entries]
        self.assertEqual(created, sorted(created))
        self.assertLess(created[-1], '2026-12-16T06:40:00+00:00')
        self.assertGreater(len(set((e['Oem']['Dravo']['Class'], e['Oem']['Dravo']['Code'])
                                   for e in entries)), 3)

        other = simfixture.Simulator('--entries', '120', '--entries-maker', 'D', '--config',
                                     '{"page_size": 7, "max_records": 100, "latency": 0.01}')
        try:
            for _ in range(2):  # a reset goes back to the start, options included
                state = other.state()
                self.assertEqual(state['entries']['IML'], 100)
                self.assertEqual((state['settings']['page_size'], state['settings']['latency']),
                                 (7, 0.01))
                other.hook('config', {'page_size': 3})
                other.hook('add', {})
                other.hook('reset')
        finally:
            other.stop()
        for config in ('{"paging": "sometimes"}', '{"latency": -1}', '{"no_such": 1}', '[1]'):
            run = subprocess.run([simfixture.SIM_PYTHON, simfixture.SIMULATOR, '--auth-file',
                                  os.path.join(self.sim.dir, 'auth'), '--config', config],
                                 capture_output=True, timeout=30)
            self.assertEqual(run.returncode, 2, config)
            self.assertRegex(run.stderr.decode(), r'paging|latency|no_such|JSON object', config)


class StreamTest(unittest.TestCase):
    """The event stream's wire forms, read raw (the collector's view is in
    test_stream.py)."""

    @classmethod
    def setUpClass(cls):
        cls.sim = simfixture.Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.sim.hook('reset')

    class Answer(object):
        def __init__(self, sock, status, head, rest):
            self.sock, self.status, self.head, self.rest = sock, status, head, rest

    def open(self, query='', headers=()):
        """The stream's answer: its status, head and the socket, kept open."""
        raw = socket.create_connection(('127.0.0.1', self.sim.port), timeout=5)
        sock = self.sim.context.wrap_socket(raw, server_hostname='127.0.0.1')
        self.addCleanup(sock.close)
        token = base64.b64encode(('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode())
        lines = ['GET /redfish/v1/EventService/SSE%s HTTP/1.1' % query, 'Host: 127.0.0.1',
                 'Authorization: Basic ' + token.decode()] + ['%s: %s' % h for h in headers]
        sock.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode())
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b'\r\n\r\n')
        return self.Answer(sock, int(head.split()[1]), head.decode('latin-1'), rest)

    @staticmethod
    def records(answer, seconds):
        """Records (comments, id, joined data) read within seconds; stops at
        the server's close."""
        data, end = answer.rest, time.time() + seconds
        while time.time() < end:
            if not answer.sock.pending() and \
                    not select.select([answer.sock], [], [], max(0, end - time.time()))[0]:
                break
            chunk = answer.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        out = []
        for block in data.decode('utf-8').split('\n\n')[:-1]:
            record = {'comments': 0, 'id': None, 'data': []}
            for line in block.split('\n'):
                if line.startswith(':'):
                    record['comments'] += 1
                elif line.startswith('id: '):
                    record['id'] = line[4:]
                elif line.startswith('data: '):
                    record['data'].append(line[6:])
            out.append(dict(record, data='\n'.join(record['data'])))
        return out

    def test_framings_carry_one_event_per_entry(self):
        # (settings, entries added, records wanted, data lines per record > 1)
        cases = [
            ({'stream_framing': 'single'}, 2, 2, False),
            ({'stream_framing': 'multiline'}, 1, 1, True),
            ({'stream_framing': 'batched', 'stream_delay': 0.3}, 3, 1, False),
        ]
        for settings, entries, wanted, multiline in cases:
            with self.subTest(settings):
                self.sim.hook('config', dict(settings, stream='on'))
                answer = self.open()
                self.assertEqual(answer.status, 200)
                self.assertIn('Content-Type: text/event-stream', answer.head)
                added = [self.sim.hook('add', {'Message': 'e%d' % n})['@odata.id']
                         for n in range(entries)]
                records = [r for r in self.records(answer, 1.0) if r['data']]
                self.assertEqual(len(records), wanted, records)
                origins = []
                for record in records:
                    event = json.loads(record['data'])
                    self.assertEqual(event['@odata.type'], '#Event.v1_7_0.Event')
                    self.assertEqual(event['Id'], record['id'])
                    origins += [e['OriginOfCondition']['@odata.id'] for e in event['Events']]
                    self.assertEqual('\n' in record['data'], multiline)
                self.assertEqual(origins, added)

    def test_faults(self):
        self.sim.hook('config', {'stream': 'on', 'stream_keepalive': 0.2})
        self.assertGreaterEqual(self.records(self.open(), 0.7)[0]['comments'], 1)
        self.sim.hook('config', {'stream_keepalive': 0, 'stream_fault': 'filter-400'})
        self.assertEqual(self.open('?$filter=EventFormatType%20eq%20Event').status, 400)
        self.sim.hook('config', {'stream_fault': 'buffer-exceeded'})
        first = self.records(self.open(headers=[('Last-Event-ID', '7')]), 0.5)[0]
        self.assertIn('EventBufferExceeded', first['data'])
        self.sim.hook('config', {'stream_fault': 'close', 'stream_close_after': 0.3})
        began = time.time()
        self.records(self.open(), 3)
        self.assertLess(time.time() - began, 2, 'the server closed the stream')
        self.sim.hook('config', {'stream_fault': 'half-open'})
        answer = self.open()
        self.sim.hook('add', {'Message': 'unsent'})
        self.assertEqual(self.records(answer, 0.8), [])
        self.sim.hook('config', {'stream_fault': 'none', 'stream_lose': 1})
        answer = self.open()
        self.sim.hook('add', {'Message': 'lost'})
        self.sim.hook('add', {'Message': 'sent'})
        self.assertEqual(len(self.records(answer, 0.6)), 1)
        self.assertEqual(self.sim.state()['stream']['events_lost'], 1)
        self.sim.hook('config', {'stream_cap': 1})
        self.assertEqual(self.open().status, 503)
        for mode, status in (('not-found', 404), ('no-uri', 404), ('absent', 404)):
            self.sim.hook('config', {'stream': mode, 'stream_cap': 0})
            self.assertEqual(self.open().status, status)
        self.assertEqual(self.request_status('/redfish/v1/EventService'), 404)

    def request_status(self, path):
        try:
            token = base64.b64encode(('%s:%s' % (simfixture.USER, simfixture.PASSWORD)).encode())
            return urlopen(Request(self.sim.url + path, headers={'Authorization': 'Basic ' + token.decode()}),
                           context=self.sim.context, timeout=5).status
        except HTTPError as error:
            return error.code

if __name__ == '__main__':
    unittest.main(verbosity=2)
