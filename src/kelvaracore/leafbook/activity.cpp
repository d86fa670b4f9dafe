#include "common.hpp"

namespace leafbook {
namespace {

// Upper-cased text of a value, as the interpreter's str() and upper() make it.
nb::object upper_text(nb::handle v) { return nb::str(v).attr("upper")(); }

// str() of a member: its value upper-cased.
nb::object text_enum_str(nb::handle self) { return upper_text(self.attr("value")); }

// The member whose value matches a text or a member of any enumeration,
// without regard to case.
nb::object text_enum_from_value(nb::handle cls, nb::handle value) {
    // Only a missing attribute means "no value": any other error in reading
    // it reaches the caller.
    nb::object key = upper_text(kvr::has_attr(value, "value") ? value.attr("value") : nb::borrow(value));
    for (nb::handle member : cls) {
        if (upper_text(member.attr("value")).equal(key)) return cls(member);
    }
    kvr::raise(PyExc_ValueError, kvr::fstr(value) + " is not a valid " + kvr::fstr(cls));
}

// Text enumeration whose str() is its value upper-cased and whose from_value
// matches texts and members of any enumeration without regard to case.
void add_text_enum(kvr::Module &m, const char *name, std::initializer_list<const char *> members) {
    kvr::EnumBuilder b(m, name, kvr::EnumMixin::Str);
    b.members(members);
    b.def("__str__", "(self)", text_enum_str);
    b.def_class("from_value", "(cls, value: Union[str, Enum]) -> Enum", text_enum_from_value);
    b.finish();
}

nb::object activity_state() { return kvr::g(KVR_S("ActivityState")); }
nb::object activity_type() { return kvr::g(KVR_S("ActivityType")); }

void activity_log_init(nb::handle self, nb::handle state, nb::handle text, nb::handle type, nb::handle username,
                       nb::handle, nb::handle) {
    // The local time of the module's clock (the `_now` hook, which tests replace).
    self.attr("log_time") = kvr::now_hook();
    self.attr("activity_state") = state.is_none() ? activity_state().attr("WARNING") : nb::borrow(state);
    self.attr("activity_text") = text;
    self.attr("activity_type") = type;
    self.attr("activity_username") = username;
}

nb::object activity_log_from_dict(nb::handle d) {
    nb::object entry = kvr::g(KVR_S("ActivityLog"))();
    nb::object read = kvr::g(KVR_S("KvrDeserializer")).attr("deserialize");
    read(entry, d, "log_time", nb::arg("is_date") = true);
    read(entry, d, "activity_state", nb::arg("enum_class") = activity_state());
    read(entry, d, "activity_text");
    read(entry, d, "activity_type", nb::arg("enum_class") = activity_type());
    read(entry, d, "activity_username");
    return entry;
}

bool belongs_to(nb::handle self, nb::handle username) { return self.attr("activity_username").equal(username); }

bool is_comment(nb::handle self) { return self.attr("activity_type").equal(activity_type().attr("COMMENT")); }
bool is_sys_log(nb::handle self) { return self.attr("activity_type").equal(activity_type().attr("SYS_LOG")); }

}  // namespace

void add_activity(kvr::Module &m) {
    add_text_enum(m, "ActivityType", {"SYS_LOG", "COMMENT"});
    add_text_enum(m, "ActivityState", {"IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"});

    kvr::ClassBuilder c(m, "ActivityLog");
    c.def("__init__",
          "(self, activity_state: Optional[ActivityState] = ActivityState.SUCCESSFUL, "
          "activity_text: str | None = None, activity_type: Optional[ActivityType] = ActivityType.SYS_LOG, "
          "username: str | None = None, *args, **kwargs)",
          activity_log_init);
    c.def_static("create_from_dict", "(activity_log_dict: dict) -> 'ActivityLog'", activity_log_from_dict);
    c.def("belongs_to", "(self, username: str) -> bool", belongs_to);
    c.def_property("is_comment", is_comment, NO_DOC, "bool");
    c.def_property("is_sys_log", is_sys_log, NO_DOC, "bool");
    c.finish();
}

}  // namespace leafbook
