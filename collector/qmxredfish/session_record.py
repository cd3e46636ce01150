# -*- coding: utf-8 -*-
"""The record of the sessions this collector opened on controllers, so that
one it could not end (a kill -9, a logout that timed out, a controller
unreachable at the logout) is deleted at the next login instead of holding
one of the few sessions a controller allows until it expires.

File <root>/opt/veq/halvorn/etc/qmxsmsrv-collector.session, mode 0600,
replaced atomically (written, synced, renamed, directory synced), removed
when no session is left in it.  JSON:

  {"sessions": [{"controller": "host:port", "path": "/redfish/v1/...",
                 "owner": "lock:<slot>:<nonce>"}, ...]}

It holds the session's path only, never its token: the path is no secret
(any session of the account may list it) and deleting a session needs a
valid login.  Every change holds a lock on the etc directory, as the daemon
and qmxsmctl may log in at the same time.

Who owns a session.  The daemon and qmxsmctl may see different boot ids,
pid numbers and mount namespaces (a sandboxed unit, a container), so the
owner is told by a lock both see: the file beside the record
(qmxsmsrv-collector.session.lock, never removed) holds _SLOTS slots of
_SLOT_BYTES bytes.  A process that records a session takes the first slot
whose first byte it can lock (a POSIX record lock, held until the process
ends: the kernel drops it at the exit, before any zombie is left), writes
a random nonce into the slot and names itself "lock:<slot>:<nonce>".  An
owner is alive while its slot's byte is locked by another process and the
slot still holds its nonce; a later process that took the slot wrote
another nonce.  A slot being taken (locked, nonce not yet written) makes
the previous owner look alive for that moment: its session waits for the
next login, it is never deleted under a live owner.

POSIX locks belong to the process and any close() of the file drops them
all, so the file is opened once per process and kept (_lock_fd); a forked
child takes its own slot.  Where no slot can be had (no fcntl, a read-only
directory, every slot taken) the owner is "<boot id>:<pid>:<process start>"
as in earlier releases, whose records are read the same way: alive while
that process runs on this boot and is no zombie.
"""

from __future__ import absolute_import, division

import binascii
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


_LOCK_NAME = _NAME + '.lock'


_SLOTS = 64


_SLOT_BYTES = 64


# This process's lock file and slot: (pid, lock path, fd, slot, owner); fd
# None when the file could not be opened, slot None when no slot is held.
_mine = [None]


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


def _lock_path():
    return _install_path('etc', _LOCK_NAME)


def _try_lock(fd, slot, kind):
    """True when this process now holds the slot's byte."""
    try:
        fcntl.lockf(fd, kind | fcntl.LOCK_NB, 1, slot * _SLOT_BYTES, os.SEEK_SET)
        return True
    except (IOError, OSError):
        return False


def _slot_text(fd, slot):
    try:
        os.lseek(fd, slot * _SLOT_BYTES, os.SEEK_SET)
        return os.read(fd, _SLOT_BYTES).split(b'\n')[0].decode('ascii', 'replace')
    except OSError:
        return ''


def _state():
    """(fd, slot, owner) of this process, taking a slot at the first use."""
    pid, lock_path = os.getpid(), _lock_path()
    if _mine[0] is not None:
        if _mine[0][:2] == (pid, lock_path):
            return _mine[0][2:]
        if _mine[0][0] == pid and _mine[0][2] is not None:
            os.close(_mine[0][2])  # another root (tests): its slot is given up
    # A forked child holds none of its parent's locks: a slot of its own.
    fd, slot = None, None
    flags = getattr(os, 'O_NOFOLLOW', 0) | getattr(os, 'O_CLOEXEC', 0)
    writable = True
    if fcntl is not None:
        try:
            fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | flags, 0o600)
            _give_to_directory_owner(fd, os.path.dirname(lock_path))
        except OSError:
            writable = False
            try:  # enough to see the others' locks
                fd = os.open(lock_path, os.O_RDONLY | flags)
            except OSError:
                fd = None
    nonce = None
    if fd is not None and writable:
        for number in range(_SLOTS):
            if _try_lock(fd, number, fcntl.LOCK_EX):
                nonce = binascii.hexlify(os.urandom(16)).decode('ascii')
                try:
                    os.lseek(fd, number * _SLOT_BYTES, os.SEEK_SET)
                    os.write(fd, (nonce + '\n').encode('ascii'))
                    slot = number
                except OSError:
                    fcntl.lockf(fd, fcntl.LOCK_UN, 1, number * _SLOT_BYTES, os.SEEK_SET)
                break
    if slot is not None:
        name = 'lock:%d:%s' % (slot, nonce)
    else:
        name = '%s:%d:%s' % (_boot_id(), pid, _process_start(pid))
    _mine[0] = (pid, lock_path, fd, slot, name)
    return fd, slot, name


def owner():
    """This process, as the record names it."""
    return _state()[2]


def _alive(name):
    parts = name.split(':')
    if len(parts) != 3:
        return False
    if parts[0] == 'lock':
        return _lock_alive(parts[1], parts[2])
    if not parts[1].isdigit():
        return False
    boot, pid, start = parts[0], int(parts[1]), parts[2]
    if boot != _boot_id():
        return False  # the machine restarted since
    if start:
        return _process_start(pid) == start and not _zombie(pid)
    try:
        os.kill(pid, 0)
    except OSError as error:
        return error.errno == errno.EPERM
    return not _zombie(pid)


def _lock_alive(slot, nonce):
    fd, mine, _unused = _state()
    if not slot.isdigit() or int(slot) >= _SLOTS:
        return False
    if fd is None:
        return True  # cannot be told here: kept, it expires on the controller
    slot = int(slot)
    if slot == mine:
        return False  # an earlier holder of the slot this process holds now
    # A shared lock conflicts with the holder's: got, the slot is free.
    if _try_lock(fd, slot, fcntl.LOCK_SH):
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, slot * _SLOT_BYTES, os.SEEK_SET)
        return False
    return _slot_text(fd, slot) == nonce


def _zombie(pid):
    """True for a process that ended and is not yet reaped."""
    text = _read_text('/proc/%d/stat' % pid) or ''
    fields = text[text.rfind(')') + 2:].split()
    return bool(fields) and fields[0] in ('Z', 'X')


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
        _give_to_directory_owner(fd, directory)
        os.write(fd, text.encode('utf-8'))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, name)
    _sync_directory(directory)


def _give_to_directory_owner(fd, directory):
    """A file root makes here (the operator's tool) becomes the owner's of
    the directory (the daemon's service user), so that the daemon, which
    runs without root, can still lock, read and replace it."""
    if not hasattr(os, 'geteuid') or os.geteuid() != 0:
        return
    owner = os.stat(directory)
    if owner.st_uid != 0:
        os.fchown(fd, owner.st_uid, owner.st_gid)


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
