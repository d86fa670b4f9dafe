// The worksheet step record. Its instance dictionary (step_type, step_params,
// run_on_node, in that order) is the form stored in worksheet files and sent
// to workers; create_from_dict reads it back.
#include "step.hpp"

namespace steps {

namespace {

// The text of a file named by a step parameter; a leading "~" is the home
// folder. None when the file does not exist.
nb::object read_config_file(nb::handle value) {
    // Home is looked up on every call and passed in with the path, so "~/conn.json" resolves
    // against the home folder at the moment of reading. The value goes through to_str first, so a
    // path object works as well as text.
    nb::object path = kvr::expand_leading_tilde(to_str(value), to_str(kvr::import_attr("pathlib", "Path").attr("home")()));
    if (!kvr::path_exists(path)) return nb::none();
    return kvr::read_text(path);
}

// The configuration of a step of kind `kinds`, from `key` or the file named by `file_key`.
nb::object step_config(nb::handle self, std::initializer_list<const char *> kinds, const char *key,
                       const char *file_key, nb::handle make) {
    // The kind is tested before the parameters are read, so a step of another kind gives None even
    // when its dictionary holds a matching key. For a matching kind the result is whatever `make`
    // builds from the value found.
    nb::object step_type = self.attr("step_type");
    bool matches = false;
    for (const char *k : kinds)
        if (eq(step_type, kvr::g("StepType").attr(k))) { matches = true; break; }
    if (!matches) return nb::none();
    nb::object params = self.attr("step_params");
    nb::object k = kvr::g("StepParam").attr(key), fk = kvr::g("StepParam").attr(file_key);
    // The inline key wins: a step holding both CONN_CONF and CONN_CONF_FILE never has its file
    // read. Only presence counts, so a key stored with None still reaches `make`.
    if (contains(params, k)) return make(nb::object(params[k]));
    if (contains(params, fk)) {
        // A named file that does not exist ends in None, the same answer as a step with neither
        // key. The text of an existing file is handed to `make` undecoded.
        nb::object text = read_config_file(nb::object(params[fk]));
        if (text.is_none()) return nb::none();
        return make(text);
    }
    return nb::none();
}

// Works line by line: strip the indentation, drop full comment lines, cut the rest at the first
// '#'. "a = 1  # x\n# y\n\nb" becomes "a = 1  \n\nb\n": the blanks before the cut stay, the empty
// line stays, and a final line feed is added. Empty code gives an empty text.
nb::object remove_code_comments(nb::handle code) {
    nb::list out;
    nb::object hash = S("#");
    for (nb::handle raw : code.attr("splitlines")()) {
        nb::object line = raw.attr("lstrip")();
        // Skipped before the cut below, which would otherwise leave an empty line in place of each
        // full comment line.
        if (truthy(line.attr("startswith")(hash))) continue;
        Py_ssize_t at = nb::cast<Py_ssize_t>(line.attr("find")(hash));
        if (at >= 0) line = slice(line, 0, at);
        out.append(line);
        out.append(S("\n"));
    }
    return S("").attr("join")(out);
}

// The three assignments set the order of the instance dictionary, which is also the stored form,
// so they must keep their sequence. Without a step type nothing is validated; create_from_dict
// depends on that to start from an empty step.
void step_init(nb::handle self, nb::handle step_type, nb::handle step_params, nb::handle run_on_node) {
    self.attr("step_type") = step_type;
    // None gets a new dictionary for this step alone. A given dictionary is kept itself, not
    // copied, so later changes by the caller show up in the step.
    self.attr("step_params") = step_params.is_none() ? nb::object(nb::dict()) : nb::borrow(step_params);
    self.attr("run_on_node") = run_on_node;
    // Must follow the assignments, since validation reads step_type and step_params back from the
    // object.
    if (!step_type.is_none()) self.attr("validate_step")();
}

// Fills an empty step field by field and validates once at the end, when the kind and its
// parameters are both in place. Validating earlier would reject the step, as its type is still
// None.
nb::object create_from_dict(nb::handle step_dict) {
    nb::object step = kvr::g("Step")();
    nb::object deserialize = kvr::g("KvrDeserializer").attr("deserialize");
    nb::object step_type_enum = kvr::g("StepType");
    deserialize(step, step_dict, S("step_type"), nb::arg("enum_class") = step_type_enum);
    deserialize(step, step_dict, S("step_params"));
    deserialize(step, step_dict, S("run_on_node"));
    step.attr("validate_step")();
    return step;
}

// Reading this property can write to the step: a NODE_PREDICT step with run_on_node None is set to
// true and reports true. A SORT step with None reports false and keeps its None.
bool will_run_on_node(nb::handle self) {
    if (truthy(to_str(self.attr("step_type")).attr("startswith")(S("NODE_")))) self.attr("run_on_node") = true;
    return truthy(self.attr("run_on_node"));
}

void validate(nb::handle self) { validate_step(self); }

// The inline value or the file's text goes to ConnConfFactory.create_or_get; other kinds and steps
// without a usable key give None.
nb::object get_conn_conf(nb::handle self) {
    return step_config(self, {"LOAD", "SAVE", "JOIN"}, "CONN_CONF", "CONN_CONF_FILE",
                       kvr::g("ConnConfFactory").attr("create_or_get"));
}

// Same lookup as get_conn_conf, for a single kind and with ModelConfig.load as the builder.
nb::object get_model_conf(nb::handle self) {
    return step_config(self, {"NODE_MODEL_BUILD"}, "MODEL_CONF", "MODEL_CONF_FILE", kvr::g("ModelConfig").attr("load"));
}

nb::object get_friendly_name(nb::handle self) { return friendly_name(self); }

// "Decimal" gives "Double"; a name outside the table, such as "Integer", comes back unchanged. The
// match is exact, including letter case.
nb::object developer_friendly_type(nb::handle data_type) {
    static const char *const names[][2] = {{"Text", "String"}, {"Decimal", "Double"}, {"Date Time", "DateTime"}};
    for (auto &n : names)
        if (eq(data_type, S(n[0]))) return nb::object(S(n[1]));
    return nb::borrow(data_type);
}

// The prefix test protects names that merely contain the text: "Total Unnamed: 1" is returned as
// it is, though replace alone would alter it.
nb::object rename_col_for_spark(nb::handle col_name) {
    if (truthy(col_name.attr("startswith")(S("Unnamed: "))))
        return nb::object(col_name.attr("replace")(S("Unnamed: "), S("_c")));
    return nb::borrow(col_name);
}

}  // namespace

void add_step(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Step");
    c.doc("One recorded worksheet step: its kind, its parameters and whether it must run on a worker.");
    c.def("__init__",
          "(self, step_type: Union[StepType, None] = None, step_params: Union[dict[StepParam, Any], None] = None, "
          "run_on_node: Union[bool, None] = None)",
          step_init);
    c.def_static("create_from_dict", "(step_dict: dict) -> Step", create_from_dict,
                 "A validated step from its dictionary form.");
    c.def_property("will_run_on_node", will_run_on_node,
                   "Whether the step must run on a worker; marks NODE_ kinds for good.", "bool");
    c.def("validate_step", "(self)", validate,
          "Raise AssertionError when the parameters break a rule of the step's kind, "
          "AttributeError when the kind is unknown.");
    c.def_static("remove_code_comments", "(code: str) -> str", remove_code_comments,
                 "The code without '#' comments and without indentation, one line feed per line.");
    c.def("get_conn_conf", "(self) -> ConnConf | None", get_conn_conf,
          "The connection configuration of a LOAD, SAVE or JOIN step.");
    c.def("get_model_conf", "(self) -> ModelConfig | None", get_model_conf,
          "The model configuration of a NODE_MODEL_BUILD step.");
    c.def("get_friendly_name", "(self) -> str", get_friendly_name, "One line describing what the step does.");
    c.def_static("get_developer_friendly_type", "(data_type: str) -> str", developer_friendly_type,
                 "The developers' name of a data type's display name.");
    c.def_static("rename_col_for_spark", "(col_name)", rename_col_for_spark,
                 "Names of header-less columns as Spark gives them: 'Unnamed: 0' becomes '_c0'.");
    c.finish();
}

}  // namespace steps
