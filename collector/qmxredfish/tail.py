# -*- coding: utf-8 -*-
"""The newest entries of the logs, for the operator's listing (qmxsmctl
controller --last N): only the pages that hold them are read, so a long
log on a slow controller is listed in a few requests.

Per log: its first page tells the order (Created, then Id, of its first
and last members) and the member count.
- One page: that page.
- Newest first: pages from the first until N members are read.
- Oldest first: "$skip=<count-N>&$top=<page size>" and the pages after it,
  where the service honours $skip (its first member is not the log's
  first); else the pages are walked and the last N kept.
- Order not told (equal keys): walked as above.
The entries of every log are merged in the order get_iml gives (oldest
first) and the N newest kept.  Nothing is kept between calls: the reading
state of get_iml is not touched.  Entries are mapped as get_iml maps them,
except that a maker's repeat or repair flag is shown with the entry's own
time (get_iml's remembered maker states are the daemon's).
"""

from __future__ import absolute_import, division

from collections import deque

from .common import STATUS_OK, _Failure, _is_int
from .discovery import _MANAGER_SECONDS
from .mapping import _sort_key, iml_item
from .times import _TimeForm


# Answers to $skip/$top that mean "not supported" rather than a failure.
_REFUSED = (400, 404, 405, 406, 412, 422, 500, 501)


def get_iml_tail(user='', password='', generation=0, count=0, *_unused):
    """(status, list of the `count` newest entry dictionaries, oldest
    first)."""
    from . import _run  # the package's call frame: login, failures, diagnostics

    def work(redfish):
        return STATUS_OK, _tail(redfish, max(0, int(count)))
    return _run('get_iml_tail', user, password, work, lambda status, message: (status, []))


def _members(page):
    members = page.get('Members')
    return [member for member in members if isinstance(member, dict)] \
        if isinstance(members, list) else []


def _next(page):
    link = page.get('Members@odata.nextLink')
    return link if isinstance(link, dict) or link else None


def _walk(redfish, page, count, keep=None):
    """Members from `page` on through its next links: all of them, or the
    first `count` (keep 'first') or the last `count` (keep 'last')."""
    found = deque(maxlen=count) if keep == 'last' else []
    while True:
        for member in _members(page):
            found.append(member)
        if keep == 'first' and len(found) >= count:
            return list(found)[:count]
        following = _next(page)
        if following is None:
            return list(found)
        page = redfish.get(following)


def _order(members, form):
    """'newest' or 'oldest' first, None when the keys do not tell."""
    if len(members) < 2:
        return None
    first, last = _sort_key(members[0], form, 0)[:3], _sort_key(members[-1], form, 0)[:3]
    if first == last:
        return None
    return 'newest' if first > last else 'oldest'


def _newest(redfish, path, count, form):
    """The log's newest `count` members (or more), in any order."""
    first = redfish.get(path)
    members = _members(first)
    if _next(first) is None or count == 0:
        return members
    order = _order(members, form)
    if order == 'newest':
        return _walk(redfish, first, count, 'first')
    total = first.get('Members@odata.count')
    if order == 'oldest' and _is_int(total) and total > len(members):
        skip = max(0, total - count)
        query = '%s%s$skip=%d&$top=%d' % (path, '&' if '?' in path else '?', skip, len(members))
        try:
            page = redfish.get(query)
        except _Failure as failure:
            if failure.status not in _REFUSED:
                raise
            page = None
        later = _members(page) if page is not None else []
        if later and later[0].get('@odata.id') != members[0].get('@odata.id'):
            return _walk(redfish, page, count, 'last')
    return _walk(redfish, first, count, 'last')


def _tail(redfish, count):
    config = redfish.config
    form = _TimeForm.of_manager(config, redfish.manager(max_age=_MANAGER_SECONDS))
    paths = redfish.log_entries_paths()
    several = len(paths) > 1
    keyed = []
    for position, path in enumerate(paths):
        for entry in _newest(redfish, path, count, form):
            keyed.append((_sort_key(entry, form, 0)[:3], iml_item(entry, config, form, position,
                                                                   several)))
    keyed.sort(key=lambda pair: pair[0])
    return [item for _key, item in keyed[len(keyed) - count:]] if count else []
