# -*- coding: utf-8 -*-
"""The record of the sessions this collector opened on controllers, so that
one it could not end (a kill -9, a logout that timed out, a controller
unreachable at the logout) is deleted at the next login instead of holding
one of the few sessions a controller allows until it expires.

File <root>/opt/veq/halvorn/etc/qmxsmsrv-collector.session, mode 0600,
replaced atomically (written, synced, renamed, directory synced), removed
when no session is left in it.  JSON:

  {"sessions": [{"controller": "host:port", "path": "/redfish/v1/...",
                 "owner": "<boot id>:<pid>:<process start>"}, ...]}

It holds the session's path only, never its token: the path is no secret
(any session of the account may list it) and deleting a session needs a
valid login.  "owner" tells a session of a process that still runs (the
daemon's, while the operator's tool runs beside it) from one of a process
that is gone: only the latter, and this process's own sessions other than
its live one, are orphans.  Every change holds a lock on the etc directory,
as the daemon and qmxsmctl may log in at the same time.
"""

from __future__ import absolute_import, division

import errno
import json
import os
import time

try:
    import fcntl
except ImportError:  # not on this platform: changes are then unlocked
    fcntl = None

from .common import _install_path


_NAME = 'qmxsmsrv-collector.session'


# More than a handful of sessions of one collector on one controller means
# something else is wrong; the oldest are dropped (they expire by themselves).
_MAX_ENTRIES = 16


_LOCK_SECONDS = 1.0


_owner = [None]


def path():
    return _install_path('etc', _NAME)


def _read_text(name):
    try:
        with open(name, 'rb') as handle:
            return handle.read().decode('ascii', 'replace')
    except (IOError, OSError):
        return None


def _process_start(pid):
    """Start time of a process in clock ticks since boot ('' when unknown):
    with the boot id it tells a live process from a later one that took
    its number."""
    text = _read_text('/proc/%d/stat' % pid)
    if not text:
        return ''
    # Field 22; the command name (field 2) may hold blanks and parentheses.
    fields = text[text.rfind(')') + 2:].split()
    return fields[19] if len(fields) > 19 else ''


def _boot_id():
    return (_read_text('/proc/sys/kernel/random/boot_id') or '').strip()


def owner():
    """This process, as the record names it."""
    if _owner[0] is None or _owner[0].split(':')[1] != str(os.getpid()):
        pid = os.getpid()
        _owner[0] = '%s:%d:%s' % (_boot_id(), pid, _process_start(pid))
    return _owner[0]


def _alive(name):
    parts = name.split(':')
    if len(parts) != 3 or not parts[1].isdigit():
        return False
    boot, pid, start = parts[0], int(parts[1]), parts[2]
    if boot != _boot_id():
        return False  # the machine restarted since
    if start:
        return _process_start(pid) == start
    try:
        os.kill(pid, 0)
    except OSError as error:
        return error.errno == errno.EPERM
    return True


def _load():
    try:
        with open(path(), 'rb') as handle:
            document = json.loads(handle.read().decode('utf-8'))
    except (IOError, OSError, ValueError):
        return []
    entries = document.get('sessions') if isinstance(document, dict) else None
    kept = []
    for entry in entries if isinstance(entries, list) else []:
        if not isinstance(entry, dict):
            continue
        values = dict((key, _ascii(entry.get(key))) for key in ('controller', 'path', 'owner'))
        if None not in values.values() and values['path'].startswith('/'):
            kept.append(values)
    return kept[-_MAX_ENTRIES:]


def _ascii(value):
    """Native text of a printable ASCII value, else None (a damaged record
    loses that entry only)."""
    if not isinstance(value, (str, type(u''))):
        return None
    try:
        text = str(value)  # Python 2: unicode to bytes, ASCII only
    except UnicodeError:
        return None
    if not text or any(not '!' <= char <= '~' for char in text):
        return None
    return text


def _sync_directory(directory):
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _store(entries):
    """Replaces the record; raises OSError or IOError when it cannot."""
    name = path()
    directory = os.path.dirname(name)
    if not entries:
        try:
            os.unlink(name)
        except OSError as error:
            if error.errno != errno.ENOENT:
                raise
            return
        _sync_directory(directory)
        return
    text = json.dumps({'sessions': entries[-_MAX_ENTRIES:]}, sort_keys=True) + '\n'
    temporary = name + '.new'
    try:
        os.unlink(temporary)  # never write through whatever was left there
    except OSError as error:
        if error.errno != errno.ENOENT:
            raise
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_NOFOLLOW', 0),
                 0o600)
    try:
        os.write(fd, text.encode('utf-8'))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, name)
    _sync_directory(directory)


class _Locked(object):
    """An exclusive lock on the record's directory, given up after a
    second (the record is then changed without it)."""

    def __enter__(self):
        self.fd = None
        if fcntl is None:
            return self
        try:
            self.fd = os.open(os.path.dirname(path()), os.O_RDONLY)
        except OSError:
            return self
        end = time.time() + _LOCK_SECONDS
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except (IOError, OSError):
                if time.time() >= end:
                    return self
                time.sleep(0.02)

    def __exit__(self, *_unused):
        if self.fd is not None:
            os.close(self.fd)  # releases the lock
        return False


def add(controller, session_path):
    """Records a session this process opened; False when the record could
    not be written (the session then ends only by logout or expiry)."""
    try:
        with _Locked():
            entries = [entry for entry in _load() if entry['path'] != session_path
                       or entry['controller'] != controller]
            entries.append({'controller': controller, 'path': session_path, 'owner': owner()})
            _store(entries)
        return True
    except (IOError, OSError):
        return False


def remove(controller, session_paths):
    """Forgets sessions that ended (deleted, or gone on the controller)."""
    try:
        with _Locked():
            entries = _load()
            kept = [entry for entry in entries if entry['controller'] != controller
                    or entry['path'] not in session_paths]
            if len(kept) != len(entries):
                _store(kept)
        return True
    except (IOError, OSError):
        return False


def orphans(controller, live_path):
    """Paths of recorded sessions on this controller that no running
    process uses: those of processes that ended, and this process's own
    except its live one.  Sessions recorded for other controllers by ended
    processes are forgotten (they cannot be reached from here and expire on
    their controller)."""
    try:
        with _Locked():
            entries = _load()
            me = owner()
            found, kept = [], []
            for entry in entries:
                mine = entry['owner'] == me
                live = entry['path'] == live_path and mine \
                    or not mine and _alive(entry['owner'])
                if live:
                    kept.append(entry)
                elif entry['controller'] == controller:
                    found.append(entry['path'])
                    kept.append(entry)
            if len(kept) != len(entries):
                _store(kept)
            return found
    except (IOError, OSError):
        return []
