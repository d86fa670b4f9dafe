// SnippetHelper: a toolbox of class and static methods, no instances.
#include "helper.hpp"

namespace clipkit {

void add_helper(kvr::Module &m) {
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    nb::object logger = chron.attr("get_logger")(chron.attr("Log").attr("CORE"));

    kvr::ClassBuilder c(m, "SnippetHelper");
    c.doc("Reads code snippets: metadata from source, folder trees by category, "
          "and the parameter assignment code of a snippet call.")
        .attr("logger", logger);
    add_parsing(c);
    add_discovery(c);
    add_assignment(c);
    c.finish();
}

}  // namespace clipkit
