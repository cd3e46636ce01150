"""What answers each Redfish path: ROUTES, consulted in order, the first
pattern that matches the whole path wins.

A 'GET' route gives the resource's document, or None where it does not
exist now; it also decides whether a resource exists for every other method
(404 before 403 and 405), so an action's target has one that gives {}.  A
'POST' or 'DELETE' route runs after the checks and sends its own answer.
Which methods a path takes (Allow) is the handler's, not the table's.
Handlers take (request, match): request.sim, .query and .body, the send_*
answers, and the path's match.

Redfish resources, each with @odata.type, Name and (but collections) Id:
the service root, /redfish ({"v1": "/redfish/v1/"}), the OData service
document /redfish/v1/odata and the CSDL document /redfish/v1/$metadata (it
references every schema the service answers with; these three and the root
need no authentication), SessionService/Sessions (POST makes a session,
also to Sessions/Members: X-Auth-Token, Location; GET shows it, DELETE ends
it; missing credentials get 400, bad credentials or tokens 401), HTTP Basic,
AccountService (Accounts/N, Roles), UpdateService (FirmwareInventory/BMC,
SimpleUpdate refused), Managers/1 (Model, FirmwareVersion, DateTime,
DateTimeLocalOffset, Manager.Reset), Systems/1 (Boot, PowerState,
ComputerSystem.Reset: ForceOff and GracefulShutdown turn it off, the other
reset types on), Chassis/1, Systems/1/LogServices/IML and
Managers/1/LogServices/IEL with paged Entries (Members@odata.nextLink, inline
or link-only members; every page carries Members@odata.count, the whole log's
size, so it changes with each new entry).  Further logs are listed once they
got an entry: Managers/1/LogServices/SL and SEL, Systems/1/LogServices/BIOS,
Chassis/1/LogServices/Log1 ("Log": "Log1@Chassis"), the only log below the
chassis.
"""

import functools
import re

from . import events, logs, managers, root, sessions, systems, update
from .base import LOGS, ROOT, SESSIONS, action_target

# Parts of the service that a setting removes altogether.
HIDDEN = (
    ('sessions', ROOT + '/SessionService'),
    ('systems', ROOT + '/Systems'),
)


def log_routes():
    routes = []
    for name, service in LOGS.items():
        service = re.escape(service)
        routes += [
            ('GET', service, functools.partial(logs.service, name)),
            ('GET', service + '/Entries', functools.partial(logs.entries, name)),
            ('GET', service + '/Entries/(.+)', functools.partial(logs.entry, name)),
        ]
    return routes


ROUTES = [
    ('GET', re.escape(events.EVENT_SERVICE) + '.*', events.document),
    ('GET', '/redfish', root.versions),
    ('GET', ROOT, root.service_root),
    ('GET', ROOT + '/odata', root.service_document),
    ('GET', ROOT + '/SessionService', sessions.service),
    ('GET', SESSIONS + '(/Members)?', sessions.sessions),
    ('POST', SESSIONS + '(/Members)?', sessions.create),
    ('GET', SESSIONS + '/.+', sessions.session),
    ('DELETE', SESSIONS + '/.+', sessions.delete),
    ('GET', ROOT + '/AccountService', sessions.account_service),
    ('GET', ROOT + '/AccountService/Accounts', sessions.accounts),
    ('GET', ROOT + '/AccountService/Accounts/[^/]+', sessions.account),
    ('GET', ROOT + '/AccountService/Roles', sessions.roles),
    ('GET', ROOT + '/AccountService/Roles/.+', sessions.role),
    ('GET', ROOT + '/UpdateService', update.service),
    ('GET', ROOT + r'/UpdateService/Actions/UpdateService\.SimpleUpdate', action_target),
    ('POST', ROOT + r'/UpdateService/Actions/UpdateService\.SimpleUpdate', update.simple_update),
    ('GET', ROOT + '/UpdateService/FirmwareInventory', update.inventory),
    ('GET', ROOT + '/UpdateService/FirmwareInventory/BMC', update.firmware),
    ('GET', ROOT + '/Managers', managers.managers),
    ('GET', ROOT + '/Managers/Aux[0-9]+', managers.auxiliary),
    ('GET', ROOT + '/Managers/1', managers.manager),
    ('GET', ROOT + r'/Managers/1/Actions/Manager\.Reset', action_target),
    ('POST', ROOT + r'/Managers/1/Actions/Manager\.Reset', managers.reset),
    ('GET', ROOT + '/Systems', systems.systems),
    ('GET', ROOT + '/Systems/1', systems.system),
    ('GET', ROOT + r'/Systems/1/Actions/ComputerSystem\.Reset', action_target),
    ('POST', ROOT + r'/Systems/1/Actions/ComputerSystem\.Reset', systems.reset),
    ('GET', ROOT + '/Chassis', systems.chassis_collection),
    ('GET', ROOT + '/Chassis/1', systems.chassis),
    ('GET', '.*/LogServices', logs.services),
] + log_routes() + [
    # Any other action (an entry Id with /Actions/ in it) is an update.
    ('POST', '.*', update.simple_update),
]
COMPILED = [(method, re.compile(pattern), handler) for method, pattern, handler in ROUTES]

ODATA_TYPES = (events.ODATA_TYPES + root.ODATA_TYPES + sessions.ODATA_TYPES +
               managers.ODATA_TYPES + systems.ODATA_TYPES + logs.ODATA_TYPES +
               update.ODATA_TYPES)
METADATA = root.metadata_document(ODATA_TYPES)


def find(method, path):
    """(handler, match) of the first route for method and path, or None."""
    for known, pattern, handler in COMPILED:
        if known == method:
            match = pattern.fullmatch(path)
            if match:
                return handler, match
    return None


def document(request, path):
    """The resource at path, None where there is none."""
    settings = request.sim.settings
    if any(path.startswith(prefix) and not settings[key] for key, prefix in HIDDEN):
        return None
    found = find('GET', path)
    return found[0](request, found[1]) if found else None


def run(request, method, path):
    handler, match = find(method, path)
    handler(request, match)


def odata_type(path):
    for pattern, name in ODATA_TYPES:
        if re.search(pattern, path):
            return name
    return '#Resource.v1_0_0.Resource'
