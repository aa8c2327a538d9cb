#pragma once
// The template library: reference-ad specs filed by content, and the
// template pack that ships with the program or arrives through updates.
#include <string_view>

namespace plinvar::library {

// File name of the template pack (in the user root, the library root's
// parent or the program folder).
inline constexpr std::string_view PACK_NAME = "template_pack.json";

}  // namespace plinvar::library
