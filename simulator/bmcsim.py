#!/usr/bin/env python3
"""Simulated management controller: a small Redfish service over HTTPS on
127.0.0.1, for the demo and as the collector's test double.

  bmcsim.py --auth-file FILE [--port N] [--seed FILE | --demo-seed] [--shapes A,B]
            [--entries N [--entries-maker plain|D] [--entries-log IML]]
            [--config JSON] ...

The auth file holds two lines, the user name and the password the service
accepts.  At start a self-signed certificate for 127.0.0.1 is made with
openssl in a private temporary directory (removed at exit), then one line is
printed and the optional --ready-file is written (JSON with the same keys):

  BMCSIM url=https://127.0.0.1:PORT ca=/tmp/bmcsim-XXXX/cert.pem control=https://127.0.0.1:PORT/_sim

SIGTERM or SIGINT stops it; with --exit-with-parent, so does the end of the
process that started it.  --config takes a JSON object with the keys of
/_sim/config below (checked the same way; a bad one ends the start with exit
status 2); --entries fills a log with generated entries as /_sim/seed does.
Both belong to the state at start that /_sim/reset returns to.

Redfish resources, each with @odata.type, Name and (but collections) Id:
the service root, /redfish ({"v1": "/redfish/v1/"}), the OData service
document /redfish/v1/odata and the CSDL document /redfish/v1/$metadata (it
references every schema the service answers with; these three and the root
need no authentication), SessionService/Sessions (POST makes a session,
also to Sessions/Members: X-Auth-Token, Location; GET shows it, DELETE ends
it; missing credentials get 400, bad credentials or tokens 401), HTTP Basic,
AccountService (Accounts/N, Roles), UpdateService (FirmwareInventory/BMC,
SimpleUpdate refused), Managers/1 (Model, FirmwareVersion, DateTime,
DateTimeLocalOffset, Manager.Reset), Systems/1 (Boot, PowerState,
ComputerSystem.Reset: ForceOff and GracefulShutdown turn it off, the other
reset types on), Chassis/1, Systems/1/LogServices/IML and
Managers/1/LogServices/IEL with paged Entries (Members@odata.nextLink, inline
or link-only members; every page carries Members@odata.count, the whole log's
size, so it changes with each new entry).  Further logs are listed once they
got an entry: Managers/1/LogServices/SL and SEL, Systems/1/LogServices/BIOS,
Chassis/1/LogServices/Log1 ("Log": "Log1@Chassis"), the only log below the
chassis.

Protocol: every answer has OData-Version 4.0 and Cache-Control; GET and HEAD
answers Allow and Link (rel=describedby, the schema of @odata.type); a
request with another OData-Version gets 412, an unknown $ query parameter
501, a method the resource does not take 405 with Allow; accounts always
carry an ETag (log pages and entries with the etags setting); errors are
{"error": {"code", "message"}}, with "@Message.ExtendedInfo" [{"MessageId",
...}] where a Base registry message names the cause (SessionLimitExceeded,
InsufficientPrivilege, QueryNotSupported, QueryParameterValueFormatError,
NoValidSession, ResourceNotFound); a client that sends Connection: close gets
it back.  In a query a "+" is a plus, not a space.

Accounts: the --auth-file account (Accounts/1) is an Administrator;
/_sim/account adds others.  ReadOnly may GET and HEAD, and make and delete
its own sessions; anything else answers 403 (InsufficientPrivilege), before
a 405.  Operator may also run the actions.  Any user may delete its own
session; another user's takes an Administrator.

Behaving like a real controller (/_sim/config or --config; the defaults are
a fast, unlimited service):
  "latency": 0         seconds added to every Redfish request (not to the
                       test hooks), 304 answers and errors included; it is
                       waited outside the service's lock, so other
                       connections are answered meanwhile
  "session_cap": 0     live sessions at most (0: no cap); a login beyond it
                       answers 503, MessageId Base.1.8.SessionLimitExceeded
  "session_timeout": 0 real seconds (not the controller's clock) after its
                       last use that a session ends by itself (0: never, but
                       /_sim/expire); SessionService.SessionTimeout shows it
                       (1800 when 0)
  "max_connections": 0 connections served at once (0: no cap).  A further
                       connection is accepted and its TLS handshake made,
                       then closed unanswered at its first Redfish request;
                       test hooks never count and are never refused.  A
                       connection counts from its first Redfish answer until
                       it closes (an idle kept-alive one too)
  "logout_delay": 0    seconds a DELETE of a session waits (after the
                       latency) before it ends the session and answers; a
                       client that gives up meanwhile does not keep it alive
  "paging": "honour"   $top/$skip: "honour" ($top capped to "max_top": 1000;
                       next links "?$skip=N&$top=T"), "refuse" (501
                       QueryNotSupported), "ignore" (answered as without
                       them).  Refused or ignored, the service pages by its
                       own next links "?$skiptoken=N"; "page_size" is the size
                       of a page without $top
  "paging_advertised": false  ProtocolFeaturesSupported.TopSkipQuery true;
                       false leaves it out, as the mockups we hold do
  "filter": "refuse"   $filter on log Entries: "honour", "refuse" (501
                       QueryNotSupported, as any $filter elsewhere), "ignore"
                       (answered as without it).  Honoured, it selects
                       before paging, Members@odata.count counts the
                       selection and next links carry it.  Grammar:
                         expr := and ('or' and)*   and := unary ('and' unary)*
                         unary := 'not' unary | '(' expr ')' | PROP OP VALUE
                       OP: eq ne gt ge lt le; PROP: a property or a path
                       below it (Oem/Dravo/Updated); VALUE: 'text', number,
                       true, false, null.  Times compare as times (offsets
                       and fractions count), numbers as numbers (Id gt 40);
                       an entry without the property matches only
                       "eq null" and "ne <value>".  A syntax error: 400
                       QueryParameterValueFormatError
  "filter_advertised": false  ProtocolFeaturesSupported.FilterQuery (it may
                       say true while the service refuses or ignores)
  "max_records": 0     entries per log at most (0: no cap); the LogService
                       shows MaxNumberOfRecords (OverWritePolicy is always
                       WrapsWhenFull); an entry added to a full log drops the
                       oldest, Ids keep growing; a smaller value drops the
                       oldest at once

Event stream (EventService, ServerSentEventUri, its framings and faults):
the "stream*" settings, described in sse.py; off by default ("stream":
"absent").  /_sim/add, update, repair, repeat and shape send an event for
each entry they change.

Test hooks (POST, JSON body, no authentication; GET /_sim/state):
  /_sim/add     {LogEntry properties}: appends an entry (Id and, unless
                given, Created are set by the service); "Log": "IEL" for the
                manager's log
  /_sim/update  {"Id": "5", properties...}: changes an entry; Modified
                becomes now unless given
  /_sim/clear   {"Log": "IML"}: empties the log, numbering restarts at 1
  /_sim/fail    {"mode": "status|hang|drip|garbage|html|big|big-chunked|drop",
                 "code": 503, "path": "substring", "skip": 0, "count": 0}
                makes matching Redfish requests fail (count 0: until
                changed; {"mode": "none"} ends it)
  /_sim/clock   {"time": "2026-12-16T06:40:00+09:00", "hold": true,
                 "offset": "+09:00"}
  /_sim/config  {"page_size": 50, "link_only": false, "loop": false,
                 "relative_next": false, "order": "oldest|newest|shuffled",
                 "sessions": true, "basic": true, "model": "...", "firmware": "...",
                 "duplicate_ids": false, "etags": true, "idle_timeout": 30}
                sessions false: no SessionService at all (Basic only);
                duplicate_ids: a second log service with Id IML below the
                manager ("Log": "IML@Manager" adds to it); etags: ETag on
                log pages and entries, 304 to a matching If-None-Match;
                idle_timeout: seconds before an idle connection is closed
                "aux_managers": 0: that many auxiliary controllers listed
                first in Managers (Managers/Aux1...), without DateTime and
                without logs
                "shared_log_services": false: Managers/1's LogServices link
                points at the system's collection (one service, two ways)
                "trailing_slash": false: links to log services, their
                collections and Entries end in "/"
                "systems": true; false: a service root without Systems
                (and no /Systems resources)
                and the controls above; an unknown key or a value of the
                wrong kind answers 400
  /_sim/seed    {"Log": "IML", "count": 10000, "maker": "plain|D"}: appends
                that many generated entries at once, a minute apart, the
                last a minute before the controller's now (Ids go on);
                plain mixes SEL, registry and Oem.Veq class/code entries,
                D is maker D's log (Oem.Dravo Class, Code, Repaired,
                Updated, Count; no Resolved or Modified)
  /_sim/account {"user": "u", "password": "p", "role": "ReadOnly|Operator|
                Administrator"}: adds or replaces an account
  /_sim/counters {}: sets every counter to 0
  /_sim/shape   {"name": "sel-dmtf", "Log": "IML"}: adds the entries of one
                shape of real controllers (SHAPES below; also --shapes);
                without "Log", a shape that names its logs fills those,
                others the IML
  /_sim/repair  {"Log": "IML", "Id": "2", "Repaired": true}: sets the
                maker's repair flag (Oem.<maker>.Repaired) and nothing else
  /_sim/repeat  {"Log": "IEL", "Id": "1"}: one more occurrence: Count + 1,
                Updated now (at least a minute after the previous one)

Shapes: sel-dmtf, sel-short, sel-raw (SEL forms), registry (OpenBMC-style
event log), vendor-registry, oem-only, journal, sentinel (a far-future
time); oem-repair-iml, oem-repair-iel, oem-repair-sl (all three:
oem-repair): EntryType Oem, MessageId absent or a maker registry id,
Oem.Dravo.Class/Code numbers, .Repaired, .Updated (last occurrence), .Count,
no Resolved or Modified, one event's text varying with adapter, user and
host names; sel-event-data (log SEL) and bios-event-data (log BIOS; both:
sel-event-data-all): one maker registry MessageId for every entry
(EbrelIpmiOem.1.0.GeneralEventData), a SensorType name and the IPMI event
data as hex in Message ("0x07FFFF"); chassis-log: a log below the chassis.
  /_sim/expire  {}: every session ends without a DELETE (time-out)
  /_sim/reset   back to the state at start (seed, settings, no failure)

GET /_sim/state: "counters" (requests: Redfish requests; bytes_sent: their
answers' body bytes; logouts: DELETEs of a session, whatever the answer;
sessions_created, sessions_deleted, sessions_expired, sessions_refused
(beyond the cap), login_failures, connections (opened), connections_refused),
"sessions" (live: [{"id", "user", "path"}]), "active_sessions" (their
number), "connections_served", "requests" (the last 2000 Redfish requests:
method, path, auth, status), "settings", "time", "entries" (per log),
"stream" (see sse.py).
"""

import argparse
import copy
import functools
import hashlib
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

import sse
from bmcsimlib.timefilter import Clock, FilterError, compile_filter, format_time, parse_offset, parse_time

MAX_BODY = 64 * 1024
DRAIN_LIMIT = 1024 * 1024
ROOT = '/redfish/v1'
LOGS = {
    'IML': ROOT + '/Systems/1/LogServices/IML',
    'IEL': ROOT + '/Managers/1/LogServices/IEL',
    # Listed only with the duplicate_ids setting: a second log with Id IML.
    'IML@Manager': ROOT + '/Managers/1/LogServices/IML',
    # Listed once they have held an entry since the start or the last reset.
    'SL': ROOT + '/Managers/1/LogServices/SL',
    'SEL': ROOT + '/Managers/1/LogServices/SEL',
    'BIOS': ROOT + '/Systems/1/LogServices/BIOS',
    'Log1@Chassis': ROOT + '/Chassis/1/LogServices/Log1',
}
ALWAYS_LISTED = ('IML', 'IEL')
DEFAULT_SETTINGS = {
    'page_size': 50,
    'link_only': False,
    'loop': False,
    'relative_next': False,
    'order': 'oldest',
    'sessions': True,
    'basic': True,
    'model': 'iLO 5',
    'firmware': '2.72 Sep 04 2022',
    'oem_namespace': 'Veq',
    'duplicate_ids': False,
    'etags': True,
    'idle_timeout': 30,
    'aux_managers': 0,
    'shared_log_services': False,
    'trailing_slash': False,
    'systems': True,
    # How a real controller behaves as a server; the defaults are a fast and
    # unlimited one.
    'latency': 0,
    'session_cap': 0,
    'session_timeout': 0,
    'max_connections': 0,
    'logout_delay': 0,
    'paging': 'honour',
    'max_top': 1000,
    'paging_advertised': False,
    'filter': 'refuse',
    'filter_advertised': False,
    'max_records': 0,
}
DEFAULT_SETTINGS.update(sse.SETTINGS)
CHOICES = {
    'order': ('oldest', 'newest', 'shuffled'),
    'paging': ('honour', 'refuse', 'ignore'),
    'filter': ('honour', 'refuse', 'ignore'),
}
CHOICES.update(sse.CHOICES)


def check_settings(changes):
    """Refuses unknown keys and values of the wrong kind, so that a typo in
    a test or a benchmark does not go unnoticed."""
    if not isinstance(changes, dict):
        raise ValueError('settings must be a JSON object')
    unknown = set(changes) - set(DEFAULT_SETTINGS)
    if unknown:
        raise ValueError('unknown settings: %s' % ', '.join(sorted(unknown)))
    for key, value in changes.items():
        default = DEFAULT_SETTINGS[key]
        if key in CHOICES:
            if value not in CHOICES[key]:
                raise ValueError('%s must be one of %s' % (key, ', '.join(CHOICES[key])))
        elif isinstance(default, bool):
            if not isinstance(value, bool):
                raise ValueError('%s must be true or false' % key)
        elif isinstance(default, (int, float)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError('%s must be a number of 0 or more' % key)
            if key in ('page_size', 'max_top') and value < 1:
                raise ValueError('%s must be 1 or more' % key)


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
        self.hub = sse.Hub()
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
                 'path': ROOT + '/SessionService/Sessions/' + s['id']}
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


ODATA_TYPES = [
    (r'^/redfish(/v1)?$', '#ServiceRoot.v1_11_0.ServiceRoot'),
    (r'/SessionService$', '#SessionService.v1_1_8.SessionService'),
    (r'/Sessions$', '#SessionCollection.SessionCollection'),
    (r'/Sessions/[^/]+$', '#Session.v1_3_0.Session'),
    (r'/Managers$', '#ManagerCollection.ManagerCollection'),
    (r'/Managers/[^/]+$', '#Manager.v1_10_0.Manager'),
    (r'/Systems$', '#ComputerSystemCollection.ComputerSystemCollection'),
    (r'/Systems/[^/]+$', '#ComputerSystem.v1_13_0.ComputerSystem'),
    (r'/LogServices$', '#LogServiceCollection.LogServiceCollection'),
    (r'/LogServices/[^/]+$', '#LogService.v1_2_0.LogService'),
    (r'/Entries$', '#LogEntryCollection.LogEntryCollection'),
    (r'/Entries/[^/]+$', '#LogEntry.v1_15_0.LogEntry'),
    (r'/Chassis$', '#ChassisCollection.ChassisCollection'),
    (r'/Chassis/[^/]+$', '#Chassis.v1_14_0.Chassis'),
    (r'/AccountService$', '#AccountService.v1_10_0.AccountService'),
    (r'/Accounts$', '#ManagerAccountCollection.ManagerAccountCollection'),
    (r'/Accounts/[^/]+$', '#ManagerAccount.v1_8_0.ManagerAccount'),
    (r'/Roles$', '#RoleCollection.RoleCollection'),
    (r'/Roles/[^/]+$', '#Role.v1_3_1.Role'),
    (r'/UpdateService$', '#UpdateService.v1_9_0.UpdateService'),
    (r'/FirmwareInventory$', '#SoftwareInventoryCollection.SoftwareInventoryCollection'),
    (r'/FirmwareInventory/[^/]+$', '#SoftwareInventory.v1_5_0.SoftwareInventory'),
]
ODATA_TYPES[:0] = sse.ODATA_TYPES


# Answered without authentication.
PUBLIC = ('/redfish', ROOT, ROOT + '/odata', ROOT + '/$metadata')
SESSIONS = ROOT + '/SessionService/Sessions'
QUERY_PARAMETERS = ('$skip', '$top', '$skiptoken', '$filter')
MESSAGE_RESOLUTIONS = {
    'SessionLimitExceeded': 'Reduce the number of other sessions before trying to establish '
                            'the session or increase the limit of simultaneous sessions.',
    'InsufficientPrivilege': 'Either abandon the operation or change the associated access '
                             'rights and resubmit the request.',
    'QueryNotSupported': 'Remove the query parameters and resubmit the request.',
}
RESET_TYPES = ('On', 'ForceOff', 'GracefulShutdown', 'GracefulRestart', 'ForceRestart')
MANAGER_RESET_TYPES = ('GracefulRestart', 'ForceRestart')
ROLES = {
    'Administrator': ['Login', 'ConfigureManager', 'ConfigureUsers', 'ConfigureSelf',
                      'ConfigureComponents'],
    'Operator': ['Login', 'ConfigureSelf', 'ConfigureComponents'],
    'ReadOnly': ['Login', 'ConfigureSelf'],
}


def metadata_document():
    """The CSDL document: a reference to every schema the service uses."""
    namespaces = {}
    for kind in [t for _, t in ODATA_TYPES] + ['#Resource.v1_0_0.Resource']:
        parts = kind.lstrip('#').split('.')
        names = namespaces.setdefault(parts[0], set([parts[0]]))
        if len(parts) == 3:
            names.add('%s.%s' % (parts[0], parts[1]))
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<edmx:Edmx xmlns:edmx="http://docs.oasis-open.org/odata/ns/edmx" Version="4.0">']
    for schema in sorted(namespaces):
        lines.append('  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/%s_v1.xml">'
                     % schema)
        lines += ['    <edmx:Include Namespace="%s"/>' % n for n in sorted(namespaces[schema])]
        lines.append('  </edmx:Reference>')
    lines += [
        '  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml">',
        '    <edmx:Include Namespace="RedfishExtensions.v1_0_0" Alias="Redfish"/>',
        '  </edmx:Reference>',
        '  <edmx:DataServices>',
        '    <Schema xmlns="http://docs.oasis-open.org/odata/ns/edm" Namespace="Service">',
        '      <EntityContainer Name="Service" Extends="ServiceRoot.v1_11_0.ServiceContainer"/>',
        '    </Schema>',
        '  </edmx:DataServices>',
        '</edmx:Edmx>', '']
    return '\n'.join(lines).encode('utf-8')


def odata_type(path):
    for pattern, name in ODATA_TYPES:
        if re.search(pattern, path):
            return name
    return '#Resource.v1_0_0.Resource'


METADATA = metadata_document()


def make_certificate(directory):
    cert = os.path.join(directory, 'cert.pem')
    key = os.path.join(directory, 'key.pem')
    subprocess.run(
        ['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
         '-nodes', '-days', '30', '-subj', '/CN=127.0.0.1',
         '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
         '-keyout', key, '-out', cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'bmcsim'
    sys_version = ''
    timeout = 30  # an idle or stuck client does not hold a thread for long
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    sim = None  # set by serve()

    def log_message(self, *args):  # quiet: tests read the state instead
        pass

    record = None  # the request log's line of the request being answered

    def setup(self):
        # Controllers close kept-alive connections after a while of silence.
        with self.sim.lock:
            self.timeout = self.sim.settings['idle_timeout']
            self.sim.counters['connections'] += 1
        BaseHTTPRequestHandler.setup(self)

    def finish(self):
        with self.sim.lock:
            self.sim.served.discard(self)
        BaseHTTPRequestHandler.finish(self)

    def end_headers(self):
        # A client that asked to close (or an answer that ends the connection)
        # is told so; without it, a client may send its next request on a
        # connection the server is closing.
        sent = getattr(self, '_headers_buffer', [])
        if self.close_connection and not any(line.lower().startswith(b'connection:')
                                             for line in sent):
            self.send_header('Connection', 'close')
        BaseHTTPRequestHandler.end_headers(self)

    def send_response(self, code, message=None):
        if self.record is not None:
            self.record['status'] = code
        BaseHTTPRequestHandler.send_response(self, code, message)

    # Answers ---------------------------------------------------------------

    def send_json(self, status, document, headers=(), head=False):
        body = json.dumps(document).encode('utf-8')
        self.send_document(status, 'application/json; charset=utf-8', body, headers, head)

    def send_document(self, status, content_type, body, headers=(), head=False):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('OData-Version', '4.0')
        self.send_header('Cache-Control', 'no-cache')
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if not head:
            self.count_bytes(len(body))
            self.wfile.write(body)

    def count_bytes(self, size):
        if self.record is not None:  # a Redfish answer, not a test hook's
            with self.sim.lock:
                self.sim.counters['bytes_sent'] += size

    def send_error_json(self, status, message, headers=(), message_id=None):
        error = {'code': 'Base.1.8.GeneralError', 'message': message}
        if message_id:
            error['@Message.ExtendedInfo'] = [{
                '@odata.type': '#Message.v1_1_1.Message', 'MessageId': message_id,
                'Message': message, 'Severity': 'Critical', 'MessageSeverity': 'Critical',
                'Resolution': MESSAGE_RESOLUTIONS.get(message_id.rsplit('.', 1)[-1], 'None.')}]
        self.send_json(status, {'error': error}, headers)

    def read_body(self, parse=True):
        if self.headers.get('Transfer-Encoding'):
            self.close_connection = True
            raise ValueError(411, 'a Content-Length is required')
        try:
            length = int(self.headers.get('Content-Length') or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            # Read a moderate excess away, so the client gets the answer
            # instead of a reset; a larger one only gets the connection cut.
            if length <= DRAIN_LIMIT:
                while length > 0:
                    chunk = self.rfile.read(min(length, 65536))
                    if not chunk:
                        break
                    length -= len(chunk)
            raise ValueError(413, 'request body too large')
        raw = self.rfile.read(length) if length else b''
        if not raw or not parse:  # a GET may carry a body; it is read and ignored
            return {}
        try:
            document = json.loads(raw.decode('utf-8'))
        except ValueError:
            raise ValueError(400, 'request body is not JSON')
        if not isinstance(document, dict):
            raise ValueError(400, 'request body must be a JSON object')
        return document

    # Dispatch --------------------------------------------------------------

    def do_GET(self):
        self.dispatch('GET')

    def do_POST(self):
        self.dispatch('POST')

    def do_DELETE(self):
        self.dispatch('DELETE')

    def do_PATCH(self):
        self.dispatch('PATCH')

    def do_HEAD(self):
        self.dispatch('HEAD')

    def do_PUT(self):
        self.dispatch('PUT')

    def dispatch(self, method):
        sim = self.sim
        self.record = None
        try:
            body = self.read_body(parse=method in ('POST', 'PATCH'))
        except ValueError as error:
            status, message = error.args
            self.send_error_json(status, message)
            return
        url = urlsplit(self.path)
        path = url.path.rstrip('/') or '/'
        if path.startswith('/_sim'):
            self.control(method, path, body)
            return
        with sim.lock:
            if not self.admitted():
                return
            sim.counters['requests'] += 1
            auth = 'session' if self.headers.get('X-Auth-Token') else \
                'basic' if self.headers.get('Authorization') else 'none'
            self.record = {'method': method, 'path': self.path, 'auth': auth}
            sim.requests.append(self.record)
            del sim.requests[:-2000]
            latency = sim.settings['latency']
            logout = method == 'DELETE' and path.startswith(SESSIONS + '/')
            if logout:
                sim.counters['logouts'] += 1
                latency += sim.settings['logout_delay']
        # Outside the lock: other connections are answered meanwhile.
        if latency and sim.stopping.wait(latency):
            self.close_connection = True
            return
        with sim.lock:
            failure = self.take_failure()
        if failure is not None:
            self.fail(failure)
            return
        if sse.is_stream(method, path):
            # Held open outside the lock while it lasts.
            self.serve_stream(url)
            return
        with sim.lock:
            try:
                # A "+" stays a plus (time offsets in $filter), not a space.
                query = parse_qs(url.query.replace('+', '%2B'), keep_blank_values=True)
                self.redfish(method, path, query, body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def serve_stream(self, url):
        try:
            sse.serve(self, parse_qs(url.query, keep_blank_values=True))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def admitted(self):
        """With max_connections, a connection beyond the cap is closed at its
        first Redfish request, unanswered (test hooks never count)."""
        sim = self.sim
        if self in sim.served:
            return True
        cap = sim.settings['max_connections']
        if cap and len(sim.served) >= cap:
            sim.counters['connections_refused'] += 1
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return False
        sim.served.add(self)
        return True

    def take_failure(self):
        failure = self.sim.failure
        if not failure or failure['path'] not in self.path:
            return None
        if failure['skip'] > 0:
            failure['skip'] -= 1
            return None
        if failure['count'] > 0:
            failure['count'] -= 1
            if failure['count'] == 0:
                self.sim.failure = None
        return dict(failure)

    def fail(self, failure):
        mode = failure['mode']
        try:
            if mode == 'status':
                self.send_error_json(failure['code'], 'simulated failure')
            elif mode == 'garbage':
                self.send_raw(200, 'application/json', b'{"Members": [ {"Id": "1", garbage')
            elif mode == 'html':
                self.send_raw(200, 'text/html', b'<!DOCTYPE html><html><body>Please log in'
                              b'</body></html>')
            elif mode == 'big':
                self.send_big(failure.get('size', 10 * 1024 * 1024), chunked=False)
            elif mode == 'big-chunked':
                self.send_big(failure.get('size', 10 * 1024 * 1024), chunked=True)
            elif mode == 'drop':
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', '5000')
                self.end_headers()
                self.wfile.write(b'{"Members": [')
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            elif mode == 'hang':
                self.close_connection = True
                self.sim.stopping.wait(300)
            elif mode == 'drip':
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', '100000')
                self.end_headers()
                self.close_connection = True
                while not self.sim.stopping.wait(0.3):
                    self.wfile.write(b' ')
                    self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True

    def send_raw(self, status, content_type, body):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.count_bytes(len(body))
        self.wfile.write(body)

    def send_big(self, size, chunked):
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        if chunked:
            self.send_header('Transfer-Encoding', 'chunked')
        else:
            self.send_header('Content-Length', str(size))
        self.end_headers()
        block = b' ' * 65536
        sent = 0
        self.close_connection = True
        while sent < size:
            part = block[:min(len(block), size - sent)]
            if chunked:
                self.wfile.write(b'%x\r\n' % len(part) + part + b'\r\n')
            else:
                self.wfile.write(part)
            sent += len(part)
            self.count_bytes(len(part))
        if chunked:
            self.wfile.write(b'0\r\n\r\n')

    # Redfish ---------------------------------------------------------------

    def authenticated(self):
        """(user, role, token or None) of the request's credentials, None
        when they are missing or wrong; a session's use keeps it alive."""
        sim = self.sim
        token = self.headers.get('X-Auth-Token')
        if token is not None:
            sim.expire_idle()
            session = sim.sessions.get(token)
            if session is None:
                return None
            session['used'] = time.monotonic()
            account = sim.accounts.get(session['user'])
            return session['user'], account['role'] if account else 'ReadOnly', token
        header = self.headers.get('Authorization') or ''
        if header.startswith('Basic ') and sim.settings['basic']:
            import base64
            try:
                user, _, password = base64.b64decode(header[6:]).decode('utf-8').partition(':')
            except ValueError:
                return None
            role = sim.role_of(user, password)
            return (user, role, None) if role else None
        return None

    def redfish(self, method, path, query, body):
        sim = self.sim
        # Only OData 4.0 is spoken; a request for another version fails
        # its precondition.
        version = self.headers.get('OData-Version')
        if version is not None and version.strip() != '4.0':
            self.send_error_json(412, 'OData-Version %s is not supported' % version)
            return
        unknown = [k for k in query if k.startswith('$') and k not in QUERY_PARAMETERS]
        if unknown:
            self.send_error_json(501, 'query parameter %s is not supported' % unknown[0],
                                 message_id='Base.1.8.QueryNotSupported')
            return
        if not self.query_accepted(path, query):
            return
        creating = method == 'POST' and path in (SESSIONS, SESSIONS + '/Members') \
            and sim.settings['sessions']
        public = path in PUBLIC or creating
        identity = None if public else self.authenticated()
        if not public and identity is None:
            sim.counters['login_failures'] += 1
            self.send_error_json(401, 'authentication required',
                                 [('WWW-Authenticate', 'Basic realm="bmcsim"')],
                                 message_id='Base.1.8.NoValidSession')
            return
        if path == ROOT + '/$metadata':
            if method not in ('GET', 'HEAD'):
                self.send_error_json(405, 'method not allowed', [('Allow', 'GET, HEAD')])
                return
            self.send_document(200, 'application/xml; charset=utf-8', METADATA,
                               [('Allow', 'GET, HEAD')], head=method == 'HEAD')
            return
        try:
            document = self.resource(path, query)
        except FilterError as error:
            self.send_error_json(400, str(error),
                                 message_id='Base.1.8.QueryParameterValueFormatError')
            return
        if document is None:
            self.send_error_json(404, 'no such resource',
                                 message_id='Base.1.8.ResourceNotFound')
            return
        if identity is not None and not self.permitted(method, path, identity):
            self.send_error_json(403, 'the account %s may not %s %s'
                                 % (identity[0], method, path),
                                 message_id='Base.1.8.InsufficientPrivilege')
            return
        allowed = self.allowed(path)
        if method not in allowed:
            self.send_error_json(405, 'method not allowed', [('Allow', ', '.join(allowed))])
            return
        if creating:
            self.create_session(body)
            return
        if method == 'DELETE':
            self.delete_session(path[len(SESSIONS) + 1:])
            return
        if method == 'POST':
            self.action(path, body)
            return
        if path not in ('/redfish', ROOT + '/odata'):
            document.setdefault('@odata.type', odata_type(path))
        body = json.dumps(document).encode('utf-8')
        headers = [('Allow', ', '.join(allowed))]
        kind = document.get('@odata.type', '#').lstrip('#').rsplit('.', 1)[0]
        if kind:
            headers.append(('Link', '<http://redfish.dmtf.org/schemas/v1/%s.json>; '
                            'rel=describedby' % kind))
        if (sim.settings['etags'] and '/Entries' in path) or '/Accounts/' in path:
            tag = '"%s"' % hashlib.sha1(body).hexdigest()[:20]
            headers.append(('ETag', tag))
            if tag in [t.strip() for t in (self.headers.get('If-None-Match') or '').split(',')]:
                self.send_response(304)
                self.send_header('ETag', tag)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
        self.send_document(200, 'application/json; charset=utf-8', body, headers,
                           head=method == 'HEAD')

    def query_accepted(self, path, query):
        """Refuses $top/$skip and $filter as the paging and filter settings
        say; "ignore" drops them from `query`, as a service that does not
        know them would."""
        settings = self.sim.settings
        paging = [k for k in ('$top', '$skip') if k in query]
        if paging and settings['paging'] != 'honour':
            if settings['paging'] == 'refuse':
                self.send_error_json(501, 'query parameter %s is not supported' % paging[0],
                                     message_id='Base.1.8.QueryNotSupported')
                return False
            for key in paging:
                del query[key]
        if '$filter' in query:
            if settings['filter'] == 'ignore':
                del query['$filter']
            elif settings['filter'] == 'refuse' or not self.is_entries(path):
                self.send_error_json(501, 'query parameter $filter is not supported%s'
                                     % ('' if settings['filter'] == 'refuse'
                                        else ' on this resource'),
                                     message_id='Base.1.8.QueryNotSupported')
                return False
        return True

    @staticmethod
    def is_entries(path):
        return any(path == service + '/Entries' for service in LOGS.values())

    def permitted(self, method, path, identity):
        """ReadOnly: reads and its own sessions only; deleting another
        user's session takes an Administrator."""
        user, role, _ = identity
        if method in ('GET', 'HEAD'):
            return True
        if method == 'DELETE' and path.startswith(SESSIONS + '/'):
            owner = [s['user'] for s in self.sim.sessions.values()
                     if s['id'] == path[len(SESSIONS) + 1:]]
            return role == 'Administrator' or owner == [user]
        return role != 'ReadOnly'

    def allowed(self, path):
        if path in (SESSIONS, SESSIONS + '/Members'):
            return ['GET', 'HEAD', 'POST'] if self.sim.settings['sessions'] else ['GET', 'HEAD']
        if path.startswith(SESSIONS + '/'):
            return ['GET', 'HEAD', 'DELETE']
        if '/Actions/' in path:
            return ['POST']
        return ['GET', 'HEAD']

    def action(self, path, body):
        sim = self.sim
        kind = path.rsplit('/', 1)[1]
        if kind in ('ComputerSystem.Reset', 'Manager.Reset'):
            types = RESET_TYPES if kind == 'ComputerSystem.Reset' else MANAGER_RESET_TYPES
            if body.get('ResetType') not in types:
                self.send_error_json(400, 'ResetType must be one of %s' % ', '.join(types))
                return
            if kind == 'ComputerSystem.Reset':
                sim.power = 'Off' if body['ResetType'] in ('ForceOff', 'GracefulShutdown') \
                    else 'On'
            self.send_response(204)
            self.send_header('Cache-Control', 'no-cache')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_error_json(400, 'the simulated controller takes no firmware image')

    def create_session(self, body):
        sim = self.sim
        user, password = body.get('UserName'), body.get('Password')
        if not isinstance(user, str) or not isinstance(password, str):
            self.send_error_json(400, 'UserName and Password are required')
            return
        if sim.role_of(user, password) is None:
            sim.counters['login_failures'] += 1
            self.send_error_json(401, 'invalid credentials')
            return
        sim.expire_idle()
        cap = sim.settings['session_cap']
        if cap and len(sim.sessions) >= cap:
            sim.counters['sessions_refused'] += 1
            self.send_error_json(503, 'the session limit of %d is reached' % cap,
                                 message_id='Base.1.8.SessionLimitExceeded')
            return
        session_id = uuid.uuid4().hex[:12]
        token = uuid.uuid4().hex
        sim.sessions[token] = {'id': session_id, 'user': user, 'used': time.monotonic()}
        sim.counters['sessions_created'] += 1
        location = SESSIONS + '/' + session_id
        self.send_json(201, self.session(location, session_id),
                       [('X-Auth-Token', token), ('Location', location)])

    def session(self, path, session_id):
        users = [s['user'] for s in self.sim.sessions.values() if s['id'] == session_id]
        return {'@odata.id': path, '@odata.type': '#Session.v1_3_0.Session', 'Id': session_id,
                'Name': 'User Session', 'UserName': users[0] if users else self.sim.user,
                'Password': None}

    def delete_session(self, session_id):
        sim = self.sim
        for token, known in list(sim.sessions.items()):
            if known['id'] == session_id:
                del sim.sessions[token]
                sim.counters['sessions_deleted'] += 1
                self.send_response(204)
                self.send_header('Cache-Control', 'no-cache')
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
        self.send_error_json(404, 'no such session')

    def resource(self, path, query):
        sim = self.sim
        settings = sim.settings
        link = lambda target: {'@odata.id': target}  # noqa: E731

        def collection(target, members, name):
            return {'@odata.id': target, 'Name': name, 'Members': [link(m) for m in members],
                    'Members@odata.count': len(members)}
        events = sse.resource(path, settings)
        if events is not False:
            return events
        if path == '/redfish':
            return {'v1': ROOT + '/'}
        if path == ROOT:
            root = {'@odata.id': ROOT + '/', '@odata.type': '#ServiceRoot.v1_11_0.ServiceRoot',
                    'Id': 'RootService', 'Name': 'Root Service', 'RedfishVersion': '1.11.0',
                    'Product': 'Simulated management controller',
                    'UUID': '8e1c7a43-1f0b-4c53-9a4e-5b8f2f0c9d11',
                    'Managers': link(ROOT + '/Managers'), 'Chassis': link(ROOT + '/Chassis'),
                    'AccountService': link(ROOT + '/AccountService'),
                    'UpdateService': link(ROOT + '/UpdateService'),
                    'Links': {},
                    'ProtocolFeaturesSupported': {
                        'FilterQuery': settings['filter_advertised'],
                        'SelectQuery': False, 'ExcludeQuery': False,
                        'OnlyMemberQuery': False,
                        'ExpandQuery': {'ExpandAll': False, 'Levels': False, 'Links': False,
                                        'NoLinks': False}}}
            # Mockups older than the flag carry no TopSkipQuery at all.
            if settings['paging_advertised']:
                root['ProtocolFeaturesSupported']['TopSkipQuery'] = True
            if settings['systems']:
                root['Systems'] = link(ROOT + '/Systems')
            if settings['stream'] != 'absent':
                root['EventService'] = link(sse.EVENT_SERVICE)
            # Without sessions the service has no SessionService at all,
            # as some controllers that know only Basic authentication.
            if settings['sessions']:
                root['SessionService'] = link(ROOT + '/SessionService')
                root['Links']['Sessions'] = link(ROOT + '/SessionService/Sessions')
            return root
        if path == ROOT + '/odata':
            names = [n for n, v in self.resource(ROOT, query).items()
                     if isinstance(v, dict) and '@odata.id' in v]
            return {'@odata.context': ROOT + '/$metadata',
                    'value': [{'name': 'Service', 'kind': 'Singleton', 'url': ROOT + '/'}] +
                             [{'name': n, 'kind': 'Singleton', 'url': ROOT + '/' + n}
                              for n in names]}
        if not settings['sessions'] and path.startswith(ROOT + '/SessionService'):
            return None
        if path == ROOT + '/SessionService':
            return {'@odata.id': path, 'Id': 'SessionService', 'Name': 'Session Service',
                    'ServiceEnabled': True,
                    'SessionTimeout': settings['session_timeout'] or 1800,
                    'Sessions': link(path + '/Sessions')}
        if path in (ROOT + '/SessionService/Sessions', ROOT + '/SessionService/Sessions/Members'):
            return dict(collection(path, [s['path'] for s in sim.session_list()],
                                   'Session Collection'),
                        **{'@odata.type': '#SessionCollection.SessionCollection'})
        if path.startswith(ROOT + '/SessionService/Sessions/'):
            wanted = path.rsplit('/', 1)[1]
            if wanted in [s['id'] for s in sim.session_list()]:
                return self.session(path, wanted)
            return None
        if path == ROOT + '/AccountService':
            return {'@odata.id': path, 'Id': 'AccountService', 'Name': 'Account Service',
                    'ServiceEnabled': True, 'MinPasswordLength': 8, 'MaxPasswordLength': 20,
                    'Accounts': link(path + '/Accounts'), 'Roles': link(path + '/Roles')}
        if path == ROOT + '/AccountService/Accounts':
            return collection(path, [path + '/' + a['id'] for a in sim.accounts.values()],
                              'Accounts Collection')
        for user, account in sim.accounts.items():
            if path == ROOT + '/AccountService/Accounts/' + account['id']:
                return {'@odata.id': path, 'Id': account['id'], 'Name': 'User Account',
                        'UserName': user, 'Password': None, 'RoleId': account['role'],
                        'Enabled': True, 'Locked': False,
                        'Links': {'Role': link(ROOT + '/AccountService/Roles/' +
                                               account['role'])}}
        if path == ROOT + '/AccountService/Roles':
            return collection(path, [path + '/' + r for r in ROLES], 'Roles Collection')
        if path.startswith(ROOT + '/AccountService/Roles/') and path.rsplit('/', 1)[1] in ROLES:
            role = path.rsplit('/', 1)[1]
            return {'@odata.id': path, 'Id': role, 'Name': '%s role' % role, 'RoleId': role,
                    'IsPredefined': True, 'AssignedPrivileges': ROLES[role]}
        if path == ROOT + '/UpdateService':
            return {'@odata.id': path, 'Id': 'UpdateService', 'Name': 'Update Service',
                    'ServiceEnabled': False,
                    'FirmwareInventory': link(path + '/FirmwareInventory'),
                    'Actions': {'#UpdateService.SimpleUpdate': {
                        'target': path + '/Actions/UpdateService.SimpleUpdate'}}}
        if path == ROOT + '/UpdateService/Actions/UpdateService.SimpleUpdate':
            return {}
        if path == ROOT + '/UpdateService/FirmwareInventory':
            return collection(path, [path + '/BMC'], 'Firmware Inventory Collection')
        if path == ROOT + '/UpdateService/FirmwareInventory/BMC':
            return {'@odata.id': path, 'Id': 'BMC', 'Name': 'Management controller firmware',
                    'Version': settings['firmware'], 'Updateable': False,
                    'Status': {'State': 'Enabled', 'Health': 'OK'}}
        slash = '/' if settings['trailing_slash'] else ''
        systems = [ROOT + '/Systems/1'] if settings['systems'] else []
        if path == ROOT + '/Managers':
            return collection(path, self.aux_managers() + [path + '/1'], 'Manager Collection')
        if path in self.aux_managers():
            # Listed first on some node controllers: no clock and no logs.
            number = path.rsplit('/', 1)[1]
            return {'@odata.id': path, 'Id': number, 'Name': 'Auxiliary controller',
                    'ManagerType': 'AuxiliaryController', 'Model': 'Node controller',
                    'FirmwareVersion': '1.10', 'Status': {'State': 'Enabled', 'Health': 'OK'}}
        if path == ROOT + '/Managers/1':
            services = ROOT + '/Systems/1/LogServices' if settings['shared_log_services'] \
                else path + '/LogServices'
            return {'@odata.id': path, '@odata.type': '#Manager.v1_10_0.Manager', 'Id': '1',
                    'Name': 'Manager', 'ManagerType': 'BMC', 'Model': settings['model'],
                    'FirmwareVersion': settings['firmware'], 'DateTime': sim.clock.text(),
                    'DateTimeLocalOffset': sim.clock.text()[-6:],
                    'UUID': '3f0c5a7e-2b1d-4e8f-9a6c-0d4b7e1f2a35',
                    'Status': {'State': 'Enabled', 'Health': 'OK'},
                    'LogServices': link(services + slash),
                    'Links': {'ManagerForServers': [link(s) for s in systems],
                              'ManagerForChassis': [link(ROOT + '/Chassis/1')]},
                    'Actions': {'#Manager.Reset': {
                        'target': path + '/Actions/Manager.Reset',
                        'ResetType@Redfish.AllowableValues': list(MANAGER_RESET_TYPES)}}}
        if path == ROOT + '/Managers/1/Actions/Manager.Reset':
            return {}
        if path.startswith(ROOT + '/Systems') and not settings['systems']:
            return None
        if path == ROOT + '/Systems':
            return collection(path, systems, 'Computer System Collection')
        if path == ROOT + '/Systems/1':
            return {'@odata.id': path, 'Id': '1', 'Name': 'Computer System',
                    'SystemType': 'Physical', 'PowerState': sim.power,
                    'Manufacturer': 'Simulated', 'Model': 'Simulated server',
                    'UUID': '03000200-0400-0500-0006-000700080009',
                    'Status': {'State': 'Enabled', 'Health': 'OK'},
                    'Boot': {'BootSourceOverrideEnabled': 'Disabled',
                             'BootSourceOverrideTarget': 'None',
                             'BootSourceOverrideTarget@Redfish.AllowableValues':
                                 ['None', 'Pxe', 'Hdd', 'Cd', 'BiosSetup'],
                             'BootSourceOverrideMode': 'UEFI'},
                    'LogServices': link(path + '/LogServices' + slash),
                    'Links': {'Chassis': [link(ROOT + '/Chassis/1')],
                              'ManagedBy': [link(ROOT + '/Managers/1')]},
                    'Actions': {'#ComputerSystem.Reset': {
                        'target': path + '/Actions/ComputerSystem.Reset',
                        'ResetType@Redfish.AllowableValues': list(RESET_TYPES)}}}
        if path == ROOT + '/Systems/1/Actions/ComputerSystem.Reset':
            return {}
        if path == ROOT + '/Chassis':
            return collection(path, [path + '/1'], 'Chassis Collection')
        if path == ROOT + '/Chassis/1':
            return {'@odata.id': path, 'Id': '1', 'Name': 'Chassis', 'ChassisType': 'RackMount',
                    'PowerState': sim.power, 'Status': {'State': 'Enabled', 'Health': 'OK'},
                    'LogServices': link(path + '/LogServices' + slash),
                    'Links': {'ComputerSystems': [link(s) for s in systems],
                              'ManagedBy': [link(ROOT + '/Managers/1')]}}
        if path.endswith('/LogServices'):
            owner = path[:-len('/LogServices')]
            if owner not in (ROOT + '/Systems/1', ROOT + '/Managers/1', ROOT + '/Chassis/1'):
                return None
            members = [service + slash for name, service in LOGS.items()
                       if service.startswith(path + '/') and self.listed(name)]
            return collection(path, members, 'Log Service Collection')
        for name, service in LOGS.items():
            if not self.listed(name):
                continue
            if path == service:
                document = {'@odata.id': path, '@odata.type': '#LogService.v1_2_0.LogService',
                            'Id': service.rsplit('/', 1)[1], 'Name': name.split('@')[0],
                            'ServiceEnabled': True, 'OverWritePolicy': 'WrapsWhenFull',
                            'DateTime': sim.clock.text(),
                            'Entries': link(path + '/Entries' + slash)}
                if settings['max_records']:
                    document['MaxNumberOfRecords'] = int(settings['max_records'])
                return document
            if path == service + '/Entries':
                return self.entries_page(name, service + '/Entries', query)
            if path.startswith(service + '/Entries/'):
                wanted = path[len(service) + len('/Entries/'):]
                for entry in sim.logs[name]:
                    if entry['Id'] == wanted:
                        return sim.render_entry(name, entry)
        return None

    def aux_managers(self):
        return ['%s/Managers/Aux%d' % (ROOT, n)
                for n in range(1, int(self.sim.settings['aux_managers']) + 1)]

    def listed(self, name):
        if name == 'IML@Manager':
            return bool(self.sim.settings['duplicate_ids'])
        return name in self.sim.used

    def entries_page(self, log, path, query):
        """One page of a log.  $filter (when honoured) selects before paging
        and Members@odata.count counts what it selected.  Honoured paging
        takes $skip and $top (capped to max_top) and links the next page by
        them; otherwise the service pages by its own $skiptoken."""
        sim = self.sim
        settings = sim.settings
        entries = sim.ordered(log)
        wanted = query.get('$filter', [None])[0]
        if wanted is not None:
            predicate = compile_filter(wanted)
            entries = [e for e in entries if predicate(e)]
        size = settings['page_size']
        honour = settings['paging'] == 'honour'
        try:
            skip = max(0, int(query.get('$skiptoken', ['0'])[0]))
        except ValueError:
            skip = 0
        top = size
        if honour:
            try:
                skip = max(0, int(query.get('$skip', [str(skip)])[0]))
                top = max(1, int(query.get('$top', [str(size)])[0]))
            except ValueError:
                skip, top = 0, size
            top = min(top, int(settings['max_top']))
        page = entries[skip:skip + top]
        if settings['link_only']:
            members = [{'@odata.id': '%s/%s' % (path, e['Id'])} for e in page]
        else:
            members = [sim.render_entry(log, e) for e in page]
        document = {'@odata.id': path, '@odata.type': '#LogEntryCollection.LogEntryCollection',
                    'Name': 'Log Entries', 'Members': members,
                    'Members@odata.count': len(entries)}
        following = None
        if skip + top < len(entries):
            following = skip + top
        elif settings['loop'] and len(entries) > top:
            following = 0
        if following is not None:
            base = 'Entries' if settings['relative_next'] else path
            if honour:
                link = '%s?$skip=%d&$top=%d' % (base, following, top)
            else:
                link = '%s?$skiptoken=%d' % (base, following)
            if wanted is not None:
                link += '&$filter=' + quote(wanted, safe="'()")
            document['Members@odata.nextLink'] = link
        return document

    # Test hooks ------------------------------------------------------------

    def control(self, method, path, body):
        sim = self.sim
        action = path[len('/_sim'):].strip('/')
        try:
            with sim.lock:
                if method == 'GET' and action == 'state':
                    sessions = sim.session_list()
                    result = {'counters': sim.counters, 'active_sessions': len(sessions),
                              'sessions': sessions, 'connections_served': len(sim.served),
                              'requests': sim.requests, 'settings': sim.settings,
                              'time': sim.clock.text(),
                              'entries': {n: len(e) for n, e in sim.logs.items()},
                              'stream': sim.hub.state()}
                elif method != 'POST':
                    raise ValueError('use POST')
                elif action == 'add' and sim.settings['stream_fault'] == 'early':
                    result = sse.add_early(sim, body, sim.add)
                elif action == 'add':
                    result = sim.add(body)
                    sse.publish_entry(sim, '', result)
                elif action == 'update':
                    result = sim.update(body)
                    sse.publish_entry(sim, '', result)
                elif action == 'expire':  # sessions time out, as after a long pause
                    sim.counters['sessions_expired'] += len(sim.sessions)
                    sim.sessions.clear()
                    result = {}
                elif action == 'seed':
                    result = sim.fill(body.get('Log', 'IML'), body.get('count', 0),
                                      body.get('maker', 'plain'))
                elif action == 'account':
                    result = sim.set_account(body)
                elif action == 'counters':
                    sim.reset_counters()
                    result = sim.counters
                elif action == 'shape':
                    result = []
                    for entry in shape_entries(body.get('name', '')):
                        if 'Log' in body:
                            entry['Log'] = body['Log']
                        result.append(sim.add(entry))
                        sse.publish_entry(sim, '', result[-1])
                elif action == 'repair':
                    result = sim.repair(body)
                    sse.publish_entry(sim, '', result)
                elif action == 'repeat':
                    result = sim.repeat(body)
                    sse.publish_entry(sim, '', result)
                elif action == 'clear':
                    sim.clear(body.get('Log', 'IML'))
                    result = {}
                elif action == 'fail':
                    result = self.set_failure(body)
                elif action == 'clock':
                    sim.clock.set(parse_time(body['time']) if body.get('time') else None,
                                  body.get('hold'),
                                  parse_offset(body['offset']) if body.get('offset') else None)
                    result = {'time': sim.clock.text()}
                elif action == 'config':
                    check_settings(body)
                    sim.settings.update(body)
                    for log in sim.logs:  # a smaller maximum drops the oldest at once
                        sim.wrap(log)
                    result = sim.settings
                elif action == 'reset':
                    sim.reset()
                    result = {}
                else:
                    self.send_error_json(404, 'no such hook')
                    return
        except (ValueError, KeyError, TypeError) as error:
            self.send_error_json(400, str(error))
            return
        self.send_json(200, result)

    def set_failure(self, body):
        mode = body.get('mode', 'none')
        modes = ('none', 'status', 'hang', 'drip', 'garbage', 'html', 'big', 'big-chunked',
                 'drop', '401', '403', '503')
        if mode not in modes:
            raise ValueError('mode must be one of %s' % ', '.join(modes))
        if mode == 'none':
            self.sim.failure = None
            return {}
        failure = {'mode': mode, 'code': int(body.get('code', 503)), 'path': body.get('path', ''),
                   'skip': int(body.get('skip', 0)), 'count': int(body.get('count', 0))}
        if mode in ('401', '403', '503'):
            failure.update(mode='status', code=int(mode))
        if 'size' in body:
            failure['size'] = int(body['size'])
        self.sim.failure = failure
        return failure


# Demo log ------------------------------------------------------------------

# (severity, class, code, style, message, resolution); style tells where the
# class and code are carried: oem (Oem.Veq), sel (MessageId 0xNNAABBCC),
# registry (standard MessageId, through the collector's message map), none.
DEMO_EVENTS = [
    ('OK', 0x21, 0x0001, 'oem', 'Server power restored.', ''),
    ('OK', 0x21, 0x0002, 'oem', 'Server reset by the operating system.', ''),
    ('Warning', 0x13, 0x0120, 'oem', 'System fan 3 failure: fan speed below threshold.',
     'Check the fan for obstructions; replace fan 3 if the failure persists.'),
    ('Critical', 0x07, 0x0002, 'sel', 'Power supply 2 lost input power.',
     'Check the power cord and the power source of power supply 2.'),
    ('Warning', 0x0C, 0x0031, 'oem', 'Corrected memory error threshold exceeded (DIMM 5).',
     'Reseat DIMM 5; replace it if errors continue.'),
    ('Critical', 0x0D, 0x0010, 'oem', 'Temperature sensor 04 (CPU 1) reached the critical '
     'threshold.', 'Check the cooling and the ambient temperature.'),
    ('OK', 0x0A, 0x0005, 'sel', 'Network adapter port 1 link up.', ''),
    ('Warning', 0x0A, 0x0006, 'sel', 'Network adapter port 1 link down.',
     'Check the cable and the switch port.'),
    ('Warning', 0x70, 0x0004, 'registry', 'Drive bay 2 reports a predictive failure.',
     'Back up the data and replace the drive in bay 2.'),
    ('Critical', 0x70, 0x0001, 'registry', 'Storage controller in slot 1 reports errors.',
     'Collect the controller log and contact support.'),
    ('OK', 0x70, 0x0007, 'registry', 'Storage controller in slot 1 status is OK.', ''),
    ('OK', 0x00, 0x0000, 'none', 'Firmware update of the management controller completed.', ''),
    ('Warning', 0x00, 0x0000, 'none', 'Time synchronisation with the NTP server failed.',
     'Check the NTP server setting.'),
]


# Entry shapes of real controllers, as fixtures of our own.
SHAPES = {
    # Reference SEL: 6 hex digits after 0x (event data 1 to 3), the sensor
    # type as a schema name, threshold names in EntryCode.
    'sel-dmtf': [
        {'EntryType': 'SEL', 'MessageId': '0x590C0A',
         'SensorType': 'Temperature', 'SensorNumber': 4,
         'EntryCode': 'Upper Critical - going high', 'Severity': 'Critical',
         'Created': '2026-11-30T10:15:02.851+00:00',
         'Message': 'Temperature sensor 4 crossed its upper critical threshold.'},
        {'EntryType': 'SEL', 'MessageId': '0x01FFFF',
         'SensorType': 'Fan', 'SensorNumber': 7, 'EntryCode': 'Assert', 'Severity': 'Warning',
         'Created': '2026-11-30T10:16:00.001-05:00', 'Message': 'Fan 7 transition to degraded.'},
        {'EntryType': 'SEL', 'MessageId': '0x00FFFF',
         'SensorType': 'Power Supply / Converter', 'SensorNumber': 9, 'EntryCode': 'Deassert',
         'Severity': 'OK', 'Created': '2026-11-30T10:17:00Z',
         'Message': 'Power supply 2 presence deasserted.'},
    ],
    # 8 hex digits without 0x, no sensor type.
    'sel-short': [
        {'EntryType': 'SEL', 'MessageId': '7e012790',
         'SensorType': None, 'SensorNumber': 26, 'EntryCode': 'Assert', 'GeneratorId': '0x00b1',
         'Severity': 'Warning', 'Created': '2026-11-29T08:00:00-06:00',
         'Message': 'The chassis is open while the power is on.'},
    ],
    # 6 hex digits with the raw IPMI bytes below Oem.
    'sel-raw': [
        {'EntryType': 'SEL', 'MessageId': '0xA401FF',
         'OemSensorType': 'System NIC', 'SensorNumber': 255, 'Severity': 'Warning',
         'Oem': {'Acme': {'RawEventData': {'EventDirAndType': '0x6F', 'SensorType': '0xD0'}}},
         'Created': '2026-11-28T01:02:03+08:00', 'Message': '[LAN-0006] NIC 1 link is down.'},
    ],
    # Registry MessageIds of an OpenBMC-style event log.
    'registry': [
        {'EntryType': 'Event',
         'MessageId': 'OpenBMC.0.4.SensorThresholdWarningLowGoingLow',
         'MessageArgs': ['Fan_3', '980', '1000'], 'Severity': 'Warning', 'Resolved': False,
         'Resolution': 'Check the fan.', 'Created': '2026-11-27T05:06:07.182574+00:00',
         'Message': 'Fan_3 reading of 980 is lower than the lower warning threshold of 1000.'},
        {'EntryType': 'Event',
         'MessageId': 'ResourceEvent.1.0.ResourceErrorsDetected', 'Severity': 'Critical',
         'Resolved': True, 'Created': '2026-11-27T06:00:00+00:00',
         'Modified': '2026-11-27T07:00:00+00:00',
         'Message': 'The resource DIMM 5 has detected errors of type uncorrectable.'},
    ],
    # Vendor registries, the version in the middle.
    'vendor-registry': [
        {'EntryType': 'Oem', 'MessageId': 'CTL.2.7.LOG007',
         'Oem': {'Acme': {'Category': 'Audit'}}, 'Severity': 'OK',
         'Created': '2026-11-26T09:00:00-05:00', 'Message': 'The session for root is logged off.'},
        {'EntryType': 'Oem',
         'MessageId': 'Event.1.0.HostFwPwdRemoved', 'Oem': {'Acme': {'Category': 'Account'}},
         'Severity': 'Warning', 'Created': '2026-11-26T09:30:00Z',
         'Message': 'The host firmware password was removed.'},
    ],
    # No MessageId: a maker's event ID, no Severity, sometimes no Created.
    'oem-only': [
        {'EntryType': 'Oem', 'Severity': None,
         'Oem': {'Acme': {'CommonEventID': 'FQXSFPU4061I', 'EventID': '0x0000000000000000'}},
         'Created': '2026-11-25T00:00:00+00:00', 'Message': 'System boot completed.'},
        {'EntryType': 'Oem', 'Severity': 'OK', 'Created': None,
         'Oem': {'Acme': {'CommonEventID': 'FQXSPSE4001I', 'EventID': '0x0000000000000000'}},
         'Message': 'Remote login succeeded for user admin.'},
    ],
    # Journal: long hex Ids with a suffix, no identifier of the event.
    'journal': [
        {'Id': '1fd8a5c7e0a34b2b9bd0e1a8a6f3c4d2_1607523125',
         'EntryType': 'Oem', 'OemRecordFormat': 'BMC Journal Entry', 'Severity': 'OK',
         'Created': '2026-11-24T12:00:00+00:00', 'Message': 'Started Session 17 of user root.'},
    ],
    # A far-future sentinel instead of a time.
    'sentinel': [
        {'EntryType': 'Oem', 'MessageId': 'Base.1.8.GeneralError',
         'Severity': 'Critical', 'Created': '9999-12-31T23:59:59+00:00',
         'Message': 'A general error has occurred.'},
    ],
    # Maker logs without Resolved or Modified: Oem.Dravo carries the event's
    # Class and Code, the repair flag, the last occurrence and the count.
    # One event's text names different adapters, users and hosts.
    'oem-repair-iml': [
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'Critical', 'Created': '2026-11-20T03:10:00Z',
         'Message': 'Network Adapter Link Down (Slot 2, Port 1, NIC-A)',
         'Oem': {'Dravo': {'@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                           'Class': 17, 'Code': 10, 'Repaired': True,
                           'Updated': '2026-11-20T05:42:11Z', 'Count': 2}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'Critical', 'Created': '2026-11-21T08:00:00Z',
         'Message': 'Network Adapter Link Down (Slot 4, Port 2, FlexLOM-B)',
         'Oem': {'Dravo': {'@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                           'Class': 17, 'Code': 10, 'Repaired': False,
                           'Updated': '2026-11-21T08:00:00Z', 'Count': 1}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'MessageId': 'DravoEvents.1.4.FanFailure', 'Severity': 'Warning',
         'Created': '2026-11-22T10:00:00.000+01:00', 'Message': 'System Fan Failure (Fan 3)',
         'Oem': {'Dravo': {'Class': 19, 'Code': 288, 'Repaired': False,
                           'Updated': '2026-11-23T11:30:00.000+01:00', 'Count': 4}}},
        {'Log': 'IML', 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
         'Severity': 'OK', 'Created': '2026-11-24T00:00:00Z',
         'Message': 'Maintenance note: IML cleared through the controller',
         'Oem': {'Dravo': {'Class': 33, 'Code': 1, 'Repaired': False,
                           'Updated': '2026-11-24T00:00:00Z', 'Count': 1}}},
    ],
    'oem-repair-iel': [
        {'Log': 'IEL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-18T07:00:00Z',
         'Message': 'Login failure from host 10.0.4.17 for user operator.',
         'Oem': {'Dravo': {'Class': 35, 'Code': 4, 'Repaired': False,
                           'Updated': '2026-11-30T21:14:09Z', 'Count': 17}}},
        {'Log': 'IEL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-19T07:00:00Z',
         'Message': 'Login failure from host mgmt-ws3.example.net for user admin.',
         'Oem': {'Dravo': {'Class': 35, 'Code': 4, 'Repaired': False,
                           'Updated': '2026-11-19T07:05:00Z', 'Count': 3}}},
        {'Log': 'IEL', 'EntryType': 'Oem', 'MessageId': 'DravoController.2.1.ClockSet',
         'Severity': 'OK', 'Created': '2026-11-18T00:00:00Z',
         'Message': 'Controller time synchronised with ntp1.example.net.',
         'Oem': {'Dravo': {'Class': 32, 'Code': 21, 'Repaired': False,
                           'Updated': '2026-12-01T00:00:00Z', 'Count': 142}}},
    ],
    'oem-repair-sl': [
        {'Log': 'SL', 'EntryType': 'Oem', 'Severity': 'Warning',
         'Created': '2026-11-25T12:00:00Z',
         'Message': 'Security override switch setting is On.',
         'Oem': {'Dravo': {'Class': 34, 'Code': 7, 'Repaired': False,
                           'Updated': '2026-11-25T12:00:00Z', 'Count': 1}}},
        {'Log': 'SL', 'EntryType': 'Oem', 'Severity': 'Critical',
         'Created': '2026-11-26T12:00:00Z',
         'Message': 'Account svc-backup locked after repeated login failures.',
         'Oem': {'Dravo': {'Class': 34, 'Code': 12, 'Repaired': True,
                           'Updated': '2026-11-26T12:30:00Z', 'Count': 1}}},
    ],
    # One registry MessageId for every entry: only the sensor type name and
    # the IPMI event data, hex in Message, tell the events apart.
    'sel-event-data': [
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Processor', 'SensorNumber': 9, 'EntryCode': 'Assert',
         'Severity': 'Critical', 'Created': '2026-11-15T04:00:00+00:00', 'Message': '0x07FFFF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Processor', 'SensorNumber': 9, 'Severity': 'Warning',
         'Created': '2026-11-15T04:01:00+00:00', 'Message': '0x0500FF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'PowerUnit', 'SensorNumber': 2, 'Severity': 'Critical',
         'Created': '2026-11-15T04:02:00+00:00', 'Message': '0x0500FF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Version Change', 'SensorNumber': 40, 'Severity': 'OK',
         'Created': '2026-11-15T04:03:00+00:00', 'Message': '0x07FFFF'},
        {'Log': 'SEL', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'System Event', 'SensorNumber': 131, 'Severity': 'OK',
         'Created': '2026-11-15T04:04:00+00:00', 'Message': '0x01FFFF'},
    ],
    'bios-event-data': [
        {'Log': 'BIOS', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'System Firmware Progress', 'Severity': 'OK',
         'Created': '2026-11-15T03:59:00+00:00', 'Message': '0x0200FF'},
        {'Log': 'BIOS', 'EntryType': 'SEL', 'MessageId': 'EbrelIpmiOem.1.0.GeneralEventData',
         'SensorType': 'Memory', 'SensorNumber': 1, 'Severity': 'Warning',
         'Created': '2026-11-15T03:59:30+00:00', 'Message': '0x00FF05'},
    ],
    # A log that exists only below the chassis.
    'chassis-log': [
        {'Log': 'Log1@Chassis', 'EntryType': 'Event',
         'MessageId': 'ResourceEvent.1.0.ResourceStatusChangedWarning',
         'MessageArgs': ['PSU 1', 'Warning'], 'Severity': 'Warning',
         'Created': '2026-11-27T01:00:00Z',
         'Message': 'The status of resource PSU 1 has changed to Warning.'},
    ],
}
# Shapes made of other shapes.
SHAPES['oem-repair'] = SHAPES['oem-repair-iml'] + SHAPES['oem-repair-iel'] + \
    SHAPES['oem-repair-sl']
SHAPES['sel-event-data-all'] = SHAPES['sel-event-data'] + SHAPES['bios-event-data']


def shape_entries(name):
    if name not in SHAPES:
        raise ValueError('unknown shape %s; known: %s' % (name, ', '.join(sorted(SHAPES))))
    return copy.deepcopy(SHAPES[name])


def demo_entries(clock):
    """About three dozen entries over the last 30 days, fixed by a seed."""
    rng = random.Random(20261216)
    now = clock.now()
    entries = []
    moment = now - datetime.timedelta(days=30)
    for index in range(36):
        moment += datetime.timedelta(minutes=rng.randint(300, 1900))
        if moment >= now:
            break
        severity, event_class, code, style, message, resolution = \
            DEMO_EVENTS[rng.randrange(len(DEMO_EVENTS))]
        entry = {'Created': format_time(moment, clock.offset), 'Severity': severity,
                 'Message': message}
        if resolution:
            entry['Resolution'] = resolution
        if style == 'oem':
            entry['Oem'] = {'Veq': {'Class': event_class, 'Code': code}}
            entry['MessageId'] = 'Veq.2.1.Event%02X%04X' % (event_class, code)
        elif style == 'sel':
            entry['MessageId'] = '0x%02X%04X%02X' % (event_class | 0x80, code, index & 0xFF)
            entry['EntryType'] = 'SEL'
        elif style == 'registry':
            entry['MessageId'] = {
                0x0001: 'ResourceEvent.1.0.ResourceErrorsDetected',
                0x0004: 'ResourceEvent.1.0.ResourceWarningThresholdExceeded',
                0x0007: 'ResourceEvent.1.0.ResourceStatusChangedOK'}[code]
        if severity != 'OK' and rng.random() < 0.3:
            entry['Resolved'] = True
            entry['Modified'] = format_time(moment + datetime.timedelta(hours=2), clock.offset)
        entries.append(entry)
    return entries


# Generated entries (/_sim/seed, --entries): what a busy log holds.
SENSORS = ['Temperature', 'Fan', 'Voltage', 'Power Supply / Converter', 'Memory', 'Processor']
REGISTRY_IDS = ['OpenBMC.0.4.SensorThresholdWarningLowGoingLow',
                'ResourceEvent.1.0.ResourceErrorsDetected', 'Base.1.8.GeneralError']
# (class, code, severity, text) of maker D's generated entries.
MAKER_D_EVENTS = [
    (17, 10, 'Critical', 'Network Adapter Link Down (Slot %d, Port 1)'),
    (19, 288, 'Warning', 'System Fan Failure (Fan %d)'),
    (33, 1, 'OK', 'Server power restored (event %d).'),
    (35, 4, 'Warning', 'Login failure from host 10.0.4.%d for user operator.'),
    (32, 21, 'OK', 'Controller time synchronised (source %d).'),
    (12, 49, 'Warning', 'Corrected memory error threshold exceeded (DIMM %d).'),
]


def generated_entry(number, maker, created, clock):
    severity = ('OK', 'Warning', 'Critical')[number % 3]
    if maker == 'D':
        event_class, code, severity, text = MAKER_D_EVENTS[number % len(MAKER_D_EVENTS)]
        count = 1 + number % 4
        return {'Id': str(number), 'EntryType': 'Oem', 'OemRecordFormat': 'Dravo-IML',
                'Severity': severity, 'Created': clock.text(created),
                'Message': text % (number % 8 + 1),
                'Oem': {'Dravo': {
                    '@odata.type': '#DravoLogEntry.v2_3_0.DravoLogEntry',
                    'Class': event_class, 'Code': code, 'Repaired': number % 5 == 0,
                    'Updated': clock.text(created + datetime.timedelta(seconds=10 * (count - 1))),
                    'Count': count}}}
    entry = {'Id': str(number), 'Created': clock.text(created), 'Severity': severity,
             'Message': 'Generated entry %d: sensor reading crossed a threshold.' % number}
    if number % 3 == 0:
        entry.update(EntryType='SEL', MessageId='0x%06X' % (0x590000 + number % 0xFFFF),
                     SensorType=SENSORS[number % len(SENSORS)], SensorNumber=number % 200,
                     EntryCode='Assert')
    elif number % 3 == 1:
        entry.update(EntryType='Event', MessageId=REGISTRY_IDS[number % len(REGISTRY_IDS)],
                     MessageArgs=['Sensor %d' % number], Resolved=number % 7 == 0)
    else:
        entry.update(EntryType='Oem', Oem={'Veq': {'Class': 19, 'Code': 288}})
    return entry


def load_seed(path):
    with open(path, encoding='utf-8') as handle:
        document = json.load(handle)
    if isinstance(document, dict):
        document = document.get('entries', [])
    if not isinstance(document, list) or not all(isinstance(e, dict) for e in document):
        raise ValueError('%s: expected a list of LogEntry objects' % path)
    return document


def read_auth(path):
    with open(path, encoding='utf-8') as handle:
        lines = handle.read().splitlines()
    if len(lines) < 2 or not lines[0]:
        raise ValueError('%s: expected the user name and the password on two lines' % path)
    return lines[0], lines[1]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--auth-file', required=True,
                        help='file with the accepted user name and password, one a line')
    parser.add_argument('--port', type=int, default=0, help='TCP port on 127.0.0.1 (0: any)')
    parser.add_argument('--seed', help='JSON file: list of LogEntry objects for the IML')
    parser.add_argument('--demo-seed', action='store_true', help='start with a realistic IML')
    parser.add_argument('--shapes', default='',
                        help='comma-separated entry shapes to start with (%s)'
                        % ', '.join(sorted(SHAPES)))
    parser.add_argument('--time', help='controller time at start (default: now)')
    parser.add_argument('--hold', action='store_true', help='keep the controller clock still')
    parser.add_argument('--offset', default='+00:00', help='controller UTC offset, e.g. +09:00')
    parser.add_argument('--model', default=DEFAULT_SETTINGS['model'])
    parser.add_argument('--firmware', default=DEFAULT_SETTINGS['firmware'])
    parser.add_argument('--config', default='{}',
                        help='settings at start, a JSON object with the keys of /_sim/config')
    parser.add_argument('--entries', type=int, default=0,
                        help='generated entries to start with (as /_sim/seed)')
    parser.add_argument('--entries-maker', default='plain', choices=('plain', 'D'),
                        help='kind of the generated entries')
    parser.add_argument('--entries-log', default='IML', choices=sorted(LOGS),
                        help='log that holds the generated entries')
    parser.add_argument('--ready-file', help='write the url, ca and control keys here (JSON)')
    parser.add_argument('--exit-with-parent', action='store_true',
                        help='stop when the process that started the simulator ends')
    args = parser.parse_args(argv)

    try:
        user, password = read_auth(args.auth_file)
        clock = Clock(parse_time(args.time) if args.time else None, args.hold,
                      parse_offset(args.offset))
        seed = load_seed(args.seed) if args.seed else demo_entries(clock) if args.demo_seed else []
        for name in [n.strip() for n in args.shapes.split(',') if n.strip()]:
            seed += shape_entries(name)
        settings = dict(DEFAULT_SETTINGS, model=args.model, firmware=args.firmware)
        changes = json.loads(args.config)
        check_settings(changes)
        settings.update(changes)
        if args.entries < 0:
            raise ValueError('--entries must be 0 or more')
    except (OSError, ValueError) as error:
        print('bmcsim: %s' % error, file=sys.stderr)
        return 2
    entries = (args.entries_log, args.entries, args.entries_maker) if args.entries else None

    directory = tempfile.mkdtemp(prefix='bmcsim-')
    try:
        try:
            cert, key = make_certificate(directory)
        except (OSError, subprocess.CalledProcessError) as error:
            print('bmcsim: cannot make a certificate with openssl: %s' % error, file=sys.stderr)
            return 1
        sim = Simulator(user, password, seed, clock, settings, entries)
        Handler.sim = sim
        server = ThreadingHTTPServer(('127.0.0.1', args.port), Handler)
        server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake runs in the handler's thread, not in the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        port = server.server_address[1]
        info = {'url': 'https://127.0.0.1:%d' % port, 'ca': cert,
                'control': 'https://127.0.0.1:%d/_sim' % port}

        stop = threading.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: stop.set())
        thread = threading.Thread(target=server.serve_forever, kwargs={'poll_interval': 0.2})
        thread.daemon = True
        thread.start()
        if args.ready_file:
            with open(args.ready_file + '.tmp', 'w', encoding='utf-8') as handle:
                json.dump(info, handle)
            os.replace(args.ready_file + '.tmp', args.ready_file)
        print('BMCSIM url=%(url)s ca=%(ca)s control=%(control)s' % info, flush=True)
        parent = os.getppid()
        while not stop.wait(0.5):
            if args.exit_with_parent and os.getppid() != parent:
                break
        sim.stopping.set()
        server.shutdown()
        server.server_close()
        return 0
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
