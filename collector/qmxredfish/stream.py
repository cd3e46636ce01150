# -*- coding: utf-8 -*-
"""The controller's event stream (Server-Sent Events) as a wake-up.

The daemon's wait between cycles calls stream_wait(); an event on the
stream ends the wait early and the cycle then reads the log as a polled one
does.  Nothing here becomes a report: the log stays the truth, so a lost,
early, repeated or renumbered event costs at most a cycle or a poll's delay.

  stream_wait(fds, seconds, unannounced) -> int
      waits at most `seconds` for the stream, or until one of the file
      descriptors `fds` (the daemon's own wake-ups) is readable:
        1   an event came: run a cycle now
        0   stream up, nothing came (time out, or an fd is readable)
        -n  no stream now: wait as without one, ask again after n seconds
            (or after the next cycle)
      unannounced true: the last cycle found new entries no event had
      announced while the stream was up; such a stream is stale and dropped.
  stream_close()  drops the stream and forgets what was probed (a reload,
                  a stop)
  stream_stats()  dict: up, offered (-1 not yet known, 0, 1), events,
                  wakes, reconnects, fallbacks, last_event (epoch seconds,
                  0: none)

States: off (push = off, or no kept session), unknown (not probed), none
(the controller offers no stream: probed again after _REPROBE seconds or a
stream_close), down (retry at a time: the back-off), up (reading).  A drop
(the server closed, an error status, a stale stream, a read failure) falls
back to the poll and retries after the back-off: 20 s, doubling to 300 s,
back to 20 s after a stream that lasted _STEADY seconds.

It shares the session the last call kept (no session of its own), on a
connection of its own.  Standard library only, every supported interpreter.
"""

from __future__ import absolute_import, division

import errno
import json
import select
import socket
import ssl
import time

from .common import _Failure
from .connection import _Http, _state

_FIRST_BACKOFF = 20.0
_MAX_BACKOFF = 300.0
_STEADY = 300.0
_REPROBE = 3600.0
# After an event, a moment for the rest of a burst, so that it runs one cycle.
_SETTLE = 0.1
_SETTLE_MAX = 0.5
_MAX_RECORD = 1024 * 1024
_NOT_NOW = 3600  # no kept session: asked again after the next cycle

_s = {'http': None, 'chunked': False, 'raw': bytearray(), 'buf': bytearray(),
      'opened_at': 0.0, 'token': None, 'offered': None, 'probed_at': 0.0, 'uri': None,
      'filter': None, 'retry_at': 0.0, 'backoff': _FIRST_BACKOFF, 'last_id': None}
_stats = {'events': 0, 'wakes': 0, 'reconnects': 0, 'fallbacks': 0, 'last_event': 0.0,
          'opened': 0}


def _now():
    return time.time()


def _close_socket():
    http = _s['http']
    _s['http'] = None
    _s['raw'] = bytearray()
    _s['buf'] = bytearray()
    if http is not None:
        http.close()


def _drop(now):
    """The stream failed or went stale: the poll goes on; try again later."""
    lasted = now - _s['opened_at']
    _close_socket()
    _stats['fallbacks'] += 1
    if lasted >= _STEADY:
        _s['backoff'] = _FIRST_BACKOFF
    _s['retry_at'] = now + _s['backoff']
    _s['backoff'] = min(_MAX_BACKOFF, _s['backoff'] * 2)


def stream_close():
    _close_socket()
    _s.update(offered=None, probed_at=0.0, uri=None, filter=None, retry_at=0.0,
              backoff=_FIRST_BACKOFF, last_id=None)


def stream_stats():
    try:
        result = dict(_stats)
        result['up'] = 1 if _s['http'] is not None else 0
        result['offered'] = -1 if _s['offered'] is None else int(bool(_s['offered']))
        return result
    except Exception:
        return {}


def _token(link):
    headers = link.auth_headers or []
    return headers[0][1] if headers and headers[0][0] == 'X-Auth-Token' else None


def _probe(link, now):
    """The stream's URI and filter, or None when the controller offers
    none.  One request at most, none when the root names no EventService."""
    _s['probed_at'] = now
    service = (link.root or {}).get('EventService')
    path = service.get('@odata.id') if isinstance(service, dict) else None
    if not path or not path.startswith('/'):
        return None
    http = _Http(link.http.config)
    try:
        response = http.request('GET', path, link.auth_headers)
    finally:
        http.close()
    if response.status != 200:
        return None
    try:
        document = json.loads(response.body.decode('utf-8'))
    except ValueError:
        return None
    uri = document.get('ServerSentEventUri') if isinstance(document, dict) else None
    if not isinstance(uri, type(u'')) or not uri.startswith('/') or '\r' in uri or '\n' in uri:
        return None
    keys = document.get('SSEFilterPropertiesSupported')
    if isinstance(keys, dict) and keys.get('EventFormatType') is True:
        _s['filter'] = '$filter=EventFormatType%20eq%20Event'
    return str(uri)


def _open(link, now):
    """True when the stream is up; False after a drop (back-off set)."""
    http = _Http(link.http.config)
    what = 'GET event stream'
    path = _s['uri'] + ('?' + _s['filter'] if _s['filter'] else '')
    lines = ['GET %s HTTP/1.1' % path, 'Host: %s' % http.base['host_header'],
             'Accept: text/event-stream', 'Cache-Control: no-cache',
             'User-Agent: qmxsmsrv-collector']
    lines += ['%s: %s' % header for header in link.auth_headers]
    if _s['last_id']:
        lines.append('Last-Event-ID: %s' % _s['last_id'])
    try:
        head, body = http.open_stream(what, lines)
    except Exception:
        http.close()
        _drop(now)
        return False
    fields = head[0].split(None, 2)
    status = int(fields[1]) if len(fields) > 1 and fields[1].isdigit() else 0
    headers = dict((n.strip().lower(), v.strip()) for n, _, v in
                   (line.partition(':') for line in head[1:]))
    if status == 400 and _s['filter']:
        # A filter the service cannot parse: again without one, at once.
        http.close()
        _s['filter'] = None
        return _open(link, now)
    if status in (404, 405, 501):
        http.close()
        _s['offered'] = False
        return False
    if status != 200 or 'text/event-stream' not in headers.get('content-type', ''):
        http.close()
        _drop(now)
        return False
    _s['http'] = http
    _s['chunked'] = 'chunked' in headers.get('transfer-encoding', '').lower()
    _s['raw'] = bytearray(body) if _s['chunked'] else bytearray()
    _s['buf'] = bytearray() if _s['chunked'] else bytearray(body)
    _s['opened_at'] = now
    _s['token'] = _token(link)
    _stats['opened'] += 1
    if _stats['opened'] > 1:
        _stats['reconnects'] += 1
    return True


def _dechunk():
    """Moves complete chunks of the raw body into the stream's buffer;
    False at the last chunk or a malformed one."""
    raw = _s['raw']
    while True:
        end = raw.find(b'\r\n')
        if end < 0:
            return True
        size_text = bytes(raw[:end]).split(b';', 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            return False
        if size == 0:
            return False
        if len(raw) < end + 2 + size + 2:
            return True
        _s['buf'].extend(raw[end + 2:end + 2 + size])
        del raw[:end + 2 + size + 2]


def _records():
    """Complete records from the buffer: whether one carried an event."""
    buf = _s['buf']
    woke = False
    while True:
        ends = [(i, n) for i, n in ((buf.find(b'\n\n'), 2), (buf.find(b'\r\n\r\n'), 4)) if i >= 0]
        if not ends:
            if len(buf) > _MAX_RECORD:
                raise ValueError('record too long')
            return woke
        index, size = min(ends)
        record = bytes(buf[:index]).decode('utf-8', 'replace')
        del buf[:index + size]
        data = []
        for line in record.replace('\r\n', '\n').split('\n'):
            if line.startswith(':'):
                continue  # a keep-alive comment
            name, _, value = line.partition(':')
            value = value[1:] if value.startswith(' ') else value
            if name == 'id' and value and len(value) < 128 and value.isdigit():
                _s['last_id'] = value
            elif name == 'data':
                data.append(value)
        if data and _is_wake('\n'.join(data)):
            _stats['events'] += 1
            _stats['last_event'] = _now()
            woke = True


def _is_wake(text):
    """Anything but a metric report may concern the log: the cycle decides."""
    try:
        document = json.loads(text)
    except ValueError:
        return True
    kind = document.get('@odata.type', '') if isinstance(document, dict) else ''
    return 'MetricReport' not in str(kind)


def _read_some(sock):
    """Bytes now readable without waiting ('' at the peer's close)."""
    sock.settimeout(0.0)
    try:
        return sock.recv(65536)
    except ssl.SSLWantReadError:
        return None
    except ssl.SSLError as error:
        if 'eof' in str(error).lower():
            return b''
        raise
    except socket.error as error:
        if error.args and error.args[0] in (errno.EAGAIN, errno.EWOULDBLOCK):
            return None
        raise


def _ready(sock, fds, seconds):
    """'sock', 'fd' or None after seconds."""
    if sock.pending():
        return 'sock'
    readable = select.select([sock] + list(fds), [], [], max(0.0, seconds))[0]
    if sock in readable:
        return 'sock'
    return 'fd' if readable else None


def _consume(sock):
    """Reads what is there; False when the stream ended."""
    data = _read_some(sock)
    if data is None:
        return True
    if not data:
        return False
    if _s['chunked']:
        _s['raw'].extend(data)
        return _dechunk()
    _s['buf'].extend(data)
    return True


def _read(fds, seconds, now):
    sock = _s['http'].sock
    end = now + seconds
    woke = False
    settle_end = None
    while True:
        left = end - _now()
        if settle_end is not None:
            left = min(left, settle_end - _now())
        if left <= 0:
            break
        ready = _ready(sock, fds, left)
        if ready is None:
            break
        if ready == 'fd':
            break
        alive = _consume(sock)
        if _records():
            # The rest of a burst comes within moments: wait for it a
            # little, never longer than _SETTLE_MAX in all.
            if not woke:
                first = _now()
            woke = True
            settle_end = min(_now() + _SETTLE, first + _SETTLE_MAX, end)
        if not alive:
            _drop(_now())
            return 1 if woke else -int(_s['backoff'] / 2)
    if woke:
        _stats['wakes'] += 1
        return 1
    return 0


def stream_wait(fds=(), seconds=1.0, unannounced=False):
    now = _now()
    try:
        link = _state['link']
        config = link.http.config if link is not None else None
        if config is None or getattr(config, 'push', 'auto') == 'off' or \
                not getattr(config, 'keep_session', True):
            if _s['http'] is not None:
                _close_socket()
            return -_NOT_NOW
        if _s['http'] is not None:
            if unannounced:
                # Stale: it missed an entry, so it may be dead without
                # knowing it.
                _drop(now)
                return -int(_s['retry_at'] - now + 1)
            if _token(link) == _s['token']:
                return _read(fds, seconds, now)
            _close_socket()  # the session it used was replaced: open anew
        if _s['offered'] is None or (not _s['offered'] and now - _s['probed_at'] >= _REPROBE):
            _s['uri'] = _probe(link, now)
            _s['offered'] = _s['uri'] is not None
        if not _s['offered']:
            return -int(max(1, _REPROBE - (now - _s['probed_at'])))
        if now < _s['retry_at']:
            return -int(_s['retry_at'] - now + 1)
        if not _open(link, now):
            if not _s['offered']:
                return -int(_REPROBE)
            return -int(_s['retry_at'] - now + 1)
        return _read(fds, max(0.0, seconds - (_now() - now)), now)
    except _Failure:
        _drop(now)
    except Exception:
        _drop(now)
    except BaseException:
        # Interrupted (a stop): the stream goes with the daemon.
        _close_socket()
        return 0
    return -int(max(1, _s['retry_at'] - now))


def offer_text(link):
    """What the operator's listing says of the controller's stream: one
    request (the EventService) at most; the stream's own state is left as
    it is."""
    config = link.http.config
    if getattr(config, 'push', 'auto') == 'off':
        return 'not used (push = off)'
    if not config.keep_session:
        return 'not used (keep_session = no: no session for it to share)'
    service = (link.root or {}).get('EventService')
    path = service.get('@odata.id') if isinstance(service, dict) else None
    if not path or not path.startswith('/'):
        return 'none (the service root names no EventService): the poll alone'
    http = _Http(config)
    try:
        response = http.request('GET', path, link.auth_headers)
    finally:
        http.close()
    if response.status != 200:
        return 'none (%s answers %d): the poll alone' % (path, response.status)
    try:
        document = json.loads(response.body.decode('utf-8'))
    except ValueError:
        document = None
    uri = document.get('ServerSentEventUri') if isinstance(document, dict) else None
    if not isinstance(uri, type(u'')) or not uri.startswith('/'):
        return 'none (the EventService names no ServerSentEventUri): the poll alone'
    keys = document.get('SSEFilterPropertiesSupported')
    keys = sorted(k for k, v in keys.items() if v is True) if isinstance(keys, dict) else []
    return 'offered at %s%s: an event wakes a cycle' % (
        uri, ' ($filter on %s)' % ', '.join(keys) if keys else '')
