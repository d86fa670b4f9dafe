#pragma once
#include <kvr/kvr.hpp>

namespace badgewarden {
// Defines `K8sTokenManager`: the access token source of console API clients.
void add_token_manager(kvr::Module &m);
}
