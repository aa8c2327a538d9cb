// Reference scan of one library video and of a whole library folder.
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <typeinfo>

#include "core/console.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/pool.hpp"
#include "core/proc.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/layout.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"
#include "services/audio.hpp"

namespace plinvar::library {

namespace {

// A stored spec of the current version, or nothing (unreadable, not JSON,
// not an object, another version).
std::optional<json::Value> current_spec(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_SPEC_BYTES) return std::nullopt;
    try {
        auto v = json::parse(files::read_text(file));
        auto version = v.is_object() ? v.find("spec_version") : v.end();
        if (v.is_object() && version != v.end() && version->is_number() && version->get<double>() == SPEC_VERSION)
            return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool has_script(const json::Value& spec) {
    auto it = spec.find("script");
    return it != spec.end() && it->is_array() && !it->empty();
}

bool facts_done(const json::Value& spec) {
    auto it = spec.find("must_ask");
    return it != spec.end() && !it->is_null();
}

// The speech track of a video, made once per content. The tool writes a
// temporary file that is renamed only after a clean exit with content, so a
// failed run leaves nothing that a later scan would trust.
fs::path speech_track(const fs::path& video, const fs::path& work, const std::string& id) {
    fs::create_directories(work);
    const fs::path track = work / (id + ".mp3");
    if (files::is_nonempty_file(track)) return track;
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    for (auto& a : ffmpeg::input_args(video)) cmd.push_back(std::move(a));
    for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-b:a", "64k"}) cmd.emplace_back(a);
    ffmpeg::detail::write_through(std::move(cmd), track, "mp3", 300);
    return track;
}

void presenter_slots(json::Value& spec, const say::Log& log) {
    json::Value slots = json::Value::array();
    std::vector<std::string> shown;
    auto beats = spec.find("beats");
    if (beats != spec.end() && beats->is_array()) {
        for (std::size_t pos = 0; pos < beats->size(); ++pos) {
            const auto& beat = (*beats)[pos];
            if (!beat.is_object() || beat.value("presenter", json::Value(false)) != true) continue;
            auto index = beat.find("index");
            const long long i = index != beat.end() && index->is_number_integer() ? index->get<long long>()
                                                                                  : static_cast<long long>(pos);
            slots.push_back(i);
            shown.push_back(std::to_string(i + 1));
        }
    }
    spec["presenter_slots"] = slots;
    if (!shown.empty())
        say::emit(log,
                  "    第 " + text::join(shown, ", ") + " 格是真人出镜 → 换成产品镜头（时长和角色不变，旁白照样有）");
}

json::Value fresh_scan(const fs::path& path, const fs::path& spec_dir, const std::string& id, ark::ArkClient* client,
                       const say::Log& log, bool with_script, const reference::Tools* tools) {
    const fs::path root = spec_dir.parent_path();
    say::emit(log, "  扫描 " + path.filename().string());
    json::Value spec = reference::extract(path, client, root / WORK_DIR, reference::DEFAULT_SENSITIVITY, log,
                                          tools ? *tools : reference::Tools{});
    spec["spec_version"] = SPEC_VERSION;
    spec["file_id"] = id;
    _refresh_location(spec, path, root);
    const auto d = spec.find("duration");
    const double duration = d != spec.end() && d->is_number() ? d->get<double>() : 0.0;
    spec["sfx_marks"] = _sfx_marks(path, duration, log);
    spec["script"] = json::Value::array();
    if (with_script) {
        try {
            const fs::path track = speech_track(path, root / WORK_DIR, id);
            const auto heard = audio::transcribe(track);
            spec["script"] = reference::script_shape(heard.words.is_array() ? heard.words : json::Value::array());
            const auto& script = spec["script"];
            if (!script.empty()) {
                long long chars = 0;
                for (const auto& line : script) chars += line.value("chars", 0LL);
                say::emit(log, "    口播 " + std::to_string(script.size()) + " 句 · " + std::to_string(chars) + " 字");
            } else {
                say::emit(log, "    没有口播（纯 BGM）—— 新片同样不配旁白");
            }
        } catch (const std::exception& e) {
            say::emit(log, std::string("    ⚠ 转录失败（结构照样能用）：") + e.what());
        }
    }
    try {
        ensure_fact_slots(spec, client, root, log);
    } catch (const std::exception&) {
        // keys already set stay and are written below
    }
    presenter_slots(spec, log);
    fs::create_directories(spec_dir);
    write_spec(spec_in(spec_dir, id), spec);
    return spec;
}

// The reuse path: the stored spec with its location brought up to date.
std::optional<json::Value> reuse(const fs::path& path, const fs::path& spec_dir, const fs::path& file,
                                 ark::ArkClient* client, const say::Log& log) {
    auto spec = current_spec(file);
    if (!spec) return std::nullopt;
    const fs::path root = spec_dir.parent_path();
    say::emit(log, "  ↻ 已扫过 " + path.filename().string());
    if (_refresh_location(*spec, path, root)) {
        try {
            write_spec(file, *spec);
            say::emit(log, "    · 位置变了 → " + spec->value("name", std::string()));
        } catch (const std::exception& e) {
            say::emit(log, std::string("    ⚠ 规格文件写不回去：") + e.what());
            return spec;
        }
    }
    // Analysed without a model, or the fact question failed: ask now.
    if (client && !facts_done(*spec) && has_script(*spec)) {
        try {
            ensure_fact_slots(*spec, client, root, log);
        } catch (const std::exception&) {
            // a stored id that names no spec file: the answer stays in memory
        }
    }
    return spec;
}

}  // namespace

json::Value& ensure_fact_slots(json::Value& spec, ark::ArkClient* client, const fs::path& root, const say::Log& log) {
    if (facts_done(spec) || !client) return spec;
    if (!has_script(spec)) {
        spec["must_ask"] = json::Value::array();
        return spec;
    }
    json::Value facts;
    try {
        facts = reference::required_facts(client, spec["script"], log);
    } catch (const std::exception& e) {
        say::emit(log, std::string("    ⚠ 算不出这条模板要什么信息：") + e.what());
        return spec;
    }
    spec["must_ask"] = facts.value("must_ask", json::Value::array());
    spec["fact_slots"] = facts.value("slots", json::Value::array());
    const auto id = spec.find("file_id");
    const fs::path file = spec_file(root, id != spec.end() && id->is_string() ? id->get<std::string>() : "");
    std::error_code ec;
    if (fs::exists(file, ec)) write_spec(file, spec);
    return spec;
}

json::Value scan_one(const fs::path& path, const fs::path& spec_dir, ark::ArkClient* client, const say::Log& log,
                     bool with_script, const reference::Tools* tools) {
    const std::string id = file_id(path);
    const fs::path file = spec_in(spec_dir, id);
    if (auto spec = reuse(path, spec_dir, file, client, log)) return std::move(*spec);
    return fresh_scan(path, spec_dir, id, client, log, with_script, tools);
}

std::string error_kind(const std::exception& e) {
    // A file or tool that fails reads as OSError, a value that cannot be read
    // as ValueError, any other error of the program as its own kind.
    if (dynamic_cast<const files::FileError*>(&e) || dynamic_cast<const fs::filesystem_error*>(&e) ||
        dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const proc::ToolRunError*>(&e))
        return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::overflow_error*>(&e) ||
        dynamic_cast<const json::ParseError*>(&e) || dynamic_cast<const nlohmann::json::exception*>(&e) ||
        dynamic_cast<const ffmpeg::NumberFormatError*>(&e))
        return "ValueError";
    if (auto* own = dynamic_cast<const error::Error*>(&e)) return own->kind();
    return "RuntimeError";
}

namespace {

struct Outcome {
    std::optional<json::Value> spec;
    std::vector<std::string> lines;
    std::exception_ptr error;
};

// A failed analysis in the user's words: what is wrong with the file, or the
// first line of the message without the tools' tags. The whole failure, its
// kind and the tools' own words, goes to the log file only.
std::string failure_line(const fs::path& video, std::exception_ptr error) {
    const std::string head = "  ✗ " + video.filename().string() + " 拆解失败：";
    try {
        std::rethrow_exception(error);
    } catch (const ffmpeg::UnreadableError& e) {
        console::print_file_only("    · " + video.filename().string() + " 拆解失败：" + error_kind(e) + ": " +
                                 e.what());
        return head + ffmpeg::unreadable_words(e.what(), video);
    } catch (const std::exception& e) {
        const std::string all = e.what();
        console::print_file_only("    · " + video.filename().string() + " 拆解失败：" + error_kind(e) + ": " + all);
        const std::string first = ffmpeg::user_message(all.substr(0, all.find('\n')), video);
        return head + (first.empty() ? "出了没预料到的错" : first);
    } catch (...) {
        return head + "出了没预料到的错";
    }
}

}  // namespace

std::vector<json::Value> scan_dir(const fs::path& root, ark::ArkClient* client, const say::Log& log, bool with_script,
                                  bool autofile_new, std::size_t workers, const reference::Tools* tools) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        fs::create_directories(root);
        say::emit(log, "建好了模板目录 " + root.string() + " —— 把参考片丢进去再跑一次。");
        return {};
    }
    const fs::path spec_dir = root / SPEC_DIR;
    const auto listed = _videos(root);
    if (listed.empty()) {
        say::emit(log, root.string() + " 里还没有片子。");
        return {};
    }
    say::emit(log, "模板库 " + root.string() + "：" + std::to_string(listed.size()) + " 条");
    // A video the library could not hand back later (a name it refuses, a
    // folder too deep, a link out of it) is refused before its analysis is paid for.
    std::vector<fs::path> videos;
    for (const auto& v : listed) {
        if (live_video(root, v.string())) {
            videos.push_back(v);
            continue;
        }
        std::string shown = v.lexically_relative(root).generic_string();
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        say::emit(log, "  ✗ " + shown +
                           " 没扫：模板库收不下这个名字或位置（文件名不能带 : ? * < > | \" 和控制字符，文件夹不超过 " +
                           std::to_string(layout::MAX_REL_DEPTH - 1) +
                           " 层，不能是指到库外的链接）—— 改名或挪个位置再扫");
    }
    if (workers == 0) workers = pool::default_workers();

    // Content ids first: they decide which videos need a fresh analysis.
    struct Id {
        std::string id;
        std::exception_ptr error;
    };
    const auto ids = pool::map_ordered<Id>(
        videos.size(),
        [&](std::size_t i, const say::Log&) {
            try {
                return Id{file_id(videos[i]), nullptr};
            } catch (const std::exception&) {
                return Id{"", std::current_exception()};
            }
        },
        {}, workers);

    // The first video of each content whose spec cannot be reused is analysed
    // on the pool; everything else takes its turn in list order below.
    std::vector<std::size_t> fresh;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < videos.size(); ++i) {
        if (ids[i].error || !seen.insert(ids[i].id).second) continue;
        if (!current_spec(spec_in(spec_dir, ids[i].id))) fresh.push_back(i);
    }
    std::vector<std::promise<Outcome>> promises(fresh.size());
    std::vector<std::future<Outcome>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    std::map<std::size_t, std::size_t> slot;  // video index -> position in `fresh`
    for (std::size_t k = 0; k < fresh.size(); ++k) slot[fresh[k]] = k;

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < fresh.size();) {
            Outcome out;
            const say::Log buffered = [&out](const std::string& l) { out.lines.push_back(l); };
            try {
                interrupt::check();  // after Ctrl-C no new analysis starts
                const std::size_t i = fresh[k];
                out.spec = fresh_scan(videos[i], spec_dir, ids[i].id, client, buffered, with_script, tools);
            } catch (...) {
                out.error = std::current_exception();
            }
            promises[k].set_value(std::move(out));
        }
    };
    // Each analysis keeps its own failure in its outcome; the threads are
    // waited for on every way out.
    auto threads = task::start_all(
        std::min(workers, fresh.size()), [&](std::size_t) { work(); }, [&] { next = fresh.size(); });

    std::vector<json::Value> result;
    for (std::size_t i = 0; i < videos.size(); ++i) {
        const fs::path& video = videos[i];
        json::Value spec;
        try {
            if (ids[i].error) std::rethrow_exception(ids[i].error);
            if (auto s = slot.find(i); s != slot.end()) {
                Outcome out = futures[s->second].get();
                for (const auto& l : out.lines) say::emit(log, l);
                if (out.error) std::rethrow_exception(out.error);
                spec = std::move(*out.spec);
            } else {
                spec = scan_one(video, spec_dir, client, log, with_script, tools);
            }
            if (autofile_new) {
                try {
                    if (autofile(spec, root, log)) {
                        const auto id = spec.find("file_id");
                        const fs::path file =
                            spec_file(root, id != spec.end() && id->is_string() ? id->get<std::string>() : "");
                        if (fs::exists(file)) write_spec(file, spec);
                    }
                } catch (const std::exception& e) {
                    say::emit(log, std::string("    ⚠ 自动归类失败（文件留在原处）：") + e.what());
                }
            }
            result.push_back(std::move(spec));
        } catch (const interrupt::Interrupted&) {
            throw;  // Ctrl-C ends the whole scan
        } catch (...) {
            say::emit(log, failure_line(video, std::current_exception()));
        }
    }
    return result;
}

}  // namespace plinvar::library
