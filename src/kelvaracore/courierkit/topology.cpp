// Topology: the resource name test, the declarations of apply_topology,
// template rendering, and the export as resource files with create and
// delete scripts.
#include "common.hpp"

#include <kvr/files.hpp>

#include <cstring>
#include <vector>

namespace courierkit {
namespace {

// Dot-separated labels, where each one starts and ends with a lowercase letter or digit and may
// hold hyphens between them. "orders.v1" and "a--b" match; "Orders", "orders-", "a..b" and the
// empty string do not.
const char *NAME_RULE = "^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$";

// -- apply_topology's steps -------------------------------------------------------

// Logs and tests the exchange name; the exchange kind to declare.
nb::object exchange_kind(nb::handle config) {
    nb::object name = config.attr("exchange");
    kvr::log(mq_logger(), "info", fcat({S("Applying Exchange '"), name, S("'")}));
    // The result is dropped on purpose of the flow: a name that fails the test costs a warning in
    // the log, and the kind is still returned for the declaration.
    kit().attr("validate_rfc1123_subdomain")(name, "Exchange");
    nb::object kinds = aio_pika().attr("ExchangeType");
    std::string t = exchange_type(config);
    if (t == "fanout") return kinds.attr("FANOUT");
    if (t == "topic") return kinds.attr("TOPIC");
    if (t == "headers") return kinds.attr("HEADERS");
    // Reached by "direct" and by every string not compared above; the comparisons are exact, so
    // "Topic" ends here too.
    return kinds.attr("DIRECT");
}

// The queue's arguments (time-to-live, dead-letter target), None when none.
nb::object queue_arguments(nb::handle config) {
    nb::dict args;
    // Only the reading of the time-to-live is guarded. If the attribute raises, the error is
    // logged, the queue goes without "x-message-ttl", and the dead-letter arguments below are
    // still collected.
    kvr::try_except(
        [&]() {
            nb::object ttl = config.attr("queue_ttl");
            // Tested against None, not for truth, because 0 is a meaningful time-to-live and must
            // reach the broker.
            if (!ttl.is_none()) args["x-message-ttl"] = ttl;
        },
        [&](nb::python_error &e) { kvr::log(mq_logger(), "error", fcat({S("Invalid queue_ttl: "), kvr::to_str(e.value())})); });
    nb::object dlx = config.attr("dead_letter_exchange");
    // Here an empty string counts as not set, unlike the time-to-live above. The dead-letter
    // routing key is looked at only when there is an exchange to send to; without that key
    // RabbitMQ keeps the message's own routing key.
    if (truthy(dlx)) {
        args["x-dead-letter-exchange"] = dlx;
        nb::object key = config.attr("dead_letter_routing_key");
        if (truthy(key)) args["x-dead-letter-routing-key"] = key;
    }
    if (length(args) == 0) return nb::none();
    return args;
}

// Logs the queue name and warns about one outside the name rule. Nothing is returned and a bad
// name does not raise, so the caller carries on either way.
void queue_check(nb::handle config) {
    nb::object name = config.attr("queue");
    kvr::log(mq_logger(), "info", fcat({S("Applying Queue '"), name, S("'")}));
    kit().attr("validate_rfc1123_subdomain")(name, "Queue");
}

// The keywords of the queue's binding: the headers to match on a headers
// exchange ("x-match" "all" unless given), else the routing key.
nb::object binding(nb::handle config) {
    nb::dict kwargs;
    if (exchange_type(config) == "headers") {
        nb::object headers = config.attr("headers");
        nb::dict match = truthy(headers) ? kvr::new_dict(headers) : nb::dict();
        // Added only when absent, so a configured "x-match" of "any" survives. Headers of
        // {"region": "eu"} become {"region": "eu", "x-match": "all"}; with no headers the match
        // holds "x-match" alone.
        if (!contains(match, S("x-match"))) match["x-match"] = "all";
        kwargs["arguments"] = match;
    } else {
        nb::object key = config.attr("routing_key");
        // A key of None becomes the empty string, so the keyword is present on every exchange kind
        // but headers.
        kwargs["routing_key"] = truthy(key) ? key : nb::object(S(""));
    }
    return kwargs;
}

// Warns about a user name outside the name rule. An unset or empty name is skipped, since the test
// would otherwise run on a missing value.
void user_check(nb::handle config) {
    nb::object user = config.attr("user_name");
    if (truthy(user)) kit().attr("validate_rfc1123_subdomain")(user, "User");
}

// -- export ----------------------------------------------------------------------------

// Text meant for inside `quote` characters: a backslash before the
// backslash, the quote and each of `more`; control characters written as
// \xNN escapes, so no line break of a name ever reaches the output.
std::string escaped_within(const std::string &s, char quote, const char *more = "") {
    static const char *hex = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned: as signed chars, the bytes of a non-ASCII letter would be
    // negative and fall under the control test. As it is, bytes from 0x80 up are copied unchanged
    // and UTF-8 sequences stay whole.
    for (unsigned char ch : s) {
        if (ch < 0x20 || ch == 0x7f) {
            // Two hex digits are written each time, so a digit following in the text is not read
            // as part of the escape. A line feed, 0x0a, gives hex[0] and hex[10], that is \x0a.
            out += "\\x";
            out += hex[ch >> 4];
            out += hex[ch & 15];
        } else {
            // A zero byte has to be caught by the branch above, because strchr also finds the
            // terminator of `more` and would report a match for it.
            if (ch == '\\' || ch == (unsigned char)quote || std::strchr(more, ch)) out += '\\';
            out += (char)ch;
        }
    }
    return out;
}

// Text inside a script's double quotes: what the shell would expand is
// escaped too, so a plain name stays as it is.
nb::object in_double_quotes(nb::handle value) {
    // The name a$b"c comes out as a\$b\"c. Bash leaves \x alone inside double quotes, so a line
    // feed in a name is echoed as the visible text \x0a.
    return kvr::from_utf8(escaped_within(kvr::utf8(kvr::to_str(value)), '"', "$`"));
}

// One shell word: shlex's quoting, or $'...' for a word with control
// characters (which a commented-out line must not let through).
nb::object shell_word(nb::handle word) {
    static kvr::Lazy quote("shlex", "quote");
    std::string s = kvr::utf8(kvr::to_str(word));
    bool control = false;
    for (unsigned char ch : s) control = control || ch < 0x20 || ch == 0x7f;
    // shlex would keep a line feed as it is inside single quotes, and a "# " in front would then
    // comment out the first line only. The $'...' form keeps the word on one line: a, line feed, b
    // becomes $'a\x0ab', which bash turns back into the same word.
    if (!control) return quote(kvr::to_str(word));
    return kvr::from_utf8("$'" + escaped_within(s, '\'') + "'");
}

// The password as a YAML double-quoted value.
nb::object yaml_quoted(nb::handle value) {
    // The quotes make YAML read a password such as 12345 as a string, not a number. `more` stays
    // empty here because YAML has no escape for a dollar sign or a backtick.
    return kvr::from_utf8("\"" + escaped_within(kvr::utf8(kvr::to_str(value)), '"') + "\"");
}

// One exported resource.
struct Resource {
    // Rows are filled by position, so the order of these fields is part of the contract with each
    // push_back below. The echo texts are kept raw and are escaped when the script lines are
    // built.
    const char *template_name;
    nb::object file_name, log_line, create_echo, delete_echo;
    nb::object check_name;   // none: not tested
    // Null switches the name test off; the export loop looks at this field, not at check_name.
    const char *check_type;
    // Decides three things in the export loop: the password line given to the template, the extra
    // hint in the create script, and the owner-only file.
    bool secret;
};


// The refusal of a name that would reach outside the output folder.
void refuse_separator(nb::handle os, nb::handle name, const char *what) {
    nb::object s = kvr::to_str(name);
    // altsep is None on POSIX, hence the test in the loop. There "team/orders" is refused but a
    // backslash passes; on Windows both are refused. A name of ".." passes as well, since it only
    // becomes the middle of a file name such as mq_queue_...yaml.
    nb::object seps = nb::make_tuple(os.attr("sep"), os.attr("altsep"));
    for (nb::handle sep : seps)
        if (!sep.is_none() && contains(s, sep))
            kvr::raise_obj(PyExc_ValueError, fcat({S(what), S(" name "), nb::repr(s),
                                                   S(" holds a path separator; it cannot name a file.")}));
}

const char *READ_ME =
    "The mq_* files in this directory are Kubernetes YAML definitions for RabbitMQ resources.\n"
    "\n"
    "Review these files carefully before applying them to your cluster, especially the delete script.\n"
    "\n"
    "Note: RabbitMQ does not support updating some resource types; to implement changes, you may need to "
    "delete the existing resources first.\n"
    "\n"
    "Certain MQ resources\u2014such as users, permissions, and virtual hosts\u2014are typically created once and "
    "reused.\n"
    "\n"
    "For more details, see:\n"
    "https://www.rabbitmq.com/kubernetes/operator/install-topology-operator\n"
    "https://www.rabbitmq.com/kubernetes/operator/using-topology-operator\n";

}  // namespace

// Tells whether the whole name fits the rule and logs a warning if not; it does not raise for a
// bad string. A name that is no string, None included, makes `fullmatch` raise a TypeError, so
// callers test for a missing name first.
bool validate_rfc1123_subdomain(nb::handle name, nb::handle resource_type) {
    bool valid = !kvr::g(KVR_S("re")).attr("fullmatch")(NAME_RULE, name).is_none();
    if (!valid)
        kvr::log(mq_logger(), "warning",
                 fcat({resource_type, S(" name '"), name,
                       S("' is not RFC 1123-compliant.\nIf you plan to use the RabbitMQ topology operator to deploy "
                         "resources, prefer RFC 1123 names:\n - Lowercase alphanumerics, '-' or '.' only\n - Must "
                         "start and end with an alphanumeric character.\n")}));
    return valid;
}

nb::object render_topology_template(nb::handle template_file_name, nb::handle config, nb::handle namespace_,
                                    nb::dict kwargs) {
    static kvr::Lazy jinja_template("jinja2", "Template");
    nb::object source = kvr::g(KVR_S("TemplateHelper")).attr("get_template")(template_file_name);
    // The two options remove the indentation before block tags and the line break after them, so
    // loops and conditions leave no stray blank lines in the YAML. Jinja does not escape for HTML
    // by default, so quotes in the values arrive unchanged.
    nb::object tpl = jinja_template(source, nb::arg("lstrip_blocks") = true, nb::arg("trim_blocks") = true);
    nb::dict vars;
    vars["config"] = config;
    vars["namespace"] = namespace_;
    // Merged last, so an extra keyword called "config" or "namespace" would replace the value set
    // above.
    vars.update(kwargs);
    return tpl.attr("render")(**vars);
}

// Picks the resources the configuration names, turns each into a row, then renders and writes one
// YAML file per row while both script texts grow alongside; the scripts are written last. Nothing
// is caught here, so an error midway ends the export and leaves the files written before it.
void export_topology(nb::handle config, nb::handle files_path_, nb::handle namespace__, nb::handle create_user,
                     nb::handle save_user_credentials, nb::handle create_virtual_host, nb::handle create_scripts,
                     nb::handle comment_out_delete_commands) {
    nb::object os = kvr::g(KVR_S("os"));
    nb::object files_path = nb::borrow(files_path_), namespace_ = nb::borrow(namespace__);
    nb::object vhost = config.attr("vhost"), exchange = config.attr("exchange"), queue = config.attr("queue"),
               user = config.attr("user_name");
    // A binding needs no switch of its own: it follows from queue and exchange both being set. The
    // virtual host name is tested for separators only when its file is asked for, so the default
    // host "/" is accepted as long as create_virtual_host is false.
    bool with_vhost = truthy(create_virtual_host) && truthy(vhost), with_exchange = truthy(exchange),
         with_queue = truthy(queue), with_user = truthy(create_user) && truthy(user);
    // Names become file names: none may lead out of the folder.
    if (with_vhost) refuse_separator(os, vhost, "Virtual host");
    if (with_exchange) refuse_separator(os, exchange, "Exchange");
    if (with_queue) refuse_separator(os, queue, "Queue");
    if (with_user) refuse_separator(os, user, "User");

    // Only None selects the working directory by name; an empty string goes on to the path join,
    // which then yields plain relative file names.
    if (files_path.is_none()) {
        files_path = os.attr("getcwd")();
        kvr::log(mq_logger(), "info", fcat({S("Output directory not specified. Using current working directory: "), files_path}));
    }
    if (namespace_.is_none()) {
        namespace_ = kvr::g(KVR_S("basescene_glbl")).attr("k8s_namespace");
        kvr::log(mq_logger(), "info", fcat({S("Namespace not specified. Using default namespace: "), namespace_}));
    }
    // The escaped form serves the echo lines alone. Templates get the raw namespace_, as shell
    // escapes would corrupt the YAML.
    nb::object ns_q = in_double_quotes(namespace_);
    nb::object create = kvr::fcat({S("#!/bin/bash\n\necho \"Creating RabbitMQ resources in Kubernetes for namespace '"), ns_q,
                             S("'.\"\n\n")});
    bool comment_out = truthy(comment_out_delete_commands);
    // Put before both the echo and the kubectl line of every resource. The explanation stays
    // active, so running the untouched script prints its heading and the hint but deletes nothing.
    nb::object prefix = S(comment_out ? "# " : "");
    nb::object explanation =
        S(comment_out ? "echo \"* Un-comment the delete statements before executing this script.\"\n\n" : "");
    std::string stars(18, '*');
    nb::object del = kvr::fcat({S("#!/bin/bash\n\n# " + stars + " USE WITH CAUTION " + stars +
                            "\n# Running this script in production can cause data loss!\n# " + stars +
                            " USE WITH CAUTION " + stars + "\n\necho \"Deleting RabbitMQ resources in Kubernetes for namespace '"),
                          ns_q, S("'.\"\n\n"), explanation});
    // Collects failed name tests over all rows; it leads to one closing warning and does not hold
    // back any file.
    bool invalid_name = false;

    std::vector<Resource> rows;
    nb::object none = nb::none();
    if (with_vhost) {
        nb::object f = kvr::fcat({S("mq_vh_"), vhost, S(".yaml")});
        rows.push_back({"mq_vhost.j2.yaml", f, kvr::fcat({S("Exporting virtual host '"), vhost, S("' -> "), f}),
                        kvr::fcat({S("Creating virtual host: "), vhost}), kvr::fcat({S("Deleting virtual host: "), vhost}), vhost,
                        "Virtual Host", false});
    }
    if (with_exchange) {
        nb::object f = kvr::fcat({S("mq_exch_"), exchange, S(".yaml")});
        rows.push_back({"mq_exchange.j2.yaml", f, kvr::fcat({S("Exporting exchange '"), exchange, S("' -> "), f}),
                        kvr::fcat({S("Creating exchange: "), exchange}), kvr::fcat({S("Deleting exchange: "), exchange}), exchange,
                        "Exchange", false});
    }
    if (with_queue) {
        nb::object f = kvr::fcat({S("mq_queue_"), queue, S(".yaml")});
        rows.push_back({"mq_queue.j2.yaml", f, kvr::fcat({S("Exporting queue '"), queue, S("' -> "), f}),
                        kvr::fcat({S("Creating queue: "), queue}), kvr::fcat({S("Deleting queue: "), queue}), queue, "Queue", false});
    }
    // Exchange "events" and queue "orders" give mq_bind_events_to_orders.yaml. Its name is not
    // tested, because both parts are tested in their own rows.
    if (with_queue && with_exchange) {
        nb::object f = kvr::fcat({S("mq_bind_"), exchange, S("_to_"), queue, S(".yaml")});
        rows.push_back({"mq_binding.j2.yaml", f,
                        kvr::fcat({S("Exporting binding from exchange '"), exchange, S("' to queue '"), queue, S("' -> "), f}),
                        kvr::fcat({S("Creating binding: "), exchange, S(" -> "), queue}),
                        kvr::fcat({S("Deleting binding: "), exchange, S(" -> "), queue}), none, nullptr, false});
    }
    // A user takes three files, and the secret importer comes first so that the create script
    // makes the secret before the user. Only the user row carries the name test, which keeps the
    // warning from appearing three times.
    if (with_user) {
        nb::object f = kvr::fcat({S("mq_usr_sec_imp_"), user, S(".yaml")});
        rows.push_back({"mq_user_secret_importer.j2.yaml", f,
                        kvr::fcat({S("Exporting secret importer for user '"), user, S("' -> "), f}),
                        kvr::fcat({S("Creating secret importer for user: "), user}),
                        kvr::fcat({S("Deleting secret importer for user: "), user}), none, nullptr, true});
        // Assigning to f rebinds this variable only; the row pushed before holds its own reference
        // to the earlier name.
        f = kvr::fcat({S("mq_usr_"), user, S(".yaml")});
        rows.push_back({"mq_user.j2.yaml", f, kvr::fcat({S("Exporting MQ user '"), user, S("' -> "), f}),
                        kvr::fcat({S("Creating MQ user: "), user}), kvr::fcat({S("Deleting MQ user: "), user}), user, "User", false});
        f = kvr::fcat({S("mq_usr_perm_"), user, S(".yaml")});
        rows.push_back({"mq_user_permission.j2.yaml", f,
                        kvr::fcat({S("Exporting MQ permissions for user '"), user, S("' -> "), f}),
                        kvr::fcat({S("Creating MQ permissions for user: "), user}),
                        kvr::fcat({S("Deleting MQ permissions for user: "), user}), none, nullptr, false});
    }

    for (const Resource &r : rows) {
        nb::object rendered;
        // With credentials saved, the password p"w gives the line password: "p\"w". Otherwise the
        // template gets a commented-out line that shows where to fill it in.
        if (r.secret) {
            // The password is read only when it is to be saved.
            nb::object placeholder = truthy(save_user_credentials)
                                         ? kvr::fcat({S("password: "), yaml_quoted(config.attr("password"))})
                                         : nb::object(S("# password: \"<add password here>\""));
            rendered = kit().attr("_render_topology_template")(
                nb::arg("template_file_name") = r.template_name, nb::arg("config") = config,
                nb::arg("namespace") = namespace_, nb::arg("password_placeholder") = placeholder);
        } else {
            rendered = kit().attr("_render_topology_template")(nb::arg("template_file_name") = r.template_name,
                                                                nb::arg("config") = config,
                                                                nb::arg("namespace") = namespace_);
        }
        nb::object path = kvr::os_path().attr("join")(files_path, r.file_name);
        kvr::log(mq_logger(), "info", r.log_line);
        if (r.check_type &&
            !truthy(kit().attr("validate_rfc1123_subdomain")(nb::arg("name") = r.check_name,
                                                             nb::arg("resource_type") = r.check_type)))
            invalid_name = true;
        // The scripts name the bare file, not its path, so they have to be run from the folder
        // that holds the YAML files.
        nb::object word = shell_word(r.file_name);
        // For queue "orders" this adds the line echo "Creating queue: orders" and then kubectl
        // create -f mq_queue_orders.yaml. Rows are appended in turn, so their order in the vector
        // is the order of the commands.
        create = kvr::fcat({create, S("echo \""), in_double_quotes(r.create_echo), S("\"\nkubectl create -f "), word, S("\n")});
        if (r.secret)
            create = kvr::fcat({create, S("echo \"* You can delete the secret importer after RabbitMQ user is created.\"\n"
                                    "echo \"* See "),
                          in_double_quotes(r.file_name), S(" for details.\"\n")});
        create = kvr::fcat({create, S("\n")});
        // One prefix per line is enough only because the echo text and the word can hold no line
        // break; both went through the escaping above.
        del = kvr::fcat({del, prefix, S("echo \""), in_double_quotes(r.delete_echo), S("\"\n"), prefix,
                   S("kubectl delete -f "), word, S("\n\n")});
        kvr::WholeFile how;
        // Set for the secret importer even when it holds just the placeholder, since a password
        // may be typed into it later.
        how.owner_only = r.secret;  // a file holding a secret is its owner's alone
        kvr::write_file_whole(os, path, rendered, how);
    }

    // The texts are built in any case; this switch only decides whether they and the read-me are
    // written.
    if (truthy(create_scripts)) {
        struct Script { const char *name, *log; nb::object text; };
        Script scripts[] = {{"mq__create.sh", "Exporting create script -> mq__create.sh", create},
                            {"mq__delete.sh", "Exporting delete script -> mq__delete.sh", del},
                            {"mq__read_me.txt", "Exporting read-me file -> mq__read_me.txt", kvr::from_utf8(READ_ME)}};
        for (const Script &sc : scripts) {
            nb::object path = kvr::os_path().attr("join")(files_path, sc.name);
            kvr::log(mq_logger(), "info", sc.log);
            kvr::write_file_whole(os, path, sc.text);
        }
    }
    kvr::log(mq_logger(), "info", "Topology export completed. YAML and script files have been generated.");
    // Comes after everything is on disk, so the caller gets the files and the warning, not an
    // exception.
    if (invalid_name)
        kvr::log(mq_logger(), "warning",
                 "Some generated resource names are not valid RFC 1123 subdomains. You must rename them before "
                 "deployment.");
}

// Each step is registered under its own name and takes just the configuration; the export above
// uses none of them.
void add_topology_helpers(Shims &s) {
    s.def("_exchange_kind", "(config)", exchange_kind);
    s.def("_queue_arguments", "(config)", queue_arguments);
    s.def("_queue_check", "(config)", queue_check);
    s.def("_binding", "(config)", binding);
    s.def("_user_check", "(config)", user_check);
}

}  // namespace courierkit
