# -*- coding: utf-8 -*-
"""Collector module of QMXsmsrv: reads the management controller's clock,
product and integrated management log (IML) over DMTF Redfish (HTTPS + JSON).

The daemon imports this module from <root>/opt/veq/halvorn/bin and calls:

  is_ip_assigned()                   -> int
  get_prodgen(user, password, src)   -> (status, product text)
  get_datetime(user, password, gen)  -> (status, controller time)
  get_iml(user, password, gen)       -> (status, [entry dict, ...])

and the operator's listing command (qmxsmctl) calls:

  describe(user, password, gen)      -> (status, dict)
  check_config()                     -> (status, text), no network
  last_error()                       -> message of the last failed call
  close_session()                    -> ends the kept session (see Login)

Standard library only; the same file runs on Python 2.7, 3.6, 3.9, 3.11 and
newer.  No call raises: every failure becomes a status.  The third argument
(source or generation) does not change what this collector does.

Configuration
-------------
INI file <root>/opt/veq/halvorn/etc/qmxsmsrv-collector.conf, section
[collector], read on every call (a change applies at the next call).  <root>
is $QMXSMSRV_ROOT, "/" when unset or empty.  Lines starting with "#" or ";"
are comments.  An unknown section or key, a bad value or a missing file
answers 10004 with a message naming the key (see last_error()).

  base_url           https://host[:port] of the controller (required)
  verify_certificate yes|no, default yes: check the controller's certificate
                     and host name
  ca_file            PEM file of the CA (or self-signed certificate) to trust
                     instead of the system's CAs; default: system CAs
  timeout            seconds one request may wait for the controller,
                     1 to 60, default 10
  time_limit         seconds one collector call may take in all, 5 to 55,
                     default 30 (logging out included)
  auth               auto|session|basic, default auto: a Redfish session,
                     or HTTP Basic when the service offers no sessions
  manager            Id or path of the manager to read; default: among the
                     members of /redfish/v1/Managers that report a
                     DateTime, the one holding a log read, else the first
                     (auxiliary managers without a clock are passed over)
  log_service        Id or path of the log service to read, default IML;
                     an Id is looked up among the log services of every
                     system, manager and chassis, and must name exactly
                     one (several with that Id: 10004 naming their paths;
                     set the path then; one met twice by the same path is
                     one).  A comma-separated list of up to 10
                     (e.g. "SEL, EventLog") reads each and merges their
                     entries (see IML entries)
  oem_namespace      name below "Oem" whose integer Class and Code give an
                     entry's class and code; default: none, the one object
                     below Oem that carries them (see Class and code)
  generation         1 to 99: generation to report when the manager's model
                     and firmware name none; default 5 (a controller that
                     the daemon reads with the credentials it is given;
                     7 and above make the daemon demand the credential
                     files at start)
  keep_session       yes|no, default yes: keep the connection and the
                     session from one call to the next (see Login)
  message_map        comma-separated JSON files mapping MessageId to class
                     and code; default: qmxsmsrv-messageid-map.json and
                     qmxsmsrv-messageid-map.local.json in the etc directory
                     (skipped when absent); an empty value uses none
  time_zone          controller|utc, default controller (see Times)
  max_pages          pages of log entries read at most, 1 to 100000,
                     default 1000
  max_response_kib   largest answer accepted, in KiB, 64 to 65536,
                     default 8192
  diagnostics_log    file receiving one line per failed call; default
                     <root>/opt/veq/halvorn/log/qmxsmsrv-collector.log
                     (rotated at 1 MiB); empty: none

Statuses
--------
  200     success
  401     the controller refused the credentials (HTTP 401 or 403 on any
          request); the daemon counts a login error
  300-599 any other HTTP error status of the controller, passed through
          (404: a configured manager or log service does not exist)
  10002   TLS failure: handshake, certificate or host name check
  10003   protocol failure: not JSON (an HTML page, garbage), not the
          expected Redfish resource, an answer larger than
          max_response_kib, a link to another host
  10004   configuration error
  10005   connection failure: refused, unreachable, reset or closed before
          the answer was complete
  10006   time-out: a request exceeded timeout ("... within 10 s
          (timeout)"), or the call reached time_limit ("... time limit of
          30 s reached (time_limit)")
  10007   internal error of the collector
  10008   paging failure: a next-page link leads back to a page already
          read, or the log has more than max_pages pages
10001 is never answered: the daemon restarts itself when it sees it twice in
a row, and no controller failure is cured by that; a dead controller must
lead to the daemon's stall report instead.  Every status other than 200 and
401 counts as a stall.  A call never takes longer than time_limit seconds.

Login
-----
The service root is read without credentials.  With auth=auto|session a
session is created (POST to the root's Links.Sessions, token in
X-Auth-Token); auto falls back to HTTP Basic when the root names no session
collection or the POST answers 404, 405 or 501.  Empty credentials send no
authentication at all.  Credentials and tokens never reach a log line or a
message.

With keep_session=yes the HTTPS connection, the session, the discovered
paths (manager, log services: 10 minutes) and the log pages read stay in
this module between calls: a steady cycle costs a few requests instead of
a login, a logout and a new TLS handshake.  When a request with the kept
session is refused (the session timed out, the controller restarted) the
collector logs in once more and repeats it.  Other credentials, another
base_url or other TLS settings end the kept session first.  Any failed
call deletes the session and drops everything kept, so the next call
starts afresh.  close_session() and the interpreter's exit delete the
session.  With keep_session=no every call logs in and deletes its session
before it returns, also after a failure.

Times
-----
Redfish times carry an offset ("2026-12-16T06:40:00+09:00" or "...Z").  The
daemon keeps the first 19 characters and compares them as text, so every
time this collector returns (DateTime, Created, Updated) is converted to one
offset and written as "YYYY-MM-DDTHH:MM:SS+hh:mm":
  time_zone=controller  the offset of the manager's DateTime (else its
                        DateTimeLocalOffset, else +00:00): the controller's
                        own wall-clock time, as its own pages show it
  time_zone=utc         UTC, written with "Z"
A time without offset is taken as controller time.  When the controller's
offset changes (daylight saving), older entries are written in the new
offset too, so text order stays time order.  A Created or Modified that does
not parse is returned as empty text.

IML entries
-----------
All entries of the log services, following Members@odata.nextLink, reading
members that come as links only, oldest first: sorted by Created (as UTC),
then by numeric Id; entries without a readable Created come first (a
Created of year 9999, a sentinel some services write, counts as none).
Log pages and entries are read with If-None-Match when the controller gave
an ETag; a page whose bytes did not change is not parsed again, and when
nothing changed the items of the last call are returned again.  Keys:
  EventNumber        Id when it is a decimal number below 2**31; with
                     several logs, n * 100000000 + Id for the n-th log of
                     log_service (0 for the first) and an Id below
                     100000000 (keep the order of the list: numbers follow
                     it); otherwise 2**30 + (CRC-32 of the entry's
                     @odata.id mod 2**30), the same on every read
  Created            Created
  Updated            Modified, else Oem.<any>.Updated (the maker's last
                     occurrence), else Created; when Oem.<any>.Count grew
                     since the last call and this time did not move, the
                     controller's time of that call (see Counts)
  Severity           Severity, else MessageSeverity ("OK", "Warning",
                     "Critical" as the controller gives them)
  Message            Message
  RecommendedAction  Resolution, else the ResolutionSteps joined with "; "
  Repaired           Resolved when true or false, else Oem.<any>.Repaired:
                     1 when true, else 0
  Class, Code        see below
Counts: the daemon reports an entry again when its Updated is not older
than the controller time of its last check.  A maker that counts repeats
in Oem.<any>.Count and leaves the time as it was would go unseen, so the
collector remembers each entry's count (in memory, across failed calls)
and gives a grown count the controller's time as Updated; that Updated
stays while the count stands.  A restart forgets the counts: the first
call after it takes them as they are.
Message and RecommendedAction are unicode on Python 2 (the daemon reads
them as wide text); Severity, Created and Updated are byte strings there.
Control characters in texts become blanks.

Class and code
--------------
Every entry that names its event in any way gets a class 1..127 and a code
1..65535 that do not change between cycles, restarts or firmware versions.
The first rule that applies gives them:
  1. Message map: the MessageId as given, then without its version numbers
     ("ResourceEvent.1.0.ResourceErrorsDetected" is also looked up as
     "ResourceEvent.ResourceErrorsDetected"), or the maker's event ID of
     rule 6, found in a message_map file:
       {"ResourceEvent.ResourceErrorsDetected": "0x00700001"}
                                                    -> class 0x70, code 0x0001
     A value is the definition file's form "0xCCCCDDDD" (class in the upper,
     code in the lower 16 bits) or {"Class": 112, "Code": 1}; keys that
     start with "_" are comments.  Later files override earlier ones.
  2. The entry's own integers Oem.<name>.Class and Oem.<name>.Code, when
     exactly one object below Oem carries them; oem_namespace, when set,
     names the one to use (needed where several carry them):
       "Oem": {"Veq": {"Class": 19, "Code": 288}}  -> class 0x13, code 0x0120
  3. IPMI SEL entries: a MessageId of 8 hex digits 0xTTaabbcc (TT the
     event/reading type byte, aa bb cc event data 1 to 3) or of 6 hex digits
     0xaabbcc (event data only); without "0x" when EntryType is "SEL" or a
     sensor type is known.  When the MessageId has no such form (a maker
     registry id shared by every entry), a Message of that form is the
     event data: "0x07FFFF" with SensorType "Processor" -> 0x07, 0x6F07.  The sensor type S comes from
     Oem.<any>.RawEventData.SensorType ("0xD0"), else from SensorType (the
     schema's names: "Temperature" 0x01, "Voltage" 0x02, "Fan" 0x04,
     "Processor" 0x07, "Power Supply / Converter" 0x08, "Memory" 0x0C, ...,
     the IPMI sensor-type table; or a hex text).  The type T comes from TT,
     else from RawEventData.EventDirAndType, else it is 0x01 (threshold)
     when event data 1 bits 5:4 are 01 or EntryCode names a threshold
     ("Upper Critical - going high"), else 0x6F (sensor-specific).  D is
     the deassertion bit (bit 7 of the type byte, or EntryCode "Deassert"),
     O the offset (event data 1 bits 3:0).
       sensor type known:  class S & 0x7F, code T << 8 | D << 7 | O
       "0x590C0A", "Temperature", "Upper Critical - going high"
                                                    -> class 0x01, code 0x0109
       "0x01FFFF", "Fan", "Assert"                  -> class 0x04, code 0x6F01
       "0xA401FF", RawEventData {"EventDirAndType": "0x6F",
                                 "SensorType": "0xD0"}
                                                    -> class 0x50, code 0x6F04
       no sensor type (the form of earlier versions): class T, code aabb
       "0x87000203"                                 -> class 0x07, code 0x0002
       "7e012790" (EntryType SEL)                   -> class 0x7E, code 0x0127
     SEL codes stay below 0x8000 when a sensor type is known.
  4. Registry MessageIds "Registry.Major.Minor.Key" of a standard registry
     keep one class per registry: ResourceEvent 0x70, Base 0x71, TaskEvent
     0x72, Update 0x73, OpenBMC 0x74, SensorEvent 0x75, Platform 0x76,
     Power 0x77, License 0x78, LogService 0x79, StorageDevice 0x7A,
     NetworkDevice 0x7B, Environmental 0x7C, JobEvent 0x7D, HeartbeatEvent
     0x7E, Telemetry 0x7F, Composition 0x3C, Fabric 0x3D, EthernetFabric
     0x3E.  A key of the registry table gets its number there as code
     (1 to 0x7FFF: no two keys share a pair); a key the table lacks
     gets 0x8000 | (CRC-32 of Key & 0x7FFF):
       "OpenBMC.0.4.SensorThresholdWarningLowGoingLow"
                                                    -> class 0x74, code 0x00B3
       "Base.1.8.GeneralError"                      -> class 0x71, code 0x001F
  5. Any other MessageId (vendor registries, other forms) is hashed: with
     h = CRC-32 of "Registry.Key" (version numbers left out) or of the
     MessageId as given, class 0x40 + (h >> 15) mod 0x30, code
     0x8000 | (h & 0x7FFF):
       "CTL.2.7.LOG007" (any version)               -> class 0x56, code 0xC2AB
  6. No MessageId: the maker's event ID, the first text of CommonEventID,
     EventID or EventId below Oem that is not all zeros, hashed as in 5:
       "Oem": {"Acme": {"CommonEventID": "FQXSFPU4061I"}}
                                                    -> class 0x44, code 0xD74E
  7. Otherwise the Message with every run of digits made "#" and blanks
     collapsed (first 200 characters), prefixed "text:", hashed as in 5;
     journal lines that differ only in numbers share their class and code:
       "Started Session 17 of user root."           -> class 0x60, code 0xC520
  8. An entry with none of these (no MessageId, no event ID, no text) gets
     class 0x3F and code 0xFFFF, a pair real events do not take (sensor
     types stop at 0x2C, codes of rule 3 stay below 0x8000, event/reading
     type 0x3F is unassigned, hashed classes start at 0x40): such entries
     can be targeted as one event, [0x003FFFFF].
CRC-32 is zlib's (the ZIP and PNG one), over the UTF-8 bytes.  So an entry
is reported when the definition file holds [0x00CCDDDD] for the class CC
and code DDDD that these rules give; "qmxsmctl" lists them per entry.

describe
--------
describe(user, password, generation) reads what the operator's listing
shows besides the entries and answers (200, dict) with native-str texts:
  datetime           the controller's time, as get_datetime answers it
  product            the product text, as get_prodgen answers it
  generation         the generation the daemon will use (int)
  generation_source  "model", "firmware", "generation setting" or
                     "default"
  manager            path of the manager read
  logs               list of the log-entry collection paths read
On failure it answers (status, {}) and last_error() gives the message.

check_config
------------
check_config() loads the configuration (message maps included) exactly as
every call does, without any request, and answers (200, summary) or
(10004, the message naming the file and the key).  The summary is one line
of native-str text:
  "base_url https://bmc.example, verify_certificate yes, auth auto,
   manager (first), log_service IML, generation 5 (default),
   keep_session yes, 2 message maps"
It writes no diagnostics line; last_error() gives its message afterwards.

Generation
----------
get_prodgen answers "iLO <n>; model=<Model>; firmware=<FirmwareVersion>;
generation from <source>": n is the first "iLO <digits>" in the manager's
Model, else in its FirmwareVersion, else the generation setting, else its
default 5; the source says which ("model", "firmware", "generation
setting", "default"):
  "iLO 5; model=OpenBmc; firmware=2.14; generation from default"
Called without credentials (the daemon's
retries) it reads the public service root's Product instead of the
manager.  The daemon writes the text to its flow log.

is_ip_assigned
--------------
Answers whether the controller can be read without credentials.  This
collector always logs in with the credentials the daemon passes, so it
answers 0: the daemon then loads the credentials for its first product
query.  The daemon's retries without credentials read the public service
root only, and answer the generation setting or its default.
"""

from __future__ import absolute_import, division

import atexit
import base64
import binascii
import datetime
import gc
import hashlib
import hmac
import io
import json
import os
import re
import select
import socket
import ssl
import sys
import time
import zlib

_PY2 = sys.version_info[0] == 2
if _PY2:
    import ConfigParser as _configparser
    from urllib import quote as _quote
    from urlparse import urljoin as _urljoin
    from urlparse import urlsplit as _urlsplit
    _text_type = unicode  # noqa: F821
    _integer_types = (int, long)  # noqa: F821
else:
    import configparser as _configparser
    from urllib.parse import quote as _quote
    from urllib.parse import urljoin as _urljoin
    from urllib.parse import urlsplit as _urlsplit
    _text_type = str
    _integer_types = (int,)

STATUS_OK = 200
STATUS_LOGIN = 401
STATUS_TLS = 10002
STATUS_PROTOCOL = 10003
STATUS_CONFIG = 10004
STATUS_CONNECTION = 10005
STATUS_TIMEOUT = 10006
STATUS_INTERNAL = 10007
STATUS_PAGING = 10008

_INSTALL_DIR = 'opt/veq/halvorn'
_CONFIG_NAME = 'qmxsmsrv-collector.conf'
_SECTION = 'collector'
_SERVICE_ROOT = '/redfish/v1/'
_DIAG_ROTATE_BYTES = 1024 * 1024
_MAX_HEADER_BYTES = 64 * 1024
_MAX_HEADERS = 200
_LOGOUT_RESERVE = 5.0
_DISCOVERY_SECONDS = 600.0
_MANAGER_SECONDS = 10.0

_now = getattr(time, 'monotonic', time.time)
_last_error = ['']
_diag_path = ['']  # diagnostics file of the running call, '' for none


class _Failure(Exception):
    """A failed call: its status and a message without any secret."""

    def __init__(self, status, message):
        Exception.__init__(self, message)
        self.status = status
        self.message = message


# --------------------------------------------------------------------------
# Configuration

def _root_dir():
    return os.environ.get('QMXSMSRV_ROOT') or '/'


def _install_path(*parts):
    return os.path.join(_root_dir(), _INSTALL_DIR, *parts)


def _parse_base_url(value):
    parts = _urlsplit(value)
    if parts.scheme.lower() != 'https':
        raise ValueError('must start with https://')
    if not parts.hostname:
        raise ValueError('names no host')
    if parts.username is not None or parts.password is not None:
        raise ValueError('must not hold credentials')
    if parts.path not in ('', '/') or parts.query or parts.fragment:
        raise ValueError('must be https://host[:port] without a path')
    try:
        port = parts.port or 443
    except ValueError:
        raise ValueError('has an invalid port')
    host = parts.hostname
    host_header = '[%s]' % host if ':' in host else host
    if port != 443:
        host_header += ':%d' % port
    return {'host': host, 'port': port, 'host_header': host_header}


def _parse_bool(value):
    lowered = value.strip().lower()
    if lowered in ('yes', 'true', 'on', '1'):
        return True
    if lowered in ('no', 'false', 'off', '0'):
        return False
    raise ValueError('must be yes or no')


def _number_parser(low, high, integer):
    def parse(value):
        try:
            number = int(value) if integer else float(value)
        except ValueError:
            number = None
        if number is None or number != number or not low <= number <= high:
            raise ValueError('must be a %s from %d to %d'
                             % ('whole number' if integer else 'number', low, high))
        return number
    return parse


def _choice_parser(*choices):
    def parse(value):
        lowered = value.strip().lower()
        if lowered not in choices:
            raise ValueError('must be one of %s' % ', '.join(choices))
        return lowered
    return parse


def _parse_name(value):
    if value and not re.match(r'^[A-Za-z0-9_.-]+$', value):
        raise ValueError('must be a plain name (letters, digits, "_", "-", ".")')
    return value


def _parse_resource(value):
    if value and not re.match(r'^/?[A-Za-z0-9_.~%/-]+$', value):
        raise ValueError('must be an Id or a /redfish/v1/... path')
    return value


def _parse_resource_list(value):
    items = [item.strip() for item in value.split(',') if item.strip()]
    if not items:
        raise ValueError('must name at least one log service')
    if len(items) > 10:
        raise ValueError('names more than 10 log services')
    if len(set(items)) != len(items):
        raise ValueError('names a log service twice')
    return [_parse_resource(item) for item in items]


def _parse_file(value):
    if value and not os.path.isfile(value):
        raise ValueError('no such file: %s' % value)
    return value


def _parse_path_list(value):
    return [item.strip() for item in value.split(',') if item.strip()]


def _default_maps():
    return [_install_path('etc', 'qmxsmsrv-messageid-map.json'),
            _install_path('etc', 'qmxsmsrv-messageid-map.local.json')]


# key: (parser, default or a function giving it)
_KEYS = {
    'base_url': (_parse_base_url, None),
    'verify_certificate': (_parse_bool, True),
    'ca_file': (_parse_file, ''),
    'timeout': (_number_parser(1, 60, False), 10.0),
    'time_limit': (_number_parser(5, 55, False), 30.0),
    'auth': (_choice_parser('auto', 'session', 'basic'), 'auto'),
    'manager': (_parse_resource, ''),
    'log_service': (_parse_resource_list, ['IML']),
    'oem_namespace': (_parse_name, ''),
    'generation': (_number_parser(1, 99, True), 5),
    'keep_session': (_parse_bool, True),
    'message_map': (_parse_path_list, None),
    'time_zone': (_choice_parser('controller', 'utc'), 'controller'),
    'max_pages': (_number_parser(1, 100000, True), 1000),
    'max_response_kib': (_number_parser(64, 65536, True), 8192),
    'diagnostics_log': (lambda value: value, None),
}


class _Config(object):
    def __init__(self):
        self.path = os.path.join(_install_path('etc'), _CONFIG_NAME)
        self.values = {}
        self.explicit = set()

    def __getattr__(self, name):
        try:
            return self.__dict__['values'][name]
        except KeyError:
            raise AttributeError(name)


def _read_ini(path):
    if _PY2:
        parser = _configparser.RawConfigParser()
        with open(path, 'rb') as handle:
            raw = handle.read()
        raw.decode('utf-8')  # refuses a file that is not UTF-8
        parser.readfp(io.BytesIO(raw), path)
    else:
        parser = _configparser.RawConfigParser(inline_comment_prefixes=(';',))
        with io.open(path, 'r', encoding='utf-8') as handle:
            parser.read_file(handle, path)
    return parser


def _load_config():
    config = _Config()
    path = config.path
    if not os.path.isfile(path):
        raise _Failure(STATUS_CONFIG, 'configuration file %s not found; it must set '
                       'base_url in section [%s]' % (path, _SECTION))
    try:
        parser = _read_ini(path)
    except (IOError, OSError) as error:
        raise _Failure(STATUS_CONFIG, 'cannot read configuration file %s: %s'
                       % (path, os.strerror(error.errno) if error.errno else error))
    except (_configparser.Error, ValueError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise _Failure(STATUS_CONFIG, 'configuration file %s is not a valid INI file: %s'
                       % (path, reason))
    problems = []
    for section in parser.sections():
        if section != _SECTION:
            problems.append('unknown section [%s]' % section)
    given = dict(parser.items(_SECTION)) if parser.has_section(_SECTION) else {}
    given.update(parser.defaults())
    for key in sorted(given):
        if key not in _KEYS:
            problems.append('unknown key "%s"' % key)
            continue
        parse = _KEYS[key][0]
        try:
            config.values[key] = parse(given[key].strip())
            config.explicit.add(key)
        except ValueError as error:
            problems.append('bad value for %s: %s' % (key, error))
    for key, (_parse, default) in _KEYS.items():
        config.values.setdefault(key, default)
    if config.values['base_url'] is None and 'base_url' not in given:
        problems.append('base_url is not set')
    if config.values['message_map'] is None:
        config.values['message_map'] = [p for p in _default_maps() if os.path.isfile(p)]
    elif 'message_map' in config.explicit:
        for map_path in config.values['message_map']:
            if not os.path.isfile(map_path):
                problems.append('bad value for message_map: no such file: %s' % map_path)
    if config.values['diagnostics_log'] is None:
        config.values['diagnostics_log'] = _install_path('log', 'qmxsmsrv-collector.log')
    if problems:
        raise _Failure(STATUS_CONFIG, 'configuration file %s: %s' % (path, '; '.join(problems)))
    config.values['message_ids'] = _load_message_maps(config.values['message_map'])
    config.values['message_ids_digest'] = tuple(sorted(config.values['message_ids'].items()))
    return config


_MAP_VALUE_RE = re.compile(r'^0[xX]([0-9A-Fa-f]{1,8})$')


def _map_value(value):
    if isinstance(value, dict):
        event_class, code = value.get('Class'), value.get('Code')
        if not (_is_int(event_class) and _is_int(code)):
            return None
    elif isinstance(value, (str, _text_type)):
        match = _MAP_VALUE_RE.match(value.strip())
        if not match:
            return None
        number = int(match.group(1), 16)
        event_class, code = number >> 16, number & 0xFFFF
    else:
        return None
    if 1 <= event_class <= 127 and 1 <= code <= 65535:
        return (event_class, code)
    return None


def _load_message_maps(paths):
    table = {}
    for path in paths:
        try:
            with open(path, 'rb') as handle:
                document = json.loads(handle.read().decode('utf-8'))
        except (IOError, OSError) as error:
            raise _Failure(STATUS_CONFIG, 'cannot read message map %s: %s'
                           % (path, os.strerror(error.errno) if error.errno else error))
        except ValueError as error:
            raise _Failure(STATUS_CONFIG, 'message map %s is not valid JSON: %s'
                           % (path, error))
        if not isinstance(document, dict):
            raise _Failure(STATUS_CONFIG, 'message map %s must hold one JSON object' % path)
        for key, value in document.items():
            if key.startswith('_'):
                continue
            pair = _map_value(value)
            if pair is None:
                raise _Failure(STATUS_CONFIG, 'message map %s: bad value for "%s": expected '
                               '"0xCCCCDDDD" or {"Class": 1..127, "Code": 1..65535}'
                               % (path, _safe_text(key)))
            table[key] = pair
    return table


# --------------------------------------------------------------------------
# Diagnostics

_UNSAFE_RE = re.compile(r'[^\x20-\x7e]')
_STATUS_RE = re.compile(br'^\d{3}$')


def _safe_text(text):
    """Text for a log line: printable ASCII, bounded."""
    if not isinstance(text, _text_type):
        text = text.decode('utf-8', 'replace') if isinstance(text, bytes) else _text_type(text)
    return str(_UNSAFE_RE.sub('?', text[:400]))


def _diagnose(function, status, message):
    _last_error[0] = 'status %d: %s' % (status, message)
    path = _diag_path[0]
    if not path:
        return
    line = '%s %s status=%d %s\n' % (
        time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()), function, status,
        _safe_text(message))
    try:
        if os.path.isfile(path) and os.path.getsize(path) > _DIAG_ROTATE_BYTES:
            os.rename(path, path + '.1')
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o640)
        try:
            os.write(fd, line.encode('utf-8'))
        finally:
            os.close(fd)
    except (IOError, OSError):
        pass  # diagnostics never fail a call



def last_error():
    """Message of the last failed call, empty after a successful one."""
    return _last_error[0]


# --------------------------------------------------------------------------
# HTTPS client with a hard deadline

def _is_ip(host):
    for family in (socket.AF_INET, getattr(socket, 'AF_INET6', None)):
        if family is None:
            continue
        try:
            return socket.inet_pton(family, host), family
        except (socket.error, ValueError, OSError):
            continue
    return None


def _check_peer_name(cert, host):
    """Host name check for interpreters whose TLS layer does not do it."""
    address = _is_ip(host)
    if address is None:
        ssl.match_hostname(cert, host)
        return
    for kind, value in cert.get('subjectAltName', ()):
        if kind == 'IP Address':
            other = _is_ip(value.strip())
            if other is not None and other[0] == address[0]:
                return
    raise ssl.CertificateError('certificate is not valid for %s' % host)


def _ssl_context(config):
    if hasattr(ssl, 'PROTOCOL_TLS_CLIENT'):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
    context.options |= getattr(ssl, 'OP_NO_SSLv2', 0) | getattr(ssl, 'OP_NO_SSLv3', 0)
    # Interpreters before 3.7 check host names in Python, without IP
    # addresses on 2.7: we check the name ourselves there.
    native_names = hasattr(ssl, 'HAS_NEVER_CHECK_COMMON_NAME')
    if config.verify_certificate:
        context.verify_mode = ssl.CERT_REQUIRED
        context.check_hostname = native_names
        try:
            if config.ca_file:
                context.load_verify_locations(cafile=config.ca_file)
            else:
                context.load_default_certs()
        except (ssl.SSLError, IOError, OSError) as error:
            raise _Failure(STATUS_CONFIG, 'bad value for ca_file: cannot load %s: %s'
                           % (config.ca_file, _safe_text(str(error))))
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context, config.verify_certificate and not native_names


_SSL_EOF = tuple(getattr(ssl, name) for name in ('SSLEOFError', 'SSLZeroReturnError')
                 if hasattr(ssl, name))


class _Response(object):
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


class _Closed(Exception):
    """The peer closed the connection; `started` tells whether an answer began."""

    def __init__(self, started):
        Exception.__init__(self, 'connection closed')
        self.started = started


class _Http(object):
    """One keep-alive HTTPS connection to the controller.  Every wait is
    bounded by the per-request time-out and by the call's end."""

    def __init__(self, config):
        self.base = config.base_url
        self.context, self.manual_name_check = _ssl_context(config)
        self.sock = None
        self.buf = bytearray()
        self.begin(config, _now() + config.time_limit)

    def begin(self, config, end):
        """Settings and end of the call that uses the connection now."""
        self.config = config
        self.end = end
        self.limit = config.max_response_kib * 1024
        self.limited = False

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except (socket.error, OSError, ssl.SSLError):
                pass
        self.sock = None
        self.buf = bytearray()

    def _wait(self, what):
        remaining = self.end - _now()
        if remaining <= 0:
            raise self._limit_reached(what)
        # Whether the call's end, not the request time-out, bounds this wait.
        self.limited = remaining < self.config.timeout
        return min(self.config.timeout, remaining)

    def _limit_reached(self, what):
        return _Failure(STATUS_TIMEOUT, '%s: time limit of %g s reached (time_limit)'
                        % (what, self.config.time_limit))

    def _timed_out(self, what, waiting_for):
        if self.limited or self.end - _now() <= 0.05:
            return self._limit_reached(what)
        return _Failure(STATUS_TIMEOUT, '%s: %s within %g s (timeout)'
                        % (what, waiting_for, self.config.timeout))

    def _connect(self, what):
        host, port = self.base['host'], self.base['port']
        try:
            raw = socket.create_connection((host, port), timeout=self._wait(what))
        except socket.timeout:
            raise self._timed_out(what, 'no connection to %s port %d' % (host, port))
        except (socket.error, OSError) as error:
            raise _Failure(STATUS_CONNECTION, '%s: cannot connect to %s port %d: %s'
                           % (what, host, port, _error_text(error)))
        # The TLS socket takes over the descriptor: close that one once made.
        opened = [raw]
        try:
            raw.settimeout(self._wait(what))
            # Before 3.7 an address is no server name to send or check.
            name = host if hasattr(ssl, 'HAS_NEVER_CHECK_COMMON_NAME') or not _is_ip(host) \
                else None
            sock = self.context.wrap_socket(raw, server_hostname=name,
                                            do_handshake_on_connect=False)
            opened.append(sock)
            self._handshake(sock, what)
            if self.manual_name_check:
                _check_peer_name(sock.getpeercert(), host)
        except _Failure:
            opened[-1].close()
            raise
        except socket.timeout:
            opened[-1].close()
            raise self._timed_out(what, 'no TLS handshake with %s' % host)
        except (ssl.SSLError, ssl.CertificateError, ValueError) as error:
            opened[-1].close()
            if 'timed out' in str(error):
                raise self._timed_out(what, 'no TLS handshake with %s' % host)
            raise _Failure(STATUS_TLS, '%s: TLS failure with %s: %s'
                           % (what, host, _safe_text(str(error))))
        except (socket.error, OSError) as error:
            opened[-1].close()
            raise _Failure(STATUS_CONNECTION, '%s: connection to %s failed during the TLS '
                           'handshake: %s' % (what, host, _error_text(error)))
        self.sock = sock
        self.buf = bytearray()

    def _handshake(self, sock, what):
        # Step by step, so that a controller answering the handshake byte by
        # byte cannot stretch the call beyond its end.
        sock.settimeout(0.0)
        while True:
            try:
                sock.do_handshake()
                break
            except ssl.SSLWantReadError:
                ready = select.select([sock], [], [], self._wait(what))[0]
            except ssl.SSLWantWriteError:
                ready = select.select([], [sock], [], self._wait(what))[1]
            if not ready:
                raise socket.timeout()
        sock.settimeout(self._wait(what))

    def _recv(self, what, started):
        self.sock.settimeout(self._wait(what))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            raise self._timed_out(what, 'no answer')
        except ssl.SSLError as error:
            if 'timed out' in str(error):
                raise self._timed_out(what, 'no answer')
            if isinstance(error, _SSL_EOF) or 'eof' in str(error).lower():
                # The peer closed the TCP connection without closing TLS.
                raise _Closed(started)
            raise _Failure(STATUS_TLS, '%s: TLS failure: %s' % (what, _safe_text(str(error))))
        except (socket.error, OSError) as error:
            if not started:
                raise _Closed(False)
            raise _Failure(STATUS_CONNECTION, '%s: connection failed: %s'
                           % (what, _error_text(error)))
        if not data:
            raise _Closed(started)
        self.buf.extend(data)

    def _readline(self, what, started=True):
        while True:
            index = self.buf.find(b'\n')
            if index >= 0:
                line = bytes(self.buf[:index + 1])
                del self.buf[:index + 1]
                return line
            if len(self.buf) > _MAX_HEADER_BYTES:
                raise _Failure(STATUS_PROTOCOL, '%s: header line too long' % what)
            self._recv(what, started or len(self.buf) > 0)

    def _read_exact(self, what, count):
        while len(self.buf) < count:
            self._recv(what, True)
        data = bytes(self.buf[:count])
        del self.buf[:count]
        return data

    def _too_large(self, what):
        return _Failure(STATUS_PROTOCOL, '%s: answer larger than max_response_kib (%d KiB)'
                        % (what, self.config.max_response_kib))

    def _read_head(self, what):
        """Status line and header lines of one answer, read as one block."""
        while True:
            ends = [(index, size) for index, size in ((self.buf.find(b'\r\n\r\n'), 4),
                                                      (self.buf.find(b'\n\n'), 2))
                    if index >= 0]
            if ends:
                index, size = min(ends)
                head = bytes(self.buf[:index])
                del self.buf[:index + size]
                return head.split(b'\n')
            if len(self.buf) > _MAX_HEADER_BYTES:
                raise _Failure(STATUS_PROTOCOL, '%s: too many header lines' % what)
            self._recv(what, len(self.buf) > 0)

    def _read_response(self, what, method):
        while True:
            lines = self._read_head(what)
            fields = lines[0].split(None, 2)
            if len(fields) < 2 or not fields[0].startswith(b'HTTP/1.') \
                    or not _STATUS_RE.match(fields[1]):
                raise _Failure(STATUS_PROTOCOL, '%s: the answer is not HTTP' % what)
            status = int(fields[1])
            version = fields[0]
            if len(lines) > _MAX_HEADERS:
                raise _Failure(STATUS_PROTOCOL, '%s: too many header lines' % what)
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(b':')
                if not sep:
                    raise _Failure(STATUS_PROTOCOL, '%s: malformed header line' % what)
                key = name.strip().lower().decode('latin-1')
                text = value.strip().decode('latin-1')
                headers[key] = headers[key] + ', ' + text if key in headers else text
            if 100 <= status < 200:
                continue
            break
        keep = version == b'HTTP/1.1' and 'close' not in headers.get('connection', '').lower()
        if method == 'HEAD' or status in (204, 304):
            body = b''
        elif 'chunked' in headers.get('transfer-encoding', '').lower():
            body = self._read_chunked(what)
        elif 'content-length' in headers:
            try:
                length = int(headers['content-length'].split(',')[0])
            except ValueError:
                length = -1
            if length < 0:
                raise _Failure(STATUS_PROTOCOL, '%s: invalid Content-Length' % what)
            if length > self.limit:
                raise self._too_large(what)
            body = self._read_exact(what, length)
        else:
            keep = False
            while True:
                if len(self.buf) > self.limit:
                    raise self._too_large(what)
                try:
                    self._recv(what, True)
                except _Closed:
                    break
            body = bytes(self.buf)
            self.buf = bytearray()
        if not keep:
            self.close()
        return _Response(status, headers, body)

    def _read_chunked(self, what):
        parts = []
        total = 0
        while True:
            line = self._readline(what)
            size_text = line.split(b';', 1)[0].strip()
            if not re.match(br'^[0-9A-Fa-f]{1,8}$', size_text):
                raise _Failure(STATUS_PROTOCOL, '%s: malformed chunked answer' % what)
            size = int(size_text, 16)
            if size == 0:
                while self._readline(what) not in (b'\r\n', b'\n'):
                    pass
                return b''.join(parts)
            total += size
            if total > self.limit:
                raise self._too_large(what)
            parts.append(self._read_exact(what, size))
            self._readline(what)

    def request(self, method, path, headers, body=None):
        what = '%s %s' % (method, _safe_text(path))
        lines = ['%s %s HTTP/1.1' % (method, path),
                 'Host: %s' % self.base['host_header'],
                 'Accept: application/json',
                 'OData-Version: 4.0',
                 'User-Agent: qmxsmsrv-collector',
                 'Connection: keep-alive']
        for name, value in headers:
            lines.append('%s: %s' % (name, value))
        if body is not None:
            lines.append('Content-Type: application/json; charset=utf-8')
            lines.append('Content-Length: %d' % len(body))
        data = ('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1') + (body or b'')
        for attempt in (1, 2):
            reused = self.sock is not None
            if not reused:
                self._connect(what)
            try:
                self.sock.settimeout(self._wait(what))
                self.sock.sendall(data)
                return self._read_response(what, method)
            except _Closed as closed:
                self.close()
                # A kept-alive connection the controller closed meanwhile.
                if reused and not closed.started and attempt == 1:
                    continue
                raise _Failure(STATUS_CONNECTION, '%s: the controller closed the connection '
                               'before the answer was complete' % what)
            except socket.timeout:
                self.close()
                raise self._timed_out(what, 'request not sent')
            except (socket.error, OSError) as error:
                self.close()
                if reused and attempt == 1:
                    continue
                raise _Failure(STATUS_CONNECTION, '%s: connection failed: %s'
                               % (what, _error_text(error)))
            except _Failure:
                self.close()
                raise
        raise _Failure(STATUS_CONNECTION, '%s: connection failed' % what)


def _error_text(error):
    if isinstance(error, socket.gaierror):
        return _safe_text(str(error))
    number = getattr(error, 'errno', None)
    if number:
        return os.strerror(number)
    return _safe_text(str(error) or type(error).__name__)


# --------------------------------------------------------------------------
# Redfish session

class _Link(object):
    """What outlives one call: the connection, the session and the caches
    for one controller, one set of credentials and one TLS setting.  A
    failed call drops it all, so the next call starts afresh."""

    def __init__(self, key, http):
        self.key = key
        self.http = http
        self.auth_headers = []
        self.session_path = None
        self.root = None
        self.found = {}      # discovered paths by setting: (time, value)
        self.manager = None  # (time, path, document) of the last read
        self.pages = {}      # log pages and entries: path -> (ETag, digest, summary)
        self.settings = None  # what the kept items depend on besides the entries
        self.items = None    # (signature, items) of the last get_iml
        self.mapped = {}     # (log, digest of an entry's properties) -> (order, item)


_state = {'link': None}
_KEY_SALT = os.urandom(32)


def _link_key(config, user, password):
    ca_stamp = None
    if config.ca_file:
        try:
            info = os.stat(config.ca_file)
            ca_stamp = (info.st_mtime, info.st_size, info.st_ino)
        except OSError:
            ca_stamp = None
    # Keyed with a random value of this process: no hash of the password
    # that could be looked up elsewhere.
    secret = hmac.new(_KEY_SALT, (user + u'\0' + password).encode('utf-8'),
                      hashlib.sha256).digest()
    base = config.base_url
    return (base['host'], base['port'], config.verify_certificate, config.ca_file, ca_stamp,
            config.auth, secret)


class _Redfish(object):
    """Authenticated JSON access to one controller during one call."""

    def __init__(self, config, user, password):
        self.config = config
        self.start = _now()
        self.end = self.start + config.time_limit
        self.user = _credential_text(user)
        self.password = _credential_text(password)
        key = _link_key(config, self.user, self.password)
        link = _state['link']
        if link is not None and link.key != key:
            _drop_link(link, self.end)  # other controller or credentials
            link = None
        if link is None:
            link = _Link(key, _Http(config))
        _state['link'] = None  # back only after a successful call
        self.link = link
        self.http = link.http
        reserve = min(_LOGOUT_RESERVE, config.timeout, config.time_limit * 0.2)
        self.http.begin(config, self.end - reserve)
        self.reused = False

    @property
    def root(self):
        return self.link.root

    @property
    def auth_headers(self):
        return self.link.auth_headers

    def _link_path(self, link, base=None):
        """Path of a link of the controller; never one of another host.
        A relative link is taken relative to `base`."""
        if isinstance(link, dict):
            link = link.get('@odata.id')
        if not isinstance(link, (str, _text_type)) or not link:
            raise _Failure(STATUS_PROTOCOL, 'a link of the controller is missing or not text')
        if base and not link.startswith('/') and not _urlsplit(link).scheme:
            link = _urljoin(base, link)
        if not link.startswith('/'):
            parts = _urlsplit(link)
            base = self.config.base_url
            try:
                port = parts.port or 443
            except ValueError:
                port = None
            if parts.scheme.lower() != 'https' or (parts.hostname or '') != base['host'].lower() \
                    or port != base['port']:
                raise _Failure(STATUS_PROTOCOL, 'refused link to another host: %s'
                               % _safe_text(link))
            link = parts.path + ('?' + parts.query if parts.query else '')
        if re.search(r'[\x00-\x20\x7f]', link):
            raise _Failure(STATUS_PROTOCOL, 'refused link with blanks or control characters')
        if not isinstance(link, str):
            link = link.encode('utf-8')
        return _quote(link, safe="/?&=$%:@!,;+*'()~-._")

    def _check(self, response, what):
        if response.status in (401, 403):
            raise _Failure(STATUS_LOGIN, '%s: the controller refused the credentials (HTTP %d)'
                           % (what, response.status))
        if not 200 <= response.status < 300:
            status = response.status if 300 <= response.status <= 599 else STATUS_PROTOCOL
            raise _Failure(status, '%s: HTTP status %d' % (what, response.status))

    def _json(self, response, what):
        try:
            document = json.loads(response.body.decode('utf-8', 'replace'))
        except Exception:  # ValueError, or recursion limits on deep nesting
            kind = response.headers.get('content-type', 'unknown type')
            raise _Failure(STATUS_PROTOCOL, '%s: the answer is not JSON (%s)'
                           % (what, _safe_text(kind)))
        if not isinstance(document, dict):
            raise _Failure(STATUS_PROTOCOL, '%s: the answer is not a JSON object' % what)
        return document

    def _get_response(self, path, extra=()):
        response = self.http.request('GET', path, self.auth_headers + list(extra))
        if response.status in (401, 403) and self.reused:
            # The kept session expired or the controller restarted: one
            # new login, then the request once more.  The old session is
            # deleted first in case it still lives (a 403 for other reasons).
            self.reused = False
            _drop_session(self.link)
            self.login()
            response = self.http.request('GET', path, self.auth_headers + list(extra))
        return response

    def get(self, link, headers=None):
        path = self._link_path(link)
        what = 'GET %s' % _safe_text(path)
        if headers is not None:
            response = self.http.request('GET', path, headers)
        else:
            response = self._get_response(path)
        self._check(response, what)
        return self._json(response, what)

    def get_cached(self, link, summarize):
        """(summarize(self, document, path), digest of the content, path): a
        conditional GET where the controller gives ETags, and bytes that did
        not change are not parsed or summarized again."""
        path = self._link_path(link)
        what = 'GET %s' % _safe_text(path)
        cached = self.link.pages.get(path)
        extra = [('If-None-Match', cached[0])] if cached and cached[0] else []
        response = self._get_response(path, extra)
        if response.status == 304 and cached:
            return cached[2], cached[1], path
        self._check(response, what)
        digest = hashlib.sha256(response.body).digest()
        if cached and cached[1] == digest:
            summary = cached[2]
        else:
            summary = summarize(self, self._json(response, what), path)
        etag = response.headers.get('etag')
        self.link.pages[path] = (etag if etag and re.match(r'^[\x21-\x7e]+$', etag) else None,
                                 digest, summary)
        return summary, digest, path

    def login(self):
        link = self.link
        if link.root is not None and (link.auth_headers or not self.user and not self.password):
            self.reused = bool(link.auth_headers) and link.auth_headers[0][0] == 'X-Auth-Token'
            return
        link.root = self.get(_SERVICE_ROOT, headers=[])
        if not self.user and not self.password:
            return
        mode = self.config.auth
        sessions = (link.root.get('Links') or {}).get('Sessions') \
            if isinstance(link.root.get('Links'), dict) else None
        if mode != 'basic' and sessions:
            if self._create_session(self._link_path(sessions), mode):
                return
        elif mode == 'session':
            raise _Failure(STATUS_PROTOCOL, 'the service root names no session collection '
                           '(Links.Sessions); set auth to basic or auto')
        token = base64.b64encode((self.user + ':' + self.password).encode('utf-8'))
        link.auth_headers = [('Authorization', 'Basic ' + token.decode('ascii'))]

    def _create_session(self, path, mode):
        body = json.dumps({'UserName': self.user, 'Password': self.password}).encode('utf-8')
        what = 'POST %s' % _safe_text(path)
        response = self.http.request('POST', path, [], body)
        if mode == 'auto' and response.status in (404, 405, 501):
            return False
        self._check(response, what)
        token = response.headers.get('x-auth-token', '')
        location = response.headers.get('location')
        if not location:
            try:
                location = self._json(response, what).get('@odata.id')
            except _Failure:
                location = None
        if not token or not re.match(r'^[\x21-\x7e]+$', token):
            if mode == 'auto':
                return False
            raise _Failure(STATUS_PROTOCOL, '%s: no session token in the answer' % what)
        self.link.auth_headers = [('X-Auth-Token', token)]
        try:
            self.link.session_path = self._link_path(location) if location else None
        except _Failure:
            self.link.session_path = None
        return True

    def finish(self, succeeded):
        """Keeps the link for the next call after a success (keep_session),
        else deletes the session and disconnects."""
        if succeeded and self.config.keep_session:
            self.http.end = self.end
            _state['link'] = self.link
            return
        _drop_link(self.link, self.end)

    # Resource discovery ---------------------------------------------------

    def members(self, collection):
        document = self.get(collection)
        items = document.get('Members')
        if not isinstance(items, list):
            raise _Failure(STATUS_PROTOCOL, 'GET %s: no Members list'
                           % _safe_text(self._link_path(collection)))
        return [self._link_path(item) for item in items]

    def root_link(self, name):
        link = self.root.get(name)
        if not link:
            raise _Failure(STATUS_PROTOCOL, 'the service root has no %s link' % name)
        return link

    def _discovered(self, setting, find):
        """Paths found from a setting, kept a while: discovery costs several
        requests and the layout of a controller does not change."""
        found = self.link.found.get(setting)
        if found is not None and _now() - found[0] < _DISCOVERY_SECONDS:
            return found[1]
        value = find()
        self.link.found[setting] = (_now(), value)
        return value

    def manager_path(self):
        wanted = self.config.manager
        if wanted.startswith('/'):
            return self._link_path(wanted)

        def find():
            paths = self.members(self.root_link('Managers'))
            if not paths:
                raise _Failure(STATUS_PROTOCOL, 'the controller lists no manager')
            if wanted:
                for path in paths:
                    if _last_segment(path) == wanted.lower():
                        return path
                raise _Failure(404, 'no manager with Id %s (manager setting); the managers are '
                               '%s' % (wanted, ', '.join(_safe_text(path) for path in paths)))
            return self._clocked_manager(paths)
        return self._discovered(('manager', wanted), find)

    def _clocked_manager(self, paths):
        """The manager with a clock, preferring the one that holds a log to
        read: some controllers list auxiliary managers first, without one."""
        try:
            logs = [_canonical(path) for path in self.log_entries_paths()]
        except _Failure as failure:
            if failure.status in (STATUS_LOGIN, STATUS_TIMEOUT):
                raise
            logs = []
        clocked = []
        for path in paths:
            document = self.get(path)
            if _parse_time(document.get('DateTime')) is not None:
                clocked.append(path)
                self.link.manager = (_now(), path, document)
        for path in clocked:
            if any(log.startswith(_canonical(path) + '/') for log in logs):
                return path
        if clocked:
            return clocked[0]
        raise _Failure(STATUS_PROTOCOL, 'no manager reports a valid DateTime (read %s); set '
                       'manager to the Id or path of the controller\'s manager'
                       % ', '.join(_safe_text(path) for path in paths))

    def manager(self, max_age=0.0):
        """The manager resource; one read less than max_age seconds ago is
        taken again (its clock offset, model and firmware are what callers
        use from such a copy)."""
        path = self.manager_path()
        kept = self.link.manager
        if max_age and kept and kept[1] == path and _now() - kept[0] < max_age:
            return kept[2]
        document = self.get(path)
        self.link.manager = (_now(), path, document)
        return document

    def _services_with_id(self, wanted):
        """Log services with that Id below every system, manager and
        chassis; one met twice by the same path (a manager linking to the
        system's services) counts once."""
        found = []
        for collection_name in _LOG_OWNERS:
            if not self.root.get(collection_name):
                continue
            for owner in self.members(self.root[collection_name]):
                services = self.get(owner).get('LogServices')
                if not services:
                    continue
                for path in self.members(services):
                    if _last_segment(path) == wanted.lower() \
                            and _canonical(path) not in [_canonical(p) for p in found]:
                        found.append(path)
        return found

    def log_entries_paths(self):
        """Entries collection of every configured log, in setting order."""
        return [self._discovered(('log', wanted), lambda wanted=wanted: self._entries_of(wanted))
                for wanted in self.config.log_service]

    def _entries_of(self, wanted):
        if wanted.startswith('/'):
            service = self.get(wanted)
        else:
            paths = self._services_with_id(wanted)
            if not paths:
                raise _Failure(404, 'no log service with Id %s on the controller' % wanted)
            if len(paths) > 1:
                raise _Failure(STATUS_CONFIG, 'log_service %s is ambiguous: log services %s '
                               'share that Id; set log_service to the path of the one to read'
                               % (wanted, ', '.join(_safe_text(path) for path in paths)))
            service = self.get(paths[0])
        entries = service.get('Entries')
        if not entries:
            raise _Failure(STATUS_PROTOCOL, 'log service %s has no Entries link'
                           % _safe_text(wanted))
        return self._link_path(entries)


def _drop_session(link, quiet=True):
    """Deletes the link's session; a failure here only reaches the
    diagnostics log (not even that when `quiet`: the session may be gone)."""
    try:
        if link.session_path:
            response = link.http.request('DELETE', link.session_path, link.auth_headers)
            if not quiet and not 200 <= response.status < 300 and response.status != 404:
                _diagnose('logout', response.status, 'DELETE of the session answered HTTP %d'
                          % response.status)
    except _Failure as failure:
        if not quiet:
            _diagnose('logout', failure.status, failure.message)
    except Exception as error:  # never let the logout fail a caller
        _diagnose('logout', STATUS_INTERNAL, 'internal error: %s' % type(error).__name__)
    finally:
        link.session_path = None
        link.auth_headers = []


def _drop_link(link, end):
    """Deletes the link's session within the time kept for it, then
    disconnects."""
    try:
        link.http.end = end
        _drop_session(link, quiet=False)
    finally:
        link.http.close()


def close_session():
    """Ends the session kept between calls now (also done at interpreter
    exit); the next call logs in again."""
    link, _state['link'] = _state['link'], None
    if link is not None:
        _drop_link(link, _now() + min(_LOGOUT_RESERVE, link.http.config.timeout))


atexit.register(close_session)


_LOG_OWNERS = ('Systems', 'Managers', 'Chassis')


def _canonical(path):
    """A path as compared: some services end their links in "/"."""
    return path.split('?', 1)[0].rstrip('/')


def _last_segment(path):
    return path.split('?', 1)[0].rstrip('/').rsplit('/', 1)[-1].lower()


def _credential_text(value):
    if value is None:
        return u''
    if isinstance(value, bytes) and not isinstance(value, str) or _PY2 and isinstance(value, str):
        try:
            return value.decode('utf-8')
        except UnicodeDecodeError:
            return value.decode('latin-1')
    return _text_type(value)


# --------------------------------------------------------------------------
# Mapping of Redfish values onto the daemon's keys

_TIME_RE = re.compile(r'^\s*(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:[.,]\d+)?'
                      r'\s*(Z|z|[+-]\d{2}:?\d{2})?\s*$')
_OFFSET_RE = re.compile(r'^([+-])(\d{2}):?(\d{2})$')
_CONTROL_RE = re.compile(u'[\\x00-\\x1f\\x7f]')


def _offset_minutes(text):
    if text in ('Z', 'z'):
        return 0
    match = _OFFSET_RE.match(text or '')
    if not match:
        return None
    minutes = int(match.group(2)) * 60 + int(match.group(3))
    if minutes >= 24 * 60:
        return None
    return -minutes if match.group(1) == '-' else minutes


def _parse_time(text):
    """(naive datetime, offset in minutes or None), or None."""
    if not isinstance(text, (str, _text_type)):
        return None
    match = _TIME_RE.match(text)
    if not match:
        return None
    if match.group(1) == '9999':
        return None  # a sentinel some services write instead of a time
    try:
        moment = datetime.datetime(*[int(match.group(i)) for i in range(1, 7)])
    except ValueError:
        return None
    offset = None
    if match.group(7):
        offset = _offset_minutes(match.group(7))
        if offset is None:
            return None
    return moment, offset


class _TimeForm(object):
    """Writes every time in one offset, so that text order is time order."""

    def __init__(self, utc, controller_offset):
        self.utc = utc
        self.assumed = controller_offset  # for times written without offset
        self.offset = 0 if utc else controller_offset

    @classmethod
    def of_manager(cls, config, manager):
        parsed = _parse_time(manager.get('DateTime'))
        offset = parsed[1] if parsed else None
        if offset is None:
            local = manager.get('DateTimeLocalOffset')
            offset = _offset_minutes(local if isinstance(local, (str, _text_type)) else '')
        return cls(config.time_zone == 'utc', offset or 0)

    def to_utc(self, parsed):
        moment, offset = parsed
        if offset is None:
            offset = self.assumed
        return moment - datetime.timedelta(minutes=offset)

    def text(self, value):
        parsed = _parse_time(value)
        if parsed is None:
            return ''
        try:
            local = self.to_utc(parsed) + datetime.timedelta(minutes=self.offset)
        except OverflowError:
            return ''
        if self.utc:
            suffix = 'Z'
        else:
            sign = '-' if self.offset < 0 else '+'
            suffix = '%s%02d:%02d' % (sign, abs(self.offset) // 60, abs(self.offset) % 60)
        return '%04d-%02d-%02dT%02d:%02d:%02d%s' % (
            local.year, local.month, local.day, local.hour, local.minute, local.second, suffix)


def _is_int(value):
    return isinstance(value, _integer_types) and not isinstance(value, bool)


def _is_text(value):
    return isinstance(value, (str, _text_type))


def _valid_pair(event_class, code):
    return 1 <= event_class <= 127 and 1 <= code <= 65535


def _registry_parts(message_id):
    """(registry, key) of "Registry.Major.Minor.Key", None for other forms."""
    parts = message_id.split('.')
    if len(parts) < 2 or not parts[0] or not parts[-1] \
            or not all(part.isdigit() for part in parts[1:-1]):
        return None
    return parts[0], parts[-1]


def _versionless(message_id):
    parts = _registry_parts(message_id)
    return '%s.%s' % parts if parts else message_id


def _crc(text):
    if not isinstance(text, bytes) or _PY2 and isinstance(text, _text_type):
        text = text.encode('utf-8')
    return zlib.crc32(text) & 0xFFFFFFFF


def _hashed_pair(name):
    """Class 0x40..0x6F and code 0x8000..0xFFFF from CRC-32 of a name."""
    digest = _crc(name)
    return 0x40 + (digest >> 15) % 0x30, 0x8000 | (digest & 0x7FFF)


# Standard registries keep one class each, so that an operator sees the
# registry in the class.  Their known keys take their codes from this table:
# the n-th key of a registry has code n (below 0x8000), so no two known keys
# share a pair and none can meet a hashed key (0x8000 and above).  Released
# codes never change: new keys are only appended (collector/tools/
# registry_table.py does it from a published key list).
# --- registry table: begin (collector/tools/registry_table.py appends; never edit an order)
_REGISTRY_TABLE = [
    ('ResourceEvent', 0x70, '''
        ResourceErrorsDetected ResourceErrorsCorrected ResourceErrorThresholdExceeded
        ResourceWarningThresholdExceeded ResourceStatusChangedCritical
        ResourceStatusChangedWarning ResourceStatusChangedOK ResourceRemoved ResourceAdded
        ResourceSelfTestFailed ResourceErrorThresholdCleared ResourceWarningThresholdCleared
        AggregationSourceDiscovered LicenseAdded LicenseChanged LicenseExpired
        ResourceChanged ResourceCreated ResourcePaused ResourcePoweredOff ResourcePoweredOn
        ResourcePoweringOff ResourcePoweringOn ResourceSelfTestCompleted
        ResourceStateChanged ResourceVersionIncompatible TestMessage URIForResourceChanged
    '''),
    ('Base', 0x71, '''
        AccessDenied AccountForSessionNoLongerExists AccountModified AccountNotModified
        AccountRemoved ActionDeprecated ActionNotSupported ActionParameterDuplicate
        ActionParameterMissing ActionParameterNotSupported ActionParameterUnknown
        ActionParameterValueConflict ActionParameterValueError
        ActionParameterValueFormatError ActionParameterValueNotInList
        ActionParameterValueOutOfRange ActionParameterValueTypeError ArraySizeTooLong
        ArraySizeTooShort AuthenticationTokenRequired ChassisPowerStateOffRequired
        ChassisPowerStateOnRequired ConditionInRelatedResource CouldNotEstablishConnection
        CreateFailedMissingReqProperties CreateLimitReachedForResource Created EmptyJSON
        EventBufferExceeded EventSubscriptionLimitExceeded GeneralError
        GenerateSecretKeyRequired HeaderInvalid HeaderMissing InsufficientPrivilege
        InsufficientStorage InternalError InvalidIndex InvalidJSON InvalidObject InvalidURI
        LicenseRequired MalformedJSON MaximumErrorsExceeded MissingOrMalformedPart
        NetworkNameResolutionNotConfigured NetworkNameResolutionNotSupported NoOperation
        NoValidSession OneTimePasscodeSent OperationFailed OperationNotAllowed
        OperationTimeout PasswordChangeRequired PayloadTooLarge PreconditionFailed
        PreconditionRequired PropertyDeprecated PropertyDuplicate PropertyMissing
        PropertyModified PropertyNotUpdated PropertyNotWritable PropertyUnknown
        PropertyValueConflict PropertyValueDeprecated PropertyValueError
        PropertyValueExternalConflict PropertyValueFormatError PropertyValueIncorrect
        PropertyValueModified PropertyValueNotInList PropertyValueOutOfRange
        PropertyValueResourceConflict PropertyValueTypeError QueryCombinationInvalid
        QueryNotSupported QueryNotSupportedOnOperation QueryNotSupportedOnResource
        QueryParameterOutOfRange QueryParameterUnsupported QueryParameterValueError
        QueryParameterValueFormatError QueryParameterValueTypeError ResetRecommended
        ResetRequired ResourceAlreadyExists ResourceAtUriInUnknownFormat
        ResourceAtUriUnauthorized ResourceCannotBeDeleted ResourceCreationConflict
        ResourceDeprecated ResourceExhaustion ResourceInStandby ResourceInUse
        ResourceMissingAtURI ResourceNotFound ResourceTypeIncompatible RestrictedPrivilege
        RestrictedRole ServiceDisabled ServiceInUnknownState ServiceShuttingDown
        ServiceTemporarilyUnavailable SessionLimitExceeded SessionTerminated
        SourceDoesNotSupportProtocol StrictAccountTypes StringValueTooLong
        StringValueTooShort SubscriptionTerminated Success UndeterminedFault
        UnrecognizedRequestBody
    '''),
    ('TaskEvent', 0x72, '''
        TaskAborted TaskCancelled TaskCompletedOK TaskCompletedWarning TaskPaused
        TaskProgressChanged TaskRemoved TaskResumed TaskStarted
    '''),
    ('Update', 0x73, '''
        ActivateFailed AllTargetsDetermined ApplyFailed ApplyingOnComponent AwaitToActivate
        AwaitToUpdate InstallingOnComponent NoTargetsDetermined OperationTransitionedToJob
        TargetDetermined TransferFailed TransferringToComponent UpdateInProgress
        UpdateNotApplicable UpdateSkipped UpdateSkippedSameVersion UpdateSuccessful
        VerificationFailed VerifyingAtComponent
    '''),
    ('OpenBMC', 0x74, '''
        ADDDCCorrectable AtScaleDebugConnected AtScaleDebugConnectionFailed
        AtScaleDebugDisconnected AtScaleDebugFeatureDisabled
        AtScaleDebugFeatureDisabledAtHardware AtScaleDebugFeatureEnabled
        AtScaleDebugFeatureEnabledAtHardware AtScaleDebugSpecialUserDisabled
        AtScaleDebugSpecialUserEnabled BIOSAttributesChanged BIOSBoot
        BIOSFirmwarePanicReason BIOSFirmwareRecoveryReason BIOSFirmwareResiliencyError
        BIOSPOSTCode BIOSPOSTError BIOSRecoveryComplete BIOSRecoveryStart BMCBootReason
        BMCFirmwarePanicReason BMCFirmwareRecoveryReason BMCFirmwareResiliencyError
        BMCKernelPanic CPLDFirmwarePanicReason CPLDFirmwareRecoveryReason
        CPLDFirmwareResiliencyError CPUError CPUMismatch CPUThermalTrip
        ChassisIntrusionDetected ChassisIntrusionReset ComponentOverTemperature DCPowerOff
        DCPowerOn DriveError EventLogCleared FanInserted FanRedundancyLost
        FanRedundancyRegained FanRemoved FirmwareActivationCompleted
        FirmwareActivationFailed FirmwareActivationStarted FirmwareResiliencyError
        FirmwareUpdateCompleted FirmwareUpdateFailed FirmwareUpdateStaged
        FirmwareUpdateStarted GeneralFirmwareSecurityViolation IPMIWatchdog
        IntelUPILinkWidthReducedToHalf IntelUPILinkWidthReducedToQuarter
        InvalidLoginAttempted InvalidUpload InventoryAdded InventoryRemoved LanLost
        LanRegained LegacyPCIPERR LegacyPCISERR MEAutoConfigFailed MEAutoConfigSuccess
        MEBootGuardHealthEvent MECpuDebugCapabilityDisabled MEDirectFlashUpdateRequested
        MEExceptionDuringShutdown MEFactoryResetError MEFactoryRestore MEFirmwareException
        MEFirmwarePanicReason MEFirmwareRecoveryReason MEFirmwareResiliencyError
        MEFlashEraseError MEFlashStateInformation MEFlashStateInformationWritingEnabled
        MEFlashVerificationError MEFlashWearOutWarning MEImageExecutionFailed
        MEInternalError MEManufacturingError MEMctpInterfaceError MEMultiPchModeMisconfig
        MEPeciOverDmiError MEPttHealthEvent MERecoveryGpioForced MERestrictedMode
        MESmbusLinkFailure MEUmaError MEUnsupportedFeature ManufacturingModeEntered
        ManufacturingModeExited MemoryECCCorrectable MemoryECCUncorrectable
        MemoryParityCommandAndAddress MemoryParityNotKnown MemoryRASConfigurationDisabled
        MemoryRASConfigurationEnabled MemoryRASModeDisabled MemoryRASModeEnabled
        MemoryThermTrip MirroringRedundancyDegraded MirroringRedundancyFull NMIButtonPressed
        NMIDiagnosticInterrupt PCIeCorrectableAdvisoryNonFatal PCIeCorrectableBadDLLP
        PCIeCorrectableBadTLP PCIeCorrectableHeaderLogOverflow PCIeCorrectableInternal
        PCIeCorrectableLinkBWChanged PCIeCorrectableReceiverError
        PCIeCorrectableReplayNumRollover PCIeCorrectableReplayTimerTimeout
        PCIeCorrectableUnspecifiedAERError PCIeFatalACSViolation
        PCIeFatalAtomicEgressBlocked PCIeFatalCompleterAbort PCIeFatalCompletionTimeout
        PCIeFatalDataLinkLayerProtocol PCIeFatalECRCError PCIeFatalFlowControlProtocol
        PCIeFatalMCBlockedTLP PCIeFatalMalformedTLP PCIeFatalPoisonedTLP
        PCIeFatalReceivedErrNonFatalMessage PCIeFatalReceivedFatalMessageFromDownstream
        PCIeFatalReceiverBufferOverflow PCIeFatalSurpriseLinkDown PCIeFatalTLPPrefixBlocked
        PCIeFatalUncorrectableInternal PCIeFatalUnexpectedCompletion
        PCIeFatalUnspecifiedNonAERFatalError PCIeFatalUnsupportedRequest
        PowerButtonLongPressed PowerButtonPressed PowerRestorePolicyApplied
        PowerSupplyConfigurationError PowerSupplyConfigurationErrorRecovered
        PowerSupplyFailed PowerSupplyFailurePredicted PowerSupplyFanFailed
        PowerSupplyFanRecovered PowerSupplyInserted PowerSupplyPowerGoodFailed
        PowerSupplyPowerLost PowerSupplyPowerRestored PowerSupplyPredictedFailureRecovered
        PowerSupplyRecovered PowerSupplyRemoved PowerUnitDegradedFromNonRedundant
        PowerUnitDegradedFromRedundant PowerUnitNonRedundantFromInsufficient
        PowerUnitNonRedundantInsufficient PowerUnitNonRedundantSufficient
        PowerUnitRedundancyDegraded PowerUnitRedundancyLost PowerUnitRedundancyRegained
        ResetButtonPressed SELEntryAdded SecurityBoot2ndFlashEnabled
        SecurityP2aBridgeEnabled SecurityUartPortDebugEnabled
        SecurityUserNonRootUidZeroAssigned SecurityUserNonRootUidZeroRemoved
        SecurityUserRootDisabled SecurityUserRootEnabled SecurityUserStrongHashAlgoRestored
        SecurityUserUnsupportedShellEnabled SecurityUserUnsupportedShellRemoved
        SecurityUserWeakHashAlgoEnabled SensorThresholdCriticalHighGoingHigh
        SensorThresholdCriticalHighGoingLow SensorThresholdCriticalLowGoingHigh
        SensorThresholdCriticalLowGoingLow SensorThresholdWarningHighGoingHigh
        SensorThresholdWarningHighGoingLow SensorThresholdWarningLowGoingHigh
        SensorThresholdWarningLowGoingLow ServiceFailure ServiceStarted
        SparingRedundancyDegraded SparingRedundancyFull SsbThermalTrip
        SystemInterfaceDisabledProvisioned SystemInterfaceUnprovisioned
        SystemInterfaceWhitelistProvisioned SystemPowerGoodFailed SystemPowerLost
        SystemPowerOffFailed SystemPowerOnFailed VoltageRegulatorOverheated
    '''),
    ('SensorEvent', 0x75, '''
        InvalidSensorReading ReadingAboveLowerCriticalThreshold
        ReadingAboveLowerFatalThreshold ReadingAboveUpperCautionThreshold
        ReadingAboveUpperCriticalThreshold ReadingAboveUpperFatalThreshold
        ReadingBelowLowerCautionThreshold ReadingBelowLowerCriticalThreshold
        ReadingBelowLowerFatalThreshold ReadingBelowUpperCriticalThreshold
        ReadingBelowUpperFatalThreshold ReadingCritical ReadingNoLongerCritical
        ReadingWarning SensorFailure SensorReadingNormalRange SensorRestored
    '''),
    ('Platform', 0x76, '''
        OperatingSystemCrash PlatformError PlatformErrorAtLocation
        UnhandledExceptionDetectedAfterReset
    '''),
    ('Power', 0x77, '''
        BreakerFault BreakerReset BreakerTripped CircuitPoweredOff CircuitPoweredOn
        CurrentAboveLowerCriticalThreshold CurrentAboveLowerFatalThreshold
        CurrentAboveUpperCautionThreshold CurrentAboveUpperCriticalThreshold
        CurrentAboveUpperFatalThreshold CurrentBelowLowerCautionThreshold
        CurrentBelowLowerCriticalThreshold CurrentBelowLowerFatalThreshold
        CurrentBelowUpperCriticalThreshold CurrentBelowUpperFatalThreshold CurrentCritical
        CurrentNoLongerCritical CurrentNormal CurrentWarning
        FrequencyAboveLowerCriticalThreshold FrequencyAboveUpperCautionThreshold
        FrequencyAboveUpperCriticalThreshold FrequencyBelowLowerCautionThreshold
        FrequencyBelowLowerCriticalThreshold FrequencyBelowUpperCriticalThreshold
        FrequencyCritical FrequencyNoLongerCritical FrequencyNormal FrequencyWarning
        LineInputPowerFault LineInputPowerRestored LossOfInputPower OutletPoweredOff
        OutletPoweredOn PowerAboveLowerCriticalThreshold PowerAboveLowerFatalThreshold
        PowerAboveUpperCautionThreshold PowerAboveUpperCriticalThreshold
        PowerAboveUpperFatalThreshold PowerBelowLowerCautionThreshold
        PowerBelowLowerCriticalThreshold PowerBelowLowerFatalThreshold
        PowerBelowUpperCriticalThreshold PowerBelowUpperFatalThreshold PowerCritical
        PowerNoLongerCritical PowerNormal PowerSupplyFailed PowerSupplyGroupCritical
        PowerSupplyGroupNormal PowerSupplyGroupWarning PowerSupplyInserted
        PowerSupplyPredictiveFailure PowerSupplyRemoved PowerSupplyRestored
        PowerSupplyWarning PowerWarning VoltageAboveLowerCriticalThreshold
        VoltageAboveLowerFatalThreshold VoltageAboveUpperCautionThreshold
        VoltageAboveUpperCriticalThreshold VoltageAboveUpperFatalThreshold
        VoltageBelowLowerCautionThreshold VoltageBelowLowerCriticalThreshold
        VoltageBelowLowerFatalThreshold VoltageBelowUpperCriticalThreshold
        VoltageBelowUpperFatalThreshold VoltageCritical VoltageNoLongerCritical
        VoltageNormal VoltageWarning
    '''),
    ('License', 0x78, '''
        DaysBeforeExpiration Expired GracePeriod InstallFailed InvalidLicense
        LicenseInstalled NotApplicableToTarget TargetsRequired
    '''),
    ('LogService', 0x79, '''
        DiagnosticDataCollected
    '''),
    ('StorageDevice', 0x7A, '''
        BatteryCharging BatteryFailure BatteryMissing BatteryOK ControllerDegraded
        ControllerFailure ControllerOK ControllerPasswordAccepted ControllerPasswordRequired
        ControllerPortDegraded ControllerPortFailure ControllerPortOK
        ControllerPreviousError DriveFailure DriveFailureCleared DriveInserted DriveMissing
        DriveMissingCleared DriveOK DriveOffline DriveOfflineCleared DrivePredictiveFailure
        DrivePredictiveFailureCleared DriveRemoved VolumeDegraded VolumeFailure VolumeOK
        VolumeOffine VolumeOffline VolumeOfflineCleared WriteCacheDataLoss
        WriteCacheDegraded WriteCacheProtected WriteCacheTemporarilyDegraded
    '''),
    ('NetworkDevice', 0x7B, '''
        CableInserted CableRemoved ConnectionDropped ConnectionEstablished
        DegradedConnectionEstablished LinkFlapDetected
    '''),
    ('Environmental', 0x7C, '''
        FanFailed FanGroupCritical FanGroupNormal FanGroupWarning FanInserted FanRemoved
        FanRestored FilterInserted FilterRemoved FilterRequiresService FilterRestored
        FlowRateAboveLowerCriticalThreshold FlowRateAboveLowerFatalThreshold
        FlowRateAboveUpperCautionThreshold FlowRateAboveUpperCriticalThreshold
        FlowRateAboveUpperFatalThreshold FlowRateBelowLowerCautionThreshold
        FlowRateBelowLowerCriticalThreshold FlowRateBelowLowerFatalThreshold
        FlowRateBelowUpperCriticalThreshold FlowRateBelowUpperFatalThreshold
        FlowRateCritical FlowRateFatal FlowRateNoLongerCritical FlowRateNoLongerFatal
        FlowRateNormal FlowRateWarning FluidLevelAboveLowerCriticalThreshold
        FluidLevelAboveLowerFatalThreshold FluidLevelAboveUpperCautionThreshold
        FluidLevelAboveUpperCriticalThreshold FluidLevelAboveUpperFatalThreshold
        FluidLevelBelowLowerCautionThreshold FluidLevelBelowLowerCriticalThreshold
        FluidLevelBelowLowerFatalThreshold FluidLevelBelowUpperCriticalThreshold
        FluidLevelBelowUpperFatalThreshold FluidLevelCritical FluidLevelNoLongerCritical
        FluidLevelNormal FluidLevelWarning FluidQualityCritical FluidQualityNoLongerCritical
        FluidQualityNormal FluidQualityWarning HumidityAboveLowerCriticalThreshold
        HumidityAboveUpperCautionThreshold HumidityAboveUpperCriticalThreshold
        HumidityBelowLowerCautionThreshold HumidityBelowLowerCriticalThreshold
        HumidityBelowUpperCriticalThreshold HumidityNormal LeakDetectedCritical
        LeakDetectedNormal LeakDetectedWarning PressureAboveLowerCriticalThreshold
        PressureAboveLowerFatalThreshold PressureAboveUpperCautionThreshold
        PressureAboveUpperCriticalThreshold PressureAboveUpperFatalThreshold
        PressureBelowLowerCautionThreshold PressureBelowLowerCriticalThreshold
        PressureBelowLowerFatalThreshold PressureBelowUpperCriticalThreshold
        PressureBelowUpperFatalThreshold PressureCritical PressureNoLongerCritical
        PressureNormal PressureWarning PumpFailed PumpInserted PumpRemoved PumpRestored
        TemperatureAboveLowerCriticalThreshold TemperatureAboveLowerFatalThreshold
        TemperatureAboveUpperCautionThreshold TemperatureAboveUpperCriticalThreshold
        TemperatureAboveUpperFatalThreshold TemperatureBelowLowerCautionThreshold
        TemperatureBelowLowerCriticalThreshold TemperatureBelowLowerFatalThreshold
        TemperatureBelowUpperCriticalThreshold TemperatureBelowUpperFatalThreshold
        TemperatureCritical TemperatureNoLongerCritical TemperatureNormal TemperatureWarning
    '''),
    ('JobEvent', 0x7D, '''
        JobCancelled JobCompletedException JobCompletedOK JobProgressChanged JobRemoved
        JobResumed JobStarted JobSuspended
    '''),
    ('HeartbeatEvent', 0x7E, '''
        RedfishServiceFunctional
    '''),
    ('Telemetry', 0x7F, '''
        TriggerDiscreteConditionMet TriggerNumericAboveLowerCritical
        TriggerNumericAboveUpperCritical TriggerNumericAboveUpperWarning
        TriggerNumericBelowLowerCritical TriggerNumericBelowLowerWarning
        TriggerNumericBelowUpperCritical TriggerNumericReadingNormal
    '''),
    ('Composition', 0x3C, '''
        ConstrainedResourceAlreadyReserved EmptyManifest IncompatibleZone NoResourceMatch
        ResourceBlockChanged ResourceBlockCompositionStateChanged ResourceBlockInUse
        ResourceBlockInvalid ResourceBlockNotFound ResourceBlockStateChanged
        ResourceZoneMembershipChanged SpecifiedResourceAlreadyReserved
        UnableToProcessStanzaRequest
    '''),
    ('Fabric', 0x3D, '''
        AddressPoolCreated AddressPoolModified AddressPoolRemoved CableFailed CableInserted
        CableOK CableRemoved ConnectionCreated ConnectionModified ConnectionRemoved
        DegradedDownstreamLinkEstablished DegradedInterswitchLinkEstablished
        DegradedUpstreamLinkEstablished DownstreamLinkDropped DownstreamLinkEstablished
        DownstreamLinkFlapDetected EndpointCreated EndpointModified EndpointRemoved
        InterswitchLinkDropped InterswitchLinkEstablished InterswitchLinkFlapDetected
        MaxFrameSizeExceeded MediaControllerAdded MediaControllerModified
        MediaControllerRemoved PortAutomaticallyDisabled PortAutomaticallyEnabled
        PortDegraded PortFailed PortManuallyDisabled PortManuallyEnabled PortOK
        SwitchDegraded SwitchFailed SwitchOK UpstreamLinkDropped UpstreamLinkEstablished
        UpstreamLinkFlapDetected ZoneCreated ZoneModified ZoneRemoved
    '''),
    ('EthernetFabric', 0x3E, '''
        LLDPInterfaceDisabled LLDPInterfaceEnabled MLAGInterfaceDegraded MLAGInterfaceDown
        MLAGInterfacesUp MLAGPeerDown MLAGPeerUp RoutingFailureThresholdExceeded
    '''),
]
# --- registry table: end


_REGISTRY_CLASSES = dict((prefix.lower(), event_class)
                         for prefix, event_class, _keys in _REGISTRY_TABLE)
_REGISTRY_CODES = dict(((prefix.lower(), key), index + 1)
                       for prefix, _class, keys in _REGISTRY_TABLE
                       for index, key in enumerate(keys.split()))


def registry_pair(message_id):
    """(class, code) of a registry MessageId by its registry and key; the
    version digits take no part."""
    parts = _registry_parts(message_id)
    if parts is None:
        return _hashed_pair(message_id)
    registry, key = parts
    known = _REGISTRY_CLASSES.get(registry.lower())
    if known is None:
        return _hashed_pair('%s.%s' % parts)
    code = _REGISTRY_CODES.get((registry.lower(), key))
    return known, code if code else 0x8000 | (_crc(key) & 0x7FFF)


def _name_key(text):
    return re.sub(r'[^a-z0-9]', '', text.lower())


# IPMI sensor-type codes by the names the Redfish LogEntry schema gives
# them (SensorType), and by the IPMI names where they differ.
_SENSOR_TYPES = dict((_name_key(name), code) for code, names in [
    (0x01, 'Temperature'), (0x02, 'Voltage'), (0x03, 'Current'), (0x04, 'Fan'),
    (0x05, 'Physical Chassis Security|Physical Security'),
    (0x06, 'Platform Security Violation Attempt'), (0x07, 'Processor'),
    (0x08, 'Power Supply / Converter|Power Supply'), (0x09, 'PowerUnit'),
    (0x0A, 'CoolingDevice'), (0x0B, 'Other Units-based Sensor'), (0x0C, 'Memory'),
    (0x0D, 'Drive Slot/Bay|Drive Slot'), (0x0E, 'POST Memory Resize'),
    (0x0F, 'System Firmware Progress'), (0x10, 'Event Logging Disabled'),
    (0x11, 'Watchdog 1'), (0x12, 'System Event'), (0x13, 'Critical Interrupt'),
    (0x14, 'Button/Switch'), (0x15, 'Module/Board'), (0x16, 'Microcontroller/Coprocessor'),
    (0x17, 'Add-in Card'), (0x18, 'Chassis'), (0x19, 'ChipSet'), (0x1A, 'Other FRU'),
    (0x1B, 'Cable/Interconnect'), (0x1C, 'Terminator'),
    (0x1D, 'SystemBoot/Restart|System Boot / Restart Initiated'), (0x1E, 'Boot Error'),
    (0x1F, 'BaseOSBoot/InstallationStatus|Base OS Boot / Installation Status'),
    (0x20, 'OS Stop/Shutdown'), (0x21, 'Slot/Connector'),
    (0x22, 'System ACPI PowerState|System ACPI Power State'),
    (0x23, 'Watchdog|Watchdog 2'), (0x24, 'Platform Alert'), (0x25, 'Entity Presence'),
    (0x26, 'Monitor ASIC/IC'), (0x27, 'LAN'), (0x28, 'Management Subsystem Health'),
    (0x29, 'Battery'), (0x2A, 'Session Audit'), (0x2B, 'Version Change'), (0x2C, 'FRUState'),
] for name in names.split('|'))

# EntryCode names of the threshold offsets 0 to 0x0B, in offset order.
_THRESHOLD_CODES = dict((_name_key('%s %s - going %s' % (side, level, way)), index)
                        for index, (side, level, way) in enumerate(
                            (side, level, way)
                            for side in ('Lower', 'Upper')
                            for level in ('Non-critical', 'Critical', 'Non-recoverable')
                            for way in ('low', 'high')))

_SEL_ID_RE = re.compile(r'^(0[xX])?([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$')
_HEX_BYTE_RE = re.compile(r'^\s*(?:0[xX])?([0-9A-Fa-f]{1,2})\s*$')


def _byte(value):
    if _is_int(value) and 0 <= value <= 255:
        return value
    if _is_text(value):
        match = _HEX_BYTE_RE.match(value)
        if match:
            return int(match.group(1), 16)
    return None


def _oem_objects(entry):
    """The objects below Oem, in name order (one per maker namespace)."""
    oem = entry.get('Oem')
    if not isinstance(oem, dict):
        return []
    return [(name, oem[name]) for name in sorted(oem) if isinstance(oem[name], dict)]


def _oem_value(entry, key, accept):
    """Oem.<any>.<key>: the first value `accept` takes, else None."""
    for _name, own in _oem_objects(entry):
        if accept(own.get(key)):
            return own.get(key)
    return None


def _raw_event_data(entry):
    """Oem.<any>.RawEventData, the IPMI bytes some services add to a SEL entry."""
    return _oem_value(entry, 'RawEventData', lambda value: isinstance(value, dict)) or {}


def _own_pair(own):
    event_class, code = own.get('Class'), own.get('Code')
    if _is_int(event_class) and _is_int(code) and _valid_pair(event_class, code):
        return event_class, code
    return None


def oem_pair(entry, oem_namespace=''):
    """The entry's own Oem.<namespace>.Class and .Code: the namespace set,
    else the one Oem object that carries them (with several, none: the
    setting chooses then)."""
    objects = _oem_objects(entry)
    if oem_namespace:
        objects = [(name, own) for name, own in objects if name == oem_namespace]
    pairs = [pair for pair in (_own_pair(own) for _name, own in objects) if pair]
    return pairs[0] if len(pairs) == 1 else None


def _sensor_type(entry, raw):
    code = _byte(raw.get('SensorType'))
    if code is None:
        named = entry.get('SensorType')
        if _is_text(named):
            code = _SENSOR_TYPES.get(_name_key(named), _byte(named))
    return code if code and code & 0x7F else None


def _sel_data(entry, message_id, sensor):
    """The match of the SEL event data: the MessageId, else (a maker that
    gives every entry one registry MessageId) the Message."""
    sel = entry.get('EntryType') == 'SEL' or sensor is not None
    for text in (message_id, entry.get('Message')):
        match = _SEL_ID_RE.match(text.strip()) if _is_text(text) else None
        if match and (match.group(1) or sel):
            return match
    return None


def sel_pair(entry, message_id):
    """(class, code) of an IPMI SEL entry, None when the entry is none."""
    raw = _raw_event_data(entry)
    sensor = _sensor_type(entry, raw)
    match = _sel_data(entry, message_id, sensor)
    if not match:
        return None
    data = bytearray(binascii.unhexlify(match.group(2)))
    direction_type = data[0] if len(data) == 4 else _byte(raw.get('EventDirAndType'))
    event_data = data[-3:]
    entry_code = entry.get('EntryCode')
    entry_code = _name_key(entry_code) if _is_text(entry_code) else ''
    if direction_type is not None and direction_type & 0x7F:
        event_type, deassert = direction_type & 0x7F, direction_type >> 7
    else:
        deassert = 1 if entry_code == 'deassert' else 0
        # Event data 1 bits 5:4 = 01 (threshold in byte 3) exist for
        # threshold sensors only.
        threshold = (event_data[0] >> 4) & 3 == 1 or entry_code in _THRESHOLD_CODES
        event_type = 0x01 if threshold else 0x6F
    if sensor is not None:
        return sensor & 0x7F, (event_type << 8) | (deassert << 7) | (event_data[0] & 0x0F)
    # No sensor type: the form of earlier versions, class from the type byte.
    pair = event_type, (event_data[0] << 8) | event_data[1]
    return pair if _valid_pair(*pair) else None


_EVENT_ID_KEYS = ('CommonEventID', 'EventID', 'EventId')
_DIGITS_RE = re.compile(r'\d+')
_BLANKS_RE = re.compile(r'\s+')


def _maker_event_id(entry):
    """A maker's own event identifier below Oem, e.g. "FQXSFPU4061I"."""
    oem = entry.get('Oem')
    if not isinstance(oem, dict):
        return None
    for name in sorted(oem):
        own = oem[name]
        if not isinstance(own, dict):
            continue
        for key in _EVENT_ID_KEYS:
            value = own.get(key)
            if _is_text(value) and value.strip() \
                    and not re.match(r'^(0[xX])?0*$', value.strip()):
                return value.strip()
    return None


def message_key(message):
    """The message text with numbers made "#": one key for every instance."""
    if not _is_text(message):
        return ''
    return _BLANKS_RE.sub(' ', _DIGITS_RE.sub('#', message)).strip()[:200]


# Entries that name no event at all: never 0, which the daemon refuses.
_NAMELESS_PAIR = (0x3F, 0xFFFF)


def class_and_code(entry, oem_namespace='', message_ids=None):
    """The entry's (class, code) by the rules of this module's header."""
    message_id = entry.get('MessageId')
    message_id = message_id.strip() if _is_text(message_id) else ''
    event_id = None if message_id else _maker_event_id(entry)
    if message_ids:
        for key in (message_id, _versionless(message_id), event_id):
            if key and key in message_ids:
                return message_ids[key]
    own = oem_pair(entry, oem_namespace)
    if own:
        return own
    sel = sel_pair(entry, message_id)
    if sel:
        return sel
    if message_id:
        return registry_pair(message_id)
    if event_id:
        return _hashed_pair(event_id)
    text = message_key(entry.get('Message'))
    if text:
        return _hashed_pair(u'text:' + text)
    return _NAMELESS_PAIR


def _clean(value):
    """Text with control characters made blanks; other types give ''."""
    if not isinstance(value, (str, _text_type)):
        return u''
    if not isinstance(value, _text_type):
        value = value.decode('utf-8', 'replace')
    return _CONTROL_RE.sub(u' ', value)


def _wide(value):
    return _clean(value)  # unicode on Python 2, str on Python 3


def _narrow(value):
    """Byte text on Python 2, str on Python 3 (UTF-8 safe)."""
    text = _clean(value)
    if _PY2:
        return text.encode('utf-8')
    return text.encode('utf-8', 'replace').decode('utf-8')


def _recommended_action(entry):
    resolution = entry.get('Resolution')
    if isinstance(resolution, (str, _text_type)) and resolution.strip():
        return resolution
    steps = entry.get('ResolutionSteps')
    if not isinstance(steps, list):
        return u''
    texts = []
    ordered = sorted((step for step in steps if isinstance(step, (dict, str, _text_type))),
                     key=lambda step: step.get('Priority', 0)
                     if isinstance(step, dict) and _is_int(step.get('Priority')) else 0)
    for step in ordered:
        if not isinstance(step, dict):
            texts.append(step)
            continue
        words = [step.get(name) for name in ('ResolutionType', 'Description')
                 if isinstance(step.get(name), (str, _text_type)) and step.get(name)]
        target = step.get('TargetComponentURI') or step.get('ActionURI')
        if isinstance(target, (str, _text_type)) and target:
            words.append(u'(%s)' % target)
        if words:
            texts.append(u' '.join(words))
    return u'; '.join(texts)


_LOG_SPAN = 100000000  # event numbers given to each log when several are read
_HASHED_NUMBERS = 1 << 30


def event_number(entry, position=0, several=False):
    """EventNumber of an entry of the log at `position` in log_service."""
    identity = entry.get('Id')
    if _is_text(identity) and re.match(r'^\d{1,10}$', identity.strip()):
        number = int(identity)
        if not several and number < 2 ** 31:
            return number
        if several and number < _LOG_SPAN:
            return position * _LOG_SPAN + number
    name = entry.get('@odata.id') if _is_text(entry.get('@odata.id')) else identity
    if not _is_text(name) or not name.strip():
        return 0
    return _HASHED_NUMBERS + _crc(name.strip()) % _HASHED_NUMBERS


def _key(name):
    return name  # native str keys: bytes on Python 2, text on Python 3


def _is_bool(value):
    return isinstance(value, bool)


def repaired(entry):
    """Resolved, else the maker's Oem.<any>.Repaired."""
    flag = entry.get('Resolved')
    if not _is_bool(flag):
        flag = _oem_value(entry, 'Repaired', _is_bool)
    return 1 if flag is True else 0


def occurrences(entry):
    """Oem.<any>.Count, how often the controller saw the event; None when
    not given."""
    count = _oem_value(entry, 'Count', _is_int)
    return count if count is not None and count >= 0 else None


def counted_update(previous, count, updated, now):
    """(Updated to return, what to remember) for an entry that counts its
    occurrences.  The daemon reports an entry again when its Updated is not
    older than the controller time of its last check, so a grown Count
    whose time did not move past the Updated returned before is returned
    with the controller's time of this read.  An Updated returned once
    never goes back while the count stands; a smaller count (the log was
    cleared) starts afresh.  Times are texts of one form: text order is
    time order."""
    if count is None:
        return updated, None
    if previous is None or count < previous[0]:
        return updated, (count, updated)
    last_count, last_updated = previous
    returned = max(updated, last_updated)
    if count > last_count and returned <= last_updated and now > last_updated:
        returned = now
    return returned, (count, returned)


def iml_item(entry, config, time_form, position=0, several=False):
    """The daemon's dictionary for one Redfish LogEntry."""
    event_class, code = class_and_code(entry, config.oem_namespace, config.message_ids)
    created = time_form.text(entry.get('Created'))
    modified = time_form.text(entry.get('Modified')) \
        or time_form.text(_oem_value(entry, 'Updated', lambda value: bool(time_form.text(value))))
    severity = entry.get('Severity')
    if not isinstance(severity, (str, _text_type)):
        severity = entry.get('MessageSeverity')
    return {
        _key('EventNumber'): event_number(entry, position, several),
        _key('Created'): _narrow(created),
        _key('Updated'): _narrow(modified or created),
        _key('Severity'): _narrow(severity),
        _key('Message'): _wide(entry.get('Message')),
        _key('RecommendedAction'): _wide(_recommended_action(entry)),
        _key('Repaired'): repaired(entry),
        _key('Class'): event_class,
        _key('Code'): code,
    }


def _sort_key(entry, time_form, index):
    parsed = _parse_time(entry.get('Created'))
    moment = None
    if parsed is not None:
        try:
            moment = time_form.to_utc(parsed)
        except OverflowError:
            moment = None
    identity = entry.get('Id')
    number = int(identity) if isinstance(identity, (str, _text_type)) \
        and re.match(r'^\d{1,18}$', identity.strip()) else -1
    return (moment is not None, moment or datetime.datetime.min, number, index)


_GENERATION_RE = re.compile(r'ilo\s*(\d{1,3})', re.IGNORECASE)


def generation_of(model, firmware, config_generation, explicit):
    """(generation, where it came from): the model, else the firmware, else
    the generation setting, else its default."""
    for source, text in (('model', model), ('firmware', firmware)):
        match = _GENERATION_RE.search(_clean(text))
        if match and int(match.group(1)) > 0:
            return int(match.group(1)), source
    return config_generation, 'generation setting' if explicit else 'default'


def product_text(model, firmware, config_generation, explicit=True):
    """Product text: "iLO <generation>" first (what the daemon reads), then
    the model, the firmware and where the generation came from."""
    generation, source = generation_of(model, firmware, config_generation, explicit)
    model = _clean(model).strip()
    firmware = _clean(firmware).strip()
    return u'iLO %d; model=%s; firmware=%s; generation from %s' % (
        generation, model or u'?', firmware or u'?', source)


# --------------------------------------------------------------------------
# Public functions

_FULL_COLLECTION_CALLS = 100
_calls = [0]


def _run(function, user, password, work, failed):
    # What a call allocates (parsed pages, items) holds no reference
    # cycles, but the cyclic collector would walk the kept caches again and
    # again while it is allocated: it is off during a call, and a full
    # collection every 100 calls frees whatever cycles a call left.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _run_call(function, user, password, work, failed)
    finally:
        if collecting:
            gc.enable()
            _calls[0] += 1
            if _calls[0] % _FULL_COLLECTION_CALLS == 0:
                gc.collect()


def _run_call(function, user, password, work, failed):
    status, message = STATUS_INTERNAL, 'internal error'
    try:
        _diag_path[0] = ''
        try:
            config = _load_config()
            _diag_path[0] = config.diagnostics_log
        except _Failure:
            _diag_path[0] = _install_path('log', 'qmxsmsrv-collector.log')
            raise
        redfish = _Redfish(config, user, password)
        succeeded = False
        try:
            redfish.login()
            result = work(redfish)
            succeeded = True
        finally:
            redfish.finish(succeeded)
        _last_error[0] = ''
        return result
    except _Failure as failure:
        status, message = failure.status, failure.message
    except Exception as error:  # never let an exception reach the daemon
        status, message = STATUS_INTERNAL, 'internal error: %s' % type(error).__name__
    except BaseException as error:
        status, message = STATUS_INTERNAL, 'interrupted: %s' % type(error).__name__
    try:
        _diagnose(function, status, message)
    except Exception:
        pass
    return failed(status, message)


def is_ip_assigned(*_unused):
    """0: this collector always needs the credentials (see the header)."""
    return 0


def _product(redfish):
    """(product text, generation, source, manager path or '')."""
    config = redfish.config
    explicit = 'generation' in config.explicit
    try:
        path = redfish.manager_path()
        manager = redfish.manager()
    except _Failure as failure:
        if failure.status != STATUS_LOGIN or redfish.auth_headers:
            raise
        # Without credentials only the public service root can be read.
        model = redfish.root.get('Product') or redfish.root.get('Name')
        generation, source = generation_of(model, u'', config.generation, explicit)
        return product_text(model, u'', config.generation, explicit), generation, source, ''
    model, firmware = manager.get('Model'), manager.get('FirmwareVersion')
    generation, source = generation_of(model, firmware, config.generation, explicit)
    return product_text(model, firmware, config.generation, explicit), generation, source, path


def get_prodgen(user='', password='', source=0, *_unused):
    """(status, product text)."""
    def work(redfish):
        return STATUS_OK, _narrow(_product(redfish)[0])
    return _run('get_prodgen', user, password, work,
                lambda status, message: (status, _narrow(message)))


def _controller_time(redfish, manager):
    form = _TimeForm.of_manager(redfish.config, manager)
    text = form.text(manager.get('DateTime'))
    if not text:
        wanted = redfish.config.manager
        raise _Failure(STATUS_PROTOCOL, 'the manager %s reports no valid DateTime (manager '
                       'setting: %s); set manager to the Id or path of the controller\'s '
                       'manager' % (_safe_text(redfish.manager_path()),
                                    _safe_text(wanted) if wanted else 'none, the first with a clock'))
    return text


def get_datetime(user='', password='', generation=0, *_unused):
    """(status, controller time "YYYY-MM-DDTHH:MM:SS+hh:mm")."""
    def work(redfish):
        return STATUS_OK, _narrow(_controller_time(redfish, redfish.manager()))
    return _run('get_datetime', user, password, work,
                lambda status, message: (status, _narrow(message)))


def get_iml(user='', password='', generation=0, *_unused):
    """(status, list of entry dictionaries, oldest first)."""
    def work(redfish):
        return STATUS_OK, list(_iml(redfish))
    return _run('get_iml', user, password, work, lambda status, message: (status, []))


def describe(user='', password='', generation=0, *_unused):
    """(status, dict) for the operator's listing: see the header."""
    def work(redfish):
        manager = redfish.manager()
        product, found, source, path = _product(redfish)
        return STATUS_OK, {
            _key('datetime'): _narrow(_controller_time(redfish, manager)),
            _key('product'): _narrow(product),
            _key('generation'): found,
            _key('generation_source'): _narrow(source),
            _key('manager'): _narrow(path),
            _key('logs'): [_narrow(p) for p in redfish.log_entries_paths()],
        }
    return _run('describe', user, password, work, lambda status, message: (status, {}))


def check_config():
    """(status, text): the configuration as a call would load it; see the
    header."""
    try:
        config = _load_config()
        base = config.base_url
        parts = ['base_url https://%s' % base['host_header'],
                 'verify_certificate %s' % ('yes' if config.verify_certificate else 'no')]
        if config.ca_file:
            parts.append('ca_file %s' % config.ca_file)
        parts += ['auth %s' % config.auth,
                  'manager %s' % (config.manager or '(first)'),
                  'log_service %s' % ', '.join(config.log_service),
                  'generation %d (%s)' % (config.generation, 'setting' if 'generation' in config.explicit
                                          else 'default'),
                  'keep_session %s' % ('yes' if config.keep_session else 'no'),
                  '%d message map%s' % (len(config.message_map),
                                        '' if len(config.message_map) == 1 else 's')]
        _last_error[0] = ''
        return STATUS_OK, _narrow(_safe_text(', '.join(parts)))
    except _Failure as failure:
        status, message = failure.status, failure.message
    except Exception as error:
        status, message = STATUS_INTERNAL, 'internal error: %s' % type(error).__name__
    _last_error[0] = 'status %d: %s' % (status, message)
    return status, _narrow(message)


class _Stale(Exception):
    """A kept page summary refers to an item that is no longer kept."""


def _iml(redfish):
    try:
        return _iml_once(redfish)
    except _Stale:
        link = redfish.link
        link.pages, link.mapped, link.items = {}, {}, None
        return _iml_once(redfish)


def _iml_once(redfish):
    config = redfish.config
    form = _TimeForm.of_manager(config, redfish.manager(max_age=_MANAGER_SECONDS))
    link = redfish.link
    paths = redfish.log_entries_paths()
    several = len(paths) > 1
    settings = (form.utc, form.offset, form.assumed, config.oem_namespace,
                config.message_ids_digest, tuple(paths))
    if link.settings != settings:
        # Items depend on these: every page is read and mapped afresh.
        link.pages, link.mapped, link.items, link.settings = {}, {}, None, settings
    read = set()
    logs = [_read_log(redfish, path, read) for path in paths]
    for stale in [key for key in link.pages if key not in read]:
        del link.pages[stale]
    # Nothing changed since the last call (same bytes of every page and
    # entry read): the same items.
    signature = tuple(key for _members, keys in logs for key in keys)
    if link.items is not None and link.items[0] == signature:
        return link.items[1]
    # A page changes as a whole when one entry is added (its member count
    # changes too): entries whose mapped properties did not change keep
    # their items, only new or changed ones are mapped.
    known, mapped, keyed = link.mapped, {}, []
    counts = _count_memory(redfish, settings)
    now = None
    for position, (members, _keys) in enumerate(logs):
        for fingerprint, entry in _unique(members):
            key = (position, fingerprint)
            done = known.get(key) or mapped.get(key)
            if done is None:
                if entry is None:
                    raise _Stale()
                item = iml_item(entry, config, form, position, several)
                count = occurrences(entry)
                identity = (position, _identity(entry)) if count is not None else None
                if identity is not None:
                    previous = counts[1].get(identity)
                    if now is None and previous is not None and count > previous[0]:
                        # The clock as of now, not of a kept manager copy.
                        now = _controller_time(redfish, redfish.manager())
                    updated, counts[1][identity] = counted_update(
                        previous, count, item[_key('Updated')], now or '')
                    item[_key('Updated')] = _narrow(updated)
                done = (_sort_key(entry, form, 0)[:3], item, identity)
            mapped[key] = done
            keyed.append((done[0], len(keyed), done[1]))
    # Only the counts of entries still in the log are remembered.
    kept = set(done[2] for done in mapped.values())
    for identity in [identity for identity in counts[1] if identity not in kept]:
        del counts[1][identity]
    keyed.sort(key=lambda triple: triple[:2])
    items = [item for _moment, _index, item in keyed]
    link.items, link.mapped = (signature, items), mapped
    # Only the items are kept, not the entries they came from.
    for _etag, _digest, summary in link.pages.values():
        summary[0][:] = [(dedup, fingerprint, None) for dedup, fingerprint, _ in summary[0]]
    return items


# Occurrence counts last seen, by (log, entry): (count, Updated returned).
# They outlive a failed call (which drops the link), so that a count that
# grew meanwhile is still noticed; other settings or another controller
# start afresh.
_counts = [None, {}]


def _count_memory(redfish, settings):
    base = redfish.config.base_url
    key = (base['host'], base['port'], settings)
    if _counts[0] != key:
        _counts[:] = [key, {}]
    return _counts


def _identity(entry):
    identity = entry.get('@odata.id') or entry.get('Id')
    return identity if _is_text(identity) else repr(identity)


# Every LogEntry property that an item or the order depends on.
_MAPPED_PROPERTIES = ('@odata.id', 'Id', 'Created', 'Modified', 'Severity', 'MessageSeverity',
                      'Message', 'Resolution', 'ResolutionSteps', 'Resolved', 'MessageId',
                      'EntryType', 'SensorType', 'EntryCode', 'Oem')


def _member(entry):
    """(identity in the log, digest of the mapped properties, entry)."""
    dedup = entry.get('@odata.id') or entry.get('Id')
    if not isinstance(dedup, (str, _text_type)) or not dedup:
        dedup = None
    text = repr(tuple(map(entry.get, _MAPPED_PROPERTIES)))
    if not isinstance(text, bytes):
        text = text.encode('utf-8', 'backslashreplace')
    return dedup, hashlib.sha256(text).digest(), entry


def _page_summary(redfish, page, path):
    """([members], paths of link-only members, next page) of a log page."""
    members = page.get('Members')
    if not isinstance(members, list):
        raise _Failure(STATUS_PROTOCOL, 'GET %s: no Members list' % _safe_text(path))
    inline, linked = [], []
    for member in members:
        if not isinstance(member, dict):
            raise _Failure(STATUS_PROTOCOL, 'GET %s: a member is not an object'
                           % _safe_text(path))
        if 'Id' not in member and 'Created' not in member:
            linked.append(redfish._link_path(member))
        else:
            inline.append(_member(member))
    following = page.get('Members@odata.nextLink')
    return inline, linked, redfish._link_path(following, path) if following else None


def _entry_summary(redfish, entry, path):
    return [_member(entry)], [], None


def _read_log(redfish, first_page, read):
    """(members of the log in the order read, content keys of every page
    and link-only member read)."""
    config = redfish.config
    seen = set()
    members = []
    pending = []
    keys = []
    page_path = first_page
    while page_path:
        if page_path in seen:
            raise _Failure(STATUS_PAGING, 'the next-page link leads back to %s, a page already '
                           'read' % _safe_text(page_path))
        if len(seen) >= config.max_pages:
            raise _Failure(STATUS_PAGING, 'the log has more than max_pages (%d) pages'
                           % config.max_pages)
        seen.add(page_path)
        (inline, linked, page_path), digest, path = redfish.get_cached(page_path, _page_summary)
        read.add(path)
        keys.append(digest)
        members.extend(inline)
        pending.extend(linked)
    for path in pending:
        (inline, _linked, _next), digest, path = redfish.get_cached(path, _entry_summary)
        read.add(path)
        keys.append(digest)
        members.extend(inline)
    return members, keys


def _unique(members):
    """(fingerprint, entry) of each entry once: the log may change while it
    is paged, and the last copy read wins, at the place of the first."""
    last = {}
    for index, (dedup, _fingerprint, _entry) in enumerate(members):
        if dedup is not None:
            last[dedup] = index
    for index, (dedup, fingerprint, entry) in enumerate(members):
        if dedup is None:
            yield fingerprint, entry
        elif dedup in last:
            _dedup, fingerprint, entry = members[last.pop(dedup)]
            yield fingerprint, entry
