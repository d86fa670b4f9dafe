// Snippet metadata: the record of one snippet file, its display names and its
// serialisable form. Paths are split by the interpreter's own path classes.
#include "meta.hpp"

namespace clipkit {

namespace {

// Defines the SnippetMeta class, a plain record filled once by its constructor. The constructor
// derives primary_function_name from the path through _extract_name_from_path, which asks
// _is_windows_path whose splitting rules apply: a backslash anywhere or a colon as second
// character selects the Windows ones. By contrast, file_name and name_for_users are worked out
// from snippet_path on each read, so assigning a new path later changes them but leaves
// primary_function_name as it was. to_pydantic_obj copies the stored and derived values into one
// SnippetMetaJS.
bool is_windows_path(nb::handle path) {
    if (contains(path, S("\\"))) return true;
    if (length(path) < 2) return false;
    return eq(path[1], S(":"));
}

// Drops the folders and the last suffix only: "C:\clips\fill.v2.py" gives "fill.v2". The
// constructor stores the result as the name of the function that get_snippet_meta then looks for,
// so a change here changes which function counts as primary.
nb::object stem(nb::handle self, nb::handle path) {
    static kvr::Lazy windows("pathlib", "PureWindowsPath");
    static kvr::Lazy host("pathlib", "Path");
    bool win = truthy(self.attr("_is_windows_path")(path));
    return (win ? windows(path) : host(path)).attr("stem");
}

// On a POSIX host a backslash is no separator, so "C:\clips\fill.py" gives "C:\clips\fill" here,
// while _extract_name_from_path gives "fill".
nb::object file_name(nb::handle snippet_path) {
    if (snippet_path.is_none()) return S("?");
    nb::object os_path = kvr::os_path();
    nb::object base = os_path.attr("basename")(snippet_path);
    return os_path.attr("splitext")(base)[0];
}

nb::object file_name_for_users(nb::handle file_name) {
    if (!truthy(file_name)) return S("?");
    return display_name(file_name);
}

// get_snippet_meta first builds a record with empty texts and no params through this constructor,
// then either writes its error fields or builds a second, complete record.
void meta_init(nb::handle self, nb::handle snippet_path, nb::handle system_snippet, nb::handle category,
               nb::handle short_desc, nb::handle long_desc, nb::handle params, nb::handle worker_required,
               nb::handle supported_engines, nb::handle has_errors, nb::handle code_block) {
    self.attr("snippet_path") = snippet_path;
    self.attr("primary_function_name") = self.attr("_extract_name_from_path")(snippet_path);
    self.attr("system_snippet") = system_snippet;
    self.attr("category") = category;
    self.attr("short_desc") = short_desc;
    self.attr("long_desc") = long_desc;
    self.attr("params") = params;
    self.attr("worker_required") = worker_required;
    // A fresh list per record: records never share their engine list.
    self.attr("supported_engines") = supported_engines.is_none() ? nb::object(nb::list()) : nb::borrow(supported_engines);
    self.attr("has_errors") = has_errors;
    self.attr("code_block") = code_block;
}

nb::object own_file_name(nb::handle self) {
    return nb::object(self.attr("get_file_name")(nb::getattr(self, "snippet_path")));
}

// Reads the file_name property rather than the path, so a None path arrives here as "?".
nb::object own_name_for_users(nb::handle self) {
    return nb::object(self.attr("get_name_for_users")(nb::getattr(self, "file_name")));
}

// Each parameter is converted by its own to_pydantic_obj, in list order, so params must be
// iterable and not None. The keys below are passed as keyword arguments and must match the names
// SnippetMetaJS takes.
nb::object meta_to_pydantic(nb::handle self) {
    static kvr::Lazy js("kelvaracore.api_def", "SnippetMetaJS");
    nb::list params;
    for (nb::handle p : self.attr("params")) params.append(p.attr("to_pydantic_obj")());
    nb::dict kw;
    kw["snippet_path"] = nb::getattr(self, "snippet_path");
    kw["primary_function_name"] = nb::getattr(self, "primary_function_name");
    // Passed as held (True, False or None), so the record keeps the flag.
    kw["system_snippet"] = nb::getattr(self, "system_snippet");
    kw["category"] = nb::getattr(self, "category");
    kw["short_desc"] = or_none(nb::getattr(self, "short_desc"));
    kw["long_desc"] = or_none(nb::getattr(self, "long_desc"));
    kw["params"] = params;
    kw["worker_required"] = or_none(nb::getattr(self, "worker_required"));
    kw["supported_engines"] = nb::getattr(self, "supported_engines");
    kw["has_errors"] = or_none(nb::getattr(self, "has_errors"));
    kw["code_block"] = nb::getattr(self, "code_block");
    kw["file_name"] = nb::getattr(self, "file_name");
    kw["name_for_users"] = nb::getattr(self, "name_for_users");
    return js(**kw);
}

}  // namespace

// get_snippet_meta passes these constructor arguments by keyword, so renaming one in the signature
// text means renaming it there too. The order in the text follows the parameters of meta_init.
void add_meta(kvr::Module &m) {
    kvr::ClassBuilder c(m, "SnippetMeta");
    c.doc("Metadata of one code snippet file.");
    c.def("__init__",
          "(self, snippet_path: str, system_snippet: Optional[bool], category: Optional[str], "
          "short_desc: Optional[str], long_desc: Optional[str], params: list[SnippetParam], "
          "worker_required: bool = False, supported_engines: Optional[list[KVREng]] = None, "
          "has_errors: bool = False, code_block: Optional[str] = None)",
          meta_init);
    c.def("_extract_name_from_path", "(self, path: str) -> str", stem,
          "The file stem of a path; Windows paths are split by Windows rules on every host.");
    c.def_static("_is_windows_path", "(path: str) -> bool", is_windows_path);
    c.def_static("get_file_name", "(snippet_path: Optional[str]) -> str", file_name,
                 "The file name without extension, by the host's path rules; '?' for None.");
    c.def_property("file_name", own_file_name, (const char *)nullptr, "str");
    c.def_static("get_name_for_users", "(file_name: Optional[str]) -> str", file_name_for_users,
                 "A file name as users see it: blanks for underscores, capitalised; '?' when empty.");
    c.def_property("name_for_users", own_name_for_users, (const char *)nullptr, "str");
    c.def("to_pydantic_obj", "(self) -> SnippetMetaJS", meta_to_pydantic);
    c.finish();
}

}  // namespace clipkit
