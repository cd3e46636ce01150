"""Managers: the controller itself (Managers/1: model, firmware, clock,
Manager.Reset) and, with the aux_managers setting, auxiliary controllers
listed before it without a clock or logs."""

from .base import ROOT, collection, link

MANAGER_RESET_TYPES = ('GracefulRestart', 'ForceRestart')
ODATA_TYPES = [
    (r'/Managers$', '#ManagerCollection.ManagerCollection'),
    (r'/Managers/[^/]+$', '#Manager.v1_10_0.Manager'),
]


def auxiliary_paths(sim):
    return ['%s/Managers/Aux%d' % (ROOT, n)
            for n in range(1, int(sim.settings['aux_managers']) + 1)]


def managers(request, match):
    path = match.group(0)
    return collection(path, auxiliary_paths(request.sim) + [path + '/1'], 'Manager Collection')


def auxiliary(request, match):
    # Listed first on some node controllers: no clock and no logs.
    path = match.group(0)
    if path not in auxiliary_paths(request.sim):
        return None
    number = path.rsplit('/', 1)[1]
    return {'@odata.id': path, 'Id': number, 'Name': 'Auxiliary controller',
            'ManagerType': 'AuxiliaryController', 'Model': 'Node controller',
            'FirmwareVersion': '1.10', 'Status': {'State': 'Enabled', 'Health': 'OK'}}


def manager(request, match):
    sim = request.sim
    settings = sim.settings
    path = match.group(0)
    slash = '/' if settings['trailing_slash'] else ''
    systems = [ROOT + '/Systems/1'] if settings['systems'] else []
    services = ROOT + '/Systems/1/LogServices' if settings['shared_log_services'] \
        else path + '/LogServices'
    return {'@odata.id': path, '@odata.type': '#Manager.v1_10_0.Manager', 'Id': '1',
            'Name': 'Manager', 'ManagerType': 'BMC', 'Model': settings['model'],
            'FirmwareVersion': settings['firmware'], 'DateTime': sim.clock.text(),
            'DateTimeLocalOffset': sim.clock.text()[-6:],
            'UUID': '3f0c5a7e-2b1d-4e8f-9a6c-0d4b7e1f2a35',
            'Status': {'State': 'Enabled', 'Health': 'OK'},
            'LogServices': link(services + slash),
            'Links': {'ManagerForServers': [link(s) for s in systems],
                      'ManagerForChassis': [link(ROOT + '/Chassis/1')]},
            'Actions': {'#Manager.Reset': {
                'target': path + '/Actions/Manager.Reset',
                'ResetType@Redfish.AllowableValues': list(MANAGER_RESET_TYPES)}}}


def reset(request, match):
    if request.body.get('ResetType') not in MANAGER_RESET_TYPES:
        request.send_error_json(400, 'ResetType must be one of %s'
                                % ', '.join(MANAGER_RESET_TYPES))
        return
    request.send_no_content()
