// Reading a snippet's source text, without running it, into a SnippetMeta:
// the primary function (named as the file) with `df` first, its parameters'
// types from annotations, defaults from default expressions, choices from the
// file's own `class X(str, Enum)` declarations, texts from its docstring.
#include "helper.hpp"

namespace clipkit {

namespace {

// Turns snippet source into a SnippetMeta by walking its syntax tree. get_snippet_meta parses the
// text, collects the top-level functions and str/Enum classes, and hands them to _parse_func,
// which lines up defaults with arguments and calls _parse_arg for each one after df.
// find_enum_values serves both steps: it gives the choices of an enum-typed parameter and resolves
// a default such as Mode.FAST. The steps call each other through cls and by keyword, so the names
// in add_parsing's signatures are part of how they connect.
kvr::Lazy ast_mod("ast", nullptr);

nb::object node_kind(const char *name) { return ast_mod.attr(name); }

bool text_equal(nb::handle a, const char *b) { return eq(a, S(b)); }



// The value of the first enumeration record whose key, as text, is `key`.
nb::object enum_value_for(nb::handle records, nb::handle key) {
    // Resolves a default written as an enum member: for Mode.FAST the key is "FAST", and the
    // record {"key": "FAST", "value": "fast"} gives "fast". An unknown class arrives as None
    // records and gives None, as does an unknown key; with a repeated key the first record wins.
    if (!truthy(records)) return nb::none();
    for (nb::handle rec : records)
        if (eq(to_str(rec[S("key")]), key)) return nb::borrow(rec[S("value")]);
    return nb::none();
}

// Syntax errors, a file without functions and a missing primary function each return the
// provisional record with has_errors set, an empty params list and no code_block. Success returns
// a new record instead.
nb::object get_snippet_meta(nb::handle cls, nb::handle snippet_path, nb::handle code_block, nb::handle system_snippet,
                            nb::handle category) {
    nb::object Meta = kvr::g("SnippetMeta");
    // Built before parsing because its constructor derives the primary function name from the
    // path, and because the error branches need a record to fill in.
    nb::object meta = Meta(snippet_path, system_snippet, category, S(""), S(""), nb::list());

    nb::object tree = kvr::try_except(
        [&]() -> nb::object { return ast_mod.attr("parse")(code_block); },
        [&](nb::python_error &e) -> nb::object {
            kvr::log(cls.attr("logger"), "error", kvr::fcat({S("Could not parse snippet code for "), snippet_path}), true);
            nb::handle exc = e.value();
            nb::object kind = exc.type().attr("__name__");
            nb::object text = kvr::fcat({exc});
            meta.attr("short_desc") = kvr::fcat({S("ERROR: "), kind, S(": "), text});
            // traceback.format_exc formats the exception being handled at the time, so it has to
            // be called inside this handler.
            nb::object tb = kvr::import_attr("traceback", "format_exc")();
            meta.attr("long_desc") = kvr::fcat({text, S("\n"), tb});
            meta.attr("has_errors") = true;
            return nb::none();
        });
    // A successful ast.parse returns a module node, so None means the handler ran and has already
    // filled in the error fields.
    if (tree.is_none()) return meta;

    nb::object FunctionDef = node_kind("FunctionDef"), ClassDef = node_kind("ClassDef");
    nb::list functions, enum_classes;
    // Only direct children of the module are looked at. Functions nested in a class or an if block
    // are not collected, nor is an async def, which has a node kind of its own.
    for (nb::handle stmt : tree.attr("body")) {
        if (is_instance(stmt, FunctionDef)) {
            functions.append(stmt);
        } else if (is_instance(stmt, ClassDef)) {
            // Accepts exactly two plain names in this order, as in class Mode(str, Enum). A base
            // written enum.Enum is an attribute node without id, so such a class is passed over,
            // as is one with Enum as its only base.
            nb::object bases = stmt.attr("bases");
            if (nb::len(bases) == 2 && kvr::has_attr(bases[0], "id") && kvr::has_attr(bases[1], "id") &&
                text_equal(to_str(bases[0].attr("id")), "str") && text_equal(to_str(bases[1].attr("id")), "Enum"))
                enum_classes.append(stmt);
        }
    }
    if (nb::len(functions) == 0) {
        meta.attr("short_desc") = S("ERROR: No functions found in snippet file");
        meta.attr("has_errors") = true;
        return meta;
    }
    nb::object name = meta.attr("primary_function_name");
    bool located = false;
    // Checked before _parse_func so that a missing function yields an error record here and not
    // the assertion raised there. For "fill_gaps.py" a top-level fill_gaps must exist.
    for (nb::handle f : functions)
        if (eq(f.attr("name"), name)) { located = true; break; }
    if (!located) {
        meta.attr("short_desc") = kvr::fcat({S("ERROR: "), name, S("() could not be located in snippet file.")});
        meta.attr("has_errors") = true;
        return meta;
    }

    nb::dict kw;
    kw["primary_function_name"] = name;
    kw["functions"] = functions;
    kw["enum_classes"] = enum_classes;
    // The tuple order is fixed by the end of parse_func: params, short description, long
    // description.
    nb::object parsed = cls.attr("_parse_func")(**kw);
    nb::object params = parsed[0], short_desc = parsed[1], long_desc = parsed[2];

    nb::object code_meta = kvr::import_attr("kelvaracore.util", "CodeMetaUtil");
    nb::object worker_required = code_meta.attr("is_worker_required_parsed")(tree, name);
    nb::object engines = code_meta.attr("get_supported_engines_parsed")(tree, name);

    nb::dict args;
    args["snippet_path"] = snippet_path;
    args["system_snippet"] = system_snippet;
    args["category"] = category;
    args["short_desc"] = short_desc;
    args["long_desc"] = long_desc;
    args["params"] = params;
    args["worker_required"] = worker_required;
    args["supported_engines"] = engines;
    args["code_block"] = code_block;
    return Meta(**args);
}

// Returns (params, short description, long description) for the first function with the given
// name. Raises AttributeError when that function takes no argument or its first one is not df.
nb::object parse_func(nb::handle cls, nb::handle name, nb::handle functions, nb::handle enum_classes) {
    nb::object fn = nb::none();
    for (nb::handle f : functions)
        if (eq(f.attr("name"), name)) { fn = nb::borrow(f); break; }
    // Follows Python's assert: the test applies only while assertions are enabled.
    // get_snippet_meta has already made sure that the function exists.
    if (fn.is_none() && kvr::assertions_enabled())
        kvr::raise_obj(PyExc_AssertionError, kvr::fcat({S("Could not locate "), name, S("()")}));

    nb::object docstring = ast_mod.attr("get_docstring")(fn);
    nb::object docs = kvr::g("DocStringParser").attr("parse_docstring")(docstring);

    nb::object args = fn.attr("args");
    // In Python's syntax tree this list holds the ordinary arguments only. Keyword-only arguments,
    // *args and **kwargs sit in other fields and produce no SnippetParam.
    nb::object positional = args.attr("args"), defaults_nodes = args.attr("defaults");
    Py_ssize_t n = length(positional), d = length(defaults_nodes);

    nb::list defaults;
    if (d > 0) {
        // The tree lists only the defaults that exist, and they belong to the last arguments.
        // Padding the front gives both lists the same index: for (df, a, b=2, c=3), n is 4 and d
        // is 2, so the result is [None, None, 2, 3].
        for (Py_ssize_t i = 0; i < n - d; ++i) defaults.append(nb::none());
        nb::object Constant = node_kind("Constant"), Attribute = node_kind("Attribute");
        for (nb::handle expr : defaults_nodes) {
            if (is_instance(expr, Constant)) {
                defaults.append(expr.attr("value"));
            } else if (is_instance(expr, Attribute) && kvr::has_attr(expr.attr("value"), "id")) {
                nb::dict kw;
                kw["enum_classes"] = enum_classes;
                // For Mode.FAST the inner name "Mode" selects the enum class and the attribute
                // "FAST" the member.
                kw["param_type"] = nb::getattr(expr.attr("value"), "id");
                defaults.append(enum_value_for(cls.attr("find_enum_values")(**kw), expr.attr("attr")));
            } else {
                // Other expressions are not evaluated, so they read like a missing default. This
                // includes -1, which parses as a unary operation on 1, and [].
                defaults.append(nb::none());
            }
        }
    }

    nb::object fname = kvr::fcat({name});
    if (n == 0)
        kvr::raise_obj(PyExc_AttributeError, kvr::fcat({S("Primary function "), fname,
                                                  S("() must take at lease one parameter, df. E.g. def "), fname,
                                                  S("(df, ..):")}));
    nb::list params;
    Py_ssize_t i = 0;
    // i also counts df, which keeps it in step with defaults although df itself gets no
    // SnippetParam.
    for (nb::handle arg : positional) {
        if (i == 0) {
            if (!text_equal(arg.attr("arg"), "df"))
                kvr::raise_obj(PyExc_AttributeError, kvr::fcat({S("The first parameter of the primary function "), fname,
                                                          S("() must be df. E.g. def "), fname, S("(df, ..):")}));
        } else {
            nb::dict kw;
            kw["arg"] = arg;
            // With no defaults at all the list was never padded and is empty, so it must not be
            // indexed.
            kw["default_value"] = nb::len(defaults) ? nb::object(defaults[i]) : nb::none();
            kw["docs_dict"] = docs;
            kw["enum_classes"] = enum_classes;
            params.append(cls.attr("_parse_arg")(**kw));
        }
        ++i;
    }
    nb::object short_desc = docs[S("short_description")], long_desc = docs[S("long_description")];
    return nb::make_tuple(params, short_desc, long_desc);
}

// Reads type, list flag, choices and optional flag from the annotation's node shape. list[str]
// gives "str" with is_list set, a bare list gives no type with is_list set, and Mode gives "Mode"
// plus the choices of that enum class.
nb::object parse_arg(nb::handle cls, nb::handle arg, nb::handle default_value, nb::handle docs_dict,
                     nb::handle enum_classes) {
    nb::object name = arg.attr("arg");
    nb::object param_type = nb::none(), enum_values = nb::none();
    bool is_list = false;
    nb::object plain_types = kvr::g("SnippetParamTypes").attr("values")();
    nb::object Constant = node_kind("Constant");

    // One part of an annotation: a name, a subscript B[I] or a string annotation.
    auto inspect = [&](nb::handle part) {
        if (kvr::has_attr(part, "id")) {
            param_type = part.attr("id");
            if (text_equal(param_type, "list")) {
                param_type = nb::none();
                is_list = true;
            }
        } else if (kvr::has_attr(part, "slice")) {
            nb::object base = part.attr("value");
            // Lowercasing lets List[int] count like list[int]. With another base the index still
            // supplies the type, but is_list stays unset.
            if (kvr::has_attr(base, "id") && text_equal(base.attr("id").attr("lower")(), "list")) is_list = true;
            nb::object index = part.attr("slice");
            if (kvr::has_attr(index, "id")) param_type = index.attr("id");
            else if (is_instance(index, Constant)) param_type = index.attr("value");
        } else if (kvr::has_attr(part, "value") && nb::isinstance<nb::str>(part.attr("value"))) {
            // Reached for a string annotation such as "Mode". An annotation like datetime.date
            // also has a value, but that is a node and not text, so its type stays None.
            param_type = part.attr("value");
        }
        // A word outside the plain types may name one of the snippet's enum classes. If it names
        // none of them, the lookup gives None and the parameter simply has no choices.
        if (!param_type.is_none() && !contains(plain_types, param_type)) {
            nb::dict kw;
            kw["enum_classes"] = enum_classes;
            kw["param_type"] = param_type;
            enum_values = cls.attr("find_enum_values")(**kw);
        }
    };

    // None when the argument has no annotation. None has none of the attributes tested below, so
    // type, choices and both flags keep their starting values.
    nb::object annotation = arg.attr("annotation");
    inspect(annotation);
    // Mode | None is a binary operation with no id, slice or value, so the first call finds
    // nothing and the type comes from the left side. In int | str | None the left side is again a
    // union, which leaves the type None.
    if (kvr::has_attr(annotation, "left")) inspect(annotation.attr("left"));

    // True only for a union whose right side is the literal None, as in int | None. The attribute
    // tests come first because a right side such as the name str has no value to read.
    bool optional = kvr::has_attr(annotation, "op") && kvr::has_attr(annotation, "right") &&
                    kvr::has_attr(annotation.attr("right"), "value") &&
                    is_instance(annotation.attr("op"), node_kind("BitOr")) &&
                    annotation.attr("right").attr("value").is_none();

    nb::dict kw;
    kw["docs_dict"] = docs_dict;
    kw["param_name"] = name;
    nb::object docs = cls.attr("get_function_param_docs")(**kw);
    return kvr::g("SnippetParam")(name, optional, param_type, is_list, default_value, enum_values, docs);
}

// Gives the members as key/value records in source order: FAST = "fast" in class Mode becomes
// {"key": "FAST", "value": "fast"}.
nb::object find_enum_values(nb::handle, nb::handle enum_classes, nb::handle param_type) {
    nb::list values;
    nb::object Constant = node_kind("Constant");
    for (nb::handle c : enum_classes) {
        if (!eq(c.attr("name"), param_type)) continue;
        for (nb::handle stmt : c.attr("body")) {
            // Only plain assignments have targets. Methods, docstrings and annotated members such
            // as FAST: str = "fast" are skipped.
            if (!kvr::has_attr(stmt, "targets")) continue;
            nb::object targets = stmt.attr("targets");
            // A statement with targets but no assigned expression (`del X`)
            // assigns no constant and gives nothing.
            if (length(targets) < 1 || !kvr::has_attr(stmt, "value") || !is_instance(stmt.attr("value"), Constant))
                continue;
            // In a chained assignment A = B = "x" only A gets a record.
            nb::object first = targets[0];
            nb::object key = first.attr("id");
            nb::object value = stmt.attr("value").attr("value");
            nb::dict rec;
            rec["key"] = key;
            rec["value"] = value;
            values.append(rec);
        }
    }
    // None and not an empty list when the class is unknown or assigns no constants, so a parameter
    // without choices has enum_values None.
    return nb::len(values) ? nb::object(values) : nb::none();
}

// Takes the first docstring entry with this name, its text stripped of surrounding whitespace.
// None means that the parameter is not documented, or that the parsed docstring has no "params"
// key.
nb::object get_function_param_docs(nb::handle, nb::handle docs_dict, nb::handle param_name) {
    if (!contains(docs_dict, S("params"))) return nb::none();
    for (nb::handle p : docs_dict[S("params")])
        if (eq(to_str(p[S("name")]), param_name)) return to_str(p[S("doc")]).attr("strip")();
    return nb::none();
}

// The home folder is shortened before the separators change, because home is spelled with the
// host's own separators. On Windows, replacing the backslashes first would leave a path that no
// longer starts with that text.
nb::object sharing_friendly_path(nb::handle path) {
    nb::object home = to_str(kvr::import_attr("pathlib", "Path").attr("home")());
    return kvr::shorten_home(path, home).attr("replace")(S("\\"), S("/"));
}

}  // namespace

// Called by add_helper between creating the SnippetHelper builder and finishing it. The same
// builder gets the logger attribute that get_snippet_meta reads when parsing fails.
void add_parsing(kvr::ClassBuilder &c) {
    c.def_class("get_snippet_meta",
                "(cls, snippet_path: str, code_block: str, system_snippet: Optional[bool] = None, "
                "category: Optional[str] = None) -> SnippetMeta",
                get_snippet_meta,
                "Metadata of a snippet read from its source; a snippet that cannot be read "
                "comes back with has_errors set and the reason in short_desc.");
    c.def_class("_parse_func", "(cls, primary_function_name: str, functions: list, enum_classes: list) -> tuple",
                parse_func);
    c.def_class("_parse_arg", "(cls, arg, default_value, docs_dict: dict, enum_classes: list) -> SnippetParam",
                parse_arg);
    c.def_class("find_enum_values", "(cls, enum_classes: list, param_type) -> Optional[list[dict]]",
                find_enum_values);
    c.def_class("get_function_param_docs", "(cls, docs_dict: dict, param_name: str) -> Optional[str]",
                get_function_param_docs);
    c.def_static("get_snippet_sharing_friendly_path", "(snippet_path: str) -> str", sharing_friendly_path,
                 "The path with the home folder written as '~' and '/' as separator.");
}

}  // namespace clipkit
