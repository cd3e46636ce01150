"""The simulated controller's state: its logs, sessions, accounts, power,
injected failure, counters and request log, behind one lock.  The Redfish
resources (the other modules) read it; the test hooks (control.py) change
it."""

import copy
import datetime
import random
import threading
import time

from . import events
from .base import ALWAYS_LISTED, LOGS, SESSIONS
from .seeding import generated_entry
from .settings import DEFAULT_SETTINGS
from .timefilter import parse_time

ROLES = {
    'Administrator': ['Login', 'ConfigureManager', 'ConfigureUsers', 'ConfigureSelf',
                      'ConfigureComponents'],
    'Operator': ['Login', 'ConfigureSelf', 'ConfigureComponents'],
    'ReadOnly': ['Login', 'ConfigureSelf'],
}


class Simulator:
    """All state of the service; every access holds the lock."""

    def __init__(self, user, password, seed_entries, clock, settings=None, entries=None):
        self.lock = threading.RLock()
        self.user, self.password = user, password
        self.clock = clock
        self.seed = seed_entries
        self.start_settings = dict(settings or DEFAULT_SETTINGS)
        self.start_entries = entries  # (log, count, maker) of --entries
        self.stopping = threading.Event()
        self.hub = events.Hub()
        self.reset()

    def reset(self):
        self.settings = dict(self.start_settings)
        self.logs = {name: [] for name in LOGS}
        self.next_id = {name: 1 for name in LOGS}
        self.used = set(ALWAYS_LISTED)
        self.power = 'On'
        self.failure = None
        # token -> {"id", "user", "used" (monotonic time of the last use)}
        self.sessions = {}
        # user -> {"password", "role", "id"}; the --auth-file account first
        self.accounts = {self.user: {'password': self.password, 'role': 'Administrator',
                                     'id': '1'}}
        self.reset_counters()
        self.hub.reset_counters()
        self.requests = []
        self.served = set()  # connections that got a Redfish answer and are open
        for entry in copy.deepcopy(self.seed):
            self.add(entry)
        if self.start_entries:
            log, count, maker = self.start_entries
            self.fill(log, count, maker)

    def reset_counters(self):
        self.counters = {'sessions_created': 0, 'sessions_deleted': 0, 'requests': 0,
                         'login_failures': 0, 'connections': 0, 'bytes_sent': 0,
                         'logouts': 0, 'sessions_expired': 0, 'sessions_refused': 0,
                         'connections_refused': 0}

    # Sessions and accounts -------------------------------------------------

    def expire_idle(self):
        """Ends the sessions idle for longer than session_timeout (real
        seconds, whatever the controller's clock does)."""
        timeout = self.settings['session_timeout']
        if not timeout:
            return
        now = time.monotonic()
        for token, session in list(self.sessions.items()):
            if now - session['used'] > timeout:
                del self.sessions[token]
                self.counters['sessions_expired'] += 1

    def session_list(self):
        self.expire_idle()
        return [{'id': s['id'], 'user': s['user'],
                 'path': SESSIONS + '/' + s['id']}
                for s in self.sessions.values()]

    def set_account(self, body):
        user, password, role = body.get('user'), body.get('password'), body.get('role')
        if not isinstance(user, str) or not user or not isinstance(password, str):
            raise ValueError('"user" and "password" are required')
        if role not in ROLES:
            raise ValueError('role must be one of %s' % ', '.join(ROLES))
        if user == self.user:
            raise ValueError('the --auth-file account stays as it is')
        known = self.accounts.get(user)
        number = known['id'] if known else str(1 + max(int(a['id'])
                                                        for a in self.accounts.values()))
        self.accounts[user] = {'password': password, 'role': role, 'id': number}
        return {'user': user, 'role': role, 'id': number}

    def role_of(self, user, password):
        account = self.accounts.get(user)
        if account is None or account['password'] != password:
            return None
        return account['role']

    # Log entries -----------------------------------------------------------

    def add(self, properties):
        log = properties.pop('Log', 'IML')
        if log not in LOGS:
            raise ValueError('unknown log %s' % log)
        entry = dict(properties)
        entry['Id'] = str(properties.get('Id', self.next_id[log]))  # tests may force odd Ids
        self.next_id[log] += 1
        entry.setdefault('Created', self.clock.text())
        if entry['Created'] is None:  # some services leave it out
            del entry['Created']
        entry.setdefault('EntryType', 'Oem')
        self.logs[log].append(entry)
        self.used.add(log)
        self.wrap(log)
        return self.render_entry(log, entry)

    def wrap(self, log):
        """A full log drops its oldest entries; Ids go on growing."""
        limit = self.settings['max_records']
        if limit and len(self.logs[log]) > limit:
            del self.logs[log][:len(self.logs[log]) - int(limit)]

    def fill(self, log, count, maker):
        """Appends `count` generated entries quickly, a minute apart and
        ending a minute before the controller's now: "plain" mixes SEL,
        registry and Oem.Veq class/code entries, "D" is the maker's log with
        Oem.Dravo Class, Code, Repaired, Updated and Count."""
        if log not in LOGS:
            raise ValueError('unknown log %s' % log)
        if maker not in ('plain', 'D'):
            raise ValueError('maker must be "plain" or "D"')
        count = int(count)
        if count < 0 or count > 1000000:
            raise ValueError('count must be between 0 and 1000000')
        now = self.clock.now()
        entries = self.logs[log]
        for index in range(count):
            number = self.next_id[log]
            self.next_id[log] += 1
            created = now - datetime.timedelta(minutes=count - index)
            entries.append(generated_entry(number, maker, created, self.clock))
        self.used.add(log)
        self.wrap(log)
        return {'Log': log, 'entries': len(entries), 'next_id': self.next_id[log]}

    def find(self, log, wanted):
        for entry in self.logs.get(log, []):
            if entry['Id'] == str(wanted):
                return entry
        raise KeyError('no entry %s in %s' % (wanted, log))

    @staticmethod
    def maker_fields(entry):
        """The Oem object that carries a maker's repair flag and count."""
        for fields in (entry.get('Oem') or {}).values():
            if isinstance(fields, dict) and 'Count' in fields:
                return fields
        raise KeyError('entry %s has no Oem object with Count' % entry['Id'])

    def repair(self, properties):
        """Sets the maker's repair flag only: such logs keep no Modified."""
        log = properties.get('Log', 'IML')
        entry = self.find(log, properties.get('Id', ''))
        self.maker_fields(entry)['Repaired'] = bool(properties.get('Repaired', True))
        return self.render_entry(log, entry)

    def repeat(self, properties):
        """One more occurrence: Count up by one, Updated later than before."""
        log = properties.get('Log', 'IML')
        entry = self.find(log, properties.get('Id', ''))
        fields = self.maker_fields(entry)
        now = self.clock.now()
        last = fields.get('Updated') or entry.get('Created')
        if last and parse_time(last) >= now:
            now = parse_time(last) + datetime.timedelta(minutes=1)
        fields['Updated'] = properties.get('Updated') or self.clock.text(now)
        fields['Count'] = int(fields.get('Count') or 1) + 1
        return self.render_entry(log, entry)

    def update(self, properties):
        log = properties.pop('Log', 'IML')
        entry = self.find(log, properties.pop('Id', ''))
        entry.update(properties)
        if 'Modified' not in properties:
            entry['Modified'] = self.clock.text()
        return self.render_entry(log, entry)

    def clear(self, log):
        if log not in LOGS:
            raise ValueError('unknown log %s' % log)
        self.logs[log] = []
        self.next_id[log] = 1

    def render_entry(self, log, entry):
        body = {
            '@odata.id': '%s/Entries/%s' % (LOGS[log], entry['Id']),
            '@odata.type': '#LogEntry.v1_15_0.LogEntry',
            'Name': 'Log Entry %s' % entry['Id'],
        }
        body.update(entry)
        return body

    def ordered(self, log):
        entries = list(self.logs[log])
        order = self.settings['order']
        if order == 'newest':
            entries.reverse()
        elif order == 'shuffled':
            random.Random(len(entries)).shuffle(entries)
        return entries
