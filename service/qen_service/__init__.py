"""The web service over `qen_api`: the URL model of `RestApi` on real HTTP.

    __main__.py      `qen-service` / `python -m qen_service`: the options, then the supervisor
    supervisor.py    prepares the store, holds the port, runs and stops the workers
    worker.py        one worker process: the app under its own server
    http_server.py   waitress with JSON refusals, read time limits and a graceful stop
    classes.py       the engine classes served (`--classes`), seeding and reset
    routes.py        Flask app: URL model -> RestApi operations -> HTTP answers
    params.py        query parameters and JSON bodies -> checked operation arguments
    openapi.py       the OpenAPI document of the routes
    access.py        X-API-Key -> engine ACL, through `Permgate`
    acl_cache.py     granted ACLs kept for a while, per worker
    auth_service.py  the demo's authorization service with scripted keys
    servers.py       the app and the authorization service in threads, for fast tests
    load.py          a bounded load of calls, for the load test and benchmarks
"""
