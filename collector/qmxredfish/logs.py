# -*- coding: utf-8 -*-
"""Reading the log pages, and the caches that spare a steady cycle from
parsing and mapping again what did not change."""

from __future__ import absolute_import, division

import hashlib
import json
import operator
import os

from .common import (
    STATUS_OK, STATUS_PAGING, STATUS_PROTOCOL, _Failure, _diagnose, _install_path, _is_text, _key,
    _narrow, _safe_text, _text_type)
from .times import _TimeForm
from .discovery import _MANAGER_SECONDS, _controller_time
from .mapping import _sort_key, changed_update, iml_item, maker_state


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
    signature = tuple(key for _segments, keys in logs for key in keys)
    if link.items is not None and link.items[0] == signature:
        return link.items[1]
    # A page changes as a whole when one entry is added: pages read with
    # the same content keep what was made of them (the order keys and items
    # of their entries); on a changed page only new or changed entries are
    # mapped.
    kept, segments = link.mapped, {}
    known = None
    states = _state_memory(redfish, settings)
    now = [None]
    for position, (pages, _keys) in enumerate(logs):
        for path, digest, members in pages:
            key = (position, path, digest)
            done = kept.get(key) or segments.get(key)
            if done is None:
                if known is None:
                    known = dict((fingerprint, made) for page in kept.values()
                                 for fingerprint, made in zip(page[2], page[0]))
                done = _map_page(redfish, form, position, several, members, known, states, now)
            segments[key] = done
    ordered = [segments[(position, path, digest)]
               for position, (pages, _keys) in enumerate(logs) for path, digest, _ in pages]
    identities = [identity for page in ordered for identity in page[1]]
    if None not in identities and len(set(identities)) == len(identities):
        keyed = [made for page in ordered for made in page[0]]  # each entry once
    else:
        # The log changed while it was paged: one copy of each entry.
        keyed = [made for made, _identity in _each_once(
            [(identity, made) for page in ordered for identity, made in zip(page[1], page[0])])]
    # Only the states of entries still in the log are remembered.
    if states[1]:
        live = set(made[2] for made in keyed)
        for identity in [identity for identity in states[1] if identity not in live]:
            del states[1][identity]
            states[2] = True
    if states[2]:
        _save_states(states)
    keyed.sort(key=_ORDER)  # stable: ties keep the order read
    items = [made[1] for made in keyed]
    link.items, link.mapped = (signature, items), segments
    # Only the items are kept, not the entries they came from (pages parsed
    # in this call are those whose members still hold them).
    for _etag, _digest, summary in link.pages.values():
        if summary[0] and summary[0][0][2] is not None:
            summary[0][:] = [(dedup, fingerprint, None) for dedup, fingerprint, _ in summary[0]]
    return items


def _map_page(redfish, form, position, several, members, known, states, now):
    """([(order, item, state key) per member], [identity per member],
    [fingerprint per member]) of one page."""
    config = redfish.config
    made, identities, fingerprints = [], [], []
    for dedup, fingerprint, entry in members:
        done = known.get((position, fingerprint))
        if done is None:
            if entry is None:
                raise _Stale()
            item = iml_item(entry, config, form, position, several)
            state = maker_state(entry)
            identity = (position, _identity(entry)) if state is not None else None
            if identity is not None:
                previous = states[1].get(identity)
                if now[0] is None and previous is not None and state != previous[0]:
                    # The clock as of now, not of a kept manager copy.
                    now[0] = _controller_time(redfish, redfish.manager())
                updated, states[1][identity] = changed_update(
                    previous, state, item[_key('Updated')], now[0] or '')
                if states[1][identity] != previous:
                    states[2] = True
                item[_key('Updated')] = _narrow(updated)
            done = (_sort_key(entry, form, 0)[:3], item, identity)
            known[(position, fingerprint)] = done
        made.append(done)
        identities.append(dedup)
        fingerprints.append((position, fingerprint))
    return made, identities, fingerprints


_ORDER = operator.itemgetter(0)


# Maker states last seen, by (log, entry): (maker_state, Updated returned).
# They outlive a failed call (which drops the link) and, through a file, a
# restart of the daemon, so that a repair or a repeat that came meanwhile is
# still noticed; other settings or another controller start afresh.
#
# File <root>/opt/veq/halvorn/log/qmxsmsrv-collector.state, JSON, rewritten
# through a temporary file and a rename whenever a state changed:
#   {"key": "<sha-256 of controller and settings>",
#    "states": [[log position, entry @odata.id, count or -1, repaired,
#                Updated returned], ...]}
# A file that cannot be read or belongs to other settings is ignored: every
# entry is then taken as it is.
_states = [None, {}, False]  # key, states, changed since the file was written


def _state_path():
    return _install_path('log', 'qmxsmsrv-collector.state')


def _state_memory(redfish, settings):
    base = redfish.config.base_url
    key = hashlib.sha256(repr((base['host'], base['port'], settings, _state_path()))
                         .encode('utf-8')).hexdigest()
    if _states[0] != key:
        _states[:] = [key, _load_states(key), False]
    return _states


def _load_states(key):
    try:
        with open(_state_path(), 'rb') as handle:
            document = json.loads(handle.read().decode('utf-8'))
        if document.get('key') != key:
            return {}
        return dict(((position, identity), ((count, repaired), updated))
                    for position, identity, count, repaired, updated in document['states'])
    except Exception:  # none yet, unreadable or torn: start afresh
        return {}


def _save_states(states):
    path = _state_path()
    rows = [[position, identity, state[0], state[1], updated]
            for (position, identity), (state, updated) in sorted(states[1].items())]
    data = json.dumps({'key': states[0], 'states': rows}, separators=(',', ':'))
    try:
        with open(path + '.new', 'wb') as handle:
            handle.write(data.encode('utf-8'))
        os.rename(path + '.new', path)
        states[2] = False
    except (IOError, OSError) as error:
        _diagnose('get_iml', STATUS_OK, 'cannot write %s: %s' % (
            path, os.strerror(error.errno) if error.errno else error))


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
    """([(path, content key, members)] of every page and link-only member
    read, in the order read; [content keys])."""
    config = redfish.config
    seen = set()
    pages = []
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
        (inline, linked, page_path), digest, path = redfish.get_cached(page_path, _page_summary)
        read.add(path)
        pages.append((path, digest, inline))
        pending.extend(linked)
    for path in pending:
        (inline, _linked, _next), digest, path = redfish.get_cached(path, _entry_summary)
        read.add(path)
        pages.append((path, digest, inline))
    return pages, [digest for _path, digest, _inline in pages]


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
