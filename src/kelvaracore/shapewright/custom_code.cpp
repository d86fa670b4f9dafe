// Custom code steps: the user's own code (or a snippet file's code) runs on
// the frame inside a wrapper function, and whatever it returns is made a
// frame with a fresh index. Running the user's code is what this step is for;
// only the signature of the frame function is checked.
#include "common.hpp"

namespace sw {

namespace {

// The first non-blank line sets the indent, and lines that begin with exactly that run of blanks
// lose it. With a first line "    def f(df):" the indent is four blanks, so a second line "
// return df" becomes "    return df". A line with a smaller indent is kept as it is. Blank lines
// ahead of the first non-blank one pass through, since the indent is still empty then.
nb::object remove_indents(nb::handle code) {
    nb::object indent = S("");
    nb::list out;
    bool seen = false;
    nb::object nl = S("\n");
    for (nb::handle line_h : code.attr("splitlines")()) {
        nb::object line = nb::borrow(line_h);
        if (!seen && truthy(line.attr("strip")())) {
            seen = true;
            nb::object rest = line.attr("lstrip")();
            // An unindented first line means there is nothing to remove. The indent stays empty
            // and the lines gathered so far are dropped by the test after the loop.
            if (length(rest) == length(line)) break;
            indent = slice(line, 0, length(line) - length(rest));
        }
        // Only an indent that the line begins with is removed: the same run
        // of blanks elsewhere in the line (inside a text literal, say) stays.
        if (length(indent) > 0 && truthy(line.attr("startswith")(indent)))
            line = slice(line, length(indent), PY_SSIZE_T_MAX);
        out.append(line);
        // Each line is ended with "\n", whatever line end splitlines cut off, so a de-indented
        // text ends in a line break even if the input had none.
        out.append(nl);
    }
    // Text that is blank throughout also ends here. The input itself is returned, with its own
    // line ends.
    if (length(indent) == 0) return nb::borrow(code);
    return S("").attr("join")(out);
}

// Decodes the step's CODE_BLOCK from base64 and hands the text to remove_indents as the class
// holds it. run_code gets its code through this method for both custom code and snippets.
nb::object custom_code_block(nb::handle step) {
    kvr::check(eq(step.attr("step_type"), kvr::g("StepType").attr("RUN_CODE")));
    nb::object text = kvr::text_from_b64(to_str(step_param(step, "CODE_BLOCK")));
    return kvr::g("ShapewrightC").attr("remove_indents")(text);
}

// The choice rests on the lower-cased text of the value's type, so frames of different libraries
// pass without importing them. A list matches none of the words: [1, 2] becomes one row whose
// "result" cell holds the whole list, while a series of two values becomes two rows.
nb::object normalise(nb::handle value, bool &series) {
    nb::object pd = kvr::g("pd");
    nb::object type_text = to_str(nb::handle((PyObject *)Py_TYPE(value.ptr()))).attr("lower")();
    if (contains(type_text, S("dataframe"))) return nb::borrow(value);
    nb::dict d;
    if (contains(type_text, S("sequence")) || contains(type_text, S("series"))) {
        d["result"] = value;
        nb::object frame = pd.attr("DataFrame")(d);
        // Tells exec_code that the index may carry labels worth keeping. It is set only once the
        // frame has been built.
        series = true;
        return frame;
    }
    // pandas refuses a dict of bare scalars without an index, so the value is put in a list of
    // one, which gives a one-row frame.
    nb::list one;
    one.append(value);
    d["result"] = one;
    return pd.attr("DataFrame")(d);
}

// Runs the text with one line added that hands the named function back through a list, then calls
// that function on the frame. The result goes through normalise and then an index reset, in that
// order, because only a frame has the column layout the reset relies on.
nb::object exec_code(nb::handle df, nb::handle code_block, nb::handle primary_function_name) {
    nb::object code = kvr::g("ShapewrightC").attr("remove_indents")(code_block);
    // The option belongs to pandas as a whole and stays set after this call.
    kvr::g("pd").attr("set_option")(S("mode.chained_assignment"), nb::none());
    nb::list registry;
    // For the name __wrap_f the added line is "__func_registry.append(__wrap_f)". The line breaks
    // in front of it end the last line of the code, which may have no line break of its own.
    code = fcat({code, S("\n\n__func_registry.append("), to_str(primary_function_name), S(")")});
    // Names that the code binds at its top level land in this dict and not in the module's
    // namespace.
    nb::dict locals;
    locals["__func_registry"] = registry;
    // The module's own namespace is the code's global namespace, as an exec
    // from within the module would have it.
    builtin("exec")(code, kvr::module_namespace(), locals);
    // An error raised by the code itself leaves through exec before this test. Exactly one entry
    // is demanded so that the call below has one clear function to take.
    if (length(registry) != 1)
        kvr::raise_obj(PyExc_SystemError, fcat({S("Could not register function "), to_str(primary_function_name),
                                                S("(). Please try again")}));
    // The call stands outside the handlers below, so an exception from the user's function reaches
    // the caller unchanged.
    nb::object result = kvr::own(registry[0])(df);
    bool series = false;
    result = kvr::try_except([&]() { return normalise(result, series); }, [&](nb::python_error &e) -> nb::object {
        // A result that cannot be made a frame must not travel on as the
        // step's frame.
        kvr::raise_from(e, PyExc_SystemError,
                        "The result is not a dataframe and could not turn it into one " + kvr::text(e.value()));
    });
    // The levels of a MultiIndex become columns. The index of a former series does too, so labels
    // "a" and "b" end up beside their "result" values. The index of other results is dropped and
    // replaced by 0, 1, 2 and so on.
    result = kvr::try_except([&]() -> nb::object {
        if (is_instance(result.attr("index"), kvr::g("pd").attr("MultiIndex"))) return result.attr("reset_index")();
        return result.attr("reset_index")(nb::arg("drop") = !series);
    }, [&](nb::python_error &e) -> nb::object {
        // A failed reset is only reported, and the frame goes on with the index it had.
        kvr::print_to("stderr", add(S("Could not reset index. "), to_str(e.value())));
        return result;
    });
    return result;
}

// Builds the text of one wrapper function and gives it to _exec_code. For a last function f the
// text is "def __wrap_f(__wrap_df):", then the code, "__wrap_df = f(__wrap_df)" and "return
// __wrap_df", all indented. Since the code sits inside a function, its helper functions and
// imports are locals of that function and can see one another, which separate exec globals and
// locals would not allow.
nb::object run_code(nb::handle df, nb::handle step) {
    bool snippet = has_step_param(step, "SNIPPET_PATH");
    nb::object S_ = kvr::g("ShapewrightC");
    nb::object code = S_.attr("get_custom_code_block")(step);
    nb::object name, call;
    if (snippet) {
        static kvr::Lazy helper("kelvaracore.clipkit", "SnippetHelper");
        nb::object meta = helper.attr("get_snippet_meta")(nb::arg("snippet_path") = step_param(step, "SNIPPET_PATH"),
                                                          nb::arg("code_block") = code);
        name = meta.attr("primary_function_name");
        nb::object assigner = helper.attr("get_snippet_params_assigner")(
            nb::arg("params_dict") = step_param(step, "SNIPPET_PARAMS"), nb::arg("snippet_meta") = meta,
            nb::arg("indent_count") = 4, nb::arg("space_around_equals") = false, nb::arg("add_comma_to_end") = true);
        // The frame is the first positional argument, and the assigned parameters follow it on
        // lines of their own.
        call = fcat({S("__wrap_df = "), to_str(name), S("(\n    __wrap_df,\n"), to_str(assigner), S(")")});
    } else {
        nb::object last = kvr::g("CodeMetaUtil").attr("get_last_function")(code);
        name = last.attr("name");
        // This list holds the ordinary parameters; Python's syntax tree keeps *args, **kwargs and
        // keyword-only ones in other fields, so those do not count here.
        nb::object args = last.attr("args").attr("args");
        std::string n = kvr::text(name);
        Py_ssize_t count = length(args);
        if (count != 1)
            kvr::raise(PyExc_AttributeError, "The last function in your code " + n +
                                                 "() must take only one parameter named df. It takes " +
                                                 std::to_string(count) + " parameters. E.g. def my_operation(df): ...");
        nb::object arg = kvr::own(args[0]).attr("arg");
        // The name is demanded although the call passes the frame by position, so "def f(data)" is
        // turned down.
        if (!eq(arg, S("df")))
            kvr::raise(PyExc_AttributeError, "The last function in your code " + n +
                                                 "() must take a param named df. Current param name is " +
                                                 kvr::text(arg) + ". E.g. def my_operation(df): ...");
        call = fcat({S("__wrap_df = "), to_str(name), S("(__wrap_df)\n")});
    }
    nb::object extended = fcat({to_str(code), S("\n\n"), call});
    nb::list parts;
    parts.append(fcat({S("def __wrap_"), to_str(name), S("(__wrap_df):\n")}));
    // Every line moves by the same four blanks, which keeps the nesting of the code while making
    // it the body of the wrapper.
    for (nb::handle line : extended.attr("split")(S("\n"))) parts.append(fcat({S("    "), line, S("\n")}));
    parts.append(S("\n    return __wrap_df\n\n"));
    nb::object wrapper = S("").attr("join")(parts);
    // _exec_code removes indents once more, which changes nothing here because the wrapper's first
    // line starts with "def" at column zero.
    return S_.attr("_exec_code")(df, nb::arg("code_block") = wrapper,
                                 nb::arg("primary_function_name") = add(S("__wrap_"), to_str(name)));
}

// Something that cannot be called gives the empty text silently. A callable whose source inspect
// cannot find, such as a built-in, gives the empty text and a printed notice, so the work already
// done is not lost to an exception.
nb::object function_code(nb::handle custom_function) {
    return kvr::try_except([&]() -> nb::object {
        static kvr::Lazy getsource("inspect", "getsource");
        if (PyCallable_Check(custom_function.ptr())) return getsource(custom_function);
        return S("");
    }, [&](nb::python_error &e) -> nb::object {
        kvr::print_to("stdout", {S("Could not capture code, and therefore cannot create a step. Code execution "
                                   "completed as usual."),
                                 e.value()});
        return S("");
    });
}

}  // namespace

// The names matter beyond Python callers: the functions above find remove_indents,
// get_custom_code_block and _exec_code on ShapewrightC by these names, and run_step finds
// _step_run_code the same way.
void add_custom_code(kvr::ClassBuilder &c) {
    c.def_static("remove_indents", "(code: str) -> str", remove_indents,
                 "The code without the indent of its first non-blank line at the start of each line.");
    c.def_static("_exec_code", "(df: AllEngineTypes, code_block: str, primary_function_name: str) -> AllEngineTypes",
                 exec_code,
                 "Run the code, call its primary function on the frame and return the result as a frame.");
    c.def_static("get_custom_code_block", "(step: Step) -> str",
                 custom_code_block,
                 "The decoded, de-indented code of a custom code step.");
    c.def_static("_step_run_code", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 run_code,
                 "Run the step's code (custom code or a snippet) on the frame.");
    c.def_static("_get_custom_function_code", "(custom_function) -> str",
                 function_code, "The source text of a callable, or the empty text.");
}

}  // namespace sw
