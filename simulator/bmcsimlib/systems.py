"""Systems/1 (power state, boot, ComputerSystem.Reset) and Chassis/1.  With
the systems setting false the service has no Systems at all."""

from .base import ROOT, collection, link

# ForceOff and GracefulShutdown turn the system off, the others on.
RESET_TYPES = ('On', 'ForceOff', 'GracefulShutdown', 'GracefulRestart', 'ForceRestart')
ODATA_TYPES = [
    (r'/Systems$', '#ComputerSystemCollection.ComputerSystemCollection'),
    (r'/Systems/[^/]+$', '#ComputerSystem.v1_13_0.ComputerSystem'),
    (r'/Chassis$', '#ChassisCollection.ChassisCollection'),
    (r'/Chassis/[^/]+$', '#Chassis.v1_14_0.Chassis'),
]


def listed_systems(settings):
    return [ROOT + '/Systems/1'] if settings['systems'] else []


def systems(request, match):
    path = match.group(0)
    return collection(path, listed_systems(request.sim.settings), 'Computer System Collection')


def system(request, match):
    sim = request.sim
    path = match.group(0)
    slash = '/' if sim.settings['trailing_slash'] else ''
    return {'@odata.id': path, 'Id': '1', 'Name': 'Computer System',
            'SystemType': 'Physical', 'PowerState': sim.power,
            'Manufacturer': 'Simulated', 'Model': 'Simulated server',
            'UUID': '03000200-0400-0500-0006-000700080009',
            'Status': {'State': 'Enabled', 'Health': 'OK'},
            'Boot': {'BootSourceOverrideEnabled': 'Disabled',
                     'BootSourceOverrideTarget': 'None',
                     'BootSourceOverrideTarget@Redfish.AllowableValues':
                         ['None', 'Pxe', 'Hdd', 'Cd', 'BiosSetup'],
                     'BootSourceOverrideMode': 'UEFI'},
            'LogServices': link(path + '/LogServices' + slash),
            'Links': {'Chassis': [link(ROOT + '/Chassis/1')],
                      'ManagedBy': [link(ROOT + '/Managers/1')]},
            'Actions': {'#ComputerSystem.Reset': {
                'target': path + '/Actions/ComputerSystem.Reset',
                'ResetType@Redfish.AllowableValues': list(RESET_TYPES)}}}


def reset(request, match):
    kind = request.body.get('ResetType')
    if kind not in RESET_TYPES:
        request.send_error_json(400, 'ResetType must be one of %s' % ', '.join(RESET_TYPES))
        return
    request.sim.power = 'Off' if kind in ('ForceOff', 'GracefulShutdown') else 'On'
    request.send_no_content()


def chassis_collection(request, match):
    path = match.group(0)
    return collection(path, [path + '/1'], 'Chassis Collection')


def chassis(request, match):
    sim = request.sim
    path = match.group(0)
    slash = '/' if sim.settings['trailing_slash'] else ''
    return {'@odata.id': path, 'Id': '1', 'Name': 'Chassis', 'ChassisType': 'RackMount',
            'PowerState': sim.power, 'Status': {'State': 'Enabled', 'Health': 'OK'},
            'LogServices': link(path + '/LogServices' + slash),
            'Links': {'ComputerSystems': [link(s) for s in listed_systems(sim.settings)],
                      'ManagedBy': [link(ROOT + '/Managers/1')]}}
