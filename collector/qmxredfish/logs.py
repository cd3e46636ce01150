# -*- coding: utf-8 -*-
"""Reading the logs: each call reads only what changed since the last one,
and what was read is kept between calls (a failed call too).

What a call sends, per log (N entries known, P entries a page):
- A log of one page: that page.
- Oldest first: the page that starts with the last entry known, by
  "$skip=N-1&$top=P" where the service honours it, else by the link of the
  last page read; its first member must be that entry (Id and Created),
  the members after it are new, and its next links lead to more.
- Newest first: the first page, and the next ones until the newest entry
  known is met.
- Then, within reread_pages requests, the next pages of a background round
  over the whole log: an entry whose content changed (Resolved, Modified,
  a maker's count or repair flag) replaces the one kept.
The order of a log comes from its first page (Ids, else Created); a log
whose order cannot be told is read whole every call.  When the check of
the last entry fails (the log wrapped, was cleared or renumbered, or the
service ignores $skip) the log is found again: by the Id of a wrapped
log's first member where Ids count up, else by reading it whole.  A whole
read that does not fit into one call goes on in the next one, and the call
answers 202 with no entries until every log is known; a call in which it
makes no progress (no entry more, or its place lost twice in a row)
answers 10013.  What is kept, and what a restart finds: knowledge.py.
"""

from __future__ import absolute_import, division

import array
import binascii
import datetime
import gc
import hashlib
import re

from .common import (
    STATUS_OK, STATUS_PAGING, STATUS_PROTOCOL, STATUS_STALLED, _Failure,
    _is_text, _key, _narrow, _now, _quote, _safe_text)
from .times import _TimeForm, _previous_second, _utc_text
from .discovery import _MANAGER_SECONDS, _controller_time
from .mapping import _sort_key, changed_update, iml_item, maker_state, occurrences
from .knowledge import _CHUNK, _Entries, _close_chunks, _event_digest, _touched
from .knowledge import (  # noqa: F401  (_known, _states: kept between calls, seen by tests)
    _Record, _known, _logs_of, _member_key, _note_seen, _packed_state, _save_knowledge,
    _save_states, _seen, _state_memory, _state_of, _states)


STATUS_READING = 202  # the log is being read and is not yet fully known


# Answers to $skip/$top that mean "not supported" rather than a failure.
_REFUSED = (400, 404, 405, 406, 412, 422, 500, 501)




class _Changed(Exception):
    """The kept entries no longer match the log: it is read whole again."""


class _OutOfTime(Exception):
    """Too little of the call's time is left for another request."""


def progress():
    """Background re-read and first-read progress over the logs read."""
    logs = list(_known['logs'].values())
    known = sum(log.known() for log in logs)
    stated = [log.total for log in logs]
    return {
        'reread_pages_done': sum(log.reread for log in logs if log.complete),
        'reread_pages_total': sum(_page_count(log) for log in logs if log.complete),
        'reread_rounds': sum(log.rounds for log in logs),
        'entries_known': known,
        'entries_read': known,
        # A sum with a log of unknown size would understate the whole.
        'entries_total': sum(stated) if stated and None not in stated else 0,
        'first_read_done': 1 if logs and all(log.complete for log in logs) else 0,
    }


class _Call(object):
    """Requests of one call, each begun only with enough time left for it."""

    def __init__(self, redfish):
        self.redfish = redfish
        self.slowest = 0.0
        self.requests = 0
        self.now = None

    def clock(self):
        """The controller's time of this cycle, as UTC text ('' if unknown)."""
        if self.now is None:
            try:
                redfish = self.redfish
                self.now = _utc_text(_controller_time(redfish, redfish.manager(
                    max_age=_MANAGER_SECONDS)))
            except _Failure:
                self.now = ''
        return self.now

    def room(self):
        margin = max(1.0, 2.0 * self.slowest)
        return _now() + margin < self.redfish.http.end

    def page(self, log, path, keep=True):
        """(records, next page path, member count or None) of one page;
        `keep`: its ETag and content kept for the next read of the page."""
        redfish = self.redfish
        (records, following), count = self._get(
            log, path, lambda page, at: _page_summary(redfish, page, at), keep)
        return list(records), following, count

    def entry(self, log, record):
        """The record with its entry read (link-only members)."""
        if record.read():
            return record
        return self._get(log, record.link,
                         lambda document, _at: _Record(record.key, document, record.link))[0]

    def _get(self, log, path, summarize, keep=True):
        if not self.room():
            raise _OutOfTime()
        began = _now()
        try:
            return self.redfish.cached_get(path, log.cache, summarize, keep)
        finally:
            self.slowest = max(self.slowest, _now() - began)
            self.requests += 1


def _page_summary(redfish, page, path):
    members = page.get('Members')
    if not isinstance(members, list):
        raise _Failure(STATUS_PROTOCOL, 'GET %s: no Members list' % _safe_text(path))
    records = []
    for member in members:
        if not isinstance(member, dict):
            raise _Failure(STATUS_PROTOCOL, 'GET %s: a member is not an object'
                           % _safe_text(path))
        if 'Id' not in member and 'Created' not in member:
            link = redfish.link_path(member)
            records.append(_Record(_member_key(member) or link, None, link))
        else:
            records.append(_Record(_member_key(member), member))
    following = page.get('Members@odata.nextLink')
    # Kept for the page's next read (log.cache) as columns and one chunk.
    records = _Entries(records)
    records.pack()
    return records, redfish.link_path(following, path) if following else None


def _query(path, skip, top):
    return '%s%s$skip=%d&$top=%d' % (path, '&' if '?' in path else '?', skip, top)


def _moment(record):
    """Created as a comparable UTC text, '' when none."""
    return _utc_text(record.created) if record.created else ''


def _order_of(records):
    """'oldest' or 'newest' first as the members are served, None when they
    do not tell: by numeric Ids, else by Created."""
    if len(records) < 2:
        return None
    numbers = [record.number for record in records]
    if None not in numbers:
        if all(a < b for a, b in zip(numbers, numbers[1:])):
            return 'oldest'
        if all(a > b for a, b in zip(numbers, numbers[1:])):
            return 'newest'
        return None
    moments = [_moment(record) for record in records]
    if '' in moments or moments[0] == moments[-1]:
        return None
    if all(a <= b for a, b in zip(moments, moments[1:])):
        return 'oldest'
    if all(a >= b for a, b in zip(moments, moments[1:])):
        return 'newest'
    return None


# Reading ---------------------------------------------------------------------


def _whole_read(call, path, log, config):
    """Reads on where the whole read stopped; True once the log is known."""
    resumed = False
    if log.resume is not None and log.order == 'oldest' and log.pending and log.pages \
            and log.resume != path:
        resumed = _resume_oldest_first(call, log)
        if not resumed:
            log.resume = None  # the place is lost: from the start again
    spanned = log.resume is not None
    if log.resume is None and not resumed:
        if log.pending:
            log.fresh_starts += 1  # a read in progress lost its place
        log.pending, log.pages = _Entries(), []
        log.resume = path
        log.started = call.clock()
        log.shifted = False
    page_path = log.resume
    digests, checked = set(), set()
    while page_path:
        if page_path in log.pages:
            log.restart()
            raise _Failure(STATUS_PAGING, 'the next-page link leads back to %s, a page already '
                           'read' % _safe_text(page_path))
        if len(log.pages) >= config.max_pages:
            log.restart()
            raise _Failure(STATUS_PAGING, 'the log has more than max_pages (%d) pages'
                           % config.max_pages)
        try:
            records, following, count = call.page(log, page_path)
        except _Failure as failure:
            if failure.status == STATUS_PAGING:
                log.restart()
            raise
        if count is not None and not log.pages:
            log.total = count
        if page_path not in checked and _gap_after(log, records):
            # The log wrapped since the page before was read: its places
            # moved, and the entries after the last one read are found on
            # that page again.
            checked.add(page_path)
            if _resume_oldest_first(call, log):
                page_path = log.resume
                log.resume = page_path or path
                continue
        records = [call.entry(log, record) for record in records]
        content = tuple((record.key, record.digest) for record in records)
        if records and content in digests:
            # A service that ignores the page's query serves one page again.
            log.restart()
            raise _Failure(STATUS_PAGING, 'the next-page link %s serves a page already read'
                           % _safe_text(page_path))
        digests.add(content)
        if not log.pages:
            log.order = _order_of(records)
            log.page_size = len(records)
        log.pages.append(page_path)
        log.pending.extend(records)
        log.pending.pack(_CHUNK)  # a large first read never holds its pages whole
        page_path = following
        log.resume = page_path or path
        if not page_path:
            break
    records = [record for _key, record in _each_once([(r.key, r) for r in log.pending])]
    last_page = log.cache.get(log.pages[-1])
    if log.order == 'newest':
        records.reverse()
    elif log.shifted and last_page and last_page[3] is not None \
            and 0 <= last_page[3] < len(records):
        # The log wrapped between the calls of this read: the oldest read
        # are gone.
        del records[:len(records) - last_page[3]]
    log.entries, log.pending, log.resume = _Entries(records), _Entries(), None
    log.fresh_starts = 0
    log.keyed = all(record.key is not None for record in records)
    log.modified = any(record.modified for record in records)
    log.since = log.started
    log.counted = bool(last_page) and last_page[3] == len(records)
    log.complete = True
    log.reread = 0
    log.changed()
    log.tail = log.pages[-1] if log.order == 'oldest' else None
    if spanned and log.order == 'newest' and len(log.pages) > 1:
        # Entries that came since the first page was read stand before it.
        try:
            _read_newest_first(call, path, log)
        except _Changed:
            log.restart()
            return False
    return True


def _resume_oldest_first(call, log):
    """Before an oldest-first read goes on in a new call: the page read
    last still holds the last entry read, else the log wrapped meanwhile
    and the places moved; the read goes on after that entry."""
    last = log.pending[-1]
    size = max(log.page_size, 1)
    index = len(log.pages) - 1
    records, following, _count = call.page(log, log.pages[index])
    at = _find(records, last)
    if at is None and records and records[0].number is not None and last.number is not None \
            and records[0].number > last.number:
        back = -(-(records[0].number - last.number) // size)
        if back <= 3 and index - back >= 0:
            index -= back
            records, following, _count = call.page(log, log.pages[index])
            at = _find(records, last)
    if at is None:
        return False
    if at != len(records) - 1 or index != len(log.pages) - 1:
        log.shifted = True
    del log.pages[index + 1:]
    known = set(record.key for record in log.pending[-2 * size:])
    log.pending.extend(call.entry(log, record) for record in records[at + 1:]
                       if record.key not in known)
    log.resume = following
    return True


def _gap_after(log, records):
    """Oldest first, Ids that counted up by one on the page before, and this
    page does not start with the next one."""
    if log.order != 'oldest' or not records or not log.pending or records[0].number is None:
        return False
    before = [record.number for record in log.pending[-max(log.page_size, 2):]]
    if None in before or len(before) < 2 \
            or any(b - a != 1 for a, b in zip(before, before[1:])):
        return False
    return records[0].number != before[-1] + 1


def _find(records, wanted):
    for index, record in enumerate(records):
        if record.same(wanted):
            return index
    return None


def _read_new(call, path, log, config):
    """Reads what was added since the last call (log known, incremental)."""
    if len(log.pages) <= 1:
        # One page: read whole, which also shows every change.
        raise _Changed()
    if log.order == 'newest':
        _read_newest_first(call, path, log)
    else:
        _read_oldest_first(call, path, log, config)


def _read_oldest_first(call, path, log, config):
    count = len(log.entries)
    if count == 0:
        raise _Changed()
    last = count - 1
    size = max(log.page_size, 1)
    if log.paging is not False:
        probe = _query(path, last, size)
        try:
            records, following, total = call.page(log, probe)
        except _Failure as failure:
            if failure.status not in _REFUSED:
                raise
            log.paging = False
        else:
            if records and records[0].continues(log.entries[last]):
                log.paging = True
                _take_tail(call, log, probe, records, following, total, config)
                return
            if records and last and records[0].same(log.entries[0]):
                log.paging = False  # ignored: served as the first page
            elif log.paging:
                _reanchor(call, path, log, records, config)
                return
            else:
                # Not decided yet: the log may have wrapped meanwhile.
                try:
                    _reanchor(call, path, log, records, config)
                    log.paging = True
                    return
                except _Changed:
                    pass  # the page read last tells
    if log.tail is None:
        raise _Changed()
    records, following, total = call.page(log, log.tail)
    try:
        _take_tail(call, log, log.tail, records, following, total, config)
        return
    except _Changed:
        # A wrap moved the newest entry known to an earlier page: by how
        # much its Id grew, where Ids count up.
        newest = log.entries[-1]
        if not records or records[0].number is None or newest.number is None \
                or records[0].number <= newest.number or log.tail not in log.pages:
            raise
        back = -(-(records[0].number - newest.number) // size)
        index = log.pages.index(log.tail) - back
        if back > 3 or index < 0:
            raise
    page_path = log.pages[index]
    records, following, total = call.page(log, page_path)
    _take_tail(call, log, page_path, records, following, total, config)


def _reanchor(call, path, log, records, config):
    """The member at the newest entry's place is another one: entries were
    dropped at the start (a wrap), found again by its Id where Ids count
    up; else the log is read whole."""
    last = log.entries[-1]
    if not records or records[0].number is None or last.number is None \
            or records[0].number <= last.number:
        raise _Changed()
    place = len(log.entries) - 1 - (records[0].number - last.number)
    if place < 0:
        raise _Changed()
    probe = _query(path, place, max(log.page_size, 1))
    records, following, total = call.page(log, probe)
    if not records or not records[0].continues(last):
        raise _Changed()
    _take_tail(call, log, probe, records, following, total, config)


def _take_tail(call, log, page_path, records, following, total, config):
    """A page that holds the newest entry known: the members up to it are
    known (a changed content is taken), those after it are new, and next
    pages are followed.  What a page adds is kept at once: a call that runs
    out of time goes on from there."""
    entries = log.entries
    newest = entries[-1]
    at = None
    for index, record in enumerate(records):
        if record.continues(newest):
            at = index
            break
    if at is None:
        raise _Changed()
    for record in records[:at]:
        place = log.position(record.key)
        if place is None or not record.continues(entries[place]):
            raise _Changed()
        if record.digest is not None and record.digest != entries[place].digest:
            log.replace(place, record)
    if newest.digest is not None and records[at].digest is not None \
            and records[at].digest != newest.digest:
        log.replace(len(entries) - 1, records[at])
    records = records[at + 1:]
    pages = 0
    while True:
        added = []
        for record in records:
            if log.position(record.key) is not None or any(record.same(a) for a in added):
                raise _Changed()
            added.append(call.entry(log, record))
        if added:
            entries.extend(added)
            log.changed()
        log.tail = page_path
        if page_path not in log.pages and not log.paging:
            log.pages.append(page_path)
        if not following:
            break
        pages += 1
        if pages > config.max_pages:
            raise _Failure(STATUS_PAGING, 'the log has more than max_pages (%d) pages'
                           % config.max_pages)
        page_path = following
        records, following, total = call.page(log, page_path)
        if not records:
            break
    _trim(log, total)


def _read_newest_first(call, path, log):
    newest = log.entries[-1] if log.entries else None
    if newest is None:
        raise _Changed()
    added, page_path, found = [], path, False
    total = None
    seen = set()
    while page_path and not found:
        if page_path in seen:
            raise _Changed()
        seen.add(page_path)
        records, following, count = call.page(log, page_path)
        if total is None:
            total = count
        for offset, record in enumerate(records):
            if record.continues(newest):
                found = True
                # The known entries that follow on this page: a changed
                # content is taken.
                for back, other in enumerate(records[offset + 1:]):
                    place = len(log.entries) - 2 - back
                    if place < 0 or not other.same(log.entries[place]):
                        break
                    if other.digest is not None and other.digest != log.entries[place].digest:
                        log.replace(place, other)
                break
            if log.position(record.key) is not None or record.number is not None \
                    and newest.number is not None and record.number < newest.number:
                raise _Changed()  # an older entry before the newest known one
            if all(not record.same(other) for other in added):
                added.append(call.entry(log, record))
        page_path = following
    if not found:
        raise _Changed()
    if added:
        added.reverse()
        log.entries.extend(added)
        log.changed()
    _trim(log, total)


def _trim(log, total):
    """Entries beyond the service's count dropped out at the oldest end (a
    log that wraps); only where the count was the whole log's at the last
    whole read or since."""
    if total is not None:
        log.total = total
    if total is not None and total == len(log.entries):
        log.counted = True  # the count is the whole log's, not the page's
    if log.counted and total is not None and 0 <= total < len(log.entries):
        dropped = len(log.entries) - total
        del log.entries[:dropped]
        log.changed()


def _page_count(log):
    size = max(log.page_size, 1)
    if log.paging:
        return (len(log.entries) + size - 1) // size
    return len(log.pages)


def _reread_round(call, path, log, budget):
    """Re-reads up to `budget` requests of the background round; returns
    the requests made."""
    if not log.keyed or len(log.pages) <= 1:
        return 0
    before = call.requests
    if log.entries and log.entries[0].link is not None:
        _reread_links(call, log, budget)
        return call.requests - before
    while call.requests - before < budget:
        total = _page_count(log)
        if log.reread >= total:
            log.reread = 0
            log.rounds += 1
        size = max(log.page_size, 1)
        page_path = _query(path, log.reread * size, size) if log.paging \
            else log.pages[log.reread]
        try:
            records = call.page(log, page_path)[0]
        except _Failure as failure:
            if not log.paging or failure.status not in _REFUSED:
                raise
            log.paging = False
            continue
        for offset, record in enumerate(records):
            served = log.reread * size + offset
            place = log.position(record.key, len(log.entries) - 1 - served
                                 if log.order == 'newest' else served)
            if place is not None and record.digest is not None \
                    and record.same(log.entries[place]) \
                    and record.digest != log.entries[place].digest:
                log.replace(place, record)
        log.reread += 1
        if log.reread >= total:
            log.reread = 0
            log.rounds += 1
    return call.requests - before


def _reread_links(call, log, budget):
    """Link-only members: each entry is one request (answered 304 where the
    service gives ETags)."""
    made = 0
    size = max(log.page_size, 1)
    while made < budget:
        if log.reread * size >= len(log.entries):
            log.reread = 0
            log.rounds += 1
        start = log.reread * size
        for place in range(start, min(start + size, len(log.entries))):
            if made >= budget:
                return
            known = log.entries[place]
            if known.reread:
                continue
            read = call.entry(log, _Record(known.key, None, known.link))
            made += 1
            log.entries.set_reread(place, True)
            if read.digest != known.digest:
                log.replace(place, read)
        for place in range(start, min(start + size, len(log.entries))):
            log.entries.set_reread(place, False)
        log.reread += 1


def _filtered_changes(call, path, log):
    """Entries modified since the last ask, by $filter where the service
    says it takes one; the answer is checked, so that a service that
    ignores the filter loses nothing (the background round goes on).
    Returns whether it was asked."""
    root = call.redfish.root or {}
    features = root.get('ProtocolFeaturesSupported')
    if log.filter is False or not log.modified or not log.since \
            or not isinstance(features, dict) or features.get('FilterQuery') is not True:
        return False
    now = call.clock()
    if not now:
        return False
    # One second back: a change in the second of the last ask is asked again.
    back = _previous_second(log.since)
    query = _quote("Modified gt '%s'" % back, safe='')
    page_path = '%s%s$filter=%s' % (path, '&' if '?' in path else '?', query)
    pages = 0
    while page_path:
        try:
            records, following, _count = call.page(log, page_path, keep=False)
        except _Failure as failure:
            if failure.status not in _REFUSED:
                raise
            log.filter = False
            return True
        for record in records:
            record = call.entry(log, record)
            modified = _utc_text(record.entry.get('Modified')) if record.entry else ''
            if not modified or modified <= back:
                log.filter = False  # not applied: the answer says nothing
                return True
            place = log.position(record.key)
            if place is not None and record.same(log.entries[place]) \
                    and record.digest != log.entries[place].digest:
                log.replace(place, record)
        pages += 1
        page_path = following if pages < 10 else None
        if following and pages >= 10:
            return True  # more than 10 pages changed: asked again next time
    log.filter = True
    log.since = now
    return True


def _read_log(call, path, log, config):
    """True when the log is known after this call's reading."""
    if log.incremental():
        try:
            _read_new(call, path, log, config)
            return True
        except _Changed:
            log.restart()
    elif log.complete:
        log.restart()
    return _whole_read(call, path, log, config)


def _iml(redfish, checked=None):
    """(status, items) of the configured logs: the whole list, or where
    `checked` is the daemon's (checked time, checked entry number) the part
    of it get_iml_changes answers (_changed_places)."""
    try:
        return _read_and_make(redfish, checked)
    finally:
        # What a call read or made again of the known entries goes back
        # into chunks.
        for log in _known['logs'].values():
            log.entries.pack()
            log.pending.pack()
        _close_chunks()
        big = _known.pop('collect', False)
        for log in _known['logs'].values():
            log.positions = None  # 100,000 keys: built again only where a lookup needs it
        if big:
            gc.collect()  # what a whole read or a load left, before the next


def _read_and_make(redfish, checked):
    config = redfish.config
    form = _TimeForm.of_manager(config, redfish.manager(max_age=_MANAGER_SECONDS))
    paths = redfish.log_entries_paths()
    logs = _logs_of(redfish, paths)
    call = _Call(redfish)
    restarted = _known.pop('loaded', False)
    reading = [log for log in logs if not log.complete]
    known = sum(len(log.pending) for log in reading)
    for path, log in zip(paths, logs):
        try:
            _read_log(call, path, log, config)
        except _OutOfTime:
            pass  # what was read is kept: the next call goes on
    if not all(log.complete for log in logs):
        # Every log known, or none reported: entries of a log read later
        # would go unreported.  A read that cannot go on is a failure.
        if any(log.fresh_starts >= 2 for log in logs):
            raise _Failure(STATUS_STALLED, 'the read of the log makes no progress: it started '
                           'again from the beginning twice in a row (the log changes faster '
                           'than it is read)')
        # A log known before and read anew now, or one whose read ended,
        # is progress too.
        if all(log in reading for log in logs if not log.complete) \
                and not any(log.complete for log in reading) \
                and sum(len(log.pending) for log in reading) <= known:
            raise _Failure(STATUS_STALLED, 'the read of the log makes no progress: %d of %s '
                           'entries known, none more in this call (time_limit %g s)'
                           % (known, _stated(logs), config.time_limit))
        return STATUS_READING, []
    # Pages of new entries beyond one per log come out of the re-read's
    # budget: a cycle stays as short as a quiet one while few came.
    budget = config.reread_pages - max(0, call.requests - len(logs))
    if restarted:
        budget = 0  # the first call of a process spent it on login and discovery
    for path, log in zip(paths, logs):
        try:
            if _filtered_changes(call, path, log):
                budget -= 1
        except _OutOfTime:
            break
    for path, log in zip(paths, logs):
        if budget <= 0:
            break
        try:
            budget -= _reread_round(call, path, log, budget)
        except _OutOfTime:
            break
    for path, log in zip(paths, logs):
        _prune_cache(path, log)
    # Before the states of the entries (see _states): a change that the
    # saved knowledge holds is then always one that the states have or
    # will stamp.
    if any(log.version != log.saved for log in logs):
        _save_knowledge(_known['controller'], paths, logs)
    merged = _refresh(redfish, form, paths, logs)
    places = None if checked is None else _changed_places(merged, *checked)
    items = _items(redfish, form, paths, logs, places)
    _note_seen(redfish)
    return STATUS_OK, items


def _stated(logs):
    stated = [log.total for log in logs]
    return str(sum(stated)) if stated and None not in stated else 'an unknown number of'


def _prune_cache(path, log):
    """Pages kept for their ETags: those read again in later calls only (a
    probe at each new end of the log is read once)."""
    size = max(log.page_size, 1)
    if len(log.cache) <= len(log.entries) // size + len(log.pages) + 64:
        return
    wanted = set(log.pages)
    wanted.add(log.tail)
    if log.paging:
        wanted.update(_query(path, index * size, size) for index in range(_page_count(log)))
    wanted.update(log.entries.link_texts())
    for stale in [key for key in log.cache if key not in wanted]:
        del log.cache[stale]


# Items -----------------------------------------------------------------------
#
# No item outlives its call: the list get_iml answers is made anew from the
# records (their chunks), and get_iml_changes makes only the items of its
# answer.  What the lookups need of the list is kept as columns of ints:
# per log, aligned with its records (_Facts), and in list order (_List).
# An item made again is the same item: its Updated is the one its content
# state was given (kept in the states and in the column), and everything
# else is a function of its entry and the settings.


# 64-bit ints: 'q' where the array module has it, else 'l' (Python 2.7,
# 64 bits on the 64-bit Linux the daemon runs on).
_INTS = 'q' if 'q' in getattr(array, 'typecodes', '') else 'l'

_PLACE_BITS = 40  # a place in the list: log position << 40 | record index
_RECORD_MASK = (1 << _PLACE_BITS) - 1


def _time_code(text):
    """A time text of the item's form ("YYYY-MM-DDThh:mm:ss" and an offset,
    or '') as an int YYYYMMDDhhmmss, 0 for '': the order of the daemon's
    time texts (_daemon_time) kept."""
    if len(text) < 19:
        return 0
    return int(text[0:4] + text[5:7] + text[8:10] + text[11:13] + text[14:16] + text[17:19])


def _daemon_text(code):
    """The daemon's time text of a _time_code."""
    if not code:
        return u''
    return u'%04d-%02d-%02d %02d:%02d:%02d' % (
        code // 10000000000, code // 100000000 % 100, code // 1000000 % 100,
        code // 10000 % 100, code // 100 % 100, code % 100)


def _form_text(code, suffix):
    """The item's time text of a _time_code, in the form with `suffix`."""
    if not code:
        return _narrow(u'')
    return _narrow(u'%04d-%02d-%02dT%02d:%02d:%02d%s' % (
        code // 10000000000, code // 100000000 % 100, code // 1000000 % 100,
        code // 10000 % 100, code // 100 % 100, code % 100, suffix))


_MINIMUM = datetime.datetime.min


class _Facts(object):
    """What the list needs of one log's records, in log order: the order
    key (UTC seconds of Created, -1 when none; the Id's number, -1), the
    item's Created and Updated (_time_code) and EventNumber."""
    __slots__ = ('log', 'records', 'entries', 'dropped', 'moment', 'number', 'created',
                 'updated', 'event')

    def __init__(self, log):
        self.log = log
        self.records = []  # serials of the log's entries these columns were made of
        self.entries = None  # and those entries
        self.dropped = 0     # entries they had dropped then
        self.moment, self.number = array.array(_INTS), array.array(_INTS)
        self.created, self.updated = array.array(_INTS), array.array(_INTS)
        self.event = array.array(_INTS)

    def columns(self):
        return (self.moment, self.number, self.created, self.updated, self.event)

    def since(self):
        """(entries dropped at the oldest end, places set anew, entries kept)
        of the log's entries since these columns were made, None when they
        are other entries (a whole read)."""
        entries = self.log.entries
        if entries is not self.entries:
            return None
        drop = entries.dropped - self.dropped
        kept = len(self.records) - drop
        if drop < 0 or kept < 0 or kept > len(entries):
            return None
        now = entries.serials()
        if now[:kept] == self.records[drop:]:
            return drop, [], kept
        return drop, [at for at in range(kept) if now[at] != self.records[drop + at]], kept

    def by_digest(self):
        """Content digest -> place, of the entries these columns were made of."""
        entries = self.entries
        if entries is None:
            return {}
        return dict((entries.digest(at), at) for at in range(len(entries)))

    def key(self, at):
        """The order of the list: moment, then number (ties keep the order
        of the logs and of their records)."""
        return (self.moment[at] + 1) << 64 | (self.number[at] + 1)


class _List(object):
    """The merged list: per place (oldest first) its log and record, its
    EventNumber, and the places in the order of their EventNumber and of
    their Updated (ties in list order)."""

    def __init__(self, settings=None):
        self.settings = settings
        self.versions = None
        self.facts = []
        self.where = array.array(_INTS)
        self.numbers = array.array(_INTS)
        self.by_number = array.array(_INTS)
        self.by_updated = array.array(_INTS)
        self.created_sorted = True

    def size(self):
        return len(self.where)

    def _record(self, place):
        code = self.where[place]
        return self.facts[code >> _PLACE_BITS], code & _RECORD_MASK

    def created(self, place):
        facts, at = self._record(place)
        return facts.created[at]

    def updated(self, place):
        facts, at = self._record(place)
        return facts.updated[at]

    def key(self, place):
        facts, at = self._record(place)
        return facts.key(at)

    def rebuild(self):
        """Every place sorted anew."""
        codes, keys = [], []
        for position, facts in enumerate(self.facts):
            base = position << _PLACE_BITS
            codes.extend(range(base, base + len(facts.records)))
            keys.extend(facts.key(at) for at in range(len(facts.records)))
        order = sorted(range(len(codes)), key=keys.__getitem__)  # stable
        del keys
        self.where = array.array(_INTS, [codes[index] for index in order])
        del codes, order
        self.numbers = array.array(_INTS, [facts.event[at] for facts, at in
                                         map(self._record, range(self.size()))])
        self.by_number = array.array(_INTS, sorted(range(self.size()),
                                                   key=self.numbers.__getitem__))
        updated = [self.updated(place) for place in range(self.size())]
        self.by_updated = array.array(_INTS, sorted(range(len(updated)), key=updated.__getitem__))
        created = [self.created(place) for place in range(self.size())]
        self.created_sorted = all(a <= b for a, b in zip(created, created[1:]))

    def extend(self, codes):
        """New places after every known one; False when they do not all
        sort after the list's last place."""
        if not codes:
            return True
        keys = [self.facts[code >> _PLACE_BITS].key(code & _RECORD_MASK) for code in codes]
        if self.size() and min(keys) <= self.key(self.size() - 1):
            return False
        order = sorted(range(len(codes)), key=keys.__getitem__)
        last = self.created(self.size() - 1) if self.size() else 0
        for index in order:
            code = codes[index]
            facts, at = self.facts[code >> _PLACE_BITS], code & _RECORD_MASK
            place = self.size()
            self.where.append(code)
            self.numbers.append(facts.event[at])
            self.by_number.insert(_first_place(
                self.by_number, lambda other: self.numbers[other] > facts.event[at]), place)
            self.by_updated.insert(_first_place(
                self.by_updated, lambda other: self.updated(other) > facts.updated[at]), place)
            self.created_sorted = self.created_sorted and facts.created[at] >= last
            last = facts.created[at]
        return True

    def first_numbered(self, number):
        """The first place whose EventNumber is `number`, size() if none."""
        if isinstance(number, float) and number == int(number):
            number = int(number)
        if not isinstance(number, (int, type(2 ** 64))):
            return self.size()
        at = _first_place(self.by_number, lambda place: self.numbers[place] >= number)
        if at < len(self.by_number) and self.numbers[self.by_number[at]] == number:
            return self.by_number[at]
        return self.size()

    def first_created(self, checked_time):
        """The first place created at or after the checked time."""
        def due(place):
            code = self.created(place)
            return bool(code) and _daemon_text(code) >= checked_time
        if self.created_sorted:
            return _first_place(range(self.size()), due)
        return next((place for place in range(self.size()) if due(place)), self.size())

    def updated_before(self, checked_time, end):
        """Places before `end` updated at or after the checked time, in list
        order."""
        start = _first_place(self.by_updated,
                             lambda place: _daemon_text(self.updated(place)) >= checked_time)
        return sorted(place for place in self.by_updated[start:] if place < end)


def _first_place(sequence, due):
    """The first index of `sequence` whose element is due (false before it,
    true from it on)."""
    low, high = 0, len(sequence)
    while low < high:
        middle = (low + high) // 2
        if due(sequence[middle]):
            high = middle
        else:
            low = middle + 1
    return low


_list = [_List()]


def _refresh(redfish, form, paths, logs):
    """The columns made to match the logs, each new or changed entry mapped
    (its content state stamped, see changed_update), the states saved."""
    config = redfish.config
    settings = (form.utc, form.offset, form.assumed, config.oem_namespace,
                config.message_ids_digest, tuple(paths))
    versions = tuple((id(log), log.version) for log in logs)
    merged = _list[0]
    if merged.settings != settings:
        merged = _list[0] = _List(settings)
    if merged.versions == versions:
        return merged
    several = len(paths) > 1
    states = _state_memory(redfish)
    now = [None]
    added, whole = [], len(merged.facts) != len(logs)
    facts_of = dict((id(facts.log), facts) for facts in merged.facts)
    merged.facts = []
    for position, (path, log) in enumerate(zip(paths, logs)):
        facts = facts_of.get(id(log))
        if facts is None or facts.log is not log:
            facts = None
        place = facts.since() if facts is not None else None
        # A log read whole again: carried by content digest (below).
        carried = facts if place is None and facts is not None \
            and facts.entries is not log.entries else None
        if place is None:  # made anew: the places of the list all move
            facts, place, whole = _Facts(log), (0, [], 0), True
        merged.facts.append(facts)
        drop, changed, kept = place
        whole = whole or bool(drop or changed)
        if drop:
            for column in facts.columns():
                del column[:drop]
        for at in changed:
            made = _map_entry(redfish, form, path, position, several, log.entries[at], states, now)
            for column, value in zip(facts.columns(), made):
                column[at] = value
        # A log read whole again: an entry of the same content keeps what
        # was made of it (its state is stamped already).
        before = carried.by_digest() if carried is not None else {}
        for at in range(kept, len(log.entries)):
            was = before.get(log.entries.digest(at))
            if was is not None:
                made = [column[was] for column in carried.columns()]
            else:
                made = _map_entry(redfish, form, path, position, several, log.entries[at],
                                  states, now)
            for column, value in zip(facts.columns(), made):
                column.append(value)
            added.append(position << _PLACE_BITS | at)
        del before, carried
        facts.records, facts.entries = log.entries.serials(), log.entries
        facts.dropped = log.entries.dropped
        _close_chunks()
    if whole or not merged.extend(added):
        merged.rebuild()
        _known['collect'] = True
    merged.versions = versions
    # Only the states of entries still in the logs are remembered (an
    # entry leaves only where the places moved).
    if whole:
        gone = states[1].retain(_identity(path, key) for path, log in zip(paths, logs)
                                for key in log.entries.key_texts())
        if gone:
            _touched.update(gone)
            states[2] = True
    states[1].merge()
    if states[2]:
        _save_states(states)
    return merged


def _identity(path, key):
    return key if key.startswith('/') else path + '#' + key


def _items(redfish, form, paths, logs, places=None):
    """The items at `places` of the list (every place when None), in that
    order; made of the columns _refresh made for this call."""
    merged = _list[0]
    if places is None:
        places = range(merged.size())
    several = len(paths) > 1
    suffix = form.text('2000-01-01T00:00:00Z')[19:]
    updated_key = _key('Updated')
    items = [None] * len(places)
    # Made in the order of the records: a chunk is opened once.
    for index in sorted(range(len(places)), key=lambda index: merged.where[places[index]]):
        facts, at = merged._record(places[index])
        item = iml_item(facts.log.entries[at].entry, redfish.config, form,
                        merged.facts.index(facts), several)
        item[updated_key] = _form_text(facts.updated[at], suffix)
        items[index] = item
    _close_chunks()
    return items


def _changed_places(merged, checked_time, checked_number):
    """The places get_iml_changes answers for the daemon's checked time and
    entry number: every entry before the first one numbered checked_number
    or created at or after checked_time whose Updated is at or after
    checked_time, then every entry from there on, and the list's last
    entry.  On that part the daemon's search and report pass decide for
    every entry exactly as on the whole list."""
    if _is_text(checked_time) and not isinstance(checked_time, type(u'')):
        checked_time = checked_time.decode('utf-8', 'replace')
    checked_time = checked_time if _is_text(checked_time) else u''
    size = merged.size()
    start = min(merged.first_numbered(checked_number), merged.first_created(checked_time))
    places = merged.updated_before(checked_time, start)
    places.extend(range(start, size))
    if size and (not places or places[-1] != size - 1):
        places.append(size - 1)
    return places


def _map_entry(redfish, form, path, position, several, record, states, now):
    """The _Facts columns of one entry; its content state stamped."""
    entry = record.entry
    item = iml_item(entry, redfish.config, form, position, several)
    identity = _identity(path, record.key)
    mark, state = _content_state(record)
    previous = _previous_state(_state_of(states[1].get(identity)), mark, state, entry)
    if now[0] is None and previous is not None and state != previous[0]:
        # The clock of this cycle (the daemon asked for it just before):
        # at or after the last check.
        now[0] = _utc_text(_controller_time(redfish, redfish.manager(
            max_age=_MANAGER_SECONDS)))
    updated, remembered = changed_update(
        previous, state, _utc_text(item[_key('Updated')]), now[0] or '', _seen[0])
    if remembered != previous:
        states[1][identity] = _packed_state(mark, remembered[0], remembered[1])
        _touched.add(identity)
        states[2] = True
    has_moment, moment, number = _sort_key(entry, form, 0)[:3]
    delta = moment - _MINIMUM
    return (delta.days * 86400 + delta.seconds if has_moment else -1, number,
            _time_code(form.text(entry.get('Created'))), _time_code(form.text(updated)),
            item[_key('EventNumber')])


def _short(digest):
    text = binascii.hexlify(digest[:8])
    return text if isinstance(text, str) else text.decode('ascii')


def _content_state(record):
    """(mark, state): the mark tells the entry (Created and its event, so
    that an entry of a cleared log under a known Id is another entry), the
    state its content (occurrences first: a smaller count starts afresh)."""
    entry = record.entry
    created = entry.get('Created')
    created = created if _is_text(created) else u''
    mark = _short(hashlib.sha256(created.encode('utf-8', 'backslashreplace')
                                 + _event_digest(entry)).digest())
    count = occurrences(entry)
    return mark, (-1 if count is None else count, _short(record.digest))


def _previous_state(kept, mark, state, entry):
    """What changed_update takes of the memory of an entry: None for an
    entry not known as this one."""
    if kept is None:
        return None
    kept_mark, kept_state, given = kept
    if kept_mark is None:
        # Of the previous release's file: the maker's count and repair flag
        # only, which tell whether the entry changed meanwhile.
        if maker_state(entry) == kept_state:
            return state, given
        return (kept_state[0], None), given
    if kept_mark != mark:
        return None
    return kept_state, given


def _forget_items():
    """Drops what was made of the entries (they are mapped again)."""
    _list[0] = _List()


def _each_once(members):
    """(identity, value) pairs with each identity once: the log may change
    while it is paged, and the last copy read wins, at the place of the
    first; members without identity all stay."""
    last = {}
    for index, (identity, _value) in enumerate(members):
        if identity is not None:
            last[identity] = index
    for index, (identity, value) in enumerate(members):
        if identity is None:
            yield identity, value
        elif identity in last:
            yield members[last.pop(identity)]
