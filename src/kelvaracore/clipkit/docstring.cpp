// Docstring parsing: short and long description, ":param name: text" fields
// and the ":returns: " text of a snippet's primary function.
#include "docstring.hpp"

#include <vector>

namespace clipkit {

namespace {

// Indentation and blank lines normalised the way docstrings are usually
// cleaned: common indentation of the lines after the first removed, blank
// lines dropped at both ends, a final line feed kept for multi-line text.
nb::object trim(nb::handle, nb::handle docstring) {
    if (!truthy(docstring)) return S("");
    // A list of its own whatever splitlines() gave (a str subclass or a
    // look-alike may give any sequence): the loops below index it as a list.
    nb::list lines = kvr::new_list(docstring.attr("expandtabs")().attr("splitlines")());
    Py_ssize_t n = (Py_ssize_t)nb::len(lines);
    if (n == 0) kvr::raise(PyExc_IndexError, "list index out of range");  // as lines[0] would
    Py_ssize_t indent = -1;
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object line = lines[i];
        nb::object stripped = line.attr("lstrip")();
        Py_ssize_t sl = length(stripped);
        if (sl == 0) continue;
        Py_ssize_t lead = length(line) - sl;
        if (indent < 0 || lead < indent) indent = lead;
    }
    std::vector<nb::object> out;
    out.push_back(lines[0].attr("strip")());
    if (indent >= 0)
        for (Py_ssize_t i = 1; i < n; ++i) {
            nb::object line = lines[i];
            out.push_back(slice(line, indent, PY_SSIZE_T_MAX).attr("rstrip")());
        }
    size_t end = out.size();
    while (end > 0 && length(out[end - 1]) == 0) --end;
    size_t begin = 0;
    while (begin < end && length(out[begin]) == 0) ++begin;
    nb::list result;
    for (size_t i = begin; i < end; ++i) result.append(out[i]);
    if (contains(docstring, S("\n"))) result.append(S(""));
    return S("\n").attr("join")(result);
}

nb::object reindent(nb::handle, nb::handle text) {
    nb::list out;
    for (nb::handle line : text.attr("strip")().attr("split")(S("\n"))) out.append(line.attr("strip")());
    return S("\n").attr("join")(out);
}

nb::object parse_docstring(nb::handle cls, nb::handle docstring) {
    nb::dict docs;
    docs["short_description"] = S("");
    docs["long_description"] = S("");
    docs["params"] = nb::list();
    docs["returns"] = S("");
    if (!truthy(docstring)) return docs;

    nb::object text = cls.attr("trim")(docstring.attr("lstrip")(S("\n")));
    nb::object parts = text.attr("split")(S("\n"), 1);
    docs["short_description"] = parts[0];
    if (nb::len(parts) < 2) return docs;

    nb::object long_desc = parts[1].attr("strip")();
    nb::object fields = nb::none();
    nb::object found = cls.attr("PARAM_OR_RETURNS_REGEX").attr("search")(long_desc);
    if (!found.is_none()) {
        Py_ssize_t at = nb::cast<Py_ssize_t>(found.attr("start")());
        fields = slice(long_desc, at, PY_SSIZE_T_MAX).attr("strip")();
        long_desc = slice(long_desc, 0, at).attr("rstrip")();
    }
    docs["long_description"] = long_desc;
    if (!fields.is_none() && truthy(fields)) {
        nb::list params;
        for (nb::handle match : cls.attr("PARAM_REGEX").attr("finditer")(fields)) {
            nb::dict p;
            p["name"] = match.attr("group")(S("name"));
            p["doc"] = cls.attr("trim")(match.attr("group")(S("doc")));
            params.append(p);
        }
        docs["params"] = params;
        nb::object ret = cls.attr("RETURNS_REGEX").attr("search")(fields);
        if (!ret.is_none()) docs["returns"] = cls.attr("reindent")(ret.attr("group")(S("doc")));
    }
    return docs;
}

}  // namespace

void add_docstring(kvr::Module &m) {
    nb::object re = kvr::import("re");
    nb::object dotall = re.attr("S");
    kvr::ClassBuilder c(m, "DocStringParser");
    c.doc("Splits a field-style docstring into descriptions, parameter texts and the returns text.")
        .attr("PARAM_OR_RETURNS_REGEX", re.attr("compile")(S(":(?:param|returns)")))
        .attr("RETURNS_REGEX", re.attr("compile")(S(":returns: (?P<doc>.*)"), dotall))
        .attr("PARAM_REGEX",
              re.attr("compile")(S(":param (?P<name>\\w+): (?P<doc>.*?)(?:(?=:param)|(?=:return)|(?=:raises)|\\Z)"),
                                 dotall))
        .def_class("trim", "(cls, docstring: str) -> str", trim)
        .def_class("reindent", "(cls, string: str) -> str", reindent)
        .def_class("parse_docstring", "(cls, docstring: str | None) -> dict", parse_docstring);
    c.finish();
}

}  // namespace clipkit
