# -*- coding: utf-8 -*-
"""Collector module of QMXsmsrv: reads the management controller's clock,
product and integrated management log (IML) over DMTF Redfish (HTTPS + JSON).

The daemon imports this module from <root>/opt/veq/halvorn/bin and calls:

  is_ip_assigned()                   -> int
  get_prodgen(user, password, src)   -> (status, product text)
  get_datetime(user, password, gen)  -> (status, controller time)
  get_iml(user, password, gen)       -> (status, [entry dict, ...])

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
  manager            Id or path of the manager to read; default: the first
                     member of /redfish/v1/Managers
  log_service        Id or path of the log service to read, default IML;
                     an Id is looked up among the log services of every
                     system, then of every manager
  oem_namespace      name below "Oem" whose integer Class and Code give an
                     entry's class and code; default: none
  generation         1 to 99: generation to report when the manager's model
                     and firmware name none; default: none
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
  10006   time-out: a request exceeded timeout, or the call exceeded
          time_limit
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
X-Auth-Token) and deleted before the call returns, also after a failure;
auto falls back to HTTP Basic when the root names no session collection or
the POST answers 404, 405 or 501.  Empty credentials send no authentication
at all.  Credentials and tokens never reach a log line or a message.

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
All entries of the log service, following Members@odata.nextLink, reading
members that come as links only, oldest first: sorted by Created (as UTC),
then by numeric Id; entries without a readable Created come first.  Keys:
  EventNumber        Id when it is a decimal number below 2**31, else 0
  Created            Created
  Updated            Modified, else Created
  Severity           Severity, else MessageSeverity ("OK", "Warning",
                     "Critical" as the controller gives them)
  Message            Message
  RecommendedAction  Resolution, else the ResolutionSteps joined with "; "
  Repaired           1 when Resolved is true, else 0
  Class, Code        see below
Message and RecommendedAction are unicode on Python 2 (the daemon reads
them as wide text); Severity, Created and Updated are byte strings there.
Control characters in texts become blanks.

Class and code, first rule that gives a class 1..127 and a code 1..65535:
  1. oem_namespace set and the entry has integers Oem.<namespace>.Class
     and Oem.<namespace>.Code:
       "Oem": {"Veq": {"Class": 19, "Code": 288}}  -> class 0x13, code 0x0120
  2. MessageId written as 0xNNAABBCC (SEL style): class NN & 0x7F,
     code AABB:
       "MessageId": "0x13012000"                    -> class 0x13, code 0x0120
       "MessageId": "0x87000203"                    -> class 0x07, code 0x0002
  3. MessageId found in the message map, first as given, then without its
     version numbers ("ResourceEvent.1.0.ResourceErrorsDetected" is also
     looked up as "ResourceEvent.ResourceErrorsDetected"):
       {"ResourceEvent.ResourceErrorsDetected": "0x00700001"}
                                                    -> class 0x70, code 0x0001
     A value is the definition file's form "0xCCCCDDDD" (class in the upper,
     code in the lower 16 bits) or {"Class": 112, "Code": 1}; keys that
     start with "_" are comments.  Later files override earlier ones.
  4. Otherwise class 0 and code 0: the daemon records the entry but never
     reports it.
So an entry is reported when the definition file holds [0x00CCDDDD] for
the class CC and code DDDD that these rules give.

is_ip_assigned
--------------
Answers whether the controller can be read without credentials.  This
collector always logs in with the credentials the daemon passes, so it
answers 0: the daemon then loads the credentials for its first product
query.  The daemon's retries without credentials read the public service
root only; they succeed when the configuration declares the generation.
"""

from __future__ import absolute_import, division

import base64
import datetime
import io
import json
import os
import re
import select
import socket
import ssl
import sys
import time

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


def _parse_optional_generation(value):
    if value == '':
        return None
    return _number_parser(1, 99, True)(value)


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
    'log_service': (_parse_resource, 'IML'),
    'oem_namespace': (_parse_name, ''),
    'generation': (_parse_optional_generation, None),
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

def _safe_text(text):
    """Text for a log line: printable ASCII, bounded."""
    if not isinstance(text, _text_type):
        text = text.decode('utf-8', 'replace') if isinstance(text, bytes) else _text_type(text)
    text = re.sub(r'[^\x20-\x7e]', '?', text)
    return str(text[:400])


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

    def __init__(self, config, end):
        self.config = config
        self.end = end
        self.base = config.base_url
        self.context, self.manual_name_check = _ssl_context(config)
        self.limit = config.max_response_kib * 1024
        self.sock = None
        self.buf = bytearray()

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
            raise _Failure(STATUS_TIMEOUT, '%s: the call exceeded its time limit of %g s'
                           % (what, self.config.time_limit))
        return min(self.config.timeout, remaining)

    def _connect(self, what):
        host, port = self.base['host'], self.base['port']
        try:
            raw = socket.create_connection((host, port), timeout=self._wait(what))
        except socket.timeout:
            raise _Failure(STATUS_TIMEOUT, '%s: no connection to %s port %d within %g s'
                           % (what, host, port, self.config.timeout))
        except (socket.error, OSError) as error:
            raise _Failure(STATUS_CONNECTION, '%s: cannot connect to %s port %d: %s'
                           % (what, host, port, _error_text(error)))
        try:
            raw.settimeout(self._wait(what))
            # Before 3.7 an address is no server name to send or check.
            name = host if hasattr(ssl, 'HAS_NEVER_CHECK_COMMON_NAME') or not _is_ip(host) \
                else None
            sock = self.context.wrap_socket(raw, server_hostname=name,
                                            do_handshake_on_connect=False)
            self._handshake(sock, what)
            if self.manual_name_check:
                _check_peer_name(sock.getpeercert(), host)
        except _Failure:
            raw.close()
            raise
        except socket.timeout:
            raw.close()
            raise _Failure(STATUS_TIMEOUT, '%s: TLS handshake with %s timed out' % (what, host))
        except (ssl.SSLError, ssl.CertificateError, ValueError) as error:
            raw.close()
            if 'timed out' in str(error):
                raise _Failure(STATUS_TIMEOUT, '%s: TLS handshake with %s timed out'
                               % (what, host))
            raise _Failure(STATUS_TLS, '%s: TLS failure with %s: %s'
                           % (what, host, _safe_text(str(error))))
        except (socket.error, OSError) as error:
            raw.close()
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
            raise _Failure(STATUS_TIMEOUT, '%s: no answer within %g s'
                           % (what, self.config.timeout))
        except ssl.SSLError as error:
            if 'timed out' in str(error):
                raise _Failure(STATUS_TIMEOUT, '%s: no answer within %g s'
                               % (what, self.config.timeout))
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

    def _read_response(self, what, method):
        while True:
            line = self._readline(what, started=False)
            fields = line.split(None, 2)
            if len(fields) < 2 or not fields[0].startswith(b'HTTP/1.') \
                    or not re.match(br'^\d{3}$', fields[1]):
                raise _Failure(STATUS_PROTOCOL, '%s: the answer is not HTTP' % what)
            status = int(fields[1])
            version = fields[0]
            headers = {}
            header_bytes = 0
            while True:
                line = self._readline(what)
                header_bytes += len(line)
                if header_bytes > _MAX_HEADER_BYTES or len(headers) > _MAX_HEADERS:
                    raise _Failure(STATUS_PROTOCOL, '%s: too many header lines' % what)
                if line in (b'\r\n', b'\n'):
                    break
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
                raise _Failure(STATUS_TIMEOUT, '%s: sending timed out' % what)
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

class _Redfish(object):
    """Authenticated JSON access to one controller during one call."""

    def __init__(self, config, user, password):
        self.config = config
        self.start = _now()
        reserve = min(_LOGOUT_RESERVE, config.timeout, config.time_limit * 0.2)
        self.http = _Http(config, self.start + config.time_limit - reserve)
        self.end = self.start + config.time_limit
        self.user = _credential_text(user)
        self.password = _credential_text(password)
        self.auth_headers = []
        self.session_path = None
        self.root = None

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

    def get(self, link, headers=None):
        path = self._link_path(link)
        what = 'GET %s' % _safe_text(path)
        response = self.http.request('GET', path, headers if headers is not None
                                     else self.auth_headers)
        self._check(response, what)
        return self._json(response, what)

    def login(self):
        self.root = self.get(_SERVICE_ROOT, headers=[])
        if not self.user and not self.password:
            return
        mode = self.config.auth
        sessions = (self.root.get('Links') or {}).get('Sessions') \
            if isinstance(self.root.get('Links'), dict) else None
        if mode != 'basic' and sessions:
            if self._create_session(self._link_path(sessions), mode):
                return
        elif mode == 'session':
            raise _Failure(STATUS_PROTOCOL, 'the service root names no session collection '
                           '(Links.Sessions); set auth to basic or auto')
        token = base64.b64encode((self.user + ':' + self.password).encode('utf-8'))
        self.auth_headers = [('Authorization', 'Basic ' + token.decode('ascii'))]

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
        self.auth_headers = [('X-Auth-Token', token)]
        try:
            self.session_path = self._link_path(location) if location else None
        except _Failure:
            self.session_path = None
        return True

    def close(self):
        """Deletes the session within the time kept for it, then disconnects."""
        try:
            if self.session_path:
                self.http.end = self.end
                response = self.http.request('DELETE', self.session_path, self.auth_headers)
                if not 200 <= response.status < 300 and response.status != 404:
                    _diagnose('logout', response.status, 'DELETE of the session answered HTTP %d'
                              % response.status)
        except _Failure as failure:
            _diagnose('logout', failure.status, failure.message)
        finally:
            self.session_path = None
            self.auth_headers = []
            self.http.close()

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

    def manager(self):
        wanted = self.config.manager
        if wanted.startswith('/'):
            return self.get(wanted)
        paths = self.members(self.root_link('Managers'))
        for path in paths:
            if not wanted or _last_segment(path) == wanted.lower():
                return self.get(path)
        if not paths:
            raise _Failure(STATUS_PROTOCOL, 'the controller lists no manager')
        raise _Failure(404, 'no manager with Id %s' % wanted)

    def log_entries_path(self):
        wanted = self.config.log_service
        if wanted.startswith('/'):
            service = self.get(wanted)
        else:
            service = None
            for collection_name in ('Systems', 'Managers'):
                if service is not None or not self.root.get(collection_name):
                    continue
                for owner in self.members(self.root[collection_name]):
                    services = self.get(owner).get('LogServices')
                    if not services:
                        continue
                    for path in self.members(services):
                        if _last_segment(path) == wanted.lower():
                            service = self.get(path)
                            break
                    if service is not None:
                        break
            if service is None:
                raise _Failure(404, 'no log service with Id %s on the controller' % wanted)
        entries = service.get('Entries')
        if not entries:
            raise _Failure(STATUS_PROTOCOL, 'log service %s has no Entries link'
                           % _safe_text(wanted))
        return self._link_path(entries)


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
_SEL_RE = re.compile(r'^0[xX]([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})[0-9A-Fa-f]{2}$')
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


def _valid_pair(event_class, code):
    return 1 <= event_class <= 127 and 1 <= code <= 65535


def _versionless(message_id):
    parts = message_id.split('.')
    kept = [part for index, part in enumerate(parts)
            if index in (0, len(parts) - 1) or not part.isdigit()]
    return '.'.join(kept)


def class_and_code(entry, oem_namespace='', message_ids=None):
    """The entry's (class, code) by the rules of this module's header."""
    oem = entry.get('Oem')
    if oem_namespace and isinstance(oem, dict) and isinstance(oem.get(oem_namespace), dict):
        own = oem[oem_namespace]
        event_class, code = own.get('Class'), own.get('Code')
        if _is_int(event_class) and _is_int(code) and _valid_pair(event_class, code):
            return event_class, code
    message_id = entry.get('MessageId')
    if isinstance(message_id, (str, _text_type)):
        message_id = message_id.strip()
        match = _SEL_RE.match(message_id)
        if match:
            event_class = int(match.group(1), 16) & 0x7F
            code = int(match.group(2) + match.group(3), 16)
            if _valid_pair(event_class, code):
                return event_class, code
        for key in (message_id, _versionless(message_id)):
            if message_ids and key in message_ids:
                return message_ids[key]
    return 0, 0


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


def _event_number(entry):
    identity = entry.get('Id')
    if isinstance(identity, (str, _text_type)) and re.match(r'^\d{1,10}$', identity.strip()):
        number = int(identity)
        if number < 2 ** 31:
            return number
    return 0


def _key(name):
    return name  # native str keys: bytes on Python 2, text on Python 3


def iml_item(entry, config, time_form):
    """The daemon's dictionary for one Redfish LogEntry."""
    event_class, code = class_and_code(entry, config.oem_namespace, config.message_ids)
    created = time_form.text(entry.get('Created'))
    modified = time_form.text(entry.get('Modified'))
    severity = entry.get('Severity')
    if not isinstance(severity, (str, _text_type)):
        severity = entry.get('MessageSeverity')
    return {
        _key('EventNumber'): _event_number(entry),
        _key('Created'): _narrow(created),
        _key('Updated'): _narrow(modified or created),
        _key('Severity'): _narrow(severity),
        _key('Message'): _wide(entry.get('Message')),
        _key('RecommendedAction'): _wide(_recommended_action(entry)),
        _key('Repaired'): 1 if entry.get('Resolved') is True else 0,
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


def product_text(model, firmware, configured):
    """Product text whose first "iLO" is followed by the generation, when
    the model, the firmware or the configuration gives one."""
    model = _clean(model).strip()
    firmware = _clean(firmware).strip()
    details = u'model=%s; firmware=%s' % (model or u'?', firmware or u'?')
    for source in (model, firmware):
        match = _GENERATION_RE.search(source)
        if match and int(match.group(1)) > 0:
            return u'iLO %d; %s' % (int(match.group(1)), details)
    if configured:
        return u'iLO %d; %s; generation from configuration' % (configured, details)
    # Nothing names a generation: the daemon will find none either.
    return u'generation unknown; ' + details


# --------------------------------------------------------------------------
# Public functions

def _run(function, user, password, work, failed):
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
        try:
            redfish.login()
            result = work(redfish)
        finally:
            redfish.close()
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


def get_prodgen(user='', password='', source=0, *_unused):
    """(status, product text)."""
    def work(redfish):
        configured = redfish.config.generation
        try:
            manager = redfish.manager()
        except _Failure as failure:
            if failure.status == STATUS_LOGIN and not redfish.auth_headers and configured:
                product = redfish.root.get('Product') or redfish.root.get('Name')
                return STATUS_OK, _narrow(product_text(product, u'', configured))
            raise
        return STATUS_OK, _narrow(product_text(manager.get('Model'),
                                               manager.get('FirmwareVersion'), configured))
    return _run('get_prodgen', user, password, work,
                lambda status, message: (status, _narrow(message)))


def get_datetime(user='', password='', generation=0, *_unused):
    """(status, controller time "YYYY-MM-DDTHH:MM:SS+hh:mm")."""
    def work(redfish):
        manager = redfish.manager()
        form = _TimeForm.of_manager(redfish.config, manager)
        text = form.text(manager.get('DateTime'))
        if not text:
            raise _Failure(STATUS_PROTOCOL, 'the manager reports no valid DateTime')
        return STATUS_OK, _narrow(text)
    return _run('get_datetime', user, password, work,
                lambda status, message: (status, _narrow(message)))


def get_iml(user='', password='', generation=0, *_unused):
    """(status, list of entry dictionaries, oldest first)."""
    def work(redfish):
        config = redfish.config
        form = _TimeForm.of_manager(config, redfish.manager())
        entries = _read_entries(redfish, redfish.log_entries_path())
        ordered = sorted(range(len(entries)),
                         key=lambda index: _sort_key(entries[index], form, index))
        return STATUS_OK, [iml_item(entries[index], config, form) for index in ordered]
    return _run('get_iml', user, password, work, lambda status, message: (status, []))


def _read_entries(redfish, first_page):
    config = redfish.config
    seen = set()
    entries = {}
    order = []
    pending = []
    page_path = first_page
    while page_path:
        if page_path in seen:
            raise _Failure(STATUS_PAGING, 'the next-page link leads back to %s, a page already '
                           'read' % _safe_text(page_path))
        if len(seen) >= config.max_pages:
            raise _Failure(STATUS_PAGING, 'the log has more than max_pages (%d) pages'
                           % config.max_pages)
        seen.add(page_path)
        page = redfish.get(page_path)
        members = page.get('Members')
        if not isinstance(members, list):
            raise _Failure(STATUS_PROTOCOL, 'GET %s: no Members list' % _safe_text(page_path))
        for member in members:
            if not isinstance(member, dict):
                raise _Failure(STATUS_PROTOCOL, 'GET %s: a member is not an object'
                               % _safe_text(page_path))
            if 'Id' not in member and 'Created' not in member:
                pending.append(redfish._link_path(member))
            else:
                _remember(entries, order, member)
        following = page.get('Members@odata.nextLink')
        page_path = redfish._link_path(following, page_path) if following else None
    for path in pending:
        _remember(entries, order, redfish.get(path))
    return [entries[key] for key in order]


def _remember(entries, order, entry):
    # The log may change while it is paged: one entry per identity, the
    # last copy read wins.
    key = entry.get('@odata.id') or entry.get('Id')
    if not isinstance(key, (str, _text_type)) or not key:
        key = ('#', len(order))
    if key not in entries:
        order.append(key)
    entries[key] = entry
