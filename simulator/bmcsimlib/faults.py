"""Failures the tests inject (/_sim/fail): which Redfish requests fail and
how their answer breaks."""

import socket

MODES = ('none', 'status', 'hang', 'drip', 'garbage', 'html', 'big', 'big-chunked',
         'drop', '401', '403', '503')


def set_failure(sim, body):
    mode = body.get('mode', 'none')
    if mode not in MODES:
        raise ValueError('mode must be one of %s' % ', '.join(MODES))
    if mode == 'none':
        sim.failure = None
        return {}
    failure = {'mode': mode, 'code': int(body.get('code', 503)), 'path': body.get('path', ''),
               'skip': int(body.get('skip', 0)), 'count': int(body.get('count', 0))}
    if mode in ('401', '403', '503'):
        failure.update(mode='status', code=int(mode))
    if 'size' in body:
        failure['size'] = int(body['size'])
    sim.failure = failure
    return failure


def take_failure(sim, target):
    """The failure for a request of `target` (path and query), counted
    down; None when it is spared."""
    failure = sim.failure
    if not failure or failure['path'] not in target:
        return None
    if failure['skip'] > 0:
        failure['skip'] -= 1
        return None
    if failure['count'] > 0:
        failure['count'] -= 1
        if failure['count'] == 0:
            sim.failure = None
    return dict(failure)


def fail(request, failure):
    mode = failure['mode']
    try:
        if mode == 'status':
            request.send_error_json(failure['code'], 'simulated failure')
        elif mode == 'garbage':
            send_raw(request, 200, 'application/json', b'{"Members": [ {"Id": "1", garbage')
        elif mode == 'html':
            send_raw(request, 200, 'text/html', b'<!DOCTYPE html><html><body>Please log in'
                     b'</body></html>')
        elif mode == 'big':
            send_big(request, failure.get('size', 10 * 1024 * 1024), chunked=False)
        elif mode == 'big-chunked':
            send_big(request, failure.get('size', 10 * 1024 * 1024), chunked=True)
        elif mode == 'drop':
            request.send_response(200)
            request.send_header('Content-Type', 'application/json')
            request.send_header('Content-Length', '5000')
            request.end_headers()
            request.wfile.write(b'{"Members": [')
            request.wfile.flush()
            request.close_connection = True
            request.connection.shutdown(socket.SHUT_RDWR)
        elif mode == 'hang':
            request.close_connection = True
            request.sim.stopping.wait(300)
        elif mode == 'drip':
            request.send_response(200)
            request.send_header('Content-Type', 'application/json')
            request.send_header('Content-Length', '100000')
            request.end_headers()
            request.close_connection = True
            while not request.sim.stopping.wait(0.3):
                request.wfile.write(b' ')
                request.wfile.flush()
    except (BrokenPipeError, ConnectionResetError, OSError):
        request.close_connection = True


def send_raw(request, status, content_type, body):
    request.send_response(status)
    request.send_header('Content-Type', content_type)
    request.send_header('Content-Length', str(len(body)))
    request.end_headers()
    request.count_bytes(len(body))
    request.wfile.write(body)


def send_big(request, size, chunked):
    request.send_response(200)
    request.send_header('Content-Type', 'application/json')
    if chunked:
        request.send_header('Transfer-Encoding', 'chunked')
    else:
        request.send_header('Content-Length', str(size))
    request.end_headers()
    block = b' ' * 65536
    sent = 0
    request.close_connection = True
    while sent < size:
        part = block[:min(len(block), size - sent)]
        if chunked:
            request.wfile.write(b'%x\r\n' % len(part) + part + b'\r\n')
        else:
            request.wfile.write(part)
        sent += len(part)
        request.count_bytes(len(part))
    if chunked:
        request.wfile.write(b'0\r\n\r\n')
