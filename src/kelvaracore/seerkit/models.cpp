// models: region calls (deploy, tokens, lists) on the current region,
// MLflow signatures and model configurations built from a dataframe, and the
// class table of the facade.
#include "common.hpp"

namespace seerkit {

namespace {

// -- region calls --------------------------------------------------------------

// A member of the current region: each region call asks `regions` anew.
nb::object region_member(const char *name) {
    // The result is whatever the region holds under that name: deploy and get_session_token call
    // it at once, while the list members return it as it is.
    return kvr::connected_region().attr(name);
}

// The unnamed tuple and dict at the end take the *args and **kwargs of the Python signature. They
// are accepted and dropped, here and in the other members with that tail, so a surplus argument
// never reaches the region.
nb::object deploy(nb::handle deployment_key, nb::handle prefix, nb::handle model_name, nb::handle model_dir,
                  nb::tuple, nb::dict) {
    // Everything goes by keyword, so these four names must match the parameters of the region's
    // deploy_model, whatever their order. A model_dir of None is passed on as None; no folder is
    // chosen here.
    return region_member("deploy_model")(nb::arg("deployment_key") = deployment_key, nb::arg("prefix") = prefix,
                                         nb::arg("model_name") = model_name, nb::arg("model_dir") = model_dir);
}

// Nothing is checked, kept or retried here: an earlier token and the retry count are simply handed
// to the region. The defaults (False, None and 3) stand in the signature text in add_models.
nb::object get_session_token(nb::handle api_url, nb::handle for_upload, nb::handle token, nb::handle retry, nb::tuple,
                             nb::dict) {
    return region_member("get_model_api_session_token")(nb::arg("api_url") = api_url,
                                                        nb::arg("for_upload") = for_upload, nb::arg("token") = token,
                                                        nb::arg("retry") = retry);
}

// This member and the two after it read an attribute of the region and do not call it, so errors
// met while the region produces its list come out of the attribute read.
nb::object get_list() { return region_member("model_list"); }
nb::object get_deployment_list() { return region_member("model_deployment_list"); }
nb::object get_prefix_list() { return region_member("model_prefix_list"); }

// -- configurations ------------------------------------------------------------------

nb::object load_config(nb::handle model_config, nb::tuple, nb::dict) {
    nb::object value = nb::borrow(model_config);
    // Only a str goes through JsonLoader, which has to tell JSON text from a path; a dict skips
    // this step and is used as given.
    if (PyUnicode_Check(value.ptr())) value = kvr::g("JsonLoader").attr("load_json")(value);
    // The test comes after the loading so that one check covers both ways in: a number passed
    // directly, and a text that loaded as something other than an object, such as a list.
    // Subclasses of dict pass.
    if (!PyDict_Check(value.ptr()))
        kvr::raise(PyExc_ValueError, "Wrong model config. Please provide a dict, json string or path to a json file");
    return kvr::g("ModelConfig").attr("load")(value);
}

// -- signatures --------------------------------------------------------------------

// The MLflow type of a dtype, by how its text begins (case-sensitive); the
// first row that matches decides, anything else is a string.
struct TypeRow {
    // prefix is compared with the start of the dtype's text; member is the name of an attribute of
    // mlflow's DataType, so a misspelt one shows only when a column matches its row.
    const char *prefix, *member;
};
// For example "float32" and "float64" both become double, and "datetime64[ns]" matches "date" and
// becomes datetime. No prefix here begins with another, so the order does not matter yet; a
// narrower row such as "int8" would have to stand before "int" to take effect.
const TypeRow TYPE_ROWS[] = {
    {"float", "double"}, {"int", "long"}, {"bool", "boolean"}, {"date", "datetime"}, {"object", "string"}};

// The arguments are read before mlflow is imported (seconds on a busy
// machine): a call that cannot succeed fails at once.
nb::object get_mlflow_data_type(nb::handle df, nb::handle col_name, nb::tuple, nb::dict) {
    // A label the frame does not have raises here. So does a label shared by two columns: pandas
    // then returns a frame, which has no dtype.
    std::string dtype = text(kvr::own(df[col_name]).attr("dtype"));
    nb::object data_type = kvr::import("mlflow.types.schema").attr("DataType");
    // rfind with position 0 can match only at the very start, which makes it a "begins with" test:
    // "category" matches no row and falls through to string.
    for (const TypeRow &row : TYPE_ROWS)
        if (dtype.rfind(row.prefix, 0) == 0) return data_type.attr(row.member);
    return data_type.attr("string");
}

// Being [[noreturn]], it can end a branch without a return after it. It raises AttributeError, the
// same type Python raises when the object passed as a frame has no columns attribute.
[[noreturn]] void no_schema() {
    kvr::raise(PyExc_AttributeError,
               "No input or output schema was generated for model signature. Please make sure you provided a "
               "valid Pandas dataframe");
}

// A frame's columns are read before mlflow is imported: a call that cannot
// succeed (no frame, no column and no target) fails at once.
nb::object column_spec(nb::handle ColSpec, nb::handle df, nb::handle label) {
    // The call goes through the Python class and not straight to the C++ function above, so a
    // get_mlflow_data_type replaced on `models` is used for signatures too.
    nb::object type = kvr::g("models").attr("get_mlflow_data_type")(df, label);
    // mlflow's ColSpec takes the type first and the column name second.
    return ColSpec(type, label);
}

// Columns become inputs in the frame's order. With columns age, income and label and the target
// "label", the inputs are age and income and the output is label; without a target all three are
// inputs and there is no output.
nb::object get_model_signature(nb::handle df, nb::handle target, nb::tuple, nb::dict) {
    // The target is tested by its truth value, so an empty text means "no target" just as None
    // does.
    bool has_target = truthy(target);
    // An object without columns, None for instance, fails on this line. The labels are copied into
    // a list so that they can be counted and then walked.
    nb::object labels = kvr::new_list(df.attr("columns"));
    if (!has_target && length(labels) == 0) no_schema();
    nb::object ModelSignature = kvr::import("mlflow.models.signature").attr("ModelSignature");
    nb::object schema_types = kvr::import("mlflow.types.schema");
    nb::object Schema = schema_types.attr("Schema"), ColSpec = schema_types.attr("ColSpec");
    nb::list inputs;
    for (nb::handle label : labels) {
        // Each label equal to the target is left out of the inputs. A target that is no column
        // skips nothing here; the lookup for the output below raises for it.
        if (has_target && eq(label, target)) continue;
        inputs.append(column_spec(ColSpec, df, label));
    }
    // When the target is the only column, inputs stays empty and the input schema is None instead
    // of a Schema without columns.
    nb::object input_schema = length(inputs) ? Schema(inputs) : nb::none();
    nb::object output_schema = nb::none();
    if (has_target) {
        nb::list outputs;
        // The target's type is found the same way as an input's, so both follow TYPE_ROWS.
        outputs.append(column_spec(ColSpec, df, target));
        output_schema = Schema(outputs);
    }
    if (input_schema.is_none() && output_schema.is_none()) no_schema();
    // Either schema may be None, but not both.
    return ModelSignature(nb::arg("inputs") = input_schema, nb::arg("outputs") = output_schema);
}

nb::object get_model_signature_json(nb::handle df, nb::handle target, nb::tuple, nb::dict) {
    nb::object signature = kvr::g("models").attr("get_model_signature")(df, target);
    // mlflow's to_dict gives each schema as JSON text, so the result is JSON holding JSON: a
    // reader parses it once for the signature and again for its inputs or outputs.
    return kvr::g("json").attr("dumps")(signature.attr("to_dict")());
}

nb::object create_model_config(nb::handle df, nb::handle target, nb::handle model_name, nb::handle problem_type,
                               nb::handle version_name, nb::handle final_model, nb::handle score, nb::tuple,
                               nb::dict) {
    // The signature is made first, so a frame that yields none raises before a ModelConfig is
    // built. Without a target the configuration carries a signature with inputs only.
    nb::object signature_json =
        kvr::g("models").attr("get_model_signature_json")(nb::arg("df") = df, nb::arg("target") = target);
    // The frame itself is not handed over; only its signature text is. The target is passed as
    // given, also when it is empty and the signature therefore has no output.
    return kvr::g("ModelConfig")(nb::arg("model_name") = model_name, nb::arg("problem_type") = problem_type,
                                 nb::arg("version_name") = version_name, nb::arg("final_model") = final_model,
                                 nb::arg("score") = score, nb::arg("target") = target,
                                 nb::arg("model_signature_json") = signature_json);
}

// -- help texts ------------------------------------------------------------------------

const char *const MODELS_DOC =
    "Deploys models to the current region, builds model configurations and MLflow signatures from a\n"
    "dataframe, obtains short-lived session tokens for model APIs and packs extra model files into the\n"
    "model folder's standard zip archive (model.zip).\n\n"
    "Example:\n"
    "    import kelvaracore as kvr\n"
    "    urls = kvr.models.deploy(\"my-deployment\", \"my-prefix\", \"churn\", \"./model\")";

const char *const DEPLOY_DOC =
    "Deploys the model files of a folder as a new version of a model of the current region.\n\n"
    "Parameters:\n"
    "    deployment_key: the key of the model deployment.\n"
    "    prefix: the model prefix the model belongs to.\n"
    "    model_name: the model's name; the model is created when the prefix has none of that name.\n"
    "    model_dir: the folder of the model files; None means the current working folder.\n\n"
    "Returns: (URL for dynamic version routing, URL of the uploaded version, URL of the model's metadata).\n\n"
    "Example: dynamic_url, version_url, meta_url = kvr.models.deploy(\"dk\", \"p\", \"churn\", \"./model\")";

const char *const TOKEN_DOC =
    "A session token for a model's API.\n\n"
    "Parameters:\n"
    "    api_url: the model's API URL.\n"
    "    for_upload: ask for an upload token.\n"
    "    token: a token obtained earlier; while it stays valid it is handed back.\n"
    "    retry: how many times a failed request is retried.\n\n"
    "Returns: the token.\n\n"
    "Example: token = kvr.models.get_session_token(\"https://region/p/churn/\")";

const char *const LOAD_CONFIG_DOC =
    "A model configuration from a dictionary, JSON text or the path of a JSON file.\n\n"
    "Parameters:\n"
    "    model_config: the configuration; its JSON must be an object.\n\n"
    "Returns: the ModelConfig.\n\n"
    "Example: conf = kvr.models.load_config(\"./model_config.json\")";

// This repeats TYPE_ROWS in words, so a changed or added row needs a change here too.
const char *const DATA_TYPE_DOC =
    "The MLflow data type of a dataframe column, from its dtype: float -> double, int -> long,\n"
    "bool -> boolean, date -> datetime, anything else -> string.\n\n"
    "Parameters:\n"
    "    df: the dataframe.\n"
    "    col_name: the column's label.\n\n"
    "Returns: a member of mlflow's DataType.\n\n"
    "Example: kvr.models.get_mlflow_data_type(df, \"age\")";

const char *const SIGNATURE_DOC =
    "The MLflow model signature of a dataframe: every column but the target is an input; the target,\n"
    "when given, is the single output.\n\n"
    "Parameters:\n"
    "    df: the dataframe.\n"
    "    target: the label of the target column, or None.\n\n"
    "Returns: an mlflow ModelSignature.\n\n"
    "Example: signature = kvr.models.get_model_signature(df, \"label\")";

const char *const SIGNATURE_JSON_DOC =
    "The model signature of a dataframe (see get_model_signature) as JSON text.\n\n"
    "Parameters:\n"
    "    df: the dataframe.\n"
    "    target: the label of the target column, or None.\n\n"
    "Returns: the signature's JSON.\n\n"
    "Example: text = kvr.models.get_model_signature_json(df, \"label\")";

const char *const CREATE_CONFIG_DOC =
    "A new model configuration carrying the given values and the dataframe's signature JSON.\n\n"
    "Parameters:\n"
    "    df: the dataframe the signature is read from.\n"
    "    target: the label of the target column.\n"
    "    model_name, problem_type, version_name, final_model: texts kept as given.\n"
    "    score: the model's score.\n\n"
    "Returns: the ModelConfig.\n\n"
    "Example: conf = kvr.models.create_model_config(df, \"label\", \"churn\", \"classification\")";

// The name model.zip is written out here and in unzip_files, while zip_files takes it from
// Baseglyphs.MODEL_ZIP; the three have to agree for unzip to find what zip wrote.
const char *const ZIP_DOC =
    "Packs extra model files into the model folder's archive model.zip (entries stored uncompressed),\n"
    "replacing an older archive. A file is stored under its base name, the files below a folder under\n"
    "their paths relative to the model folder. The recognised model files (model.pkl, model.py, ...)\n"
    "are skipped, since a deployment uploads them itself; missing items are logged and skipped.\n\n"
    "Parameters:\n"
    "    files_to_add: a list of names of files and folders, relative to model_dir (one name alone is\n"
    "        refused with TypeError).\n"
    "    model_dir: the model folder; None means the current working folder.\n\n"
    "Returns: None.\n\n"
    "Example: kvr.models.zip([\"config_folder\", \"data/weights.bin\"], \"./model\")";

// The promise that a refused archive writes nothing rests on unzip_files running entry_place and
// check_places over all entries before its first write.
const char *const UNZIP_DOC =
    "Extracts the model folder's archive model.zip into the folder; no entry is written outside it.\n"
    "Each file entry is written to a new file beside its place and renamed over what was there, so a\n"
    "link at that place (symbolic or hard) is replaced and the file it shares is left as it was.\n"
    "An archive that is no regular file (a named pipe, a device) is refused with ValueError, and so is\n"
    "one whose entries need one place as both a file and a folder, among themselves or with what the\n"
    "folder holds, or whose entry names are longer than the file system takes; a refused archive\n"
    "writes nothing.\n\n"
    "Parameters:\n"
    "    model_dir: the model folder; None means the current working folder.\n\n"
    "Returns: None.\n\n"
    "Example: kvr.models.unzip(\"./model\")";

const char *const LIST_DOC =
    "The current region's models, a read-only list of ModelMeta records reloaded when older than the\n"
    "region's reload period.\n\nExample: names = [m.name for m in kvr.models.get_list()]";

const char *const DEPLOYMENT_LIST_DOC =
    "The current region's model deployments, a read-only list of ModelDeployment records.\n\n"
    "Example: keys = [d.key for d in kvr.models.get_deployment_list()]";

const char *const PREFIX_LIST_DOC =
    "The current region's model prefixes, a read-only list of ModelPrefix records.\n\n"
    "Example: prefixes = [p.prefix for p in kvr.models.get_prefix_list()]";

}  // namespace

// Must run after the imports in module.cpp, since Seerserve is fetched from the module's globals
// here. Each signature text gives the Python names and defaults, while the C++ function receives
// the values by position, so a parameter added or moved in one must be added or moved in the
// other.
void add_models(kvr::Module &m) {
    kvr::ClassBuilder c(m, "models");
    c.doc(MODELS_DOC);
    // ModelConfig is a lazy import in module.cpp and is bound by its name; Seerserve is imported
    // at load and its value is fetched directly.
    c.attr_from_global("ModelConfig");
    c.attr("server", kvr::g("Seerserve"));
    // All members are static and the class keeps no state per object, so there is nothing an
    // instance could be used for.
    kvr::refuse_construction(c);
    c.def_static("deploy",
                 "(deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None, *args, **kwargs)"
                 " -> tuple[str, str, str]",
                 deploy, DEPLOY_DOC);
    c.def_static("get_session_token",
                 "(api_url: str, for_upload: bool = False, token: str | None = None, retry: int = 3, *args, "
                 "**kwargs) -> str",
                 get_session_token, TOKEN_DOC);
    c.def_static("load_config", "(model_config: dict | str, *args, **kwargs) -> ModelConfig", load_config,
                 LOAD_CONFIG_DOC);
    c.def_static("get_mlflow_data_type", "(df: pd.DataFrame, col_name: str, *args, **kwargs) -> DataType",
                 get_mlflow_data_type, DATA_TYPE_DOC);
    c.def_static("get_model_signature", "(df: pd.DataFrame, target: str | None = None, *args, **kwargs) -> ModelSignature",
                 get_model_signature, SIGNATURE_DOC);
    c.def_static("get_model_signature_json", "(df: pd.DataFrame, target: str | None = None, *args, **kwargs) -> str",
                 get_model_signature_json, SIGNATURE_JSON_DOC);
    c.def_static("create_model_config",
                 "(df: pd.DataFrame, target: str | None = None, model_name: str | None = None, "
                 "problem_type: str | None = None, version_name: str | None = None, final_model: str | None = None, "
                 "score: float | None = None, *args, **kwargs) -> ModelConfig",
                 create_model_config, CREATE_CONFIG_DOC);
    // zip and unzip have no *args or **kwargs, and their functions no tuple and dict tail. A
    // model_dir of None is resolved by model_folder in packaging.cpp.
    c.def_static("zip", "(files_to_add: list[str], model_dir: str | None = None) -> None", zip_files, ZIP_DOC);
    c.def_static("unzip", "(model_dir: str | None = None) -> None", unzip_files, UNZIP_DOC);
    c.def_static("get_list", "() -> KvrList[ModelMeta]", get_list, LIST_DOC);
    c.def_static("get_deployment_list", "() -> KvrList[ModelDeployment]", get_deployment_list, DEPLOYMENT_LIST_DOC);
    c.def_static("get_prefix_list", "() -> KvrList[ModelPrefix]", get_prefix_list, PREFIX_LIST_DOC);
    // Comes last, once every attribute and member has been given to the builder.
    c.finish();
}

}  // namespace seerkit
