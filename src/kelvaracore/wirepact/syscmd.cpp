// SysCmd: the names of the worker's system commands and of the keys of its
// system statistics dictionary, shared by both ends of the protocol.
#include "syscmd.hpp"

namespace wirepact {

void add_syscmd(kvr::Module &m) {
    kvr::ClassBuilder c(m, "SysCmd");
    c.doc("System command and system statistics key names of the worker protocol.");
    auto named = [&c](std::initializer_list<const char *> names) {
        for (const char *n : names) c.attr(n, nb::str(n));
    };
    c.attr("SYS_PROCESS_COUNT", nb::int_(1));
    named({"PING_SYS", "ACK", "ERROR_MSG", "REQ_HANDLER_UUID", "CREATE_PROCESS", "NEW_PROCESS_ID",
           "NEW_PROCESS_OS_PID", "KILL_PROCESS", "PROCESS_ID_TO_KILL", "KILL_YOURSELF",
           "GET_SYSTEM_STAT",
           // system statistics keys
           "TOTAL_MEMORY", "FREE_MEMORY", "PROCESS_MEMORY_LIST", "MAX_PROCESS_COUNT", "DISK_TOTAL",
           "DISK_FREE", "CPU_CORES", "CREATE_EXT_SVC"});
    c.attr("CREATE_EXT_SVC_NAME", nb::str("EXT_SVC_NAME"));
    named({"EXT_SVC_PORT", "CREATE_EXT_SVC_DARK_MODE", "CREATE_EXT_SVC_AUTO_START_AFTER_FAILURE",
           "CREATE_EXT_SVC_SINGLETON_PER_NODE", "CREATE_EXT_SVC_OPTIONS", "CREATE_EXT_SVC_ERROR",
           "RESTART_NODE_SVC", "CREATE_PLOT_SVC", "PLOT_TOKEN"});
    c.attr("MAX_SYS_DICT_SIZE", nb::int_(10000));
    c.attr("INTERNAL_PORT_RANGE_BEGIN", nb::int_(50000));
    named({"BC_MSG", "BC_MSG_VAL"});
    c.finish();
}

}  // namespace wirepact
