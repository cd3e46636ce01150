"""Log services (LOGS in base.py) and their entries: the LogServices
collections below Systems/1, Managers/1 and Chassis/1, each log service, its
Entries by pages ($top/$skip or $skiptoken, $filter) and each entry."""

from urllib.parse import quote

from .base import LOGS, ROOT, collection, link
from .timefilter import compile_filter

ODATA_TYPES = [
    (r'/LogServices$', '#LogServiceCollection.LogServiceCollection'),
    (r'/LogServices/[^/]+$', '#LogService.v1_2_0.LogService'),
    (r'/Entries$', '#LogEntryCollection.LogEntryCollection'),
    (r'/Entries/[^/]+$', '#LogEntry.v1_15_0.LogEntry'),
]
OWNERS = (ROOT + '/Systems/1', ROOT + '/Managers/1', ROOT + '/Chassis/1')


def listed(sim, name):
    if name == 'IML@Manager':
        return bool(sim.settings['duplicate_ids'])
    return name in sim.used


def slash(settings):
    return '/' if settings['trailing_slash'] else ''


def services(request, match):
    sim = request.sim
    path = match.group(0)
    if path[:-len('/LogServices')] not in OWNERS:
        return None
    members = [service + slash(sim.settings) for name, service in LOGS.items()
               if service.startswith(path + '/') and listed(sim, name)]
    return collection(path, members, 'Log Service Collection')


def service(name, request, match):
    sim = request.sim
    if not listed(sim, name):
        return None
    path = match.group(0)
    document = {'@odata.id': path, '@odata.type': '#LogService.v1_2_0.LogService',
                'Id': LOGS[name].rsplit('/', 1)[1], 'Name': name.split('@')[0],
                'ServiceEnabled': True, 'OverWritePolicy': 'WrapsWhenFull',
                'DateTime': sim.clock.text(),
                'Entries': link(path + '/Entries' + slash(sim.settings))}
    if sim.settings['max_records']:
        document['MaxNumberOfRecords'] = int(sim.settings['max_records'])
    return document


def entries(name, request, match):
    if not listed(request.sim, name):
        return None
    return entries_page(request.sim, name, match.group(0), request.query)


def entry(name, request, match):
    sim = request.sim
    if not listed(sim, name):
        return None
    wanted = match.group(1)
    for known in sim.logs[name]:
        if known['Id'] == wanted:
            return sim.render_entry(name, known)
    return None


def entries_page(sim, log, path, query):
    """One page of a log.  $filter (when honoured) selects before paging
    and Members@odata.count counts what it selected.  Honoured paging
    takes $skip and $top (capped to max_top) and links the next page by
    them; otherwise the service pages by its own $skiptoken."""
    settings = sim.settings
    entries = sim.ordered(log)
    wanted = query.get('$filter', [None])[0]
    if wanted is not None:
        predicate = compile_filter(wanted)
        entries = [e for e in entries if predicate(e)]
    size = settings['page_size']
    honour = settings['paging'] == 'honour'
    try:
        skip = max(0, int(query.get('$skiptoken', ['0'])[0]))
    except ValueError:
        skip = 0
    top = size
    if honour:
        try:
            skip = max(0, int(query.get('$skip', [str(skip)])[0]))
            top = max(1, int(query.get('$top', [str(size)])[0]))
        except ValueError:
            skip, top = 0, size
        top = min(top, int(settings['max_top']))
    page = entries[skip:skip + top]
    if settings['link_only']:
        members = [{'@odata.id': '%s/%s' % (path, e['Id'])} for e in page]
    else:
        members = [sim.render_entry(log, e) for e in page]
    document = {'@odata.id': path, '@odata.type': '#LogEntryCollection.LogEntryCollection',
                'Name': 'Log Entries', 'Members': members,
                'Members@odata.count': len(entries)}
    following = None
    if skip + top < len(entries):
        following = skip + top
    elif settings['loop'] and len(entries) > top:
        following = 0
    if following is not None:
        base = 'Entries' if settings['relative_next'] else path
        if honour:
            next_link = '%s?$skip=%d&$top=%d' % (base, following, top)
        else:
            next_link = '%s?$skiptoken=%d' % (base, following)
        if wanted is not None:
            next_link += '&$filter=' + quote(wanted, safe="'()")
        document['Members@odata.nextLink'] = next_link
    return document
