"""A small web service over `qen_api`: the URL model of `RestApi` on real HTTP.

    routes.py        Flask app: URL model -> RestApi operations -> HTTP answers
    params.py        query parameters and JSON bodies -> checked operation arguments
    openapi.py       the OpenAPI document of the routes
    access.py        X-API-Key -> engine ACL, through `Permgate`
    auth_service.py  the local authorization service with scripted keys
    servers.py       both servers on loopback, in threads
    __main__.py      `python -m qen_service`: start everything with sample data
"""
