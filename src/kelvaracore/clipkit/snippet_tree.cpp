// Snippet discovery: a root folder holds one folder per category (an optional
// numeric prefix such as "01_" sets their order), each holding ".py" snippets.
#include "helper.hpp"

namespace clipkit {

namespace {

nb::object category_name(nb::handle, nb::handle folder) {
    nb::object name = nb::borrow(folder);
    Py_ssize_t at = nb::cast<Py_ssize_t>(name.attr("find")(S("_")));
    if (at > 0 && truthy(slice(name, 0, at).attr("isnumeric")())) name = slice(name, at + 1, PY_SSIZE_T_MAX);
    name = name.attr("replace")(S("_"), S(" "));
    if (!eq(name, name.attr("upper")())) name = name.attr("capitalize")();
    return name;
}

nb::object snippets_for_root(nb::handle cls, nb::handle root, nb::handle system_snippet) {
    nb::object os_path = kvr::os_path();
    nb::list names = nb::borrow<nb::list>(kvr::ClassBuilder::builtin("sorted")(kvr::module_os().attr("listdir")(root)));
    nb::list result;
    for (nb::handle name : names) {
        if (truthy(name.attr("startswith")(S(".")))) continue;
        nb::object path = os_path.attr("join")(root, name);
        if (!truthy(os_path.attr("isdir")(path))) continue;
        nb::object category = cls.attr("get_category_name")(name);
        nb::dict kw;
        kw["snippet_dir_path"] = path;
        kw["system_snippet"] = system_snippet;
        kw["category"] = category;
        result.append(nb::make_tuple(category, cls.attr("generate_snippets_for_dir")(**kw)));
    }
    return result;
}

nb::object snippets_for_dir(nb::handle cls, nb::handle dir, nb::handle system_snippet, nb::handle category) {
    static kvr::Lazy Path("pathlib", "Path");
    nb::list result;
    nb::object helper = kvr::g("SnippetHelper");
    for (nb::handle entry : Path(dir).attr("glob")(S("*.py"))) {
        nb::object meta = kvr::try_except(
            [&]() -> nb::object {
                nb::object code = kvr::read_text(entry);
                nb::object shared = helper.attr("get_snippet_sharing_friendly_path")(to_str(entry));
                nb::dict kw;
                kw["snippet_path"] = shared;
                kw["code_block"] = code;
                kw["system_snippet"] = system_snippet;
                kw["category"] = category;
                return cls.attr("get_snippet_meta")(**kw);
            },
            [&](nb::python_error &) -> nb::object {
                kvr::log(cls.attr("logger"), "error", add(S("Could not get snippet code for "), to_str(entry)), true);
                return nb::object();
            });
        if (meta.is_valid()) result.append(meta);
    }
    return result;
}

}  // namespace

void add_discovery(kvr::ClassBuilder &c) {
    c.def_class("generate_snippets_for_root_dir",
                "(cls, snippet_root_dir: str, system_snippet: bool) -> list[tuple[str, list[SnippetMeta]]]",
                snippets_for_root, "One (category name, snippets) pair per category folder, in folder-name order.");
    c.def_class("generate_snippets_for_dir",
                "(cls, snippet_dir_path: str, system_snippet: bool, category: str | None) -> list[SnippetMeta]",
                snippets_for_dir, "The snippets of one folder; files that cannot be read are logged and left out.");
    c.def_class("get_category_name", "(cls, snippet_dir: str) -> str", category_name,
                "A category folder's name as users see it.");
}

}  // namespace clipkit
