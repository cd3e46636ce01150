"""The test hooks below /_sim: no authentication, no latency, never counted
as Redfish requests.  GET /_sim/state reads the state; every other hook is a
POST with a JSON object, listed in HOOKS.  A hook that cannot take its body
answers 400, an unknown one 404.

Hooks:
  /_sim/add     {LogEntry properties}: appends an entry (Id and, unless
                given, Created are set by the service); "Log": "IEL" for the
                manager's log
  /_sim/update  {"Id": "5", properties...}: changes an entry; Modified
                becomes now unless given
  /_sim/clear   {"Log": "IML"}: empties the log, numbering restarts at 1
  /_sim/fail    {"mode": "status|hang|drip|garbage|html|big|big-chunked|drop",
                 "code": 503, "path": "substring", "skip": 0, "count": 0}
                makes matching Redfish requests fail (count 0: until
                changed; {"mode": "none"} ends it)
  /_sim/clock   {"time": "2026-12-16T06:40:00+09:00", "hold": true,
                 "offset": "+09:00"}
  /_sim/config  {settings (settings.py)...}: changes those given; a
                smaller max_records drops the oldest entries at once
  /_sim/seed    {"Log": "IML", "count": 10000, "maker": "plain|D"}: appends
                that many generated entries at once, a minute apart, the
                last a minute before the controller's now (Ids go on);
                plain mixes SEL, registry and Oem.Veq class/code entries,
                D is maker D's log (Oem.Dravo Class, Code, Repaired,
                Updated, Count; no Resolved or Modified)
  /_sim/account {"user": "u", "password": "p", "role": "ReadOnly|Operator|
                Administrator"}: adds or replaces an account
  /_sim/counters {}: sets every counter to 0
  /_sim/shape   {"name": "sel-dmtf", "Log": "IML"}: adds the entries of one
                shape of real controllers (SHAPES in seeding.py; also --shapes);
                without "Log", a shape that names its logs fills those,
                others the IML
  /_sim/repair  {"Log": "IML", "Id": "2", "Repaired": true}: sets the
                maker's repair flag (Oem.<maker>.Repaired) and nothing else
  /_sim/repeat  {"Log": "IEL", "Id": "1"}: one more occurrence: Count + 1,
                Updated now (at least a minute after the previous one)
  /_sim/expire  {}: every session ends without a DELETE (time-out)
  /_sim/reset   back to the state at start (seed, settings, no failure)

/_sim/add, update, repair, repeat and shape send an event on the stream for
each entry they change (events.py).

GET /_sim/state: "counters" (requests: Redfish requests; bytes_sent: their
answers' body bytes; logouts: DELETEs of a session, whatever the answer;
sessions_created, sessions_deleted, sessions_expired, sessions_refused
(beyond the cap), login_failures, connections (opened), connections_refused),
"sessions" (live: [{"id", "user", "path"}]), "active_sessions" (their
number), "connections_served", "requests" (the last 2000 Redfish requests:
method, path, auth, status), "settings", "time", "entries" (per log),
"stream" (see events.py).
"""

from . import events, faults
from .seeding import shape_entries
from .settings import check_settings
from .timefilter import parse_offset, parse_time


def state(sim):
    sessions = sim.session_list()
    return {'counters': sim.counters, 'active_sessions': len(sessions),
            'sessions': sessions, 'connections_served': len(sim.served),
            'requests': sim.requests, 'settings': sim.settings,
            'time': sim.clock.text(),
            'entries': {n: len(e) for n, e in sim.logs.items()},
            'stream': sim.hub.state()}


def changed(sim, entry):
    """A hook's changed entry, also announced on the event stream."""
    events.publish_entry(sim, '', entry)
    return entry


def add(sim, body):
    if sim.settings['stream_fault'] == 'early':
        return events.add_early(sim, body, sim.add)
    return changed(sim, sim.add(body))


def expire(sim, body):  # sessions time out, as after a long pause
    sim.counters['sessions_expired'] += len(sim.sessions)
    sim.sessions.clear()
    return {}


def seed(sim, body):
    return sim.fill(body.get('Log', 'IML'), body.get('count', 0), body.get('maker', 'plain'))


def counters(sim, body):
    sim.reset_counters()
    return sim.counters


def shape(sim, body):
    result = []
    for entry in shape_entries(body.get('name', '')):
        if 'Log' in body:
            entry['Log'] = body['Log']
        result.append(changed(sim, sim.add(entry)))
    return result


def clear(sim, body):
    sim.clear(body.get('Log', 'IML'))
    return {}


def clock(sim, body):
    sim.clock.set(parse_time(body['time']) if body.get('time') else None,
                  body.get('hold'),
                  parse_offset(body['offset']) if body.get('offset') else None)
    return {'time': sim.clock.text()}


def config(sim, body):
    check_settings(body)
    sim.settings.update(body)
    for log in sim.logs:  # a smaller maximum drops the oldest at once
        sim.wrap(log)
    return sim.settings


def reset(sim, body):
    sim.reset()
    return {}


HOOKS = {
    'add': add,
    'update': lambda sim, body: changed(sim, sim.update(body)),
    'expire': expire,
    'seed': seed,
    'account': lambda sim, body: sim.set_account(body),
    'counters': counters,
    'shape': shape,
    'repair': lambda sim, body: changed(sim, sim.repair(body)),
    'repeat': lambda sim, body: changed(sim, sim.repeat(body)),
    'clear': clear,
    'fail': faults.set_failure,
    'clock': clock,
    'config': config,
    'reset': reset,
}


def answer(request, method, path, body):
    sim = request.sim
    action = path[len('/_sim'):].strip('/')
    try:
        with sim.lock:
            if method == 'GET' and action == 'state':
                result = state(sim)
            elif method != 'POST':
                raise ValueError('use POST')
            elif action in HOOKS:
                result = HOOKS[action](sim, body)
            else:
                request.send_error_json(404, 'no such hook')
                return
    except (ValueError, KeyError, TypeError) as error:
        request.send_error_json(400, str(error))
        return
    request.send_json(200, result)
