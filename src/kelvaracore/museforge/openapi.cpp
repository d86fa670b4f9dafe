// OpenAPISpecHelper: OpenAPI documents turned into tool metadata.
#include "common.hpp"

namespace museforge {

void add_openapi(kvr::Module &m) {
    kvr::ClassBuilder c(m, "OpenAPISpecHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    c.finish();
}

}  // namespace museforge
