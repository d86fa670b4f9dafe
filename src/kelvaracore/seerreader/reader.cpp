// Seerreader: a model's .conf file (INI, section "model") read into its
// fields, the report of missing required keys and the list of local files
// to upload with the model.
//
// The text is parsed by the interpreter's ConfigParser in its default
// settings: "%(key)s" interpolation is the only substitution, nothing is
// evaluated or run.
#include "reader.hpp"

namespace seerreader {

namespace {

nb::object strip(nb::handle text, const char *chars) { return text.attr("strip")(chars); }

// A value as _read returns it: blanks, double quotes, single quotes and line
// feeds stripped at both ends, once each, in that order.
nb::object strip_value(nb::handle v) {
    nb::object s = strip(v, " ");
    s = strip(s, "\"");
    s = strip(s, "'");
    return strip(s, "\n");
}

bool empty_or_none(nb::handle v) { return !truthy(v); }

nb::object read_model(nb::handle self, const char *key) { return self.attr("_read")("model", key); }

// "features": comma-separated names, each stripped of blanks and quotes.
void read_features(nb::handle features_list, nb::handle features) {
    if (empty_or_none(features)) return;
    for (nb::handle item : features.attr("split")(",")) {
        nb::object s = strip(item, " ");
        s = strip(s, "\"");
        s = strip(s, "'");
        features_list.attr("append")(s);
    }
}

// "features_help": one help text per feature; a count that differs from the
// features' is reported on stderr and the help is ignored.
void read_features_help(nb::handle self, nb::handle features_list, nb::handle help) {
    if (empty_or_none(help)) return;
    nb::object items = help.attr("split")(",");
    Py_ssize_t n_help = length(items), n_features = length(features_list);
    if (n_help != n_features) {
        kvr::print_to("stderr", {fcat({nb::str("Error reading 'features_help' key in model .conf file. Number "
                                               "of help info ("),
                                       nb::int_(n_help),
                                       nb::str(") does not match number of items in 'features' ("),
                                       nb::int_(n_features), nb::str("). Feature help will be ignored")})});
        return;
    }
    nb::object help_list = self.attr("features_help_list");
    for (nb::handle item : items) {
        nb::object s = nb::borrow(item);
        for (int round = 0; round < 3; ++round)
            for (const char *chars : {" ", "\"", "'", "\n", "\t"}) s = strip(s, chars);
        help_list.attr("append")(s);
    }
}

// The .conf text: the content given, else the file's.
nb::object read_conf_text(nb::handle path) {
    nb::object f = kvr::ClassBuilder::builtin("open")(path, "r");
    kvr::AtExit closer(f, "close");
    return f.attr("read")();
}

void reader_init(nb::handle self, nb::handle path, nb::handle content) {
    nb::object os_path = kvr::os_path();
    nb::object lowered = path.attr("lower")();
    kvr::check(truthy(lowered.attr("startswith")("s3")) || truthy(os_path.attr("exists")(path)));
    self.attr(KVR_S("config")) = kvr::g("ConfigParser")();
    self.attr(KVR_S("model_conf_content")) = content;
    self.attr(KVR_S("model_conf_path")) = path;
    self.attr(KVR_S("model_root_dir")) = self.attr("get_model_root_path")();
    if (empty_or_none(content)) self.attr(KVR_S("model_conf_content")) = read_conf_text(path);
    nb::object text = self.attr("model_conf_content");
    kvr::check(!empty_or_none(text), "A local path with model conf or model conf content needs to passed");
    self.attr("config").attr("read_string")(text);

    self.attr(KVR_S("name")) = read_model(self, "name");
    self.attr(KVR_S("desc")) = read_model(self, "desc");
    self.attr(KVR_S("features_list")) = nb::list();
    self.attr(KVR_S("predicted_label_name")) = read_model(self, "predicted_label_name");
    self.attr(KVR_S("contact")) = read_model(self, "contact");
    self.attr(KVR_S("features_help_list")) = nb::list();
    self.attr(KVR_S("model_artifacts")) = read_model(self, "model_artifacts");
    self.attr(KVR_S("model_artifacts_include_sub_dirs")) = read_model(self, "model_artifacts_include_sub_dirs");
    self.attr(KVR_S("model_file")) = read_model(self, "model_file");
    nb::object features = read_model(self, "features");
    nb::object features_list = self.attr("features_list");
    read_features(features_list, features);
    read_features_help(self, features_list, read_model(self, "features_help"));
}

// The required keys and the report line of each when it is missing.
struct Required { const char *field, *line; };
const Required REQUIRED[] = {
    {"name", "'name' key (model name) is missing.\n"},
    {"desc", "'desc' key (model description) is missing.\n"},
    {"features_list", "'features' key with a list of features separated by comma (,) is missing.\n"},
    {"predicted_label_name", "'predicted_label_name' key is missing.\n"},
    {"model_file", "'model_file' key needs to be defined.\n"},
};

nb::object verify_model_conf(nb::handle self) {
    nb::object report = nb::str("");
    for (const Required &r : REQUIRED)
        if (empty_or_none(self.attr(r.field))) report = add(report, nb::str(r.line));
    return report;
}

nb::object model_root_path(nb::handle self) {
    nb::object os = kvr::g("os");
    nb::object folder = kvr::os_path().attr("dirname")(self.attr("model_conf_path"));
    // A bare file name lies in the current folder.
    if (!truthy(folder)) folder = os.attr("getcwd")();
    kvr::check(kvr::path_exists(folder));
    return folder;
}

nb::object model_artifact_list(nb::handle self) {
    nb::object conf_path = self.attr("model_conf_path");
    nb::object root = self.attr("model_root_dir");
    kvr::check(!empty_or_none(conf_path));
    kvr::check(!empty_or_none(root));
    nb::list out;
    nb::object full_path = kvr::g("Homeshelf").attr("get_full_path");
    nb::object artifacts = self.attr("model_artifacts");
    if (!empty_or_none(artifacts)) {
        if (artifacts.equal(nb::str("*"))) {
            out.append(root);
        } else {
            for (nb::handle item : artifacts.attr("split")(",")) {
                nb::object name = item.attr("strip")().attr("replace")("*", "");
                nb::object p = full_path(name, root);
                out.append(p);
            }
        }
    }
    if (!contains(out, conf_path)) out.append(conf_path);
    nb::object model_file = self.attr("model_file");
    kvr::check(!empty_or_none(model_file));
    nb::object p = full_path(model_file, root);
    if (!contains(out, p)) out.append(p);
    return out;
}

// config[section][key], stripped; the default when either is missing.
nb::object read(nb::handle self, nb::handle section, nb::handle key, nb::handle dflt) {
    nb::object config = self.attr("config");
    return kvr::try_except(
        nb::handle(PyExc_KeyError),
        [&]() -> nb::object {
            nb::object sec = kvr::take(PyObject_GetItem(config.ptr(), section.ptr()));
            return strip_value(kvr::take(PyObject_GetItem(sec.ptr(), key.ptr())));
        },
        [&](nb::python_error &) -> nb::object { return nb::borrow(dflt); });
}

}  // namespace

void add_reader(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Seerreader");
    c.doc("A model .conf file: model name, description, features, label, contact and files.");
    c.def("__init__", "(self, model_conf_path: str, model_conf_content: Optional[str] = None)", reader_init);
    c.def("verify_model_conf", "(self) -> str", verify_model_conf,
          "The missing required keys, one line each; empty when nothing is missing.");
    c.def("get_model_root_path", "(self) -> str", model_root_path, "The folder of the .conf file.");
    c.def("get_model_artifact_list", "(self) -> List[str]", model_artifact_list,
          "The local paths to upload: the artifacts, the .conf file and the model file.");
    c.def("_read", "(self, section: str, key: str, default_value=None) -> Optional[str]", read);
    c.finish();
}

}  // namespace seerreader
