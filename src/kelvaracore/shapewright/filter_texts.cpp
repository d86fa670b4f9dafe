// The regular expression methods of text columns in a filter, matched under
// the same time limit as the formula library's (kvr/bounded_regex.hpp).
//
// A filter's query reads its columns through the names it is given: the
// filter gives each column as a `_FilterColumn`, a pandas Series whose text
// accessor is `_FilterTexts`. Its regular expression methods (contains,
// match, fullmatch, count, findall, replace, split, extract, extractall) do
// what pandas' own do, step for step, with each element matched through
// kvr::rx; every other method, and every column whose texts pandas keeps in
// Arrow (matched there by an engine that does not backtrack), is pandas' own.
// Series made from such a column stay of its class, so chained text methods
// are bounded too.
#include "common.hpp"

#include <kvr/bounded_regex.hpp>

#include <functional>
#include <memory>

namespace sw {

namespace {

using kvr::rx::Matcher;

// Methods are taken from this class and called with self passed in, so they run pandas' version
// and not the override that is making the call.
nb::object base_texts() { return kvr::import_attr("pandas.core.strings.accessor", "StringMethods"); }

// Fetches pandas' private helpers, so group names and result dtypes follow the installed pandas. A
// helper that is renamed there fails at the call that needs it.
nb::object pandas_attr(const char *name) { return kvr::import_attr("pandas.core.strings.accessor", name); }

// A pattern that is already compiled is accepted with flags of 0; with other flags re raises a
// ValueError.
nb::object re_compile(nb::handle pat, nb::handle flags) {
    static kvr::Lazy compile("re", "compile");
    return compile(pat, nb::arg("flags") = flags);
}

// flags | re.IGNORECASE when `case` is false.
nb::object with_case(nb::handle flags, nb::handle case_) {
    // None counts as false here, so a caller for which None means "not given" has to test for that
    // first, as replace does.
    if (truthy(case_)) return nb::borrow(flags);
    static kvr::Lazy ignorecase("re", "IGNORECASE");
    return kvr::take(PyNumber_Or(flags.ptr(), ignorecase.get().ptr()));
}

// The dtype object is made at the first call and shared by later ones.
nb::object np_bool() {
    static kvr::Lazy dtype(+[]() { return kvr::import("numpy").attr("dtype")("bool"); });
    return nb::borrow(*dtype);
}

using Element = std::function<nb::object(const Matcher &, nb::handle)>;

// Makes the Python callable that pandas' _str_map calls on each element. The lambda holds its own
// share of the matcher, which therefore lives as long as the callable does.
nb::object element_fn(std::shared_ptr<Matcher> m, Element f) {
    return nb::cpp_function([m, f](nb::handle x) -> nb::object { return f(*m, x); });
}

// The second argument labels the matcher with the text method it works for, such as
// "str.contains".
std::shared_ptr<Matcher> matcher(nb::handle compiled, const char *method) {
    return std::make_shared<Matcher>(compiled, std::string("str.") + method);
}

// The pandas method of the base accessor, for what needs no bound.
nb::object base_call(const char *method, nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::list all;
    all.append(self);
    for (nb::handle a : args) all.append(a);
    return kvr::take(PyObject_Call(base_texts().attr(method).ptr(), nb::tuple(all).ptr(), kwargs.ptr()));
}

// contains, match, fullmatch: a truth per element, missing elements `na`.
nb::object truth(nb::handle self, const char *method, nb::handle pat, nb::handle case_, nb::handle flags,
                 nb::handle na, nb::handle regex) {
    kvr::rx::forbid_bytes(self, method);
    std::string m = method;
    // The pattern is compiled here only to count its groups: "a(b)c" has one and warns, "a(?:b)c"
    // has none and does not.
    if (m == "contains" && truthy(regex) && truthy(re_compile(pat, nb::int_(0)).attr("groups"))) {
        static kvr::Lazy warn("warnings", "warn");
        warn("This pattern is interpreted as a regular expression, and has match groups. "
             "To actually get the groups, use str.extract.",
             nb::handle(PyExc_UserWarning));
    }
    // An invalid object means that the column is not to be mapped here and pandas' own method has
    // to take it. A plain-text contains goes the same way because it involves no pattern.
    nb::object arr = kvr::rx::mappable_array(self);
    bool plain = m == "contains" && !truthy(regex);
    if (!arr.is_valid() || plain) {
        nb::object base = base_texts().attr(method);
        // Only contains has a regex parameter, so the other two are called without it.
        if (m == "contains") return base(self, pat, case_, flags, na, regex);
        return base(self, pat, case_, flags, na);
    }
    // Compiling comes before the mapping, so a malformed pattern raises even when the column is
    // empty.
    auto rx = matcher(re_compile(pat, with_case(flags, case_)), method);
    Element f;
    // The three tests differ in where a match may lie. For the text "abc", the pattern "b"
    // succeeds with search but not with match, and "a" succeeds with match but not with fullmatch.
    if (m == "contains") f = [](const Matcher &r, nb::handle x) { return nb::bool_(!r.search(x).is_none()); };
    else if (m == "match") f = [](const Matcher &r, nb::handle x) { return nb::bool_(!r.match(x).is_none()); };
    else f = [](const Matcher &r, nb::handle x) { return nb::bool_(!r.fullmatch(x).is_none()); };
    // Missing elements never reach the function; they take the value na.
    nb::object result = arr.attr("_str_map")(element_fn(rx, f), na, np_bool());
    // The result holds truths and not texts, so pandas is told not to give it a text dtype.
    return self.attr("_wrap_result")(result, nb::arg("fill_value") = na, nb::arg("returns_string") = false);
}

// Counts the matches that findall lists, which do not overlap: "aa" occurs twice in "aaaa".
nb::object count(nb::handle self, nb::handle pat, nb::handle flags) {
    kvr::rx::forbid_bytes(self, "count");
    nb::object arr = kvr::rx::mappable_array(self);
    if (!arr.is_valid()) return base_texts().attr("count")(self, pat, flags);
    auto rx = matcher(re_compile(pat, flags), "count");
    nb::object result = arr.attr("_str_map")(element_fn(rx, [](const Matcher &r, nb::handle x) {
        return nb::int_(length(r.findall(x)));
    }), nb::arg("dtype") = "int64");
    return self.attr("_wrap_result")(result, nb::arg("returns_string") = false);
}

// Each element becomes a list, hence the object dtype. As in re, the list holds whole matches
// without groups, texts with one group and tuples with several.
nb::object findall(nb::handle self, nb::handle pat, nb::handle flags) {
    kvr::rx::forbid_bytes(self, "findall");
    nb::object arr = kvr::rx::mappable_array(self);
    if (!arr.is_valid()) return base_texts().attr("findall")(self, pat, flags);
    auto rx = matcher(re_compile(pat, flags), "findall");
    nb::object result = arr.attr("_str_map")(
        element_fn(rx, [](const Matcher &r, nb::handle x) { return r.findall(x); }), nb::arg("dtype") = "object");
    return self.attr("_wrap_result")(result, nb::arg("returns_string") = false);
}

// Tells a compiled pattern from pattern text, since the two follow different rules in replace and
// split.
bool is_re(nb::handle pat) {
    static kvr::Lazy Pattern("re", "Pattern");
    return is_instance(pat, *Pattern);
}

// Settles first whether a pattern is involved at all, then checks the arguments, compiles, and
// maps one substitution over the elements. Whatever needs no pattern is passed to pandas with its
// arguments untouched.
nb::object replace(nb::handle self, nb::handle pat, nb::handle repl, nb::handle n, nb::handle case_,
                   nb::handle flags, nb::handle regex) {
    kvr::rx::forbid_bytes(self, "replace");
    nb::object arr = kvr::rx::mappable_array(self);
    bool callable = PyCallable_Check(repl.ptr());
    // Flags or a callable bring in the pattern engine even with regex=False. The flags case then
    // works on an escaped pattern, while the callable case is turned down by the checks below.
    bool uses_re = truthy(regex) || truthy(flags) || callable;
    // A replacement that is neither text nor callable is left to pandas, which answers it in its
    // own way.
    if (!arr.is_valid() || !uses_re || !(PyUnicode_Check(repl.ptr()) || callable))
        return base_texts().attr("replace")(self, pat, repl, n, case_, flags, regex);
    // The accessor's own checks, in its order.
    bool compiled_pat = is_re(pat);
    // None is grouped with true in these checks, although on its own it does not count as a
    // request for a pattern above.
    if (regex.is_none() || truthy(regex)) {
        if (compiled_pat && (!case_.is_none() || truthy(flags)))
            kvr::raise(PyExc_ValueError, "case and flags cannot be set when pat is a compiled regex");
    } else if (compiled_pat) {
        kvr::raise(PyExc_ValueError, "Cannot use a compiled regex as replacement pattern with regex=False");
    } else if (callable) {
        kvr::raise(PyExc_ValueError, "Cannot use a callable replacement when regex=False");
    }
    nb::object use_flags = nb::borrow(flags);
    // Only False itself ignores case. The default None means that case was not given, and
    // with_case would take it for false.
    if (case_.ptr() == Py_False) use_flags = with_case(flags, case_);
    nb::object compiled;
    if (compiled_pat) {
        compiled = nb::borrow(pat);
    } else {
        nb::object p = nb::borrow(pat);
        // With regex=False the pattern has to match literally, so "a.b" is escaped and finds "a.b"
        // but not "axb".
        if (regex.ptr() == Py_False) p = kvr::import_attr("re", "escape")(pat);
        compiled = re_compile(p, use_flags);
    }
    nb::object count = nb::borrow(n);
    // pandas uses a negative n for "replace all", while re uses 0 for that, so -1 becomes 0 and a
    // positive limit such as 2 stays as it is.
    int ge = kvr::checked(PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_GE));
    if (!ge) count = nb::int_(0);
    auto rx = matcher(compiled, "replace");
    // The replacement is prepared once against the compiled pattern and then used for every
    // element.
    nb::object template_ = rx->replacement(repl);
    nb::object result = arr.attr("_str_map")(element_fn(rx, [template_, count](const Matcher &r, nb::handle x) {
        return r.sub(template_, x, count);
    }), nb::arg("dtype") = nb::handle((PyObject *)&PyUnicode_Type));
    return self.attr("_wrap_result")(result);
}

// With regex=None the length of the pattern decides. A single character is literal, so "." splits
// at dots, while a longer text such as ", +" is read as a regular expression.
nb::object split(nb::handle self, nb::handle pat, nb::handle n, nb::handle expand, nb::handle regex) {
    kvr::rx::forbid_bytes(self, "split");
    nb::object arr = kvr::rx::mappable_array(self);
    bool compiled_pat = is_re(pat);
    bool is_true = regex.ptr() == Py_True, is_false = regex.ptr() == Py_False;
    // The order of the tests matters: None and compiled patterns have no length, so both must be
    // settled before the length is asked for.
    bool uses_re = !pat.is_none() && (compiled_pat || is_true || (!is_false && length(pat) != 1));
    // A compiled pattern with regex=False is a contradiction, and pandas is left to raise its own
    // error for it.
    if (!arr.is_valid() || !uses_re || (is_false && compiled_pat))
        return base_texts().attr("split")(self, pat, nb::arg("n") = n, nb::arg("expand") = expand,
                                          nb::arg("regex") = regex);
    static kvr::Lazy compile("re", "compile");
    auto rx = matcher(compile(pat), "split");
    nb::object maxsplit = nb::borrow(n);
    // Here too re writes "no limit" as 0. With n=1 the text "a, b, c" split at ", " gives "a" and
    // "b, c".
    if (n.is_none() || eq(n, nb::int_(-1))) maxsplit = nb::int_(0);
    nb::object result = arr.attr("_str_map")(element_fn(rx, [maxsplit](const Matcher &r, nb::handle x) {
        return r.split(x, maxsplit);
    }), nb::arg("dtype") = nb::handle((PyObject *)&PyBaseObject_Type));
    nb::object data = self.attr("_data");
    // A categorical column passes on the dtype of its categories, because the pieces are new texts
    // and not members of the old categories. An object column stays object, and for other dtypes
    // None leaves the choice to pandas.
    nb::object dtype = nb::none();
    if (eq(data.attr("dtype"), S("category"))) dtype = data.attr("dtype").attr("categories").attr("dtype");
    else if (eq(data.attr("dtype"), nb::handle((PyObject *)&PyBaseObject_Type))) dtype = nb::borrow((PyObject *)&PyBaseObject_Type);
    // Unexpanded, each element is a list and not text, so returns_string follows expand.
    return self.attr("_wrap_result")(result, nb::arg("expand") = expand, nb::arg("returns_string") = expand,
                                     nb::arg("dtype") = dtype);
}

// The groups of the first match of each element (pandas' extract).
nb::object extract_rows(nb::handle arr, nb::handle compiled, const std::shared_ptr<Matcher> &rx, bool expand) {
    nb::object na = arr.attr("_str_na_value");
    // The caller comes here only with exactly one group, so the first group is the whole answer
    // and no rows need building.
    if (!expand) {
        return arr.attr("_str_map")(element_fn(rx, [na](const Matcher &r, nb::handle x) -> nb::object {
            nb::object m = r.search(x);
            if (m.is_none()) return na;
            return kvr::own(m.attr("groups")()[0]);
        }), nb::arg("convert") = false);
    }
    Py_ssize_t groups = nb::cast<Py_ssize_t>(compiled.attr("groups"));
    // This row stands for elements without a match. It is as wide as the pattern has groups, so
    // all rows fit the same columns.
    nb::list empty_row;
    for (Py_ssize_t i = 0; i < groups; ++i) empty_row.append(na);
    nb::list rows;
    for (nb::handle x : kvr::import("numpy").attr("asarray")(arr)) {
        // Missing values and other non-text elements still yield a row, which keeps the rows in
        // step with the index the caller puts on them.
        if (!PyUnicode_Check(x.ptr())) {
            rows.append(empty_row);
            continue;
        }
        nb::object m = rx->search(x);
        if (m.is_none()) {
            rows.append(empty_row);
            continue;
        }
        nb::list row;
        // A group that took no part in the match is None and becomes the missing value: "(a)?(b)"
        // on "b" gives a missing value and "b".
        for (nb::handle g : m.attr("groups")()) row.append(g.is_none() ? nb::handle(na) : g);
        rows.append(row);
    }
    return rows;
}

// Gives a frame with one column per group, or a single column when there is one group and expand
// is false. The argument checks come before any matching, so a bad call fails regardless of the
// data.
nb::object extract(nb::handle self, nb::handle pat, nb::handle flags, nb::handle expand) {
    kvr::rx::forbid_bytes(self, "extract");
    nb::object arr = kvr::rx::mappable_array(self);
    if (!arr.is_valid()) return base_texts().attr("extract")(self, pat, flags, expand);
    if (!PyBool_Check(expand.ptr())) kvr::raise(PyExc_ValueError, "expand must be True or False");
    nb::object compiled = re_compile(pat, flags);
    Py_ssize_t groups = nb::cast<Py_ssize_t>(compiled.attr("groups"));
    if (groups == 0) kvr::raise(PyExc_ValueError, "pattern contains no capture groups");
    nb::object obj = self.attr("_data");
    static kvr::Lazy Index("pandas", "Index");
    // An Index holds one value per element, so several groups need expand=True to become a frame.
    if (!truthy(expand) && groups > 1 && is_instance(obj, *Index))
        kvr::raise(PyExc_ValueError, "only one regex group is supported with Index");
    nb::object result_dtype = pandas_attr("_result_dtype")(obj);
    // Two or more groups make a frame even when expand is false.
    bool returns_df = groups > 1 || truthy(expand);
    auto rx = matcher(compiled, "extract");
    nb::object result, name = nb::none();
    nb::object DataFrame = kvr::import_attr("pandas", "DataFrame");
    if (returns_df) {
        // A named group gives its name and an unnamed one its position from 0, so
        // "(?P<y>\d+)-(\d+)" gives the columns y and 1.
        nb::object columns = pandas_attr("_get_group_names")(compiled);
        // An empty column still yields the right columns and dtype, just without rows.
        if (eq(obj.attr("array").attr("size"), nb::int_(0))) {
            result = DataFrame(nb::arg("columns") = columns, nb::arg("dtype") = result_dtype);
        } else {
            nb::object rows = extract_rows(arr, compiled, rx, true);
            static kvr::Lazy Series("pandas", "Series");
            // The rows keep the labels of the series, which lets the result line up with the other
            // columns of the query. An Index has no labels to pass on, so the rows are numbered.
            nb::object index = is_instance(obj, *Series) ? nb::object(obj.attr("index")) : nb::none();
            result = DataFrame(rows, nb::arg("columns") = columns, nb::arg("index") = index,
                               nb::arg("dtype") = result_dtype);
        }
    } else {
        // The single column takes the name of its group, if the group has one.
        name = pandas_attr("_get_single_group_name")(compiled);
        result = extract_rows(arr, compiled, rx, false);
    }
    return self.attr("_wrap_result")(result, nb::arg("name") = name, nb::arg("dtype") = result_dtype);
}

// Gives one row per match and not per element, so an element can give several rows or none. The
// index gains a last level, "match", that numbers the matches of an element from 0.
nb::object extractall(nb::handle self, nb::handle pat, nb::handle flags) {
    kvr::rx::forbid_bytes(self, "extractall");
    nb::object arr = kvr::rx::mappable_array(self);
    if (!arr.is_valid()) return base_texts().attr("extractall")(self, pat, flags);
    nb::object compiled = re_compile(pat, flags);
    if (nb::cast<Py_ssize_t>(compiled.attr("groups")) == 0)
        kvr::raise(PyExc_ValueError, "pattern contains no capture groups");
    nb::object orig = self.attr("_orig");
    static kvr::Lazy Index("pandas", "Index");
    // The loop below needs labels and values, which a series has. Resetting the index gives
    // positions as labels, since to_series would otherwise use the values themselves.
    if (is_instance(orig, *Index))
        orig = orig.attr("to_series")().attr("reset_index")(nb::arg("drop") = true).attr("astype")(orig.attr("dtype"));
    nb::object columns = pandas_attr("_get_group_names")(compiled);
    auto rx = matcher(compiled, "extractall");
    nb::list matches, keys;
    bool multi = nb::cast<Py_ssize_t>(orig.attr("index").attr("nlevels")) > 1;
    nb::object nan = kvr::import_attr("numpy", "nan");
    for (nb::handle item : orig.attr("items")()) {
        nb::object key = kvr::own(item[0]), subject = kvr::own(item[1]);
        // Elements that are not text add no row at all, unlike in extract, where they give a row
        // of missing values.
        if (!PyUnicode_Check(subject.ptr())) continue;
        // A key must be a tuple before the match number is added: "r1" becomes ("r1", 0), then
        // ("r1", 1). Keys of a MultiIndex are tuples already.
        if (!multi) key = nb::make_tuple(key);
        Py_ssize_t i = 0;
        for (nb::handle found : rx->findall(subject)) {
            nb::list row;
            // findall gives a text per match for one group and a tuple for several, and both are
            // made a list. It reports a group that took no part as an empty text, so empty texts
            // become NaN.
            if (PyUnicode_Check(found.ptr())) row.append(length(found) == 0 ? nb::handle(nan) : found);
            else
                for (nb::handle g : found) row.append(length(g) == 0 ? nb::handle(nan) : g);
            // A row and its key are added together, so the two lists keep the same length and
            // order.
            matches.append(row);
            keys.append(add(key, nb::make_tuple(i++)));
        }
    }
    nb::object names = add(nb::list(orig.attr("index").attr("names")), [] {
        nb::list l;
        l.append(S("match"));
        return l;
    }());
    // The names also fix the number of levels, without which pandas could not build the index when
    // nothing matched and keys is empty.
    nb::object index = kvr::import_attr("pandas", "MultiIndex").attr("from_tuples")(keys, nb::arg("names") = names);
    nb::object dtype = pandas_attr("_result_dtype")(orig);
    // The frame is made through the column's own hook, so it is of the kind that the column
    // expands to.
    return orig.attr("_constructor_expanddim")(matches, nb::arg("index") = index, nb::arg("columns") = columns,
                                               nb::arg("dtype") = dtype);
}

// Both pointers are null until make_classes runs. From then on each owns a reference that is not
// given back, so the classes last as long as the process.
PyObject *texts_class_ = nullptr;
PyObject *column_class_ = nullptr;

nb::object texts_contains(nb::handle self, nb::handle pat, nb::handle case_, nb::handle flags, nb::handle na,
                          nb::handle regex) {
    return truth(self, "contains", pat, case_, flags, na, regex);
}

nb::object texts_match(nb::handle self, nb::handle pat, nb::handle case_, nb::handle flags, nb::handle na) {
    // The last argument only fills the regex slot, since truth looks at it for contains alone.
    return truth(self, "match", pat, case_, flags, na, nb::handle(Py_True));
}

nb::object texts_fullmatch(nb::handle self, nb::handle pat, nb::handle case_, nb::handle flags, nb::handle na) {
    return truth(self, "fullmatch", pat, case_, flags, na, nb::handle(Py_True));
}

// A column's operations make columns of its own class.
nb::object column_constructor(nb::handle self) { return nb::borrow((PyObject *)Py_TYPE(self.ptr())); }

// Each read of a column's str makes a new accessor of the class above. This replaces the pandas
// accessor that a plain series would hand out.
nb::object column_texts(nb::handle self) { return nb::handle(texts_class_)(self); }

// The two classes, made the first time a filter needs them (pandas is
// imported then, not when the module loads).
void make_classes() {
    // The column class is stored last, so its pointer being set means that both classes are
    // complete. If an import or a definition fails part way, the next call starts again.
    if (column_class_) return;
    kvr::Module mod(nb::borrow<nb::module_>(kvr::import("kelvaracore.shapewright")));
    kvr::ClassBuilder t(mod, "_FilterTexts", nb::make_tuple(base_texts()), nb::object(), "_FilterTexts");
    t.doc("The text accessor of a filter's columns: regular expressions run under a time limit.");
    // Parameter names and defaults are part of the contract: the filter conversion writes
    // ".str.contains(na=False, pat=", so na and pat must be accepted as keywords.
    t.def("contains", "(self, pat, case=True, flags=0, na=None, regex=True)", texts_contains);
    t.def("match", "(self, pat, case=True, flags=0, na=None)", texts_match);
    t.def("fullmatch", "(self, pat, case=True, flags=0, na=None)", texts_fullmatch);
    t.def("count", "(self, pat, flags=0)", count);
    t.def("findall", "(self, pat, flags=0)", findall);
    t.def("replace", "(self, pat, repl, n=-1, case=None, flags=0, regex=False)", replace);
    t.def("split", "(self, pat=None, *, n=-1, expand=False, regex=None)", split);
    t.def("extract", "(self, pat, flags=0, expand=True)", extract);
    t.def("extractall", "(self, pat, flags=0)", extractall);
    nb::object texts = t.finish(false);
    // Read by the column's text accessor from here on.
    texts_class_ = texts.release().ptr();
    kvr::ClassBuilder c(mod, "_FilterColumn", nb::make_tuple(kvr::import_attr("pandas", "Series")), nb::object(),
                        "_FilterColumn");
    c.doc("A column as a filter reads it: its text accessor bounds regular expressions.");
    // pandas asks this property for the class of each series it derives from a column. Without it,
    // the second method in col.str.lower().str.contains(...) would run on a plain series and lose
    // the time limit.
    c.def_property("_constructor", column_constructor);
    c.def_property("str", column_texts);
    column_class_ = c.finish(false).release().ptr();
}

}  // namespace

// The query of a pandas frame with the columns as `_FilterColumn`s.
nb::object bounded_query(nb::handle df, nb::handle query) {
    make_classes();
    nb::dict names;
    // pandas rewrites column names that are not Python names before it looks them up, so the keys
    // must be its own cleaned names. The wrapped columns share the frame's data and are not
    // copies.
    for (auto kv : nb::borrow<nb::dict>(df.attr("_get_cleaned_column_resolvers")()))
        names[kv.first] = nb::handle(column_class_)(kv.second, nb::arg("copy") = false);
    // The python engine is needed because the expression calls methods on the columns. pandas
    // searches the resolvers passed in before the frame's own, so a column name finds its wrapped
    // column first.
    return df.attr("query")(query, nb::arg("engine") = S("python"), nb::arg("resolvers") = nb::make_tuple(names));
}

}  // namespace sw
