"""The caller's ACL: the X-API-Key header looked up at the authorization service."""

import logging

import requests
from qen_api.permgate import Permgate
from qen_engine import Acl

from .acl_cache import AclCache
from .params import RequestError

API_KEY_HEADER = "X-API-Key"
UNREACHABLE = "Authorization service unreachable"

log = logging.getLogger("qen_service")


class AclSource:
    """Asks the authorization service for the ACL of every request's API key.

    `timeout` limits each lookup (seconds, or a (connect, read) pair). With
    `cache_seconds` 0 every request makes one lookup and a key revoked at the
    service is refused at once; above 0 a granted ACL is reused for that long,
    so a revoked key is refused at most that many seconds late. Refusals and
    failures are never cached.
    """

    def __init__(self, api_root, timeout=5, cache_seconds=0):
        self.gate = Permgate(api_root=api_root, timeout=timeout)
        self.cache = AclCache(cache_seconds) if cache_seconds > 0 else None

    def acl_for(self, api_key):
        """The engine ACL granted to `api_key`; raises RequestError for a refusal."""
        if not api_key:
            raise RequestError(f"Missing {API_KEY_HEADER} header", 401, "AuthorizationError")
        if self.cache is None:
            return Acl(content=self.grants(api_key))
        grants = self.cache.get(api_key)
        if grants is None:
            asked_at = self.cache.now()
            grants = self.grants(api_key)
            self.cache.put(api_key, grants, asked_at)
        return Acl(content=list(grants))

    def grants(self, api_key):
        """The list of grant texts the service gives `api_key`; a refusal or a failed
        lookup raises RequestError."""
        body, status = self.lookup(api_key)
        if status != 200:
            raise Refusal(body, status)
        grants = body.get("acl") if isinstance(body, dict) else None
        if not isinstance(grants, list) or not all(isinstance(g, str) for g in grants):
            raise RequestError("Authorization service answer carries no list of grants", 502,
                               "BadGateway")
        return grants

    def lookup(self, api_key):
        # The failure's detail (the service's address among it) goes to the log only.
        try:
            return self.gate.get_api_acl(api_key)
        except requests.exceptions.Timeout as error:
            log.error("ACL lookup timed out: %s", error)
            limit = self.gate.timeout
            raise RequestError(f"{UNREACHABLE}: no answer within {_seconds(limit)}", 503,
                               "ServiceUnavailable") from None
        except requests.RequestException as error:
            log.error("ACL lookup failed: %s", error)
            raise RequestError(UNREACHABLE, 503, "ServiceUnavailable") from None


def _seconds(limit):
    """A time limit as the text of a message: "5 s", or "2 s to connect, 5 s to read"."""
    if isinstance(limit, tuple):
        connect, read = limit
        return f"{connect} s to connect, {read} s to read"
    return f"{limit} s"


class Refusal(RequestError):
    """The authorization service's own refusal, passed on with its status and message.

    The body carries "type" and "message" first, then the service's other members.
    """

    def __init__(self, body, status):
        message = body.get("message") if isinstance(body, dict) else None
        super().__init__(str(message or body), status if status >= 400 else 502,
                         "AuthorizationError")
        self.service_body = body if isinstance(body, dict) else {}

    def body(self):
        extra = {k: v for k, v in self.service_body.items() if k not in ("type", "message")}
        return {**super().body(), **extra}
