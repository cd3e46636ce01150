"""Paths of the service and the document helpers every resource shares."""

ROOT = '/redfish/v1'
SESSIONS = ROOT + '/SessionService/Sessions'
LOGS = {
    'IML': ROOT + '/Systems/1/LogServices/IML',
    'IEL': ROOT + '/Managers/1/LogServices/IEL',
    # Listed only with the duplicate_ids setting: a second log with Id IML.
    'IML@Manager': ROOT + '/Managers/1/LogServices/IML',
    # Listed once they have held an entry since the start or the last reset.
    'SL': ROOT + '/Managers/1/LogServices/SL',
    'SEL': ROOT + '/Managers/1/LogServices/SEL',
    'BIOS': ROOT + '/Systems/1/LogServices/BIOS',
    'Log1@Chassis': ROOT + '/Chassis/1/LogServices/Log1',
}
ALWAYS_LISTED = ('IML', 'IEL')


def link(target):
    return {'@odata.id': target}


def collection(target, members, name):
    return {'@odata.id': target, 'Name': name, 'Members': [link(m) for m in members],
            'Members@odata.count': len(members)}


def action_target(request, match):
    """An action's target exists (a GET of it answers 405); POST runs it."""
    return {}
