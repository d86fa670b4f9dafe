// The operation result record (OPResult) and its error codes (OPResultErrorCode).
#include "opresult.hpp"
#include "common.hpp"

namespace baseglyphs {

namespace {

void set(nb::handle self, nb::handle key, nb::handle value) {
    kvr::checked(PyObject_SetAttr(self.ptr(), key.ptr(), value.ptr()));
}

// These handles own no reference, so the interned strings behind them must stay alive
// independently of the struct.
struct Names {
    nb::handle success, warning, error, still_working, unknown;
};

// Attribute names and statuses, interned so instance dictionaries share their keys.
Names statuses() {
    return Names{KVR_S("success"), KVR_S("warning"), KVR_S("error"), KVR_S("still_working"), KVR_S("unknown")};
}

nb::handle status_key() { return KVR_S("status"); }

bool status_is(nb::handle self, nb::handle status) {
    return eq(self.attr(status_key()), status);
}

// The status is the one stored field behind success, warning, error and still_working. Those
// properties are computed from it, so a change here changes them together.
void set_status(nb::handle self, nb::handle status) { set(self, status_key(), status); }

// The body of the constructor; `c` holds the parameters in declaration order.
void construct(const kvr::Call &c) {
    nb::handle self = c[0];
    nb::handle success_arg = c[2];
    nb::handle status = c[6];
    // Held as owning objects because the exc_info branch may replace both with longer text.
    nb::object msg = nb::borrow(c[7]);
    nb::object details = nb::borrow(c[8]);
    nb::handle exc_info = c[9], exc_msg_in_details_only = c[10], error_code = c[11];
    Names st = statuses();

    nb::handle k_uuid = KVR_S("process_uuid"), k_user_error = KVR_S("user_error"), k_msg = KVR_S("msg"),
               k_details = KVR_S("details"), k_error_code = KVR_S("error_code");
    set(self, k_uuid, c[12]);
    set(self, k_user_error, c[13]);

    // An explicit status also bypasses exc_info, so no exception text is added to msg or details.
    // An empty status counts as not given.
    if (truthy(status)) {
        // Membership is tested only while assertions are enabled; otherwise a truthy status is
        // stored as it comes.
        if (kvr::assertions_enabled()) {
            bool known = false;
            for (nb::handle s : {st.success, st.warning, st.error, st.still_working, st.unknown})
                if (eq(status, s)) { known = true; break; }
            kvr::check(known);
        }
        set_status(self, status);
    } else {
        // The flags are only looked at when no explicit status is given: an
        // explicit status ignores them, whatever their truth value would do.
        bool unknown = truthy(c[1]);
        bool success = truthy(c[2]);
        bool warning = truthy(c[3]);
        bool error = truthy(c[4]);
        bool still_working = truthy(c[5]);
        // Error is set before looking for an exception, so the result is an error even when none
        // is being handled, and combining exc_info with success=True fails the exclusivity check
        // below.
        if (truthy(exc_info)) {
            error = true;
            // Looked up on their modules at each call, as a Python caller would.
            static kvr::Lazy sys("sys", nullptr);
            static kvr::Lazy traceback("traceback", nullptr);
            nb::object info = sys.attr("exc_info")();
            nb::object type = info[0], value = info[1];
            if (truthy(type)) {
                nb::object what = kvr::fcat({type.attr("__name__"), nb::str(" occurred: "), value});
                // exc_msg_in_details_only matters only when there is a msg to keep; an empty msg
                // still receives the exception text. Without that option, msg "Load failed" and
                // ValueError("bad") give "Load failed", a blank line and "ValueError occurred:
                // bad".
                if (!(truthy(exc_msg_in_details_only) && truthy(msg)))
                    msg = truthy(msg) ? kvr::fcat({msg, nb::str("\n\n"), what}) : nb::object(what);
                nb::object tb = traceback.attr("format_exc")();
                // The caller's own details come first, then the exception line, then the
                // traceback, so the exception is recorded here whichever way msg was handled.
                details = truthy(details) ? kvr::fcat({details, nb::str("\n\n"), what, nb::str("\n\n"), tb})
                                          : kvr::fcat({what, nb::str("\n\n"), tb});
            } else {
                print_to("stdout", {nb::str("WARNING: OPResult is requested to read exception info via "
                                            "exc_info=True, but there is no exception found.")});
            }
        }
        // A provisional status that the blocks below may overwrite. Unknown takes no part in the
        // exclusivity checks, so unknown=True with success=True ends as success. success=False
        // alone starts as unknown, then turns error on below and ends as error; success=False with
        // warning=False stays unknown, because warning was given.
        if (unknown || !(success || warning || error || still_working)) set_status(self, st.unknown);
        if (success) {
            set_status(self, st.success);
            kvr::check(!(warning || error || still_working));
        } else if (!success_arg.is_none() && c[3].is_none() && c[4].is_none() && c[5].is_none()) {
            // success=False alone means the operation failed.
            error = true;
        }
        if (warning) {
            set_status(self, st.warning);
            kvr::check(!(success || error || still_working));
        }
        // Has to follow the success block, which can turn error on.
        if (error) {
            set_status(self, st.error);
            kvr::check(!(success || warning || still_working));
        }
        if (still_working) {
            set_status(self, st.still_working);
            kvr::check(!(success || warning || error));
        }
    }
    set(self, k_msg, msg);
    set(self, k_details, details);
    set(self, k_error_code, error_code);
}

// Writes the instance dictionary, which the constructor fills with process_uuid, user_error,
// status, msg, details and error_code. Each is also a constructor parameter, which lets from_json
// pass them back as keywords. An attribute under another name would be written too, and the
// constructor would refuse it on reading.
nb::object to_json(nb::handle self) { return kvr::json_dumps(self.attr(KVR_S("__dict__"))); }

// Rebuilds through the constructor instead of filling attributes, so a saved status takes the
// explicit-status path and absent keys get the constructor's defaults. JSON that holds a list or a
// number raises TypeError.
nb::object from_json(nb::handle json_str) {
    nb::object data = kvr::json_loads(json_str);
    nb::object cls = kvr::g("OPResult");
    if (!PyDict_Check(data.ptr()) && !has_attr(data, nb::str("keys"))) {
        // The interpreter's own wording for a call with ** of a non-mapping.
        kvr::raise_obj(PyExc_TypeError, kvr::fcat({cls.attr("__module__"), nb::str("."), cls.attr("__qualname__"),
                                             nb::str("() argument after ** must be a mapping, not "),
                                             data.type().attr("__name__")}));
    }
    nb::object kwargs = data;
    // PyObject_Call requires a real dict for keywords, so another kind of mapping is copied into
    // one.
    if (!PyDict_Check(data.ptr())) {
        nb::dict copy;
        copy.update(data);
        kwargs = copy;
    }
    return kvr::take(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

bool is_success(nb::handle self) { return status_is(self, statuses().success); }
// The setters replace the whole status instead of clearing one flag. A false success stores error,
// while a false warning or a false error stores success; no earlier status is restored.
void set_success(nb::handle self, nb::handle v) { set_status(self, truthy(v) ? statuses().success : statuses().error); }
bool is_warning(nb::handle self) { return status_is(self, statuses().warning); }
void set_warning(nb::handle self, nb::handle v) { set_status(self, truthy(v) ? statuses().warning : statuses().success); }
bool is_error(nb::handle self) { return status_is(self, statuses().error); }
void set_error(nb::handle self, nb::handle v) { set_status(self, truthy(v) ? statuses().error : statuses().success); }
bool is_still_working(nb::handle self) { return status_is(self, statuses().still_working); }

// Details bring msg and a label with them; without details msg stands alone, and the result is
// empty text, not None, when both are empty.
nb::object msgs(nb::handle self) {
    nb::object msg = self.attr("msg"), details = self.attr("details");
    if (truthy(details)) return kvr::fcat({msg, nb::str("\nDetails: "), details});
    if (truthy(msg)) return msg;
    return nb::str("");
}

// `codes`: the error code enumeration made with the class.
bool is_unauthorized(nb::handle self, nb::handle codes) {
    // Reads the error property, so an unauthorized code counts only while the status is error.
    if (!truthy(self.attr("error"))) return false;
    nb::object code = self.attr("error_code");
    if (code.is_none()) return false;
    // Identity, not equality: text with the same value as the member does not count.
    return code.is(codes.attr("UNAUTHORIZED_OPERATION"));
}

// With status error, msg "No access" and details "code 5", the text is "ERROR: No access", then
// "Details:" and "code 5" on lines of their own. An empty part is left out together with its
// label.
nb::object result_str(nb::handle self) {
    nb::object text = self.attr("status").attr("upper")();
    nb::object msg = self.attr("msg"), details = self.attr("details");
    if (truthy(msg)) text = add(add(text, nb::str(": ")), msg);
    if (truthy(details)) text = add(add(text, nb::str("\nDetails:\n")), details);
    return text;
}

}  // namespace

void add_opresult(kvr::Module &m) {
    // Made before the class because is_unauthorized needs the enumeration object, and the
    // constructor's signature names it.
    nb::object codes = kvr::EnumBuilder(m, "OPResultErrorCode", kvr::EnumMixin::Str)
        .members({"OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED",
                  "SSO_ERROR", "UNKNOWN"})
        .finish();

    kvr::ClassBuilder c(m, "OPResult");
    c.doc(nullptr);
    // construct reads these parameters by position, from self at 0 to user_error at 13, so
    // inserting or reordering one means renumbering the indices there.
    c.def("__init__",
          "(self, unknown: bool | None = None, success: bool | None = None, "
          "warning: bool | None = None, error: bool | None = None, "
          "still_working: bool | None = None, status: str | None = None, "
          "msg: str | None = None, details: str | None = None, exc_info: bool | None = None, "
          "exc_msg_in_details_only: bool = False, error_code: Optional[OPResultErrorCode] = None, "
          "process_uuid: str | None = None, user_error=False)",
          construct);
    c.def("to_json", "(self) -> str", to_json);
    c.def_static("from_json", "(json_str: str)", from_json);
    const char *no_doc = nullptr;
    c.def_property("success", is_success, set_success, no_doc, "bool");
    c.def_property("warning", is_warning, set_warning, no_doc, "bool");
    c.def_property("error", is_error, set_error, no_doc, "bool");
    // Registered with a getter only; the state is entered through the constructor or by assigning
    // status.
    c.def_property("still_working", is_still_working, no_doc, "bool");
    c.def_property("msgs", msgs, no_doc, "str");
    // The lambda holds its own reference to the enumeration, so the comparison uses the one
    // created with this class, whatever the module's name is bound to later.
    c.def_property("is_unauthorized", [codes](nb::handle self) { return is_unauthorized(self, codes); }, no_doc,
                   "bool");
    c.def("__str__", "(self)", result_str);
    c.finish();
}

}  // namespace baseglyphs
