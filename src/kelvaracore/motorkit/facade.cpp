// The `engines` facade: notebooks and scripts on a worker get and delete the
// process's Spark session through it.
#include "facade.hpp"
#include "common.hpp"

namespace motorkit {

namespace {

// Raw literal: line breaks and quotes reach Python as typed, and a closing parenthesis directly
// followed by a double quote would end the text early.
const char *const ENGINES_DOC = R"(High-level access to the data processing engines of Kelvara AI, such as Apache Spark.

A simplified interface to the engines configured in the Kelvara AI environment,
typically used to get or create Spark sessions that run on Kelvara AI Workers,
so that developers can concentrate on their data pipelines and analysis while
the configuration details stay hidden.

Key concepts:
    Spark session: a handle to an Apache Spark cluster environment, used to read
        and write data, run transformations and distributed computations.
    Connection configuration: a dictionary or JSON configuration that says how
        the session connects to data sources, such as S3 object storage or
        databases.

Common usage:
    >>> import kelvaracore as kvr
    >>> spark = kvr.engines.get_spark_session()
    >>> df = spark.read.csv("s3a://my-bucket/data.csv", header=True)
    >>> df.show()
    >>> kvr.engines.delete_spark_session()

Important:
    Spark sessions require the code to run on a Kelvara AI Worker; trying
    elsewhere ends in an error.
)";

const char *const GET_DOC = R"(Retrieve or create a Spark session for distributed data processing within a Kelvara AI Worker.

A Spark session connects to data sources, runs SQL queries and performs
large-scale transformations or machine learning. An existing session is
reused; otherwise a new one is made from the given parameters.

Args:
    conn_conf (dict | str | None): optional configuration of the data
        connection details: a dictionary, JSON text, or the path of a file
        that holds it.
    extra_spark_conf (dict | None): optional dictionary of additional Spark
        configuration options, for example executor memory and driver cores.

Returns:
    SparkSession: the session when successful, or None if Spark cannot be
    initialised.

Example:
    >>> spark = engines.get_spark_session(extra_spark_conf={"spark.executor.instances": "2"})
    >>> df = spark.read.csv("s3a://my-bucket/data.csv", header=True)
    >>> df.show()
)";

const char *const DELETE_DOC = R"(Terminate the active Spark session that the library created.

This releases its resources, including executors and cached data. Deleting the
session once the data processing is finished is good practice, especially
before a new session is created later.

Returns:
    None

Example:
    >>> engines.delete_spark_session()  # after all Spark tasks are finished
)";

// Turns conn_conf into a connection object and hands the rest to Motorkit. The trailing tuple and
// dict take the *args and **kwargs of the Python signature and are dropped, so a misspelled
// keyword is accepted without effect.
nb::object get_spark_session(nb::handle conn_conf, nb::handle extra_spark_conf, nb::tuple, nb::dict) {
    // Checked first, so that outside a worker no file is read and no connection object is made.
    if (!truthy(kvr::g("basescene_glbl").attr("is_worker")))
        kvr::raise(PyExc_SystemError,
                   "Kelvara AI Spark sessions require a Kelvara AI Worker. Please run this code on a Worker.");
    nb::object conn = nb::none();
    // None, an empty dict and an empty string all skip this block and leave conn as None, which
    // makes create_session add no storage settings.
    if (truthy(conn_conf)) {
        nb::object value = nb::borrow(conn_conf);
        // Text that names an existing path is replaced by the file's content; other text, such as
        // inline JSON, goes to the factory unchanged, as does a dict.
        if (PyUnicode_Check(value.ptr()) && kvr::path_exists(value)) {
            // Opening and reading happen outside the try_except below, so a missing permission
            // surfaces as its own error and not as the ValueError about parsing.
            nb::object f = kvr::import_attr("builtins", "open")(value, "rt");
            // Declared after f, and bound to this block, so the file is closed once its text is
            // read, also when read() raises.
            kvr::AtExit closer(f, "close");
            value = f.attr("read")();
        }
        // A Python error from the factory becomes a ValueError that repeats the original message
        // and is raised from the original. The handler names nb::object as its return type to
        // match the first lambda, although it ends by raising.
        conn = kvr::try_except(
            [&] { return kvr::g("ConnConfFactory").attr("create_or_get")(value); },
            [](nb::python_error &e) -> nb::object {
                kvr::raise_from(e, PyExc_ValueError,
                                "Could not parse the connection param conn_conf. " +
                                    nb::cast<std::string>(nb::str(e.value())));
            });
    }
    // Going through Motorkit, and not straight to SparkHelper, is what records the engine
    // configuration used later for job descriptions. The user's extra settings travel as
    // user_conf_dict, which create_session applies before its own executor settings; with
    // executing_in_user_session true it does not log the full configuration.
    return kvr::g("Motorkit").attr("get_or_create_session")(
        kvr::g("SparkEngConf")(), nb::arg("conn_conf") = conn, nb::arg("user_conf_dict") = extra_spark_conf,
        nb::arg("executing_in_user_session") = true);
}

// Calls the helper directly, so the configuration remembered by Motorkit is left as it is. There
// is no worker check: without a session the helper just logs that there is nothing to delete.
void delete_spark_session(nb::tuple, nb::dict) { kvr::g("SparkHelper").attr("delete_session")(); }

}  // namespace

void add_engines_facade(kvr::Module &m) {
    kvr::facade(m, "engines", ENGINES_DOC)
        .def_static("get_spark_session",
                    "(conn_conf: dict | str | None = None, extra_spark_conf: dict | None = None, *args, **kwargs)"
                    " -> Optional['SparkSession']",
                    get_spark_session, GET_DOC)
        .def_static("delete_spark_session", "(*args, **kwargs)", delete_spark_session, DELETE_DOC)
        .finish();
}

}  // namespace motorkit
