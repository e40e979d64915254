#!/usr/bin/env python3
"""Serves the dispatch page on loopback with canned service data and a fake console bridge.

/home/login/index           the page; fake_channel.js is injected first in <head>
                            (as the console injects qwebchannel.js) unless ?bridge=none,
                            and page_tests.js is appended when ?test=SUITE
/home/login/<file>          the page's files
/api/login, /api/groups, /api/users, /api/voice   canned answers from fixture_data.json
/test/<file>                files of this folder
POST /test/result           a test run's result (JSON); wakes the waiting runner

Run alone for manual looking: fixture_server.py --port 8765, then open
http://127.0.0.1:8765/home/login/index?auto=1 (the fake bridge then acts like the engine).
"""
import argparse
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.normpath(os.path.join(HERE, '..', '..', 'tools', 'poc_sim', 'page'))
TYPES = {'.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
         '.js': 'text/javascript; charset=utf-8', '.svg': 'image/svg+xml', '.json': 'application/json; charset=utf-8',
         '.png': 'image/png'}


class Fixture:
    def __init__(self):
        with open(os.path.join(HERE, 'fixture_data.json'), encoding='utf-8') as f:
            self.data = json.load(f)
        self.results = {}
        self.cond = threading.Condition()

    def user(self, uin):
        for u in self.data['users']:
            if u['uin'] == uin:
                return {'uin': uin, 'name': u['name'], 'online': u['status'] != 0, 'status': u['status']}
        return None

    def put_result(self, suite, result):
        with self.cond:
            self.results[suite] = result
            self.cond.notify_all()

    def wait_result(self, suite, timeout):
        with self.cond:
            self.cond.wait_for(lambda: suite in self.results, timeout)
            return self.results.get(suite)


def make_handler(fx):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype):
            if isinstance(body, str):
                body = body.encode('utf-8')
            self.send_response(status)
            self.send_header('Content-Type', ctype)
            self.send_header('Content-Length', str(len(body)))
            self.send_header('Cache-Control', 'no-store')
            self.end_headers()
            self.wfile.write(body)

        def json(self, status, obj):
            self.send(status, json.dumps(obj, ensure_ascii=False), 'application/json; charset=utf-8')

        def file(self, folder, name):
            path = os.path.normpath(os.path.join(folder, name))
            if not path.startswith(folder + os.sep) or not os.path.isfile(path):
                self.json(404, {'error': 'not found'})
                return
            with open(path, 'rb') as f:
                self.send(200, f.read(), TYPES.get(os.path.splitext(path)[1], 'application/octet-stream'))

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(url.query)
            d = fx.data
            if url.path == '/home/login/index':
                with open(os.path.join(PAGE_DIR, 'index.html'), encoding='utf-8') as f:
                    html = f.read()
                if q.get('bridge', [''])[0] != 'none':
                    html = html.replace('<head>', '<head>\n<script src="/test/fake_channel.js"></script>', 1)
                if 'test' in q:
                    html = html.replace('</body>', '<script src="/test/page_tests.js"></script>\n</body>', 1)
                self.send(200, html, TYPES['.html'])
            elif url.path.startswith('/home/login/'):
                self.file(PAGE_DIR, url.path[len('/home/login/'):])
            elif url.path.startswith('/test/'):
                self.file(HERE, url.path[len('/test/'):])
            elif url.path == '/api/groups':
                groups = [{'id': g['id'], 'name': g['name'],
                           'members': [fx.user(u) for u in g['members']]} for g in d['groups']]
                self.json(200, {'groups': groups})
            elif url.path == '/api/users':
                self.json(200, {'users': [fx.user(u['uin']) for u in d['users']]})
            elif url.path == '/api/voice':
                gid = q.get('group', [''])[0]
                host = '%s:%d' % self.server.server_address[:2]
                msgs = [{'id': m['id'], 'sender': m['sender'], 'sender_name': fx.user(m['sender'])['name'],
                         'time': m['time'], 'duration_ms': m['duration_ms'],
                         'url': 'http://%s/voice/%s' % (host, m['file']), 'name': m['name']}
                        for m in d['voice'].get(gid, [])]
                self.json(200, {'messages': msgs})
            else:
                self.json(404, {'error': 'not found'})

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get('Content-Length') or 0)
            try:
                body = json.loads(self.rfile.read(length).decode('utf-8') or 'null')
            except ValueError:
                self.json(400, {'error': 'bad json'})
                return
            if url.path == '/api/login':
                d = fx.data
                if isinstance(body, dict) and body.get('account') == d['account'] and body.get('password') == d['password']:
                    self.json(200, {'uin': d['me']['uin'], 'name': d['me']['name'],
                                    'groups': [{'id': g['id'], 'name': g['name']} for g in d['groups']]})
                else:
                    self.json(401, {'error': 'wrong account or password'})
            elif url.path == '/test/result':
                fx.put_result(body.get('suite', ''), body)
                self.json(200, {})
            else:
                self.json(404, {'error': 'not found'})

    return Handler


def start(port=0):
    fx = Fixture()
    server = ThreadingHTTPServer(('127.0.0.1', port), make_handler(fx))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, fx


if __name__ == '__main__':
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=8765)
    args = ap.parse_args()
    server, _ = start(args.port)
    print('serving http://127.0.0.1:%d/home/login/index?auto=1' % server.server_address[1], flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.shutdown()
