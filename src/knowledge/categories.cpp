/*
 * Keeps fixed ad knowledge for building-material categories and measures footage against it. A
 * category id ties the static tables together: entries, industry grouping and keyword lists. guess
 * turns free text into such an id and find resolves it. seed_profile, brief_hint and coverage
 * start from find and each have a fallback for an unknown id, whereas all_categories goes through
 * get, which throws. The tables are built on first use and handed out by const reference or
 * pointer, so callers need not copy an entry to keep it.
 */
#include "knowledge/categories.hpp"

#include <algorithm>
#include <array>

#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::categories {

namespace {

using Table = std::vector<std::pair<std::string, Category>>;

// Function-local static: built once, on the first call, and never changed afterwards, which is
// what lets find return pointers into it. The role strings in the shot rows are compared byte for
// byte with a shot's ad_role_fit in coverage, so a misspelt role would count no footage.
const Table& categories_table() {
    static const Table t{
        {"flooring",
         {
             "地板",
             {"SPC地板", "复合地板", "实木地板"},
             {"耐磨层厚度（看得见的数字，比形容词有说服力）", "防水芯材、泡水不变形", "锁扣拼接、安装快",
              "脚感与静音表现"},
             {"旧地板起拱、缝隙藏灰", "泡水报废", "安装工期长、味道大"},
             {{"proof", "耐磨层/锁扣断面特写，凑到能看清层数", 4},
              {"benefit", "铺装过程：一块块扣上去，展示快", 8},
              {"proof", "泡水实验或滴水成珠 —— 静音广告最有说服力的一种证据", 5},
              {"cta", "铺好的整屋全景，光线亮", 4}},
             {"泡水实验开场", "锁扣「咔哒」扣合的特写", "旧地板 vs 新铺完"},
             {"零甲醛", "100% 防水", "永不变形", "E0 级（除非有报告）"},
         }},
        {"windows_doors",
         {
             "门窗",
             {"铝合金门窗", "系统窗", "淋浴房", "入户门"},
             {"型材壁厚与断桥结构", "隔音效果（关窗前后的对比最直观）", "五金件顺滑度、开合手感",
              "密封胶条与防水排水设计"},
             {"临街太吵", "冬天漏风、结露", "推拉卡顿、用几年就晃"},
             {{"hook", "推拉/开合的动作特写 —— 这行天生的好开场", 4},
              {"proof", "型材断面、断桥结构、胶条特写", 5},
              {"benefit", "关窗前后的环境变化（街景 → 安静室内）", 8},
              {"cta", "整窗成品 + 空间全景", 4}},
             {"单手推开重窗", "断面剖开看结构", "关窗瞬间噪音消失"},
             {"绝对隔音", "永不变形", "最好的型材", "防火 A 级（除非有报告）"},
         }},
        {"tiles",
         {
             "瓷砖",
             {"瓷砖", "岩板", "马赛克瓷砖"},
             {"纹理与通体效果（面和体一致）", "防滑系数、耐磨度", "尺寸规整度、拼缝效果", "易清洁、不吃色"},
             {"拼缝大不齐", "地面湿了打滑", "浅色砖容易吃色留印"},
             {{"proof", "表面纹理大特写，斜光打出质感", 5},
              {"proof", "断面看通体，或倒水看防滑", 5},
              {"benefit", "整铺效果：拼缝、过渡、光影", 8},
              {"cta", "空间成品全景", 4}},
             {"倒水看防滑", "酱油倒上去再擦掉", "大板一次成型的震撼感"},
             {"最防滑", "永不吃色", "100% 耐磨", "国家免检"},
         }},
        {"waterproof",
         {
             "防水",
             {"防水卷材", "防水涂料", "防水胶", "密封胶"},
             {"涂膜延展性与抗开裂", "施工便利（刷/滚/自粘）", "阴阳角、管根这些难点位置的处理", "闭水试验结果"},
             {"楼下渗水赔钱", "阴角开裂返修", "旧房翻新反复漏"},
             {{"pain", "渗水/返潮/发霉的现场 —— 这行少有的天然「用之前」镜头", 5},
              {"benefit", "施工过程：刷涂或铺贴，重点拍阴阳角和管根", 8},
              {"proof", "涂膜拉伸、闭水试验、水珠滚落", 5},
              {"cta", "做完之后的干爽墙面/地面", 4}},
             {"天花板滴水的现场", "涂膜被拉长到几倍不断", "闭水 24 小时揭晓"},
             {"100% 防水", "永不渗漏", "终身免维护", "根治漏水"},
         }},
    };
    return t;
}

struct Industry {
    std::string_view id, name;
    // Each id needs a row in categories_table, because all_categories resolves it with get. A
    // category missing from this list can still be found by id but is not listed.
    std::vector<std::string_view> categories;
};

// Only the industry's name leaves this module.
const std::vector<Industry>& industries() {
    static const std::vector<Industry> t{
        {"building_material", "建材", {"flooring", "windows_doors", "tiles", "waterproof"}},
    };
    return t;
}

// Keywords per category, lower-case, in table order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& keywords() {
    // Keywords overlap on purpose of matching: "实木地板" in a text also hits "木地板" and "地板", giving
    // flooring three points. Latin letters must be lower-case here, since guess folds the text and
    // not the keywords.
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> t{
        {"flooring", {"地板", "spc", "木地板", "复合地板", "实木地板", "锁扣", "地胶", "地垫宝"}},
        {"windows_doors", {"门窗", "断桥", "铝合金窗", "系统窗", "淋浴房", "入户门", "推拉门", "平开窗", "型材"}},
        {"tiles", {"瓷砖", "岩板", "马赛克", "地砖", "墙砖", "抛釉", "通体"}},
        {"waterproof", {"防水", "卷材", "防水涂料", "闭水", "堵漏", "密封胶", "渗水", "补漏"}},
    };
    return t;
}

// Owns its strings, unlike NeedDef, because coverage appends to what when a role comes up again.
struct NeedRow {
    std::string role, what;
    int need;
};

// Views instead of strings let the general list be a constexpr array.
struct NeedDef {
    std::string_view role, what;
    int need;
};

// Need rows used when no category is chosen.
constexpr std::array<NeedDef, 5> GENERAL_MUST_SHOOT{{
    {"hook", "能当开头的强镜头", 1},
    {"pain", "使用前的问题场景", 1},
    {"benefit", "产品使用过程", 2},
    {"proof", "细节证据特写", 2},
    {"cta", "产品全貌收尾", 1},
}};

json::Value texts(const std::vector<std::string>& items) {
    json::Value a = json::Value::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

}  // namespace

const std::vector<std::pair<std::string, Category>>& table() { return categories_table(); }

const Category* find(std::string_view cat_id) {
    // The binding refers to the static entry itself, so the returned address outlives the loop;
    // binding by value would leave it dangling. Ids match exactly, case included.
    for (const auto& [id, entry] : categories_table())
        if (id == cat_id) return &entry;
    return nullptr;
}

const Category& get(std::string_view cat_id) {
    if (const Category* c = find(cat_id)) return *c;
    throw LookupError("未知品类 " + std::string(cat_id));
}

std::string guess(std::string_view text) {
    // Only "spc" has letters, so lower-casing ASCII is all the folding needed.
    std::string t(text);
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so Chinese text passes through
    // unchanged.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t.empty()) return {};
    std::string best;
    size_t score = 0;
    for (const auto& [id, words] : keywords()) {
        size_t n = 0;
        // A keyword scores one point if it appears at all, however often it is repeated. "SPC木地板"
        // scores three for flooring: "spc", "木地板" and "地板".
        for (auto w : words)
            if (t.find(w) != std::string::npos) ++n;
        // The strict comparison keeps the earlier row on a tie: "地板 防水" scores one for flooring
        // and one for waterproof, and flooring wins. With no hit, best stays empty.
        if (n > score) best = std::string(id), score = n;
    }
    return best;
}

json::Value all_categories() {
    json::Value out = json::Value::array();
    for (const auto& ind : industries()) {
        for (auto id : ind.categories) {
            const Category& c = get(id);
            json::Value must = json::Value::array();
            for (const auto& m : c.must_shoot) {
                json::Value row = json::Value::object();
                row["role"] = m.role;
                row["what"] = m.what;
                row["seconds"] = m.seconds;
                must.push_back(std::move(row));
            }
            // pain_points are left out of this record; seed_profile and brief_hint use them.
            json::Value rec = json::Value::object();
            rec["id"] = std::string(id);
            rec["industry"] = std::string(ind.name);
            rec["name"] = c.name;
            rec["sub"] = texts(c.sub);
            rec["selling_points"] = texts(c.selling_points);
            rec["must_shoot"] = std::move(must);
            rec["hook_ideas"] = texts(c.hook_ideas);
            rec["avoid"] = texts(c.avoid);
            out.push_back(std::move(rec));
        }
    }
    return out;
}

// Each field is judged separately, so text already in the profile survives. Seeding again with
// another id therefore does not replace what the first call filled in.
void seed_profile(std::string_view cat_id, models::ProductProfile& profile) {
    const Category* c = find(cat_id);
    if (!c) return;
    // An unset category and an empty one are treated alike. The trade prefix is written out here
    // and in brief_hint, not read from industries(); tiles give "建材/瓷砖".
    if (!profile.category || profile.category->empty()) profile.category = "建材/" + c->name;
    if (profile.selling_points.empty()) profile.selling_points = c->selling_points;
    if (profile.pain_points.empty()) profile.pain_points = c->pain_points;
}

std::string brief_hint(std::string_view cat_id) {
    const Category* c = find(cat_id);
    if (!c) return {};
    // Selling points and pain points can contain "、" themselves, so these lists are joined with
    // "；" to keep the items apart. The last line has no newline after it.
    return "品类：建材 / " + c->name + "（" + text::join(c->sub, "、") + "）\n" + "这行的卖点是：" +
           text::join(c->selling_points, "；") + "\n" + "客户的真实痛点：" + text::join(c->pain_points, "；") + "\n" +
           "好开场的几种打法：" + text::join(c->hook_ideas, "；") + "\n" +
           "⚠ 绝对不能出现的说法（《广告法》或需要检测报告）：" + text::join(c->avoid, "、");
}

json::Value coverage(const models::ShotManifest& manifest, std::string_view cat_id) {
    const Category* c = find(cat_id);
    const auto usable = manifest.usable();

    // One need row per role, in first-seen order; later rows of a role add
    // their text and one more required shot.
    std::vector<NeedRow> rows;
    if (c) {
        // Tiles list proof twice, then benefit and cta, which gives three rows needing 2, 1 and 1
        // shots. The suggested seconds play no part.
        for (const auto& m : c->must_shoot) {
            auto it = std::find_if(rows.begin(), rows.end(), [&](const NeedRow& r) { return r.role == m.role; });
            if (it == rows.end()) {
                rows.push_back({m.role, m.what, 1});
            } else {
                it->what += "；" + m.what;
                it->need += 1;
            }
        }
    } else {
        for (const auto& d : GENERAL_MUST_SHOOT) rows.push_back({std::string(d.role), std::string(d.what), d.need});
    }

    json::Value items = json::Value::array();
    int covered = 0;
    for (const auto& r : rows) {
        // A shot that fits several roles counts in each of those rows, so the have figures can add
        // up to more than usable_shots.
        const auto have = std::count_if(usable.begin(), usable.end(), [&](const models::Shot* s) {
            return std::find(s->ad_role_fit.begin(), s->ad_role_fit.end(), r.role) != s->ad_role_fit.end();
        });
        const bool ok = have >= r.need;
        covered += ok;
        json::Value item = json::Value::object();
        item["role"] = r.role;
        item["label"] = templates::role_cn(r.role);
        item["what"] = r.what;
        item["have"] = static_cast<int>(have);
        item["need"] = r.need;
        item["ok"] = ok;
        item["how_to_shoot"] = templates::role_howto(r.role);
        items.push_back(std::move(item));
    }

    const int total = static_cast<int>(rows.size());
    json::Value out = json::Value::object();
    // Null tells the reader that the general list was used, whether the id was empty or unknown.
    out["category"] = c ? json::Value(c->name) : json::Value(nullptr);
    out["items"] = std::move(items);
    out["covered"] = covered;
    out["total"] = total;
    // The score is the share of rows fully met, without partial credit: one proof shot where two
    // are needed adds nothing, and 2 of 3 rows gives 0.67. The max keeps the divisor above zero
    // when there are no rows.
    out["score"] = num::round_to(static_cast<double>(covered) / std::max(total, 1), 2);
    out["usable_shots"] = static_cast<int>(usable.size());
    out["total_shots"] = static_cast<int>(manifest.shots.size());
    return out;
}

}  // namespace plinvar::categories
