"""A trivial Django view with no limiter, with vorn's middleware, or with
django-ratelimit (VARIANT=none|vorn|peer), against the Redis at REDIS_URL.
The limit is never reached: what is measured is what a check costs."""

from __future__ import annotations

import os

import django
from django.conf import settings
from django.core.wsgi import get_wsgi_application
from django.http import HttpResponse
from django.urls import path

import vorn

VARIANT = os.environ.get("VARIANT", "none")
REDIS_URL = os.environ.get("REDIS_URL", "redis://127.0.0.1:6379/0")
RATE = 1_000_000  # an hour: never reached in a run

settings.configure(
    ROOT_URLCONF=__name__, ALLOWED_HOSTS=["*"], SECRET_KEY="a benchmark's", DEBUG=False, INSTALLED_APPS=[],
    DATABASES={}, MIDDLEWARE=["vorn.django.RateLimitMiddleware"] if VARIANT == "vorn" else [],
    VORN={"URL": REDIS_URL, "LIMITS": [vorn.FixedWindow(RATE, 3600)]},
    CACHES={"default": {"BACKEND": "django.core.cache.backends.redis.RedisCache", "LOCATION": REDIS_URL}},
)
django.setup()


def home(request):
    return HttpResponse("ok")


if VARIANT == "peer":
    from django_ratelimit.decorators import ratelimit

    home = ratelimit(key="ip", rate=f"{RATE}/h", block=True)(home)

urlpatterns = [path("", home)]
application = get_wsgi_application()
