#pragma once
// Which products each built-in edit template suits: read by the template fit
// ranking (sent to the model) and by the shooting lists (shown to the user).
#include <array>
#include <string_view>
#include <utility>

namespace plinvar::template_fits {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TEMPLATE_FITS{{
    {"lookbook_v1",
     "服饰、鞋包、配饰、美妆 —— 靠「上身/佩戴/多角度展示」讲价值的品类。不适合不能穿戴的商品（家电、工具、食品）。"},
    {"detail_stack_v1",
     "做工、材质、参数本身就是卖点的：家电、五金工具、家居用品、数码配件。最通用的一套，缺点是要够多的细节特写。"},
    {"unboxing_v1", "有包装、有配件、开箱有惊喜感的：数码、礼盒、套装、订阅盒。没有包装镜头就别选。"},
    {"scene_switch_v1", "同一个产品能用在多个场景的：家居、户外、母婴、宠物、收纳。"},
    {"comparison_v1",
     "有明确「用之前 / 用之后」差别的：清洁、收纳、美妆、护理、工具。必须真的拍到「之前」那个乱糟糟的样子。"},
    {"quicklook_v1", "任何品类。这是试剪用的，不保证结构完整，只用来看剪辑效果。"},
    {"ugc_problem_solution_v1", "任何品类，但**必须有真人出镜说话的素材**（本工具不合成口播）。"},
    {"founder_story_v1", "品牌故事、小众品类、高客单价 —— 需要创始人真人出镜。"},
}};

// The text for a template id; empty when the table has no row for it.
std::string_view fits_for(std::string_view template_id);

}  // namespace plinvar::template_fits
