# -*- coding: utf-8 -*-
"""Discovery of the controller's manager (the one with a clock) and of the
log services below its systems, managers and chassis."""

from __future__ import absolute_import, division

import re

from .common import (
    STATUS_CONFIG, STATUS_LOGIN, STATUS_PROTOCOL, STATUS_TIMEOUT, _Failure, _clean, _now,
    _safe_text)
from .times import _TimeForm, _parse_time


class Discovery(object):
    """Finds the manager and the log services of the controller; mixed into
    the session, whose get(), link and request counts it uses."""

    discovering = False
    _read_once = None  # path -> document, while a discovery runs

    def _read(self, link):
        """A GET within a discovery: a resource met twice (the managers'
        collection, a manager with its log services and its clock) is read
        once."""
        memo = self._read_once
        if memo is None:
            return self.get(link)
        path = self._link_path(link)
        if path not in memo:
            memo[path] = self.get(path)
        return memo[path]

    def members(self, collection):
        document = self._read(collection)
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

    def _discovered(self, setting, find):
        """Paths found from a setting, kept a while: discovery costs several
        requests and the layout of a controller does not change.  Within
        that time a call sends no discovery request at all."""
        found = self.link.found.get(setting)
        if found is not None and _now() - found[0] < _DISCOVERY_SECONDS:
            return found[1]
        outermost = not self.discovering
        before = self.requests_sent()
        self.discovering = True
        if outermost:
            self._read_once = {}
        try:
            value = find()
        finally:
            if outermost:  # a discovery inside another is counted once
                self.discovering = False
                self._read_once = None
                self.count_discovery(self.requests_sent() - before)
        self.link.found[setting] = (_now(), value)
        return value

    def _branch(self, failures, what, read):
        """read() of one branch of the resource tree; a branch that fails
        (404, 500, a time-out of its request) is passed over and noted in
        `failures`, so that a log found on another branch is still read.
        Refused credentials and the call's own end stop the discovery."""
        try:
            return read()
        except _Failure as failure:
            if failure.status == STATUS_LOGIN or failure.call_ended:
                raise
            failures.append((what, failure))
            return None

    def manager_path(self):
        wanted = self.config.manager
        if wanted.startswith('/'):
            return self._link_path(wanted)

        def find():
            paths = self.members(self.root_link('Managers'))
            if not paths:
                raise _Failure(STATUS_PROTOCOL, 'the controller lists no manager')
            if wanted:
                for path in paths:
                    if _last_segment(path) == wanted.lower():
                        return path
                raise _Failure(404, 'no manager with Id %s (manager setting); the managers are '
                               '%s' % (wanted, ', '.join(_safe_text(path) for path in paths)))
            return self._clocked_manager(paths)
        return self._discovered(('manager', wanted), find)

    def _clocked_manager(self, paths):
        """The manager with a clock, preferring the one that holds a log to
        read: some controllers list auxiliary managers first, without one."""
        try:
            logs = [_canonical(path) for path in self.log_entries_paths()]
        except _Failure as failure:
            if failure.status in (STATUS_LOGIN, STATUS_TIMEOUT):
                raise
            logs = []
        clocked, failures = [], []
        for path in paths:
            document = self._branch(failures, path, lambda path=path: self._read(path))
            if document is not None and _parse_time(document.get('DateTime')) is not None:
                clocked.append(path)
                self.link.manager = (_now(), path, document)
        for path in clocked:
            if any(log.startswith(_canonical(path) + '/') for log in logs):
                return path
        if clocked:
            return clocked[0]
        if failures:
            raise _branch_failure(failures, 'no manager with a valid DateTime could be read')
        raise _Failure(STATUS_PROTOCOL, 'no manager reports a valid DateTime (read %s); set '
                       'manager to the Id or path of the controller\'s manager'
                       % ', '.join(_safe_text(path) for path in paths))

    def kept_manager(self, max_age):
        """The manager resource read less than max_age seconds ago, else
        None (no request)."""
        kept = self.link.manager
        if kept and kept[1] == self.manager_path() and _now() - kept[0] < max_age:
            return kept[2]
        return None

    def manager(self, max_age=0.0):
        """The manager resource; one read less than max_age seconds ago is
        taken again (its clock offset, model and firmware are what callers
        use from such a copy)."""
        path = self.manager_path()
        kept = self.link.manager
        if max_age and kept and kept[1] == path and _now() - kept[0] < max_age:
            return kept[2]
        document = self.get(path)
        self.link.manager = (_now(), path, document)
        return document

    def _services_with_id(self, wanted, failures):
        """Log services with that Id below every system, manager and
        chassis; one met twice by the same path (a manager linking to the
        system's services) counts once.  A branch that cannot be read is
        noted in `failures` and passed over."""
        found = []
        for collection_name in _LOG_OWNERS:
            collection = self.root.get(collection_name)
            if not collection:
                continue
            owners = self._branch(failures, collection_name,
                                  lambda collection=collection: self.members(collection))
            for owner in owners or ():
                document = self._branch(failures, owner, lambda owner=owner: self._read(owner))
                services = document.get('LogServices') if document is not None else None
                if not services:
                    continue
                paths = self._branch(failures, owner + ' LogServices',
                                     lambda services=services: self.members(services))
                for path in paths or ():
                    if _last_segment(path) == wanted.lower() \
                            and _canonical(path) not in [_canonical(p) for p in found]:
                        found.append(path)
        return found

    def log_entries_paths(self):
        """Entries collection of every configured log, in setting order."""
        return [self._discovered(('log', wanted), lambda wanted=wanted: self._entries_of(wanted))
                for wanted in self.config.log_service]

    def _entries_of(self, wanted):
        if wanted.startswith('/'):
            service = self.get(wanted)
        else:
            failures = []
            paths = self._services_with_id(wanted, failures)
            if not paths and failures:
                raise _branch_failure(failures, 'no log service with Id %s found' % wanted)
            if not paths:
                raise _Failure(404, 'no log service with Id %s on the controller' % wanted)
            if len(paths) > 1:
                raise _Failure(STATUS_CONFIG, 'log_service %s is ambiguous: log services %s '
                               'share that Id; set log_service to the path of the one to read'
                               % (wanted, ', '.join(_safe_text(path) for path in paths)))
            service = self.get(paths[0])
        entries = service.get('Entries')
        if not entries:
            raise _Failure(STATUS_PROTOCOL, 'log service %s has no Entries link'
                           % _safe_text(wanted))
        return self._link_path(entries)


_DISCOVERY_SECONDS = 600.0


def _branch_failure(failures, what):
    """The failure of a discovery that found nothing while branches failed:
    the first branch's status (a time-out stays a time-out), naming them."""
    first = failures[0][1]
    return _Failure(first.status, '%s; unreadable: %s' % (
        what, '; '.join(failure.message for _, failure in failures[:3])))


_MANAGER_SECONDS = 10.0


_LOG_OWNERS = ('Systems', 'Managers', 'Chassis')


def _canonical(path):
    """A path as compared: some services end their links in "/"."""
    return path.split('?', 1)[0].rstrip('/')


def _last_segment(path):
    return path.split('?', 1)[0].rstrip('/').rsplit('/', 1)[-1].lower()


_GENERATION_RE = re.compile(r'ilo\s*(\d{1,3})', re.IGNORECASE)


def generation_of(model, firmware, config_generation, explicit):
    """(generation, where it came from): the model, else the firmware, else
    the generation setting, else its default."""
    for source, text in (('model', model), ('firmware', firmware)):
        match = _GENERATION_RE.search(_clean(text))
        if match and int(match.group(1)) > 0:
            return int(match.group(1)), source
    return config_generation, 'generation setting' if explicit else 'default'


def product_text(model, firmware, config_generation, explicit=True):
    """Product text: "iLO <generation>" first (what the daemon reads), then
    the model, the firmware and where the generation came from."""
    generation, source = generation_of(model, firmware, config_generation, explicit)
    model = _clean(model).strip()
    firmware = _clean(firmware).strip()
    return u'iLO %d; model=%s; firmware=%s; generation from %s' % (
        generation, model or u'?', firmware or u'?', source)


def _controller_time(redfish, manager):
    form = _TimeForm.of_manager(redfish.config, manager)
    text = form.text(manager.get('DateTime'))
    if not text:
        wanted = redfish.config.manager
        raise _Failure(STATUS_PROTOCOL, 'the manager %s reports no valid DateTime (manager '
                       'setting: %s); set manager to the Id or path of the controller\'s '
                       'manager' % (_safe_text(redfish.manager_path()),
                                    _safe_text(wanted) if wanted else 'none, the first with a clock'))
    return text
