# -*- coding: utf-8 -*-
"""HTTPS with a hard deadline, and the Redfish session kept between calls."""

from __future__ import absolute_import, division

import atexit
import base64
import hashlib
import hmac
import json
import os
import re
import select
import socket
import ssl

from .common import (
    STATUS_CONFIG, STATUS_CONNECTION, STATUS_INTERNAL, STATUS_LOGIN, STATUS_PROTOCOL,
    STATUS_SESSIONS, STATUS_TIMEOUT, STATUS_TLS, _Failure, _PY2, _diagnose, _now, _quote,
    _safe_text, _text_type, _urljoin, _urlsplit)
from .discovery import Discovery
from . import session_record as _record


_SERVICE_ROOT = '/redfish/v1/'


_MAX_HEADER_BYTES = 64 * 1024


_MAX_HEADERS = 200


_LOGOUT_RESERVE = 5.0


# The logout at the interpreter's exit: short, because the daemon gives the
# whole finalisation one second; a session it cannot end stays recorded and
# the next login deletes it.
_EXIT_LOGOUT_SECONDS = 0.5


# Requests and their cost, for cycle_stats(): counts since the last
# take_stats() and, for sessions, since the module was loaded.
_stats = {'requests': 0, 'bytes': 0, 'response_seconds_total': 0.0,
          'response_seconds_max': 0.0, 'discovery_requests': 0,
          'sessions_opened': 0, 'sessions_closed': 0}


_sent = [0]  # requests sent since the module was loaded


def take_stats():
    """The counters since the previous take_stats(); session counts stay
    cumulative."""
    taken = dict(_stats)
    for name in ('requests', 'bytes', 'discovery_requests'):
        _stats[name] = 0
    for name in ('response_seconds_total', 'response_seconds_max'):
        _stats[name] = 0.0
    return taken


_STATUS_RE = re.compile(r'^\d{3}$')


# Recorded sessions deleted at one login at most; more wait for the next.
_ORPHANS_PER_LOGIN = 4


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


_MEMBER_COUNT = b'"Members@odata.count"'
_MEMBER_COUNT_RE = re.compile(br'"Members@odata\.count"\s*:\s*(\d+)')


def _content_digest(body):
    """SHA-256 of an answer without its first Members@odata.count (found
    with a plain search: a regular expression over a large page costs more
    than the hash)."""
    digest = hashlib.sha256()
    view = memoryview(body)
    at = body.find(_MEMBER_COUNT)
    match = _MEMBER_COUNT_RE.match(body, at) if at >= 0 else None
    if match:
        digest.update(view[:at])
        view = view[match.end():]
    digest.update(view)
    return digest.digest()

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
        self.timeout = config.timeout
        self.end = end
        self.limit = config.max_response_kib * 1024
        self.limited = False
        self.bound = None  # seconds of a shorter end than time_limit (a logout's)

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
        self.limited = remaining < self.timeout
        return min(self.timeout, remaining)

    def _limit_reached(self, what):
        if self.bound is not None:
            return _Failure(STATUS_TIMEOUT, '%s: the logout\'s time limit of %g s reached'
                            % (what, self.bound), call_ended=True)
        return _Failure(STATUS_TIMEOUT, '%s: time limit of %g s reached (time_limit)'
                        % (what, self.config.time_limit), call_ended=True)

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
        self.buf.extend(self._recv_data(what, started))

    def _recv_data(self, what, started):
        """What the next read gives (one TLS record at most)."""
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
        return data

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
        if len(self.buf) >= count:
            data = bytes(self.buf[:count])
            del self.buf[:count]
            return data
        # A large answer comes in many records: joined once, not grown and
        # copied record by record.
        parts, have = [bytes(self.buf)], len(self.buf)
        self.buf = bytearray()
        while have < count:
            parts.append(self._recv_data(what, True))
            have += len(parts[-1])
        data = b''.join(parts)
        if have > count:  # the start of a next answer
            self.buf = bytearray(data[count:])
            data = data[:count]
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
                head = self.buf[:index].decode('latin-1')
                del self.buf[:index + size]
                return head.split('\n')
            if len(self.buf) > _MAX_HEADER_BYTES:
                raise _Failure(STATUS_PROTOCOL, '%s: too many header lines' % what)
            self._recv(what, len(self.buf) > 0)

    def open_stream(self, what, lines):
        """Sends the request `lines` on a new connection and reads only the
        head of its answer: (head lines, the body bytes read with it).  The
        connection's socket (sock) is then the caller's to read."""
        self.close()
        self._connect(what)
        self.sock.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1'))
        head = self._read_head(what)
        body, self.buf = bytes(self.buf), bytearray()
        return head, body

    def _read_response(self, what, method):
        while True:
            lines = self._read_head(what)
            fields = lines[0].split(None, 2)
            if len(fields) < 2 or not fields[0].startswith('HTTP/1.') \
                    or not _STATUS_RE.match(fields[1]):
                raise _Failure(STATUS_PROTOCOL, '%s: the answer is not HTTP' % what)
            status = int(fields[1])
            version = fields[0]
            if len(lines) > _MAX_HEADERS:
                raise _Failure(STATUS_PROTOCOL, '%s: too many header lines' % what)
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(':')
                if not sep:
                    raise _Failure(STATUS_PROTOCOL, '%s: malformed header line' % what)
                key = name.strip().lower()
                text = value.strip()
                headers[key] = headers[key] + ', ' + text if key in headers else text
            if 100 <= status < 200:
                continue
            break
        keep = version == 'HTTP/1.1' and 'close' not in headers.get('connection', '').lower()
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
        started = _now()
        _stats['requests'] += 1
        _sent[0] += 1
        try:
            response = self._exchange(what, method, data)
        finally:
            took = _now() - started
            _stats['response_seconds_total'] += took
            if took > _stats['response_seconds_max']:
                _stats['response_seconds_max'] = took
        _stats['bytes'] += len(response.body)
        return response

    def _exchange(self, what, method, data):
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


class _Link(object):
    """What outlives one call: the connection, the session and the caches
    for one controller, one set of credentials and one TLS setting.  A
    failed call drops it all, so the next call starts afresh."""

    def __init__(self, key, http):
        self.key = key
        self.http = http
        self.auth_headers = []
        self.session_path = None
        self.controller = None   # "host:port" of the session, for the record
        self.root = None
        self.found = {}      # discovered paths by setting: (time, value)
        self.manager = None  # (time, path, document) of the last read
        self.settings = None  # what the kept items depend on besides the entries
        self.items = None    # (signature, items) of the last get_iml
        self.mapped = {}     # (log, page, content digest) -> what was made of its entries
        self.paths = {}      # (link, base) -> checked path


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


class _Redfish(Discovery):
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

    @staticmethod
    def requests_sent():
        return _sent[0]

    @staticmethod
    def count_discovery(count):
        _stats['discovery_requests'] += count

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
        # The same links come back every cycle (pages, entries).
        known = self.link.paths.get((link, base))
        if known is None:
            known = self._checked_path(link, base)
            if len(self.link.paths) > 20000:
                self.link.paths.clear()
            self.link.paths[(link, base)] = known
        return known

    def _checked_path(self, link, base):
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

    def link_path(self, link, base=None):
        """Path of a link of the controller (relative to `base`); a link to
        another host is a protocol failure."""
        return self._link_path(link, base)

    def cached_get(self, path, cache, summarize, keep=True):
        """(summary, member count or None) of a GET of `path`, conditional
        where the controller gave an ETag: `cache` maps a path to what was
        kept of its last answer, (ETag, content digest, summary, count).
        An answer whose bytes did not change but for its member count (every
        page of a log carries the whole log's) is not parsed again;
        otherwise summarize(document, path) makes the summary.  `keep`:
        the answer is kept in `cache` for the next GET."""
        what = 'GET %s' % _safe_text(path)
        cached = cache.get(path)
        extra = [('If-None-Match', cached[0])] if cached and cached[0] else []
        response = self._get_response(path, extra)
        if response.status == 304 and cached:
            return cached[2], cached[3]
        self._check(response, what)
        body = response.body
        digest = _content_digest(body)
        at = body.find(_MEMBER_COUNT)
        match = _MEMBER_COUNT_RE.match(body, at) if at >= 0 else None
        count = int(match.group(1)) if match else None
        if cached and cached[1] == digest:
            summary = cached[2]
        else:
            summary = summarize(self._json(response, what), path)
        if keep:
            etag = response.headers.get('etag')
            cache[path] = (etag if etag and re.match(r'^[\x21-\x7e]+$', etag) else None,
                           digest, summary, count)
        return summary, count

    def login(self):
        link = self.link
        if link.root is not None and (link.auth_headers or not self.user and not self.password):
            self.reused = bool(link.auth_headers) and link.auth_headers[0][0] == 'X-Auth-Token'
            return
        mode = self.config.auth
        if mode != 'basic' and (self.user or self.password):
            _backoff.check(self.controller)  # fails at once while the session table was full
        link.root = self.get(_SERVICE_ROOT, headers=[])
        if not self.user and not self.password:
            return
        sessions = (link.root.get('Links') or {}).get('Sessions') \
            if isinstance(link.root.get('Links'), dict) else None
        if mode != 'basic' and sessions:
            if self._create_session(self._link_path(sessions), mode):
                return
        elif mode == 'session':
            raise _Failure(STATUS_PROTOCOL, 'the service root names no session collection '
                           '(Links.Sessions); set auth to basic or auto')
        link.auth_headers = self._basic_headers()

    @property
    def controller(self):
        """The controller as the session record names it."""
        base = self.config.base_url
        return '%s:%d' % (base['host'], base['port'])

    def _create_session(self, path, mode):
        body = json.dumps({'UserName': self.user, 'Password': self.password}).encode('utf-8')
        what = 'POST %s' % _safe_text(path)
        response = self.http.request('POST', path, [], body)
        cause = _session_limit(response)
        if cause and mode == 'auto' and self._delete_orphans(self._basic_headers()):
            # Sessions this collector left behind were in the way.
            response = self.http.request('POST', path, [], body)
            cause = _session_limit(response)
        if cause:
            raise _backoff.start(self.controller, '%s: the controller\'s session table is full '
                                 '(HTTP %d, %s): other clients, or sessions left open, hold '
                                 'every session it allows' % (what, response.status, cause))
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
        _stats['sessions_opened'] += 1
        _backoff.reset()
        if self.link.session_path:
            self.link.controller = self.controller
            if not _record.add(self.controller, self.link.session_path):
                _diagnose('login', STATUS_INTERNAL, 'cannot write the session record %s: a '
                          'session left open by a kill is not deleted at the next start'
                          % _record.path())
        self._delete_orphans(self.link.auth_headers)
        return True

    def _basic_headers(self):
        token = base64.b64encode((self.user + ':' + self.password).encode('utf-8'))
        return [('Authorization', 'Basic ' + token.decode('ascii'))]

    def _delete_orphans(self, headers):
        """Deletes recorded sessions of this collector that nothing uses any
        more (see session_record); True when one was deleted.  Their own
        user may delete them (Redfish privilege ConfigureSelf).  A session
        the controller refuses to delete (403 to a valid session) is
        forgotten: it ends when the controller times it out."""
        deleted, ended = False, []
        with_session = bool(headers) and headers[0][0] == 'X-Auth-Token'
        try:
            found = _record.orphans(self.controller, self.link.session_path)
            for path in found[:_ORPHANS_PER_LOGIN]:
                response = self.http.request('DELETE', path, headers)
                if 200 <= response.status < 300:
                    _stats['sessions_closed'] += 1
                    deleted = True
                elif response.status == 403 and with_session:
                    _diagnose('login', response.status, 'DELETE %s (a session left open by an '
                              'earlier run) answered HTTP 403: it ends when the controller '
                              'times it out' % _safe_text(path))
                elif response.status == 401:
                    break  # these credentials (Basic) are not taken: all stay recorded
                elif response.status != 404:
                    continue  # tried again at the next login
                ended.append(path)
        except _Failure:
            pass  # what is left stays recorded; the call goes on or ends by its time limit
        finally:
            if ended:
                _record.remove(self.controller, ended)
        return deleted

    def finish(self, succeeded):
        """Keeps the link for the next call after a success (keep_session),
        else deletes the session and disconnects."""
        if succeeded and self.config.keep_session:
            self.http.end = self.end
            _state['link'] = self.link
            return
        _drop_link(self.link, self.end)



def _drop_session(link, quiet=True):
    """Deletes the link's session; a failure here only reaches the
    diagnostics log (not even that when `quiet`: the session may be gone).
    A session whose end was not confirmed stays in the session record."""
    path = link.session_path
    try:
        if path:
            response = link.http.request('DELETE', path, link.auth_headers)
            if 200 <= response.status < 300:
                _stats['sessions_closed'] += 1
            # 404: already gone; 401: its own token is no longer valid.
            if 200 <= response.status < 300 or response.status in (401, 404):
                _record.remove(link.controller, [path])
            elif not quiet:
                _diagnose('logout', response.status, 'DELETE of the session answered HTTP %d; '
                          'the next login deletes it' % response.status)
    except _Failure as failure:
        if not quiet:
            _diagnose('logout', failure.status, failure.message + '; the next login deletes '
                      'the session')
    except Exception as error:  # never let the logout fail a caller
        _diagnose('logout', STATUS_INTERNAL, 'internal error: %s' % type(error).__name__)
    finally:
        link.session_path = None
        link.auth_headers = []


def _drop_link(link, end, bound=None):
    """Deletes the link's session within the time kept for it (`bound`
    seconds when that is not the call's own end), then disconnects."""
    try:
        link.http.end = end
        link.http.bound = bound
        _drop_session(link, quiet=False)
    finally:
        link.http.bound = None
        link.http.close()


def close_session(seconds=None):
    """Ends the session kept between calls now; the next call logs in
    again.  With `seconds` the logout (connection included) takes at most
    that long; a session it could not end stays recorded and the next
    login deletes it.  Never raises."""
    try:
        link, _state['link'] = _state['link'], None
        if link is None:
            return
        if seconds is None:
            bound = min(_LOGOUT_RESERVE, link.http.config.timeout)
        else:
            bound = max(0.0, min(float(seconds), _LOGOUT_RESERVE))
        _drop_link(link, _now() + bound, bound)
    except Exception:  # also a `seconds` that is no number
        pass


def _close_at_exit():
    close_session(_EXIT_LOGOUT_SECONDS)


atexit.register(_close_at_exit)


class _Backoff(object):
    """No login while a controller's session table was found full: the
    first wait is 30 s, each refusal after a wait doubles it up to 10
    minutes, and a session made resets it.  Meanwhile every call that
    needs a login fails at once with the refusal's status and message."""

    FIRST = 30.0
    LONGEST = 600.0

    def __init__(self):
        self.reset()

    def reset(self):
        self.controller, self.until, self.seconds, self.message = None, 0.0, 0.0, ''

    def check(self, controller):
        if controller == self.controller and _now() < self.until:
            raise _Failure(STATUS_SESSIONS, self.message)

    def start(self, controller, cause):
        if controller != self.controller:
            self.seconds = 0.0
        self.seconds = min(self.LONGEST, self.seconds * 2 if self.seconds else self.FIRST)
        self.controller, self.until = controller, _now() + self.seconds
        self.message = '%s; no login is tried for %g s' % (cause, self.seconds)
        return _Failure(STATUS_SESSIONS, self.message)


_backoff = _Backoff()


# Session tables fill up: Redfish's Base registry says SessionLimitExceeded
# (with 503 or 400); others say it in words.
_LIMIT_TEXT_RE = re.compile(
    r'session ?limit|(maximum|max\.?|too many|no more|number of)( \w+){0,3} sessions|'
    r'sessions?( \w+){0,3} (full|exhausted|exceeded|reached)', re.IGNORECASE)


def _session_limit(response):
    """What says that the session table is full ('' when nothing does):
    the MessageId, else the controller's words."""
    if response.status < 400 or not response.body:
        return ''
    try:
        document = json.loads(response.body[:65536].decode('utf-8', 'replace'))
    except Exception:
        document = None
    error = document.get('error') if isinstance(document, dict) else None
    texts = []
    if isinstance(error, dict):
        infos = error.get('@Message.ExtendedInfo')
        for info in [error] + (infos if isinstance(infos, list) else []):
            if not isinstance(info, dict):
                continue
            for key in ('MessageId', 'code'):
                value = info.get(key)
                if isinstance(value, (str, _text_type)) and 'SessionLimitExceeded' in value:
                    return _safe_text(value)[:80]
            for key in ('Message', 'message'):
                if isinstance(info.get(key), (str, _text_type)):
                    texts.append(info[key])
    elif document is None:
        texts.append(response.body[:2000].decode('utf-8', 'replace'))
    if response.status in (401, 403):
        return ''  # refused credentials, whatever the words
    for text in texts:
        if _LIMIT_TEXT_RE.search(text):
            return '"%s"' % _safe_text(' '.join(text.split()))[:120]
    return ''


def _credential_text(value):
    if value is None:
        return u''
    if isinstance(value, bytes) and not isinstance(value, str) or _PY2 and isinstance(value, str):
        try:
            return value.decode('utf-8')
        except UnicodeDecodeError:
            return value.decode('latin-1')
    return _text_type(value)
