"""A bounded, thread-safe LRU of granted ACLs that expire after a fixed time."""

import threading
import time
from collections import OrderedDict

MAX_KEYS = 10_000


class AclCache:
    """API key -> grants, each kept for `seconds` after the lookup that gave them.

    At most `max_keys` keys are held; adding one more drops the least recently
    used. `clock` is a monotonic time source in seconds.
    """

    def __init__(self, seconds, max_keys=MAX_KEYS, clock=time.monotonic):
        self.seconds = seconds
        self.max_keys = max_keys
        self.clock = clock
        self._entries = OrderedDict()     # api_key -> (expiry, grants)
        self._lock = threading.Lock()

    def __len__(self):
        return len(self._entries)

    def now(self):
        return self.clock()

    def get(self, api_key):
        """The grants cached for `api_key`, or None when absent or expired."""
        with self._lock:
            entry = self._entries.get(api_key)
            if entry is None:
                return None
            expiry, grants = entry
            if self.clock() >= expiry:
                del self._entries[api_key]
                return None
            self._entries.move_to_end(api_key)
            return grants

    def put(self, api_key, grants, asked_at):
        """Keep `grants` until `seconds` after `asked_at`, the time the lookup was sent:
        a key revoked after that is refused at most `seconds` late."""
        with self._lock:
            self._entries[api_key] = (asked_at + self.seconds, tuple(grants))
            self._entries.move_to_end(api_key)
            while len(self._entries) > self.max_keys:
                self._entries.popitem(last=False)
