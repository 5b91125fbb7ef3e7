// Process-wide message translation. Message templates are translated with
// their "{}" placeholders at the moment a message is produced; until the host
// selects a language the translation is the identity.
//
// Catalogues are read by the standard library's gettext: domain "messages",
// in the folder "translations" beside this module unless the caller names
// another one. Names that a Python module would hold as globals
// (`localization`, `NullTranslations`, `translation`, `to_utf8`,
// `system_log`) are module attributes read at each call, so rebinding any of
// them takes effect at the next message.
#include <pybind11/pybind11.h>

#include "toolkit/boundary.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

const char* kModuleName = "talvery.utils.i18n";

using tv::module_global;
using tv::steal;

py::object new_null_translations(PyObject* module) { return module_global(module, "NullTranslations")(); }

// The debug logger: a rebinding of this module's `system_log` wins; otherwise
// the logger module's current one, imported on first need so that this module
// loads even before the loggers do.
py::object debug_logger(PyObject* module, const py::object& bound_at_import) {
  PyObject* current = PyDict_GetItemString(PyModule_GetDict(module), "system_log");
  if (current && (!bound_at_import || current != bound_at_import.ptr())) {
    return py::reinterpret_borrow<py::object>(current);
  }
  return tv::import_from("talvery.utils.logger", "system_log");
}

// Logs the failure of a catalogue set-up with the exception being handled,
// as an `except Exception as e:` block would see it.
void log_setup_failure(PyObject* module, const py::object& bound_at_import, const py::error_already_set& err) {
  py::object exc = tv::caught_exception(err);
  tv::HandledException handling(exc);
  debug_logger(module, bound_at_import).attr("debug")(exc);
}

// Localization.set_locale(locales, trans_dir=None).
void set_locale(PyObject* module, const py::object& bound_at_import, py::object self, py::object locales,
                py::object trans_dir) {
  // Outside the guarded part: an empty sequence or a first element without
  // lower() reaches the caller, and the current translation stays.
  py::object zero = py::int_(0);
  py::object first = steal(PyObject_GetItem(locales.ptr(), zero.ptr()));
  if (first.is_none()) {
    self.attr("trans") = new_null_translations(module);
    return;
  }
  py::str en("en"), cn("cn");
  py::object lowered = first.attr("lower")();
  int english = PySequence_Contains(lowered.ptr(), en.ptr());
  if (english < 0) throw py::error_already_set();
  if (english) {
    self.attr("trans") = new_null_translations(module);
    return;
  }
  lowered = first.attr("lower")();
  int chinese = PySequence_Contains(lowered.ptr(), cn.ptr());
  if (chinese < 0) throw py::error_already_set();
  py::object languages = locales;
  if (chinese) {
    py::list zh;
    zh.append(py::str("zh_Hans_CN"));
    languages = zh;
  }

  try {
    tv::rethrow_as_python([&] {
      py::object folder = trans_dir;
      if (folder.is_none()) {
        py::module_ path = py::module_::import("os.path");
        py::object file = module_global(module, "__file__");
        py::object here = path.attr("dirname")(path.attr("abspath")(file));
        folder = path.attr("join")(here, "translations");
      }
      py::object translation = module_global(module, "translation");
      self.attr("trans") =
          translation(py::arg("domain") = "messages", py::arg("localedir") = folder, py::arg("languages") = languages);
    });
  } catch (py::error_already_set& e) {
    // Interrupts and exit requests pass untouched.
    if (!e.matches(PyExc_Exception)) throw;
    log_setup_failure(module, bound_at_import, e);
    self.attr("trans") = new_null_translations(module);
  }
}

// gettext(message): translation through `localization.trans`, then to_utf8.
PyObject* gettext_impl(PyObject* module, PyObject* message) {
  return tv::call_guarded([&] {
    py::object localization = module_global(module, "localization");
    py::object trans = steal(PyObject_GetAttrString(localization.ptr(), "trans"));
    // One-argument call: a tuple message must not be spread into arguments.
    py::str name("gettext");
    py::object text = steal(PyObject_CallMethodOneArg(trans.ptr(), name.ptr(), message));
    py::object to_utf8 = module_global(module, "to_utf8");
    return steal(PyObject_CallOneArg(to_utf8.ptr(), text.ptr()));
  });
}

PyMethodDef kGettextDef = {"gettext", gettext_impl, METH_O,
                           "gettext($module, message, /)\n--\n\n"
                           "Translate a message template through the active translation; placeholders stay."};

}  // namespace

PYBIND11_MODULE(i18n, m) {
  m.doc() = "Process-wide message translation.";

  py::module_ std_gettext = py::module_::import("gettext");
  m.attr("NullTranslations") = std_gettext.attr("NullTranslations");
  m.attr("translation") = std_gettext.attr("translation");
  m.attr("to_utf8") = tv::import_from("talvery.utils.vintari", "to_utf8");

  // The loggers may not be importable yet while the package is assembled;
  // the debug record then imports them when it is needed.
  py::object bound_at_import;
  try {
    bound_at_import = tv::import_from("talvery.utils.logger", "system_log");
    m.attr("system_log") = bound_at_import;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  } catch (const py::import_error&) {
  }

  // Held strongly by the methods below: a Localization may outlive the
  // module's entry in sys.modules.
  py::object module_ref = m;

  tv::ClassBuilder localization_cls(kModuleName, "Localization", py::tuple());
  localization_cls.method("__init__", {"self", {"trans", py::none()}}, [module_ref](tv::Call& c) {
    // An identity test: a false-valued translations object is kept.
    c[0].attr("trans") =
        c[1].is_none() ? new_null_translations(module_ref.ptr()) : py::reinterpret_borrow<py::object>(c[1]);
  });
  localization_cls.method(
      "set_locale", {"self", "locales", {"trans_dir", py::none()}},
      [module_ref, bound_at_import](tv::Call& c) {
        set_locale(module_ref.ptr(), bound_at_import, py::reinterpret_borrow<py::object>(c[0]),
                   py::reinterpret_borrow<py::object>(c[1]), py::reinterpret_borrow<py::object>(c[2]));
      },
      "Select the translation of the first locale: the identity for None or any\n"
      "English locale, the \"zh_Hans_CN\" catalogue for any Chinese one, otherwise\n"
      "the catalogue of the given languages; the identity when none loads.");
  py::object Localization = localization_cls.build();
  m.attr("Localization") = Localization;

  m.attr("localization") = Localization();

  m.attr("gettext") = steal(PyCFunction_NewEx(&kGettextDef, m.ptr(), m.attr("__name__").ptr()));
}
