// Notebook runs: one notebook with papermill, the search for notebooks below
// a folder, and the run of every notebook found with per-pattern parameters.
#include "common.hpp"

namespace pagekit {

namespace {

// Tells text from Path objects. The suffix, "~" and default output steps use string methods, so
// they apply to text alone.
bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

// Each list holds a path once, in order of first entry. A notebook that succeeds twice counts
// once, while one that fails and later succeeds stands in both lists.
void record(const char *list_name, nb::handle path) {
    nb::object history = facade().attr(list_name);
    if (!contains(history, path)) history.attr("append")(path);
}

nb::object papermill() {
    // The first lookup carries out the lazy import, so a missing package shows up at the first run
    // and not when the module loads.
    return kvr::try_except([]() { return kvr::g("papermill"); },
                           [](nb::python_error &) -> nb::object {
                               kvr::raise(PyExc_ModuleNotFoundError,
                                          "Please install papermill for this functionality using 'pip install "
                                          "papermill'");
                           });
}

// Wildcard match of a relative path as the platform compares file names.
bool matches(nb::handle relative, nb::handle pattern) {
    return truthy(kvr::g("fnmatch").attr("fnmatch")(relative, pattern));
}

}  // namespace

nb::object execute_notebook(nb::handle input_path, nb::handle parameters, nb::handle cwd, nb::handle kernel_name,
                            nb::handle output_path, nb::handle failed_output_path, nb::handle raise_on_failure,
                            nb::dict kwargs) {
    nb::object cls = facade();
    nb::object path = kvr::os_path();
    nb::object input = nb::borrow(input_path);
    // Stays empty for a Path input, and dirname gives the same for a bare file name. The working
    // folder is then left as the caller passed it.
    nb::object input_dir = nb::str("");
    if (is_text(input)) {
        // "~/etl/load" becomes "~/etl/load.ipynb" and then "/home/u/etl/load.ipynb". The folder is
        // taken after the expansion, so it can serve as a working folder.
        if (!truthy(input.attr("endswith")(".ipynb"))) input = add(input, nb::str(".ipynb"));
        input = home_expanded(input);
        input_dir = path.attr("dirname")(input);
    }

    nb::object output = nb::borrow(output_path);
    // An explicit output path skips this block and is used as given.
    if (!truthy(output)) {
        if (!is_text(input)) kvr::raise(PyExc_AssertionError, "If no output path is provided, input path must be a string");
        nb::object folder = cls.attr("default_output_folder");
        // With the folder "/out" and the home "/home/u", "/home/u/p/n.ipynb" goes to
        // "/out/p/n.ipynb" and "/data/n.ipynb" to "/out/data/n.ipynb". Without a folder the first
        // becomes "/home/u/p/n_output.ipynb".
        output = truthy(folder) ? below(folder, cls.attr("_remove_home_dir")(input))
                                 : input.attr("replace")(".ipynb", "_output.ipynb", 1);
        // papermill would replace the notebook with its executed copy
        if (same_file(output, input))
            kvr::raise_obj(PyExc_ValueError,
                           fcat({nb::str("The output path "), output, nb::str(" would replace the input notebook "),
                                 input, nb::str("; choose another default output folder or pass output_path")}));
    }

    nb::object out_dir = path.attr("dirname")(output);
    // A bare file name has an empty folder part, and makedirs raises on an empty path.
    if (truthy(out_dir) && !truthy(path.attr("exists")(out_dir))) {
        note("debug", fcat({nb::str("Output dir "), out_dir, nb::str(" doesn't exist, creating")}));
        // exist_ok covers a folder that another process creates after the check above.
        kvr::g("os").attr("makedirs")(out_dir, nb::arg("exist_ok") = true);
    }

    nb::object workdir = nb::borrow(cwd);
    if (truthy(workdir)) {
        if (is_text(workdir)) workdir = home_expanded(workdir);
    } else if (truthy(input_dir)) {
        workdir = input_dir;
    }

    note("info", fcat({nb::str("Executing notebook: "), input}));
    // Fetched outside the guarded call below, so a missing package raises to the caller and is not
    // recorded as a failed run.
    nb::object pm = papermill();
    // The history holds text, so a Path and its equal string count as one entry.
    nb::object recorded = to_str(input);

    return kvr::try_except(
        [&]() -> nb::object {
            nb::dict call;
            call["input_path"] = input;
            call["output_path"] = output;
            call["parameters"] = parameters;
            call["cwd"] = workdir;
            call["kernel_name"] = kernel_name;
            // Options named like the five keys above bind to the function's own parameters, so
            // this loop only adds further ones.
            for (auto [k, v] : kwargs) call[k] = v;
            kvr::take(PyObject_Call(pm.attr("execute_notebook").ptr(), nb::tuple().ptr(), call.ptr()));
            note("info", fcat({nb::str("Notebook successful. Output: "), output}));
            record("successful_notebooks", recorded);
            return nb::bool_(true);
        },
        [&](nb::python_error &e) -> nb::object {
            note("error", fcat({nb::str("Notebook failed, output in: "), output}), true);
            // Recorded before the copy, so the entry remains even if copying raises.
            record("failed_notebooks", recorded);
            cls.attr("_copy_failed")(nb::arg("input_path") = recorded, nb::arg("output_path") = to_str(output),
                                     nb::arg("failed_output_path") = failed_output_path);
            // Comes after the copy, so the failed output is kept in both modes. The caller
            // receives papermill's own error.
            if (truthy(raise_on_failure)) throw e;
            return nb::bool_(false);
        });
}

nb::object find_notebooks(nb::handle start_path, nb::handle exclude) {
    nb::object path = kvr::os_path();
    // execute_notebooks expands the start folder the same way, so both derive the same relative
    // paths.
    nb::object start = path.attr("expanduser")(start_path);
    nb::object patterns = exclude.is_none() ? nb::object(nb::list()) : nb::borrow(exclude);
    nb::list found;
    // Links to folders are not followed; folders that cannot be listed are skipped.
    for (nb::handle entry : kvr::g("os").attr("walk")(start)) {
        nb::object root = entry[0];
        nb::object files = entry[2];
        for (nb::handle name : files) {
            // The suffix test is case-sensitive: "N.IPYNB" is passed over.
            if (!truthy(nb::borrow(name).attr("endswith")(".ipynb"))) continue;
            nb::object file = path.attr("join")(root, name);
            // Patterns see the path below the start folder: "/nb/etl/load.ipynb" found from "/nb"
            // is tested as "etl/load.ipynb".
            nb::object relative = path.attr("relpath")(file, start);
            bool excluded = false;
            for (nb::handle pattern : patterns)
                if ((excluded = matches(relative, pattern))) break;
            // The checkpoint test looks at the whole path, so a start folder that itself lies in a
            // checkpoint folder yields nothing.
            if (excluded || contains(file, nb::str(".ipynb_checkpoints"))) continue;
            found.append(file);
        }
    }
    // Sorting makes the run order independent of the file system's listing. It compares text, so
    // "10_load.ipynb" runs before "2_clean.ipynb".
    found.sort();
    return found;
}

void execute_notebooks(nb::handle start_path, nb::handle exclude, nb::handle notebook_params) {
    nb::object cls = facade();
    nb::object path = kvr::os_path();
    note("info", fcat({nb::str("Starting to execute notebooks in: "), start_path}));
    // Clears earlier results so that the summary counts this batch alone.
    cls.attr("reset_history")();
    nb::object params = truthy(notebook_params) ? nb::borrow(notebook_params) : nb::object(nb::dict());
    nb::object paths = cls.attr("find_notebooks")(nb::arg("start_path") = start_path, nb::arg("exclude") = exclude);
    nb::object start = path.attr("expanduser")(start_path);
    for (nb::handle notebook : paths) {
        note("info", fcat({nb::str("Executing notebook: "), notebook}));
        nb::object relative = path.attr("relpath")(notebook, start);
        // None remains when no pattern matches, and the notebook then runs without parameters from
        // here.
        nb::object chosen = nb::none();
        for (nb::handle item : params.attr("items")()) {  // the last matching pattern wins
            nb::object pattern = item[0];
            if (matches(relative, pattern)) chosen = item[1];
        }
        if (truthy(chosen))
            note("info", fcat({nb::str("** Notebook has custom parameters defined:\n"), chosen}));
        // The returned flag is not needed, since the outcome is already in the history.
        // raise_on_failure keeps its default of False, so the loop goes on after a failed run.
        cls.attr("execute_notebook")(nb::arg("input_path") = notebook, nb::arg("parameters") = chosen);
    }
    // The totals come from the history lists that the runs filled, not from the number of paths
    // found.
    nb::object ok = nb::int_(length(cls.attr("successful_notebooks")));
    nb::object failed = nb::int_(length(cls.attr("failed_notebooks")));
    note("info", fcat({nb::str("Completed running notebooks. \nSuccessful: "), ok, nb::str(" \nFailed    : "), failed,
                       nb::str(" \nTotal     : "), add(ok, failed)}));
}

}  // namespace pagekit
