/*
 * Looks up a template's suitability text by exact id in a constexpr table.
 */
#include "knowledge/template_fits.hpp"

namespace plinvar::template_fits {

std::string_view fits_for(std::string_view template_id) {
    for (const auto& [id, text] : TEMPLATE_FITS)
        if (id == template_id) return text;
    return {};
}

}  // namespace plinvar::template_fits
