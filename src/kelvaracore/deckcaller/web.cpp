// Console calls outside the record families: the git push of local files
// and the sign-in to the console's web pages, with the parser that finds the
// sign-in form's hidden inputs.
#include "common.hpp"

namespace deckcaller {

namespace {

// A reply that is not ok becomes an OPResult through failure(). An exception from a read or from
// the request itself is not caught here and reaches the caller. An empty file_paths still posts
// the form, with no file parts.
nb::object push_files(nb::handle self, nb::handle git_key, nb::handle folder, nb::handle file_paths) {
    // Every file is read before anything is sent; an unreadable path ends
    // the call before any request.
    nb::list files;
    nb::object basename = kvr::os_path().attr("basename");
    nb::object path_cls = kvr::import_attr("pathlib", "Path");
    // The base name serves both as the part's field name and as its file name: "/tmp/a/x.py" is
    // sent as ("x.py", ("x.py", content)). Folders are dropped, so "a/x.py" and "b/x.py" give two
    // parts of one name, and a list keeps both where a dict would keep the last.
    for (nb::handle p : file_paths) {
        nb::object content = path_cls(p).attr("read_bytes")();
        nb::object name = basename(p);
        files.append(nb::make_tuple(name, nb::make_tuple(name, content)));
    }
    nb::dict form;
    form["git_key"] = git_key;
    form["push_folder"] = folder;
    nb::dict kw;
    kw["data"] = form;
    kw["files"] = files;
    nb::object url = api_url(self, "git/push/");
    // send() adds the bearer header, proxy, certificate and time-out entries to kw, so only the
    // body is put there beforehand. The time-out is a constant of Baseglyphs, not one of the
    // client's own as in session_cookies.
    nb::object response = send(self, "post", url, kvr::g(KVR_S("Baseglyphs")).attr("GIT_PUSH_TIME_OUT_SECONDS"), kw);
    return ok(response) ? kvr::op_success() : failure(self, response, "Could not push files to git");
}

// Signs in as a browser would: get the login page, take its CSRF token, then post the user's name
// and password with it. Python errors and refused sign-ins are logged and end in None, so a caller
// has to test the result before using it as a dict.
nb::object session_cookies(nb::handle self) {
    nb::object logger = self.attr("logger");
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object page_url = self.attr("get_full_url")("authx/accounts/login/");
            // The page requests are bounded like any console call.
            nb::object timeout = timeout_of(self, "NORMAL_APIS_TIMEOUT");
            // Both requests must share this session. The page sets a CSRF cookie that has to go
            // back with the form, because the server checks the form's token against it; two
            // separate requests would lose the cookie.
            nb::object session = kvr::gateway_session(kvr::g(KVR_S("requests")));
            // Closes the session on every way out of the lambda, early returns and exceptions
            // included. The returned cookie dict is built before this runs.
            kvr::AtExit closer(session, "close");
            // No redirect leaves the console's origin: the sign-in form carries
            // the user's password.
            // One deadline serves both requests: the whole sign-in, page
            // and form, within the one time-out.
            kvr::CallDeadline deadline(timeout);
            nb::dict page_kw;
            page_kw["timeout"] = timeout;
            // A copy of the shared constant: it keeps the same-origin rule and the body limit, and
            // only the name of the call changes.
            kvr::ReplyCall page_call = CONSOLE_CALL;
            page_call.call = "The console sign-in page";
            nb::object page = kvr::bounded_request(page_call, deadline, session, "get", page_url, page_kw);
            // Reading this name for the first time builds the class through
            // make_hidden_input_parser. feed() then calls handle_starttag for the tags it meets,
            // which fills hidden_inputs.
            nb::object parser = kvr::g(KVR_S("HiddenInputParser"))();
            parser.attr("feed")(page.attr("text"));
            nb::object token = nb::none();
            // The first input of that name wins. The page may hold other hidden inputs, and these
            // are passed over.
            for (nb::handle attrs : parser.attr("hidden_inputs")) {
                nb::object name = item(attrs, "name");
                if (name.equal(nb::str("csrfmiddlewaretoken"))) {
                    token = item(attrs, "value");
                    break;
                }
            }
            // Without a form token, the csrftoken cookie is used instead, as Django accepts the
            // cookie's value in the form field. The first error line is logged even when the
            // cookie then supplies the token, so that line alone does not mean the sign-in failed.
            if (token.is_none()) {
                kvr::log(logger, "error", "Could not find csrf token in admin console login page?");
                nb::object cookies = page.attr("cookies");
                if (contains(cookies, nb::str("csrftoken"))) {
                    token = item(cookies, "csrftoken");
                } else {
                    kvr::log(logger, "error", "Could not find csrf token in admin console cookies??");
                    return nb::none();
                }
            }
            // The web pages take the user's email and password, not the bearer token. These
            // requests go to bounded_request directly rather than through send(), so no bearer
            // header is added here.
            nb::object tokens = self.attr("k8s_token_manager");
            nb::dict form;
            form["username"] = tokens.attr("email");
            form["password"] = tokens.attr("password");
            form["csrfmiddlewaretoken"] = token;
            nb::dict headers;
            // Django's CSRF check refuses an HTTPS post that has neither a matching Origin nor a
            // matching Referer header, so the login page is named as the referring page.
            headers["Referer"] = page_url;
            nb::dict sign_in_kw;
            sign_in_kw["data"] = form;
            sign_in_kw["headers"] = headers;
            sign_in_kw["timeout"] = timeout;
            kvr::ReplyCall sign_in_call = CONSOLE_CALL;
            sign_in_call.call = "The console sign-in";
            nb::object reply = kvr::bounded_request(sign_in_call, deadline, session, "post", page_url, sign_in_kw);
            // get_dict() flattens the cookie jar to plain name and value pairs; the domain and
            // path of the cookies are lost.
            if (ok(reply)) return session.attr("cookies").attr("get_dict")();
            nb::object status = reply.attr("status_code");
            kvr::log(logger, "error",
                     fcat({nb::str("Could not get session cookies for console admin page: Error "), status}));
            kvr::log(logger, "debug", fcat({nb::str("Session cookies error response: "), reply.attr("text")}));
            return nb::none();
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(logger, "error", nb::str("Could not generate session cookie for service"), true);
            return nb::none();
        });
}

}  // namespace

void add_web_calls(kvr::ClassBuilder &c) {
    c.def("push_files_to_git", "(self, git_key: str, push_folder_name: str, file_paths: List[str]) -> OPResult",
          push_files, "Push local files into a folder of one of the console's git repositories.");
    c.def("get_console_browser_session_cookies", "(self) -> Optional[dict]", session_cookies,
          "Sign in to the console's web pages; the session's cookies, or None.");
}

namespace {

// The base initialiser has to run, as it sets up the buffers that feed() works on. The list
// belongs to the instance and grows over repeated feed() calls, so a new page needs a new parser.
void parser_init(nb::handle self) {
    kvr::import_attr("html.parser", "HTMLParser").attr("__init__")(self);
    self.attr(KVR_S("hidden_inputs")) = nb::list();
}

// HTMLParser calls this for start tags, and by default for self-closing ones such as <input ... />
// too. It hands over tag and attribute names in lower case, so plain comparisons are enough for
// them.
void handle_starttag(nb::handle self, nb::handle tag, nb::handle attrs) {
    if (!nb::borrow(tag).equal(nb::str("input"))) return;
    nb::dict map;
    for (nb::handle pair : attrs) {
        nb::object k = pair[0], v = pair[1];
        // A repeated attribute keeps its last value, and an attribute without a value arrives as
        // None.
        map[k] = v;
    }
    nb::object type = map.contains("type") ? nb::object(map["type"]) : nb::none();
    // An input with no type attribute gives None here and is skipped. The value keeps its case
    // from the page, so type="HIDDEN" would not match.
    if (type.equal(nb::str("hidden"))) self.attr("hidden_inputs").attr("append")(map);
}

// The parser class is made the first time it is read (the console's web
// sign-in), so loading the module does not import the HTML parser.
nb::object make_hidden_input_parser() {
    // The lazy hook passes no module, so the module is fetched again by import to be the owner of
    // the new class.
    kvr::Module mod(nb::borrow<nb::module_>(kvr::import("kelvaracore.deckcaller")));
    kvr::ClassBuilder c(mod, "HiddenInputParser", nb::make_tuple(kvr::import_attr("html.parser", "HTMLParser")));
    c.doc("Collects the hidden input elements of an HTML page, in document order.");
    c.def("__init__", "(self)", parser_init);
    c.def("handle_starttag", "(self, tag, attrs)", handle_starttag);
    return c.finish(false);
}

}  // namespace

void add_hidden_input_parser(kvr::Module &m) { m.lazy("HiddenInputParser", make_hidden_input_parser); }

}  // namespace deckcaller
