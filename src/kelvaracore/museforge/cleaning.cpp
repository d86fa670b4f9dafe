// AIAssistantHelper's cleaning and wrapping of a model's answer: code fences
// and language words removed, Python wrapped as ai_assistant_code(df), SQL
// given its table; the request goes along as comments.
//
// The request's lines become comments one by one. A line ends at "\r\n",
// "\r" or "\n", as for the interpreter and SQL engines, so no part of the
// request ever lands outside a comment. The table name is quoted with its
// inner double quotes doubled, so it stays one identifier.
#include "common.hpp"

namespace museforge {
namespace {

// The lines of a request, split at every line end.
nb::object request_lines(nb::handle text) {
    nb::object t = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
    return t.attr("split")("\n");
}

// Each non-empty stripped line of `text` between `head` and a line feed.
nb::object commented(nb::handle lines, const char *head) {
    nb::list out;
    for (nb::handle line : lines) {
        nb::object stripped = line.attr("strip")();
        if (truthy(stripped)) out.append(fcat({S(head), stripped, S("\n")}));
    }
    return S("").attr("join")(out);
}

nb::object remove_fences(nb::handle text) {
    nb::object re = kvr::import("re");
    return re.attr("sub")("```(?:[^\\n]*)\\n(.*?)```", "\\1", text, nb::arg("flags") = re.attr("DOTALL"));
}

nb::object clean_code(nb::handle code_in, nb::handle code_language) {
    nb::object code = nb::borrow(code_in);
    return kvr::try_except([&]() -> nb::object {
        code = assistant_helper().attr("_remove_markdown_code_fences")(code);
        if (contains(code, "```")) {
            kvr::log(kvr::logger_of(assistant_helper()), "debug", "``` detected");
            Py_ssize_t begin = nb::cast<Py_ssize_t>(code.attr("index")("```"));
            Py_ssize_t end = nb::cast<Py_ssize_t>(code.attr("rindex")("```"));
            if (end > begin + 3) code = slice(code, begin + 3, end);
        }
        if (eq(code_language, S("python"))) {
            if (!contains(code, " = ")) {
                kvr::log(kvr::logger_of(assistant_helper()), "debug", "no = found, adding");
                code = add(S("df = "), code);
            }
            if (contains(code, "np.")) {
                kvr::log(kvr::logger_of(assistant_helper()), "debug", "numpy detected");
                code = add(S("import numpy as np\n"), code);
            }
            if (truthy(code.attr("lower")().attr("startswith")("python"))) {
                kvr::log(kvr::logger_of(assistant_helper()), "debug", "Starts with python");
                code = slice(code, 6, PY_SSIZE_T_MAX);
            }
            if (truthy(code.attr("lower")().attr("startswith")("sql"))) {
                kvr::log(kvr::logger_of(assistant_helper()), "debug", "Starts with sql");
                code = slice(code, 3, PY_SSIZE_T_MAX);
            }
            return code.attr("replace")("\"", "'");
        }
        if (truthy(code.attr("startswith")("sql"))) return code.attr("replace")("sql", "", 1);
        return code;
    }, [&](nb::python_error &) -> nb::object {
        kvr::log(kvr::logger_of(assistant_helper()), "error", "Could not clean AI generated code", true);
        return code;
    });
}

nb::object final_func(nb::handle prompt, nb::handle code) {
    nb::object comment = add(S("    # Prompt:\n"), commented(request_lines(prompt), "    # "));
    nb::object body = commented(code.attr("split")("\n"), "    ");
    return fcat({S("def ai_assistant_code(df):\n"), comment, S("\n"), body, S("\n    return df\n")});
}

nb::object basic_clean(nb::handle code_in, nb::handle is_sql) {
    nb::object code = nb::borrow(code_in);
    if (truthy(code.attr("startswith")("\""))) code = code.attr("replace")("\"", "", 1);
    if (truthy(code.attr("endswith")("\""))) code = slice(code, 0, length(code) - 1);
    code = code.attr("replace")("\\n", "\n");
    if (truthy(is_sql)) code = code.attr("replace")("\\\"", "\"");
    return code.attr("strip")();
}

nb::object prepare_sql(nb::handle prompt, nb::handle code_in, nb::handle table) {
    nb::object code = assistant_helper().attr("_basic_ai_assistant_clean")(code_in, nb::arg("is_sql") = true);
    if (truthy(table) && nb::cast<Py_ssize_t>(code.attr("find")("my_table")) > 0) {
        nb::object quoted = fcat({S("\""), to_str(table).attr("replace")("\"", "\"\""), S("\"")});
        code = code.attr("replace")("my_table", quoted);
    } else {
        kvr::log(kvr::logger_of(assistant_helper()), "warning",
                 fcat({S("SQL might not run. Please replace table name with \""), to_str(table),
                       S("\" and try again")}));
    }
    return fcat({code, S("\n\n-- Prompt:\n"), commented(request_lines(prompt), "-- ")});
}

nb::object prepare_python(nb::handle prompt, nb::handle code_in) {
    nb::object code = assistant_helper().attr("_basic_ai_assistant_clean")(code_in, nb::arg("is_sql") = false);
    return assistant_helper().attr("_get_ai_assistant_final_func")(prompt, code);
}

}  // namespace

void add_cleaning(kvr::ClassBuilder &c) {
    c.def_static("_remove_markdown_code_fences", "(text: str) -> str", remove_fences,
                 "Removes Markdown triple backtick code fences and any specified language,\n"
                 "    returning only the code content inside.");
    c.def_static("_clean_code", "(code: str, code_language: str) -> str", clean_code);
    c.def_static("_get_ai_assistant_final_func", "(prompt: str, code: str) -> str", final_func);
    c.def_static("_basic_ai_assistant_clean", "(code: str, is_sql=True) -> str", basic_clean);
    c.def_static("_prepare_ai_assistant_sql", "(ai_assistant_prompt: str, code: str, sql_table_name: str | None = None) -> str",
                 prepare_sql);
    c.def_static("_prepare_ai_assistant_python", "(ai_assistant_prompt: str, code: str) -> str", prepare_python);
}

}  // namespace museforge
