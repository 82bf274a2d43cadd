"""Helpers of the service tests: a client of its API, and the service's app served
over a given ACL source."""

import contextlib

import requests
from qen_engine.samples import make_sample_engine
from qen_service.routes import create_app
from qen_service.servers import WebServer


class Client:
    """Calls on the demo's API root with an API key (None sends no key header)."""

    def __init__(self, base_url):
        self.base_url = base_url

    def __call__(self, verb, path, key="admin-key", body=None, raw=None, **params):
        headers = {} if key is None else {"X-API-Key": key}
        return requests.request(verb, self.base_url + path, headers=headers, params=params,
                                json=body, data=raw, timeout=10)

    def ok(self, verb, path, key="admin-key", body=None, **params):
        """The JSON body of a call that must answer 200."""
        answer = self(verb, path, key, body, **params)
        assert answer.status_code == 200, answer.text
        return answer.json()


@contextlib.contextmanager
def demo_over(acl_source, debug_traces=False, **options):
    """A Client of the demo app on fresh sample data, its callers' ACLs from `acl_source`;
    `options` go to create_app."""
    app = create_app(make_sample_engine("demo-test").classes, acl_source, debug_traces,
                     **options)
    server = WebServer(app, "127.0.0.1", 0)
    try:
        yield Client(f"http://127.0.0.1:{server.port}/api/v1")
    finally:
        server.stop()
