# -*- coding: utf-8 -*-
"""Two independent Redfish clients walk the controller simulator: the Python
library sushy through its API and the command-line tool redfishtool.  What
they stop on, real services must give too.  Each is skipped with a note when
its Debian package is missing (scripts/deps.sh installs both)."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simfixture  # noqa: E402

# Both clients go through the requests library, which takes a CA bundle and
# proxies from the environment before the settings it is given.
for _name in ('REQUESTS_CA_BUNDLE', 'CURL_CA_BUNDLE', 'HTTPS_PROXY', 'https_proxy',
              'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'):
    os.environ.pop(_name, None)

try:
    import sushy
    from sushy import auth as sushy_auth
    from sushy import connector as sushy_connector
    from sushy.resources import base as sushy_base
except ImportError:
    sushy = None

ROOT = '/redfish/v1'

if sushy is not None:
    # The library has no log classes of its own; these use its public bases.
    class LogEntry(sushy_base.ResourceBase):
        identity = sushy_base.Field('Id', required=True)
        name = sushy_base.Field('Name')
        message = sushy_base.Field('Message')
        created = sushy_base.Field('Created')
        entry_type = sushy_base.Field('EntryType')

    class LogEntryCollection(sushy_base.ResourceCollectionBase):
        @property
        def _resource_type(self):
            return LogEntry

    class LogService(sushy_base.ResourceBase):
        identity = sushy_base.Field('Id', required=True)
        name = sushy_base.Field('Name', required=True)
        _entries_path = sushy_base.Field(['Entries', '@odata.id'], required=True)

        @property
        def entries(self):
            return LogEntryCollection(self._conn, self._entries_path,
                                      redfish_version=self.redfish_version)

    class LogServiceCollection(sushy_base.ResourceCollectionBase):
        @property
        def _resource_type(self):
            return LogService


@unittest.skipIf(sushy is None, 'python3-sushy is not installed (scripts/deps.sh installs it)')
class SushyTest(unittest.TestCase):
    def setUp(self):
        self.sim = simfixture.Simulator('--demo-seed', '--shapes', 'oem-repair,chassis-log')
        self.addCleanup(self.sim.stop)
        self.sim.hook('config', {'page_size': 1000})

    def connect(self, mechanism):
        authenticator = mechanism(username=simfixture.USER, password=simfixture.PASSWORD)
        self.addCleanup(authenticator.close)
        self.authenticator = authenticator
        self.connection = sushy_connector.Connector(self.sim.url, verify=self.sim.ca)
        return sushy.Sushy(self.sim.url, auth=authenticator, connector=self.connection)

    def logs(self, root, path):
        services = LogServiceCollection(self.connection, path,
                                        redfish_version=root.redfish_version)
        return dict((service.identity, [entry.message for entry in service.entries.get_members()])
                    for service in services.get_members())

    def test_walk_with_a_session(self):
        root = self.connect(sushy_auth.SessionAuth)
        self.assertEqual(root.redfish_version, '1.11.0')
        self.assertTrue(root.uuid)

        system = root.get_system()
        self.assertEqual(system.identity, '1')
        self.assertEqual(system.power_state, sushy.POWER_STATE_ON)
        self.assertIn(sushy.RESET_FORCE_OFF, system.get_allowed_reset_system_values())
        system.reset_system(sushy.RESET_FORCE_OFF)
        system.refresh()
        self.assertEqual(system.power_state, sushy.POWER_STATE_OFF)

        managers = root.get_manager_collection().get_members()
        self.assertEqual([m.identity for m in managers], ['1'])
        self.assertEqual(managers[0].firmware_version, '2.72 Sep 04 2022')
        chassis = root.get_chassis()
        self.assertEqual(chassis.chassis_type, sushy.CHASSIS_TYPE_RACK_MOUNT)
        inventory = root.get_update_service().firmware_inventory.get_members()
        self.assertEqual([item.version for item in inventory], ['2.72 Sep 04 2022'])
        sessions = root.get_session_service().sessions.get_members()
        self.assertEqual(len(sessions), 1)

        entries = self.sim.state()['entries']
        system_logs = self.logs(root, ROOT + '/Systems/1/LogServices')
        self.assertEqual(sorted(system_logs), ['IML'])
        self.assertEqual(len(system_logs['IML']), entries['IML'])
        self.assertIn('System Fan Failure (Fan 3)', system_logs['IML'])
        manager_logs = self.logs(root, managers[0].json['LogServices']['@odata.id'])
        self.assertEqual(dict((name, len(found)) for name, found in manager_logs.items()),
                         {'IEL': entries['IEL'], 'SL': entries['SL']})
        chassis_logs = self.logs(root, chassis.json['LogServices']['@odata.id'])
        self.assertEqual(list(chassis_logs), ['Log1'])
        self.authenticator.close()  # ends the session
        counters = self.sim.state()['counters']
        self.assertEqual((counters['sessions_created'], counters['sessions_deleted'],
                          counters['login_failures']), (1, 1, 0))

    def test_walk_of_a_basic_only_service_with_link_only_entries(self):
        self.sim.hook('config', {'sessions': False, 'link_only': True, 'aux_managers': 2})
        root = self.connect(sushy_auth.SessionOrBasicAuth)
        managers = root.get_manager_collection().get_members()
        self.assertEqual([m.identity for m in managers], ['Aux1', 'Aux2', '1'])
        self.assertEqual([m.manager_type for m in managers][-1], sushy.MANAGER_TYPE_BMC)
        logs = self.logs(root, ROOT + '/Managers/1/LogServices')
        self.assertEqual(len(logs['IEL']), self.sim.state()['entries']['IEL'])
        self.assertTrue(all(logs['IEL']))
        self.assertEqual(self.sim.state()['counters']['sessions_created'], 0)


REDFISHTOOL = shutil.which('redfishtool')


@unittest.skipIf(REDFISHTOOL is None, 'redfishtool is not installed (scripts/deps.sh installs it)')
class RedfishtoolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = simfixture.Simulator('--demo-seed', '--shapes', 'oem-repair,chassis-log')
        cls.sim.hook('config', {'page_size': 1000})

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def tool(self, *args):
        """The JSON the tool prints for one command."""
        command = [REDFISHTOOL, '-r', '127.0.0.1:%d' % self.sim.port, '-S', 'Always',
                   '-u', simfixture.USER, '-p', simfixture.PASSWORD] + list(args)
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        shown = ' '.join(args)
        self.assertEqual(done.returncode, 0, '%s: %s' % (shown, done.stderr))
        self.assertNotIn(simfixture.PASSWORD, done.stdout + done.stderr)
        return json.loads(done.stdout)

    def test_walk(self):
        cases = [  # arguments, property, expected value
            (('root',), 'RedfishVersion', '1.11.0'),
            (('Systems',), 'Members@odata.count', 1),
            (('Systems', '-1', 'get'), 'Id', '1'),
            (('Managers', '-1', 'get'), 'ManagerType', 'BMC'),
            (('Chassis', '-1', 'get'), 'ChassisType', 'RackMount'),
            (('AccountService', 'get'), 'Id', 'AccountService'),
            (('AccountService', 'Accounts'), 'Members@odata.count', 1),
            (('SessionService', 'get'), 'ServiceEnabled', True),
            (('Systems', '-1', 'Logs'), 'Members@odata.count', 1),
            (('Managers', '-1', 'Logs', '-i', 'SL'), 'Name', 'SL'),
            (('Chassis', '-1', 'Logs', '-i', 'Log1'), 'Id', 'Log1'),
        ]
        for args, name, expected in cases:
            self.assertEqual(self.tool(*args).get(name), expected, args)
        entries = self.sim.state()['entries']
        for owner, log in (('Systems', 'IML'), ('Managers', 'IEL'), ('Chassis', 'Log1')):
            page = self.tool(owner, '-1', 'Logs', '-i', log, '-E')
            self.assertEqual(len(page['Members']), entries[log if owner != 'Chassis'
                                                           else 'Log1@Chassis'], log)

    def test_session_login_is_ended(self):
        before = self.sim.state()['counters']
        self.assertEqual(self.tool('-A', 'Session', 'Systems', '-1', 'get')['Id'], '1')
        after = self.sim.state()['counters']
        self.assertEqual(after['sessions_created'] - before['sessions_created'], 1)
        self.assertEqual(after['sessions_deleted'] - before['sessions_deleted'], 1)


if __name__ == '__main__':
    unittest.main(verbosity=2)
