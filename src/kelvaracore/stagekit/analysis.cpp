// What an app folder holds: the payload model of one API function, read from
// the way its `payload` parameter is annotated in its source, and the whole
// folder's API endpoints, message-queue consumers and UI pages.
#include "apis.hpp"

namespace stagekit {
namespace {

// One function's analysis: its messages name the API and, where it helps,
// the file.
struct Payload {
    // Owned references, so the struct stays valid whatever happens to the caller's handles.
    // `globals` is the namespace in which annotation names are evaluated.
    nb::object ast, base_model, logger, globals;
    const char *level;  // of the progress records: "info" with log_info, else "debug"
    nb::str api;     // "API '<path> <name>()'"
    nb::str where;   // " (in <module_path>)"
    nb::object name;
    // Stays None until resolve() meets a pydantic model; analyze_function returns it as its
    // result.
    nb::object found = nb::none();

    // Follows the caller's log_info through `level`, whereas debug() and warning() keep their own
    // level whatever log_info says.
    void log_func(nb::handle msg) const { kvr::log(logger, level, msg); }
    void debug(nb::handle msg) const { kvr::log(logger, "debug", msg); }
    void warning(nb::handle msg, bool exc_info = false) const { kvr::log(logger, "warning", msg, exc_info); }

    // The class the name refers to, when it is a pydantic model.
    void resolve(nb::handle text) {
        static kvr::Lazy builtins("builtins", nullptr);
        // Evaluates the annotation's text as a Python expression in the given globals, so imported
        // names, dotted names and builtins such as dict all work. Only NameError is handled: a
        // dotted name whose last attribute is missing raises AttributeError, which goes on to the
        // caller.
        nb::object value = kvr::try_except(
            nb::handle(PyExc_NameError), [&]() -> nb::object { return builtins.attr("eval")(text, globals); },
            [&](nb::python_error &) -> nb::object {
                warning(fcat({S("Could not analyze "), api, where, S(" payload type.")}), true);
                return nb::object();
            });
        // An invalid object, unlike None, can only come from the handler above, so a name that
        // evaluates to None still goes on to the next check.
        if (!value.is_valid()) return;
        // issubclass needs a class as its first argument and raises TypeError for other values. A
        // class that is no pydantic model, such as dict, leaves `found` as it was.
        if (!truthy(builtins.attr("issubclass")(value, base_model))) return;
        log_func(fcat({api, S(" has a payload of pydantic model type: "), value.attr("__name__")}));
        // A later match replaces an earlier one: for Union[A, B] with two models, B is the one
        // kept.
        found = value;
    }

    // `kind` is the name of a node class in Python's ast module, e.g. "Name" for a bare
    // identifier.
    bool is(nb::handle node, const char *kind) { return is_instance(node, ast.attr(kind)); }

    // Picks out the names in the annotation by its syntax shape and hands them to resolve(). The
    // result is left in `found`; a shape without a usable name is only logged.
    void classify(nb::handle annotation) {
        // Only the left operand is looked at. `A | None` has the Name A there; `None | A` has a
        // Constant and `A | B | None` another BinOp, neither with an `id`, so both end in the last
        // branch.
        if (is(annotation, "BinOp") && kvr::has_attr(annotation.attr("left"), "id")) {
            debug(add(api, S(" has a payload of complex BinOp type, e.g. MyClass | None. ")));
            resolve(annotation.attr("left").attr("id"));
        } else if (is(annotation, "Subscript") && kvr::has_attr(annotation.attr("value"), "id") &&
                   (eq(annotation.attr("value").attr("id"), S("Union")) ||
                    eq(annotation.attr("value").attr("id"), S("Optional")))) {
            log_func(add(api, S(" has a payload of complex Subscript type, e.g. Union, Optional etc. ")));
            nb::list names;
            // Optional[A] has the Name A as its slice, while Union[A, B] has a Tuple whose
            // elements are tried one by one. Elements that are not bare names, such as models.A or
            // the constant None, are passed over.
            nb::object inner = annotation.attr("slice");
            if (is(inner, "Tuple")) {
                for (nb::handle element : inner.attr("elts"))
                    if (is(element, "Name")) names.append(element.attr("id"));
            } else if (kvr::has_attr(inner, "id")) {
                names.append(inner.attr("id"));
            }
            // NoneType stands for the absent value, not for a payload class, so it is not
            // evaluated.
            for (nb::handle n : names)
                if (!eq(n, S("NoneType")) && !eq(n, S("None"))) resolve(n);
        } else if (is(annotation, "Name")) {
            resolve(annotation.attr("id"));
        } else if (is(annotation, "Attribute")) {
            // The syntax tree nests a dotted name from the right: for models.orders.Order the
            // outermost node holds "Order". Inserting at the front therefore gives [Order],
            // [orders, Order], and finally [models, orders, Order] with the root name.
            nb::list parts;
            nb::object current = nb::borrow(annotation);
            while (is(current, "Attribute")) {
                parts.insert(0, current.attr("attr"));
                current = current.attr("value");
            }
            if (is(current, "Name")) parts.insert(0, current.attr("id"));
            nb::object full_name = S(".").attr("join")(parts);
            debug(fcat({api, S(" has a payload type: '"), annotation, S("' as ast.Attribute, which refers to '"),
                        full_name, S("'. Analyzing.")}));
            resolve(full_name);
        } else {
            // Quoted annotations also arrive here, since 'MyModel' in quotes is a Constant node,
            // as do list[A] and typing.Optional[A].
            log_func(fcat({api, S(" has a payload type of: '"), annotation, S("' which was not analyzed.")}));
        }
    }
};

// The first positional parameter named exactly "payload", or an invalid
// object when there is none.
nb::object payload_parameter(nb::handle func_def) {
    // `args.args` leaves out keyword-only and positional-only parameters, which ast keeps in
    // separate lists; a payload declared after `*` is not found.
    for (nb::handle arg : func_def.attr("args").attr("args"))
        if (eq(arg.attr("arg"), S("payload"))) return nb::borrow(arg);
    return nb::object();
}

// One guarded step of the app analysis: its failure is logged with the
// traceback and the analysis goes on.
template <typename F> void guarded(nb::handle logger, const char *failure, F &&step) {
    // BaseException also covers SystemExit and KeyboardInterrupt, so app code that exits while it
    // is being loaded does not end the analysis.
    nb::handle any(PyExc_BaseException);
    kvr::try_except(any, std::forward<F>(step), [&](nb::python_error &) { kvr::log(logger, "error", failure, true); });
}

// How many elements a search found, told in the analysis's words.
Py_ssize_t counted(nb::handle logger, nb::handle found, const std::string &what) {
    Py_ssize_t n = length(found);
    if (n == 0)
        kvr::log(logger, "info", "App does not have any " + what + ".");
    else
        kvr::log(logger, "info", "Located a total of " + std::to_string(n) + " " + what + ".");
    return n;
}

}  // namespace

// Returns the pydantic class of the payload, or None when there is no such parameter, no
// annotation or no model in it. The log records tell these cases apart; the return value does not.
nb::object analyze_function(nb::handle path, nb::handle func, nb::handle module_path, nb::handle globals_dict,
                            nb::handle log_info) {
    nb::object ast = kvr::import("ast");
    nb::object inspect = kvr::import("inspect");
    nb::object base_model = kvr::import("pydantic").attr("BaseModel");
    nb::object logger = kvr::logger_of(api_helper());
    nb::object func_name = kvr::to_str(func.attr("__name__"));
    // The values follow the order of Payload's fields; `found` is left out and keeps its default
    // None.
    Payload p{ast,
              base_model,
              logger,
              nb::borrow(globals_dict),
              truthy(log_info) ? "info" : "debug",
              fcat({S("API '"), path, S(" "), func_name, S("()'")}),
              fcat({S(" (in "), module_path, S(")")}),
              func_name};
    // Reading the source keeps the annotation as it was written. getsource raises OSError when no
    // source is available, and it keeps the indentation, so ast.parse accepts functions defined at
    // module level.
    nb::object source = inspect.attr("getsource")(func);
    nb::object tree = ast.attr("parse")(source);
    nb::object func_def;
    // ast.walk goes breadth first, so the outer function is met before async functions nested in
    // its body.
    for (nb::handle node : ast.attr("walk")(tree))
        if (is_instance(node, ast.attr("AsyncFunctionDef"))) {
            func_def = nb::borrow(node);
            break;
        }
    if (!func_def.is_valid())
        kvr::raise_obj(PyExc_ValueError, fcat({S("Could not load "), p.api, p.where, S(".")}));
    nb::object param = payload_parameter(func_def);
    if (!param.is_valid()) {
        p.log_func(fcat({p.api,
                         S(" does not have a payload param defined. Please make sure to define 'request' param, "
                           "(e.g. 'async def "),
                         func_name,
                         S("(request, **kwargs)') to extract payload(s) manually from the FastAPI/Starlette "
                           "Request object.")}));
        return nb::none();
    }
    nb::object annotation = param.attr("annotation");
    // The tree has a real None here only if nothing was annotated; `payload: None` would give a
    // Constant node.
    if (annotation.is_none()) {
        p.log_func(fcat({p.api, p.where,
                         S(" has payload param defined, but without a type annotation E.g. param: "
                           "MyPydanticClass. Run-time will convert incoming payload into a dictionary, if the API "
                           "request content-type is 'application/json'.")}));
        return nb::none();
    }
    p.classify(annotation);
    // A bare `dict` is a valid choice that yields no model, so it must not cause the warning
    // below. dict[str, int] is a Subscript and does cause it.
    bool plain_dict = is_instance(annotation, ast.attr("Name")) && eq(annotation.attr("id"), S("dict"));
    if (p.found.is_none() && !plain_dict)
        p.warning(fcat({S("The 'payload' argument in "), p.api, p.where,
                        S(" has an unknown type. To correctly handle incoming JSON as a dict, leave the type "
                          "annotation empty (e.g., 'async def "),
                        func_name, S("(payload, **kwargs)'), or explicitly specify 'dict' (e.g., 'async def "),
                        func_name,
                        S("(payload: dict, **kwargs)'). Alternatively, you can use a Pydantic model (e.g., 'async "
                          "def "),
                        func_name,
                        S("(payload: MyModel, **kwargs)'), where 'MyModel' inherits from BaseModel (e.g., 'class "
                          "MyModel(BaseModel)'). For more complex cases, consider removing the 'payload' parameter "
                          "and accessing the data directly from the 'request' object (e.g., 'async def "),
                        func_name, S("(request, **kwargs)'), which will be of type FastAPI/Starlette Request object.")}));
    return p.found;
}

// Runs three independent steps, then logs a summary. The results live outside the steps, so a step
// that fails before setting its own leaves 0 or false behind.
void analyze(nb::handle app_folder) {
    nb::object os = kvr::g(KVR_S("os"));
    nb::object helper = api_helper();
    nb::object logger = helper.attr("logger");
    nb::object folder = truthy(app_folder) ? nb::borrow(app_folder) : os.attr("getcwd")();
    Py_ssize_t api_count = 0, mq_count = 0;
    bool has_ui = false;

    guarded(logger, "Could not analyze APIs. Please fix the issue and try again.", [&]() {
        kvr::log(logger, "info", "Analyzing API Endpoints..");
        // In strict mode a duplicate path or a marked function that is not async raises, which
        // guarded() turns into an error record.
        nb::object found = helper.attr("load_api_modules")(folder, nb::arg("refresh") = true,
                                                           nb::arg("strict") = true, nb::arg("log_info") = true);
        api_count = counted(logger, found, "API endpoints");
    });
    guarded(logger, "Could not analyze MQ consumers. Please fix the issue and try again.", [&]() {
        kvr::log(logger, "info", "Analyzing MQ consumers..");
        // Imported inside the step, so a failing import is logged like any other failure and the
        // UI check still runs.
        nb::object kit = kvr::import("kelvaracore.courierkit").attr("Courierkit");
        nb::object found = kit.attr("load_consumers")(nb::arg("folder") = folder, nb::arg("analyze_only") = true);
        mq_count = counted(logger, found, "MQ consumers");
    });
    guarded(logger, "Could not analyze for UI. Please fix the issue and try again.", [&]() {
        kvr::log(logger, "info", "Analyzing App UI elements..");
        nb::object path = kvr::os_path();
        // Leaves only this step, with has_ui still false.
        if (!truthy(path.attr("isfile")(path.attr("join")(folder, "Home.py"))))
            return kvr::log(logger, "info", "App does not have a UI (No Home.py found)");
        // Set before the pages are listed, so a failure while reading that folder does not hide
        // the UI from the summary.
        has_ui = true;
        kvr::log(logger, "info", "App has a UI (Home.py found)");
        nb::object pages = path.attr("join")(folder, "pages");
        if (!truthy(path.attr("isdir")(pages))) return;
        nb::list names;
        for (nb::handle name : os.attr("listdir")(pages))
            if (truthy(name.attr("endswith")(".py"))) names.append(name);
        // listdir gives no particular order; sorting keeps the log the same from run to run.
        names.sort();
        for (nb::handle name : names) kvr::log(logger, "info", fcat({S("App has a UI page in '"), name, S("'")}));
    });
    kvr::log(logger, "info",
             "App Summary:\n\u2022 API Endpoints: " + std::to_string(api_count) + "\n\u2022 MQ Consumers : " +
                 std::to_string(mq_count) + "\n\u2022 UI Available : " + (has_ui ? "Yes" : "No"));
    // Stands outside guarded(), so this error does reach the caller. One endpoint, consumer or
    // Home.py is enough to avoid it; a folder whose steps all failed early is reported the same
    // way.
    if (api_count == 0 && mq_count == 0 && !has_ui)
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({S("The specified App folder "), folder,
                             S(" does not have any recognized App element such as APIs, MQ consumers or UI pages.")}));
}

}  // namespace stagekit
