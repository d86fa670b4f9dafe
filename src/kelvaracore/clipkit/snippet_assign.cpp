// The keyword arguments of a snippet call, written as Python source: one
// "name=value, " line per parameter. The data preparation engine runs this
// text, so every value is written as a literal (strings through repr, numbers
// and booleans bare only when their text is a plain literal) and every name
// must be an identifier: no value or key can change what the call does.
#include "helper.hpp"


namespace clipkit {

namespace {

// The text form of a value (format(value)) as an exact str.
nb::object text_form(nb::handle value) {
    nb::object t = kvr::take(PyObject_Format(value.ptr(), nullptr));
    if (!PyUnicode_CheckExact(t.ptr())) t = nb::handle((PyObject *)&PyUnicode_Type).attr("__str__")(t);
    return t;
}

nb::object literal(nb::handle text) { return nb::repr(text); }

std::string ascii(nb::handle text) {
    if (!PyUnicode_IS_ASCII(text.ptr())) return std::string();
    return kvr::utf8(text);
}

// Decimal integer and float literals, with an optional sign: "0", "12",
// "1.5", "5.", ".5", "1e-05", "2.5E+3". Any length (a long integer's digits
// stay a number); leading zeros only in a zero ("007" is no literal).
bool is_number_literal(const std::string &s) {
    size_t i = 0, n = s.size();
    auto digits = [&]() {
        size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_start = i;
    size_t int_digits = digits();
    bool fraction = false, exponent = false;
    size_t frac_digits = 0;
    if (i < n && s[i] == '.') {
        fraction = true;
        ++i;
        frac_digits = digits();
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    if (i != n) return false;
    if (!fraction && !exponent && int_digits > 1 && s[int_start] == '0') {
        for (size_t k = int_start; k < int_start + int_digits; ++k)
            if (s[k] != '0') return false;
    }
    return true;
}

nb::object val_assignment(nb::handle param_type, nb::handle value) {
    nb::object types = kvr::g("SnippetParamTypes");
    nb::object text = text_form(value);
    if (!truthy(param_type)) return literal(text);
    bool is_bool = false;
    if (eq(param_type, types.attr("INT")) || eq(param_type, types.attr("FLOAT")) ||
        (is_bool = eq(param_type, types.attr("BOOL")))) {
        std::string s = ascii(text);
        if (is_number_literal(s) || s == "True" || s == "False" || s == "None") return text;
        std::string l = kvr::lower(s);
        if (is_bool && (l == "true" || l == "false")) return S(l == "true" ? "True" : "False");
        std::string bare = (!l.empty() && (l[0] == '+' || l[0] == '-')) ? l.substr(1) : l;
        if (bare == "inf" || bare == "infinity" || bare == "nan")
            return add(add(S("float("), literal(text)), S(")"));
    }
    return literal(text);
}

nb::object params_assigner(nb::handle params_dict, nb::handle snippet_meta, nb::handle indent_count,
                           nb::handle space_around_equals, nb::handle add_comma_to_end) {
    static kvr::Lazy iskeyword("keyword", "iskeyword");
    static kvr::Lazy nfkc("unicodedata", "normalize");
    nb::object helper = kvr::g("SnippetHelper");
    nb::object zero = nb::int_(0);
    nb::object indent = S("");
    if (truthy(kvr::take(PyObject_RichCompare(indent_count.ptr(), zero.ptr(), Py_GT))))
        indent = kvr::take(PyNumber_Multiply(S(" ").ptr(), indent_count.ptr()));
    nb::object equals = truthy(space_around_equals) ? S(" = ") : S("=");
    nb::object ending = add(S(truthy(add_comma_to_end) ? ", " : ""), S("\n"));

    nb::object params = snippet_meta.attr("params");
    for (nb::handle p : params) {
        nb::object name = p.attr("name");
        if (!contains(params_dict, name)) params_dict[name] = nb::none();
    }

    nb::list lines;
    for (nb::handle item : params_dict.attr("items")()) {
        nb::object key = item[0], value = item[1];
        nb::object key_text = text_form(key);
        // __debug__ is an identifier that no keyword argument may take. The
        // interpreter reads a name written with other characters (full-width
        // letters, ligatures) as its NFKC form, so "__ｄｅｂｕｇ__" is __debug__
        // too; keywords are recognised as written.
        nb::object read_as = key_text;
        if (!PyUnicode_IS_ASCII(key_text.ptr())) read_as = nfkc(S("NFKC"), key_text);
        if (!truthy(key_text.attr("isidentifier")()) || truthy(iskeyword(key_text)) || eq(read_as, S("__debug__")))
            kvr::raise(PyExc_ValueError, "Snippet parameter name " + kvr::repr(key_text) +
                                             " is not a valid identifier");
        nb::object assignment = literal(text_form(value));
        for (nb::handle p : params) {
            if (!eq(p.attr("name"), key)) continue;
            if (value.is_none()) {
                assignment = S("None");
                continue;
            }
            nb::object param_type = p.attr("param_type");
            if (truthy(p.attr("is_list"))) {
                nb::object text = S("[");
                if (PyList_Check(value.ptr())) {
                    for (nb::handle v : value)
                        text = add(add(text, helper.attr("get_val_assignment_str")(param_type, v)), S(", "));
                } else {
                    text = add(add(text, helper.attr("get_val_assignment_str")(param_type, value)), S(", "));
                }
                assignment = add(text, S("]"));
            } else {
                assignment = helper.attr("get_val_assignment_str")(param_type, value);
            }
            break;
        }
        lines.append(add(add(add(add(indent, key_text), equals), assignment), ending));
    }
    return S("").attr("join")(lines);
}

}  // namespace

void add_assignment(kvr::ClassBuilder &c) {
    c.def_static("get_snippet_params_assigner",
                 "(params_dict: dict, snippet_meta: SnippetMeta, indent_count: int, "
                 "space_around_equals=False, add_comma_to_end=True) -> str",
                 params_assigner,
                 "The keyword arguments of a call of the snippet's primary function, one line each. "
                 "Parameters missing from params_dict are added to it with None.");
    c.def_static("get_val_assignment_str", "(param_type: str | None, value) -> str", val_assignment,
                 "One value as Python source for a parameter of the given type.");
}

}  // namespace clipkit
