// The task flow text ("extract >> [clean, enrich] >> load") as a list of task
// groups and back, and the DAG identity (DAG key, user) that a DAG file's
// folder gives.
#include "common.hpp"

namespace chainkit {

namespace {

// One step of the flow: a group when it holds both brackets (names split at
// "," and left untrimmed), else the one trimmed name.
nb::object parse_step(nb::handle part) {
    // Outer blanks go first because strip("[]") below stops at the first character that is no
    // bracket: " [a, b] " would otherwise keep both of its brackets.
    nb::object step = to_str(part).attr("strip")();
    // "[clean, enrich]" becomes "clean, enrich" and then ["clean", " enrich"]; generate_files
    // strips each name itself before it checks it. "[a]" gives the same group as a bare "a".
    if (contains(step, S("[")) && contains(step, S("]"))) return step.attr("strip")("[]").attr("split")(",");
    nb::list group;
    // A step without both brackets stays one name even if it holds a comma: "a, b" gives ["a, b"].
    group.append(step);
    return group;
}

nb::object dag_string_to_list(nb::handle dag_string) {
    nb::list groups;
    // split yields at least one piece, so an empty text gives [['']] and "a >> " gives [['a'],
    // ['']]; empty names are not filtered out here.
    for (nb::handle part : dag_string.attr("split")(">>")) groups.append(parse_step(part));
    return groups;
}

nb::object list_to_dag_string(nb::handle dag_list) {
    nb::list steps;
    for (nb::handle group : dag_list) {
        // A group needs at least one name, since the other branch reads group[0]. The ", " it
        // writes comes back as a leading blank when the text is parsed again: ["b", "c"] becomes
        // "[b, c]" and then ["b", " c"].
        if (length(group) > 1)
            steps.append(fcat({S("["), S(", ").attr("join")(group), S("]")}));
        else
            steps.append(kvr::own(group[0]));
    }
    return S(" >> ").attr("join")(steps);
}

nb::object dag_identity(nb::handle dag_file_path) {
    nb::object path = kvr::os_path();
    // abspath comes before dirname because a bare "dag.py" has an empty dirname; made absolute, it
    // gives the working folder.
    nb::object folder = path.attr("dirname")(path.attr("abspath")(dag_file_path));
    nb::object pieces = folder.attr("split")(kvr::g("os").attr("sep"));
    Py_ssize_t n = length(pieces);
    // The two reads from the end below need two pieces. "/repo/ann/etl/dag.py" leaves the folder
    // "/repo/ann/etl", split into "", "repo", "ann" and "etl".
    if (n < 2)
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({S("Dag file "), to_str(dag_file_path),
                             S(" is not placed in a suitable folder structure. E.g. "
                               "git_repo/username/dag_key/some_file_containing_dag.py")}));
    // The key comes before the user, the reverse of their order in the path: ("etl", "ann") for
    // the folder above.
    return nb::make_tuple(to_str(kvr::own(pieces[n - 1])), to_str(kvr::own(pieces[n - 2])));
}

const char *const CONVERTER_DOC =
    "Converts a task flow text (task names joined by \">>\", a group of tasks in brackets, as in\n"
    "\"extract >> [clean, enrich] >> load\") into a list of task groups and back.\n\n"
    "Example:\n"
    "    DagFlowConverter.dag_string_to_list(\"a >> [b, c] >> d\")  # [['a'], ['b', ' c'], ['d']]\n"
    "    DagFlowConverter.list_to_dag_string([[\"a\"], [\"b\", \"c\"]])  # 'a >> [b, c]'";

}  // namespace

nb::object get_dag_info(nb::handle dag_file_path) {
    return kvr::try_except([&] { return dag_identity(dag_file_path); },
                           [&](nb::python_error &e) -> nb::object {
                               // Callers meet a NameError whatever Python error dag_identity
                               // raised, the FileNotFoundError for a shallow folder included; the
                               // text of the first error ends the message.
                               kvr::raise_from(e, PyExc_NameError,
                                               fcat({S("Could not generate (infer) DAG Id. Please fix the issue or "
                                                       "assign a DAG id manually in the python file that contains "
                                                       "your DAG. "),
                                                     to_str(e.value())}));
                           });
}

nb::object parse_flow(nb::handle dag_flow) {
    // Whatever an override returns must be iterable twice over, groups and then names, because
    // generate_files walks it that way.
    return kvr::g("DagFlowConverter").attr("dag_string_to_list")(dag_flow);
}

void add_dag_flow_converter(kvr::Module &m) {
    kvr::ClassBuilder c(m, "DagFlowConverter");
    c.doc(CONVERTER_DOC);
    c.def_static("dag_string_to_list", "(dag_string: str) -> list[list[str]]", dag_string_to_list,
                 "The flow text as a list of groups of task names, in flow order. Names inside brackets\n"
                 "are kept untrimmed.\n\nExample: DagFlowConverter.dag_string_to_list(\"a >> b\")  # [['a'], ['b']]");
    c.def_static("list_to_dag_string", "(dag_list: list[list[str]]) -> str", list_to_dag_string,
                 "The flow text of a list of groups: a group of several names in brackets, groups joined\n"
                 "by \" >> \".\n\nExample: DagFlowConverter.list_to_dag_string([[\"a\"], [\"b\"]])  # 'a >> b'");
    c.finish();
}

}  // namespace chainkit
