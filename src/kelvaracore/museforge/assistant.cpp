// AIAssistantHelper: a region's AI assistant turning a request about a
// dataframe into runnable code: the endpoint, the token, the sample and the
// messages of a call, and generate_code, which strings them together.
#include "common.hpp"

namespace museforge {
namespace {

// Builds one request to a chat service and turns the reply into code. generate_code drives the
// other steps through the Python class: endpoint, token, settings, sample, messages, the call
// through LangChainHelper or OpenAIHelper, and last the cleaning and wrapping of the answer. The
// configuration is a dictionary that the endpoint, token and settings steps each read for
// themselves. No token is stored here between calls, which is why it goes back to the caller
// together with the code.
const char *SQL_PROMPT =
    "Directly generate a SQL SELECT statement for 'my_table'. Start your SQL immediately without any headers or "
    "markdown-like formatting. The SQL must be plain text, ready to execute directly in a SQL engine. Avoid any "
    "prefixes or decorative text. Include only the necessary SQL syntax, without ending with a semicolon. Ensure "
    "that no additional text, comments, or characters precede or follow the SQL code itself. Ideally, generate a "
    "SQL that not only runs on Databases, but also on both DuckDB and Spark SQL. Your SQL cannot finish with ; ";

// These demands match what the cleaning does later: double quotes in the answer become single
// ones, "df = " is put in front when the code has no " = ", and each line is stripped and indented
// by the same four spaces inside ai_assistant_code(df), so nested blocks would lose their
// indentation.
const char *CODE_PROMPT =
    "Generate one line Pandas code that filters or updates existing dataframe named df. \n"
    "NO df loading code. \n"
    "Can use numpy. \n"
    "Only use ' to define strings. \n"
    "ONLY use columns in sample dataset or public info. \n"
    "MUST start code with df = \n"
    "Your response text MUST be python code ready to execute AS-IS. \n"
    "MUST comment out any text which is not code with '#' \n"
    "Ideally, the same code could also run as-is run on pandas-on-Spark df. \n"
    "DO NOT be chatty. User only needs python code. ";

const char *NO_CLIENT = "If a custom API is not used, region or console_client must be provided.";

// Goes through dict.get, so an absent key and a key set to None look the same to callers.
nb::object cfg(nb::handle config, const char *key) { return config.attr("get")(key); }

// A custom_api is taken as the full address and needs neither region nor client. Otherwise the
// console client prefixes api_suffix with its host, and a region's own client wins over
// console_client.
nb::object get_api_endpoint(nb::handle config, nb::handle region, nb::handle console_client) {
    nb::object interface = cfg(config, "api_interface");
    if (!truthy(interface)) interface = S("Auto");
    interface = interface.attr("lower")();
    nb::object custom = cfg(config, "custom_api");
    nb::object endpoint;
    if (truthy(custom)) {
        endpoint = to_str(custom);
    } else {
        nb::object client = region.is_none() ? nb::borrow(console_client) : kvr::own(region.attr("console_client"));
        kvr::check(truthy(client), NO_CLIENT);
        nb::object suffix = cfg(config, "api_suffix");
        kvr::check(truthy(suffix), "No custom_api or api_suffix located in AI assistant configuration");
        endpoint = client.attr("get_full_url")(to_str(suffix));
    }
    // Only an interface of "openai" gets the path added; "auto" leaves the address as it is. An
    // address ending in "/v1" becomes "/v1/chat/completions", one ending in "/v1/" gets no second
    // slash, and one that already contains the path stays unchanged.
    if (eq(interface, S("openai")) && !contains(endpoint, S("chat/completions"))) {
        if (!truthy(endpoint.attr("endswith")("/"))) endpoint = add(endpoint, S("/"));
        endpoint = add(endpoint, S("chat/completions"));
    }
    return endpoint;
}

// A console token of the configured model or app.
nb::object console_token(nb::handle client, nb::handle id, const char *method, const char *key, const char *failure) {
    // The id may be a number or its text, since both pass through text first: 12 and "12" ask for
    // the same token.
    nb::object number = kvr::to_int(to_str(id));
    nb::object reply = client.attr(method)(nb::arg(key) = number, nb::arg("upload") = false);
    std::vector<nb::object> v = unpack(reply, 2);
    // The reply is a pair of token and status. A failed status becomes a ConnectionError carrying
    // the id and the console's messages, so callers never receive an empty token in its place.
    if (truthy(v[1].attr("success"))) return v[0];
    kvr::raise_obj(PyExc_ConnectionError, fcat({S(failure), to_str(id), S(". "), to_str(v[1].attr("msgs"))}));
}

// Sources are tried in a fixed order: the given token, custom_token, model_api, then app_api. The
// first two need no console client, so the client is checked only after them.
nb::object get_api_token(nb::handle config, nb::handle region, nb::handle console_client, nb::handle token) {
    if (truthy(token)) {
        // A token that cannot be parsed counts as not reusable: the error is logged and the search
        // goes on with the next source.
        bool reuse = kvr::try_except([&]() { return !truthy(kvr::g("JWTInfo")(nb::arg("token") = token).attr("expired")); },
                                     [&](nb::python_error &) {
                                         kvr::log(kvr::logger_of(assistant_helper()), "error",
                                                  "Error parsing existing JWT token: ... Will get a new one.");
                                         return false;
                                     });
        if (reuse) {
            kvr::log(kvr::logger_of(assistant_helper()), "debug", "Reusing existing token .. since it is not expired.");
            return nb::borrow(token);
        }
    }
    nb::object custom = cfg(config, "custom_token");
    if (truthy(custom)) return to_str(custom);
    nb::object client = truthy(region) ? kvr::own(region.attr("console_client")) : nb::borrow(console_client);
    kvr::check(truthy(client), NO_CLIENT);
    nb::object model_api = cfg(config, "model_api");
    // Tested against None, not for truth, so a model id of 0 still selects the model. When both
    // ids are set, app_api is ignored.
    if (!model_api.is_none())
        return console_token(client, model_api, "get_model_token", "model_id", "Could not get model API token for model id ");
    nb::object app_api = cfg(config, "app_api");
    kvr::check(truthy(app_api), "Unknown AI Assistant configuration. Not a Kelvara AI Model, App or Custom API?");
    return console_token(client, app_api, "get_app_token", "app_id", "Could not get App API token for app id ");
}

// Without add_columns there is no sample at all, whatever add_sample_rows says. With both set, the
// CSV has a header line and at most two rows; an empty dataframe gives the header alone.
nb::object generate_sample_data(nb::handle df, nb::handle add_columns, nb::handle add_sample_rows) {
    if (!truthy(add_columns)) return nb::none();
    if (truthy(add_sample_rows)) return df.attr("head")(2).attr("to_csv")(nb::arg("index") = false);
    // str.join accepts only strings, so a dataframe with other column labels, such as integers,
    // raises TypeError here. Columns a and b give "a, b".
    return S(", ").attr("join")(df.attr("columns"));
}

nb::dict message(const char *role, nb::handle content) {
    nb::dict m;
    m["role"] = role;
    m["content"] = content;
    return m;
}

// Any language other than exactly "sql" gets the Pandas prompt. The instructions come first, the
// sample follows as a second system message when there is one, and the user's request is last.
nb::object generate_messages(nb::handle user_query, nb::handle code_language, nb::handle sample_data) {
    nb::list messages;
    messages.append(message("system", S(eq(code_language, S("sql")) ? SQL_PROMPT : CODE_PROMPT)));
    if (truthy(sample_data)) messages.append(message("system", fcat({S("Sample Dataset:\n\n"), to_str(sample_data)})));
    messages.append(message("user", user_query));
    return messages;
}

// A number through its text form: float("0.2"), int("800").
nb::object from_text(nb::handle value, PyObject *(*convert)(PyObject *)) {
    // Converting the text means a setting may be stored as a number or a string. Text that does
    // not parse raises ValueError, and for int that includes "800.0".
    return kvr::take(convert(to_str(value).ptr()));
}
PyObject *to_float(PyObject *t) { return PyFloat_FromString(t); }

nb::object generate_code(nb::handle config, nb::handle user_query, nb::handle console_client, nb::handle code_language,
                         nb::handle sql_table_name, nb::handle sample_data, nb::handle df, nb::handle api_token) {
    nb::object cls = assistant_helper();
    // No region is passed, so without a custom_api the caller must supply console_client.
    nb::object api_endpoint = cls.attr("get_api_endpoint")(nb::arg("assistant_config") = config,
                                                           nb::arg("console_client") = console_client);
    bool get_token = true;
    nb::object token = nb::borrow(api_token);
    if (truthy(api_token)) {
        get_token = false;
        // With a custom_api the given token is sent without looking at its expiry. Otherwise an
        // expired token is replaced, while one that cannot be read is kept and sent, with a
        // warning.
        if (!truthy(cfg(config, "custom_api"))) {
            get_token = kvr::try_except([&]() {
                nb::object jwt_info = kvr::import("kelvaracore.badgewarden").attr("JWTInfo");
                return truthy(jwt_info(nb::arg("token") = api_token).attr("expired"));
            }, [&](nb::python_error &) {
                kvr::log(kvr::logger_of(assistant_helper()), "warning",
                         fcat({S("Could not read JWT token info for I Assistant endpoint: "), to_str(api_endpoint)}), true);
                return false;
            });
        }
    }
    // The old token is not passed on, so get_api_token starts from custom_token and does not
    // examine it a second time.
    if (get_token)
        token = cls.attr("get_api_token")(nb::arg("assistant_config") = config, nb::arg("console_client") = console_client);
    nb::object model_name = cfg(config, "model_name");
    nb::object t = cfg(config, "temperature");
    // Only None selects the default, so a configured temperature of 0 stays 0.0 and does not
    // become 0.5.
    nb::object temperature = t.is_none() ? nb::object(nb::float_(0.5)) : from_text(t, to_float);
    nb::object mt = cfg(config, "max_tokens");
    nb::object max_tokens = mt.is_none() ? nb::object(nb::int_(1000)) : from_text(mt, PyNumber_Long);
    nb::object interface = cfg(config, "api_interface");
    if (!truthy(interface)) interface = S("Auto");
    interface = interface.attr("lower")();
    // "auto", which also stands in for a missing interface, takes the LangChain route. Exactly one
    // of the two flags holds past the check below, so one chat call is made.
    bool is_langchain = eq(interface, S("langchain")) || eq(interface, S("auto"));
    bool is_openai = eq(interface, S("openai"));
    if (!is_langchain && !is_openai)
        kvr::raise_obj(PyExc_ValueError, fcat({S("Unknown AI Assistant API interface "), interface}));
    nb::object sample = nb::borrow(sample_data);
    if (!truthy(sample)) {
        // Compared with None because the truth value of a pandas dataframe raises ValueError. A
        // given sample_data wins and df is then not read.
        kvr::check(!df.is_none(), "If no sample_data is provided, a Pandas compatible df must be provided.");
        // Uses the defaults of generate_sample_data, so the first two rows of the caller's data
        // become part of the request.
        sample = cls.attr("generate_sample_data")(df);
    }
    nb::object messages = cls.attr("_generate_messages")(user_query, code_language, sample);
    nb::object timeout = cls.attr("AI_ASSISTANT_API_TIMEOUT");
    nb::object code = S("");
    if (is_langchain) {
        code = kvr::g("LangChainHelper").attr("chat")(
            nb::arg("api_url") = api_endpoint, nb::arg("messages") = messages, nb::arg("api_key") = token,
            nb::arg("model") = model_name, nb::arg("max_tokens") = max_tokens, nb::arg("temperature") = temperature,
            nb::arg("timeout_sec") = timeout);
    }
    if (is_openai) {
        nb::object custom_config = cfg(config, "custom_config");
        nb::object org = S("?");
        if (truthy(custom_config)) {
            kvr::check(PyDict_Check(custom_config.ptr()), "AI Assistant custom_config is not a dictionary");
            org = custom_config.attr("get")("OpenAI-Organization", "?");
        }
        // The default model applies to this route only; the LangChain route passes an empty model
        // on and leaves it out of the body.
        if (!truthy(model_name)) model_name = S("gpt-4o");
        nb::object answer = kvr::g("OpenAIHelper").attr("chat")(
            nb::arg("messages") = messages, nb::arg("model") = model_name, nb::arg("api_key") = token,
            nb::arg("openai_org") = org, nb::arg("max_tokens") = max_tokens, nb::arg("temperature") = temperature,
            nb::arg("timeout_sec") = timeout, nb::arg("stream") = false, nb::arg("api_url") = api_endpoint);
        code = unpack(answer, 3)[0];
    }
    // Cleaning must come before wrapping, which would otherwise indent the fences into the
    // function. A fenced python answer holding df = df[df['a'] > 1] is reduced to that line, then
    // placed in ai_assistant_code(df) ahead of "return df".
    code = cls.attr("_clean_code")(nb::arg("code") = code, nb::arg("code_language") = code_language);
    // For SQL, my_table is the placeholder the prompt asks for: with the table name sales, "SELECT
    // * FROM my_table" ends in FROM "sales". Any other language returns the cleaned code
    // unwrapped.
    if (eq(code_language, S("python")))
        code = cls.attr("_prepare_ai_assistant_python")(nb::arg("ai_assistant_prompt") = user_query, nb::arg("code") = code);
    else if (eq(code_language, S("sql")))
        code = cls.attr("_prepare_ai_assistant_sql")(nb::arg("ai_assistant_prompt") = user_query, nb::arg("code") = code,
                                                    nb::arg("sql_table_name") = sql_table_name);
    return nb::make_tuple(code, token);
}

}  // namespace

void add_assistant(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AIAssistantHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    // Seconds; generate_code reads it from the class at each call, so a changed value applies to
    // the next request.
    c.attr("AI_ASSISTANT_API_TIMEOUT", nb::int_(60));
    c.def_static("get_api_endpoint",
                 "(assistant_config: dict, region: Optional['Region'] = None, console_client: Optional['Deckcaller'] = None) -> str",
                 get_api_endpoint,
                 "The URL of an AI assistant (see Region.get_ai_assistants for its configuration): its custom API,\n"
                 "or its API under the region's host; OpenAI-compatible ones end in chat/completions.\n"
                 "console_client is for internal use only.");
    c.def_static("get_api_token",
                 "(assistant_config: dict, region: Optional['Region'] = None, console_client: Optional['Deckcaller'] = None, "
                 "token: str | None = None) -> str",
                 get_api_token,
                 "The bearer token of an AI assistant: the given token while it is valid, else its custom token, else\n"
                 "a token of its model or app from the console. console_client is for internal use only.");
    c.def_static("generate_sample_data", "(df: 'pd.DataFrame', add_columns=True, add_sample_rows=True) -> str | None",
                 generate_sample_data, "The first two rows of a dataframe as CSV, or its column names.");
    c.def_static("_generate_messages", "(user_query: str, code_language: str = 'python', sample_data: str | None = None) "
                 "-> list[dict[str, str]]", generate_messages, "The chat messages of an AI assistant request.");
    // Adds the cleaning and wrapping members to this same class, where generate_code looks them up
    // by name.
    add_cleaning(c);
    c.def_static("generate_code",
                 "(assistant_config: dict, user_query: str, console_client: Optional['Deckcaller'] = None, "
                 "code_language: str = 'python', sql_table_name: str | None = None, sample_data: str | None = None, "
                 "df: Optional['pd.DataFrame'] = None, api_token: str | None = None) -> tuple[str, str | None]",
                 generate_code,
                 "Asks an AI assistant for dataframe code (the function ai_assistant_code(df)) or SQL doing what\n"
                 "user_query says; returns the code and the token sent, to offer again on the next call.");
    c.finish();
}

}  // namespace museforge
