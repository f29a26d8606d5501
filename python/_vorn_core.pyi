# Types of the native engine, for editors and type checkers. Texts may be
# str (sent as UTF-8), bytes or bytearray; a bare str is refused as `keys`.
# Integer arguments are signed 64-bit integers: int, bool or anything with
# __index__, never float.
from collections.abc import Collection, Generator
from typing import Any, SupportsIndex, TypeAlias, TypeVar

_T = TypeVar("_T")
_Text: TypeAlias = str | bytes | bytearray
# What the module reads as a list: a collection (list, tuple, set, range, dict
# views), a generator or a map object; a plain iterator, filter or zip is refused.
_Many: TypeAlias = Collection[_T] | Generator[_T, Any, Any] | map[_T]

class RedisClient:
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: SupportsIndex = 6379,
        pool_size: SupportsIndex = 5,
        timeout_ms: SupportsIndex = 200,
        log_file: str = "vorn_debug.log",
        enable_console_logging: bool = False,
    ) -> None: ...
    def ping(self) -> str: ...
    def load_script(self, script: _Text, /) -> str: ...
    def eval_sha(self, sha: _Text, keys: _Many[_Text], args: _Many[SupportsIndex], /) -> list[int]: ...
    def eval_script(
        self,
        script_sha: _Text,
        script_content: _Text,
        keys: _Many[_Text],
        args: _Many[SupportsIndex],
        key_prefix: _Text = "",
    ) -> list[int]: ...
