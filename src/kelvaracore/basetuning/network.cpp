// Basetuning: proxy and network settings, and the forms handed to HTTP,
// object storage and SSH callers. No record written here carries a setting's
// value: proxy credentials stay out of the log.
#include "settings.hpp"

#include "common.hpp"
#include "store.hpp"

#include <kvr/addresses.hpp>

namespace basetuning {

namespace {

const char *NO_PORT = "No proxy port defined. Please update in settings or enter using core.conf file";

nb::object text_setting(nb::handle self, const char *key) {
    return kvr::try_except(
        [&]() -> nb::object { return to_str(get_value(self, "network", key, builtins().attr("str"))); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

nb::object flag_setting(nb::handle self, const char *key) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object b = builtins().attr("bool");
            return b(get_value(self, "network", key, b));
        },
        [](nb::python_error &) -> nb::object { return nb::bool_(false); });
}

// Setter that stores the text itself and saves; false when the value equals
// the one read (it is saved all the same).
bool set_direct(nb::handle self, const char *prop, const char *key, nb::handle value) {
    nb::object s = nb::borrow(self);
    bool changed = !eq(s.attr(prop), value);
    nb::object escaped = escape_value(value);  // text only
    nb::object config = s.attr("config");
    nb::str section("network");
    ensure_section(config, section);
    config.attr("set")(section, key, escaped);
    note_written(self, section, nb::str(key));
    s.attr("_save")();
    return changed;
}

// The configured proxy: host (without scheme prefixes), port, and the user
// and password when both are usable. `host` is None when no proxy host is set.
struct Proxy {
    nb::object user, pwd, host, port;
};

Proxy proxy_parts(nb::handle self) {
    nb::object s = nb::borrow(self);
    Proxy p{nb::none(), nb::none(), nb::none(), nb::none()};
    nb::object host = s.attr("network__proxy_host");
    if (host.is_none() || length(host) < 2) return p;
    if (truthy(host.attr("__contains__")("http"))) {
        host = host.attr("replace")("http://", "");
        if (truthy(host.attr("__contains__")("https"))) host = host.attr("replace")("https://", "");
    }
    nb::object port = s.attr("network__proxy_port");
    if (!truthy(port)) kvr::raise(PyExc_ValueError, NO_PORT);
    nb::object user = s.attr("network__proxy_user");
    if (!user.is_none() && length(user) >= 2) {
        nb::object pwd = s.attr("network__proxy_pwd");
        if (!pwd.is_none() && length(pwd) >= 2) {
            p.user = user;
            p.pwd = pwd;
        } else {
            kvr::log(self.attr("logger"), "warning", "Proxy user defined without password. User will be ignored");
        }
    }
    p.host = host;
    p.port = port;
    return p;
}

nb::object user_part(const Proxy &p, bool for_url) {
    if (p.user.is_none()) return nb::str("");
    nb::object user = p.user, pwd = p.pwd;
    if (for_url) {
        // In a URL the credentials are percent-encoded, so '@', ':' or '/'
        // in them cannot change where the URL points.
        user = kvr::url_quote(user);
        pwd = kvr::url_quote(pwd);
    }
    return user + nb::str(":") + pwd + nb::str("@");
}

nb::object proxy_conf_tuple(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object {
            Proxy p = proxy_parts(self);
            if (!kvr::is_given(p.host)) return nb::make_tuple(nb::none(), nb::none());
            nb::object body = user_part(p, true) + p.host + nb::str(":") + p.port;
            bool digit = truthy(p.host[nb::int_(0)].attr("isdigit")());
            nb::object http = nb::str("http://") + body;
            nb::object https = nb::str(digit ? "http://" : "https://") + body;
            return nb::make_tuple(http, https);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "error", "Could not get proxy info", true);
            return nb::make_tuple(nb::none(), nb::none());
        });
}

// The ssh option passes two shells: the one that runs the ssh command line
// (inside the option's double quotes) and the one that ssh runs the proxy
// command with, after expanding its own %-tokens. Quote the proxy address for
// both, so that characters of a password can neither break the command nor
// run anything; a plain user:password@host:port stays as it is.
nb::object ssh_proxy_word(nb::handle word) {
    static kvr::Lazy quote("shlex", "quote");
    nb::object q = quote(word);
    q = q.attr("replace")("%", "%%");
    for (const char *c : {"\\", "\"", "$", "`"}) q = q.attr("replace")(c, std::string("\\") + c);
    return q;
}

nb::object proxy_conf_for_ssh(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object custom = nb::borrow(self).attr("network__proxy_custom_ssh");
            if (!custom.is_none() && truthy(custom)) return custom;
            nb::object setup = nb::borrow(self).attr("_get_proxy_setup")();
            nb::object user = setup[0], host = setup[1], port = setup[2];
            if (!truthy(host)) return nb::none();
            nb::object address = user + host + nb::str(":") + port;
            return nb::str("-o \"ProxyCommand=nc -X connect -x ") + ssh_proxy_word(address) +
                   nb::str(" %h %p\"");
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "error", "Could not get proxy info", true);
            return nb::none();
        });
}

void apply_proxy_settings(nb::handle self, nb::handle force_overwrite) {
    nb::object urls = nb::borrow(self).attr("get_proxy_conf_tuple")();
    nb::object http = urls[0], https = urls[1];
    nb::object environ = os().attr("environ");
    if (!truthy(http)) {
        if (truthy(force_overwrite))
            for (const char *k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
                if (truthy(environ.attr("__contains__")(k))) environ.attr("__delitem__")(k);
        return;
    }
    environ["HTTP_PROXY"] = http;
    environ["http_proxy"] = http;
    if (!https.is_none() && truthy(https)) {
        environ["HTTPS_PROXY"] = https;
        environ["https_proxy"] = https;
    }
}

// A saved network setting: its property name and annotations, its key in
// the "network" section, a flag or a text, and how its setter stores it
// (through `_save_value`, or the text itself).
struct Setting {
    const char *name, *get_ann, *set_ann, *key;
    bool flag, direct;
    const char *doc;
};

const Setting SETTINGS[] = {
    {"network__proxy_port", "str | None", "str", "proxy_port", false, false, nullptr},
    {"network__proxy_user", "str | None", "str", "proxy_user", false, false, nullptr},
    {"network__proxy_pwd", "str | None", "str", "proxy_pwd", false, false, nullptr},
    {"network__proxy_custom_ssh", "str | None", "str", "proxy_custom_ssh", false, false,
     "An ssh option that replaces the built proxy option."},
    {"network__bypass_ssl_verification", "bool", "bool", "bypass_ssl_verification", true, false,
     "When true, server certificates are not verified."},
    {"network__trust_local_certificates", "bool", "bool", "trust_local_certificates", true, false, nullptr},
};
const Setting AWS_SETTINGS[] = {
    {"network__aws_custom_vpc", "str | None", "str", "aws_custom_vpc", false, true, nullptr},
    {"network__aws_custom_subnet", "str | None", "str", "aws_custom_subnet", false, true, nullptr},
};

void add_setting(kvr::Module &mod, kvr::ClassBuilder &c, const Setting &row) {
    const char *name = row.name, *key = row.key;
    bool flag = row.flag, direct = row.direct;
    typed_property(
        mod, c, name, row.get_ann, row.set_ann,
        [key, flag](nb::handle self) { return flag ? flag_setting(self, key) : text_setting(self, key); },
        [name, key, direct](nb::handle self, nb::handle v) {
            if (direct) set_direct(self, name, key, v);
            else set_saved(self, "network", key, v);
        },
        row.doc);
}

nb::object proxy_enabled(nb::handle self) {
    nb::object s = nb::borrow(self);
    if (nb::object(s.attr("_proxy_enabled")).is_none()) {
        nb::object host = s.attr("network__proxy_host");
        s.attr("_proxy_enabled") = nb::bool_(!host.is_none() && length(host) > 2);
    }
    return nb::object(s.attr("_proxy_enabled"));
}

nb::object proxy_host(nb::handle self) { return text_setting(self, "proxy_host"); }

void set_proxy_host(nb::handle self, nb::handle value) {
    if (!set_direct(self, "network__proxy_host", "proxy_host", value)) return;
    nb::borrow(self).attr("_proxy_enabled") = nb::bool_(truthy(value) && length(value) > 2);
}

nb::object get_requests_proxy_settings(nb::handle self) {
    nb::object s = nb::borrow(self);
    bool verify = !truthy(s.attr("network__bypass_ssl_verification"));
    nb::object proxies = nb::none();
    if (truthy(s.attr("proxy_enabled"))) {
        nb::object urls = s.attr("get_proxy_conf_tuple")();
        nb::object http = urls[0], https = urls[1];
        nb::dict d;
        d["http"] = http;
        d["https"] = https;
        proxies = d;
    }
    return nb::make_tuple(proxies, nb::bool_(verify));
}

nb::object proxy_setup(nb::handle self) {
    Proxy p = proxy_parts(self);
    if (p.host.is_none()) return nb::make_tuple(nb::none(), nb::none(), nb::none());
    return nb::make_tuple(user_part(p, false), p.host, p.port);
}

}  // namespace

void add_network(kvr::Module &mod, kvr::ClassBuilder &c) {
    c.def_property("proxy_enabled", proxy_enabled, "Whether a proxy host is configured.", "bool");
    typed_property(mod, c, "network__proxy_host", "str | None", "str", proxy_host, set_proxy_host,
                   "Proxy host, optionally with an http:// or https:// prefix.");
    for (const Setting &row : SETTINGS) add_setting(mod, c, row);
    c.def("get_requests_proxy_settings", "(self) -> tuple[dict | None, bool]", get_requests_proxy_settings,
          "The (proxies, verify) pair for an HTTP request.");
    for (const Setting &row : AWS_SETTINGS) add_setting(mod, c, row);
    c.def("apply_proxy_settings", "(self, force_overwrite=False)", apply_proxy_settings,
          "Set (or, with force_overwrite and no proxy, remove) the proxy variables of the process environment.")
        .def("_get_proxy_setup", "(self) -> tuple[str | None, str | None, str | None]", proxy_setup)
        .def("get_proxy_conf_tuple", "(self) -> tuple[str | None, str | None]", proxy_conf_tuple,
             "The HTTP and HTTPS proxy URLs, or (None, None).")
        .def("get_proxy_conf_for_ssh", "(self) -> str | None", proxy_conf_for_ssh,
             "The ssh proxy option, or None.");
}

}  // namespace basetuning
