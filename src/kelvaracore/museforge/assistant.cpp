// AIAssistantHelper: a region's AI assistant turning a request about a
// dataframe into runnable code.
#include "common.hpp"

namespace museforge {

void add_assistant(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AIAssistantHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    c.attr("AI_ASSISTANT_API_TIMEOUT", nb::int_(60));
    c.finish();
}

}  // namespace museforge
