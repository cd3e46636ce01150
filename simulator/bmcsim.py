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
the "stream*" settings, described in bmcsimlib/events.py; off by default ("stream":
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
"stream" (see bmcsimlib/events.py).

Layout: this script reads its command line and starts the service; the
package bmcsimlib beside it holds the rest, a module per concern:
  handler     connections and the way of every request (checks, answers)
  routes      the route table: which resource answers which path
  root        service root, /redfish, odata and $metadata
  sessions    SessionService and AccountService
  managers    Managers;  systems: Systems and Chassis;  update: UpdateService
  logs        log services, their entry pages and entries
  events      EventService and its event stream
  control     the /_sim test hooks;  faults: the failures they inject
  state       all state behind one lock;  settings: the settings and their check
  seeding     demo log, shapes and generated entries
  timefilter  the controller's clock, time texts and the $filter parser
"""

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import ThreadingHTTPServer

from bmcsimlib.base import LOGS
from bmcsimlib.handler import Handler
from bmcsimlib.seeding import SHAPES, demo_entries, shape_entries
from bmcsimlib.settings import DEFAULT_SETTINGS, check_settings
from bmcsimlib.state import Simulator
from bmcsimlib.timefilter import Clock, parse_offset, parse_time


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
