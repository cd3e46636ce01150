"""SessionService (its sessions: made by POST, ended by DELETE or a time-out)
and AccountService (its accounts and roles).  A session's token is a secret:
it goes out only in the X-Auth-Token header of the login's answer."""

import time
import uuid

from .base import ROOT, SESSIONS, collection, link
from .state import ROLES

ODATA_TYPES = [
    (r'/SessionService$', '#SessionService.v1_1_8.SessionService'),
    (r'/Sessions$', '#SessionCollection.SessionCollection'),
    (r'/Sessions/[^/]+$', '#Session.v1_3_0.Session'),
    (r'/AccountService$', '#AccountService.v1_10_0.AccountService'),
    (r'/Accounts$', '#ManagerAccountCollection.ManagerAccountCollection'),
    (r'/Accounts/[^/]+$', '#ManagerAccount.v1_8_0.ManagerAccount'),
    (r'/Roles$', '#RoleCollection.RoleCollection'),
    (r'/Roles/[^/]+$', '#Role.v1_3_1.Role'),
]


# Sessions ------------------------------------------------------------------

def service(request, match):
    path = match.group(0)
    return {'@odata.id': path, 'Id': 'SessionService', 'Name': 'Session Service',
            'ServiceEnabled': True,
            'SessionTimeout': request.sim.settings['session_timeout'] or 1800,
            'Sessions': link(path + '/Sessions')}


def sessions(request, match):
    path = match.group(0)
    return dict(collection(path, [s['path'] for s in request.sim.session_list()],
                           'Session Collection'),
                **{'@odata.type': '#SessionCollection.SessionCollection'})


def session(request, match):
    path = match.group(0)
    wanted = path.rsplit('/', 1)[1]
    if wanted in [s['id'] for s in request.sim.session_list()]:
        return session_document(request.sim, path, wanted)
    return None


def session_document(sim, path, session_id):
    users = [s['user'] for s in sim.sessions.values() if s['id'] == session_id]
    return {'@odata.id': path, '@odata.type': '#Session.v1_3_0.Session', 'Id': session_id,
            'Name': 'User Session', 'UserName': users[0] if users else sim.user,
            'Password': None}


def create(request, match):
    sim, body = request.sim, request.body
    user, password = body.get('UserName'), body.get('Password')
    if not isinstance(user, str) or not isinstance(password, str):
        request.send_error_json(400, 'UserName and Password are required')
        return
    if sim.role_of(user, password) is None:
        sim.counters['login_failures'] += 1
        request.send_error_json(401, 'invalid credentials')
        return
    sim.expire_idle()
    cap = sim.settings['session_cap']
    if cap and len(sim.sessions) >= cap:
        sim.counters['sessions_refused'] += 1
        request.send_error_json(503, 'the session limit of %d is reached' % cap,
                                message_id='Base.1.8.SessionLimitExceeded')
        return
    session_id = uuid.uuid4().hex[:12]
    token = uuid.uuid4().hex
    sim.sessions[token] = {'id': session_id, 'user': user, 'used': time.monotonic()}
    sim.counters['sessions_created'] += 1
    location = SESSIONS + '/' + session_id
    request.send_json(201, session_document(sim, location, session_id),
                      [('X-Auth-Token', token), ('Location', location)])


def delete(request, match):
    sim = request.sim
    session_id = match.group(0)[len(SESSIONS) + 1:]
    for token, known in list(sim.sessions.items()):
        if known['id'] == session_id:
            del sim.sessions[token]
            sim.counters['sessions_deleted'] += 1
            request.send_no_content()
            return
    request.send_error_json(404, 'no such session')


# Accounts ------------------------------------------------------------------

def account_service(request, match):
    path = match.group(0)
    return {'@odata.id': path, 'Id': 'AccountService', 'Name': 'Account Service',
            'ServiceEnabled': True, 'MinPasswordLength': 8, 'MaxPasswordLength': 20,
            'Accounts': link(path + '/Accounts'), 'Roles': link(path + '/Roles')}


def accounts(request, match):
    path = match.group(0)
    return collection(path, [path + '/' + a['id'] for a in request.sim.accounts.values()],
                      'Accounts Collection')


def account(request, match):
    path = match.group(0)
    for user, known in request.sim.accounts.items():
        if path == ROOT + '/AccountService/Accounts/' + known['id']:
            return {'@odata.id': path, 'Id': known['id'], 'Name': 'User Account',
                    'UserName': user, 'Password': None, 'RoleId': known['role'],
                    'Enabled': True, 'Locked': False,
                    'Links': {'Role': link(ROOT + '/AccountService/Roles/' + known['role'])}}
    return None


def roles(request, match):
    path = match.group(0)
    return collection(path, [path + '/' + r for r in ROLES], 'Roles Collection')


def role(request, match):
    path = match.group(0)
    name = path.rsplit('/', 1)[1]
    if name not in ROLES:
        return None
    return {'@odata.id': path, 'Id': name, 'Name': '%s role' % name, 'RoleId': name,
            'IsPredefined': True, 'AssignedPrivileges': ROLES[name]}
