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
process that started it.  --config takes a JSON object of settings, as
/_sim/config does (checked the same way; a bad one ends the start with exit
status 2); --entries fills a log with generated entries as /_sim/seed does.
Both belong to the state at start that /_sim/reset returns to.

The package bmcsimlib beside this script is the service, a module per
concern, each with the description of its part:
  routes      the route table (which resource answers which path) and the
              resources the service has
  handler     connections and the way of every request: protocol, accounts
  root        service root, /redfish, odata and $metadata
  sessions    SessionService and AccountService
  managers    Managers;  systems: Systems and Chassis;  update: UpdateService
  logs        log services, their entry pages and entries
  events      EventService and its event stream, with the stream settings
  settings    the settings (/_sim/config, --config), what each does, their check
  control     the /_sim test hooks and GET /_sim/state;  faults: the failures
              they inject
  state       all state behind one lock
  seeding     demo log, the shapes of real controllers, generated entries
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
