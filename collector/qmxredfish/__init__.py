# -*- coding: utf-8 -*-
"""Collector of QMXsmsrv: reads the management controller's clock, product
and integrated management log (IML) over DMTF Redfish (HTTPS + JSON).

Installed as the package <root>/opt/veq/halvorn/bin/qmxredfish/; the daemon
imports the module bin/qmxsmsrv.py beside it, which hands these functions
on, and calls:

  is_ip_assigned()                   -> int
  get_prodgen(user, password, src)   -> (status, product text)
  get_datetime(user, password, gen)  -> (status, controller time)
  get_iml(user, password, gen)       -> (status, [entry dict, ...])
  get_iml_changes(user, password, gen, checked_time, checked_number)
                                     -> (status, [entry dict, ...]): the
                                        part of get_iml's list the daemon
                                        needs in its steady state (see
                                        logs._changed_places)

and the operator's listing command (qmxsmctl) calls:

  describe(user, password, gen)      -> (status, dict)
  check_config()                     -> (status, text), no network
  last_error()                       -> message of the last failed call
  close_session(seconds=None)        -> ends the kept session (see Login)
  cycle_stats()                      -> dict of the work since the last
                                        call, for metrics (see cycle_stats)
  stream_wait(fds, seconds, unannounced), stream_close(), stream_stats()
                                     the controller's event stream as a
                                        wake-up of the daemon's wait
                                        (see stream.py)

Standard library only; the same package runs on Python 2.7, 3.6, 3.9, 3.11
and newer.  No call raises: every failure becomes a status.  The third
argument (source or generation) does not change what this collector does.

This module holds the public functions only; each concern is a module:
  settings     the settings file and the message maps
  connection   HTTPS with a hard deadline, the Redfish session kept between
               calls, conditional GETs of log pages, request counts
  session_record  the sessions opened and not yet seen ended, for the next
               login to delete
  discovery    the manager with the clock, the log services
  times        Redfish times in one offset
  mapping      an entry as the daemon's dictionary: class and code rules,
               the standard registries' table, repairs and maker state
  logs         reading the logs, the list and the part of it the daemon needs
  knowledge    what is known of each log and of its entries, between calls
               and across restarts (its states and files)
  tail         the newest entries only, for the operator's listing
  stream       the controller's event stream as a wake-up
  common       statuses, the failure, diagnostics, text forms

Configuration
-------------
INI file <root>/opt/veq/halvorn/etc/qmxsmsrv-collector.conf, section
[collector], read on every call (a change applies at the next call).  <root>
is $QMXSMSRV_ROOT, "/" when unset or empty.  Lines starting with "#" or ";"
are comments.  An unknown section or key, a bad value or a missing file
answers 10004 with a message naming the key (see last_error()).

  base_url           https://host[:port] of the controller (required)
  verify_certificate yes|no, default yes: check the controller's certificate
                     and host name
  ca_file            PEM file of the CA (or self-signed certificate) to trust
                     instead of the system's CAs; default: system CAs
  timeout            seconds one request may wait for the controller,
                     1 to 60, default 10
  time_limit         seconds one collector call may take in all, 5 to 55,
                     default 30 (logging out included)
  auth               auto|session|basic, default auto: a Redfish session,
                     or HTTP Basic when the service offers no sessions
  manager            Id or path of the manager to read; default: among the
                     members of /redfish/v1/Managers that report a
                     DateTime, the one holding a log read, else the first
                     (auxiliary managers without a clock are passed over)
  log_service        Id or path of the log service to read, default IML;
                     an Id is looked up among the log services of every
                     system, manager and chassis, and must name exactly
                     one (several with that Id: 10004 naming their paths;
                     set the path then; one met twice by the same path is
                     one).  A branch that cannot be read (a collection or
                     member answering 404 or 500, or not in time) is
                     passed over; only when the log is found on no other
                     does the call fail, with the first such branch's
                     status and their messages.  The same holds for the
                     managers searched for the clock.  Paths found are
                     kept 10 minutes (with keep_session): a cycle in that
                     time sends no discovery request.  A comma-separated
                     list of up to 10 (e.g. "SEL, EventLog") reads each
                     and merges their entries (see IML entries)
  oem_namespace      name below "Oem" whose integer Class and Code give an
                     entry's class and code; default: none, the one object
                     below Oem that carries them (see Class and code)
  generation         1 to 99: generation to report when the manager's model
                     and firmware name none; default 5 (a controller that
                     the daemon reads with the credentials it is given;
                     7 and above make the daemon demand the credential
                     files at start)
  keep_session       yes|no, default yes: keep the connection and the
                     session from one call to the next (see Login)
  push               auto|off, default auto: where the controller offers
                     an event stream (EventService ServerSentEventUri), an
                     event ends the daemon's wait and a cycle reads the log
                     at once; the log stays the truth and the poll goes on
                     at its interval (see stream.py).  Needs keep_session
  message_map        comma-separated JSON files mapping MessageId to class
                     and code; default: qmxsmsrv-messageid-map.json and
                     qmxsmsrv-messageid-map.local.json in the etc directory
                     (skipped when absent); an empty value uses none
  time_zone          controller|utc, default controller (see Times)
  max_pages          pages of log entries read at most, 1 to 100000,
                     default 20000 (a million entries at 50 a page: the
                     largest logs makers keep hold 500,000)
  reread_pages       log pages re-read per call at most to find changes
                     of entries already read (repairs, repeats), 0 to
                     1000, default 4; 0: none (see IML entries)
  max_response_kib   largest answer accepted, in KiB, 64 to 65536,
                     default 8192
  diagnostics_log    file receiving one line per failed call; default
                     <root>/opt/veq/halvorn/log/qmxsmsrv-collector.log
                     (rotated at 1 MiB); empty: none

Statuses
--------
  200     success
  401     the controller refused the credentials (HTTP 401 or 403 on any
          request); the daemon counts a login error
  300-599 any other HTTP error status of the controller, passed through
          (404: a configured manager or log service does not exist)
  10002   TLS failure: handshake, certificate or host name check
  10003   protocol failure: not JSON (an HTML page, garbage), not the
          expected Redfish resource, an answer larger than
          max_response_kib, a link to another host
  10004   configuration error
  10005   connection failure: refused, unreachable, reset or closed before
          the answer was complete
  10006   time-out: a request exceeded timeout ("... within 10 s
          (timeout)"), or the call reached time_limit ("... time limit of
          30 s reached (time_limit)")
  10007   internal error of the collector
  10008   paging failure: a next-page link leads back to a page already
          read, or the log has more than max_pages pages
  10009   the controller's session table is full: it refused a new session
          with the MessageId SessionLimitExceeded (Redfish's Base registry,
          with 503 or 400) or in words ("maximum number of sessions", ...);
          no login is tried then for a while (see Login)
  10013   a first read of the logs that spans calls made no progress in
          a call (not one entry more known than at its start) or had to
          start again from the beginning twice in a row ("the read of the
          log makes no progress: ..."); what was read is kept and the next
          call goes on
10001 is never answered: the daemon restarts itself when it sees it twice in
a row, and no controller failure is cured by that; a dead controller must
lead to the daemon's stall report instead.  Every status other than 200 and
401 counts as a stall.  A call never takes longer than time_limit seconds.

Login
-----
The service root is read without credentials.  With auth=auto|session a
session is created (POST to the root's Links.Sessions, token in
X-Auth-Token); auto falls back to HTTP Basic when the root names no session
collection or the POST answers 404, 405 or 501.  Empty credentials send no
authentication at all.  Credentials and tokens never reach a log line or a
message.

With keep_session=yes the HTTPS connection, the session, the discovered
paths (manager, log services: 10 minutes) and the log pages read stay in
this module between calls: a steady cycle costs a few requests instead of
a login, a logout and a new TLS handshake.  When a request with the kept
session is refused (the session timed out, the controller restarted) the
collector logs in once more and repeats it.  Other credentials, another
base_url or other TLS settings end the kept session first.  Any failed
call deletes the session and drops everything kept, so the next call
starts afresh.  close_session() and the interpreter's exit delete the
session.  With keep_session=no every call logs in and deletes its session
before it returns, also after a failure.

close_session(seconds) gives the logout at most that many seconds (at most
5), connection included; without it, the smaller of 5 s and timeout.  The
daemon calls close_session(1.5) when it stops, before it finalises the
interpreter; the interpreter's exit itself gives a session still kept 0.5 s.
close_session never raises.

No session is left behind: the path of every session made (never its
token) is kept in <root>/opt/veq/halvorn/etc/qmxsmsrv-collector.session
(mode 0600, replaced atomically and synced; see session_record.py) until
its DELETE succeeded or the controller said it is gone (404, or 401 to its
own token).  After each login the collector deletes, with the new session,
up to 4 recorded sessions of this controller that no running process uses
(those of a process killed, or a logout that timed out); a process that
still runs (the daemon, while qmxsmctl logs in beside it) keeps its own.
A session the controller refuses to delete (403) is forgotten: it ends when
the controller times it out.

A full session table (status 10009, the message names the refusal) starts
a back-off: no login is tried for 30 s, then 60 s, doubling up to 10
minutes while the refusals go on; meanwhile every call that needs a login
answers 10009 with the same message at once, without any request.  A
session made ends the back-off.  With auth=auto, when sessions this
collector left behind are recorded, it first deletes them with HTTP Basic
authentication and tries the login once more.

Least privilege: the Redfish role ReadOnly (privileges Login and
ConfigureSelf) is all the account needs.  Every request but two is a GET
(privilege Login): the service root, the managers, systems and chassis with
their log services, log entries.  The others are the POST that creates the
session (any valid account) and the DELETE of the collector's own sessions
(ConfigureSelf).  Nothing on the controller is changed.

Times
-----
Redfish times carry an offset ("2026-12-16T06:40:00+09:00" or "...Z").  The
daemon keeps the first 19 characters and compares them as text, so every
time this collector returns (DateTime, Created, Updated) is converted to one
offset and written as "YYYY-MM-DDTHH:MM:SS+hh:mm":
  time_zone=controller  the offset of the manager's DateTime (else its
                        DateTimeLocalOffset, else +00:00): the controller's
                        own wall-clock time, as its own pages show it
  time_zone=utc         UTC, written with "Z"
A time without offset is taken as controller time.  When the controller's
offset changes (daylight saving), older entries are written in the new
offset too, so text order stays time order.  A Created or Modified that does
not parse is returned as empty text.

IML entries
-----------
All entries of the log services, oldest first: sorted by Created (as UTC),
then by numeric Id; entries without a readable Created come first (a
Created of year 9999, a sentinel some services write, counts as none).
Every call answers the whole list, but reads only what changed (see
logs.py): what was read is kept between calls, also across a failed call,
and across a restart of the daemon (see knowledge.py): the first cycle of
a new process then costs the login, the discovery and one request a log.
  first read   the log's pages, following Members@odata.nextLink and
               reading members that come as links only.  A read that does
               not fit into time_limit (with a margin of at least 1 s)
               stops, keeps what it read and goes on at the next call;
               such a call answers 202 with an empty list (the log is not
               yet known; the daemon reports nothing and keeps its checked
               time).  A read that goes on finds its place again when the
               log wrapped meanwhile, and entries added meanwhile are read.
  new entries  the order of each log (oldest or newest first) is told by
               the Ids of its first page, else by Created; a log of one
               page is read whole every call.  Oldest first: the page that
               starts with the newest entry known ($skip=N-1&$top=P, where
               the service honours it; else the link of the last page
               read), whose first member must be that entry (Id and
               Created), then its next pages.  Newest first: the first
               page, and the next ones until the newest entry known shows.
               A quiet call costs one request; k new entries about 1 + k/P
               (P entries a page).  A log that wrapped (the oldest dropped,
               Ids go on) is found again by Id; a cleared or renumbered
               log, or one whose order cannot be told, is read whole
               (202 while that does not fit into a call).
  changes      entries already read that change (Resolved, Modified, a
               maker's Count or Repaired): where the service root says
               ProtocolFeaturesSupported.FilterQuery, the entries with
               Modified gt the last ask (one second back) are asked for
               once a call; an answer that holds an entry outside the
               filter, or a refusal, ends that for the log.  Besides, a
               background round re-reads reread_pages pages a call (less
               the pages of new entries beyond one a log), with
               If-None-Match, so a change is seen within (pages of the
               log) / reread_pages calls: at 50 entries a page and the
               default 4, 1,000 entries within 5 calls (2.5 minutes at a
               30-s interval), 4,000 within 20 (10 minutes), 10,000 within
               50 (25 minutes); a change with Modified within one call
               where the filter works.  A quiet call then costs
               1 + reread_pages requests (and get_datetime one).
Keys:
  EventNumber        Id when it is a decimal number below 2**31; with
                     several logs, n * 100000000 + Id for the n-th log of
                     log_service (0 for the first) and an Id below
                     100000000 (keep the order of the list: numbers follow
                     it); otherwise 2**30 + (CRC-32 of the entry's
                     @odata.id mod 2**30), the same on every read
  Created            Created
  Updated            Modified, else Oem.<any>.Updated (the maker's last
                     occurrence), else Created; for an entry whose content
                     changed after it was read, at least the controller's
                     time of the call that found the change (see Changes
                     of entries already read)
  Severity           Severity, else MessageSeverity ("OK", "Warning",
                     "Critical" as the controller gives them)
  Message            Message
  RecommendedAction  Resolution, else the ResolutionSteps joined with "; "
  Repaired           Resolved when true or false, else Oem.<any>.Repaired:
                     1 when true, else 0
  Class, Code        see below
Changes of entries already read: the daemon reports an entry again when
its Updated is not older than the controller time of its last check and it
did not handle that state at that time (a clock in the same second or
standing still).  A change found late (by the background round, many
calls after it was made, or after a restart) has an own time older than
that check, and a maker that counts repeats in Oem.<any>.Count or flags a
repair in Oem.<any>.Repaired may leave the time as it was: so the
collector remembers (across failed calls and restarts) each entry's
content, and gives a change the controller's time of the call that found
it as Updated, or its own Updated when that moved and is not older than
the last list returned (a change made while the daemon was down keeps its
time), and always later than the Updated it gave before (one second later
under a clock that stands still): every change is a new state at or after
the last check.  That Updated stays while the state stands.  The states
are kept by entry and in UTC, so that a change of the controller's offset
or of other settings forgets none, and in files written durably before
the call returns its list (knowledge.py), so that a restart of the daemon
forgets none either.
Message and RecommendedAction are unicode on Python 2 (the daemon reads
them as wide text); Severity, Created and Updated are byte strings there.
Control characters in texts become blanks.

Class and code
--------------
Every entry that names its event in any way gets a class 1..127 and a code
1..65535 that do not change between cycles, restarts or firmware versions.
The first rule that applies gives them:
  1. Message map: the MessageId as given, then without its version numbers
     ("ResourceEvent.1.0.ResourceErrorsDetected" is also looked up as
     "ResourceEvent.ResourceErrorsDetected"), or the maker's event ID of
     rule 6, found in a message_map file:
       {"ResourceEvent.ResourceErrorsDetected": "0x00700001"}
                                                    -> class 0x70, code 0x0001
     A value is the definition file's form "0xCCCCDDDD" (class in the upper,
     code in the lower 16 bits) or {"Class": 112, "Code": 1}; keys that
     start with "_" are comments.  Later files override earlier ones.
  2. The entry's own integers Oem.<name>.Class and Oem.<name>.Code, when
     exactly one object below Oem carries them; oem_namespace, when set,
     names the one to use (needed where several carry them):
       "Oem": {"Veq": {"Class": 19, "Code": 288}}  -> class 0x13, code 0x0120
  3. IPMI SEL entries: a MessageId of 8 hex digits 0xTTaabbcc (TT the
     event/reading type byte, aa bb cc event data 1 to 3) or of 6 hex digits
     0xaabbcc (event data only); without "0x" when EntryType is "SEL" or a
     sensor type is known.  When the MessageId has no such form (a maker
     registry id shared by every entry), a Message of that form is the
     event data: "0x07FFFF" with SensorType "Processor" -> 0x07, 0x6F07.  The sensor type S comes from
     Oem.<any>.RawEventData.SensorType ("0xD0"), else from SensorType (the
     schema's names: "Temperature" 0x01, "Voltage" 0x02, "Fan" 0x04,
     "Processor" 0x07, "Power Supply / Converter" 0x08, "Memory" 0x0C, ...,
     the IPMI sensor-type table; or a hex text).  The type T comes from TT,
     else from RawEventData.EventDirAndType, else it is 0x01 (threshold)
     when event data 1 bits 5:4 are 01 or EntryCode names a threshold
     ("Upper Critical - going high"), else 0x6F (sensor-specific).  D is
     the deassertion bit (bit 7 of the type byte, or EntryCode "Deassert"),
     O the offset (event data 1 bits 3:0).
       sensor type known:  class S & 0x7F, code T << 8 | D << 7 | O
       "0x590C0A", "Temperature", "Upper Critical - going high"
                                                    -> class 0x01, code 0x0109
       "0x01FFFF", "Fan", "Assert"                  -> class 0x04, code 0x6F01
       "0xA401FF", RawEventData {"EventDirAndType": "0x6F",
                                 "SensorType": "0xD0"}
                                                    -> class 0x50, code 0x6F04
       no sensor type (the form of earlier versions): class T, code aabb
       "0x87000203"                                 -> class 0x07, code 0x0002
       "7e012790" (EntryType SEL)                   -> class 0x7E, code 0x0127
     SEL codes stay below 0x8000 when a sensor type is known.
  4. Registry MessageIds "Registry.Major.Minor.Key" of a standard registry
     keep one class per registry: ResourceEvent 0x70, Base 0x71, TaskEvent
     0x72, Update 0x73, OpenBMC 0x74, SensorEvent 0x75, Platform 0x76,
     Power 0x77, License 0x78, LogService 0x79, StorageDevice 0x7A,
     NetworkDevice 0x7B, Environmental 0x7C, JobEvent 0x7D, HeartbeatEvent
     0x7E, Telemetry 0x7F, Composition 0x3C, Fabric 0x3D, EthernetFabric
     0x3E.  Code 0x8000 | (CRC-32 of Key & 0x7FFF); when an earlier key
     of the registry table (mapping.py, append-only) holds that code, the
     next free one (+1, after 0xFFFF 0x8000).  So no two known keys share
     a pair and a key the table lacks never takes a known key's code:
       "OpenBMC.0.4.SensorThresholdWarningLowGoingLow"
                                                    -> class 0x74, code 0x8F26
       "Base.1.8.GeneralError"                      -> class 0x71, code 0xA8B7
       "OpenBMC.0.4.SecurityUserWeakHashAlgoEnabled" (0xEF2C is the earlier
       PowerSupplyPowerLost's)                      -> class 0x74, code 0xEF2D
  5. Any other MessageId (vendor registries, other forms) is hashed: with
     h = CRC-32 of "Registry.Key" (version numbers left out) or of the
     MessageId as given, class 0x40 + (h >> 15) mod 0x30, code
     0x8000 | (h & 0x7FFF):
       "CTL.2.7.LOG007" (any version)               -> class 0x56, code 0xC2AB
  6. No MessageId: the maker's event ID, the first text of CommonEventID,
     EventID or EventId below Oem that is not all zeros, hashed as in 5:
       "Oem": {"Acme": {"CommonEventID": "FQXSFPU4061I"}}
                                                    -> class 0x44, code 0xD74E
  7. Otherwise the Message with every run of digits made "#" and blanks
     collapsed (first 200 characters), prefixed "text:", hashed as in 5;
     journal lines that differ only in numbers share their class and code:
       "Started Session 17 of user root."           -> class 0x60, code 0xC520
  8. An entry with none of these (no MessageId, no event ID, no text) gets
     class 0x3F and code 0xFFFF, a pair real events do not take (sensor
     types stop at 0x2C, codes of rule 3 stay below 0x8000, event/reading
     type 0x3F is unassigned, hashed classes start at 0x40): such entries
     can be targeted as one event, [0x003FFFFF].
CRC-32 is zlib's (the ZIP and PNG one), over the UTF-8 bytes.  So an entry
is reported when the definition file holds [0x00CCDDDD] for the class CC
and code DDDD that these rules give; "qmxsmctl" lists them per entry.

cycle_stats
-----------
cycle_stats() answers a dict (native-str keys) of the work since the
previous cycle_stats() call; the daemon calls it at the end of each cycle.
  requests                Redfish requests sent (int)
  bytes                   body bytes received (int)
  response_seconds_total  time the requests took, connection included
  response_seconds_max    the longest of them (float)
  discovery_requests      of the requests, those that looked for the
                          manager and the logs; none while their paths are
                          kept (10 minutes after a successful discovery)
  sessions_opened         sessions made since the module was loaded
  sessions_closed         sessions of this collector deleted since then
                          (its own logouts and recorded ones)
  reread_pages_done, reread_pages_total, reread_rounds, entries_known,
  first_read_done         the log reading's progress (see logs.py), 0 when
                          it reports none
  entries_read            entries of the logs known so far, also during a
                          first read
  entries_total           the logs' size as the controller states it
                          (Members@odata.count summed), 0 when unknown
It never raises (an empty dict at worst).

describe
--------
describe(user, password, generation) reads what the operator's listing
shows besides the entries and answers (200, dict) with native-str texts:
  datetime           the controller's time, as get_datetime answers it
  product            the product text, as get_prodgen answers it
  generation         the generation the daemon will use (int)
  generation_source  "model", "firmware", "generation setting" or
                     "default"
  manager            path of the manager read
  logs               list of the log-entry collection paths read
  stream             whether the controller offers an event stream (one
                     request to its EventService at most), in words
On failure it answers (status, {}) and last_error() gives the message.

check_config
------------
check_config() loads the configuration (message maps included) exactly as
every call does, without any request, and answers (200, summary) or
(10004, the message naming the file and the key).  The summary is one line
of native-str text:
  "base_url https://bmc.example, verify_certificate yes, auth auto,
   manager (with a clock), log_service IML, generation 5 (default),
   keep_session yes, 2 message maps"
It writes no diagnostics line; last_error() gives its message afterwards.

Generation
----------
get_prodgen answers "iLO <n>; model=<Model>; firmware=<FirmwareVersion>;
generation from <source>": n is the first "iLO <digits>" in the manager's
Model, else in its FirmwareVersion, else the generation setting, else its
default 5; the source says which ("model", "firmware", "generation
setting", "default"):
  "iLO 5; model=OpenBmc; firmware=2.14; generation from default"
Called without credentials (the daemon's
retries) it reads the public service root's Product instead of the
manager.  The daemon writes the text to its flow log.

is_ip_assigned
--------------
Answers whether the controller can be read without credentials.  This
collector always logs in with the credentials the daemon passes, so it
answers 0: the daemon then loads the credentials for its first product
query.  The daemon's retries without credentials read the public service
root only, and answer the generation setting or its default.
"""

from __future__ import absolute_import, division

import gc

from .common import (
    STATUS_INTERNAL, STATUS_LOGIN, STATUS_OK, _Failure, _diag_path, _diagnose, _install_path,
    _key, _last_error, _narrow, _now, _safe_text)
from .settings import _load_config
from .discovery import _controller_time, generation_of, product_text
from .connection import _Redfish, take_stats
from . import logs as _logs
from .logs import _iml

# Public functions kept by the modules of their concern.
from .common import last_error  # noqa: F401
from .connection import close_session as _close_session
from .tail import get_iml_tail  # noqa: F401
from .stream import stream_close, stream_stats, stream_wait  # noqa: F401
from . import stream as _stream


def _stream_offer(redfish):
    try:
        return _stream.offer_text(redfish.link)
    except Exception:  # the listing goes on without it
        return 'unknown (the EventService could not be read)'


# What the module bin/qmxsmsrv.py hands on to the daemon and qmxsmctl.
__all__ = ['is_ip_assigned', 'get_prodgen', 'get_datetime', 'get_iml', 'get_iml_changes',
           'describe', 'check_config',
           'last_error', 'close_session', 'cycle_stats', 'get_iml_tail',
           'stream_wait', 'stream_close', 'stream_stats']


def close_session(*args, **kwargs):
    """Ends the kept session; its event stream goes first."""
    stream_close()
    return _close_session(*args, **kwargs)

_FULL_COLLECTION_CALLS = 100
_calls = [0]


def _run(function, user, password, work, failed):
    # What a call allocates (parsed pages, items) holds no reference
    # cycles, but the cyclic collector would walk the kept caches again and
    # again while it is allocated: it is off during a call, and a full
    # collection every 100 calls frees whatever cycles a call left.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _run_call(function, user, password, work, failed)
    finally:
        if collecting:
            gc.enable()
            _calls[0] += 1
            if _calls[0] % _FULL_COLLECTION_CALLS == 0:
                gc.collect()


def _run_call(function, user, password, work, failed):
    status, message = STATUS_INTERNAL, 'internal error'
    try:
        _diag_path[0] = ''
        try:
            config = _load_config()
            _diag_path[0] = config.diagnostics_log
        except _Failure:
            _diag_path[0] = _install_path('log', 'qmxsmsrv-collector.log')
            raise
        redfish = _Redfish(config, user, password)
        succeeded = False
        try:
            redfish.login()
            result = work(redfish)
            succeeded = True
        finally:
            redfish.finish(succeeded)
        _last_error[0] = ''
        return result
    except _Failure as failure:
        status, message = failure.status, failure.message
    except Exception as error:  # never let an exception reach the daemon
        status, message = STATUS_INTERNAL, 'internal error: %s' % type(error).__name__
    except BaseException as error:
        status, message = STATUS_INTERNAL, 'interrupted: %s' % type(error).__name__
    try:
        _diagnose(function, status, message)
    except Exception:
        pass
    return failed(status, message)


def is_ip_assigned(*_unused):
    """0: this collector always needs the credentials (see the header)."""
    return 0


def _product(redfish):
    """(product text, generation, source, manager path or '')."""
    config = redfish.config
    explicit = 'generation' in config.explicit
    try:
        started = _now()
        path = redfish.manager_path()
        kept = redfish.link.manager
        # A discovery in this call has just read the manager: that copy's
        # model and firmware will do.
        manager = kept[2] if kept and kept[1] == path and kept[0] >= started \
            else redfish.manager()
    except _Failure as failure:
        if failure.status != STATUS_LOGIN or redfish.auth_headers:
            raise
        # Without credentials only the public service root can be read.
        model = redfish.root.get('Product') or redfish.root.get('Name')
        generation, source = generation_of(model, u'', config.generation, explicit)
        return product_text(model, u'', config.generation, explicit), generation, source, ''
    model, firmware = manager.get('Model'), manager.get('FirmwareVersion')
    generation, source = generation_of(model, firmware, config.generation, explicit)
    return product_text(model, firmware, config.generation, explicit), generation, source, path


def get_prodgen(user='', password='', source=0, *_unused):
    """(status, product text)."""
    def work(redfish):
        return STATUS_OK, _narrow(_product(redfish)[0])
    return _run('get_prodgen', user, password, work,
                lambda status, message: (status, _narrow(message)))


def get_datetime(user='', password='', generation=0, *_unused):
    """(status, controller time "YYYY-MM-DDTHH:MM:SS+hh:mm")."""
    def work(redfish):
        return STATUS_OK, _narrow(_controller_time(redfish, redfish.manager()))
    return _run('get_datetime', user, password, work,
                lambda status, message: (status, _narrow(message)))


def get_iml(user='', password='', generation=0, *_unused):
    """(status, list of entry dictionaries, oldest first)."""
    def work(redfish):
        return _iml(redfish)
    return _run('get_iml', user, password, work, lambda status, message: (status, []))


def get_iml_changes(user='', password='', generation=0, checked_time='', checked_number=0,
                    *_unused):
    """(status, the part of get_iml's list that the daemon's checked time
    and entry make relevant, oldest first); the same statuses as get_iml."""
    def work(redfish):
        return _iml(redfish, (checked_time, checked_number))
    return _run('get_iml_changes', user, password, work, lambda status, message: (status, []))


def describe(user='', password='', generation=0, *_unused):
    """(status, dict) for the operator's listing: see the header."""
    def work(redfish):
        manager = redfish.manager()
        product, found, source, path = _product(redfish)
        return STATUS_OK, {
            _key('datetime'): _narrow(_controller_time(redfish, manager)),
            _key('product'): _narrow(product),
            _key('generation'): found,
            _key('generation_source'): _narrow(source),
            _key('manager'): _narrow(path),
            _key('logs'): [_narrow(p) for p in redfish.log_entries_paths()],
            _key('stream'): _narrow(_stream_offer(redfish)),
        }
    return _run('describe', user, password, work, lambda status, message: (status, {}))


def check_config():
    """(status, text): the configuration as a call would load it; see the
    header."""
    try:
        config = _load_config()
        base = config.base_url
        parts = ['base_url https://%s' % base['host_header'],
                 'verify_certificate %s' % ('yes' if config.verify_certificate else 'no')]
        if config.ca_file:
            parts.append('ca_file %s' % config.ca_file)
        parts += ['auth %s' % config.auth,
                  'manager %s' % (config.manager or '(with a clock)'),
                  'log_service %s' % ', '.join(config.log_service),
                  'generation %d (%s)' % (config.generation, 'setting' if 'generation' in config.explicit
                                          else 'default'),
                  'keep_session %s' % ('yes' if config.keep_session else 'no'),
                  '%d message map%s' % (len(config.message_map),
                                        '' if len(config.message_map) == 1 else 's')]
        _last_error[0] = ''
        return STATUS_OK, _narrow(_safe_text(', '.join(parts)))
    except _Failure as failure:
        status, message = failure.status, failure.message
    except Exception as error:
        status, message = STATUS_INTERNAL, 'internal error: %s' % type(error).__name__
    _last_error[0] = 'status %d: %s' % (status, message)
    return status, _narrow(message)


# What the log reading reports of its progress, while it reports nothing.
_PROGRESS_DEFAULTS = (('reread_pages_done', 0), ('reread_pages_total', 0), ('reread_rounds', 0),
                      ('entries_known', 0), ('entries_read', 0), ('entries_total', 0),
                      ('first_read_done', 0))


def cycle_stats():
    """dict of the work since the previous cycle_stats() call, for the
    daemon's metrics: see the header.  Never raises."""
    try:
        stats = take_stats()
        result = {}
        for name in ('requests', 'bytes', 'discovery_requests', 'sessions_opened',
                     'sessions_closed'):
            result[_key(name)] = int(stats[name])
        for name in ('response_seconds_total', 'response_seconds_max'):
            result[_key(name)] = float(stats[name])
        for name, default in _PROGRESS_DEFAULTS:
            result[_key(name)] = default
        progress = getattr(_logs, 'progress', None)
        if progress is not None:
            try:
                found = progress()
            except Exception:
                found = {}
            for name, default in _PROGRESS_DEFAULTS:
                value = found.get(name, default) if isinstance(found, dict) else default
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    result[_key(name)] = int(value)
        return result
    except Exception:
        return {}
