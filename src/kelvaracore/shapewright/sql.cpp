// The SQL step: the user's query runs in process over the frame, which the
// SQL engine sees under the name table__4__sql.
#include "common.hpp"

namespace sw {

namespace {

nb::object run_sql(nb::handle table, nb::handle step) {
    nb::object code = to_str(step_param(step, "CODE_BLOCK"));
    nb::object table_name = to_str(step_param(step, "TABLE_NAME"));
    nb::object sql = kvr::text_from_b64(code);
    sql = kvr::g("SQLUtil").attr("prepare_sql_table_name")(nb::arg("sql") = sql, nb::arg("table_name") = table_name);
    nb::object duckdb = kvr::import("duckdb");
    // A connection of its own, in memory, without access to files, other
    // databases or extensions: the query sees the frame and nothing else
    // (no read_csv, COPY ... TO, ATTACH, INSTALL or LOAD).
    nb::dict config;
    config["enable_external_access"] = false;
    nb::object con = duckdb.attr("connect")(nb::arg("database") = S(":memory:"), nb::arg("config") = config);
    kvr::AtExit closer(con, "close");
    con.attr("register")(S("table__4__sql"), table);
    return kvr::g("SQLHelper").attr("run_sql")(nb::arg("query") = con.attr("query"), nb::arg("table__4__sql") = table,
                                          nb::arg("sql") = sql);
}

nb::object step_run_sql(nb::handle, nb::handle table, nb::handle step) { return run_sql(table, step); }

}  // namespace

void add_sql(kvr::ClassBuilder &c) {
    c.def("_step_run_sql", "(self, table__4__sql: AllEngineTypes, step: Step) -> AllEngineTypes",
          step_run_sql,
          "The result of the step's SQL query over the frame, as a new frame.");
}

}  // namespace sw
