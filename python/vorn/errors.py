"""What the vorn client raises. All are RuntimeErrors, so code written for
the _vorn_core engine (`except RuntimeError`) and the limiter's fail-open
policy treat them alike.

- VornError: any failed command (an error reply, a closed client).
- UnreachableError(VornError): no connection could be made or it broke
  (refused, reset, TLS handshake refused, connect timeout), or the circuit
  breaker is open after repeated such failures.
- ReplyTimeoutError(VornError): connected, but no reply within the timeout.
"""

from vorn._engine import ReplyTimeoutError, UnreachableError, VornError

__all__ = ["ReplyTimeoutError", "UnreachableError", "VornError"]
