"""Rate limits in Django: the middleware, configured by the VORN setting,
with an app-wide limit per API key whose size depends on the key's tier, and
the decorator on one view (sync) and another (async) for per-view limits. A
whole project in one file.

    VORN_URL=redis://127.0.0.1:6379/0 gunicorn -w 4 django_app:application
    python examples/django_app.py       # under gunicorn, on a private redis-server, a few requests
"""

from __future__ import annotations

import os
import sys

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpRequest, JsonResponse
from django.urls import path

import vorn
import vorn.django
from vorn.decorator import rate_limited

if __name__ == "__main__":
    # Run as a script: serve this very file under a real server on a private
    # redis-server, and try it (the app itself is made on import, below).
    from serving import try_out

    try_out("gunicorn", "django_app:application")
    sys.exit()


TIERS = {"pro": vorn.FixedWindow(100, 3600, name="pro"), "free": vorn.FixedWindow(10, 3600, name="free")}
SEARCHES = vorn.FixedWindow(100, 3600, name="searches")


def api_key(request: HttpRequest) -> str | None:
    return request.headers.get("X-API-Key")


def tier_limits(request: HttpRequest) -> vorn.Limit:
    """The key's tier, read per request (here its prefix; in a real app, a lookup)."""
    return TIERS["pro"] if (api_key(request) or "").startswith("pro-") else TIERS["free"]


if not settings.configured:
    settings.configure(
        ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], SECRET_KEY="an example's", DEBUG=False,
        INSTALLED_APPS=[], DATABASES={},
        MIDDLEWARE=["vorn.django.RateLimitMiddleware"],
        VORN={
            "URL": os.environ.get("VORN_URL", "redis://127.0.0.1:6379/0"),
            "NAMESPACE": "django-example",
            "FAIL_OPEN": os.environ.get("VORN_FAIL_OPEN") == "1",
            "LIMITS": tier_limits,
            "KEY": api_key,
            "EXEMPT_PATHS": ["/search", "/health"],
            "EXEMPT_STATUSES": [404],
        },
    )
    django.setup()


def home(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"hello": "world"})


@rate_limited(vorn.django.limiter(), SEARCHES, key=api_key)
def search(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"results": request.GET.get("q", "")})


@rate_limited(vorn.django.limiter(), vorn.FixedWindow(1000, 3600), key=api_key)
async def async_view(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"ran": "async"})


def health(request: HttpRequest) -> JsonResponse:
    return JsonResponse({"ok": True})


urlpatterns = [path("", home), path("search", search), path("async", async_view), path("health", health)]

application = get_wsgi_application()
