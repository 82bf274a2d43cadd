"""The HTTP exchange of `qen_api.permgate.Permgate`: one pool of kept-alive
connections per instance, answering as `requests.post(url, json=...)` does.

The request, the redirects, the response object and the errors are those of
requests; only the connections are kept between lookups. The wire request
is sent by urllib3 (the pool beneath requests) on the connection pool of the
URL's origin; requests' own code builds the headers, follows redirects and
parses the answer, so that what a caller sees does not change.
"""

from __future__ import annotations

import os
import threading

import requests
from requests import adapters, exceptions, utils
from requests.cookies import extract_cookies_to_jar
from requests.models import PreparedRequest, Response
from requests.structures import CaseInsensitiveDict
from urllib3.exceptions import (ClosedPoolError, ConnectTimeoutError, HTTPError, InvalidHeader,
                                MaxRetryError, NewConnectionError, ProtocolError, ProxyError,
                                ReadTimeoutError, ResponseError, SSLError)
from urllib3.util import Retry, Timeout

# The JSON module requests encodes and parses with.
_json = requests.compat.json
# requests' own policy: no retry; a failed connection comes as MaxRetryError,
# a failed read as itself.
_RETRIES = Retry(0, read=False)
# Distinct lookup URLs remembered per instance (one, unless `role_root` changes).
_ROUTES_KEPT = 16


def resolve_timeout(timeout):
    """A urllib3 Timeout from what requests takes: None, seconds, or (connect, read)."""
    if isinstance(timeout, Timeout):
        return timeout
    if isinstance(timeout, tuple):
        try:
            connect, read = timeout
            return Timeout(connect=connect, read=read)
        except ValueError:
            raise ValueError(
                f"Invalid timeout {timeout}. Pass a (connect, read) timeout tuple, "
                f"or a single float to set both timeouts to the same value.") from None
    return Timeout(connect=timeout, read=timeout)


class Route:
    """How a lookup URL is reached: its pool, the request target, and the
    headers requests would send with a JSON body, in requests' order."""

    __slots__ = ("url", "pool", "target", "headers", "proxies")

    def __init__(self, url, pool, target, headers, proxies):
        self.url, self.pool, self.target = url, pool, target
        self.headers, self.proxies = headers, proxies


class Transport:
    """Posts JSON bodies over pooled connections; safe to share between threads.

    A copy made by pickle or deepcopy gets a pool of its own, with the
    environment's settings read anew: connections do not travel.
    """

    def __init__(self, url, timeout=None):
        self._made_with = (url, timeout)
        self._timeout = resolve_timeout(timeout)
        # requests' precedence: REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, its bundle.
        self._verify = (os.environ.get("REQUESTS_CA_BUNDLE")
                        or os.environ.get("CURL_CA_BUNDLE") or True)
        # Its pool manager, proxy managers and TLS set-up are requests' own.
        self._adapter = adapters.HTTPAdapter()
        self._routes = {}
        self._lock = threading.Lock()
        try:
            self._route(url)   # proxies for the service, read now
        except Exception:      # a bad URL fails at lookup, as with requests.post
            pass

    def __reduce__(self):
        return Transport, self._made_with

    def post(self, url, json):
        """The response to `POST url` with `json` as body, its content read."""
        route = self._routes.get(url) or self._route(url)
        try:
            body = _json.dumps(json, allow_nan=False).encode("utf-8")
        except ValueError:
            _prepare(url, json)   # raises requests' InvalidJSONError
            raise
        headers = route.headers.copy()
        headers["Content-Length"] = str(len(body))
        try:
            raw = route.pool.urlopen(
                "POST", route.target, body=body, headers=headers, redirect=False,
                assert_same_host=False, preload_content=False, decode_content=False,
                retries=_RETRIES, timeout=self._timeout, chunked=False)
        except (HTTPError, OSError) as error:
            mapped = _client_error(error, lambda: _prepare(url, json))
            if mapped is None:
                raise
            raise mapped  # the urllib3 error stays its __context__, as with requests
        response = _response(raw, route.url)
        if response.is_redirect:
            return self._follow(response, route, _prepare(url, json))
        response.content  # read in full now, as requests.post does
        return response

    def _follow(self, response, route, request):
        """The end of a redirect chain, followed by requests' own session."""
        response.request = request
        with requests.Session() as session:
            extract_cookies_to_jar(session.cookies, request, response.raw)
            chain = list(session.resolve_redirects(
                response, request, timeout=self._timeout, verify=self._verify,
                proxies=route.proxies))
        final = chain[-1] if chain else response
        final.content
        return final

    def _route(self, url):
        """The route of `url` by requests' own rules (URL checks, proxies from
        the environment, TLS set-up), remembered for the next lookups."""
        template = PreparedRequest()
        template.prepare(method="POST", url=url, headers=utils.default_headers(), json={})
        if not template.url.lower().startswith(("http://", "https://")):
            raise exceptions.InvalidSchema(
                f"No connection adapters were found for {template.url!r}")
        proxies = utils.get_environ_proxies(template.url)
        with self._lock:   # one pool per origin, even when threads race here
            try:
                pool = self._adapter.get_connection_with_tls_context(
                    template, self._verify, proxies=proxies)
            except ValueError as error:
                raise exceptions.InvalidURL(error, request=template) from None
            self._adapter.cert_verify(pool, template.url, self._verify, None)
            target = self._adapter.request_url(template, proxies)
            route = Route(template.url, pool, target, dict(template.headers.items()), proxies)
            if len(self._routes) < _ROUTES_KEPT:
                self._routes[url] = route
        return route


def _prepare(url, json):
    """The request requests.post would build (for its errors and redirects)."""
    request = PreparedRequest()
    request.prepare(method="POST", url=url, headers=utils.default_headers(), json=json)
    return request


def _response(raw, url):
    """A requests.Response over a urllib3 answer, as requests builds it."""
    response = Response()
    response.status_code = raw.status
    response.headers = CaseInsensitiveDict(raw.headers)
    response.encoding = utils.get_encoding_from_headers(response.headers)
    response.raw = raw
    response.reason = raw.reason
    response.url = url
    return response


def _reason_class(reason):
    """requests' error class for a failed connection (the reason of a
    MaxRetryError, or the same error raised bare)."""
    if isinstance(reason, ConnectTimeoutError) and not isinstance(reason, NewConnectionError):
        return exceptions.ConnectTimeout
    for urllib3_class, requests_class in ((ResponseError, exceptions.RetryError),
                                          (ProxyError, exceptions.ProxyError),
                                          (SSLError, exceptions.SSLError)):
        if isinstance(reason, urllib3_class):
            return requests_class
    return exceptions.ConnectionError


def _client_error(error, request):
    """The requests.exceptions error that requests maps urllib3's `error` to,
    in requests' order; None for an error requests passes on as it is.
    `request()` builds the request the error refers to."""
    if isinstance(error, (ProtocolError, OSError, ClosedPoolError)):
        error_class = exceptions.ConnectionError
    elif isinstance(error, MaxRetryError):
        error_class = _reason_class(error.reason)
    elif isinstance(error, ProxyError):
        return exceptions.ProxyError(error)   # requests names no request here
    elif isinstance(error, (SSLError, ConnectTimeoutError)):   # the bare forms
        error_class = _reason_class(error)
    elif isinstance(error, ReadTimeoutError):
        error_class = exceptions.ReadTimeout
    elif isinstance(error, InvalidHeader):
        error_class = exceptions.InvalidHeader
    else:
        return None
    return error_class(error, request=request())
