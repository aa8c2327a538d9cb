// Reference extraction and the vision model's beat labels.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_probe.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"

namespace plinvar::reference {

using detail::read_index;
using detail::text_or_none;

// Sent as the system message; its request for bare JSON matters because the reply is read as JSON.
const std::string BEAT_SYS =
    "你在拆解一条已经跑得不错的短视频广告，目的是**复用它的结构**\n"
    "去剪另一批素材 —— 不是抄它的内容。\n"
    "\n"
    "给你的是每个镜头的一帧和它的时长。判断**每个镜头在这条广告里承担什么角色**，\n"
    "以及这条广告整体是什么打法。只输出 JSON。";

// The key names in this text are a contract with the code below: _label_roles reads the beats and
// the overall fields, and extract reads role, shot_size, why and presenter from each beat. A key
// renamed here must be renamed there as well, or its value is silently taken as absent.
const std::string BEAT_SCHEMA =
    "返回：\n"
    "{\"beats\":[{\"index\":0,\"role\":\"hook|pain|benefit|proof|cta\",\"shot_size\":\"wide|medium|close_up|extreme_"
    "close_up\",\"presenter\":false,\"why\":\"一句话（中文）\"}],\n"
    " \"hook_type\":\"pain_direct|counterintuit|number_shock|curiosity_gap|sensory\",\n"
    " \"pace\":\"fast|medium|slow\",\n"
    " \"one_line\":\"这条广告的打法，一句话（中文）\",\n"
    " \"industry\":\"建材|装修|医美|教育|运营方法|其他\",\n"
    " \"category\":\"品类，2-6 个字（例：瓷砖 / 电线电缆 / 腻子砂浆 / 板材木饰面 / 全屋定制 / 卫浴 / 五金辅料）\",\n"
    " \"product\":\"这条广告在卖的具体东西，2-10 个字（例：广东砖800x800 / 封边条 / 腻子粉砂浆）\",\n"
    " \"angle\":\"它的打法，3-8 个字（例：价格冲击 / 源头厂家实力 / 真人带货多卖点 / 比价比品质比服务）\"}\n"
    "\n"
    "presenter=true 的意思是：**这一格里有人对着镜头讲话或举着产品出镜**。\n"
    "⚠ 这一条很重要 —— 我们不出真人。标出来之后，这个位置会换成产品镜头，\n"
    "   时长和角色不变，只是画面从「人拿着产品说」变成「产品自己出镜」。\n"
    "   旁白照样有（是配音，不是真人口播），所以信息一点不少。\n"
    "\n"
    "⚠ 只描述**结构**：什么位置放什么类型的镜头。不要复述它的文案或产品。";

namespace {

// Pads to at least two digits, so 7 gives "07"; from 100 on the number keeps all its digits.
std::string two_digits(std::size_t i) {
    std::string s = std::to_string(i);
    return s.size() < 2 ? "0" + s : s;
}

// A beat index as the model wrote it: a number truncated toward zero, or a
// text holding a whole number.

// A text field of the reply: its text, "" for absent, null or any other type.
std::string text_field(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// More lenient than text_field: a number such as 800 is kept as "800" instead of being dropped.
// Absent and falsy values give an empty text.
std::string guess(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !json::truthy(*it)) return "";
    return text::strip(text_of(*it));
}

}  // namespace

namespace detail {

std::optional<long long> read_index(const json::Value& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Converting a real that is not finite or does not fit into an integer is undefined, so
        // such values are refused first. What remains is truncated toward zero: 2.9 gives 2 and
        // -0.5 gives 0.
        if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) return num::parse_int(v.get<std::string>());
    return std::nullopt;
}

// Absent and null pass because extract writes an empty text for both. A number, list or object
// fails, which keeps the copied beat fields textual.
bool text_or_none(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() || it->is_string();
}

}  // namespace detail

fs::path frame_dir(const fs::path& video, const fs::path& work_dir) {
    // The slug alone can be the same for two videos whose names share their first 24 characters;
    // the content id keeps their folders apart.
    return work_dir / "ref_frames" / (_slug(video.stem().string()) + "-" + hash::content_id(video.string()));
}

Labels _label_roles(ark::ArkClient& client, const fs::path& path, const std::vector<std::pair<double, double>>& segs,
                    const fs::path& work_dir, const say::Log& log, const Tools& tools) {
    std::vector<double> times;
    std::string times_key;
    for (const auto& [a, b] : segs) {
        // The middle of the shot, away from the transitions at its edges: a shot from 2.0 to 5.0
        // is shown by its frame at 3.5.
        times.push_back(a + (b - a) * 0.5);
        // All times go into one key, so moving a single cut changes the file prefix of every still
        // of this video.
        times_key += num::repr(times.back()) + ",";
    }
    const fs::path dir = frame_dir(path, work_dir);
    const std::string prefix = hash::sha256_hex(times_key).substr(0, 8);
    const std::string src = path.string();
    // One still per shot; a still that failed to write is simply missing.
    auto frames = pool::map_ordered<std::optional<fs::path>>(
        times.size(),
        [&](std::size_t i, const say::Log&) -> std::optional<fs::path> {
            // Workers share the folder, so the shot index in the prefix is what keeps their file
            // names apart.
            auto got = ffmpeg::extract_frames(src, {times[i]}, dir, prefix + "_" + two_digits(i), 384);
            if (got.empty()) return std::nullopt;
            return got.front();
        },
        {}, tools.workers);

    json::Value durs = json::Value::array();
    // Lists every shot, also those whose still is missing, so a position in this list equals the
    // shot index in the picture labels.
    for (const auto& [a, b] : segs) durs.push_back(num::round_to(b - a, 2));
    json::Value parts = json::Value::array();
    parts.push_back(ark::text_part(BEAT_SCHEMA));
    parts.push_back(ark::text_part("每个镜头的时长（秒）：" + json::to_line(durs)));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i]) continue;
        // Labelled with the shot index, so a missing still shifts nothing.
        parts.push_back(ark::text_part("--- 镜头 " + std::to_string(i) + " ---"));
        parts.push_back(ark::image_part(*frames[i], "low"));
    }
    json::Value messages = json::Value::array({ark::system(BEAT_SYS), ark::user(parts)});
    json::Value answer = client.chat_json(messages, client.model_lite, 0.2, 1500);

    auto warn = [&](std::size_t n) {
        if (log) log("    ⚠ 模型给的第 " + std::to_string(n) + " 个镜头标注格式不对，跳过");
    };
    Labels out;
    // A reply that is not an object is swapped for an empty one, so the lookups below still work
    // and the caller gets empty labels instead of an error.
    if (!answer.is_object()) {
        warn(1);
        answer = json::Value::object();
    }
    json::Value beats = json::Value::array();
    // Absent or empty beats are accepted without a warning; a non-empty value of another type is
    // reported once and ignored.
    if (auto it = answer.find("beats"); it != answer.end() && json::truthy(*it)) {
        if (it->is_array())
            beats = *it;
        else
            warn(1);
    }
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const json::Value& b = beats[i];
        if (!b.is_object()) {
            warn(i + 1);
            continue;
        }
        // The position in the list stands in only when the index key is absent: the third beat
        // without one labels shot 2. An index that is present but unreadable, null included,
        // discards the beat.
        std::optional<long long> idx = static_cast<long long>(i);
        if (auto it = b.find("index"); it != b.end()) idx = read_index(*it);
        if (!idx || !text_or_none(b, "role") || !text_or_none(b, "shot_size") || !text_or_none(b, "why")) {
            warn(i + 1);
            continue;
        }
        // A repeated index overwrites the earlier beat. Indexes outside the shot range are stored
        // too, but extract looks up only the shots it has, so they have no effect.
        out.roles[*idx] = b;
    }

    // Every key is set to a text, empty if need be, so the reads as strings further down cannot
    // fail on type.
    out.meta = json::Value::object();
    out.meta["hook_type"] = text_field(answer, "hook_type");
    out.meta["pace"] = text_field(answer, "pace");
    out.meta["one_line"] = text_field(answer, "one_line");
    out.meta["industry_guess"] = guess(answer, "industry");
    out.meta["category_guess"] = guess(answer, "category");
    out.meta["product_guess"] = guess(answer, "product");
    out.meta["angle_guess"] = guess(answer, "angle");

    const std::string one_line = out.meta["one_line"].get<std::string>();
    if (!one_line.empty() && log) log("    打法：" + one_line);
    if (!out.meta["product_guess"].get<std::string>().empty() && log) {
        log("    认出来是：" + out.meta["industry_guess"].get<std::string>() + "/" +
            out.meta["category_guess"].get<std::string>() + " · " + out.meta["product_guess"].get<std::string>() +
            " · " + out.meta["angle_guess"].get<std::string>());
    }
    return out;
}

namespace {

// Pictures ending this far short of the stated length are footage lost.
constexpr double CUT_OFF_SLACK = 0.5;

// A file cut off while copying holds only the start of the ad: its length,
// shots and pace would be taken for the whole one's.
void refuse_cut_off(const fs::path& path, const ffmpeg::Probe& pr) {
    // A probe that carries a stated duration goes straight to the error, with its own duration as
    // the part held. Only without one are the pictures measured.
    double held = pr.duration, stated = pr.stated_duration.value_or(pr.duration);
    if (!pr.stated_duration) {
        // Against the picture stream's own length: sound may run on past it.
        if (pr.picture_end) stated = *pr.picture_end - pr.picture_start.value_or(0.0);
        // When the end of the pictures cannot be found the file is let through. Otherwise, with
        // 30.0 s stated, pictures ending at 29.6 pass because 29.6 + 0.5 reaches 30.0, while an
        // end at 21.4 is refused.
        const auto end = ffmpeg::pictures_end(path);
        if (!end || *end + CUT_OFF_SLACK >= stated) return;
        held = *end;
    }
    throw ffmpeg::FfmpegError("文件不完整：只有前 " + num::fixed(held, 1) + "s 有画面，本该 " + num::fixed(stated, 1) +
                              "s（像是没拷完），换一份完整的参考片");
}

}  // namespace

// Probes the file, settles the shots, reads the transition at each inner boundary, then merges the
// model's labels into beats that are already complete. Labelling is optional: without a client, or
// when it fails, the structure is still returned with empty roles and the measured pace. Errors
// from probing and from the cut-off check reach the caller.
json::Value extract(const fs::path& path, ark::ArkClient* client, const fs::path& work_dir,
                    double /*sensitivity: the ladder is fixed*/, const say::Log& log, const Tools& tools) {
    const ffmpeg::Probe pr = tools.probe ? tools.probe(path) : ffmpeg::probe(path);
    // A stand-in prober's lengths are not the file's: nothing to hold them against.
    if (!tools.probe) refuse_cut_off(path, pr);
    // The displayed size: a phone clip stored landscape with a 90° tag is portrait.
    auto [w, h] = pr.display_size();
    const std::string aspect = _aspect_of(w, h);
    const double duration = pr.duration;
    auto [cuts, conf] = detect_scenes_stable(path, log, tools);

    // The bounds must ascend from 0 to the duration. For a 10 s video with cuts at 0.1, 3.0, 3.3
    // and 9.9, the outer two lie within 0.2 s of an end and are dropped. The span 3.0 to 3.3 is
    // under MIN_REAL_SHOT and joins the first, leaving 0 to 3.3 and 3.3 to 10. A short first span
    // stays, having no shot before it.
    std::vector<double> bounds{0.0};
    for (double t : cuts)
        if (t > 0.2 && t < duration - 0.2) bounds.push_back(t);
    bounds.push_back(duration);
    std::vector<std::pair<double, double>> segs;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const double a = bounds[k], b = bounds[k + 1];
        // A sliver is not a shot: it extends the shot before it.
        if (!segs.empty() && b - a < MIN_REAL_SHOT)
            segs.back().second = b;
        else
            segs.emplace_back(a, b);
    }
    std::vector<double> durs;
    // These rounded lengths feed the log, the pace, the beats and the spec alike, so they agree
    // with each other. Their sum may miss the total slightly: three shots of 3.333 s give 9.99.
    for (const auto& [a, b] : segs) durs.push_back(num::round_to(b - a, 2));

    const std::string file_name = path.filename().string();
    const std::string stem = path.stem().string();
    if (log) {
        log("  参考片 " + file_name + "：" + num::fixed(duration, 1) + "s · " + aspect + " · " +
            std::to_string(segs.size()) + " 个镜头");
        std::vector<std::string> pace_parts;
        for (double d : durs) pace_parts.push_back(num::fixed(d, 1));
        log("    节奏：" + text::join(pace_parts, " / "));
        // Two agreeing passes out of five give 0.4 and trigger the warning, and so does the 0.0
        // returned when every pass failed.
        if (conf < 0.5) {
            log("    ⚠ 这条拆得不准（置信度 " + num::repr(conf) + "）——复刻出来的节奏可能对不上原片，建议换一条参考。");
        }
    }

    const std::string src = path.string();
    TransitionClassifier classify = tools.classify ? tools.classify : classify_transition;
    // One task per inner boundary: task i looks at the start of shot i + 1. Tasks may run side by
    // side, so a replacement classifier has to allow concurrent calls.
    auto kinds = pool::map_ordered<std::string>(
        segs.size() > 0 ? segs.size() - 1 : 0,
        [&](std::size_t i, const say::Log&) -> std::string {
            try {
                return classify(src, segs[i + 1].first);
            } catch (const std::exception&) {
                // An unreadable transition counts as a plain cut, so one bad spot does not stop
                // the extraction.
                return "cut";
            }
        },
        {}, tools.workers);
    // The first shot has no boundary before it. This entry fills its place, so transitions[i] is
    // the one leading into shot i and the list is as long as `segs`.
    std::vector<std::string> transitions{"cut"};
    transitions.insert(transitions.end(), kinds.begin(), kinds.end());
    if (segs.size() >= 2 && log) {
        std::vector<std::pair<std::string, int>> counted;  // first-occurrence order
        for (const auto& k : kinds) {
            auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == k; });
            if (it == counted.end())
                counted.emplace_back(k, 1);
            else
                ++it->second;
        }
        // A stable sort keeps kinds with equal counts in the order they first appeared.
        std::stable_sort(counted.begin(), counted.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::vector<std::string> parts;
        for (const auto& [k, c] : counted) parts.push_back(k + " " + std::to_string(c) + " 次");
        log("    转场：" + text::join(parts, "、"));
    }

    json::Value beats = json::Value::array();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        // The text fields exist from the start, so a shot the model skips still has them, only
        // empty.
        beats.push_back(json::Value{{"index", static_cast<long long>(i)},
                                    {"seconds", durs[i]},
                                    {"role", ""},
                                    {"shot_size", ""},
                                    {"why", ""},
                                    {"transition_in", transitions[i]}});
    }
    json::Value ad = json::Value::object();
    ad["hook_type"] = "";
    ad["pace"] = _pace_of(durs);
    for (const char* k : {"one_line", "industry_guess", "category_guess", "product_guess", "angle_guess"}) ad[k] = "";

    if (client) {
        // The block covers the merge as well as the request. If the request itself fails, neither
        // `beats` nor `ad` has been touched yet.
        try {
            Labels labels = _label_roles(*client, path, segs, work_dir, log, tools);
            for (auto& beat : beats) {
                auto it = labels.roles.find(beat["index"].get<long long>());
                // Shots without a label, or with an empty one, keep their blank fields and get no
                // presenter key at all; readers have to treat its absence as unknown or false.
                if (it == labels.roles.end() || !json::truthy(it->second)) continue;
                const json::Value& m = it->second;
                for (const char* k : {"role", "shot_size", "why"}) {
                    auto f = m.find(k);
                    beat[k] = f == m.end() || f->is_null() ? json::Value("") : *f;
                }
                auto p = m.find("presenter");
                const bool presenter = p != m.end() && json::truthy(*p);
                beat["presenter"] = presenter;
                // Set only on presenter shots, so the key's presence marks where a product picture
                // takes over; role and length stay as they are.
                if (presenter) beat["substitute"] = "product";
            }
            // Empty values do not overwrite: a reply without a pace leaves the measured one, while
            // any non-empty pace text replaces it.
            for (auto& [k, v] : labels.meta.items())
                if (json::truthy(v)) ad[k] = v;
        } catch (const std::exception& e) {
            if (log) log(std::string("    ⚠ 角色标注失败（只保留节奏结构）：") + e.what());
        }
    }

    json::Value spec = json::Value::object();
    // Built from the file name alone, so "demo ad.mp4" gives "ref_demo_ad"; the video's content
    // plays no part in it.
    spec["template_id"] = std::string(REF_PREFIX) + _slug(stem);
    spec["name"] = "参考：" + text::left(stem, 20);
    spec["source_file"] = file_name;
    spec["duration"] = num::round_to(duration, 2);
    spec["aspect"] = aspect;
    json::Value plats = json::Value::array();
    // Never empty, since _aspect_of returns only aspects that have a row in the table.
    for (const auto& p : platforms_for(aspect)) plats.push_back(p);
    spec["fits_platforms"] = plats;
    spec["shot_count"] = static_cast<long long>(segs.size());
    spec["shot_confidence"] = conf;
    for (const char* k : {"industry_guess", "category_guess", "product_guess", "angle_guess"}) spec[k] = ad[k];
    json::Value jd = json::Value::array();
    for (double d : durs) jd.push_back(d);
    spec["durations"] = jd;
    // Runs parallel to the durations and the beats: entry i of each belongs to shot i, so an edit
    // to one list has to be made in all three.
    spec["transitions"] = transitions;
    spec["beats"] = beats;
    for (const char* k : {"hook_type", "pace", "one_line"}) spec[k] = ad[k];
    return spec;
}

}  // namespace plinvar::reference
