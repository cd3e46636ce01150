# -*- coding: utf-8 -*-
"""What the collector knows of each log, in memory and on disk.

Terms
  entry record  one member of a log: its key (@odata.id, else Id), Created,
                a digest of its content and one of its event (_Record)
  log           one Entries collection, what is known of it (_Log)
  whole read    the log's pages from the first to the last, in one call or
                over several
  content state per entry, its count (a maker's Oem Count, else -1) and its
                content digest, with the Updated the collector gave it

States of a log (_Log), the transitions and the function that makes each:
  new        nothing known                        -> reading: logs._whole_read
  reading    a whole read in progress: pending holds the entries read so
             far, resume the next page; complete is False
             -> known: logs._whole_read, at its last page
             -> reading anew (fresh_starts + 1): its place is lost (the log
                was cleared or wrapped past it): logs._whole_read
  known      complete, entries hold the whole log in log order
             -> incremental: when its order is told and every member has a
                key (_Log.incremental)
             -> reading: the log no longer matches (_Log.restart, from
                logs._read_log on _Changed)
  incremental  known, and each call reads only what was added; besides,
             the re-read position (reread, rounds) walks the pages
             reread_pages at a time, and a changed entry replaces the one
             kept (_Log.replace); any change of entries moves version
A failed call leaves every state as it was: the next call goes on.

On disk (all in <root>/opt/veq/halvorn/log/; a whole file is replaced by
_write_durably: a temporary file written and synced, renamed, and the
directory synced; a journal is appended to and synced by _append_durably):
  qmxsmsrv-collector.known  the logs known whole (format at _save_knowledge)
    and .known-journal      what calls changed of them since
  qmxsmsrv-collector.state  the content state of every entry (format at
    and .state-journal      _states), what calls changed of them since
  qmxsmsrv-collector.seen   the controller time of the last list returned
A journal line carries the generation of its whole file (new at each whole
write) and a digest; lines of another generation and a torn end are left
out.  A whole file is written instead of a line when its journal would
outgrow half of it, after a torn end and when a log was read whole.
Order within a call that returns a list: the knowledge (file or line), then
the states (file or line), then .seen, then the list is returned.  Crash
points and what the next start finds:
  1. before the knowledge is written (or with its line torn): the old
     knowledge; the log's new entries are found again by the incremental
     read, its changes by the round.
  2. after the knowledge, before the states: the new content with the old
     states: each change is stamped with that start's time and reported
     (the list that carried it was never returned).
  3. after the states, before .seen: an older seen: changes are stamped
     with the call's time rather than kept at their own (never lost, see
     mapping.changed_update).
  4. during a whole read: nothing of it is written; the read starts again.
  5. after a whole file, before its old journal is removed: the journal's
     lines are of the generation before and skipped.
A torn file is found (digest or form) and dropped: the log is read whole, a
change of an entry then counts from that read on.

In memory, a known entry's content lives in zlib chunks (_Chunk) once its
item is made; what the reading compares (key, Created, digests, Id) stays
in its record, a content state is 32 packed bytes (_packed_state), and no
item outlives its call (logs._List keeps what get_iml_changes looks up as
int columns).  The lookup by key (_Log.positions) lives for one call.
"""

from __future__ import absolute_import, division

import binascii
import array
import bisect
import hashlib
import itertools
import json
import os
import re
import struct
import zlib

from .common import STATUS_OK, _Failure, _daemon_files, _diagnose, _install_path, _is_text
from .times import _utc_text
from .discovery import _MANAGER_SECONDS, _controller_time


class _Record(object):
    """One member of a log: its key (@odata.id, else Id), Created, digest
    of the mapped properties and the entry (None while only its link is
    known).  Once packed (_Entries.pack) the entry lives compressed in its chunk
    and is decompressed only when asked for."""
    __slots__ = ('key', 'created', 'stamp', 'digest', 'loose', 'link', 'number', 'reread',
                 'event', 'modified', 'chunk', 'slot')

    def __init__(self, key, entry, link=None):
        self.key = key
        self.loose = entry
        self.link = link
        self.created = None
        self.stamp = None
        self.digest = None
        self.number = None
        self.reread = False
        self.event = None
        self.modified = False
        self.chunk = None
        self.slot = 0
        if entry is not None:
            created = entry.get('Created')
            self.created = created if _is_text(created) else None
            self.stamp = _stamp(self.created)
            self.digest = _digest(entry)
            self.event = _event_digest(entry)[:_DIGEST]
            self.modified = 'Modified' in entry
            identity = entry.get('Id')
        else:
            identity = key.rstrip('/').rsplit('/', 1)[-1] if _is_text(key) else None
        if _is_text(identity) and re.match(r'^\d{1,18}$', identity.strip()):
            self.number = int(identity)

    @property
    def entry(self):
        if self.loose is not None or self.chunk is None:
            return self.loose
        return self.chunk.entry(self.slot)

    def read(self):
        """Its entry is known (not only its link)."""
        return self.loose is not None or self.chunk is not None

    def same(self, other):
        """The same entry of the log (not necessarily the same content)."""
        return self.key == other.key and (self.stamp is None or other.stamp is None
                                          or self.stamp == other.stamp)

    def continues(self, other):
        """The same entry, checked where the log is taken to go on from it:
        a log cleared and filled again within the second of its last entry
        has that Id and Created again, so the event it names counts too (at
        worst an entry whose event changed in place costs a whole read)."""
        return self.same(other) and (self.event is None or other.event is None
                                     or self.event == other.event)


class _Chunk(object):
    """Entries of consecutive records, as zlib of their JSON: a known
    entry is needed again only when the items are made anew (other
    settings) or the knowledge is written, while it held most of the
    memory of a large log."""
    __slots__ = ('data',)

    def __init__(self, entries):
        self.data = zlib.compress(json.dumps(entries, separators=(',', ':')).encode('utf-8'))

    def entry(self, slot):
        # Records are mostly asked for in log order: the last chunk opened
        # is kept open until _close_chunks.
        if _opened[0] is not self:
            _opened[:] = [None, None]  # the previous one freed first
            _opened[:] = [self, json.loads(zlib.decompress(self.data).decode('utf-8'))]
        return _opened[1][slot]


_opened = [None, None]  # (chunk, its entries) last decompressed
_CHUNK = 256  # entries per chunk: a good ratio, a cheap decompression


def _close_chunks():
    _opened[:] = [None, None]


# Every LogEntry property that an item or the order depends on.
_MAPPED_PROPERTIES = ('@odata.id', 'Id', 'Created', 'Modified', 'Severity', 'MessageSeverity',
                      'Message', 'Resolution', 'ResolutionSteps', 'Resolved', 'MessageId',
                      'EntryType', 'SensorType', 'EntryCode', 'Oem')


def _digest(entry):
    text = repr(tuple(map(entry.get, _MAPPED_PROPERTIES)))
    if not isinstance(text, bytes):
        text = text.encode('utf-8', 'backslashreplace')
    return hashlib.sha256(text).digest()[:_DIGEST]


# Bytes kept of a digest: they only tell one entry's old content, Created or
# event from its new one.
_DIGEST = 8


def _stamp(created):
    """What tells one Created text from another (None for none)."""
    if created is None:
        return None
    return hashlib.sha256(created.encode('utf-8', 'backslashreplace')).digest()[:_DIGEST]


# What names an entry's event: it stays while the entry is repaired,
# resolved or repeated (a maker's message text may change with a repeat).
_EVENT_PROPERTIES = ('MessageId', 'EntryType', 'SensorType', 'SensorNumber', 'EntryCode')


def _event_digest(entry):
    oem = entry.get('Oem')
    numbers = ()
    if isinstance(oem, dict):
        numbers = tuple(sorted((name, repr(value.get('Class')), repr(value.get('Code')))
                               for name, value in oem.items() if isinstance(value, dict)))
    text = repr((tuple(map(entry.get, _EVENT_PROPERTIES)), numbers))
    if not isinstance(text, bytes):
        text = text.encode('utf-8', 'backslashreplace')
    return hashlib.sha256(text).digest()


_INTS = 'q' if 'q' in getattr(array, 'typecodes', '') else 'l'  # 64 bits ('l': 2.7)
_KEY_RE = re.compile(r'^(.*?)([1-9][0-9]{0,17}|0)\Z', re.S)
_STAMPED, _EVENT, _DIGESTED, _MODIFIED, _REREAD, _NUMBERED, _READ, _KEYLESS = \
    1, 2, 4, 8, 16, 32, 64, 128
_serials = itertools.count(1)


class _Entries(object):
    """The known entries of a log in log order, as columns rather than a
    record object each (they held most of the memory of a large log): a
    record is made when one is asked for, and taken apart when one is set.
    Keys are "<prefix><number>" (one prefix a log) or, where a key is not,
    a list of texts; per entry 3 digests (_DIGEST bytes each: Created,
    event, content), flags, the Id's number, its chunk and slot, and a
    serial, new at each set, that tells what changed since a snapshot."""

    def __init__(self, records=()):
        self.prefix = None
        self.keys = None              # the key texts, once a key is not of the prefix
        self.key_numbers = array.array(_INTS)
        self.numbers = array.array(_INTS)
        self.digests = bytearray()
        self.flags = bytearray()
        self.links = None             # a link per entry, once one has a link
        self.chunk_of = array.array(_INTS)
        self.slot_of = bytearray()
        self.chunks = []              # _Chunk, or [entry] for one not packed yet
        self.unpacked = []            # places set with a loose entry since the last pack
        self.dropped = 0              # entries dropped at the oldest end so far
        self.serial = array.array(_INTS)
        self.extend(records)

    def __len__(self):
        return len(self.flags)

    def __iter__(self):
        for place in range(len(self)):
            yield self[place]

    def __getitem__(self, place):
        if isinstance(place, slice):
            return [self[at] for at in range(*place.indices(len(self)))]
        if place < 0:
            place += len(self)
        if not 0 <= place < len(self):
            raise IndexError(place)
        record = _Record.__new__(_Record)
        flags = self.flags[place]
        digests = bytes(self.digests[place * 3 * _DIGEST:(place + 1) * 3 * _DIGEST])
        record.key = self.key(place)
        record.created = None
        record.stamp = digests[:_DIGEST] if flags & _STAMPED else None
        record.event = digests[_DIGEST:2 * _DIGEST] if flags & _EVENT else None
        record.digest = digests[2 * _DIGEST:] if flags & _DIGESTED else None
        record.number = self.numbers[place] if flags & _NUMBERED else None
        record.reread = bool(flags & _REREAD)
        record.modified = bool(flags & _MODIFIED)
        record.link = self.links[place] if self.links is not None else None
        record.loose, record.chunk, record.slot = None, None, 0
        if flags & _READ:
            chunk = self.chunks[self.chunk_of[place]]
            if isinstance(chunk, list):
                record.loose = chunk[0]
            else:
                record.chunk, record.slot = chunk, self.slot_of[place]
        return record

    def __setitem__(self, place, record):
        if place < 0:
            place += len(self)
        self._key_at(place, record.key)
        self._take(place, record)

    def __delitem__(self, part):
        """Only entries at the oldest end are ever dropped."""
        if not isinstance(part, slice) or part.indices(len(self))[0] != 0:
            raise ValueError('entries are dropped at the oldest end only')
        stop = part.indices(len(self))[1]
        for column in (self.key_numbers, self.numbers, self.chunk_of, self.serial):
            del column[:stop]
        del self.flags[:stop], self.slot_of[:stop]
        del self.digests[:stop * 3 * _DIGEST]
        if self.keys is not None:
            del self.keys[:stop]
        if self.links is not None:
            del self.links[:stop]
        self.unpacked = [place - stop for place in self.unpacked if place >= stop]
        self.dropped += stop
        lowest = min(self.chunk_of) if len(self) else len(self.chunks)
        for index in range(lowest):  # chunks no entry refers to any more
            self.chunks[index] = None

    def append(self, record):
        self.extend((record,))

    def extend(self, records):
        for record in records:
            place = len(self)
            self.flags.append(0)
            self.digests.extend(b'\0' * (3 * _DIGEST))
            for column in (self.key_numbers, self.numbers, self.chunk_of, self.serial):
                column.append(0)
            self.slot_of.append(0)
            if self.links is not None:
                self.links.append(None)
            if self.keys is not None:
                self.keys.append(None)
            self._key_at(place, record.key)
            self._take(place, record)

    def _take(self, place, record):
        flags = _READ if record.read() else 0
        row = bytearray(3 * _DIGEST)
        for bit, offset, value in ((_STAMPED, 0, record.stamp), (_EVENT, 1, record.event),
                                   (_DIGESTED, 2, record.digest)):
            if value is not None:
                flags |= bit
                row[offset * _DIGEST:(offset + 1) * _DIGEST] = value[:_DIGEST]
        self.digests[place * 3 * _DIGEST:(place + 1) * 3 * _DIGEST] = row
        if record.number is not None:
            flags |= _NUMBERED
            self.numbers[place] = record.number
        flags |= (_REREAD if record.reread else 0) | (_MODIFIED if record.modified else 0)
        if self.flags[place] & _KEYLESS:
            flags |= _KEYLESS
        self.flags[place] = flags
        if record.link is not None and self.links is None:
            self.links = [None] * len(self)
        if self.links is not None:
            self.links[place] = record.link
        if record.chunk is not None and record.loose is None:
            if not self.chunks or self.chunks[-1] is not record.chunk:
                self.chunks.append(record.chunk)
            self.slot_of[place] = record.slot
        elif record.loose is not None:
            self.chunks.append([record.loose])
            self.unpacked.append(place)
        self.chunk_of[place] = max(len(self.chunks) - 1, 0)
        self.serial[place] = next(_serials)

    def _key_at(self, place, key):
        flags = self.flags[place] & ~_KEYLESS
        if self.keys is None:
            match = _KEY_RE.match(key) if _is_text(key) else None
            if key is None:
                flags |= _KEYLESS
            elif match and (self.prefix is None or match.group(1) == self.prefix):
                self.prefix = match.group(1)
                self.key_numbers[place] = int(match.group(2))
            else:  # not of the prefix: every key as its text from now on
                self.keys = [self.key(at) for at in range(len(self))]
        if self.keys is not None:
            self.keys[place] = key
        self.flags[place] = flags

    def key(self, place):
        if self.keys is not None:
            return self.keys[place]
        if self.flags[place] & _KEYLESS:
            return None
        return self.prefix + str(self.key_numbers[place])

    def key_texts(self):
        """Every key, in log order."""
        if self.keys is not None:
            return list(self.keys)
        return [self.key(place) for place in range(len(self))]

    def find(self, key):
        """The place of the entry with this key (the last one where several
        have it, as a dict of them would), None when none."""
        if self.keys is not None or key is None:
            keys = self.key_texts()
            for place in range(len(keys) - 1, -1, -1):
                if keys[place] == key:
                    return place
            return None
        match = _KEY_RE.match(key) if _is_text(key) else None
        if not match or match.group(1) != self.prefix:
            return None
        column = self.key_numbers.tobytes() if hasattr(self.key_numbers, 'tobytes') \
            else self.key_numbers.tostring()
        wanted = struct.pack('=q', int(match.group(2)))
        at = column.rfind(wanted)
        while at >= 0:
            place = at // 8
            if at % 8 == 0 and not self.flags[place] & _KEYLESS:
                return place
            at = column.rfind(wanted, 0, at + 7)
        return None

    def digest(self, place):
        """The content digest of the entry, None while only its link is known."""
        if not self.flags[place] & _DIGESTED:
            return None
        return bytes(self.digests[(place * 3 + 2) * _DIGEST:(place * 3 + 3) * _DIGEST])

    def set_reread(self, place, flag):
        if flag:
            self.flags[place] |= _REREAD
        else:
            self.flags[place] &= ~_REREAD

    def serials(self):
        """What tells the entries apart from those set later (_differences)."""
        return array.array(_INTS, self.serial)

    def link_texts(self):
        return [link for link in self.links or () if link]

    def pack(self, least=1):
        """The entries set since the last pack moved into chunks, once there
        are `least` of them."""
        if len(self.unpacked) < least:
            return
        places = sorted(set(place for place in self.unpacked if self.flags[place] & _READ
                            and isinstance(self.chunks[self.chunk_of[place]], list)))
        self.unpacked = []
        for start in range(0, len(places), _CHUNK):
            part = places[start:start + _CHUNK]
            chunk = _Chunk([self.chunks[self.chunk_of[place]][0] for place in part])
            for slot, place in enumerate(part):
                self.chunks[self.chunk_of[place]] = None
                self.chunk_of[place], self.slot_of[place] = len(self.chunks), slot
            self.chunks.append(chunk)


def _member_key(member):
    key = member.get('@odata.id') or member.get('Id')
    return key if _is_text(key) and key else None


class _Log(object):
    """What is known of one log (one Entries collection)."""

    def __init__(self):
        self.entries = _Entries()  # records in log order, oldest first
        self.positions = None  # key -> position in entries, built when needed in a call
        self.complete = False  # every entry known
        self.order = None      # 'oldest', 'newest', None: not known
        self.keyed = True      # every member has a key
        self.counted = False   # Members@odata.count is the whole log's size
        self.paging = None     # $skip/$top: None not tried, True honoured, False not
        self.page_size = 0
        self.pages = []        # page paths of the last whole read, in the order served
        self.tail = None       # oldest first: path of the page with the newest entry
        self.pending = _Entries()  # a whole read in progress: records in the order served
        self.resume = None     # its next page, None when not started
        self.cache = {}        # page path -> (ETag, content digest, records, next, count)
        self.version = 0       # changes whenever entries change
        self.reread = 0        # next page of the background round
        self.rounds = 0        # completed background rounds
        self.mapped = {}       # record digest -> what was made of it
        self.filter = None     # $filter on Modified: None not tried, True honoured, False not
        self.since = ''        # UTC time from which changes are still to be asked for
        self.modified = False  # some entry carries Modified
        self.started = ''      # UTC controller time when the whole read began
        self.shifted = False   # the log wrapped while it was read whole
        self.mapped_for = None
        self.total = None      # Members@odata.count last stated, None when not
        self.fresh_starts = 0  # whole reads begun anew in a row while one was in progress
        self.saved = None      # version last written to the knowledge file
        self.written = None    # (records, fields) the file holds, None: not known whole there

    def known(self):
        """Entries known: of the log, or so far of its whole read."""
        return len(self.entries) if self.complete else len(self.pending)

    def incremental(self):
        return self.complete and self.keyed and (self.order is not None or len(self.pages) <= 1)

    def position(self, key, hint=None):
        """The place of the entry with this key, None when none; `hint`: its
        likely place, checked first (the dict of every key is built only when
        it misses, and dropped at the end of the call: _forget_positions)."""
        if hint is not None and 0 <= hint < len(self.entries) and self.entries.key(hint) == key:
            return hint
        if self.positions is None:
            self.positions = {}
        if key not in self.positions:
            self.positions[key] = self.entries.find(key)
        return self.positions[key]

    def changed(self):
        self.positions = None
        self.version += 1

    def replace(self, place, record):
        """A known entry whose content changed (its place stays)."""
        self.entries[place] = record
        self.version += 1

    def restart(self):
        """Read whole again from the next call on (or now)."""
        self.complete = False
        self.pending, self.resume = _Entries(), None


# Logs by (host, port) and Entries path; they outlive a failed call, so
# that a read that stopped goes on where it was.
_known = {'controller': None, 'logs': {}}


def _logs_of(redfish, paths):
    base = redfish.config.base_url
    controller = (base['host'], base['port'])
    if _known['controller'] != controller:
        _known['controller'], _known['logs'] = controller, _load_knowledge(controller, paths)
        _known['loaded'] = bool(_known['logs'])
        _known['collect'] = True  # what the load left
    logs = _known['logs']
    for stale in [path for path in logs if path not in paths]:
        del logs[stale]
    return [logs.setdefault(path, _Log()) for path in paths]


# Content states last seen, by entry (its @odata.id): (mark, (occurrences
# or -1, content digest), Updated returned, as UTC).  They outlive a failed
# call and, through a file, a restart of the daemon, so that a change found
# late (a repair, an update, a repeat), also one made while the daemon was
# down, carries a time at or after the daemon's last check; they do not
# depend on the controller's offset or on other settings, only on the
# controller.
#
# File <root>/opt/veq/halvorn/log/qmxsmsrv-collector.state, JSON, rewritten
# through a temporary file, synced, renamed, and its directory synced,
# or the changed states appended to qmxsmsrv-collector.state-journal and
# synced, before the call that changed a state returns its list:
#   {"version": 2, "key": "<sha-256 of the controller's host and port>",
#    "generation": "<16 hex digits, new at each write>",
#    "entries": [[entry, mark, count or -1, content, Updated returned], ...]}
# and per journal line <sha-256 of the JSON> {"generation": ..., "set":
# [rows as in "entries"], "drop": [entry, ...]} (see _journal_lines).
# mark and content are 16 hex digits of digests (see _content_state).  The
# previous release wrote maker states only, without "version":
#   {"key": ..., "states": [[entry, count or -1, repaired, Updated returned]]}
# which is read once (its entries are compared by count and repair flag)
# and replaced by the new form at the next write.  A file that cannot be
# read or belongs to another controller is ignored: every entry is then
# taken as it is.
# In memory the states are columns (_StateTable): a tuple for each of
# 100,000 entries held most of the collector's memory.
_states = [None, {}, False]  # key, states, changed since the file was written
# Entries whose state changed since the file or its journal was written,
# and the journal's generation, bytes of the whole file and of the journal,
# and whether no append may follow (as _journal of the knowledge).
_touched = set()
_state_journal = {'generation': None, 'whole': 0, 'size': 0, 'torn': False}


# The controller time (UTC) of the last call that returned a list, never
# older than the daemon's checked time: a change whose own Updated is not
# older is due by that time alone.  File <root>/opt/veq/halvorn/log/
# qmxsmsrv-collector.seen, the time text, replaced durably before the call
# returns (a stale time would let a change found late keep a time older
# than the daemon's check); '' when unknown: every change then carries the
# call's time.
_seen = ['']


def _seen_path():
    return _install_path('log', 'qmxsmsrv-collector.seen')


def _load_seen():
    try:
        with open(_seen_path(), 'rb') as handle:
            text = handle.read().decode('ascii').strip()
        return text if re.match(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$', text) else ''
    except Exception:  # none yet, torn: every change carries the call's time
        return ''


def _note_seen(redfish):
    """After a call's list is made, before it is returned."""
    if not _daemon_files():
        return  # the operator's tool: the file is the daemon's
    now = _kept_clock(redfish)
    if now != _seen[0]:
        _seen[0] = ''
        if _write_durably(_seen_path(), now.encode('ascii')):
            _seen[0] = now
        else:
            try:  # a time left behind could be older than the next check
                os.unlink(_seen_path())
            except OSError:
                pass


def _kept_clock(redfish):
    """The controller time of this cycle where the manager read for it is
    kept (the daemon asked for the clock just before), else ''."""
    manager = redfish.kept_manager(_MANAGER_SECONDS)
    if manager is None:
        return ''
    try:
        return _utc_text(_controller_time(redfish, manager))
    except _Failure:
        return ''


_PACKED = struct.Struct('=8s8sqq')  # mark, content, count, Updated (_utc_code)
_HEX16 = re.compile(r'^[0-9a-f]{16}$')
_UTC = re.compile(r'^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z$')


def _packed_state(mark, state, updated):
    """A state as kept in memory: 32 bytes where its parts have their usual
    form (hex digests, a count, a UTC text or ''), else the tuple."""
    count, content = state
    match = _UTC.match(updated) if _is_text(updated) else None
    if mark is None or not _HEX16.match(mark) or not _is_text(content) \
            or not _HEX16.match(content) or isinstance(count, bool) \
            or not isinstance(count, (int, type(2 ** 64))) or not -1 <= count < 2 ** 63 \
            or not (match or updated == ''):
        return (mark, state, updated)
    code = int(''.join(match.groups())) if match else 0
    return _PACKED.pack(binascii.unhexlify(mark), binascii.unhexlify(content), count, code)


def _state_of(value):
    """(mark, (count, content), Updated) of a kept state, None for none."""
    if not isinstance(value, bytes):
        return value
    mark, content, count, code = _PACKED.unpack(value)
    updated = '%04d-%02d-%02dT%02d:%02d:%02dZ' % (
        code // 10000000000, code // 100000000 % 100, code // 1000000 % 100,
        code // 10000 % 100, code // 100 % 100, code % 100) if code else ''
    return _hex(mark), (count, _hex(content)), updated


def _hex(data):
    text = binascii.hexlify(data)
    return text if isinstance(text, str) else text.decode('ascii')


class _StateTable(object):
    """The content states by entry identity: where the identity is
    "<prefix><number>" (of a few prefixes) one sorted column of codes and
    one of packed states (_packed_state), no object each; any other
    identity or state in a dict.  What was set since the last merge waits
    in a small dict (None: dropped)."""

    _SHIFT = 60  # a code: prefix index << 60 | number (at most 18 digits)

    def __init__(self, states=None):
        self.prefixes = []
        self.codes = array.array(_INTS)
        self.rows = bytearray()
        self.other = {}
        self.recent = {}
        for identity, value in (states or {}).items():
            self[identity] = value
        self.merge()

    def _code(self, identity, add=False):
        match = _KEY_RE.match(identity) if _is_text(identity) else None
        if not match:
            return None
        prefix = match.group(1)
        if prefix not in self.prefixes:
            if not add or len(self.prefixes) >= 8:
                return None
            self.prefixes.append(prefix)
        return self.prefixes.index(prefix) << self._SHIFT | int(match.group(2))

    def _identity(self, code):
        return self.prefixes[code >> self._SHIFT] + str(code & ((1 << self._SHIFT) - 1))

    def _at(self, code):
        place = bisect.bisect_left(self.codes, code)
        return place if place < len(self.codes) and self.codes[place] == code else None

    def get(self, identity, default=None):
        if identity in self.other:
            return self.other[identity]
        code = self._code(identity)
        if code is None:
            return default
        if code in self.recent:
            value = self.recent[code]
            return default if value is None else value
        place = self._at(code)
        return default if place is None else bytes(self.rows[place * 32:(place + 1) * 32])

    def __getitem__(self, identity):
        value = self.get(identity)
        if value is None:
            raise KeyError(identity)
        return value

    def __contains__(self, identity):
        return self.get(identity) is not None

    def __setitem__(self, identity, value):
        code = self._code(identity, add=isinstance(value, bytes))
        if isinstance(value, bytes) and code is not None:
            self.other.pop(identity, None)
            self.recent[code] = value
        else:
            self.other[identity] = value
            if code is not None:
                self.recent[code] = None

    def __delitem__(self, identity):
        self.other.pop(identity, None)
        code = self._code(identity)
        if code is not None:
            self.recent[code] = None

    def merge(self):
        """What was set since the last merge moved into the columns."""
        recent, self.recent = self.recent, {}
        if len(recent) < 64:
            for code in sorted(recent):
                value, place = recent[code], self._at(code)
                if value is None:
                    if place is not None:
                        del self.codes[place]
                        del self.rows[place * 32:(place + 1) * 32]
                elif place is not None:
                    self.rows[place * 32:(place + 1) * 32] = value
                else:
                    place = bisect.bisect_left(self.codes, code)
                    self.codes.insert(place, code)
                    self.rows[place * 32:place * 32] = value
            return
        rows = dict((code, bytes(self.rows[at * 32:(at + 1) * 32]))
                    for at, code in enumerate(self.codes))
        rows.update(recent)
        codes = sorted(code for code, value in rows.items() if value is not None)
        self.codes = array.array(_INTS, codes)
        self.rows = bytearray(b''.join(rows[code] for code in codes))

    def items(self):
        self.merge()
        for at, code in enumerate(self.codes):
            yield self._identity(code), bytes(self.rows[at * 32:(at + 1) * 32])
        for item in list(self.other.items()):
            yield item

    def retain(self, identities):
        """Only the states of these identities kept; the others dropped and
        returned."""
        self.merge()
        codes, others = set(), set()
        for identity in identities:
            if identity in self.other:
                others.add(identity)
            else:
                code = self._code(identity)
                if code is not None:
                    codes.add(code)
        gone = [identity for identity in self.other if identity not in others]
        for identity in gone:
            del self.other[identity]
        dropped = [code for code in self.codes if code not in codes]
        if dropped:
            gone.extend(self._identity(code) for code in dropped)
            for code in dropped:
                self.recent[code] = None
            self.merge()
        return gone


def _state_path():
    return _install_path('log', 'qmxsmsrv-collector.state')


def _state_memory(redfish):
    base = redfish.config.base_url
    key = hashlib.sha256(repr((base['host'], base['port'])).encode('utf-8')).hexdigest()
    if _states[0] != key:
        _states[:] = [key, _StateTable(_load_states(key)), False]
        _seen[0] = _load_seen()
    return _states


def _state_journal_path():
    return _install_path('log', 'qmxsmsrv-collector.state-journal')


def _load_states(key):
    _touched.clear()
    _state_journal.update(generation=None, whole=0, size=0, torn=False)
    try:
        with open(_state_path(), 'rb') as handle:
            data = handle.read()
        document = json.loads(data.decode('utf-8'))
        if document.get('key') != key:
            return {}
        if document.get('version') == 2:
            states = dict((identity, _packed_state(str(mark), (count, str(content)), updated))
                          for identity, mark, count, content, updated in document['entries'])
            generation = document.get('generation')
            if generation is not None:
                for change in _journal_lines(_state_journal_path(), generation, _state_journal):
                    for identity, mark, count, content, updated in change['set']:
                        states[identity] = _packed_state(str(mark), (count, str(content)),
                                                         updated)
                    for identity in change['drop']:
                        states.pop(identity, None)
                _state_journal.update(generation=generation, whole=len(data))
            return states
        return dict((identity, (None, (count, repaired), updated))
                    for identity, count, repaired, updated in document['states'])
    except Exception:  # none yet, unreadable, torn or of another form: start afresh
        _state_journal['generation'] = None
        return {}


def _save_states(states):
    """The states changed since the last write appended to the journal
    (format at _states), or the file written whole."""
    journal = _state_journal
    if journal['generation'] is not None and not journal['torn']:
        rows, gone = [], []
        for identity in sorted(_touched):
            if identity in states[1]:
                mark, state, updated = _state_of(states[1][identity])
                rows.append([identity, mark, state[0], state[1], updated])
            else:
                gone.append(identity)
        line = _journal_line({'generation': journal['generation'], 'set': rows, 'drop': gone})
        if journal['size'] + len(line) <= journal['whole'] // 2:
            if _append_durably(_state_journal_path(), line):
                journal['size'] += len(line)
                _touched.clear()
                states[2] = False
            else:
                journal['torn'] = True
            return
    rows = [[identity, mark, state[0], state[1], updated]
            for identity, (mark, state, updated) in
            ((identity, _state_of(value)) for identity, value in sorted(states[1].items()))]
    generation = binascii.hexlify(os.urandom(8)).decode('ascii')
    data = json.dumps({'version': 2, 'key': states[0], 'generation': generation,
                       'entries': rows}, separators=(',', ':')).encode('utf-8')
    if _write_durably(_state_path(), data):
        journal.update(generation=generation, whole=len(data), size=0, torn=False)
        _touched.clear()
        states[2] = False
        try:  # its lines are of the generation before: skipped if it stays
            os.unlink(_state_journal_path())
        except OSError:
            pass


def _journal_line(change):
    line = json.dumps(change, separators=(',', ':')).encode('utf-8')
    return hashlib.sha256(line).hexdigest().encode('ascii') + b' ' + line + b'\n'


def _journal_lines(path, generation, journal):
    """The changes of a journal of this generation, in order; a torn end
    (a line that does not match its digest, and all after it) is left out
    and marks the journal as not to be appended to."""
    try:
        with open(path, 'rb') as handle:
            data = handle.read()
    except (IOError, OSError):
        return []  # none since the whole write
    journal['size'] = len(data)
    lines = data.split(b'\n')
    if lines.pop():
        journal['torn'] = True  # an append cut short: dropped
    changes = []
    for line in lines:
        digest, _blank, text = line.partition(b' ')
        if hashlib.sha256(text).hexdigest().encode('ascii') != digest:
            journal['torn'] = True
            break
        change = json.loads(text.decode('utf-8'))
        if change['generation'] == generation:
            changes.append(change)
    return changes


def _write_durably(path, data):
    """Replaces the file: a temporary file written and synced, renamed, and
    its directory synced; a crash leaves the old file or the new one.
    False (and a diagnostics line) when it could not be written; always
    False in the operator's tool, which reads the daemon's files but never
    replaces them."""
    if not _daemon_files():
        return False
    try:
        _write_synced(path + '.new', os.O_TRUNC, data)
        os.rename(path + '.new', path)
        _sync_directory_of(path)
        return True
    except (IOError, OSError) as error:
        return _cannot_write(path, error)


def _write_synced(path, mode, data):
    handle = os.open(path, os.O_WRONLY | os.O_CREAT | mode, 0o600)
    try:
        while data:
            data = data[os.write(handle, data):]
        os.fsync(handle)
    finally:
        os.close(handle)


def _sync_directory_of(path):
    directory = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _cannot_write(path, error):
    _diagnose('get_iml', STATUS_OK, 'cannot write %s: %s' % (
        path, os.strerror(error.errno) if error.errno else error))
    return False


# What is known of each log, for the next start: a restart then goes on as
# a quiet cycle would (its first read of each log checks the newest entry
# known, so a log cleared, renumbered or of another controller is read
# whole again).  Only logs known whole are written; a whole read in
# progress starts again after a restart.
#
# File <root>/opt/veq/halvorn/log/qmxsmsrv-collector.known, replaced as the
# state file is (_write_durably): a first line
#   {"version": 2, "key": "<sha-256 of host and port>", "digest": "<sha-256
#    of the rest>", "generation": "<16 hex digits, new at each write>"}
# then per log a line of its fields (_KNOWN_FIELDS, "path", "count") and
# "count" lines [key, link or null, entry as read].  What changes between
# two such writes is appended to qmxsmsrv-collector.known-journal, a line
# per call that changed a log, before the states of the entries are
# written (_append_durably: written and synced):
#   <sha-256 of the JSON> {"generation": ..., "logs": [{"path", "count",
#    "drop": entries dropped at the oldest end, "set": [[place, key, link,
#    entry]], "add": [[key, link, entry]], "head": {changed fields},
#    "gone": true when it is no longer known whole}]}
# Lines of another generation are left over from before the last whole
# write (a crash before the journal was removed) and skipped.  A line that
# does not match its digest is the torn end of an append: it and what
# follows are dropped, and the next write is a whole one (an append after a
# torn end would be lost).  The file is written whole again when the
# journal outgrows half of it, when a log was read whole, or when the
# change does not fit the journal's terms.  A torn, foreign or unreadable
# file is dropped: every log is read whole.
_KNOWN_FIELDS = ('order', 'keyed', 'counted', 'paging', 'page_size', 'pages', 'tail', 'reread',
                 'rounds', 'filter', 'since', 'modified', 'total')

# The generation written last, the paths of the logs it knows, the bytes of
# the whole file and of the journal since, and whether no append may follow.
_journal = {'generation': None, 'paths': (), 'whole': 0, 'size': 0, 'torn': False}


def _knowledge_path():
    return _install_path('log', 'qmxsmsrv-collector.known')


def _journal_path():
    return _install_path('log', 'qmxsmsrv-collector.known-journal')


def _controller_key(controller):
    return hashlib.sha256(repr(controller).encode('utf-8')).hexdigest()


def _row(record):
    return [record.key, record.link, record.entry]


def _head(log):
    return dict((name, getattr(log, name)) for name in _KNOWN_FIELDS)


def _written(log):
    """What the files now hold of the log: its records (the same objects,
    as a record is never changed, only replaced) and fields."""
    log.written = (log.entries.serials(), _head(log))
    log.written[1]['pages'] = list(log.pages)
    log.saved = log.version


def _mark(logs):
    for log in logs:
        if log.complete:
            _written(log)
        else:
            log.written, log.saved = None, log.version


def _save_knowledge(controller, paths, logs):
    change = None if _journal['torn'] or tuple(paths) != _journal['paths'] \
        or _journal['generation'] is None else _journal_change(paths, logs)
    if change is not None:
        line = _journal_line({'generation': _journal['generation'], 'logs': change})
        if _journal['size'] + len(line) <= _journal['whole'] // 2:
            if _append_durably(_journal_path(), line):
                _journal['size'] += len(line)
                _mark(logs)
            else:
                _journal['torn'] = True  # what it left is not to be appended to
            return
    _save_whole(controller, paths, logs)


def _journal_change(paths, logs):
    """The journal's entry for what changed since the last write, None when
    the file is to be written whole."""
    change = []
    for path, log in zip(paths, logs):
        written = log.written
        if not log.complete:
            if written is not None:
                change.append({'path': path, 'gone': True})
            continue
        if written is None:
            return None
        place = _differences(written[0], log.entries.serials())
        if place is None:
            return None
        drop, changed, kept = place
        head = _head(log)
        fields = dict((name, value) for name, value in head.items() if value != written[1][name])
        if drop or changed or kept < len(log.entries) or fields:
            change.append({'path': path, 'count': len(log.entries), 'drop': drop,
                           'set': [[at] + _row(log.entries[at]) for at in changed],
                           'add': [_row(record) for record in log.entries[kept:]],
                           'head': fields})
    return change


def _differences(old, new):
    """(entries dropped at the oldest end, places replaced, entries kept) of
    the serials `new` (_Entries.serials) against `old`, None when `new` is
    not `old` less some of its oldest, with some replaced and others added."""
    if not old or not new:
        return (0, [], 0) if not old else None
    try:
        drop = old.index(new[0])
    except ValueError:
        return None
    kept = len(old) - drop
    if kept > len(new):
        return None
    if new[:kept] == old[drop:]:
        return drop, [], kept
    return drop, [at for at in range(kept) if new[at] != old[drop + at]], kept


def _save_whole(controller, paths, logs):
    lines = []
    for path, log in zip(paths, logs):
        if not log.complete:
            continue
        head = _head(log)
        head.update(path=path, count=len(log.entries))
        lines.append(json.dumps(head, separators=(',', ':')))
        lines.extend(json.dumps(_row(record), separators=(',', ':')) for record in log.entries)
    body = '\n'.join(lines).encode('utf-8')
    generation = binascii.hexlify(os.urandom(8)).decode('ascii')
    first = json.dumps({'version': 2, 'key': _controller_key(controller),
                        'digest': hashlib.sha256(body).hexdigest(), 'generation': generation})
    data = first.encode('utf-8') + b'\n' + body
    if _write_durably(_knowledge_path(), data):
        _journal.update(generation=generation, paths=tuple(paths), whole=len(data), size=0,
                        torn=False)
        _mark(logs)
        try:  # its lines are of the generation before: skipped if it stays
            os.unlink(_journal_path())
        except OSError:
            pass


def _append_durably(path, data):
    """Appends to the file and syncs it (and its directory when it is new);
    False (and a diagnostics line) when it could not."""
    if not _daemon_files():
        return False
    try:
        new = not os.path.exists(path)
        _write_synced(path, os.O_APPEND, data)
        if new:
            _sync_directory_of(path)
        return True
    except (IOError, OSError) as error:
        return _cannot_write(path, error)


def _load_knowledge(controller, paths):
    """path -> _Log of the logs the file knows (none when it cannot be
    trusted)."""
    _journal.update(generation=None, paths=(), whole=0, size=0, torn=False)
    try:
        with open(_knowledge_path(), 'rb') as handle:
            data = handle.read()
        first, _newline, body = data.partition(b'\n')
        header = json.loads(first.decode('utf-8'))
        if header.get('version') != 2 or header.get('key') != _controller_key(controller) \
                or header.get('digest') != hashlib.sha256(body).hexdigest():
            return {}
        lines = _lines(body)
        logs, order = {}, []
        for line in lines:
            head = json.loads(line)
            count = head['count']
            log = _Log()
            for name in _KNOWN_FIELDS:
                setattr(log, name, head[name])
            # Packed as they are read: a large log is never held loose whole.
            for line in itertools.islice(lines, count):
                key, link, entry = json.loads(line)
                log.entries.append(_Record(key, entry, link))
                if len(log.entries) % _CHUNK == 0:
                    log.entries.pack()
            if len(log.entries) != count:
                return {}
            log.entries.pack()
            logs[head['path']] = log
            order.append(head['path'])
        generation = header['generation']
        _replay(logs, generation)
        for log in logs.values():
            log.complete = True
            log.changed()
            _written(log)
        _journal.update(generation=generation, paths=tuple(order), whole=len(data))
        return dict((path, log) for path, log in logs.items() if path in paths)
    except Exception:  # none yet, torn, of another form: every log is read whole
        _journal['generation'] = None
        return {}


def _lines(data):
    """The lines of the bytes, decoded one at a time."""
    start = 0
    while start < len(data):
        end = data.find(b'\n', start)
        end = len(data) if end < 0 else end
        yield data[start:end].decode('utf-8')
        start = end + 1


def _replay(logs, generation):
    """Applies the journal's lines of this generation."""
    for change in _journal_lines(_journal_path(), generation, _journal):
        for part in change['logs']:
            if part.get('gone'):
                del logs[part['path']]
                continue
            log = logs[part['path']]
            del log.entries[:part['drop']]
            for row in part['set']:
                log.entries[row[0]] = _Record(row[1], row[3], row[2])
            log.entries.extend(_Record(key, entry, link) for key, link, entry in part['add'])
            for name, value in part['head'].items():
                if name in _KNOWN_FIELDS:
                    setattr(log, name, value)
            if len(log.entries) != part['count']:
                raise ValueError('the journal disagrees with the file')
            log.entries.pack()
