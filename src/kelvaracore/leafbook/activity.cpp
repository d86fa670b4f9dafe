#include "activity.hpp"

namespace leafbook {

// Upper-cased text of a value, as the interpreter's str() and upper() make it.
static nb::object upper_text(nb::handle v) { return nb::str(v).attr("upper")(); }

// Text enumeration whose str() is its value upper-cased and whose from_value
// matches texts and members of any enumeration without regard to case.
static nb::object text_enum(kvr::Module &m, const char *name, std::initializer_list<const char *> members) {
    kvr::EnumBuilder b(m, name, kvr::EnumMixin::Str);
    b.members(members);
    b.def("__str__", "(self)", [](nb::handle self) { return upper_text(self.attr("value")); });
    b.def_class("from_value", "(cls, value: Union[str, Enum]) -> Enum", [](nb::handle cls, nb::handle value) {
        // Only a missing attribute means "no value": any other error in
        // reading it reaches the caller.
        nb::object key = upper_text(kvr::has_attr(value, "value") ? value.attr("value") : nb::borrow(value));
        for (nb::handle member : cls) {
            if (upper_text(member.attr("value")).equal(key)) return cls(member);
        }
        kvr::raise(PyExc_ValueError, kvr::fstr(value) + " is not a valid " + kvr::fstr(cls));
    });
    return b.finish();
}

void add_activity(kvr::Module &m) {
    Deps &d = deps();
    d.ActivityType = text_enum(m, "ActivityType", {"SYS_LOG", "COMMENT"}).release();
    d.ActivityState = text_enum(m, "ActivityState", {"IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"}).release();

    kvr::ClassBuilder c(m, "ActivityLog");
    c.def("__init__",
          "(self, activity_state: Optional[ActivityState] = ActivityState.SUCCESSFUL, "
          "activity_text: str | None = None, activity_type: Optional[ActivityType] = ActivityType.SYS_LOG, "
          "username: str | None = None, *args, **kwargs)",
          [](nb::handle self, nb::handle state, nb::handle text, nb::handle type, nb::handle username,
             nb::handle, nb::handle) {
              // The clock is looked up at each call so that it can be patched.
              self.attr("log_time") = kvr::import_attr("datetime", "datetime").attr("now")();
              self.attr("activity_state") = state.is_none() ? nb::borrow(deps().ActivityState).attr("WARNING")
                                                            : nb::borrow(state);
              self.attr("activity_text") = text;
              self.attr("activity_type") = type;
              self.attr("activity_username") = username;
          });
    c.def_static("create_from_dict", "(activity_log_dict: dict) -> 'ActivityLog'", [](nb::handle d) {
        Deps &x = deps();
        nb::object entry = nb::borrow(x.ActivityLog)();
        nb::object read = nb::borrow(x.KvrDeserializer).attr("deserialize");
        read(entry, d, "log_time", nb::arg("is_date") = true);
        read(entry, d, "activity_state", nb::arg("enum_class") = x.ActivityState);
        read(entry, d, "activity_text");
        read(entry, d, "activity_type", nb::arg("enum_class") = x.ActivityType);
        read(entry, d, "activity_username");
        return entry;
    });
    c.def("belongs_to", "(self, username: str) -> bool", [](nb::handle self, nb::handle username) {
        return self.attr("activity_username").equal(username);
    });
    c.def_property("is_comment", [](nb::handle self) {
        return self.attr("activity_type").equal(nb::borrow(deps().ActivityType).attr("COMMENT"));
    }, (const char *)nullptr, "bool");
    c.def_property("is_sys_log", [](nb::handle self) {
        return self.attr("activity_type").equal(nb::borrow(deps().ActivityType).attr("SYS_LOG"));
    }, (const char *)nullptr, "bool");
    deps().ActivityLog = c.finish().release();
}

}  // namespace leafbook
