// The batch run job and the analysis job: the page's options turned into the
// batch's keywords, the material collected, frozen and signed, the report
// stored and the delivered files indexed.
#include <cmath>
#include <ctime>

#include "app/jobs.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "knowledge/categories.hpp"
#include "model/models_shots.hpp"
#include "services/voices.hpp"

namespace plinvar::jobs {

namespace {

constexpr int MIN_COUNT = 1;
constexpr int MAX_COUNT = 99;
// Upper limit of a single quota value; its lower limit is 0, not MIN_COUNT, so a quota may ask for
// none of a kind.
constexpr int MAX_QUOTA = 99;

// True for a key that holds null as well. get cannot tell null from absent, so callers that must
// treat the two differently ask here first.
bool has(const json::Value& opts, const char* key) { return opts.is_object() && opts.contains(key); }

// The member, or null when absent.
json::Value get(const json::Value& opts, const char* key) {
    if (!opts.is_object()) return nullptr;
    const auto it = opts.find(key);
    return it == opts.end() ? json::Value() : *it;
}

// The option when present and not empty, else `fallback`.
json::Value present_or(const json::Value& opts, const char* key, json::Value fallback) {
    json::Value v = get(opts, key);
    // Replaces a null or empty value too, whereas given_or lets it through. The choice between the
    // two decides what a cleared field on the page means.
    return json::truthy(v) ? v : fallback;
}

// The option unchanged when the key is there (null included), else `fallback`.
json::Value given_or(const json::Value& opts, const char* key, json::Value fallback) {
    return has(opts, key) ? get(opts, key) : fallback;
}

// Text for error messages: a string appears without JSON quotes, anything else as one line of
// JSON.
std::string shown(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::to_line(v); }

// Being noreturn, it can stand as the last statement of a function that returns a value, as in
// prompt_text.
[[noreturn]] void type_error(const std::string& what, const json::Value& v) {
    throw KindError("TypeError", what + "的类型不对：" + shown(v));
}

// A whole number as int() reads it: numbers cut to their whole part, true 1,
// false 0, text spelling a decimal whole number (blanks, sign and "_" between
// digits allowed); then held to lo..hi.
long long whole(const json::Value& v, const std::string& what, long long lo, long long hi) {
    // The checks run from type to readability to range, each with its own message. The range
    // applies to the cut value: with 1..99, 99.9 becomes 99 and passes, while 0.5 becomes 0 and is
    // refused. Null, lists and objects are a TypeError; everything after that is a ValueError.
    const std::string range = "必须是 " + std::to_string(lo) + " 到 " + std::to_string(hi) + " 之间的整数";
    if (!v.is_boolean() && !v.is_number() && !v.is_string()) type_error(what, v);
    const std::optional<long long> n = json::to_int(v);
    if (!n && v.is_string()) throw KindError("ValueError", what + "不是整数：" + shown(v));
    if (!n) throw KindError("ValueError", what + range + "：" + shown(v));  // NaN, infinity, past any range
    if (*n < lo || *n > hi) throw KindError("ValueError", what + range + "：" + shown(v));
    return *n;
}

// Null means no quota. Otherwise the keys are kept as they are and each value becomes a whole
// number: {"a": "3", "b": null} gives {"a": 3, "b": 0}. The error text names the key at fault.
json::Value quota_of(const json::Value& opts) {
    const json::Value q = get(opts, "quota");
    if (!json::truthy(q)) return nullptr;
    if (!q.is_object()) type_error("配额（quota）", q);
    json::Value out = json::Value::object();
    for (auto it = q.begin(); it != q.end(); ++it) {
        const json::Value& v = it.value();
        // False-like values skip whole(), which would refuse null as a wrong type.
        out[it.key()] = json::truthy(v) ? whole(v, "配额（quota）里「" + it.key() + "」", 0, MAX_QUOTA) : 0;
    }
    return out.empty() ? json::Value() : out;
}

// The text the category guess reads: the prompt, "" when absent or null.
std::string prompt_text(const json::Value& opts) {
    const json::Value p = get(opts, "prompt");
    if (p.is_string()) return p.get<std::string>();
    // False-like values that are not text count as no prompt; a number such as 5 goes on to the
    // type error.
    if (!json::truthy(p)) return "";
    type_error("说明（prompt）", p);
}

// The guess runs only when no category was given, so the prompt is not read here otherwise. The
// option itself may still be of the wrong type at this point; text_of refuses it later, in
// batch_options and signature_extra.
json::Value category_of(const json::Value& opts, const Guess& guess) {
    const json::Value c = present_or(opts, "category", nullptr);
    return c.is_null() ? json::Value(guess(prompt_text(opts))) : c;
}

// Only null takes the fallback; an empty string is kept as given.
std::string text_of(const json::Value& v, const std::string& name, const std::string& fallback) {
    if (v.is_null()) return fallback;
    if (!v.is_string()) type_error(name, v);
    return v.get<std::string>();
}

// A list of texts: null gives none, a single text one, null members are left out.
std::vector<std::string> texts_of(const json::Value& v, const std::string& name) {
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (v.is_string()) return {v.get<std::string>()};
    if (!v.is_array()) type_error(name, v);
    for (const auto& e : v) {
        if (e.is_null()) continue;
        // The message shows the whole list rather than the single bad member.
        if (!e.is_string()) type_error(name, v);
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Turns any JSON value into a real boolean, which the get<bool>() calls in batch_options depend
// on.
bool flag(const json::Value& v) { return json::truthy(v); }

// A shot analysis made by the analysis job points at the material folder;
// the batch works on the frozen copies, so its source labels are moved onto
// them (same order, same files). Anything unreadable is left to the batch.
void adopt_sources(const fs::path& work, const std::vector<fs::path>& found, const std::vector<fs::path>& frozen) {
    const fs::path file = work / "source_map.json";
    std::error_code ec;
    // Labels are matched by position, found[i] to frozen[i], so lists of different length cannot
    // be paired and the map is left alone.
    if (!fs::is_regular_file(file, ec) || found.size() != frozen.size()) return;
    try {
        json::Value map = json::parse(files::read_text(file));
        if (!map.is_object()) return;
        // Both sides go through real_absolute, so two spellings of the same path still meet. A
        // label that is not in the material is left as it is.
        std::map<std::string, std::string> moved;
        for (std::size_t i = 0; i < found.size(); ++i)
            moved[files::real_absolute(found[i])] = files::real_absolute(frozen[i]);
        bool changed = false;
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!it.value().is_string()) continue;
            const auto m = moved.find(files::real_absolute(it.value().get<std::string>()));
            // A label already pointing at the frozen copy is not counted as a change, so a
            // repeated run does not rewrite the file.
            if (m == moved.end() || m->second == it.value().get<std::string>()) continue;
            it.value() = m->second;
            changed = true;
        }
        if (changed) files::write_atomic(file, json::to_text(map));
    } catch (const std::exception&) {
        // The batch checks the map itself and analyses again when it does not fit.
    }
}

provider::Choice choose(const Deps& deps, const json::Value& opts) {
    return deps.make_client ? deps.make_client(provider_opt(opts)) : provider::make_client(provider_opt(opts));
}

// The same files the page lists and checks: a link is named and left out.
std::vector<std::string> material_files(const fs::path& material, const say::Log& log) {
    // The files come in the order of material_under. Both jobs list through here, which gives the
    // signature and the pairing in adopt_sources the same sequence. A folder holding only links
    // fails as empty, but the links are logged first, so the user sees why.
    std::vector<std::string> out, links;
    for (const auto& f : material_under(material, links)) out.push_back(f.path.string());
    if (const std::string line = link_line(links); !line.empty() && log) log("⚠ " + line);
    if (out.empty()) throw std::runtime_error("没有找到素材文件");
    return out;
}

}  // namespace

std::string brief_text(const json::Value& opts) { return text::strip(prompt_text(opts)); }

std::string signature_extra(const json::Value& opts, const Guess& guess) {
    const std::string mode = text_of(given_or(opts, "market_mode", "cn"), "市场模式（market_mode）", "cn");
    const std::string cat = text_of(category_of(opts, guess), "品类（category）", "");
    // A prompt " red shoes " with no market mode and category "shoes" gives "red shoes|cn|shoes".
    // Changing the trimming, the order or a default here changes the signature and with it whether
    // stored analyses are reused.
    return brief_text(opts) + "|" + mode + "|" + cat;
}

// Gathers raw options into a fixed set of keywords. Counts and quotas are checked here; the types
// of most text options are checked only in batch_options, so a null set by given_or survives until
// then.
RunArgs run_options(const json::Value& opts, const fs::path& templates, const Guess& guess, const Resolve& resolve) {
    json::Value kw = json::Value::object();
    // An absent platform becomes "tiktok", but an explicit null stays null and ends up as the
    // default of RunOptions.
    kw["platform"] = given_or(opts, "platform", "tiktok");
    kw["platforms"] = present_or(opts, "platforms", nullptr);
    kw["market"] = given_or(opts, "market", "US");
    kw["market_mode"] = given_or(opts, "market_mode", "cn");
    kw["reroll"] = flag(get(opts, "reroll"));
    kw["category"] = category_of(opts, guess);
    // A null language gives a list holding null, which texts_of later reduces to an empty list.
    kw["languages"] = json::Value::array({given_or(opts, "language", "en")});
    json::Value aspects = present_or(opts, "aspects", nullptr);
    // The list option wins; the single `aspect` is read only when `aspects` is absent or empty.
    kw["aspects"] = aspects.is_null() ? json::Value::array({given_or(opts, "aspect", "9:16")}) : aspects;
    // Only an absent count gives 6. A count that is present but null reaches whole() and fails as
    // a wrong type.
    kw["max_variants"] = has(opts, "count") ? whole(get(opts, "count"), "条数（count）", MIN_COUNT, MAX_COUNT) : 6;
    kw["quota"] = quota_of(opts);
    const std::string brief = brief_text(opts);
    kw["product_url_text"] = brief.empty() ? json::Value() : json::Value(brief);
    const json::Value slugs = get(opts, "voices");
    json::Value voices;
    // The resolver is called only for a non-empty list. If it finds nothing, the keyword stays
    // null rather than becoming an empty list.
    if (slugs.is_array() && !slugs.empty()) {
        const auto ids = resolve(slugs);
        if (!ids.empty()) voices = ids;
    }
    kw["voices"] = voices;
    kw["clone_from"] = present_or(opts, "clone_from", "");
    kw["clone_scripts"] = present_or(opts, "clone_scripts", nullptr);
    kw["clone_only"] = flag(get(opts, "clone_only"));
    kw["quick"] = flag(get(opts, "quick"));
    return RunArgs{std::move(kw), templates.string()};
}

// Reads the keywords without testing whether they exist, so it needs an object with every key that
// run_options sets. The booleans and the count are taken as they are because run_options has
// already converted them.
pipeline::RunOptions batch_options(const RunArgs& args) {
    const json::Value& kw = args.keywords;
    pipeline::RunOptions o;
    o.platform = text_of(kw["platform"], "平台（platform）", o.platform);
    o.platforms = texts_of(kw["platforms"], "平台（platforms）");
    o.market = text_of(kw["market"], "市场（market）", o.market);
    o.market_mode = text_of(kw["market_mode"], "市场模式（market_mode）", o.market_mode);
    o.reroll = kw["reroll"].get<bool>();
    o.category = text_of(kw["category"], "品类（category）", "");
    o.languages = texts_of(kw["languages"], "语言（language）");
    o.aspects = texts_of(kw["aspects"], "画幅（aspects）");
    // Fits an int: the value is either 6 or was held to 1..99.
    o.max_variants = kw["max_variants"].get<int>();
    o.quota = kw["quota"];
    // Null, meaning a blank prompt, leaves the batch's own default in place.
    if (kw["product_url_text"].is_string()) o.product_url_text = kw["product_url_text"].get<std::string>();
    o.voices = texts_of(kw["voices"], "配音（voices）");
    o.clone_from = kw["clone_from"];
    o.clone_scripts = kw["clone_scripts"];
    o.clone_only = kw["clone_only"].get<bool>();
    o.quick = kw["quick"].get<bool>();
    o.template_root = args.template_root;
    return o;
}

// The steps depend on each other: material is listed and frozen, the options are converted, the
// source labels are moved onto the frozen copies, and only then does the batch run. Its report is
// stored first and the output index filled after that, so a later failure loses neither.
void run_pipeline(job::Job& job, const fs::path& material, const fs::path& work, const json::Value& opts,
                  const std::optional<fs::path>& out_dir, const fs::path& templates, const Deps& deps) {
    job::Frame frame;
    frame.work = work;
    frame.closing = "完成";
    run_frame(job, frame, [&] {
        const say::Log log = job.logger();
        const std::vector<std::string> listed = material_files(material, log);
        job.say("素材 " + std::to_string(listed.size()) + " 个文件");
        const std::vector<fs::path> found(listed.begin(), listed.end());
        // From here on the batch sees only the copies; `found` is kept solely to move the labels
        // of an earlier analysis.
        const std::vector<fs::path> frozen = job::snapshot_material(found, material, work, log, deps.link);

        // Must outlive the Pipeline below, which is given the raw client pointer. A null client is
        // allowed and means a run without a model.
        const provider::Choice choice = choose(deps, opts);
        if (!choice.client)
            job.say("⚠ 没有配置 API key —— 不调模型（只出保守剪法，无理解）");
        else
            job.say("provider=" + choice.provider + "  vision=" + (choice.caps.vision ? "True" : "False"));

        const std::string brief = brief_text(opts);
        // The cut to 120 is for the log line only; the batch gets the full text through
        // run_options.
        if (!brief.empty())
            job.say("用户说明：" + text::left(brief, 120));
        else
            job.say(
                "⚠ 没填「想要什么感觉」—— 工具只能从画面猜你在卖什么。混合素材（产品镜 + "
                "场景空镜）很容易猜偏，建议填一句。");

        pipeline::Pipeline p("ui", work, choice.client.get(), log, out_dir);
        if (deps.prepare) deps.prepare(p);
        const pipeline::RunOptions ro = batch_options(run_options(
            opts, templates, [](std::string_view t) { return categories::guess(t); },
            [](const json::Value& s) { return voices::resolve(s); }));

        // Has to happen before the batch starts, since the batch checks this map when deciding
        // whether to reuse the shot analysis.
        adopt_sources(work, found, frozen);
        std::vector<std::string> files;
        for (const auto& f : frozen) files.push_back(f.string());
        // The lambda limits the life of the heartbeat to the batch itself: it is destroyed on
        // return as well as on an exception, before the report is handled.
        json::Value report = [&] {
            const progress::Heartbeat beat([&job] { return job.line_count(); }, job.logger(), job::HEARTBEAT_SECONDS);
            return deps.run_batch ? deps.run_batch(p, files, ro) : p.run(files, ro);
        }();
        job.set_report(report);

        const auto started = job.started();
        const long long batch =
            static_cast<long long>(std::trunc(started ? *started : static_cast<double>(std::time(nullptr))));
        const std::string said = text::left(brief, 40);
        const fs::path index_dir = out_dir ? *out_dir : work / "output";
        // Points into `report`, which must therefore stay unchanged until the loop below is done.
        const json::Value* delivered = nullptr;
        if (report.is_object()) {
            const auto it = report.find("deliverables");
            if (it != report.end() && it->is_array()) delivered = &*it;
        }
        // A run that made nothing ends as a failure, with the batch's reason;
        // the report (and the reshoot list) stay for the page.
        auto fail_if_nothing_made = [&] {
            if (!report.is_object()) return;
            auto why = report.find("nothing_made");
            if (why != report.end() && why->is_string())
                throw std::runtime_error("没有出片：" + why->get<std::string>());
        };
        if (!delivered) return fail_if_nothing_made();
        for (const auto& d : *delivered) {
            const json::Value file = get(d, "file");
            // Only the last path component is recorded, as the index belongs to index_dir. Entries
            // without a usable file name are skipped.
            const std::string name = file.is_string() ? fs::path(file.get<std::string>()).filename().string() : "";
            if (name.empty()) continue;
            json::Value extra = json::Value::object();
            extra["template"] = present_or(d, "template", "");
            extra["batch"] = batch;
            extra["prompt"] = said;
            state::note_output(index_dir, name, "make", extra);
        }
        // Checked after the loop, so any files that were delivered are in the index even when the
        // job then ends as a failure.
        fail_if_nothing_made();
    });
}

// Shares the work folder and the signature with the batch, so that a later batch can take over the
// shot analysis made here. Unlike the batch it works on the material files directly, which is why
// adopt_sources has to move the labels later.
void run_analyze(job::Job& job, const fs::path& material, const fs::path& work, const json::Value& opts,
                 const Deps& deps) {
    job::Frame frame;
    frame.work = work;
    frame.clear_analysis = true;
    frame.closing = "分析完成";
    run_frame(job, frame, [&] {
        const say::Log log = job.logger();
        const std::vector<std::string> files = material_files(material, log);
        const provider::Choice choice = choose(deps, opts);
        // The folder must exist before the manifest and the source map are written into it.
        fs::create_directories(work);
        pipeline::Pipeline p("ui", work, choice.client.get(), log);
        if (deps.prepare) deps.prepare(p);

        // Signed exactly as the batch will sign it, into the batch's own file.
        const bool changed =
            p._material_changed(files, signature_extra(opts, [](std::string_view t) { return categories::guess(t); }));
        // On a change the batch's own reset: no frame, edit or report of
        // other footage survives for a later batch.
        if (changed) p.reset_work(true, false);

        const fs::path stored = work / "shot_manifest.json";
        std::error_code ec;
        std::optional<models::ShotManifest> manifest;
        // An unchanged signature is not enough: if the stored manifest is gone, the footage is
        // analysed again.
        if (changed || !fs::is_regular_file(stored, ec)) {
            // Old results are deleted only in a work folder the pipeline owns. A failed removal,
            // for instance of a file that does not exist, is ignored.
            if (p.owns_work()) {
                for (const char* name : {"shot_manifest.json", "profile.json", "matrix.json"}) {
                    std::error_code rm;
                    fs::remove(work / name, rm);
                }
            }
            // The flag before the log is true when there is no client, in line with the null
            // client pointer passed beside it.
            auto res = p.steps.understand("ui", files, work, choice.client.get(), !choice.client, log);
            manifest = std::move(res.manifest);
            // The batch reuses a shot analysis only with the labels it was made with.
            files::write_atomic(work / "source_map.json", json::to_text(pipeline::source_map_json(res.source_map)));
        } else {
            job.say("素材没变，沿用上次的分析结果");
            manifest = models::ShotManifest::from_json(files::read_text(stored));
        }
        // Only the option itself counts here, not the guess from the prompt that goes into the
        // signature; anything but text is treated as no category.
        const json::Value cat = get(opts, "category");
        // Both branches above have set the manifest by now, or have thrown, so the dereference
        // always finds a value.
        job.set_analysis(categories::coverage(*manifest, cat.is_string() ? cat.get<std::string>() : ""));
    });
}

}  // namespace plinvar::jobs
