"""The "vorn" logger: its file, its layout, the console, and its replacement."""

import re
import subprocess
import sys

import pytest

from support.servers import LOG_LINE, LogFile


def test_records_use_the_default_layout(redis, client, log):
    client(redis.port, pool_size=1).ping()
    lines = log.path.read_text().splitlines()
    assert [LOG_LINE.match(line).group(2, 3) for line in lines] == [
        ("info", f"Vorn logging initialized. Writing to {log.path}"),
        ("debug", "Executing PING command"),
    ]


@pytest.mark.parametrize("console", [False, None, 0])
def test_no_console_output_unless_asked(redis, client, log, capfd, console):
    client(redis.port, pool_size=2, enable_console_logging=console).ping()
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert not any("Initializing RedisClient" in message for _, message in log.records())


@pytest.mark.parametrize("console", [True, 1])
def test_console_output_when_asked(redis, client, log, capfd, console):
    client(redis.port, pool_size=2, enable_console_logging=console).ping()
    out, _ = capfd.readouterr()
    expected = [
        ("info", f"Vorn logging initialized. Writing to console and {log.path}"),
        ("debug", "Initializing RedisClient with pool_size=2"),
        ("debug", "Executing PING command"),
    ]
    assert log.records() == expected
    plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
    assert [LOG_LINE.match(line).group(2, 3) for line in plain.splitlines()] == expected


def test_a_second_client_takes_over_the_logger(redis, client, tmp_path, capfd):
    first_log, second_log = LogFile(tmp_path / "first.log"), LogFile(tmp_path / "second.log")
    first = client(redis.port, pool_size=1, log_file=str(first_log.path), enable_console_logging=True)
    second = client(redis.port, pool_size=1, log_file=str(second_log.path))
    capfd.readouterr()
    first.ping()
    second.ping()
    assert capfd.readouterr().out == ""
    assert [message for _, message in first_log.records()][-1] == "Initializing RedisClient with pool_size=1"
    assert second_log.after_setup() == [("debug", "Executing PING command")] * 2


def test_the_same_log_file_is_appended_to(redis, client, log):
    client(redis.port, pool_size=1).ping()
    client(redis.port, pool_size=1)
    assert [message for _, message in log.records()] == [
        f"Vorn logging initialized. Writing to {log.path}",
        "Executing PING command",
        f"Vorn logging initialized. Writing to {log.path}",
    ]


def test_an_unwritable_log_file_is_reported_and_not_fatal(redis, client, tmp_path, capfd):
    good = client(redis.port, pool_size=1)
    # A folder cannot be opened as a log file.
    redis_client = client(redis.port, pool_size=1, log_file=str(tmp_path))
    _, err = capfd.readouterr()
    assert re.fullmatch(r"Log init failed: .+\n", err)
    # No logger is installed now: records are dropped, calls go on.
    assert redis_client.ping() == "PONG"
    assert good.ping() == "PONG"
    assert capfd.readouterr() == ("", "")


def test_without_any_logger_of_its_own_the_librarys_default_logger_speaks(fake_redis, tmp_path):
    # In a fresh process whose first set-up fails, spdlog's built-in logger
    # (standard output, info level) stays in force: warnings show, debug does not.
    server = fake_redis(rules={"PING": ["CLOSE"]})
    program = (f"import _vorn_core\n"
               f"c = _vorn_core.RedisClient('127.0.0.1', {server.port}, 1, 200, {str(tmp_path)!r})\n"
               f"try:\n    c.ping()\nexcept RuntimeError as error:\n    print('raised', error)\n")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert result.stderr.startswith("Log init failed: ")
    lines = result.stdout.splitlines()
    assert [line.split("] ", 2)[-1] for line in lines[:-1]] == [
        "Attempt 1/3 failed: Redis command failed (Network error?). Retrying in 50ms...",
        "Attempt 2/3 failed: Redis command failed (Network error?). Retrying in 100ms...",
        "All 3 attempts failed. Final error: Redis command failed (Network error?)",
    ]
    assert lines[-1] == "raised Redis command failed (Network error?)"
