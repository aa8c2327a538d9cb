// Picture steps of the run: the hook (rule 15), Chinese elements (rule 14),
// framing (rule 9), template beats and roles (rule 10), overlays (rule 12),
// transitions and still dissolves (rules 2 and 16) and the aspect (rule 3).
#include <algorithm>
#include <cmath>
#include <set>

#include "model/market.hpp"
#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_vocab.hpp"
#include "validation/validate.hpp"

namespace plinvar::validate {

double _overlap(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() < 4 || b.size() < 4) return 0.0;
    const double x1 = std::max(a[0], b[0]), y1 = std::max(a[1], b[1]);
    const double x2 = std::min(a[2], b[2]), y2 = std::min(a[3], b[3]);
    // Boxes that merely touch along an edge share no area. The negated comparisons also turn a NaN
    // bound into no overlap.
    if (!(x2 > x1) || !(y2 > y1)) return 0.0;
    const double inter = (x2 - x1) * (y2 - y1);
    // At this point b has positive width and height, so the floor matters just for a box smaller
    // than 1e-09, whose share then comes out lower instead of exploding.
    const double area_b = std::max((b[2] - b[0]) * (b[3] - b[1]), 1e-09);
    return inter / area_b;
}

namespace detail {

namespace {

bool contains(const std::vector<std::string>& xs, std::string_view x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
}

// A censor patch over the clip's whole span (0.02 s of slack at each end).
bool spans(const models::Overlay& o, const models::Clip& c) {
    // One patch has to cover the span by itself; two patches that each hide half of the clip do
    // not add up. For a clip from 2.0 to 5.0, a patch from 2.01 to 4.99 passes. The patch's box is
    // not looked at here.
    return o.type == "censor_patch" && o.start <= c.timeline_start + EPS && o.end >= c.timeline_end() - EPS;
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& vocab, std::string_view sep) {
    std::string out;
    for (auto v : vocab) out += (out.empty() ? "" : std::string(sep)) + std::string(v);
    return out;
}

}  // namespace

// ---- step 13: the hook shows the product or a use scene ----

void hook(Run& r) {
    // The rule applies when at least one usable shot is known to show the product; an unset
    // has_product counts as no. Otherwise the error's advice, to open on a product shot, could not
    // be followed.
    bool product_shots = false;
    for (const models::Shot* s : r.manifest.usable())
        if (s->has_product.value_or(false)) product_shots = true;
    if (!product_shots) return;
    // The role decides which clips are tested, not the position, so several clips marked as hook
    // can each get an error.
    for (const auto& c : r.edl.timeline) {
        if (c.role != "hook") continue;
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        if (!shot) continue;
        if (shot->has_product.value_or(false) || contains(shot->ad_role_fit, "pain") ||
            contains(shot->ad_role_fit, "benefit"))
            continue;
        const std::string what = shot->caption && !shot->caption->empty() ? *shot->caption : "无描述";
        r.add(15, ERROR,
              "开场用了 " + shot->shot_id + "（" + what +
                  "）—— 画面里既没有产品也不是使用场景。前 3 秒不点题，后面都白搭：换一个带产品的镜头开场",
              c.index);
    }
}

// ---- step 14: Chinese elements the market wants hidden ----

void cn_elements(Run& r) {
    // For each clip this works out which elements must be hidden, accepts cover that already
    // exists, then patches what has a box and reports the rest. It runs after the steps that move
    // or shorten clips, so the patch times taken here still match the clips in framing.
    auto& edl = r.edl;
    const std::string& mode = edl.output.market_mode;
    const std::set<std::string> must = market::must_cover(mode, edl.output.platform);
    const bool keeps = market::keeps_cn_elements(mode);
    for (auto& c : edl.timeline) {
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        if (!shot || shot->cn_elements.empty()) continue;
        std::set<std::string> cover;
        for (const auto& e : shot->cn_elements)
            if (must.count(e)) cover.insert(e);
        const auto& boxes = shot->cn_element_boxes;
        // Nothing on the must-cover list, yet boxes are known and the market does not keep such
        // elements: all of the shot's elements are then hidden. The warning below is therefore
        // left for shots without any boxes.
        if (cover.empty() && !boxes.empty() && !keeps) cover.insert(shot->cn_elements.begin(), shot->cn_elements.end());

        if (cover.empty()) {
            if (!keeps)
                r.add(14, WARNING,
                      "shot " + shot->shot_id + " 含中国元素 " + name_list(shot->cn_elements) + "，海外投放会降权",
                      c.index);
            continue;
        }
        bool covered = false;
        for (const auto& o : edl.overlays)
            if (spans(o, c)) covered = true;
        // Avoid boxes already on the clip hand the matter to framing, which tests them against the
        // crop window. Since the repair below sets both a full-span patch and these boxes, a
        // second run adds no duplicate patches.
        if (covered || !c.reframe.avoid_boxes.empty()) continue;

        // Boxes line up with the elements: each element to hide gets a patch
        // over its own box.
        std::set<std::string> patched, unboxed;
        if (r.autofix && !boxes.empty()) {
            std::vector<models::Overlay> patches;
            for (size_t i = 0; i < shot->cn_elements.size(); ++i) {
                const std::string& name = shot->cn_elements[i];
                if (!cover.count(name)) continue;
                // The box list may be shorter than the element list or hold incomplete boxes. With
                // two elements to hide and one box, the first is patched and the second ends up in
                // the error, so one clip can get both a repair and an error.
                if (i >= boxes.size() || boxes[i].size() < 4) {
                    unboxed.insert(name);
                    continue;
                }
                models::Overlay patch("censor_patch", c.timeline_start, c.timeline_end());
                patch.box = boxes[i];
                patch.style = "blur";
                patch.asset = models::OverlayAsset{};
                patch.reason = shot->shot_id + " 含 " + name_list({name});
                patches.push_back(std::move(patch));
                patched.insert(name);
            }
            // The same name can be listed twice, once with a box and once without; a patched name
            // is not reported as unboxed.
            for (const auto& n : patched) unboxed.erase(n);
            if (!patched.empty()) {
                for (auto& p : patches) edl.overlays.push_back(std::move(p));
                // The whole list is copied, not just the boxes patched here, so framing checks
                // each of them against the window. A box patched above passes there, because its
                // patch has the same box and the same span.
                c.reframe.avoid_boxes = boxes;
                r.add(14, FIXED,
                      "自动为 " + shot->shot_id + " 的 " + name_list({patched.begin(), patched.end()}) + " 加遮挡贴",
                      c.index);
            }
        } else {
            // Without autofix, or without any boxes to place a patch on, everything to hide goes
            // into the error.
            unboxed = cover;
        }
        if (!unboxed.empty())
            r.add(14, ERROR,
                  "shot " + shot->shot_id + " 含 " + name_list({unboxed.begin(), unboxed.end()}) +
                      "，投海外必须遮挡或回避",
                  c.index);
    }
}

// ---- step 15: framing ----

void framing(Run& r) {
    for (const auto& c : r.edl.timeline) {
        // A missing focus coordinate falls back to the centre, 0.5.
        const auto& f = c.reframe.focus;
        const double fx = f.size() > 0 ? f[0] : 0.5;
        const double fy = f.size() > 1 ? f[1] : 0.5;
        // Stated as the negation of being in range so that a NaN focus is reported as well; the
        // zoom test below does the same.
        if (!(0.0 <= fx && fx <= 1.0 && 0.0 <= fy && fy <= 1.0))
            r.add(9, ERROR, "reframe.focus=" + num_list(f) + " 越界", c.index);
        const double zoom = c.reframe.zoom;
        if (!(zoom >= 1.0)) r.add(9, ERROR, "zoom=" + num(zoom) + " < 1.0 会产生黑边", c.index);
        if (zoom > 2.5) r.add(9, WARNING, "zoom=" + num(zoom) + " 过大，画质会糊", c.index);
        // Without a positive zoom there is no window to test.
        if (!(zoom > 0) || !std::isfinite(zoom)) continue;
        // The visible window is 1 / zoom of the frame on each axis, centred on the focus. Zoom 2.0
        // with focus 0.5, 0.5 gives [0.25, 0.25, 0.75, 0.75].
        const double half = 0.5 / zoom;
        const std::vector<double> win{fx - half, fy - half, fx + half, fy + half};
        for (const auto& box : c.reframe.avoid_boxes) {
            if (!(_overlap(win, box) > 0)) continue;
            bool covered = false;
            for (const auto& o : r.edl.overlays)
                if (spans(o, c) && o.box && _overlap(box, *o.box) > 0.5) covered = true;
            if (!covered)
                r.add(9, ERROR, "取景框覆盖到需回避区域 " + num_list(box) + "（中国元素），且无遮挡贴", c.index);
        }
    }
}

// ---- step 16: template beats and clip roles ----

void beats_and_roles(Run& r) {
    const auto& beats = r.opt.template_beats;
    if (beats && beats->is_array() && !beats->empty()) {
        // Just the presence of a role counts: neither the order of the beats nor how often a role
        // is used is compared. Beats without a text role are passed over.
        std::set<std::string> got;
        for (const auto& c : r.edl.timeline) got.insert(c.role);
        std::vector<std::string> missing;
        for (const auto& b : *beats) {
            if (!b.is_object()) continue;
            auto it = b.find("role");
            if (it == b.end() || !it->is_string()) continue;
            const std::string role = it->get<std::string>();
            if (!got.count(role)) missing.push_back(role);
        }
        if (!missing.empty()) r.add(10, ERROR, "结构模板缺少 beat: " + name_list(missing));
    }
    std::string roles = "(";
    for (auto role : models::AD_ROLES) roles += (roles.size() > 1 ? ", " : "") + quote_name(role);
    roles += ")";
    for (const auto& c : r.edl.timeline)
        if (!models::in_vocab(models::AD_ROLES, c.role))
            r.add(10, ERROR, "role='" + c.role + "' 不在 " + roles, c.index);
}

// ---- step 17: overlays ----

void overlays(Run& r) {
    // These checks report and never repair. They run after the Chinese-element step, so the
    // patches added there are checked too; an end equal to the start or a NaN time is an error.
    for (const auto& o : r.edl.overlays) {
        if (!models::in_vocab(models::OVERLAY_TYPES, o.type)) r.add(12, ERROR, "overlay.type='" + o.type + "' 非法");
        if (!models::in_vocab(models::OVERLAY_ORIGINS, o.asset.origin))
            r.add(12, ERROR, "overlay.asset.origin='" + o.asset.origin + "' 非法");
        if (!(o.end > o.start)) r.add(12, ERROR, "overlay 时间非法：" + num(o.start) + "->" + num(o.end));
    }
}

// ---- steps 18 to 20: transitions ----

void transitions(Run& r) {
    auto& edl = r.edl;
    // Step 18: kind, length, none into the first clip. The first clip is the
    // one that starts the picture, as the renderer orders them; it has
    // nothing to blend from, and the renderer starts it with a cut.
    const models::Clip* first = edl.timeline.empty() ? nullptr : by_start(edl).front();
    for (auto& c : edl.timeline) {
        auto& t = c.transition_in;
        if (!models::in_vocab(models::TRANSITIONS, t.type)) {
            r.add(2, ERROR, "transition '" + t.type + "' 非法（只允许 " + joined(models::TRANSITIONS, "/") + "）",
                  c.index);
            // An unknown kind skips the length and first-clip checks, but it is not a cut, so it
            // still counts towards the budget in step 20.
            continue;
        }
        if (t.type == "cut") continue;
        const double d = t.duration;
        if (!(0.15 <= d && d <= 1.2)) {
            if (r.autofix) {
                // The repair aims at a narrower range than the one accepted: 0.1 or NaN becomes
                // 0.25 and 2.0 becomes 0.8, while 0.2 or 1.0 never gets here.
                t.duration = !(d >= 0.25) ? 0.25 : std::min(d, 0.8);
                r.add(2, FIXED, "转场时长 " + num(d) + "s 不合理，调到 " + num(t.duration) + "s", c.index);
            } else {
                r.add(2, ERROR, "转场时长 " + num(d) + "s 超出 0.15~1.2s", c.index);
            }
        }
        // Compared by address, because the clip that starts the picture need not be first in the
        // list. A bad length on this clip is repaired above first, so it can produce two findings.
        if (&c == first) {
            if (r.autofix) {
                t = {"cut", 0.0};
                r.add(2, FIXED, "第一段不能有转场 —— 没有前一段可以化过去，改成硬切", c.index);
            } else {
                r.add(2, WARNING, "第一段不能有转场 —— 没有前一段可以化过去，渲染按硬切出", c.index);
            }
        }
    }

    // Step 19: a blend between two stills shows both texts at once.
    std::set<std::string> stills;
    for (const auto& s : r.manifest.shots)
        if (s.is_still) stills.insert(s.shot_id);
    // Neighbours are taken by start time, not list order, since a blend joins the clips that
    // follow each other on the timeline. A source shot missing from the manifest does not count as
    // a still.
    const auto ordered = by_start(edl);
    for (size_t i = 1; i < ordered.size(); ++i) {
        models::Clip* prev = ordered[i - 1];
        models::Clip* cur = ordered[i];
        if (cur->transition_in.type == "cut") continue;
        if (!stills.count(prev->source_shot) || !stills.count(cur->source_shot)) continue;
        if (r.autofix) {
            cur->transition_in = models::Transition{.type = "cut", .duration = 0.0};
            r.add(16, FIXED, "两张静图之间的叠化改成硬切 —— 静图之间没有运动掩盖混合，文字会重影", cur->index);
        } else {
            r.add(16, WARNING, "两张静图之间用了叠化，文字会重影", cur->index);
        }
    }

    // Step 20: the platform's budget of non-cut transitions.
    int non_cut = 0;
    // Counted after the repairs above, so blends already turned into cuts cost nothing: with a
    // limit of 3, four blends of which one joined two stills pass under autofix. Going over the
    // limit is reported and not repaired, as nothing here chooses which blend to drop.
    for (const auto& c : edl.timeline)
        if (c.transition_in.type != "cut") ++non_cut;
    const int limit = models::max_transitions(edl.output.platform);
    if (non_cut > limit)
        r.add(2, ERROR,
              "非硬切转场 " + std::to_string(non_cut) + " 次，超过 " + edl.output.platform + " 的上限 " +
                  std::to_string(limit) + " —— 转场是调味不是主菜，堆多了显廉价");
}

// ---- step 21: output aspect ----

void aspect(Run& r) {
    // An unknown aspect is reported even with autofix on; the output setting stays as it was.
    if (!models::find_aspect(r.edl.output.aspect)) r.add(3, ERROR, "aspect '" + r.edl.output.aspect + "' 非法");
}

}  // namespace detail
}  // namespace plinvar::validate
