// Market modes, platform rules and the advertising-law wording patterns.
#include "model/market.hpp"

#include <algorithm>

#include "core/num.hpp"

namespace plinvar::market {

namespace {

// An exact comparison: the functions below treat any mode other than CN as overseas, misspelt ones
// included.
bool is_cn(std::string_view mode) { return mode == CN; }

constexpr std::string_view OVERSEAS_GUIDANCE =
    "目标是海外投放。画面里的中文（二维码、微信号、中文包装角标）都是负面元素，会被平台降权，尽量避开或选没有中文的镜头"
    "。文案用目标语种，不要出现中文。";

}  // namespace

// An unlisted key gives an empty view, which style() takes as the sign to show the key itself.
std::string_view platform_cn_name(std::string_view key) {
    for (const auto& p : PLATFORM_CN_NAME)
        if (p.key == key) return p.name;
    return {};
}

// Built at the first call and shared from then on, so the returned reference stays valid. The
// values are given by position: a change to StyleRow's field order must be carried into these rows
// and into the fallback row in style().
const std::vector<std::pair<std::string, StyleRow>>& platform_style_rows() {
    static const std::vector<std::pair<std::string, StyleRow>> rows{
        {"douyin",
         {"抖音",
          {21.0, 45.0},
          "fast",
          3.0,
          "big_center_low",
          "前 3 秒定生死。字幕要大到静音也能读，节奏快、剪点密。"}},
        {"kuaishou",
         {"快手",
          {20.0, 50.0},
          "medium",
          3.0,
          "big_center_low",
          "更直接：先说清是什么、多少钱、能解决什么，少玩悬念。"}},
        {"xiaohongshu",
         {"小红书",
          {15.0, 40.0},
          "slow",
          2.0,
          "clean_bottom",
          "重质感和生活场景，画面干净，字幕克制，像分享不像叫卖。"}},
    };
    return rows;
}

std::set<std::string> must_cover(std::string_view mode, std::string_view platform) {
    if (!is_cn(mode)) return {INTL_MUST_COVER.begin(), INTL_MUST_COVER.end()};
    // A video made for one platform may keep that platform's own watermark
    // (other names match no entry, so erasing them changes nothing).
    std::set<std::string> out(CN_MUST_COVER.begin(), CN_MUST_COVER.end());
    // Relies on watermark entries being named as the platform key plus "_watermark": "douyin"
    // removes "douyin_watermark". Renaming either side would quietly leave the platform's own mark
    // on the list.
    out.erase(std::string(platform) + "_watermark");
    return out;
}

bool keeps_cn_elements(std::string_view mode) { return is_cn(mode); }

// Tries the full row first, then a neutral row under the platform's Chinese name, then the same
// row under the key as given. The neutral row's note is empty, so brief_guidance goes straight
// from the target sentence to the opening-seconds line.
StyleRow style(std::string_view platform) {
    for (const auto& [key, row] : platform_style_rows())
        if (key == platform) return row;
    std::string_view name = platform_cn_name(platform);
    return StyleRow{std::string(name.empty() ? platform : name), {15.0, 40.0}, "medium", 3.0, "clean_bottom", ""};
}

// Outside CN the platform plays no part and the fixed overseas text is returned.
std::string brief_guidance(std::string_view mode, std::string_view platform) {
    if (!is_cn(mode)) return std::string(OVERSEAS_GUIDANCE);
    StyleRow row = style(platform);
    std::string out = "目标是";
    out += row.name;
    out += "投放（国内）。";
    out += row.note;
    out += "\n· 前 ";
    // No decimals, so xiaohongshu's 2.0 is written as "2"; a value such as 2.5 would lose its
    // fraction in the text.
    out += num::fixed(row.hook_seconds, 0);
    out += " 秒必须让人知道这是什么、跟他有什么关系。";
    out += "\n· 字幕用中文，短句，一句一个意思；默认静音观看，信息全靠字幕。";
    out += "\n· 画面里的二维码、微信号、门店招牌**不用回避** —— 国内投放这些是转化入口，保留它们。";
    out += "\n· 收尾要给明确动作：留言咨询 / 点击下方链接 / 到店看样 —— 不要写成海外那种「Shop now」。";
    return out;
}

// ---- advertising-law wording ----
// Look-aheads exempt harmless words (最近, 100%纯棉, 电话线, 加VIP).

const std::array<PatternRule, 12> CN_ABSOLUTE_PATTERNS{{
    {R"re(国家级|国家免检|中国驰名商标)re", "《广告法》第九条明令禁止的用语"},
    {R"re(最(?!近|后|终|多|少|怕|烦|难|头疼|担心|发愁)[一-龥])re", "「最」字类绝对化用语"},
    {R"re(第一品牌|全网第一|全国第一|行业第一|销量第一|排名第一|平台第一)re", "「第一」类绝对化用语"},
    {R"re(唯一|独一无二|独家|绝无仅有|史无前例)re", "排他性绝对化用语"},
    {R"re(顶级|顶尖|天花板|极致|巅峰|王牌|之王|冠军品牌|遥遥领先|碾压同行)re", "顶级类绝对化用语"},
    {R"re(万能|无所不能|包打天下)re", "「万能」类绝对化用语"},
    {R"re(零风险|无风险|零失误|稳赚不赔)re", "「零风险」类绝对化承诺"},
    {R"re(100\s*%\s*(?!实木|纯实木|纯棉|铝|不锈钢|原木)[一-龥])re", "无法证实的绝对化效果承诺"},
    {R"re(零甲醛|无甲醛|甲醛为零)re", "「零甲醛」是明确的虚假宣传（板材不可能为零）"},
    {R"re(永不[一-龥]|永久|终身(?:免维护|质保|包换))re", "无法证实的永久性承诺"},
    {R"re(包治|根治|彻底解决)re", "绝对化疗效/效果承诺"},
    {R"re(绝对(?:隔音|防水|安全|环保|静音|保温)|完全(?:防水|隔音|环保)|彻底(?:隔绝|防水))re", "绝对化效果承诺"},
}};

// The rules overlap on purpose of neither order nor priority: "加绿泡泡" matches both the second and
// the third, and "留下你的电话" both the 电话 rule and the 留 rule, so one phrase can have several reasons.
// Bounded gaps such as .{0,4} tie two words together when they stand close, not when they are far
// apart in the text.
const std::array<PatternRule, 16> CN_LEADGEN_PATTERNS{{
    {R"re(私信|私聊|私我|私下|私发)re", "引导私下联系（抖音判脱离平台，降推荐）"},
    {R"re(加个?(微信|威信|薇信|V信|v信|vx|VX|绿泡泡|好友)|微信号|加\s*个?\s*[Vv](?![A-Za-z])|vx号)re",
     "引导加微信（站外引流）"},
    {R"re(绿泡泡|企鹅|公众号|朋友圈)re", "微信/QQ 的谐音暗语（站外引流）"},
    {R"re(电话(?!线)|手机号|致电|打给我|号码)re", "引导电话联系（站外引流）"},
    {R"re(联系(我|我们|方式)|要个联系)re", "引导留联系方式（站外引流）"},
    {R"re(主页.{0,8}(联系|加我|找我|资料))re", "引导去主页要联系方式（站外引流）"},
    {R"re(线下(找我|面谈|见面|对接|聊|谈))re", "引导线下私下对接（站外引流）"},
    {R"re(实地考察|考察对接|来厂|到厂|来工厂|来我们?(工厂|厂里|店里|这里)|欢迎(光临|参观|来访|莅临|考察|到访)|参观(我们|工厂|厂区)|到店|来店|进店|门店(看|选|体验)|探店|上门(看|考察|拜访|洽谈)|到访|拜访我们)re",
     "邀请到店 / 来厂 / 实地考察（引导线下）"},
    {R"re(对接)re", "「对接」＝邀请私下联系（引导线下）"},
    {R"re((查看|看看|找|留意|点开).{0,4}(联系|电话|方式|地址))re", "引导去查联系方式（站外引流）"},
    {R"re((资料|报价单|价格表).{0,4}(私|发你|给你发))re", "引导私下发资料（站外引流）"},
    {R"re(链接)re", "引导点外部链接（抖音判引流）"},
    {R"re(看下方|下方(信息|说明|简介))re", "引导看下方信息（抖音判引流）"},
    {R"re(扫码|扫一扫|二维码)re", "引导扫码（站外引流）"},
    {R"re(留(下)?(你的)?(电话|手机|微信))re", "引导留联系方式（站外引流）"},
    {R"re(加群|进群|QQ)re", "引导加群（站外引流）"},
}};

// Kept apart from the forbidden wording because these claims may be made with proof. The \s* parts
// accept spacing variants, so "E0级" and "E 0 级" both match.
const std::array<PatternRule, 4> CN_EVIDENCE_REQUIRED{{
    {R"re(E\s*0\s*级|ENF\s*级|F\s*4\s*星)re", "环保等级属于检测结论，要有报告才能标"},
    {R"re(防火(?:等级)?\s*[AB]\s*级|不燃|阻燃等级)re", "防火等级要有检测报告"},
    {R"re(通过\s*(?:国标|欧标|CE|SGS)|符合\s*GB)re", "认证宣称要能出示证书"},
    {R"re(抗菌率|甲醛净化率|降噪\s*\d+\s*(?:分贝|dB))re", "量化功效要有第三方检测"},
}};

// Outside CN both lists stay empty. In CN, `forbidden` holds the absolute wording first and the
// lead-generation wording after it, while `evidence` stays a separate list.
ComplianceRules compliance_rules(std::string_view mode) {
    ComplianceRules out;
    if (!is_cn(mode)) return out;
    out.forbidden.assign(CN_ABSOLUTE_PATTERNS.begin(), CN_ABSOLUTE_PATTERNS.end());
    out.forbidden.insert(out.forbidden.end(), CN_LEADGEN_PATTERNS.begin(), CN_LEADGEN_PATTERNS.end());
    out.evidence.assign(CN_EVIDENCE_REQUIRED.begin(), CN_EVIDENCE_REQUIRED.end());
    return out;
}

// Keeps the order of `rules`. Copies of a CompiledRule share one compiled expression through the
// shared_ptr, and the reason is copied into its own string. Each call compiles anew, so a caller
// with many texts does better to keep the result.
std::vector<CompiledRule> compile_patterns(const std::vector<PatternRule>& rules) {
    std::vector<CompiledRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules) out.push_back({std::make_shared<const regex::Regex>(r.pattern), std::string(r.reason)});
    return out;
}

// Remembers the "generic" row while looking for an exact match, so its place in the table does not
// matter. PLATFORM_SPECS must keep that row: an unknown platform ends at the dereference below,
// which would otherwise be of a null pointer.
const PlatformSpec& platform_spec(std::string_view platform) {
    const PlatformSpec* generic = nullptr;
    for (const auto& [key, row] : PLATFORM_SPECS) {
        if (key == platform) return row;
        if (key == "generic") generic = &row;
    }
    return *generic;
}

// The same scan as platform_spec with "_default" as the fallback row; 6.0 applies when the table
// has neither the platform nor that row.
double max_clip_seconds(std::string_view platform) {
    double fallback = 6.0;
    for (const auto& [key, cap] : MAX_CLIP_SECONDS) {
        if (key == platform) return cap;
        if (key == "_default") fallback = cap;
    }
    return fallback;
}

// Scales the top and bottom margins by one factor for the aspect: with a factor of 0.5, a margin
// of 0.10 would become 0.05. An unlisted aspect keeps the platform's margins as they are, and an
// unknown platform starts from the generic ones.
std::pair<double, double> safe_area(std::string_view platform, std::string_view aspect) {
    const PlatformSpec& spec = platform_spec(platform);
    double k = 1.0;
    for (const auto& [key, factor] : ASPECT_SAFE_SCALE)
        if (key == aspect) k = factor;
    return {spec.safe_top * k, spec.safe_bottom * k};
}

}  // namespace plinvar::market
