"""The HTTP side of the simulated controller: one Handler per connection
answers its requests.  Every Redfish request goes the same way: the request
log and counters, the latency (outside the lock), an injected failure, then
under the lock the protocol checks (OData-Version, query parameters),
authentication (401), the resource (routes.py; 404), the account's
privilege (403), the method (405), and the answer.  /_sim goes to the test
hooks (control.py), the event stream's URI to events.py.

Protocol: every answer has OData-Version 4.0 and Cache-Control; GET and HEAD
answers Allow and Link (rel=describedby, the schema of @odata.type); a
request with another OData-Version gets 412, an unknown $ query parameter
501, a method the resource does not take 405 with Allow; accounts always
carry an ETag (log pages and entries with the etags setting); errors are
{"error": {"code", "message"}}, with "@Message.ExtendedInfo" [{"MessageId",
...}] where a Base registry message names the cause (SessionLimitExceeded,
InsufficientPrivilege, QueryNotSupported, QueryParameterValueFormatError,
NoValidSession, ResourceNotFound); a client that sends Connection: close gets
it back.  In a query a "+" is a plus, not a space.

Accounts: the --auth-file account (Accounts/1) is an Administrator;
/_sim/account adds others.  ReadOnly may GET and HEAD, and make and delete
its own sessions; anything else answers 403 (InsufficientPrivilege), before
a 405.  Operator may also run the actions.  Any user may delete its own
session; another user's takes an Administrator.
"""

import base64
import hashlib
import json
import socket
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from . import control, events, faults, routes
from .base import LOGS, ROOT, SESSIONS
from .timefilter import FilterError

MAX_BODY = 64 * 1024
DRAIN_LIMIT = 1024 * 1024
# Answered without authentication.
PUBLIC = ('/redfish', ROOT, ROOT + '/odata', ROOT + '/$metadata')
QUERY_PARAMETERS = ('$skip', '$top', '$skiptoken', '$filter')
MESSAGE_RESOLUTIONS = {
    'SessionLimitExceeded': 'Reduce the number of other sessions before trying to establish '
                            'the session or increase the limit of simultaneous sessions.',
    'InsufficientPrivilege': 'Either abandon the operation or change the associated access '
                             'rights and resubmit the request.',
    'QueryNotSupported': 'Remove the query parameters and resubmit the request.',
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'bmcsim'
    sys_version = ''
    timeout = 30  # an idle or stuck client does not hold a thread for long
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    sim = None  # the Simulator, set by bmcsim.py before serving

    def log_message(self, *args):  # quiet: tests read the state instead
        pass

    record = None  # the request log's line of the request being answered
    query = body = None  # the Redfish request's query and JSON body

    def setup(self):
        # Controllers close kept-alive connections after a while of silence.
        with self.sim.lock:
            self.timeout = self.sim.settings['idle_timeout']
            self.sim.counters['connections'] += 1
        BaseHTTPRequestHandler.setup(self)

    def finish(self):
        with self.sim.lock:
            self.sim.served.discard(self)
        BaseHTTPRequestHandler.finish(self)

    def end_headers(self):
        # A client that asked to close (or an answer that ends the connection)
        # is told so; without it, a client may send its next request on a
        # connection the server is closing.
        sent = getattr(self, '_headers_buffer', [])
        if self.close_connection and not any(line.lower().startswith(b'connection:')
                                             for line in sent):
            self.send_header('Connection', 'close')
        BaseHTTPRequestHandler.end_headers(self)

    def send_response(self, code, message=None):
        if self.record is not None:
            self.record['status'] = code
        BaseHTTPRequestHandler.send_response(self, code, message)

    # Answers ---------------------------------------------------------------

    def send_json(self, status, document, headers=(), head=False):
        body = json.dumps(document).encode('utf-8')
        self.send_document(status, 'application/json; charset=utf-8', body, headers, head)

    def send_document(self, status, content_type, body, headers=(), head=False):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('OData-Version', '4.0')
        self.send_header('Cache-Control', 'no-cache')
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if not head:
            self.count_bytes(len(body))
            self.wfile.write(body)

    def count_bytes(self, size):
        if self.record is not None:  # a Redfish answer, not a test hook's
            with self.sim.lock:
                self.sim.counters['bytes_sent'] += size

    def send_error_json(self, status, message, headers=(), message_id=None):
        error = {'code': 'Base.1.8.GeneralError', 'message': message}
        if message_id:
            error['@Message.ExtendedInfo'] = [{
                '@odata.type': '#Message.v1_1_1.Message', 'MessageId': message_id,
                'Message': message, 'Severity': 'Critical', 'MessageSeverity': 'Critical',
                'Resolution': MESSAGE_RESOLUTIONS.get(message_id.rsplit('.', 1)[-1], 'None.')}]
        self.send_json(status, {'error': error}, headers)

    def send_no_content(self):
        self.send_response(204)
        self.send_header('Cache-Control', 'no-cache')
        self.send_header('Content-Length', '0')
        self.end_headers()

    def read_body(self, parse=True):
        if self.headers.get('Transfer-Encoding'):
            self.close_connection = True
            raise ValueError(411, 'a Content-Length is required')
        try:
            length = int(self.headers.get('Content-Length') or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            # Read a moderate excess away, so the client gets the answer
            # instead of a reset; a larger one only gets the connection cut.
            if length <= DRAIN_LIMIT:
                while length > 0:
                    chunk = self.rfile.read(min(length, 65536))
                    if not chunk:
                        break
                    length -= len(chunk)
            raise ValueError(413, 'request body too large')
        raw = self.rfile.read(length) if length else b''
        if not raw or not parse:  # a GET may carry a body; it is read and ignored
            return {}
        try:
            document = json.loads(raw.decode('utf-8'))
        except ValueError:
            raise ValueError(400, 'request body is not JSON')
        if not isinstance(document, dict):
            raise ValueError(400, 'request body must be a JSON object')
        return document

    # Dispatch --------------------------------------------------------------

    def do_GET(self):
        self.dispatch('GET')

    def do_POST(self):
        self.dispatch('POST')

    def do_DELETE(self):
        self.dispatch('DELETE')

    def do_PATCH(self):
        self.dispatch('PATCH')

    def do_HEAD(self):
        self.dispatch('HEAD')

    def do_PUT(self):
        self.dispatch('PUT')

    def dispatch(self, method):
        sim = self.sim
        self.record = None
        try:
            body = self.read_body(parse=method in ('POST', 'PATCH'))
        except ValueError as error:
            status, message = error.args
            self.send_error_json(status, message)
            return
        url = urlsplit(self.path)
        path = url.path.rstrip('/') or '/'
        if path.startswith('/_sim'):
            control.answer(self, method, path, body)
            return
        with sim.lock:
            if not self.admitted():
                return
            sim.counters['requests'] += 1
            auth = 'session' if self.headers.get('X-Auth-Token') else \
                'basic' if self.headers.get('Authorization') else 'none'
            self.record = {'method': method, 'path': self.path, 'auth': auth}
            sim.requests.append(self.record)
            del sim.requests[:-2000]
            latency = sim.settings['latency']
            logout = method == 'DELETE' and path.startswith(SESSIONS + '/')
            if logout:
                sim.counters['logouts'] += 1
                latency += sim.settings['logout_delay']
        # Outside the lock: other connections are answered meanwhile.
        if latency and sim.stopping.wait(latency):
            self.close_connection = True
            return
        with sim.lock:
            failure = faults.take_failure(sim, self.path)
        if failure is not None:
            faults.fail(self, failure)
            return
        if events.is_stream(method, path):
            # Held open outside the lock while it lasts.
            self.serve_stream(url)
            return
        with sim.lock:
            try:
                # A "+" stays a plus (time offsets in $filter), not a space.
                query = parse_qs(url.query.replace('+', '%2B'), keep_blank_values=True)
                self.redfish(method, path, query, body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

    def serve_stream(self, url):
        try:
            events.serve(self, parse_qs(url.query, keep_blank_values=True))
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def admitted(self):
        """With max_connections, a connection beyond the cap is closed at its
        first Redfish request, unanswered (test hooks never count)."""
        sim = self.sim
        if self in sim.served:
            return True
        cap = sim.settings['max_connections']
        if cap and len(sim.served) >= cap:
            sim.counters['connections_refused'] += 1
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return False
        sim.served.add(self)
        return True


    def authenticated(self):
        """(user, role, token or None) of the request's credentials, None
        when they are missing or wrong; a session's use keeps it alive."""
        sim = self.sim
        token = self.headers.get('X-Auth-Token')
        if token is not None:
            sim.expire_idle()
            session = sim.sessions.get(token)
            if session is None:
                return None
            session['used'] = time.monotonic()
            account = sim.accounts.get(session['user'])
            return session['user'], account['role'] if account else 'ReadOnly', token
        header = self.headers.get('Authorization') or ''
        if header.startswith('Basic ') and sim.settings['basic']:
            try:
                user, _, password = base64.b64decode(header[6:]).decode('utf-8').partition(':')
            except ValueError:
                return None
            role = sim.role_of(user, password)
            return (user, role, None) if role else None
        return None

    def redfish(self, method, path, query, body):
        sim = self.sim
        self.query, self.body = query, body  # for the route's handler
        # Only OData 4.0 is spoken; a request for another version fails
        # its precondition.
        version = self.headers.get('OData-Version')
        if version is not None and version.strip() != '4.0':
            self.send_error_json(412, 'OData-Version %s is not supported' % version)
            return
        unknown = [k for k in query if k.startswith('$') and k not in QUERY_PARAMETERS]
        if unknown:
            self.send_error_json(501, 'query parameter %s is not supported' % unknown[0],
                                 message_id='Base.1.8.QueryNotSupported')
            return
        if not self.query_accepted(path, query):
            return
        creating = method == 'POST' and path in (SESSIONS, SESSIONS + '/Members') \
            and sim.settings['sessions']
        public = path in PUBLIC or creating
        identity = None if public else self.authenticated()
        if not public and identity is None:
            sim.counters['login_failures'] += 1
            self.send_error_json(401, 'authentication required',
                                 [('WWW-Authenticate', 'Basic realm="bmcsim"')],
                                 message_id='Base.1.8.NoValidSession')
            return
        if path == ROOT + '/$metadata':
            if method not in ('GET', 'HEAD'):
                self.send_error_json(405, 'method not allowed', [('Allow', 'GET, HEAD')])
                return
            self.send_document(200, 'application/xml; charset=utf-8', routes.METADATA,
                               [('Allow', 'GET, HEAD')], head=method == 'HEAD')
            return
        try:
            document = routes.document(self, path)
        except FilterError as error:
            self.send_error_json(400, str(error),
                                 message_id='Base.1.8.QueryParameterValueFormatError')
            return
        if document is None:
            self.send_error_json(404, 'no such resource',
                                 message_id='Base.1.8.ResourceNotFound')
            return
        if identity is not None and not self.permitted(method, path, identity):
            self.send_error_json(403, 'the account %s may not %s %s'
                                 % (identity[0], method, path),
                                 message_id='Base.1.8.InsufficientPrivilege')
            return
        allowed = self.allowed(path)
        if method not in allowed:
            self.send_error_json(405, 'method not allowed', [('Allow', ', '.join(allowed))])
            return
        if method in ('POST', 'DELETE'):
            routes.run(self, method, path)
            return
        if path not in ('/redfish', ROOT + '/odata'):
            document.setdefault('@odata.type', routes.odata_type(path))
        body = json.dumps(document).encode('utf-8')
        headers = [('Allow', ', '.join(allowed))]
        kind = document.get('@odata.type', '#').lstrip('#').rsplit('.', 1)[0]
        if kind:
            headers.append(('Link', '<http://redfish.dmtf.org/schemas/v1/%s.json>; '
                            'rel=describedby' % kind))
        if (sim.settings['etags'] and '/Entries' in path) or '/Accounts/' in path:
            tag = '"%s"' % hashlib.sha1(body).hexdigest()[:20]
            headers.append(('ETag', tag))
            if tag in [t.strip() for t in (self.headers.get('If-None-Match') or '').split(',')]:
                self.send_response(304)
                self.send_header('ETag', tag)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
        self.send_document(200, 'application/json; charset=utf-8', body, headers,
                           head=method == 'HEAD')

    def query_accepted(self, path, query):
        """Refuses $top/$skip and $filter as the paging and filter settings
        say; "ignore" drops them from `query`, as a service that does not
        know them would."""
        settings = self.sim.settings
        paging = [k for k in ('$top', '$skip') if k in query]
        if paging and settings['paging'] != 'honour':
            if settings['paging'] == 'refuse':
                self.send_error_json(501, 'query parameter %s is not supported' % paging[0],
                                     message_id='Base.1.8.QueryNotSupported')
                return False
            for key in paging:
                del query[key]
        if '$filter' in query:
            if settings['filter'] == 'ignore':
                del query['$filter']
            elif settings['filter'] == 'refuse' or not self.is_entries(path):
                self.send_error_json(501, 'query parameter $filter is not supported%s'
                                     % ('' if settings['filter'] == 'refuse'
                                        else ' on this resource'),
                                     message_id='Base.1.8.QueryNotSupported')
                return False
        return True

    @staticmethod
    def is_entries(path):
        return any(path == service + '/Entries' for service in LOGS.values())

    def permitted(self, method, path, identity):
        """ReadOnly: reads and its own sessions only; deleting another
        user's session takes an Administrator."""
        user, role, _ = identity
        if method in ('GET', 'HEAD'):
            return True
        if method == 'DELETE' and path.startswith(SESSIONS + '/'):
            owner = [s['user'] for s in self.sim.sessions.values()
                     if s['id'] == path[len(SESSIONS) + 1:]]
            return role == 'Administrator' or owner == [user]
        return role != 'ReadOnly'

    def allowed(self, path):
        if path in (SESSIONS, SESSIONS + '/Members'):
            return ['GET', 'HEAD', 'POST'] if self.sim.settings['sessions'] else ['GET', 'HEAD']
        if path.startswith(SESSIONS + '/'):
            return ['GET', 'HEAD', 'DELETE']
        if '/Actions/' in path:
            return ['POST']
        return ['GET', 'HEAD']

