// The marketplace listing that worker images of the retired machine-image
// path were sold under: the listing address prefix and the product code of
// each subscription kind. Kept here, in one place.
#pragma once

namespace skyframe::marketplace {

inline constexpr const char *LISTING_PREFIX = "https://marketplace.kelvara-cloud.example/marketplace/pp?sku=";

inline constexpr const char *CPU_PAYG_CODE = "k7v2cpay4q";
inline constexpr const char *GPU_PAYG_CODE = "k7v2gpay8w";
inline constexpr const char *CPU_BYOL_CODE = "k7v2cbyl3e";
inline constexpr const char *GPU_BYOL_CODE = "k7v2gbyl6r";

}  // namespace skyframe::marketplace
