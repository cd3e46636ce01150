# -*- coding: utf-8 -*-
"""What every part of the collector shares: statuses, the failure that
carries one, the diagnostics line, and the text forms the daemon reads."""

from __future__ import absolute_import, division

import os
import re
import sys
import time


_PY2 = sys.version_info[0] == 2

# What differs between Python 2 and 3, for the other modules.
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


# The controller refuses a new session because its session table is full.
STATUS_SESSIONS = 10009

# A first read of the logs that spans calls makes no progress in a call.
STATUS_STALLED = 10013


_INSTALL_DIR = 'opt/veq/halvorn'


_DIAG_ROTATE_BYTES = 1024 * 1024


_now = getattr(time, 'monotonic', time.time)


_last_error = ['']


_diag_path = ['']  # diagnostics file of the running call, '' for none


class _Failure(Exception):
    """A failed call: its status and a message without any secret."""

    def __init__(self, status, message, call_ended=False):
        Exception.__init__(self, message)
        self.status = status
        self.message = message
        # The call's own time is up (time_limit): nothing more can be tried.
        self.call_ended = call_ended


def _root_dir():
    return os.environ.get('QMXSMSRV_ROOT') or '/'


def _install_path(*parts):
    return os.path.join(_root_dir(), _INSTALL_DIR, *parts)


_UNSAFE_RE = re.compile(r'[^\x20-\x7e]')


def _safe_text(text):
    """Text for a log line: printable ASCII, bounded."""
    if not isinstance(text, _text_type):
        text = text.decode('utf-8', 'replace') if isinstance(text, bytes) else _text_type(text)
    return str(_UNSAFE_RE.sub('?', text[:400]))


def _daemon_files():
    """False in the operator's tool (QMXSMSRV_READ_ONLY=1), which shows its
    failures itself: the diagnostics and state files are the daemon's."""
    return os.environ.get('QMXSMSRV_READ_ONLY') != '1'


def _diagnose(function, status, message):
    _last_error[0] = 'status %d: %s' % (status, message)
    path = _diag_path[0]
    if not path or not _daemon_files():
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


_CONTROL_RE = re.compile(u'[\\x00-\\x1f\\x7f]')


def _is_int(value):
    return isinstance(value, _integer_types) and not isinstance(value, bool)


def _is_text(value):
    return isinstance(value, (str, _text_type))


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


def _key(name):
    return name  # native str keys: bytes on Python 2, text on Python 3


def _is_bool(value):
    return isinstance(value, bool)
