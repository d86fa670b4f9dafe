#pragma once
#include <kvr/kvr.hpp>

namespace badgewarden {
// Defines `JWTInfo`: the decoded claims of an access or refresh token.
void add_jwt_info(kvr::Module &m);
}
