"""UpdateService: the controller's firmware in FirmwareInventory/BMC; it
takes no image (SimpleUpdate is refused)."""

from .base import collection, link

ODATA_TYPES = [
    (r'/UpdateService$', '#UpdateService.v1_9_0.UpdateService'),
    (r'/FirmwareInventory$', '#SoftwareInventoryCollection.SoftwareInventoryCollection'),
    (r'/FirmwareInventory/[^/]+$', '#SoftwareInventory.v1_5_0.SoftwareInventory'),
]


def service(request, match):
    path = match.group(0)
    return {'@odata.id': path, 'Id': 'UpdateService', 'Name': 'Update Service',
            'ServiceEnabled': False,
            'FirmwareInventory': link(path + '/FirmwareInventory'),
            'Actions': {'#UpdateService.SimpleUpdate': {
                'target': path + '/Actions/UpdateService.SimpleUpdate'}}}


def simple_update(request, match):
    request.send_error_json(400, 'the simulated controller takes no firmware image')


def inventory(request, match):
    path = match.group(0)
    return collection(path, [path + '/BMC'], 'Firmware Inventory Collection')


def firmware(request, match):
    path = match.group(0)
    return {'@odata.id': path, 'Id': 'BMC', 'Name': 'Management controller firmware',
            'Version': request.sim.settings['firmware'], 'Updateable': False,
            'Status': {'State': 'Enabled', 'Health': 'OK'}}
