// Basescene: where the process runs and on whose behalf, from environment
// variables (and one marker file). The constructor caches five values; every
// other member reads the environment at each access.
#include "context.hpp"

#include <kvr/addresses.hpp>

#include <initializer_list>
#include <string>

namespace basescene {

namespace {

// The host name of the platform's local development installation. Its
// console is reached over plain HTTP inside the cluster, so only this host
// (and names under it) may select that route.
const char LOCAL_K8S_HOST[] = "kelvara.localhost";
// Fills the doc argument of def_property so that the type annotation after it can still be passed.
const char *const kNoDoc = nullptr;
const char EC2_MARKER[] = "/home/ubuntu/.kelvara/is_ec2";

using kvr::env_get;
using kvr::hasenv;
using kvr::path_exists;


// Whether an authority ("host" or "host:port", lower case) names the local
// development installation: that host itself or a name under it. A host
// that merely contains the name ("kelvara.localhost.example.com") does not.
bool is_local_host(nb::handle entry) {
    // An entry that is not text names no host, so the answer is false rather than an error.
    if (!PyUnicode_Check(entry.ptr())) return false;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(entry.ptr(), &n);
    if (!p) {
        kvr::discard_exception();  // a text that UTF-8 cannot encode names no host
        return false;
    }
    std::string host(p, (size_t)n);
    size_t at = host.rfind('@');
    if (at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') return false;  // an IPv6 literal
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // A second colon means this is not a plain "host:port", so the entry is refused instead of
        // being cut at the first colon.
        if (host.find(':', colon + 1) != std::string::npos) return false;
        host = host.substr(0, colon);
    }
    // Drops a single trailing root dot, so "kelvara.localhost." equals the local name.
    if (!host.empty() && host.back() == '.') host.pop_back();
    const std::string local(LOCAL_K8S_HOST);
    if (host == local) return true;
    // The local name has 17 characters, so a name under it needs at least 19.
    // "a.kelvara.localhost" has 19 and a dot at index 1, so it passes; "mykelvara.localhost" has
    // 'y' there and fails.
    return host.size() > local.size() + 1 && host.compare(host.size() - local.size(), local.size(), local) == 0 &&
           host[host.size() - local.size() - 1] == '.';
}

const char NO_EMAIL[] = "No user_email found in KVR_USER_EMAIL env variable";

// Gives the address as set. The return after the failed check hands back the missing or empty
// value if the check lets execution go on, so callers must be ready for that.
nb::object user_email(nb::handle) {
    nb::object v = env_get("KVR_USER_EMAIL");
    if (!truthy(v)) {
        kvr::check(false, NO_EMAIL);
        return v;
    }
    // The '@' test counts only while assertions are enabled; otherwise a value without '@' is
    // returned unchanged.
    if (!contains(v, nb::str("@")) && kvr::assertions_enabled()) {
        kvr::raise_obj(PyExc_AssertionError, kvr::fcat({nb::str("Wrong user_email "), v}));
    }
    return v;
}

// Prefers KVR_USERNAME, then the part of user_email before '@', so "ann@host" gives "ann". A
// Python error on the way, such as a missing email, is printed to stderr and replaced by a fixed
// name, so reading this property does not fail for that reason.
nb::object username(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object name = env_get("KVR_USERNAME");
            if (!name.is_none() && truthy(name)) return name;
            return self.attr("user_email").attr("split")("@")[0];
        },
        [](nb::python_error &e) -> nb::object {
            kvr::print_to("stderr", kvr::fcat({nb::str("Could not get username. "), e.value()}));
            return nb::str("kelvara_ai");
        });
}

// Decodes base64 and then JSON, and keeps the result on the instance, so later changes to the
// variable go unseen. The cache test is for truth, not None: an empty object is returned but
// decoded again at the next access. Decoding errors reach the caller.
nb::object distributed_conf_dict(nb::handle self) {
    nb::object cached = self.attr("_distributed_conf_dict");
    if (truthy(cached)) return cached;
    nb::object v = env_get("KVR_DISTRIBUTED_CONF");
    if (!truthy(v)) return nb::none();
    nb::object conf = kvr::json_loads(kvr::text_from_b64(v));
    self.attr("_distributed_conf_dict") = conf;
    return conf;
}

nb::object auto_distributed_worker(nb::handle self) {
    nb::object conf = self.attr("distributed_conf_dict");
    if (conf.is_none()) return nb::bool_(false);
    nb::str key("auto_distributed");
    if (!contains(conf, key)) return nb::bool_(false);
    nb::object value = conf[key];
    // Going through text accepts both a JSON true, which becomes "True", and the string "TRUE"; a
    // number 1 becomes "1" and gives false.
    nb::object text = to_str(value).attr("lower")();
    return nb::bool_(text.equal(nb::str("true")));
}

// An unset or empty variable gives None quietly, while text that does not fit the format gives
// None after a message on stdout. The format has no offset field, so the result carries no time
// zone.
nb::object creation_time(nb::handle) {
    nb::object v = env_get("KVR_CREATION_TIME");
    if (!truthy(v)) return nb::none();
    return kvr::try_except(
        [&]() -> nb::object {
            // The module's datetime, looked up now, as the module's own code would.
            nb::object datetime = kvr::g("datetime");
            return datetime.attr("strptime")(v, "%Y-%m-%d %H:%M:%S");
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::print_to("stdout",
                          kvr::fcat({nb::str("ERROR: could not parse creation time "), v, nb::str(" Error: "), e.value()}));
            return nb::none();
        });
}

// Only a successful decode is cached, and it then stays for the life of the instance. An unset
// variable raises SystemError and leaves the cache at None, so a later access tries again.
nb::object jwt_public_key(nb::handle self) {
    nb::object cached = self.attr("_jwt_public_key");
    if (!cached.is_none()) return cached;
    nb::object v = env_get("KVR_JWT_PUBLIC_KEY");
    if (v.is_none()) kvr::raise(PyExc_SystemError, "KVR_JWT_PUBLIC_KEY os env key not defined");
    nb::object key = kvr::text_from_b64(v);
    self.attr("_jwt_public_key") = key;
    return key;
}



// Bodies of the properties that read one environment variable.
auto text_or(const char *name, nb::handle dflt) {
    // The lambda outlives the caller's handle, so it must hold its own reference to the default.
    // The name is kept only as a pointer, which is why it has to be a string literal or equally
    // long-lived.
    nb::object d = nb::borrow(dflt);
    return [name, d](nb::handle) { return env_get(name, d); };
}
auto present(const char *name) {
    return [name](nb::handle) { return nb::bool_(hasenv(name)); };
}
auto optional_int(const char *name) {
    // Only an unset variable gives None; an empty one still goes to to_int, unlike in user_id.
    return [name](nb::handle) -> nb::object {
        nb::object v = env_get(name);
        return v.is_none() ? v : to_int(v);
    };
}

// Calls the helpers through self, so a subclass can override them. The three flags become plain
// attributes that do not follow later changes to the environment.
void context_init(nb::handle self) {
    self.attr("is_k8s") = self.attr("_is_k8s")();
    self.attr("is_container") = self.attr("_is_container")();
    self.attr("is_stateless") = self.attr("_is_stateless")();
    // The getters read these two cache attributes before anything else and the class has no
    // defaults for them, so they must be set here.
    self.attr("_jwt_public_key") = nb::none();
    self.attr("_distributed_conf_dict") = nb::none();
    self.attr("_update_k8s_hosts_list")();
    self.attr("_update_refresh_token")();
}

// Only the word "true", in any letter case, turns this on; "1" or "yes" does not.
nb::object is_stateless(nb::handle) {
    return nb::bool_(env_get("KVR_CORE_STATELESS", nb::str("false")).attr("lower")().equal(nb::str("true")));
}

nb::object is_container() {
    return nb::bool_(hasenv("CONTAINER_RUNNING") || hasenv("container") || hasenv("CONTAINER"));
}

nb::object is_k8s() { return nb::bool_(hasenv("KUBERNETES_SERVICE_HOST")); }

// Splits at commas and normalizes each piece, so "A.b, ,C" gives ["a.b", "c"]. Lower case is
// required because is_local_host compares letter by letter. Order is kept, since
// default_k8s_host_url takes the first entry.
void update_k8s_hosts_list(nb::handle self) {
    // Each instance gets its own list, so building a second context (or
    // running this again) never repeats the hosts.
    nb::list hosts;
    nb::object v = env_get("KVR_K8S_HOSTS");
    if (!v.is_none()) {
        for (nb::handle piece : v.attr("split")(",")) {
            nb::object host = piece.attr("lower")().attr("strip")();
            // Skips blank pieces, such as the one a trailing comma leaves.
            if (truthy(host)) hosts.append(host);
        }
    }
    // Assigning a new list hides the class-level one, which all instances would otherwise share.
    self.attr("k8s_host_list") = hosts;
}

void update_refresh_token(nb::handle self) {
    // Without the variable nothing is assigned, so the class default None, or a token set earlier,
    // stays visible.
    if (hasenv("KVR_API_TOKEN")) self.attr("refresh_token") = env_get("KVR_API_TOKEN");
}

// Inside a cluster, worker id "abc" gives "/wn/abc/"; elsewhere the prefix is "/". A cluster
// process without a worker id has no valid prefix, hence the check.
nb::object url_prefix(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return nb::str("/");
    nb::object id = self.attr("k8s_worker_node_instance_id");
    kvr::check(!id.is_none());
    return kvr::fcat({nb::str("/wn/"), id, nb::str("/")});
}

// One matching host is enough, wherever it stands in the list.
bool is_local_k8s(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return false;
    for (nb::handle host : self.attr("k8s_host_list"))
        if (is_local_host(host)) return true;
    return false;
}

// A process in a cluster is not counted as a local container, even when a container variable is
// set.
bool is_local_container(nb::handle self) {
    return truthy(self.attr("is_container")) && !truthy(self.attr("is_k8s"));
}

bool is_ec2_ami(nb::handle) { return path_exists(nb::str(EC2_MARKER)); }

nb::object default_k8s_host_url(nb::handle self) {
    if (!truthy(self.attr("is_k8s"))) return nb::none();
    nb::object hosts = self.attr("k8s_host_list");
    // Without a listed host there is no public URL to give.
    if (nb::len(hosts) == 0) return nb::none();
    nb::object protocol = self.attr("primary_network_protocol");
    nb::object first = hosts[0];
    return kvr::fcat({protocol, nb::str("://"), first});
}

// Does not test is_k8s, so it builds the address outside a cluster too, from the default namespace
// when none is set.
nb::object internal_k8s_url(nb::handle self) {
    nb::object ns = self.attr("k8s_namespace");
    return kvr::fcat({nb::str("http://kvr-svc-console."), ns, nb::str(kvr::CLUSTER_SERVICE_DOMAIN), nb::str(":8000")});
}

nb::object user_id(nb::handle) {
    nb::object v = env_get("KVR_USER_ID");
    if (!truthy(v)) return nb::none();
    return to_int(v);
}

// Reads the property, so the first access may decode the configuration and raise its errors. The
// test is for None, so an empty configuration still counts as distributed.
bool distributed_worker(nb::handle self) { return !self.attr("distributed_conf_dict").is_none(); }

bool is_worker(nb::handle self) { return !self.attr("k8s_worker_node_instance_id").is_none(); }

// The cluster's certificate path is used only if it exists; otherwise, in or out of a cluster,
// certifi's bundle is the fallback.
nb::object certificates_location(nb::handle self) {
    if (truthy(self.attr("is_k8s"))) {
        nb::object path = kvr::g("Baseglyphs").attr("K8S_CERTIFICATES_LOCATION");
        if (path_exists(path)) return path;
    }
    return kvr::import_attr("certifi", "where")();
}

nb::object gpu_count(nb::handle) {
    nb::object v = env_get("KVR_GPU_COUNT", nb::str("0"));
    // An empty (or blank) count means no GPUs, as when it is not set.
    if (!truthy(v.attr("strip")())) return nb::object(nb::int_(0));
    return to_int(v);
}

// Nothing is cached here: each access decodes the variable again, so a caller that changes the
// result does not affect the next one.
nb::object git_configs(nb::handle) {
    nb::object v = env_get("KVR_GIT_CONFIGS");
    if (!truthy(v)) return nb::none();
    return kvr::json_loads(kvr::text_from_b64(v));
}

nb::dict class_annotations() {
    nb::object builtins = kvr::import("builtins");
    nb::object str_t = builtins.attr("str");
    nb::dict annotations;
    annotations["is_k8s"] = builtins.attr("bool");
    // Builds list[str] by calling the hook behind the subscript syntax.
    annotations["k8s_host_list"] = builtins.attr("list").attr("__class_getitem__")(str_t);
    annotations["refresh_token"] = str_t | nb::none();
    return annotations;
}

// Where the process runs: deployment, cluster, user and distributed run.
void add_deployment_members(kvr::ClassBuilder &c) {
    c.def("__init__", "(self) -> None", context_init);
    c.def("_is_stateless", "(self) -> bool", is_stateless);
    // Registered as static because the function takes no instance, yet context_init can still call
    // it through self.
    c.def_static("_is_container", "() -> bool", is_container);
    c.def("_update_k8s_hosts_list", "(self)", update_k8s_hosts_list);
    c.def("_update_refresh_token", "(self)", update_refresh_token);
    c.def_static("_is_k8s", "() -> bool", is_k8s);

    c.def_property("url_prefix", url_prefix, kNoDoc, "str");
    c.def_property("is_local_k8s", is_local_k8s, kNoDoc, "bool");
    c.def_property("is_local_container", is_local_container, kNoDoc, "bool");
    c.def_property("is_ec2_ami", is_ec2_ami, kNoDoc, "bool");
    c.def_property("primary_network_protocol", text_or("KVR_PRIMARY_PROTOCOL", nb::str("https")), kNoDoc, "str");
    c.def_property("default_k8s_host_url", default_k8s_host_url, kNoDoc, "str | None");
    c.def_property("internal_k8s_url", internal_k8s_url, kNoDoc, "str");
    c.def_property("user_email", user_email, kNoDoc, "str");
    c.def_property("user_id", user_id, kNoDoc, "int | None");
    c.def_property("username", username, kNoDoc, "str");
    c.def_property("k8s_worker_node_instance_id", text_or("K8S_WORKER_NODE_INSTANCE_ID", nb::none()), kNoDoc,
                   "str | None");
    c.def_property("k8s_namespace", text_or("KVR_NAMESPACE", nb::str("kvr-ns")));
    c.def_property("distributed_conf_dict", distributed_conf_dict, kNoDoc, "dict | None");
    c.def_property("distributed_worker", distributed_worker, kNoDoc, "bool");
    c.def_property("auto_distributed_worker", auto_distributed_worker, kNoDoc, "bool");
    c.def_property("is_worker", is_worker, kNoDoc, "bool");
}

// Hosted apps and models, jobs, containers and credentials.
void add_hosting_members(kvr::ClassBuilder &c) {
    // Default for the text properties below, so an unset variable reads as empty text rather than
    // None.
    nb::str empty("");
    c.def_property("running_on_modelhost", present("KVR_MODEL_DEPLOYMENT_KEY"), kNoDoc, "bool");
    c.def_property("running_on_apphost", present("KVR_APP_ID"), kNoDoc, "bool");
    c.def_property("apphost_app_prefix", text_or("KVR_APP_PREFIX", empty), kNoDoc, "str");
    c.def_property("apphost_app_name", text_or("KVR_APP_NAME", empty), kNoDoc, "str");
    c.def_property("apphost_app_version", text_or("KVR_APP_VERSION", empty), kNoDoc, "str");
    c.def_property("apphost_app_id", optional_int("KVR_APP_ID"), kNoDoc, "int | None");
    c.def_property("jwt_public_key", jwt_public_key, kNoDoc, "str");
    c.def_property("jwt_issuer", text_or("KVR_JWT_ISSUER", empty), kNoDoc, "str");
    c.def_property("worker_name", text_or("KVR_WORKER_NAME", empty), kNoDoc, "str");
    c.def_property("container_image", text_or("KVR_CONTAINER_IMAGE", empty), kNoDoc, "str");
    c.def_property("creation_time", creation_time, kNoDoc, "datetime | None");
    c.def_property("certificates_location", certificates_location, kNoDoc, "str");
    c.def_property("job_id", text_or("KVR_JOB_ID", nb::none()),
                   "Active Job id of this worker, if this worker is part of a job, else None", "str | None");
    c.def_property("job_rank", optional_int("KVR_JOB_RANK"),
                   "Job rank of this worker, if this worker is part of a job, else None", "int | None");
    c.def_property("gpu_count", gpu_count, kNoDoc, "int");
    c.def_property("git_configs", git_configs, kNoDoc, "list[dict] | None");
    c.def_property("user_provided_url", text_or("KVR_URL", nb::none()), kNoDoc, "str | None");
    c.def_property("user_provided_token", text_or("KVR_TOKEN", nb::none()), kNoDoc, "str | None");
    // Follows the environment at each access, whereas refresh_token keeps the value of the same
    // variable from when the instance was built.
    c.def_property("api_token", text_or("KVR_API_TOKEN", nb::none()), kNoDoc, "str | None");
}

}  // namespace

void add_context(kvr::Module &m) {
    m.add("LOCAL_K8S_HOST", nb::str(LOCAL_K8S_HOST));
    kvr::ClassBuilder c(m, "Basescene");
    // Class-level defaults for the attributes context_init replaces on each instance. They have to
    // go in before finish, like the members added below.
    c.attr("__annotations__", class_annotations())
        .attr("is_k8s", nb::bool_(false))
        .attr("k8s_host_list", nb::list())
        .attr("refresh_token", nb::none());
    add_deployment_members(c);
    add_hosting_members(c);
    c.finish();
}

}  // namespace basescene
