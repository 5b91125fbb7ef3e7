import gettext as std_gettext
import importlib.machinery
import importlib.util
import os
import string
import sys
from pathlib import Path

import pytest

from talvery.utils import i18n

REPO = Path(__file__).resolve().parents[2]

# Every message template of the package that goes through gettext, exactly as
# the calling modules write it.
TEMPLATES = [
    "id_or_symbols {} does not exist",                                          # model.bar
    "No data for {}",                                                            # data.kestival
    "unsupported order_book_id type",                                            # api.lorvane
    "Cancel order fail: invalid order id",                                       # api.lorvane
    "in get_dividend, start_date {} is later than the previous test day {}",    # api.lorvane
    "[abandon] {} is no longer used.",                                           # core.pellmira, model.dolvenar
    "[abandon] {} is no longer valid.",                                          # model.trimbaud
]


def load_msgfmt():
    spec = importlib.util.spec_from_file_location("talvery_msgfmt", str(REPO / "tools" / "msgfmt.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def write_catalogue(folder, language, entries, domain="messages"):
    """Compile a catalogue of {msgid: msgstr} into folder/<language>/LC_MESSAGES."""
    messages = {"": "Content-Type: text/plain; charset=UTF-8\n"}
    messages.update(entries)
    path = Path(folder) / language / "LC_MESSAGES" / (domain + ".mo")
    load_msgfmt().write_mo(messages, str(path))
    return path


def placeholders(text):
    return [(field, spec, conv) for _, field, spec, conv in string.Formatter().parse(text) if field is not None]


def default_folder():
    return os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations")


@pytest.fixture(autouse=True)
def restore_translation():
    saved = i18n.localization.trans
    yield
    i18n.localization.trans = saved


@pytest.fixture
def identity():
    i18n.localization.trans = std_gettext.NullTranslations()


class TranslationSpy(object):
    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result if result is not None else std_gettext.NullTranslations()
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def spy(monkeypatch):
    s = TranslationSpy()
    monkeypatch.setattr(i18n, "translation", s)
    return s


# -- the module -------------------------------------------------------------------


def test_module_names_its_parts():
    assert i18n.Localization.__module__ == "talvery.utils.i18n"
    assert i18n.Localization.__qualname__ == "Localization"
    assert i18n.Localization.__mro__ == (i18n.Localization, object)
    assert isinstance(i18n.localization, i18n.Localization)


def test_import_installs_the_identity():
    # a fresh interpreter: no test has touched the translation yet
    import subprocess
    code = ("from talvery.utils import i18n; import gettext; "
            "t = i18n.localization.trans; "
            "assert type(t) is gettext.NullTranslations, t; "
            "assert i18n.gettext('abc') == 'abc'; "
            "assert i18n.gettext('[abandon] {} is no longer valid.') == '[abandon] {} is no longer valid.'; "
            "print('ok')")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


def test_localization_constructor():
    assert type(i18n.Localization().trans) is std_gettext.NullTranslations
    assert i18n.Localization().trans is not i18n.Localization().trans
    # identity test on None, not a truth test
    for falsy in (0, "", []):
        assert i18n.Localization(falsy).trans is falsy
        assert i18n.Localization(trans=falsy).trans is falsy
    with pytest.raises(TypeError):
        i18n.Localization(1, 2)


def test_localization_signatures():
    import inspect
    assert str(inspect.signature(i18n.Localization)) == "(trans=None)"
    assert str(inspect.signature(i18n.Localization.set_locale)) == "(self, locales, trans_dir=None)"


# -- gettext ------------------------------------------------------------------------


def test_gettext_reads_the_current_translation_at_every_call(monkeypatch, identity):
    class Upper(object):
        def gettext(self, message):
            return message.upper()

    assert i18n.gettext("No data for {}") == "No data for {}"
    i18n.localization.trans = Upper()
    assert i18n.gettext("abc {}") == "ABC {}"

    other = i18n.Localization(std_gettext.NullTranslations())
    monkeypatch.setattr(i18n, "localization", other)
    assert i18n.gettext("abc") == "abc"


def test_gettext_takes_exactly_one_positional_argument():
    with pytest.raises(TypeError):
        i18n.gettext()
    with pytest.raises(TypeError):
        i18n.gettext("a", "b")
    with pytest.raises(TypeError):
        i18n.gettext(message="a")


@pytest.mark.parametrize("message", [("a", "b"), (), ("only",)])
def test_gettext_hands_a_tuple_message_over_whole(message, identity):
    assert i18n.gettext(message) is message


def test_gettext_lets_errors_of_the_translation_through(identity):
    class Broken(object):
        def gettext(self, message):
            raise LookupError(message)

    i18n.localization.trans = Broken()
    with pytest.raises(LookupError, match="boom"):
        i18n.gettext("boom")


def test_gettext_passes_the_text_through_to_utf8(monkeypatch, identity):
    seen = []
    monkeypatch.setattr(i18n, "to_utf8", lambda s: seen.append(s) or "shimmed")
    assert i18n.gettext("abc") == "shimmed"
    assert seen == ["abc"]


# -- set_locale: which catalogue is asked for -------------------------------------------


@pytest.mark.parametrize("locales", [["en_US"], ["EN"], [None], ["en_CN"], ["zh_en"], ("en_gb", "zh_CN")])
def test_english_or_none_installs_identity_without_lookup(locales, spy, recording_logger):
    i18n.localization.trans = object()
    assert i18n.localization.set_locale(locales) is None
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    assert spy.calls == []
    assert recording_logger.calls == []


@pytest.mark.parametrize("locales", [["zh_CN"], ["ZH_cn"], ["cn"], ["zh_Hans_CN", "en_US"]])
def test_chinese_asks_for_zh_hans_cn_beside_the_module(locales, spy):
    assert i18n.localization.set_locale(locales) is None
    assert len(spy.calls) == 1
    args, kwargs = spy.calls[0]
    assert args == ()
    assert kwargs == {"domain": "messages", "localedir": default_folder(), "languages": ["zh_Hans_CN"]}
    assert kwargs["languages"] is not locales
    assert i18n.localization.trans is spy.result


def test_other_locales_are_passed_on_as_the_same_sequence(spy):
    locales = ["de_DE", "zh_CN"]
    i18n.localization.set_locale(locales, trans_dir="some/relative/dir")
    (_, kwargs), = spy.calls
    assert kwargs["languages"] is locales
    assert locales == ["de_DE", "zh_CN"]
    # a given folder is used as it stands, not made absolute
    assert kwargs["localedir"] == "some/relative/dir"


def test_keyword_arguments(spy):
    i18n.localization.set_locale(locales=["zh_CN"], trans_dir="x")
    assert spy.calls[0][1]["localedir"] == "x"


# -- set_locale with real catalogues ------------------------------------------------------


def test_chinese_catalogue_translates_every_template(identity):
    i18n.localization.set_locale(["zh_CN"])
    assert isinstance(i18n.localization.trans, std_gettext.GNUTranslations)
    for template in TEMPLATES:
        translated = i18n.gettext(template)
        assert translated != template
        assert any("\u4e00" <= ch <= "\u9fff" for ch in translated), translated
        assert placeholders(translated) == placeholders(template), (template, translated)
        args = ["v%d" % i for i in range(len(placeholders(template)))]
        filled = translated.format(*args)
        assert all(a in filled for a in args)
    # a message the catalogue lacks comes back as it is
    assert i18n.gettext("not in any catalogue {}") == "not in any catalogue {}"


def test_chinese_catalogue_wording_of_deprecations(identity):
    i18n.localization.set_locale(["zh_CN"])
    text = i18n.gettext("[abandon] {} is no longer valid.").format("position.total_orders")
    assert text == "[已弃用] position.total_orders 已不再有效。"


def test_catalogue_source_has_exactly_the_templates():
    msgfmt = load_msgfmt()
    po = REPO / "src" / "utils" / "translations" / "zh_Hans_CN" / "LC_MESSAGES" / "messages.po"
    entries = msgfmt.parse_po(po.read_text(encoding="utf-8"))
    assert "charset=UTF-8" in entries.pop("")
    assert sorted(entries) == sorted(TEMPLATES)


def test_custom_folder_is_read(tmp_path, identity):
    write_catalogue(tmp_path, "fr_FR", {"No data for {}": "Pas de données pour {}"})
    write_catalogue(tmp_path, "zh_Hans_CN", {"No data for {}": "{} 没有数据"})

    i18n.localization.set_locale(["fr_FR"], trans_dir=str(tmp_path))
    assert i18n.gettext("No data for {}").format("RB1710") == "Pas de données pour RB1710"

    i18n.localization.set_locale(["zh_cn"], trans_dir=str(tmp_path))
    assert i18n.gettext("No data for {}") == "{} 没有数据"

    # a language list is searched in its order
    i18n.localization.set_locale(["de_DE", "fr_FR"], trans_dir=str(tmp_path))
    assert i18n.gettext("No data for {}") == "Pas de données pour {}"


def test_identity_again_after_a_catalogue(identity):
    i18n.localization.set_locale(["zh_CN"])
    assert i18n.gettext("No data for {}") != "No data for {}"
    i18n.localization.set_locale(["en_US"])
    assert i18n.gettext("No data for {}") == "No data for {}"


# -- set_locale failures ---------------------------------------------------------------


def test_missing_folder_logs_one_debug_record_and_installs_identity(tmp_path, recording_logger, identity):
    i18n.localization.set_locale(["zh_CN"])
    assert i18n.gettext("No data for {}") != "No data for {}"

    assert i18n.localization.set_locale(["zh_CN"], trans_dir=str(tmp_path / "missing")) is None
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    assert i18n.gettext("No data for {}") == "No data for {}"
    (call,) = recording_logger.calls
    assert (call.logger, call.level) == ("system_log", "debug")
    assert isinstance(call.message, FileNotFoundError)
    assert call.args == () and call.kwargs == {}


def test_language_without_catalogue_falls_back_to_identity(recording_logger, identity):
    i18n.localization.set_locale(["zh_CN"])
    i18n.localization.set_locale(["xx_YY"])
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    assert len(recording_logger.of("system_log", "debug")) == 1


def test_malformed_catalogue_falls_back_to_identity(tmp_path, recording_logger, identity):
    bad = tmp_path / "zh_Hans_CN" / "LC_MESSAGES" / "messages.mo"
    bad.parent.mkdir(parents=True)
    bad.write_bytes(b"\x00not a catalogue at all")
    i18n.localization.set_locale(["zh_CN"], trans_dir=str(tmp_path))
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    (call,) = recording_logger.calls
    assert isinstance(call.message, Exception)


def test_debug_record_is_written_while_the_error_is_handled(monkeypatch, identity):
    error = ValueError("catalogue exploded")
    monkeypatch.setattr(i18n, "translation", TranslationSpy(error=error))
    seen = []

    class Log(object):
        def debug(self, message):
            seen.append((message, sys.exc_info()[1]))

    monkeypatch.setattr(i18n, "system_log", Log())
    i18n.localization.set_locale(["zh_CN"])
    assert seen == [(error, error)]
    assert error.__traceback__ is not None
    assert sys.exc_info() == (None, None, None)
    assert type(i18n.localization.trans) is std_gettext.NullTranslations


def test_debug_record_follows_a_replaced_logger_module_attribute(monkeypatch, identity):
    from talvery.utils import logger
    seen = []

    class Log(object):
        def debug(self, message):
            seen.append(message)

    monkeypatch.setattr(logger, "system_log", Log())
    monkeypatch.setattr(i18n, "translation", TranslationSpy(error=OSError("x")))
    i18n.localization.set_locale(["zh_CN"])
    assert [type(m) for m in seen] == [OSError]


@pytest.mark.parametrize("locales, error", [([], IndexError), ((), IndexError), ([5], AttributeError),
                                            (None, TypeError)])
def test_bad_locales_raise_and_keep_the_translation(locales, error, spy, recording_logger):
    current = i18n.localization.trans
    with pytest.raises(error):
        i18n.localization.set_locale(locales)
    assert i18n.localization.trans is current
    assert spy.calls == [] and recording_logger.calls == []


def test_interrupts_are_not_caught(monkeypatch, recording_logger):
    current = i18n.localization.trans
    monkeypatch.setattr(i18n, "translation", TranslationSpy(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        i18n.localization.set_locale(["zh_CN"])
    assert i18n.localization.trans is current
    assert recording_logger.calls == []


# -- the catalogue compiler ------------------------------------------------------------------


def test_msgfmt_leaves_out_fuzzy_and_untranslated_entries_only():
    po = "\n".join([
        'msgid ""',
        'msgstr "Content-Type: text/plain; charset=UTF-8\\n"',
        '',
        'msgid "kept before fuzzy"',
        'msgstr "A"',
        '#, fuzzy',
        'msgid "fuzzy one"',
        'msgstr "B"',
        '',
        '#, python-format',
        'msgid "multi"',
        'msgstr ""',
        '"line one "',
        '"line two"',
        'msgid "untranslated"',
        'msgstr ""',
        'msgctxt "menu"',
        'msgid "Open"',
        'msgstr "打开"',
        'msgid "one file"',
        'msgid_plural "{} files"',
        'msgstr[0] "{} 个文件"',
    ])
    assert load_msgfmt().parse_po(po) == {
        "": "Content-Type: text/plain; charset=UTF-8\n",
        "kept before fuzzy": "A",
        "multi": "line one line two",
        "menu\x04Open": "打开",
        "one file\x00{} files": "{} 个文件",
    }


def test_msgfmt_output_is_read_by_the_standard_library(tmp_path):
    path = write_catalogue(tmp_path, "zh_Hans_CN", {"a {}": "甲 {}", "menu\x04Open": "打开"})
    with open(str(path), "rb") as f:
        t = std_gettext.GNUTranslations(f)
    assert t.gettext("a {}") == "甲 {}"
    assert t.pgettext("menu", "Open") == "打开"
