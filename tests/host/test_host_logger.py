import pytest

from talvery.utils.logger import system_log, user_log, user_system_log


class Unprintable(object):
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__


@pytest.mark.parametrize("args, text", [
    (("plain",), "plain"),
    (("keeps {} braces",), "keeps {} braces"),
    (("restore context.{} {}", "x", int), "restore context.x <class 'int'>"),
    (("core object state for {} ignored".format("k"),), "core object state for k ignored"),
    ((ValueError("bad value"),), "bad value"),
])
def test_fill_rules(recording_logger, args, text):
    system_log.debug(*args)
    assert recording_logger.texts() == [text]


def test_calls_are_recorded_per_logger_and_level(recording_logger):
    user_system_log.warn("context.{} can not pickle", "a")
    system_log.warning("w")
    system_log.error("e {}", 1)
    user_log.info("i")
    try:
        raise KeyError("k")
    except KeyError as e:
        system_log.exception(e)
    assert recording_logger.texts("user_system_log", "warning") == ["context.a can not pickle"]
    assert recording_logger.texts("system_log") == ["w", "e 1", "'k'"]
    assert [c.level for c in recording_logger.of("system_log")] == ["warning", "error", "exception"]
    call = recording_logger.of("user_system_log")[0]
    assert call.message == "context.{} can not pickle" and call.args == ("a",)
    assert recording_logger.texts("user_log") == ["i"]


@pytest.mark.parametrize("args", [
    ("{} and {}", 1),               # too few arguments
    ("{0:d}", "text"),             # bad format spec
    ("{",  1),                     # broken template
    (Unprintable(),),
    ("{}", Unprintable()),
    (None,),
])
def test_never_raises(recording_logger, args):
    for log in (user_log, user_system_log, system_log):
        for method in ("debug", "info", "warn", "warning", "error", "exception"):
            getattr(log, method)(*args)
    assert len(recording_logger.calls) == 18
    assert all(isinstance(c.text, str) for c in recording_logger.calls)


def test_recording_stops_after_the_block():
    from talvery.utils import logger
    with logger.record() as calls:
        system_log.warn("in")
    system_log.warn("out")
    assert [c.text for c in calls] == ["in"]


def test_basic_config_shows_records_on_a_stream():
    import io
    import logging
    from talvery.utils import logger
    stream = io.StringIO()
    root = logger.basic_config(logging.DEBUG, stream)
    try:
        logger.basic_config(logging.INFO, stream)       # no second handler
        user_log.info("bought {}", "000001.XSHE")
        user_log.debug("hidden")
        assert stream.getvalue().count("bought 000001.XSHE") == 1
        assert "hidden" not in stream.getvalue()
    finally:
        for h in [h for h in root.handlers if getattr(h, "_talvery_console", False)]:
            root.removeHandler(h)
        root.setLevel(logging.NOTSET)
