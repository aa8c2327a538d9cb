// The doctor command: media tools, provider and key, the two text models and,
// on request, the vision model with a real picture.
#include <chrono>
#include <cstdio>

#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace plinvar::cli {

namespace {

using console::print;

// Wraps text in single quotes for debug_form. A quote or backslash inside gets a backslash before
// it, so it's comes out as 'it\'s', and a newline is written as the two characters \n so that it
// cannot break the console line.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // The backslash goes out first and the character itself follows at the end of the loop
        // body; a newline leaves by continue because its replacement is already whole.
        if (c == '\\' || c == '\'') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "'";
}

// The steady clock is unaffected when the system time is changed during a call, so the figure
// cannot turn negative.
std::string seconds_since(std::chrono::steady_clock::time_point t0) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return num::fixed(s, 1) + "s";
}

// Both text models get this same question, so checks ③ and ④ differ only in the model name. The
// answer is printed but not compared with the requested one: a check passes when chat_json returns
// without throwing.
json::Value text_check() {
    return json::Value::array({ark::system("只输出 JSON。"), ark::user(std::string("返回 {\"ok\":true}"))});
}

}  // namespace

// Recurses through arrays and objects and joins the parts with ", ". For example
// {"ok":[true,null]} becomes {'ok': [True, None]}.
std::string debug_form(const json::Value& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // Floats must be tested before is_number, which is true for them as well; the next branch is
    // then left with whole numbers.
    if (v.is_number_float()) return num::repr(v.get<double>());
    if (v.is_number()) return json::to_line(v);
    if (v.is_string()) return quote(v.get<std::string>());
    std::vector<std::string> items;
    if (v.is_array()) {
        for (const auto& x : v) items.push_back(debug_form(x));
        return "[" + text::join(items, ", ") + "]";
    }
    // Whatever is neither a scalar nor an array is walked as an object; one without entries gives
    // {}.
    for (const auto& [k, x] : v.items()) items.push_back(quote(k) + ": " + debug_form(x));
    return "{" + text::join(items, ", ") + "}";
}

// Runs the checks in order and notes failures in ok, so one run can report several. Two cases end
// it early with 1: no provider at all, and a video that yields no frame.
int cmd_doctor(const Args& args) {
    // Comes before everything else so that variables set in the file are in the environment when
    // the provider is chosen.
    _load_env(args.text("env"));
    bool ok = true;

    print("① ffmpeg / ffprobe");
    try {
        ffmpeg::check_tools();
        print("   ✓ " + ffmpeg::FFMPEG());
    } catch (const ffmpeg::FfmpegError& e) {
        print(std::string("   ✗ ") + e.what());
        ok = false;
    }

    const std::string resolved = provider::resolve_provider(args.opt("provider"));
    print("② provider = " + resolved);
    // This return must stay ahead of make_client: the client is dereferenced below without a test
    // for null.
    if (resolved == "none") {
        print("   ✗ 既没有 ARK_API_KEY 也没有 RELAY_API_KEY。");
        print("     本机验证 → 填 ARK_API_KEY");
        print("     发给客户 → 填 RELAY_API_KEY + RELAY_BASE_URL");
        return 1;
    }
    const provider::Choice choice = provider::make_client(resolved);
    const std::string name = choice.provider;
    // Only a reference: the client belongs to choice, which has to stay in scope until the usage
    // is read at the end.
    ark::ArkClient& client = *choice.client;
    // Only the key's length: the key itself never reaches the console.
    print("   ✓ 已配置（" + std::to_string(text::length(client.api_key)) +
          " 位）  base=" + http::redact_url(client.base_url));
    print("   " + provider::to_string(choice.caps));
    if (!choice.caps.vision) print("   ⚠ " + choice.caps.note);

    const std::string pro = provider::model_for(name, "pro");
    const std::string lite = provider::model_for(name, "lite");

    print("③ 文字模型 " + pro);
    try {
        const auto t0 = std::chrono::steady_clock::now();
        const json::Value answer = client.chat_json(text_check(), pro, 0.2, 64);
        print("   ✓ " + debug_form(answer) + "  " + seconds_since(t0));
    } catch (const std::exception& e) {
        print(std::string("   ✗ ") + e.what());
        print("     常见原因：模型 ID 不对。方舟要 foundation model id 或 ep-xxxxxxxx，");
        print("     在 .env 里用 ARK_MODEL_PRO 覆盖。");
        ok = false;
    }

    print("④ 便宜模型 " + lite);
    try {
        const auto t0 = std::chrono::steady_clock::now();
        const json::Value answer = client.chat_json(text_check(), lite, 0.2, 64);
        print("   ✓ " + debug_form(answer) + "  " + seconds_since(t0));
    } catch (const std::exception& e) {
        // A failure here leaves ok alone, since the batch can do the coarse pass with the Pro
        // model instead. The exit status can therefore be 0 with a ✗ at ④.
        print(std::string("   ✗ ") + e.what() + "（粗筛会退化成直接用 Pro 模型，更贵但能跑）");
    }

    print("⑤ 多模态（看图）—— 这是整个项目的地基");
    const std::string image = args.text("image");
    // Capability is tested before the picture, so a provider without vision fails the run even
    // when no image was given. With vision but no image the check is skipped and ok keeps its
    // value.
    if (!choice.caps.vision) {
        print("   ✗ provider=" + name + " 不支持。" + choice.caps.note);
        ok = false;
    } else if (image.empty()) {
        print("   – 跳过：加 --image <一张图或一个视频> 才测");
    } else {
        fs::path picture = image;
        // A video suffix means a frame has to be cut out first; a file with another suffix is sent
        // as the picture itself.
        if (ffmpeg::VIDEO_EXT.count(ffmpeg::suffix_of(image))) {
            const fs::path work = args.text("work");
            // A frame left by an earlier run would be sent instead of this video's.
            std::error_code ec;
            // The name belongs to the prefix "doctor" passed to extract_frames, so change both
            // together. With an error code, a file that is not there does not throw.
            fs::remove(work / "doctor_00.jpg", ec);
            const auto frames = ffmpeg::extract_frames(image, {1.0}, work, "doctor", 512);
            if (frames.empty()) {
                print("   ✗ 抽帧失败");
                return 1;
            }
            picture = frames.front();
        }
        try {
            const auto t0 = std::chrono::steady_clock::now();
            // Built inside the try, so an exception while the picture is being prepared also
            // counts as a failed check and the usage line is still printed.
            const json::Value messages = json::Value::array(
                {ark::system("你是广告剪辑师。只输出 JSON，不要解释。"),
                 ark::user(json::Value::array(
                     {ark::text_part("返回 {\"shot_size\":\"\",\"has_face\":false,\"has_product\":false,"
                                     "\"caption\":\"20字以内中文描述\"}"),
                      ark::image_part(picture, "high")}))});
            const json::Value answer = client.chat_json(messages, pro, 0.2, 300);
            print("   ✓ " + json::to_line(answer) + "  " + seconds_since(t0));
        } catch (const std::exception& e) {
            print(std::string("   ✗ ") + e.what());
            ok = false;
        }
    }

    // Read after the last call, so the totals take in the vision check too.
    const ark::Usage u = client.usage();
    print("");
    print("用量：{'prompt_tokens': " + std::to_string(u.prompt_tokens) + ", 'completion_tokens': " +
          std::to_string(u.completion_tokens) + ", 'calls': " + std::to_string(u.calls) + "}");
    print(std::string("结论：") + (ok ? "✓ 可以跑真实用例了" : "✗ 上面标 ✗ 的先修"));
    return ok ? 0 : 1;
}

}  // namespace plinvar::cli
