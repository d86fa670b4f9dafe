// KvrStSession and StHelper: a page script calls StHelper.secure_page, which
// configures the page and, on an app host, signs the browser's user in. The
// browser's `refresh_token` cookie and the request's Origin give a region; the
// region gives an app session token, which is verified with the app host's
// public key and kept, with the user's identity, as a KvrStSession in the
// browser session's state until it expires.
//
// The Origin names the host that receives the refresh token, so it is
// accepted only when it is the origin of one of this app's region hosts
// (scheme and host[:port] from the run-time context); any other origin is
// refused before a request is sent. Cookie names and values that would add
// attributes to the cookie text (";" or a control character) are refused. Log
// lines show at most a token's last ten characters and never a cookie's value.
#include "stagekit.hpp"

#include <kvr/addresses.hpp>

namespace stagekit {

namespace {

// Signs page users in and gives page scripts their identity, app details, cookies and error
// display as static functions of one Python class. Sign-in runs from secure_page through
// authenticate, which reuses a stored record, signs in with a cookie or redirects to the login
// page. The user getters then read that record or the run-time context. The record, the fetched
// groups and the cookies written by the page share Streamlit's session state under fixed keys.
// Many internal calls go through the class by name, so the registrations at the end must keep
// those names.
const char *const PRODUCT = "Kelvara AI";
const char *const PRODUCT_SITE = "https://kelvara.ai";
const char *const STREAMLIT_SOURCE = "https://github.com/streamlit/streamlit";
// Used both as an item key (in_state) and as an attribute name of session_state, so it has to stay
// a valid Python identifier. The same holds for GROUPS_KEY.
const char *const SESSION_KEY = "kvr_session";
const char *const GROUPS_KEY = "kvr_user_groups";
// Keeps remembered cookies apart from the page script's own state keys: the cookie "theme" is kept
// under "__kvr_cookie_theme".
const char *const COOKIE_KEY_HEAD = "__kvr_cookie_";
// In seconds: 30 * 24 * 3600 = 2592000. The set_cookie signature in add_page_members writes the
// same number out, so change both together.
const long DEFAULT_COOKIE_MAX_AGE = 2592000;  // 30 days

// Looked up at the time of use, not at load, so the module itself loads without Streamlit
// installed.
nb::object streamlit() { return kvr::import("streamlit"); }
nb::object scene() { return kvr::g("basescene_glbl"); }
nb::object glyph(const char *name) { return kvr::g("Baseglyphs").attr(name); }
// Fetches the method from the Python class, not the C++ function, so an attribute replaced on
// StHelper is also what the internal callers get.
nb::object helper(const char *name) { return kvr::g("StHelper").attr(name); }
nb::object session_state() { return streamlit().attr("session_state"); }
bool in_state(const char *key) { return contains(session_state(), S(key)); }

// ".." and the token's last ten characters: all a log line shows of a token.
nb::object tail(nb::handle token) {
    // A 14-character token gives the start 14 - 10 = 4 and so shows its characters 4 to 13. For
    // shorter texts max holds the start at 0 instead of letting it go negative.
    nb::object t = to_str(token);
    return fcat({S(".."), slice(t, std::max<Py_ssize_t>(length(t) - 10, 0), PY_SSIZE_T_MAX)});
}

void debug(nb::handle msg) { kvr::log(kvr::logger_of(kvr::g("StHelper")), "debug", msg); }

// ---------------------------------------------------------------------------
// The session record.

void record_init(nb::handle self, nb::handle user_id, nb::handle username, nb::handle email,
                 nb::handle access_token, nb::handle expiry_date, nb::handle is_admin) {
    // Stores the values as given, without checking them. expiry_date is later ordered against
    // now_hook() in stored_sign_in, and Python refuses to order naive against aware datetimes, so
    // it must be the same kind as validate_access_token makes: naive local time.
    self.attr("user_id") = user_id;
    self.attr("username") = username;
    self.attr("email") = email;
    self.attr("access_token") = access_token;
    self.attr("expiry_date") = expiry_date;
    self.attr("is_admin") = is_admin;
}

// The text is fixed and takes nothing from the record, so str() of a session does not show its
// access token.
nb::object record_str(nb::handle) { return S("Kelvara AI session instance, do not remove from Streamlit session."); }

// ---------------------------------------------------------------------------
// Request headers and cookies.

// The first Origin header (any letter case) with a non-empty value, else None.
nb::object find_origin(nb::handle headers) {
    // An Origin header with an empty value does not end the search, and a later one replaces it.
    // Callers test the result for truth, so an empty text and None both count as no origin.
    nb::object origin = nb::none();
    for (nb::handle name : headers) {
        if (kvr::lower(text(name)) == "origin") origin = kvr::own(headers[name]);
        if (truthy(origin)) break;
    }
    return origin;
}

// The name of the first cookie whose trimmed name begins with
// "refresh_token", else None.
nb::object find_refresh_cookie(nb::handle cookies) {
    // The name is returned as it was sent, spaces included, because callers use it as the key into
    // the same cookies mapping. Trimming applies to the comparison only: " refresh_token_a"
    // matches and comes back with its leading space.
    for (nb::handle name : cookies)
        if (truthy(to_str(name).attr("strip")().attr("startswith")("refresh_token"))) return nb::borrow(name);
    return nb::none();
}

// Whether `origin` is written as a browser writes an Origin: scheme, host and
// port alone, with no user, path, query or fragment (the text is handed to
// the region as its address).
bool bare_origin(nb::handle origin) {
    static kvr::Lazy urlsplit("urllib.parse", "urlsplit");
    // urlsplit also takes bytes, so anything that is not a str is turned away first.
    if (!PyUnicode_Check(origin.ptr())) return false;
    // urlsplit raises on some malformed texts, such as an unclosed bracket around an IPv6 host.
    // Such a text counts as not bare, so the caller gives its usual refusal instead of a parsing
    // error.
    return kvr::try_except(
        [&]() {
            nb::object parts = urlsplit(origin);
            // User and password are compared with None rather than tested for truth, because an
            // "@" with nothing before it gives an empty user name, which must be refused too. A
            // single trailing "/" is already a path and is refused; a port is allowed.
            return parts.attr("username").is_none() && parts.attr("password").is_none() &&
                   !truthy(parts.attr("path")) && !truthy(parts.attr("query")) && !truthy(parts.attr("fragment"));
        },
        [](nb::python_error &) { return false; });
}

// The Origin of a page request names the region that receives the user's
// refresh token: only this app's region hosts, over the region's protocol,
// are accepted, by the toolkit's one origin rule (the scheme's default port
// when none is written, letter case aside).
void check_origin(nb::handle origin) {
    // Both callers run this before they create the Region, since that is the step that hands over
    // the refresh token. Keep that order when changing either of them.
    nb::object ctx = scene();
    nb::object scheme = fcat({to_str(ctx.attr("primary_network_protocol")), S("://")});
    bool ok = false;
    // Each host entry is prefixed with the protocol and "://" before it is compared. When the text
    // is not bare, or the host list is empty, ok stays false and the origin is refused.
    if (bare_origin(origin))
        for (nb::handle h : ctx.attr("k8s_host_list"))
            if (kvr::same_origin(origin, fcat({scheme, to_str(h)}))) ok = true;
    if (!ok)
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Origin '"), to_str(origin), S("' is not a host of this app's region.")}));
}

// ---------------------------------------------------------------------------
// Page set-up and sign-in.

nb::object import_streamlit_for_page() {
    // Any error raised during the import ends up here, not just a missing package. The original
    // text is therefore appended to the advice, and the original exception is passed to
    // raise_from.
    return kvr::try_except([]() { return streamlit(); }, [](nb::python_error &e) -> nb::object {
        nb::object msg = fcat({S("Please install Streamlit to use apps with UI, or use the correct virtual "
                                 "environment. "),
                               to_str(e.value())});
        kvr::raise_from(e, PyExc_SystemError, msg);
    });
}

// Written as Markdown, with the product and library names as links; secure_page puts it in the
// page menu.
nb::object about_text() {
    return fcat({S("Served on ["), S(PRODUCT), S("]("), S(PRODUCT_SITE), S(") v"), glyph("CORE_VERSION"), S(" ("),
                 glyph("BUILD_DATE"), S(")\n using [open source Streamlit libraries]("), S(STREAMLIT_SOURCE),
                 S(").")});
}

void secure_page(nb::handle page_title, nb::handle layout, nb::handle sidebar, nb::handle menu_items,
                 nb::handle disable_authentication, nb::handle must_be_admin) {
    // Loaded before anything else so that a missing installation is reported with the install
    // advice and not as a bare import error further down.
    nb::object st = import_streamlit_for_page();
    nb::object icon = truthy(scene().attr("running_on_apphost")) ? glyph("APPHOST_KVR_ICON") : glyph("WORKER_KVR_ICON");
    // The title "Sales" becomes "Sales | " followed by the product name. None or an empty title
    // leaves the product name alone.
    nb::object title = truthy(page_title) ? add(add(page_title, S(" | ")), S(PRODUCT)) : nb::object(S(PRODUCT));
    // A mapping passed by the caller is used itself, not copied, so the About entry set next also
    // appears in the caller's object and replaces an About already there.
    nb::object menu = menu_items.is_none() ? nb::object(nb::dict()) : nb::borrow(menu_items);
    kvr::checked(PyObject_SetItem(menu.ptr(), S("About").ptr(), about_text().ptr()));
    // Has to come before the sign-in: Streamlit expects the page configuration ahead of other page
    // output, and _authenticate may write a redirect or an error to the page.
    st.attr("set_page_config")(nb::arg("page_title") = title, nb::arg("page_icon") = icon,
                               nb::arg("layout") = layout, nb::arg("initial_sidebar_state") = sidebar,
                               nb::arg("menu_items") = menu);
    // must_be_admin is checked inside _authenticate, so it has no effect when authentication is
    // disabled or the context has no app id.
    if (!truthy(disable_authentication) && !scene().attr("apphost_app_id").is_none())
        helper("_authenticate")(nb::arg("must_be_admin") = must_be_admin);
}

// A stored record still valid: (true, its is_admin); logs what it found.
std::pair<bool, nb::object> stored_sign_in() {
    if (!in_state(SESSION_KEY)) {
        debug(S("No session token found."));
        return {false, nb::bool_(false)};
    }
    nb::object rec = session_state().attr(SESSION_KEY);
    nb::object token = rec.attr("access_token"), expiry = rec.attr("expiry_date");
    // The expiry must lie strictly after the present moment: a record that expires at 12:00:00 is
    // already out of date when the clock reads exactly 12:00:00. The caller then signs in again,
    // and sign_in replaces the record.
    if (truthy(kvr::take(PyObject_RichCompare(expiry.ptr(), kvr::now_hook().ptr(), Py_GT)))) {
        nb::object admin = rec.attr("is_admin");
        debug(fcat({S("Session token is present: "), tail(token), S(" valid until "), to_str(expiry),
                    S(". User is "), S(truthy(admin) ? "admin" : "not admin"), S(".")}));
        return {true, admin};
    }
    debug(fcat({S("Session token "), tail(token), S(" expired on "), to_str(expiry), S(". Will refresh.")}));
    return {false, nb::bool_(false)};
}

// Sends the browser to the console login page, to come back to this app.
void redirect_to_login(nb::handle headers) {
    // Empty headers are an error here even though _get_app_path could build a path from the
    // context without them.
    kvr::check(truthy(headers), "App headers not present");
    nb::object path = helper("_get_app_path")(headers);
    // _instant_navigate_to ends the page run, so in a running page nothing after this call is
    // executed.
    helper("_instant_navigate_to")(add(add(glyph("CONSOLE_LOGIN_URL"), S("?next=")), path));
}

// Signs in with the refresh token cookie; returns the fresh token's is_admin.
nb::object sign_in(nb::handle origin, nb::handle refresh_token) {
    debug(fcat({S("Refresh token present: "), tail(refresh_token)}));
    // A missing origin is reported separately, because check_origin would describe it as a foreign
    // host.
    if (!truthy(origin)) kvr::raise(PyExc_SystemError, "Could not locate web socket origin. Please re-install the app.");
    // Must stay ahead of the Region below, which receives the refresh token together with this
    // origin as its address.
    check_origin(origin);
    nb::object region = kvr::g("Region")(nb::arg("url") = origin, nb::arg("refresh_token") = refresh_token);
    nb::object access_token =
        region.attr("get_app_api_session_token")(nb::arg("app_id") = scene().attr("apphost_app_id"));
    // An empty token is taken to mean that the user has no access to the app, so the page shows a
    // message instead of a traceback.
    if (!truthy(access_token))
        helper("error_and_stop")(nb::arg("error") = "You do not have permission to use this application. "
                                                    "Please contact your admin to request.");
    // error_and_stop does not return normally. Should the attribute on the class be replaced by
    // one that does, this keeps an empty token from reaching validation.
    kvr::check(truthy(access_token), "Could not get access token");
    debug(fcat({S("Received access token: "), tail(access_token), S(".")}));
    // The six places are user id, user name, e-mail, expiry, error text and is_admin. A refusal
    // arrives as text in place 4; a token that does not verify raises inside the call and passes
    // straight through.
    std::vector<nb::object> v = unpack(helper("_validate_access_token")(access_token), 6);
    nb::object error = v[4];
    if (truthy(error)) {
        kvr::log(kvr::logger_of(kvr::g("StHelper")), "warning", error);
        kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not get security access token for the app: "), to_str(error)}));
    }
    // A successful validation always carries an expiry. Without one, stored_sign_in could not
    // order the record against the clock on the next page run.
    kvr::check(!v[3].is_none(), "Could not get expiry date");
    nb::object rec = kvr::g("KvrStSession")(nb::arg("user_id") = v[0], nb::arg("username") = v[1],
                                            nb::arg("email") = v[2], nb::arg("access_token") = access_token,
                                            nb::arg("expiry_date") = v[3], nb::arg("is_admin") = v[5]);
    // Stored only after the error and expiry checks, so a refused token leaves the session state
    // as it was.
    session_state().attr(SESSION_KEY) = rec;
    return v[5];
}

// Streamlit runs the page script again on each interaction, so this is called often. A stored
// record that is still valid saves the request to the region.
void authenticate(nb::handle must_be_admin) {
    nb::object st = streamlit();
    debug(S("Starting user authentication."));
    // Without a valid record is_admin comes back false, and only sign_in can change it after that.
    auto [authenticated, is_admin] = stored_sign_in();
    if (!authenticated) {
        nb::object headers = st.attr("context").attr("headers");
        nb::object origin = find_origin(headers);
        nb::object cookies = st.attr("context").attr("cookies");
        nb::object chosen = find_refresh_cookie(cookies);
        // If the redirect ever returned, is_admin would still be false, so a page for
        // administrators would be refused below all the same.
        if (chosen.is_none())
            redirect_to_login(headers);
        else
            is_admin = sign_in(origin, kvr::own(cookies[chosen]));
    }
    // Runs for a stored record as well as for a fresh sign-in, so one session can be let into
    // ordinary pages and refused on those for administrators.
    if (truthy(must_be_admin) && !truthy(is_admin))
        helper("error_and_stop")(nb::arg("error") = "You must have administrative permissions to view this page.",
                                 nb::arg("error_details") = nb::none());
}

// ---------------------------------------------------------------------------
// Token validation: a refusal is a result, a token that does not verify raises.

nb::object refusal(const char *reason) {
    // Has the same six places as a success, with the reason in the error place and is_admin false,
    // so sign_in can unpack both alike.
    return nb::make_tuple(nb::none(), nb::none(), nb::none(), nb::none(), S(reason), false);
}

// For claims the sign-in can do without: a missing one is logged and becomes None, and the token
// is still accepted.
nb::object claim_or_warn(nb::handle claims, const char *name, const char *warning) {
    if (contains(claims, S(name))) return kvr::own(claims[name]);
    kvr::log(kvr::logger_of(kvr::g("StHelper")), "warning", warning);
    return nb::none();
}

nb::object claimed_user_id(nb::handle claims) {
    if (!contains(claims, S("user_id"))) {
        kvr::log(kvr::logger_of(kvr::g("StHelper")), "warning", "Could not locate user_id in jwt token");
        return nb::none();
    }
    nb::object raw = kvr::own(claims["user_id"]);
    // A user id that cannot be converted is logged and read as None; it does not refuse the token.
    // Compare exp and app_id, whose conversion errors are not caught.
    return kvr::try_except([&]() { return kvr::to_int(raw); },
                           [&](nb::python_error &) -> nb::object {
                               kvr::log(kvr::logger_of(kvr::g("StHelper")), "error", "Could not read user_id from jwt token", true);
                               return nb::none();
                           });
}

// The signature is verified first, and the issuer, expiry and app are compared after that, so no
// claim is used before the token has been verified.
nb::object validate_access_token(nb::handle token) {
    nb::object jwt = kvr::import("jwt");
    nb::object ctx = scene();
    kvr::check(truthy(ctx.attr("jwt_public_key")), "JWT public key not found on env variable");
    // Naming the one accepted algorithm keeps the token's own header from choosing how it is
    // verified; PyJWT rejects a token signed in any other way.
    nb::list algorithms;
    algorithms.append(S("RS256"));
    // PyJWT raises on a bad signature, and on an exp that has passed, so these reach the caller as
    // exceptions and not as refusals.
    nb::object claims = jwt.attr("decode")(token, ctx.attr("jwt_public_key"), nb::arg("algorithms") = algorithms);
    if (!contains(claims, S("iss"))) {
        kvr::log(kvr::logger_of(kvr::g("StHelper")), "critical", "SECURITY ISSUE! JWT token does not have iss");
        return refusal("API access JWT token does not have issuer (iss)");
    }
    if (!eq(to_str(kvr::own(claims["iss"])), ctx.attr("jwt_issuer"))) {
        kvr::log(kvr::logger_of(kvr::g("StHelper")), "critical", "SECURITY ISSUE! JWT token has wrong iss");
        return refusal("API access JWT token has wrong issuer (iss)");
    }
    // PyJWT checks exp only when the token has one, so a token without it would get this far and
    // has to be refused here.
    if (!contains(claims, S("exp"))) return refusal("API access JWT token does not have expiry date (exp)");
    nb::object exp = kvr::to_int(kvr::own(claims["exp"]));
    // Turns seconds since 1970 into a naive datetime in the process's local time: 86400 is
    // midnight UTC at the start of 2 January 1970, shown at the local offset.
    nb::object expiry = kvr::g("datetime").attr("fromtimestamp")(exp);
    // An expiry equal to the present moment still passes here, whereas stored_sign_in requires a
    // later one.
    if (truthy(kvr::take(PyObject_RichCompare(expiry.ptr(), kvr::now_hook().ptr(), Py_LT))))
        return refusal("Token is expired. Please validate system clock is accurate.");
    nb::object user_id = claimed_user_id(claims);
    nb::object username = claim_or_warn(claims, "username", "Could not locate username in jwt token");
    nb::object email = claim_or_warn(claims, "sub", "Could not locate sub (email) in jwt token");
    if (!contains(claims, S("app_id"))) return refusal("Access token does not have app_id in it");
    nb::object app_id = kvr::to_int(kvr::own(claims["app_id"]));
    kvr::check(!ctx.attr("apphost_app_id").is_none(), "App key not found in env");
    // Ties the token to this app: one issued for app 7 is refused by app 8 even though its
    // signature and issuer are right. The claim was converted to an integer, so the context's id
    // has to be an integer to match.
    if (!eq(ctx.attr("apphost_app_id"), app_id)) return refusal("Access token gives permission to another app");
    // Only the text "true", in any letter case, gives administrator rights. A missing claim or
    // another value, such as "yes", leaves it false.
    bool is_admin = false;
    if (contains(claims, S("admin"))) is_admin = kvr::lower(text(kvr::own(claims["admin"]))) == "true";
    return nb::make_tuple(user_id, username, email, expiry, nb::none(), is_admin);
}

// ---------------------------------------------------------------------------
// The signed-in user and the app.

bool development_mode() { return !truthy(scene().attr("running_on_apphost")); }

// Asks the class attribute and not the function above, so replacing StHelper.development_mode
// switches the getters too.
bool dev_mode_via_class() { return truthy(helper("development_mode")()); }

// A field of the stored record, else the fallback.
nb::object record_field(const char *field, nb::handle fallback) {
    // Reads what is stored without looking at its expiry. That is judged in stored_sign_in, so a
    // page script should call secure_page before it uses the getters.
    if (in_state(SESSION_KEY)) return session_state().attr(SESSION_KEY).attr(field);
    return nb::borrow(fallback);
}

// A user getter: the run-time context in development mode, else the record.
nb::object user_field(const char *context_field, const char *record_field_name, nb::handle fallback) {
    // The two names differ where the sources do: the e-mail is user_email in the context but email
    // in the record.
    if (dev_mode_via_class()) return scene().attr(context_field);
    return record_field(record_field_name, fallback);
}

nb::object get_user_id() { return user_field("user_id", "user_id", nb::none()); }
nb::object get_username() { return user_field("username", "username", S("")); }
nb::object get_user_email() { return user_field("user_email", "email", S("")); }
// This and user_is_admin have no development-mode branch. They read the record in both modes and
// give an empty text or False when there is none.
nb::object get_access_token() { return record_field("access_token", S("")); }
nb::object user_is_admin() { return record_field("is_admin", nb::bool_(false)); }

nb::object get_user_groups(nb::handle reload) {
    nb::object st = streamlit();
    nb::object state = st.attr("session_state");
    // Tests whether the key is present, not whether the list has entries, so a user without groups
    // is not looked up again on every call.
    if (!contains(state, S(GROUPS_KEY)) || truthy(reload)) {
        nb::object url, refresh_token = nb::none();
        bool dev = dev_mode_via_class();
        if (dev) {
            debug(S("Accessing user groups from development mode"));
            // In development mode the address and the token both come from the run-time context,
            // and no browser request is consulted.
            url = scene().attr("default_k8s_host_url");
            refresh_token = scene().attr("refresh_token");
        } else {
            url = find_origin(st.attr("context").attr("headers"));
            kvr::check(truthy(url), "Could not get origin");
            nb::object cookies = st.attr("context").attr("cookies");
            nb::object chosen = find_refresh_cookie(cookies);
            // With no matching cookie the token stays None, and the check below ends the call
            // before a Region is made.
            if (!chosen.is_none()) refresh_token = kvr::own(cookies[chosen]);
        }
        kvr::check(truthy(refresh_token), "Must have refresh_token");
        // Only an origin taken from the request needs this test; in development mode the address
        // is the context's own setting.
        if (!dev) check_origin(url);
        nb::object region = kvr::g("Region")(nb::arg("url") = url, nb::arg("refresh_token") = refresh_token);
        // Assigned once the region has answered, so a reload that fails leaves the earlier list in
        // place.
        state.attr(GROUPS_KEY) = region.attr("get_groups")();
    }
    return state.attr(GROUPS_KEY);
}

nb::object get_app_id() { return scene().attr("apphost_app_id"); }
nb::object get_app_prefix() { return scene().attr("apphost_app_prefix"); }
nb::object get_app_name() { return scene().attr("apphost_app_name"); }
nb::object get_app_version() { return scene().attr("apphost_app_version"); }

// ---------------------------------------------------------------------------
// Cookies, redirects, the app path and page errors.

nb::object cookie_key(nb::handle name) { return fcat({S(COOKIE_KEY_HEAD), name}); }

// ";" or a control character (C0, DEL, C1) in a cookie's name or value would
// end it early and add attributes of the writer's choosing.
void refuse_cookie_text(nb::handle v, const char *what, bool show) {
    // Scans bytes, not characters. The C1 controls U+0080 to U+009F take two bytes in UTF-8, 0xC2
    // and then 0x80 to 0x9F, so U+0085 is caught as C2 85. The second byte alone proves nothing:
    // "À" is C3 80 and passes, and so does the no-break space, C2 A0.
    std::string t = kvr::fstr(v);
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = (unsigned char)t[i];
        bool c1 = c == 0xC2 && i + 1 < t.size() && (unsigned char)t[i + 1] >= 0x80 && (unsigned char)t[i + 1] <= 0x9F;
        if (c == ';' || c < 0x20 || c == 0x7F || c1) {
            nb::object msg = fcat({S("A cookie "), S(what), S(" cannot hold ';' or a control character")});
            // set_cookie asks for the text to be shown for a name but not for a value, so a
            // cookie's value stays out of the error message. repr writes control characters as
            // escapes.
            if (show) msg = fcat({msg, S(": "), nb::repr(v)});
            kvr::raise_obj(PyExc_ValueError, msg);
        }
    }
}

// A script that assigns `cookie` to document.cookie: a JSON string literal is
// a JavaScript one, and "<" is escaped so the text cannot close the element.
nb::object cookie_script(nb::handle cookie) {
    // Inside a JavaScript string the escape reads back as "<", so the cookie text is unchanged,
    // while the HTML parser finds no closing script tag in it.
    nb::object literal = kvr::json_dumps(cookie).attr("replace")("<", "\\u003c");
    return fcat({S("<script>document.cookie = "), literal, S(";</script>")});
}

void set_cookie(nb::handle name, nb::handle value, nb::handle max_age_arg, nb::handle path_arg) {
    nb::object st = streamlit();
    nb::object components = kvr::import("streamlit.components.v1");
    // Both checks come before any output, so a refused cookie changes neither the browser nor the
    // session state.
    refuse_cookie_text(name, "name", true);
    refuse_cookie_text(value, "value", false);
    // The signature already supplies a default; this covers a caller who passes None explicitly.
    nb::object max_age = max_age_arg.is_none() ? nb::object(nb::int_(DEFAULT_COOKIE_MAX_AGE)) : nb::borrow(max_age_arg);
    nb::object path = truthy(path_arg) ? nb::borrow(path_arg) : nb::object(S("/"));
    // For "theme", "dark" and the defaults the text is "theme=dark;max-age=2592000;path=/".
    nb::object cookie = fcat({name, S("="), value, S(";max-age="), max_age, S(";path="), path});
    // The script only runs if the browser renders it, so the cookie travels as a component of zero
    // width and height.
    components.attr("html")(cookie_script(cookie), nb::arg("width") = 0, nb::arg("height") = 0);
    bool keep = truthy(kvr::take(PyObject_RichCompare(max_age.ptr(), nb::int_(0).ptr(), Py_GT)));
    // A deleted cookie is remembered as None instead of having its key removed. The request's
    // cookies may still hold the old value, and get_cookie would fall back to it if the key were
    // gone.
    kvr::checked(PyObject_SetItem(st.attr("session_state").ptr(), cookie_key(name).ptr(),
                                  keep ? value.ptr() : Py_None));
    debug(fcat({S("Setting cookie name: "), name, S(" max_age: "), max_age, S(" path: "), path}));
}

nb::object get_cookie(nb::handle name) {
    nb::object st = streamlit();
    nb::object state = st.attr("session_state"), key = cookie_key(name);
    // The key being present settles the answer, even when the value is None, which is how a cookie
    // deleted in this session reads as absent.
    if (contains(state, key)) return kvr::take(PyObject_GetItem(state.ptr(), key.ptr()));
    nb::object cookies = st.attr("context").attr("cookies");
    // The names in the request are trimmed before they are compared; the name asked for is taken
    // as it is.
    for (nb::handle n : cookies)
        if (eq(to_str(n).attr("strip")(), name)) return kvr::own(cookies[n]);
    return nb::none();
}

void delete_cookie(nb::handle name) {
    debug(fcat({S("Deleting cookie "), name}));
    // Sends an empty value with a lifetime of 0, for example "theme=;max-age=0;path=/". A browser
    // matches cookies by path too, so one written with another path needs set_cookie with that
    // path and max_age 0.
    helper("set_cookie")(nb::arg("name") = name, nb::arg("value") = "", nb::arg("max_age") = 0);
}

void instant_navigate_to(nb::handle url) {
    nb::object st = streamlit();
    // The address stands in single quotes inside a double-quoted attribute, so both kinds of quote
    // have to be escaped to keep it from ending either one.
    nb::object escaped = kvr::import_attr("html", "escape")(url, nb::arg("quote") = true);
    st.attr("write")(fcat({S("<meta http-equiv=\"refresh\" content=\"0; url='"), escaped, S("'\">")}),
                     nb::arg("unsafe_allow_html") = true);
    st.attr("write")("Forwarding to login page..");
    // Ends the page run. Without it the rest of the page script would go on and render for a user
    // who has not signed in.
    st.attr("stop")();
}

nb::object get_app_path(nb::handle headers) {
    kvr::check(!headers.is_none(), "Must provide app headers");
    nb::object value = nb::none();
    // Header names are compared without regard to letter case, and the first match ends the search
    // even if its value is empty; the path is then built from the context below.
    for (nb::handle name : headers)
        if (kvr::lower(text(name)) == "x-kvr-path") {
            value = kvr::own(headers[name]);
            break;
        }
    if (truthy(value)) {
        debug(fcat({S("x-kvr-path: "), value, S(" found in header")}));
        return value;
    }
    nb::object ctx = scene();
    nb::object prefix = ctx.attr("apphost_app_prefix"), name = ctx.attr("apphost_app_name");
    nb::object version = ctx.attr("apphost_app_version");
    // The fallback needs all three settings, and each has its own message so that the log names
    // the missing one.
    kvr::check(truthy(prefix), "x-kvr-path not found in header and apphost_app_prefix is not defined");
    kvr::check(truthy(name), "x-kvr-path not found in header and apphost_app_name is not defined");
    kvr::check(truthy(version), "x-kvr-path not found in header and apphost_app_version is not defined");
    // Each value one quoted path segment: a setting holding "/", "?" or ".."
    // cannot name another path.
    nb::object path = fcat({kvr::APP_PATH.named(S(""), prefix, name),
                            kvr::APP_PATH.segment(fcat({S("v"), version}), "The app version"), S("/")});
    // With version 3 the path ends in "v3/". The warning marks that the path was built from
    // settings and did not come with the request.
    kvr::log(kvr::logger_of(kvr::g("StHelper")), "warning", fcat({S("x-kvr-path not found in header, will use: "), path}));
    return path;
}

void error_and_stop(nb::handle error, nb::handle details) {
    nb::object st = streamlit();
    st.attr("error")(error);
    if (truthy(details)) st.attr("expander")("Error Details").attr("error")(details);
    // In a running page this raises Streamlit's own stop exception, so what was written above
    // stays visible and the script ends there.
    st.attr("stop")();
    // Reached only when stop() returned, as it can outside a page run. Raising here keeps callers
    // from carrying on after a refusal.
    kvr::raise(PyExc_SystemError, "App has failed to stop, and circuit breaker activated.");
}

// ---------------------------------------------------------------------------
// Help texts.

const char *const SECURE_PAGE_DOC =
    "Configures the page (tab title, icon, layout, sidebar, menu with an About text) and, on an app host,\n"
    "signs the browser's user in with the region's login cookie. Call it first in every page script.\n\n"
    "page_title: the page's title; the tab shows it followed by \" | Kelvara AI\".\n"
    "layout: \"centered\" or \"wide\".\n"
    "initial_sidebar_state: \"auto\", \"expanded\" or \"collapsed\".\n"
    "menu_items: entries of the page menu; its \"About\" entry is always set.\n"
    "disable_authentication: no sign-in (for development).\n"
    "must_be_admin: only administrators may see the page (on an app host).\n\n"
    "Users without the login cookie are sent to the console login page and come back afterwards.\n\n"
    "Example: kvr.apps.secure_page(\"Sales\", layout=\"wide\")";

// Added by getter_doc to the rows that set dev_note.
const char *const DEV_NOTE =
    "\n\nIn development mode (not on an app host) it answers from the run-time context; on an app host,\n"
    "from the browser session's sign-in.";

// One row per getter without arguments: its Python name, signature, help text and C++ body.
// dev_note changes only the help text; whether a getter looks at the mode is decided in its body.
struct Getter {
    const char *name, *params, *summary, *example;
    nb::object (*body)();
    bool dev_note;
};

// get_access_token leaves dev_note off because it reads the record in both modes.
const Getter USER_GETTERS[] = {
    {"get_user_id", "() -> int | None", "The signed-in user's id (None without a sign-in).",
     "user_id = kvr.apps.get_user_id()", get_user_id, true},
    {"get_username", "() -> str", "The signed-in user's name (empty without a sign-in).",
     "name = kvr.apps.get_username()", get_username, true},
    {"get_user_email", "() -> str", "The signed-in user's e-mail address (empty without a sign-in).",
     "email = kvr.apps.get_user_email()", get_user_email, true},
    {"get_access_token", "() -> str", "The app session token of the browser session's sign-in (empty without one).",
     "token = StHelper.get_access_token()", get_access_token, false},
};

// These read the run-time context in both modes, so the note about development mode does not apply
// to them.
const Getter APP_GETTERS[] = {
    {"get_app_id", "() -> int | None", "The id of the app this page runs as (None outside an app host).",
     "app_id = kvr.apps.get_app_id()", get_app_id, false},
    {"get_app_prefix", "() -> str", "The prefix of the app this page runs as (empty outside an app host).",
     "prefix = kvr.apps.get_app_prefix()", get_app_prefix, false},
    {"get_app_name", "() -> str", "The name of the app this page runs as (empty outside an app host).",
     "name = kvr.apps.get_app_name()", get_app_name, false},
    {"get_app_version", "() -> str", "The version of the app this page runs as (empty outside an app host).",
     "version = kvr.apps.get_app_version()", get_app_version, false},
};

// Help texts live as long as the process: the function objects keep the pointer.
const char *getter_doc(const Getter &g) {
    std::string *doc = new std::string(std::string(g.summary) + (g.dev_note ? DEV_NOTE : "") + "\n\nExample: " + g.example);
    return doc->c_str();
}

void add_getters(kvr::ClassBuilder &c, const Getter *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The lambda holds its own copy of the function pointer and so does not depend on the loop
        // variable or the table row.
        auto body = rows[i].body;
        c.def_static(rows[i].name, rows[i].params, [body]() { return body(); }, getter_doc(rows[i]));
    }
}

void add_record(kvr::Module &m) {
    kvr::ClassBuilder r(m, "KvrStSession");
    r.doc(nullptr);
    // Callers pass these by name, as sign_in does, so the names in this text are part of the
    // interface.
    r.def("__init__",
          "(self, user_id: int | None, username: str | None, email: str | None, access_token: str, "
          "expiry_date: datetime, is_admin: bool = False)",
          record_init);
    r.def("__str__", "(self)", record_str);
    r.finish();
}

void add_user_members(kvr::ClassBuilder &c) {
    // The signature text sets the names and defaults Python callers see, and the C++ parameters
    // follow in the same order: initial_sidebar_state is `sidebar` there.
    c.def_static("secure_page",
                 "(page_title: str | None = None, layout: 'Layout' = \"centered\", "
                 "initial_sidebar_state: 'InitialSideBarState' = \"auto\", menu_items: Optional['MenuItems'] = None, "
                 "disable_authentication: bool = False, must_be_admin: bool = False)",
                 secure_page, SECURE_PAGE_DOC);
    // The 4 is the number of rows in USER_GETTERS, written by hand: a row added to the table stays
    // unregistered until it is raised. The same goes for APP_GETTERS below.
    add_getters(c, USER_GETTERS, 4);
    c.def_static("get_user_groups", "(reload: bool = False) -> list[str]", get_user_groups,
                 "The signed-in user's group names, fetched from the region once per browser session.\n\n"
                 "reload: fetch them again.\n\n"
                 "In development mode it asks the region of the run-time context with its refresh token; on an app\n"
                 "host, the page's region with the browser's login cookie.\n\n"
                 "Example: if \"sales\" in kvr.apps.get_user_groups(): ...");
    add_getters(c, APP_GETTERS, 4);
    c.def_static("development_mode", "() -> bool", development_mode,
                 "True when the process does not run on an app host (KVR_APP_ID is not set).\n\n"
                 "Example: if kvr.apps.development_mode(): st.info(\"Running on a worker\")");
    c.def_static("user_is_admin", "() -> bool", user_is_admin,
                 "Whether the browser session's signed-in user is an administrator (False without a sign-in).\n\n"
                 "Example: if kvr.apps.user_is_admin(): st.button(\"Delete\")");
}

void add_page_members(kvr::ClassBuilder &c) {
    // The names with a leading underscore are looked up by helper() from the C++ code. Renaming
    // one only here still compiles and fails when a page runs.
    c.def_static("_instant_navigate_to", "(url: str)", instant_navigate_to);
    c.def_static("_get_app_path", "(headers: 'StreamlitHeaders') -> str", get_app_path);
    c.def_static("error_and_stop", "(error: str, error_details: str | None = None)", error_and_stop,
                 "Shows an error on the page, with the details in a collapsed \"Error Details\" section when given,\n"
                 "and ends the page run.\n\n"
                 "error: the message.\n"
                 "error_details: more text, shown on request.\n\n"
                 "Example: StHelper.error_and_stop(\"Could not load the orders\", str(e))");
    c.def_static("_authenticate", "(must_be_admin: bool = False)", authenticate);
    c.def_static("_validate_access_token",
                 "(token: str) -> tuple[int | None, str | None, str | None, datetime | None, str | None, bool]",
                 validate_access_token);
    c.def_static("_get_cookie_session_obj_name", "(name: str) -> str", cookie_key);
    c.def_static("set_cookie", "(name: str, value: str, max_age: int | None = 2592000, path: str | None = \"/\")",
                 set_cookie,
                 "Writes a cookie to the browser and remembers it for the rest of the browser session.\n\n"
                 "name, value: the cookie; neither may hold \";\" or a control character (ValueError).\n"
                 "max_age: its lifetime in seconds (30 days when None); 0 or less deletes it.\n"
                 "path: the path it is sent for (\"/\" when empty).\n\n"
                 "Example: kvr.apps.set_cookie(\"theme\", \"dark\")");
    c.def_static("get_cookie", "(name: str) -> str | None", get_cookie,
                 "A cookie's value: the one written in this browser session, else the request's, else None.\n\n"
                 "name: the cookie's name.\n\n"
                 "Example: theme = kvr.apps.get_cookie(\"theme\") or \"light\"");
    c.def_static("delete_cookie", "(name: str)", delete_cookie,
                 "Deletes a cookie (path \"/\") from the browser.\n\n"
                 "name: the cookie's name.\n\n"
                 "Example: kvr.apps.delete_cookie(\"theme\")");
}

}  // namespace

// Must run before add_facade, which copies many of these functions into `apps`. The record class
// is found by name at sign-in, so registering it first is not a condition for StHelper.
void add_pages(kvr::Module &m) {
    add_record(m);
    kvr::ClassBuilder c(m, "StHelper");
    c.doc(nullptr);
    // The log calls in this file go through logger_of with StHelper, so the class carries its
    // logger as an attribute.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("APPS")));
    add_user_members(c);
    add_page_members(c);
    c.finish();
}

}  // namespace stagekit
