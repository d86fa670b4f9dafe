// Vectorised forms that read the user's text as a regular expression:
// REPLACE2, SUBSTITUTE2, CONTAINS and COUNTT.
//
// The pattern is compiled with `re` (its syntax, errors and meaning) and
// matched through kvr::rx, so one evaluation of a formula over a column
// spends at most a bounded time in matching; past that it raises
// TimeoutError naming the formula. The element results are assembled by the
// column's own text-array machinery, exactly as the pandas text accessor
// does, so values, missing entries, dtype and index are those of pandas.
#include "text_forms.hpp"

#include <kvr/bounded_regex.hpp>

#include <memory>

namespace sw2::text {
namespace {

using nb::handle;
using nb::object;

enum class RxKind { Contains, Count, Replace };

struct RxRun {
    RxRun(handle compiled, const char *formula) : matcher(compiled, formula) {}
    kvr::rx::Matcher matcher;
    object repl;   // Replace: the template as the matcher takes it
    object count;  // Replace: the count for sub()
};

object run_one(const RxRun &run, RxKind kind, handle x) {
    if (kind == RxKind::Contains) return nb::borrow(run.matcher.search(x).is_none() ? Py_False : Py_True);
    if (kind == RxKind::Count) {
        object r = run.matcher.findall(x);
        Py_ssize_t n = kvr::checked(PyObject_Length(r.ptr()));
        return kvr::take(PyLong_FromSsize_t(n));
    }
    return run.matcher.sub(run.repl, x, run.count);
}

using kvr::rx::forbid_bytes;
using kvr::rx::mappable_array;

object element_function(std::shared_ptr<RxRun> run, RxKind kind) {
    return nb::cpp_function([run, kind](handle x) -> object { return run_one(*run, kind, x); });
}

object str_contains(handle engine, handle row_count, handle col, handle pat) {
    object c = get_column(get_pdx(engine), row_count, "string", col);
    object acc = kvr::take(PyObject_GetAttr(c.ptr(), KVR_S("str").ptr()));
    forbid_bytes(acc, "contains");
    static kvr::Lazy re_compile("re", "compile");
    object compiled = re_compile(pat);
    object groups = kvr::take(PyObject_GetAttr(compiled.ptr(), KVR_S("groups").ptr()));
    if (kvr::truthy(groups)) {
        static kvr::Lazy warn("warnings", "warn");
        warn("This pattern is interpreted as a regular expression, and has match groups. "
             "To actually get the groups, use str.extract.",
             nb::handle(PyExc_UserWarning));
    }
    object arr = mappable_array(acc);
    if (!arr.is_valid()) return SW2_ATTR_CALL(acc, "contains", pat.ptr());
    auto run = std::make_shared<RxRun>(compiled, "CONTAINS");
    static kvr::Lazy np_bool(+[]() { return kvr::import("numpy").attr("dtype")("bool"); });
    object result = arr.attr("_str_map")(element_function(run, RxKind::Contains), nb::none(), np_bool.get());
    return acc.attr("_wrap_result")(result, nb::arg("fill_value") = nb::none(), nb::arg("returns_string") = false);
}

object countt(handle engine, handle row_count, handle col, handle pat) {
    object c = get_column(get_pdx(engine), row_count, "string", col);
    object acc = kvr::take(PyObject_GetAttr(c.ptr(), KVR_S("str").ptr()));
    forbid_bytes(acc, "count");
    static kvr::Lazy re_compile("re", "compile");
    object compiled = re_compile(pat);
    object arr = mappable_array(acc);
    if (!arr.is_valid()) return SW2_ATTR_CALL(acc, "count", pat.ptr());
    auto run = std::make_shared<RxRun>(compiled, "COUNTT");
    object result = arr.attr("_str_map")(element_function(run, RxKind::Count), nb::arg("dtype") = "int64");
    return acc.attr("_wrap_result")(result, nb::arg("returns_string") = false);
}

// REPLACE2 (and SUBSTITUTE2 through it): every match when max_count is None
// or negative, none for 0, else the first max_count, as the row-wise form.
object replace2(const char *formula, handle engine, handle row_count, handle col, handle old, handle nw,
                handle max_count) {
    object c = get_column(get_pdx(engine), row_count, "string", col);
    object acc = kvr::take(PyObject_GetAttr(c.ptr(), KVR_S("str").ptr()));
    forbid_bytes(acc, "replace");
    if (!PyUnicode_Check(nw.ptr()) && !PyCallable_Check(nw.ptr()))
        kvr::raise(PyExc_TypeError, "repl must be a string or callable");
    static kvr::Lazy re_compile("re", "compile");
    object compiled = re_compile(old);
    // The template is checked by `re` (its errors and wording), even when
    // nothing matches.
    if (PyUnicode_Check(nw.ptr())) SW2_ATTR_CALL(compiled, "sub", nw.ptr(), KVR_S("").ptr());
    object count = pyint(0);  // every match
    bool none = false;
    if (!max_count.is_none()) {
        object idx = kvr::take(PyNumber_Index(max_count.ptr()));
        int neg = kvr::checked(PyObject_RichCompareBool(idx.ptr(), count.ptr(), Py_LT));
        int zero = kvr::checked(PyObject_RichCompareBool(idx.ptr(), count.ptr(), Py_EQ));
        if (zero) none = true;
        else if (!neg) count = idx;
    }
    object arr = mappable_array(acc);
    if (!arr.is_valid()) {
        if (none) return SW2_ATTR_CALL(acc, "slice");
        // The accessor's own count: -1 is every match (0 would be none on
        // Arrow-backed texts).
        object n = count.equal(pyint(0)) ? pyint(-1) : count;
        return acc.attr("replace")(old, nw, nb::arg("n") = n, nb::arg("regex") = true);
    }
    auto run = std::make_shared<RxRun>(compiled, formula);
    run->repl = run->matcher.replacement(nw);
    run->count = count;
    object fn = none ? object(nb::cpp_function([](handle x) -> object { return nb::borrow(x); }))
                     : element_function(run, RxKind::Replace);
    object result = arr.attr("_str_map")(fn, nb::arg("dtype") = nb::borrow((PyObject *)&PyUnicode_Type));
    return acc.attr("_wrap_result")(result);
}

}  // namespace

void add_text_regex_forms(Formulas &f) {
    f.def("kvr_replace2_fast", "(engine, row_count, col, old: str, new: str, max_count=None)",
          [](handle engine, handle row_count, handle col, handle old, handle nw, handle max_count) {
              return replace2("REPLACE2 or SUBSTITUTE2", engine, row_count, col, old, nw, max_count);
          });
    f.def("kvr_substitute2_fast", "(engine, row_count, t, old, new)",
          [](handle engine, handle row_count, handle t, handle old, handle nw) {
              // A plain delegation, looked up on the class at call time.
              object fn = kvr::take(PyObject_GetAttr(shapewright_class().ptr(), KVR_S("kvr_replace2_fast").ptr()));
              return fn(engine, row_count, t, old, nw);
          });
    f.def("kvr_contains_fast", "(engine, row_count, col, pat)",
          [](handle engine, handle row_count, handle col, handle pat) { return str_contains(engine, row_count, col, pat); });
    f.def("kvr_countt_fast", "(engine, row_count, col, counts)",
          [](handle engine, handle row_count, handle col, handle counts) { return countt(engine, row_count, col, counts); });
}

}  // namespace sw2::text
