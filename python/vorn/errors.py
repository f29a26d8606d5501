"""What the vorn clients raise. All are RuntimeErrors, so code written for
the _vorn_core engine (`except RuntimeError`) treats them alike; the
limiter's fail-open policy covers only the outages (UnreachableError and
ReplyTimeoutError).

- VornError: any failed command (an error reply, a closed client).
- UnreachableError(VornError): no connection could be made or it broke
  (refused, reset, TLS handshake refused, connect timeout), or the circuit
  breaker is open after repeated such failures.
- ReadOnlyError(VornError): the server answered READONLY: it is a replica
  (a primary demoted after a failover). The Sentinel clients ask the
  sentinels again on it, and raise UnreachableError when they name no other
  primary.
- ReplyTimeoutError(VornError): connected, but no reply within the timeout.
- ConfigurationError(VornError): the server refused how the client is set up
  (a database it does not have, a client name it will not take).
- AuthenticationError(ConfigurationError): the server refused the log-in
  (wrong password or user, WRONGPASS), or wants one that was not given (NOAUTH).
"""

from vorn._engine import (
    AuthenticationError,
    ConfigurationError,
    ReadOnlyError,
    ReplyTimeoutError,
    UnreachableError,
    VornError,
)

__all__ = ["AuthenticationError", "ConfigurationError", "ReadOnlyError", "ReplyTimeoutError", "UnreachableError",
           "VornError"]
