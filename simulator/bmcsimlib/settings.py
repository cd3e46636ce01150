"""The simulator's settings (/_sim/config, --config): their defaults, what
each does, and their check (an unknown key or a value of the wrong kind is
refused: 400 from /_sim/config, exit status 2 at start).

The service's layout (the defaults: one system, inline members, plain links):
  "page_size": 50      entries on a page without $top
  "link_only": false   a page's members as links only, not inline
  "loop": false        the last page links back to the first
  "relative_next": false  next links relative to the collection ("Entries?...")
  "order": "oldest"    entries oldest first, "newest" first or "shuffled"
  "sessions": true     false: no SessionService at all (Basic only)
  "basic": true        HTTP Basic authentication accepted
  "model", "firmware"  of Managers/1 and FirmwareInventory/BMC (also
                       --model, --firmware)
  "oem_namespace": "Veq"  accepted; the service does not use it
  "duplicate_ids": false  a second log service with Id IML below the
                       manager ("Log": "IML@Manager" adds to it)
  "etags": true        ETag on log pages and entries, 304 to a matching
                       If-None-Match (accounts always carry one)
  "idle_timeout": 30   seconds before an idle connection is closed
  "aux_managers": 0    that many auxiliary controllers listed first in
                       Managers (Managers/Aux1...), without DateTime and
                       without logs
  "shared_log_services": false  Managers/1's LogServices link points at the
                       system's collection (one service, two ways)
  "trailing_slash": false  links to log services, their collections and
                       Entries end in "/"
  "systems": true      false: a service root without Systems (and no
                       /Systems resources)

Behaving like a real controller (/_sim/config or --config; the defaults are
a fast, unlimited service):
  "latency": 0         seconds added to every Redfish request (not to the
                       test hooks), 304 answers and errors included; it is
                       waited outside the service's lock, so other
                       connections are answered meanwhile
  "session_cap": 0     live sessions at most (0: no cap); a login beyond it
                       answers 503, MessageId Base.1.8.SessionLimitExceeded
  "session_timeout": 0 real seconds (not the controller's clock) after its
                       last use that a session ends by itself (0: never, but
                       /_sim/expire); SessionService.SessionTimeout shows it
                       (1800 when 0)
  "max_connections": 0 connections served at once (0: no cap).  A further
                       connection is accepted and its TLS handshake made,
                       then closed unanswered at its first Redfish request;
                       test hooks never count and are never refused.  A
                       connection counts from its first Redfish answer until
                       it closes (an idle kept-alive one too)
  "logout_delay": 0    seconds a DELETE of a session waits (after the
                       latency) before it ends the session and answers; a
                       client that gives up meanwhile does not keep it alive
  "paging": "honour"   $top/$skip: "honour" ($top capped to "max_top": 1000;
                       next links "?$skip=N&$top=T"), "refuse" (501
                       QueryNotSupported), "ignore" (answered as without
                       them).  Refused or ignored, the service pages by its
                       own next links "?$skiptoken=N"; "page_size" is the size
                       of a page without $top
  "paging_advertised": false  ProtocolFeaturesSupported.TopSkipQuery true;
                       false leaves it out, as the mockups we hold do
  "filter": "refuse"   $filter on log Entries: "honour", "refuse" (501
                       QueryNotSupported, as any $filter elsewhere), "ignore"
                       (answered as without it).  Honoured, it selects
                       before paging, Members@odata.count counts the
                       selection and next links carry it.  Grammar:
                         expr := and ('or' and)*   and := unary ('and' unary)*
                         unary := 'not' unary | '(' expr ')' | PROP OP VALUE
                       OP: eq ne gt ge lt le; PROP: a property or a path
                       below it (Oem/Dravo/Updated); VALUE: 'text', number,
                       true, false, null.  Times compare as times (offsets
                       and fractions count), numbers as numbers (Id gt 40);
                       an entry without the property matches only
                       "eq null" and "ne <value>".  A syntax error: 400
                       QueryParameterValueFormatError
  "filter_advertised": false  ProtocolFeaturesSupported.FilterQuery (it may
                       say true while the service refuses or ignores)
  "max_records": 0     entries per log at most (0: no cap); the LogService
                       shows MaxNumberOfRecords (OverWritePolicy is always
                       WrapsWhenFull); an entry added to a full log drops the
                       oldest, Ids keep growing; a smaller value drops the
                       oldest at once

Event stream (EventService, ServerSentEventUri, its framings and faults):
the "stream*" settings, described in events.py; off by default ("stream":
"absent").
"""

from . import events

DEFAULT_SETTINGS = {
    'page_size': 50,
    'link_only': False,
    'loop': False,
    'relative_next': False,
    'order': 'oldest',
    'sessions': True,
    'basic': True,
    'model': 'iLO 5',
    'firmware': '2.72 Sep 04 2022',
    'oem_namespace': 'Veq',
    'duplicate_ids': False,
    'etags': True,
    'idle_timeout': 30,
    'aux_managers': 0,
    'shared_log_services': False,
    'trailing_slash': False,
    'systems': True,
    # How a real controller behaves as a server; the defaults are a fast and
    # unlimited one.
    'latency': 0,
    'session_cap': 0,
    'session_timeout': 0,
    'max_connections': 0,
    'logout_delay': 0,
    'paging': 'honour',
    'max_top': 1000,
    'paging_advertised': False,
    'filter': 'refuse',
    'filter_advertised': False,
    'max_records': 0,
}
DEFAULT_SETTINGS.update(events.SETTINGS)
CHOICES = {
    'order': ('oldest', 'newest', 'shuffled'),
    'paging': ('honour', 'refuse', 'ignore'),
    'filter': ('honour', 'refuse', 'ignore'),
}
CHOICES.update(events.CHOICES)


def check_settings(changes):
    """Refuses unknown keys and values of the wrong kind, so that a typo in
    a test or a benchmark does not go unnoticed."""
    if not isinstance(changes, dict):
        raise ValueError('settings must be a JSON object')
    unknown = set(changes) - set(DEFAULT_SETTINGS)
    if unknown:
        raise ValueError('unknown settings: %s' % ', '.join(sorted(unknown)))
    for key, value in changes.items():
        default = DEFAULT_SETTINGS[key]
        if key in CHOICES:
            if value not in CHOICES[key]:
                raise ValueError('%s must be one of %s' % (key, ', '.join(CHOICES[key])))
        elif isinstance(default, bool):
            if not isinstance(value, bool):
                raise ValueError('%s must be true or false' % key)
        elif isinstance(default, (int, float)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
                raise ValueError('%s must be a number of 0 or more' % key)
            if key in ('page_size', 'max_top') and value < 1:
                raise ValueError('%s must be 1 or more' % key)
