#!/usr/bin/env python3
"""Runs the dispatch page's tests in headless Chromium against the fixture server.

Each suite loads the page once (?test=SUITE) and posts its result; this script waits for
that result (bounded), stops the browser and reports. Exit status 0 when every test passed.
Usage: run_page_tests.py [--chromium PATH] [--timeout SECONDS] [SUITE ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_server  # noqa: E402

SUITES = {
    'main': 'test=main',
    'multi': 'test=multi&edition=multi_group',
    'vehicle': 'test=vehicle',
    'nobridge': 'test=nobridge&bridge=none',
}


def run_suite(chromium, port, suite, fx, timeout):
    url = 'http://127.0.0.1:%d/home/login/index?%s' % (port, SUITES[suite])
    profile = tempfile.mkdtemp(prefix='page-test-')
    cmd = [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--mute-audio',
           '--user-data-dir=' + profile, '--window-size=1231,692', '--remote-debugging-port=0', url]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        result = fx.wait_result(suite, timeout)
    finally:
        proc.terminate()
        try:
            _, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        shutil.rmtree(profile, ignore_errors=True)
    if result is None:
        tail = err.decode('utf-8', 'replace')[-2000:]
        return [], [{'name': suite, 'error': 'no result within %d s; browser said:\n%s' % (timeout, tail)}]
    return result.get('passed', []), result.get('failed', [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--chromium', default=shutil.which('chromium') or shutil.which('chromium-browser') or '')
    ap.add_argument('--timeout', type=float, default=90.0 * float(os.environ.get('PTT_TEST_TIME_SCALE', '1')))
    ap.add_argument('suites', nargs='*', default=list(SUITES))
    args = ap.parse_args()
    if not args.chromium:
        print('FAIL: chromium not found (apt-get install chromium)')
        return 1
    server, fx = fixture_server.start(0)
    port = server.server_address[1]
    bad = 0
    try:
        for suite in args.suites:
            passed, failed = run_suite(args.chromium, port, suite, fx, args.timeout)
            for name in passed:
                print('PASS [%s] %s' % (suite, name))
            for f in failed:
                print('FAIL [%s] %s\n    %s' % (suite, f['name'], f['error']))
            bad += len(failed)
    finally:
        server.shutdown()
    print('%s: %d failed' % ('FAILED' if bad else 'OK', bad))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
