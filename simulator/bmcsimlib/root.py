"""The service root, /redfish (its versions), the OData service document
/redfish/v1/odata and the CSDL document /redfish/v1/$metadata."""

from . import events
from .base import ROOT, link

ODATA_TYPES = [
    (r'^/redfish(/v1)?$', '#ServiceRoot.v1_11_0.ServiceRoot'),
]


def versions(request, match):
    return {'v1': ROOT + '/'}


def service_root(request, match):
    settings = request.sim.settings
    root = {'@odata.id': ROOT + '/', '@odata.type': '#ServiceRoot.v1_11_0.ServiceRoot',
            'Id': 'RootService', 'Name': 'Root Service', 'RedfishVersion': '1.11.0',
            'Product': 'Simulated management controller',
            'UUID': '8e1c7a43-1f0b-4c53-9a4e-5b8f2f0c9d11',
            'Managers': link(ROOT + '/Managers'), 'Chassis': link(ROOT + '/Chassis'),
            'AccountService': link(ROOT + '/AccountService'),
            'UpdateService': link(ROOT + '/UpdateService'),
            'Links': {},
            'ProtocolFeaturesSupported': {
                'FilterQuery': settings['filter_advertised'],
                'SelectQuery': False, 'ExcludeQuery': False,
                'OnlyMemberQuery': False,
                'ExpandQuery': {'ExpandAll': False, 'Levels': False, 'Links': False,
                                'NoLinks': False}}}
    # Mockups older than the flag carry no TopSkipQuery at all.
    if settings['paging_advertised']:
        root['ProtocolFeaturesSupported']['TopSkipQuery'] = True
    if settings['systems']:
        root['Systems'] = link(ROOT + '/Systems')
    if settings['stream'] != 'absent':
        root['EventService'] = link(events.EVENT_SERVICE)
    # Without sessions the service has no SessionService at all,
    # as some controllers that know only Basic authentication.
    if settings['sessions']:
        root['SessionService'] = link(ROOT + '/SessionService')
        root['Links']['Sessions'] = link(ROOT + '/SessionService/Sessions')
    return root


def service_document(request, match):
    names = [n for n, v in service_root(request, match).items()
             if isinstance(v, dict) and '@odata.id' in v]
    return {'@odata.context': ROOT + '/$metadata',
            'value': [{'name': 'Service', 'kind': 'Singleton', 'url': ROOT + '/'}] +
                     [{'name': n, 'kind': 'Singleton', 'url': ROOT + '/' + n}
                      for n in names]}


def metadata_document(odata_types):
    """The CSDL document: a reference to every schema the service uses."""
    namespaces = {}
    for kind in [t for _, t in odata_types] + ['#Resource.v1_0_0.Resource']:
        parts = kind.lstrip('#').split('.')
        names = namespaces.setdefault(parts[0], set([parts[0]]))
        if len(parts) == 3:
            names.add('%s.%s' % (parts[0], parts[1]))
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<edmx:Edmx xmlns:edmx="http://docs.oasis-open.org/odata/ns/edmx" Version="4.0">']
    for schema in sorted(namespaces):
        lines.append('  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/%s_v1.xml">'
                     % schema)
        lines += ['    <edmx:Include Namespace="%s"/>' % n for n in sorted(namespaces[schema])]
        lines.append('  </edmx:Reference>')
    lines += [
        '  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml">',
        '    <edmx:Include Namespace="RedfishExtensions.v1_0_0" Alias="Redfish"/>',
        '  </edmx:Reference>',
        '  <edmx:DataServices>',
        '    <Schema xmlns="http://docs.oasis-open.org/odata/ns/edm" Namespace="Service">',
        '      <EntityContainer Name="Service" Extends="ServiceRoot.v1_11_0.ServiceContainer"/>',
        '    </Schema>',
        '  </edmx:DataServices>',
        '</edmx:Edmx>', '']
    return '\n'.join(lines).encode('utf-8')
