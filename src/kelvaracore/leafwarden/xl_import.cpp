// Workbook import through the worker, and the parser that turns the worker's
// data preparation command text into steps and a text of warnings.
#include "common.hpp"

namespace leafwarden {

namespace {

// Returns the command text, the worker's warnings and a result. A missing file or an absent client
// raises, while a failed upload or import comes back as none, none and the failed result, so the
// result has to be checked before the text is used.
nb::object import_from_xl(nb::handle self, nb::handle import_file_path) {
    nb::object os_path = kvr::os_path();
    if (!truthy(os_path.attr("exists")(import_file_path)))
        kvr::raise_obj(PyExc_FileNotFoundError, kvr::fcat({nb::str("Excel file "), import_file_path, nb::str(" not found")}));
    nb::object client = self.attr("wirecaller");
    kvr::check(!client.is_none());
    nb::object ntpath = kvr::g("ntpath");
    nb::object manager = kvr::g("api_manager_glbl");
    nb::list paths;
    paths.append(import_file_path);
    // The directory is given as the part to cut, in line with the request below, which names the
    // workbook by its base name alone. ntpath splits at both slashes and backslashes, so paths of
    // either style give the same name.
    nb::object uploaded = manager.attr("upload_files")(
        nb::arg("client_path_list") = paths, nb::arg("client_path_to_cut") = ntpath.attr("dirname")(import_file_path),
        nb::arg("node_path") = kvr::g("Baseglyphs").attr("EXCEL_CACHE_ON_NODE"), nb::arg("wirecaller") = client);
    // Without the workbook on the worker there is nothing to import.
    if (!uploaded.is_none() && !truthy(uploaded.attr("success"))) return nb::make_tuple(nb::none(), nb::none(), uploaded);

    nb::object request = kvr::import_attr("kelvaracore.api_def", "XLImportRequest")(
        nb::arg("file_name") = ntpath.attr("basename")(import_file_path));
    kvr::import_attr("kelvaracore.api_def", "XLImportResponse");  // the reply's record, bound with the request's
    nb::object reply = manager.attr("get_response")(nb::arg("request") = request, nb::arg("wirecaller") = self.attr("wirecaller"));
    nb::object op = reply.attr("op_result");
    kvr::check(!op.is_none());
    if (truthy(op.attr("success"))) return nb::make_tuple(reply.attr("dp_content"), reply.attr("dp_err_warning"), op);
    return nb::make_tuple(nb::none(), nb::none(), op);
}

// Text operations of the interpreter's str, with its index rules (negative
// positions count from the end; slices are clamped).
struct Line {
    nb::object s;
    Py_ssize_t find(const char *x, Py_ssize_t start) const {
        // Gives -1 when the text is absent, as str.find does. The parser adds offsets to such
        // positions without testing them, so it relies on well-formed commands.
        return nb::cast<Py_ssize_t>(s.attr("find")(x, start));
    }
    Py_ssize_t rfind(const char *x) const { return nb::cast<Py_ssize_t>(s.attr("rfind")(x)); }
    nb::object cut(Py_ssize_t a, Py_ssize_t b) const { return slice(s, a, b); }
    nb::object from(Py_ssize_t a) const { return nb::object(s[nb::slice(nb::int_(a), nb::none(), nb::none())]); }
    bool starts(const char *x) const { return truthy(s.attr("startswith")(x)); }
    // Removes each occurrence of the text, not just a leading one.
    nb::object without(const char *x) const { return s.attr("replace")(x, ""); }
};

// Works in two passes. The first glues continuation lines, the second picks a branch by the start
// of each line and builds one step from it. Lines that give no step either add a message or are
// skipped silently, and parsing goes on, so the caller gets the usable steps together with a text
// of what was left out.
nb::object process_dp_commands(nb::handle dp_content) {
    if (!PyUnicode_Check(dp_content.ptr()))
        kvr::raise_obj(PyExc_TypeError, kvr::fcat({nb::str("dp_content must be text, not "), dp_content.type().attr("__name__")}));
    // Continuation lines (starting with a blank or a tab) are glued to the
    // line before them.
    nb::list joined;
    for (nb::handle raw : dp_content.attr("splitlines")()) {
        Line r{nb::borrow(raw)};
        // A first line that starts with a blank has nothing before it and is kept as a line of its
        // own.
        if ((r.starts(" ") || r.starts("\t")) && nb::len(joined) > 0) {
            // drop the line feed that ended the previous line
            Py_ssize_t n = (Py_ssize_t)nb::len(joined);
            joined[n - 1] = slice(joined[n - 1], 0, -1);
        }
        // Stripping removes the indent as well, so the parts meet without a blank: "col[x] = 1 +"
        // followed by "  2" becomes "col[x] = 1 +2".
        joined.append(add(raw.attr("strip")(), nb::str("\n")));
    }
    nb::object text = nb::str("").attr("join")(joined);

    nb::object StepType = kvr::g("StepType"), StepParam = kvr::g("StepParam"), Step = kvr::g("Step");
    auto param = [&](const char *name) { return StepParam.attr(name); };
    nb::list steps;
    nb::list messages;
    long counter = 0;
    for (nb::handle each : text.attr("splitlines")()) {
        ++counter;
        Line L{each.attr("strip")()};
        if (!truthy(L.s)) continue;
        nb::dict params;
        const char *kind = nullptr;
        if (L.starts("#") || L.starts("Input_Columns")) {
            continue;
        } else if (L.starts("Rename_Column")) {
            // The second search starts at the first closing bracket, so it finds the new name. For
            // "Rename_Column(col[A], col[B])" a is 18 and b is 19, then p is 26 and q is 27, which
            // gives A and B.
            Py_ssize_t a = L.find("col[", 0) + 4, b = L.find("]", a);
            Py_ssize_t p = L.find("col[", b) + 4, q = L.find("]", p);
            params[param("FROM_COLUMN_NAME")] = L.cut(a, b);
            params[param("TO_COLUMN_NAME")] = L.cut(p, q);
            kind = "RENAME_COLUMN";
        } else if (L.starts("col[")) {
            Py_ssize_t a = L.find("col[", 0) + 4, b = L.find("]", a);
            // The first equals sign after the bracket ends the target. Later ones stay in the
            // formula: "col[Same] = col[A] == col[B]" gives Same and "col[A] == col[B]".
            Py_ssize_t f = L.find("=", b) + 1;
            params[param("NEW_COLUMN_NAME")] = L.cut(a, b);
            params[param("FORMULA_EXPRESSION")] = L.from(f).attr("lstrip")();
            kind = "RUN_FORMULA";
        } else if (L.starts("Filter")) {
            // The slice drops the last character, the closing parenthesis, so "Filter(col[A] > 1)"
            // gives "col[A] > 1".
            params[param("FILTER_EXPRESSION")] = slice(L.without("Filter("), 0, -1);
            kind = "RUN_FILTER";
        } else if (L.starts("Update")) {
            Py_ssize_t a = L.find("col[", 0) + 4, b = L.find("]", a);
            nb::object column = L.cut(a, b);
            Py_ssize_t quotes = nb::cast<Py_ssize_t>(L.s.attr("count")("\""));
            Py_ssize_t s = b;
            if (quotes >= 1) {
                // Two quoted values need four quotes. With more, the end of the old value is
                // unclear, so the line is reported and gives no step.
                if (quotes >= 5) {
                    messages.append(kvr::fcat({nb::str("Could not process no "), nb::int_(counter), nb::str(": "), L.s,
                                         nb::str("\n")}));
                    messages.append(nb::str("  Too many \" characters. Max 4 is supported\n"));
                    continue;
                }
                // Starts the search for " to " at the second quote, past a quoted old value. In
                // 'Update(col[A] "a to b" to "c")' the inner " to " is therefore skipped, and the
                // values are "a to b" and "c". Without quotes the search starts at the column's
                // bracket.
                s = L.find("\"", L.find("\"", 0) + 1);
            }
            // The last parenthesis closes the command, so a new value may contain parentheses
            // itself.
            Py_ssize_t k = L.find(" to ", s), e = L.rfind(")");
            params[param("COLUMN_NAME")] = column;
            // Both values are passed on as text with the quotes removed, so a quoted 5 and a bare
            // 5 give the same parameter.
            params[param("OLD_VALUE")] = L.cut(b + 1, k).attr("strip")().attr("replace")("\"", "");
            params[param("NEW_VALUE")] = L.cut(k + 4, e).attr("strip")().attr("replace")("\"", "");
            kind = "UPDATE_VALUES";
        } else if (L.starts("Reorder_Columns")) {
            nb::object order = L.without("Reorder_Columns(").attr("replace")(")", "");
            messages.append(nb::str("Reordering of columns as the below will be ignored:\n"));
            messages.append(add(order, nb::str("\n")));
            continue;
        } else if (L.starts("Drop_Column") || L.starts("Hide_Column")) {
            // Hiding has no step of its own. Both commands give DELETE_COLUMNS with a list of one
            // name, and the hidden case adds a message because the column's data goes too.
            bool hidden = L.starts("Hide_Column");
            nb::object name = L.without(hidden ? "Hide_Column(col[" : "Drop_Column(col[").attr("replace")("])", "");
            nb::list columns;
            columns.append(name);
            params[param("COLUMN_LIST")] = columns;
            kind = "DELETE_COLUMNS";
            if (hidden)
                messages.append(kvr::fcat({nb::str("Deleting hidden column '"), name,
                                     nb::str("'. Remove this step if column is needed.\n")}));
        } else {
            messages.append(kvr::fcat({nb::str("Could not process line "), nb::int_(counter), nb::str(": "), L.s,
                                 nb::str("\n")}));
            continue;
        }
        // The branches that arrive here have set kind; the others have left through continue, so
        // kind is not null.
        steps.append(Step(StepType.attr(kind), params));
    }
    // Messages carry their own line feeds, so they are joined with nothing between them. With
    // nothing to report the text is empty.
    return nb::make_tuple(steps, nb::str("").attr("join")(messages));
}

}  // namespace

void add_xl_import(kvr::ClassBuilder &c) {
    c.def("import_from_xl", "(self, import_file_path: str) -> tuple[Optional[str], Optional[str], OPResult]",
          import_from_xl);
    c.def_static("process_dp_commands", "(dp_content: str) -> tuple[list[Step], str]", process_dp_commands);
}

}  // namespace leafwarden
