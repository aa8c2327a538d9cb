// Peak memory of the service clients for a 31 MiB answer of "[{},{},...]"
// (aim: the growth stays within about twice the 32 MiB answer cap). Each road
// runs in a child process, so its peak resident size is its own; the figure
// is the growth over the child's size before the call.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "services/ark.hpp"
#include "services/audio.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;

namespace {

// On Linux ru_maxrss is in KiB and is a high-water mark: memory freed before the reading still
// counts.
long maxrss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Outcome {
    // Stays -1 when the pipe cannot be made or the child ends without sending its line.
    long grown_kib = -1;
    std::string what;
};

// Forks, runs the call in the child and gets back "growth, newline, text" through a pipe. The
// child leaves by _exit, so it never unwinds into main's temporary directory and server, which
// belong to the parent.
Outcome in_child(const std::function<void()>& call) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // Pending output would otherwise be copied into the child, where a flush could print it again.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Taken after the fork, so answer strings already resident in the child are not counted as
        // growth.
        const long base = maxrss_kib();
        std::string what = "answer taken";
        try {
            call();
        } catch (const std::exception& e) {
            // A refused answer is a result too: its message is shown beside the growth.
            what = text::left(e.what(), 48);
        }
        const std::string line = std::to_string(maxrss_kib() - base) + "\n" + what;
        [[maybe_unused]] const auto n = ::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Ends when the child exits, because the parent has already closed its own write end;
    // otherwise read would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o;
    // Only the first newline separates the fields; an error message may hold more.
    const auto nl = got.find('\n');
    if (nl == std::string::npos) return o;
    o.grown_kib = std::stol(got.substr(0, nl));
    o.what = got.substr(nl + 1);
    return o;
}

}  // namespace

int main() {
    testing::TempDir tmp{"bench-answer-memory"};
    testing::ScopedEnv env;
    env.clear_services();
    env.set("ZORV_WORK_DIR", tmp.path().string());

    // "[{},{},...,{}]" of 31 MiB.
    const size_t size = 31u << 20;
    std::string list = "[";
    // The loop stops at 32505853 bytes, and the closing three make exactly 32505856, or 31 MiB:
    // 10835285 empty objects.
    list.reserve(size);
    while (list.size() + 4 < size) list += "{},";
    list += "{}]";
    // The list has no quotes or backslashes, so it can sit inside a JSON string unescaped.
    const std::string completion =
        R"({"choices":[{"message":{"role":"assistant","content":")" + list + R"("}}],"usage":{}})";

    testing::StandinServer srv;
    // The handler reads this pointer in the parent at each request, so it must be set before the
    // child starts.
    const std::string* body = &list;
    srv.set_handler([&](const testing::Recorded&) { return testing::text_reply(*body, 200, "application/json"); });
    env.set("ELEVENLABS_BASE_URL", srv.url());
    env.set("VOLC_TTS_BASE_URL", srv.url());
    const std::filesystem::path speech = tmp / "speech.mp3";
    files::write_atomic(speech, std::string(4096, 'a'));

    struct Road {
        const char* name;
        const std::string* answer;
        std::function<void()> call;
    };
    const json::Value ask = json::Value::array({ark::user("hi")});
    // The setenv calls run in the child and vanish with it, so no road sees another's settings.
    const std::vector<Road> roads = {
        {"JSON parse without bounds (the old reader)", &list, [&] { (void)json::parse(list); }},
        {"chat: answer body", &list,
         [&] {
             ark::ArkClient c("sk-bench", srv.url(), 60, 1);
             (void)c.chat(ask);
         }},
        {"chat: reply content", &completion,
         [&] {
             ark::ArkClient c("sk-bench", srv.url(), 60, 1);
             (void)c.chat_json(ask);
         }},
        {"speech v1 answer", &list,
         [&] {
             ::setenv("VOLC_TTS_APPID", "app", 1);
             ::setenv("VOLC_TTS_TOKEN", "tok", 1);
             ::setenv("VOLC_TTS_VOICE", "BV001_streaming", 1);
             (void)audio::volc_tts("你好", tmp / "cache");
         }},
        {"transcription (ElevenLabs)", &list,
         [&] {
             ::setenv("ELEVENLABS_API_KEY", "xi-bench", 1);
             (void)audio::transcribe(speech);
         }},
        {"transcription (hosted)", &list,
         [&] {
             ::setenv("ZORV_CLIENT_MODE", "1", 1);
             ::setenv("ZORV_HOSTED_BASE_URL", srv.url().c_str(), 1);
             ::setenv("ZORV_HOSTED_TOKEN", "hk-bench", 1);
             (void)audio::hk_transcribe(speech);
         }},
    };
    std::printf("answer: %.1f MiB of [{},{},...]; answer cap %zu MiB\n", static_cast<double>(list.size()) / 1048576.0,
                static_cast<size_t>(32));
    for (const auto& r : roads) {
        body = r.answer;
        const Outcome o = in_child(r.call);
        // Growth of 65536 KiB prints as 64.0 MiB and 2.1x. The divisor is the bare list for every
        // road, including the slightly longer completion.
        std::printf("  %-44s peak growth %8.1f MiB (%.1fx the answer)  %s\n", r.name,
                    static_cast<double>(o.grown_kib) / 1024.0,
                    static_cast<double>(o.grown_kib) * 1024.0 / static_cast<double>(list.size()), o.what.c_str());
    }
    return 0;
}
