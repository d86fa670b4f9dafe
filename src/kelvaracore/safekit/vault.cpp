// vault: create or update, read and delete the user's secrets through the
// default region.
#include <kvr/kvr.hpp>

namespace safekit {

namespace {

// Both arguments go on by keyword, so the region's method must keep the parameter names `name` and
// `key`, while their order there does not matter. Whatever that method returns is dropped, and
// Python callers get None.
void create_or_update_secret(nb::handle name, nb::handle key) {
    kvr::default_region().attr("create_or_update_secret")(nb::arg("name") = name, nb::arg("key") = key);
}

nb::object get_secret(nb::handle name, nb::handle shared) {
    // `shared` is passed even when the caller left it out, so the region's method receives an
    // explicit None and decides itself what that means. Its result goes back unchanged.
    return kvr::default_region().attr("get_secret")(nb::arg("name") = name, nb::arg("shared") = shared);
}

// There is no try around the forwarded call, here or in the two functions above, so an exception
// from the region reaches the Python caller as it is.
void delete_secret(nb::handle name) { kvr::default_region().attr("delete_secret")(nb::arg("name") = name); }

const char *const VAULT_DOC =
    "Provides high-level methods for managing secrets in a secure vault: creating or updating, retrieving\n"
    "and deleting secrets as an application needs them.\n\n"
    "Example:\n"
    "    import kelvaracore as kvr\n"
    "    kvr.vault.create_or_update_secret(\"API_KEY\", \"my-api-key\")\n"
    "    value, age = kvr.vault.get_secret(\"API_KEY\")\n"
    "    print(value, f\"({age} days old)\")\n"
    "    kvr.vault.delete_secret(\"API_KEY\")\n"
    "    print(\"Secret deleted\")";

}  // namespace

void add_vault(kvr::Module &m) {
    // The C++ functions have no default arguments. The None for `shared` comes from the signature
    // text alone, so that text and the function's parameter list must be changed together.
    kvr::facade(m, "vault", VAULT_DOC)
        .def_static("create_or_update_secret", "(name: str, key: str) -> None", create_or_update_secret,
                    "Stores `key` as the value of the secret `name`, creating it or replacing its value.\n\n"
                    "Example: kvr.vault.create_or_update_secret(\"API_KEY\", \"my-api-key\")")
        .def_static("get_secret", "(name: str, shared: bool | None = None) -> tuple[str, int]", get_secret,
                    "The secret's value and its age in days; `shared` asks for a shared secret rather than a\n"
                    "personal one.\n\nExample: value, age = kvr.vault.get_secret(\"API_KEY\")")
        .def_static("delete_secret", "(name: str) -> None", delete_secret,
                    "Deletes the secret `name`.\n\nExample: kvr.vault.delete_secret(\"API_KEY\")")
        .finish();
}

}  // namespace safekit
