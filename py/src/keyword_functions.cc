// Keyword functions of wisp_ctx._core: score_line, content_has_error_indicators and
// keyword_registry_snapshot, and the process-wide default keyword detector behind the first
// two.
//
// All three keep the interpreter lock: score_line and content_has_error_indicators are called
// per line in tight Python loops, where one matcher scan costs less than releasing and
// re-acquiring the lock.
#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classes.h"
#include "frame.h"
#include "signals/keyword_detector.h"
#include "util/failure.h"

namespace wisp::py {
namespace {

// Built on first use, behind the one-time initialisation of a function-local static (a
// thread arriving meanwhile waits); a failed build leaves it unbuilt for the next call.
const KeywordDetector& default_keyword_detector() {
  // Every call of score_line and content_has_error_indicators shares this one detector, built from
  // the default registry; later calls return the same reference without rebuilding.
  static const KeywordDetector detector = build_keyword_detector(default_keyword_registry());
  return detector;
}

// Matches the four names byte for byte, so "Text" or "LOG" give nullopt just as an unknown name
// does.
std::optional<ScoreContext> context_named(std::string_view name) {
  if (name == "text") return ScoreContext::kText;
  if (name == "search") return ScoreContext::kSearch;
  if (name == "diff") return ScoreContext::kDiff;
  if (name == "log") return ScoreContext::kLog;
  return std::nullopt;
}

// kNone maps to nullptr, which score_line turns into Python None. Every other value returns a
// string literal that needs no freeing.
const char* category_name(KeywordCategory category) {
  switch (category) {
    case KeywordCategory::kError:
      return "error";
    case KeywordCategory::kWarning:
      return "warning";
    case KeywordCategory::kImportance:
      return "importance";
    case KeywordCategory::kSecurity:
      return "security";
    case KeywordCategory::kMarkdown:
      return "markdown";
    case KeywordCategory::kNone:
      break;
  }
  return nullptr;
}

PyObject* score_line_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"line", "context"};
    // An empty owner makes binding errors read "score_line() ...". Only line is required.
    const Signature sig{"", "score_line", kNames, 1};
    PyObject* slots[2];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view line;
    // The caller's context replaces this default when given, so an omitted context scores as
    // "text".
    std::string_view context_text = "text";
    if (!convert_arg(slots[0], "line", &line) || !convert_arg(slots[1], "context", &context_text)) {
      return nullptr;
    }
    std::optional<ScoreContext> context = context_named(context_text);
    // An unrecognised context returns None without touching the detector.
    if (!context) Py_RETURN_NONE;
    auto score =
        call_contained([&] { return default_keyword_detector().score_line(line, *context); });
    // An empty result means the scan failed, so nullptr is returned.
    if (!score) return nullptr;
    PyObject* category;
    // Both branches leave category holding one owned reference, a new str or a new reference to
    // None, so the single Py_DECREF below fits either.
    if (const char* name = category_name(score->category)) {
      category = to_py(name);
      if (!category) return nullptr;
    } else {
      category = Py_NewRef(Py_None);
    }
    // The 32-bit values widen exactly: 0.95f reads 0.949999988079071.
    PyObject* priority = to_py(static_cast<double>(score->priority));
    // Each conversion runs only if the one before it succeeded. After any failure the later
    // pointers stay nullptr and the tuple is nullptr as well.
    PyObject* confidence = priority ? to_py(static_cast<double>(score->confidence)) : nullptr;
    PyObject* tuple = confidence ? PyTuple_Pack(3, category, priority, confidence) : nullptr;
    // PyTuple_Pack holds its own references, so all three locals are dropped afterwards.
    // Py_XDECREF covers the ones left null by an earlier failure.
    Py_DECREF(category);
    Py_XDECREF(priority);
    Py_XDECREF(confidence);
    return tuple;
  });
}

PyObject* content_has_error_indicators_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"text"};
    // One required parameter, so a call with no argument gets "missing 1 required positional
    // argument: 'text'".
    const Signature sig{"", "content_has_error_indicators", kNames, 1};
    PyObject* slots[1];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view text;
    if (!convert_arg(slots[0], "text", &text)) return nullptr;
    auto found =
        call_contained([&] { return default_keyword_detector().has_error_indicators(text); });
    if (!found) return nullptr;
    // The detector's bool is converted with to_py.
    return to_py(*found);
  });
}

PyObject* keyword_registry_snapshot_fn(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    // A fresh registry, not the default detector's: the snapshot never builds a matcher.
    const std::map<std::string, std::vector<std::string>> snapshot =
        registry_snapshot(default_keyword_registry());
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    // The dict is filled in map order, so its keys come out in ascending byte order of the names.
    for (const auto& [name, words] : snapshot) {  // ascending byte order of the names
      PyObject* list = to_py(words);
      // Releasing the partly filled dict before returning nullptr leaves no new object behind.
      if (!list) {
        Py_DECREF(dict);
        return nullptr;
      }
      // PyDict_SetItemString takes its own reference to the list, so the local one is released
      // right after the store whether it succeeded or not.
      int stored = PyDict_SetItemString(dict, name.c_str(), list);
      Py_DECREF(list);
      // The Python error from the store is cleared and replaced by the fail() message.
      if (stored < 0) {
        Py_DECREF(dict);
        PyErr_Clear();
        fail("could not store a keyword group into the snapshot dict");
      }
    }
    return dict;
  });
}

}  // namespace

// fastcall adapts score_line_fn to the vector calling convention that METH_FASTCALL |
// METH_KEYWORDS selects.
PyMethodDef g_score_line_def = {
    "score_line", fastcall(score_line_fn), METH_FASTCALL | METH_KEYWORDS,
    "score_line(line, context=\"text\")\n--\n\n"
    "Score a line against the default Wisp keyword detector.\n\n"
    "Returns (category, priority, confidence) for the known contexts \"text\", \"search\", "
    "\"diff\" and \"log\": category is \"error\", \"warning\", \"importance\", \"security\", "
    "\"markdown\" or None, and the two numbers are the detector's 32-bit values widened to "
    "float. Any other context returns None, which the Python shim turns into ValueError. "
    "The interpreter lock stays held: the function is called per line in tight loops, where "
    "one matcher scan costs less than releasing and re-acquiring the lock."};

PyMethodDef g_content_has_error_indicators_def = {
    "content_has_error_indicators", fastcall(content_has_error_indicators_fn),
    METH_FASTCALL | METH_KEYWORDS,
    "content_has_error_indicators(text)\n--\n\n"
    "Lax substring check for any error indicator (error, fail, exception, traceback, fatal, "
    "panic, crash) anywhere in the text, ASCII case-insensitively and inside longer words "
    "too; mirrors the Python package's function of the same name. The interpreter lock "
    "stays held, for the same reason as score_line: one scan costs less than releasing "
    "and re-acquiring the lock."};

PyMethodDef g_keyword_registry_snapshot_def = {
    "keyword_registry_snapshot", keyword_registry_snapshot_fn, METH_NOARGS,
    "keyword_registry_snapshot()\n--\n\n"
    "The default keyword sets as a dict of group name to list of words, so that the Python "
    "shim can rebuild its legacy regular-expression patterns without declaring the keyword "
    "data a second time. Every call returns new objects."};

}  // namespace wisp::py
