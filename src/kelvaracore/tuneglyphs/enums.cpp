// Configuration kinds and environment kinds.
#include "enums.hpp"

namespace tuneglyphs {

static std::string name_to_lower(nb::handle self) {
    return kvr::lower(nb::cast<std::string>(self.attr("name")));
}

// The configuration kinds an environment supports (ConfType is the class made
// with it; KVREnvironment is looked up at the time of the call).
static nb::list supported_conf_types(nb::handle self, nb::handle conf_type) {
    nb::object env = kvr::g("KVREnvironment");
    nb::list out;
    if (self.equal(env.attr("APP"))) {
        out.append(conf_type.attr("APP"));
        out.append(conf_type.attr("CORE"));
    } else if (self.equal(env.attr("NODE"))) {
        out.append(conf_type.attr("NODE"));
        out.append(conf_type.attr("CORE"));
    } else {
        kvr::raise_obj(PyExc_OSError,
                       nb::str(("Environment : " + kvr::fstr(self.attr("name")) + " is not known").c_str()));
    }
    return out;
}

void add_enums(kvr::Module &m) {
    nb::object conf_type = kvr::EnumBuilder(m, "ConfType")
        .member("APP", 0L).member("CORE", 1L).member("NODE", 2L)
        .def("name_to_lower", "(self) -> str", name_to_lower)
        .finish();

    kvr::EnumBuilder(m, "KVREnvironment")
        .member("APP", 0L).member("NODE", 1L)
        .def("supported_conf_types", "(self) -> list[ConfType]",
             [conf_type](nb::handle self) { return supported_conf_types(self, conf_type); })
        .def("name_to_lower", "(self) -> str", name_to_lower)
        .finish();
}

}  // namespace tuneglyphs
