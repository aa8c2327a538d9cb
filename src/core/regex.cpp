#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/carry.hpp"
#include "core/text.hpp"

namespace plinvar::regex {

namespace {

// The system's white-space set, as class items, and its complement. PCRE2's
// own \s misses U+001C-001F and U+0085.
constexpr std::string_view kSpaceItems =
    R"(\x{09}-\x{0D}\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kNonSpaceItems =
    R"(\x{00}-\x{08}\x{0E}-\x{1B}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027})"
    R"(\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

// Rewrites a pattern for PCRE2: \s and \S become explicit classes, \Z means
// the very end, and {,n} means {0,n}. `origin` maps each output byte back to
// its pattern offset so compile errors point at what the caller wrote.
struct Rewriter {
    std::string_view in;
    bool verbose;
    std::string out;
    std::vector<size_t> origin;

    void emit(std::string_view s, size_t from) {
        out += s;
        origin.insert(origin.end(), s.size(), from);
    }
    void copy(size_t i, size_t n) {
        for (size_t k = 0; k < n && i + k < in.size(); ++k) emit(in.substr(i + k, 1), i + k);
    }
    // Copies a \Q..\E literal run starting at the backslash; returns the index after it.
    size_t copy_quoted(size_t i) {
        const size_t e = in.find("\\E", i + 2);
        const size_t stop = e == std::string_view::npos ? in.size() : e + 2;
        copy(i, stop - i);
        return stop;
    }

    void run() {
        size_t i = 0;
        // Leading (*VERB) settings must stay first; the budget's callout follows them.
        while (in.substr(i, 2) == "(*") {
            const size_t e = in.find(')', i);
            if (e == std::string_view::npos) break;
            copy(i, e + 1 - i);
            i = e + 1;
        }
        emit("(?C1)", i);
        while (i < in.size()) {
            const char c = in[i];
            if (c == '\\' && i + 1 < in.size()) {
                const char n = in[i + 1];
                if (n == 'Q') {
                    i = copy_quoted(i);
                } else if (n == 's' || n == 'S') {
                    emit(n == 's' ? "[" : "[^", i);
                    emit(kSpaceItems, i);
                    emit("]", i);
                    i += 2;
                } else if (n == 'Z') {
                    emit("\\z", i);
                    i += 2;
                } else {
                    copy(i, 2);
                    i += 2;
                }
            } else if (c == '[') {
                i = copy_class(i);
            } else if (c == '(' && in.substr(i, 3) == "(?#") {
                const size_t e = in.find(')', i);
                const size_t stop = e == std::string_view::npos ? in.size() : e + 1;
                copy(i, stop - i);
                i = stop;
            } else if (c == '#' && verbose) {
                const size_t e = in.find('\n', i);
                const size_t stop = e == std::string_view::npos ? in.size() : e + 1;
                copy(i, stop - i);
                i = stop;
            } else if (c == '{' && i + 2 < in.size() && in[i + 1] == ',' &&
                       std::isdigit(static_cast<unsigned char>(in[i + 2]))) {
                size_t k = i + 2;
                while (k < in.size() && std::isdigit(static_cast<unsigned char>(in[k]))) ++k;
                if (k < in.size() && in[k] == '}') {
                    emit("{0", i);
                    ++i;
                } else {
                    copy(i, 1);
                    ++i;
                }
            } else {
                copy(i, 1);
                ++i;
            }
        }
    }

    // Copies a character class starting at '[' and returns the index after its ']'.
    size_t copy_class(size_t i) {
        copy(i, 1);
        ++i;
        if (i < in.size() && in[i] == '^') copy(i++, 1);
        if (i < in.size() && in[i] == ']') copy(i++, 1);  // a leading ']' is literal
        while (i < in.size()) {
            const char c = in[i];
            if (c == ']') {
                copy(i, 1);
                return i + 1;
            }
            if (c == '\\' && i + 1 < in.size()) {
                const char n = in[i + 1];
                if (n == 'Q') {
                    i = copy_quoted(i);
                    continue;
                }
                if (n == 's' || n == 'S') {
                    emit(n == 's' ? kSpaceItems : kNonSpaceItems, i);
                    i += 2;
                    // A hyphen after a class escape is literal, not a range.
                    if (i + 1 < in.size() && in[i] == '-' && in[i + 1] != ']') {
                        emit("\\-", i);
                        ++i;
                    }
                    continue;
                }
                copy(i, 2);
                i += 2;
                continue;
            }
            if (c == '[' && i + 1 < in.size() && (in[i + 1] == ':' || in[i + 1] == '.' || in[i + 1] == '=')) {
                const char kind = in[i + 1];
                const size_t e = in.find(std::string{kind, ']'}, i + 2);
                if (e != std::string_view::npos) {
                    copy(i, e + 2 - i);
                    i = e + 2;
                    continue;
                }
            }
            copy(i, 1);
            ++i;
        }
        return i;
    }
};

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

// Per-match limits: backtracking steps per start position, nesting depth and
// heap of the interpreter. The time budget bounds the sum over all starts.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 200'000;
constexpr uint32_t kHeapLimitKiB = 128 * 1024;

// This thread's budget; it travels with the threads it starts.
double& t_budget_seconds() { return carry::current().regex_budget; }

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The work budget of one call, in CPU time of the calling thread (so a busy
// machine does not fail ordinary scans): the thread's budget plus half a
// second per MiB of subject. A callout at the start of the pattern runs once
// for every start position tried; every 64th tick looks at the clock.
struct Budget {
    double limit;
    double start = thread_cpu_seconds();
    unsigned long calls = 0;
    bool expired = false;
    explicit Budget(size_t subject_size)
        : limit(std::clamp(t_budget_seconds(), 0.0, 1e6) + 0.5 * static_cast<double>(subject_size) / (1 << 20)) {}
    bool tick() {
        if (!expired && (++calls & 63) == 0 && thread_cpu_seconds() - start > limit) expired = true;
        return expired;
    }
};

int on_callout(pcre2_callout_block*, void* data) {
    return static_cast<Budget*>(data)->tick() ? PCRE2_ERROR_CALLOUT : 0;
}

// Per-thread JIT stack, larger than the 32 KiB default so long subjects with
// repeated groups stay on the fast path. Memory is only reserved until used.
struct JitStack {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    JitStack() {
        if (stack && ctx) pcre2_jit_stack_assign(ctx, nullptr, stack);
        if (ctx) {
            pcre2_set_match_limit(ctx, kMatchLimit);
            pcre2_set_depth_limit(ctx, kDepthLimit);
            pcre2_set_heap_limit(ctx, kHeapLimitKiB);
        }
    }
    ~JitStack() {
        pcre2_match_context_free(ctx);
        pcre2_jit_stack_free(stack);
    }
};

pcre2_match_context* thread_match_context() {
    thread_local JitStack js;
    if (!js.ctx) throw RegexError("正则匹配内存不足");
    return js.ctx;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

std::string Match::named(std::string_view name) const {
    for (const auto& [n, idx] : names)
        if (n == name) return has(idx) ? groups[idx].text : std::string();
    return {};
}

struct Regex::Impl {
    pcre2_code* code = nullptr;
    std::string source;  // the caller's pattern, for error texts
    bool jit = false;
    uint32_t group_count = 0;
    std::vector<std::pair<std::string, size_t>> names;

    ~Impl() { pcre2_code_free(code); }

    MatchData new_data() const {
        MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!md) throw RegexError("正则匹配内存不足");
        return md;
    }

    // One match attempt under the call's budget; false on no match. Subjects
    // are checked for valid UTF-8 by the caller.
    bool exec(std::string_view subject, size_t pos, uint32_t options, pcre2_match_data* md, Budget& budget) const {
        if (budget.tick()) over_budget("时间");
        options |= PCRE2_NO_UTF_CHECK;
        pcre2_match_context* ctx = thread_match_context();
        pcre2_set_callout(ctx, on_callout, &budget);
        auto run = [&](uint32_t opts) {
            return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, opts, md, ctx);
        };
        int rc = run(jit ? options : options | PCRE2_NO_JIT);
        // The JIT's fixed stack can run out on long subjects; the interpreter
        // uses the heap, within its own limit.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(options | PCRE2_NO_JIT);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc == PCRE2_ERROR_CALLOUT && budget.expired) over_budget("时间");
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            over_budget(error_text(rc));
        }
        if (rc < 0) throw RegexError("正则匹配失败：" + error_text(rc));
        return true;
    }

    [[noreturn]] void over_budget(const std::string& what) const {
        throw RegexBudgetError("正则匹配超出计算预算（" + what + "），已放弃：" + source);
    }

    Match build(std::string_view subject, pcre2_match_data* md) const {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const uint32_t pairs = pcre2_get_ovector_count(md);
        Match m;
        m.groups.resize(group_count + 1);
        for (uint32_t g = 0; g <= group_count && g < pairs; ++g) {
            if (ov[2 * g] == PCRE2_UNSET) continue;
            auto& grp = m.groups[g];
            grp.matched = true;
            grp.start = ov[2 * g];
            grp.end = ov[2 * g + 1];
            // \K can put the start after the end; treat such a match as empty.
            if (grp.end < grp.start) grp.end = grp.start;
            grp.text.assign(subject.substr(grp.start, grp.end - grp.start));
        }
        m.names = names;
        return m;
    }

    // Calls fn for each successive match in the usual find-all order: after an
    // empty match the next one may not be empty at the same place, so the scan
    // moves on by one code point. Stops after `limit` matches (0 = no limit).
    template <class Fn>
    void each(std::string_view subject, size_t limit, Fn fn) const {
        MatchData md = new_data();
        Budget budget(subject.size());  // one for the whole scan, however many matches it finds
        size_t pos = 0, found = 0;
        uint32_t opts = 0;
        while (pos <= subject.size() && (limit == 0 || found < limit)) {
            if (!exec(subject, pos, opts, md.get(), budget)) break;
            Match m = build(subject, md.get());
            ++found;
            const size_t end = m.end();
            opts = (end == m.start()) ? PCRE2_NOTEMPTY_ATSTART : 0;
            pos = end;
            fn(std::move(m));
        }
    }
};

WorkBudget::WorkBudget(double seconds) : saved_(t_budget_seconds()) { t_budget_seconds() = seconds; }
WorkBudget::~WorkBudget() { t_budget_seconds() = saved_; }

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
    impl_->source = std::string(pattern);
    if (!text::is_valid_utf8(pattern)) throw RegexError("正则表达式不是有效的 UTF-8：" + std::string(pattern));
    Rewriter rw{pattern, (flags & VERBOSE) != 0, {}, {}};
    rw.run();

    // ALT_CIRCUMFLEX: in multi-line mode '^' also matches after a final newline.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
    if (flags & ICASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    if (flags & VERBOSE) options |= PCRE2_EXTENDED;

    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    impl_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rw.out.data()), rw.out.size(), options, &err, &err_off, ctx);
    pcre2_compile_context_free(ctx);
    if (!impl_->code) {
        const size_t at = err_off < rw.origin.size() ? rw.origin[err_off] : pattern.size();
        throw RegexError("正则表达式无效（位置 " + std::to_string(at) + "）：" + error_text(err) + "：" +
                         std::string(pattern));
    }
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;

    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->group_count);
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < name_count; ++k) {
        PCRE2_SPTR e = table + static_cast<size_t>(k) * entry_size;
        const size_t idx = (static_cast<size_t>(e[0]) << 8) | e[1];
        impl_->names.emplace_back(reinterpret_cast<const char*>(e + 2), idx);
    }
}

Regex::~Regex() = default;

namespace {

// Invalid UTF-8 is matched as its lossy decoding; offsets then refer to that text.
std::string_view checked(std::string_view subject, std::string& buf) {
    if (text::is_valid_utf8(subject)) return subject;
    buf = text::decode_lossy(subject);
    return buf;
}

}  // namespace

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    if (pos > s.size()) return std::nullopt;
    // The matcher must start on a character; an offset inside one moves on to the next.
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    MatchData md = impl_->new_data();
    Budget budget(s.size());
    if (!impl_->exec(s, pos, 0, md.get(), budget)) return std::nullopt;
    return impl_->build(s, md.get());
}

std::optional<Match> Regex::match(std::string_view subject) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    MatchData md = impl_->new_data();
    Budget budget(s.size());
    if (!impl_->exec(s, 0, PCRE2_ANCHORED, md.get(), budget)) return std::nullopt;
    return impl_->build(s, md.get());
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    MatchData md = impl_->new_data();
    Budget budget(s.size());
    if (!impl_->exec(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.get(), budget)) return std::nullopt;
    return impl_->build(s, md.get());
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    std::vector<Match> out;
    impl_->each(s, 0, [&](Match m) { out.push_back(std::move(m)); });
    return out;
}

namespace {

// A parsed replacement template: literal pieces and group references.
struct Template {
    struct Piece {
        std::string literal;
        long group = -1;  // >= 0: insert this group
    };
    std::vector<Piece> pieces;

    void lit(std::string_view s) {
        if (pieces.empty() || pieces.back().group >= 0) pieces.push_back({});
        pieces.back().literal += s;
    }
    void ref(long g) { pieces.push_back({{}, g}); }

    std::string expand(const Match& m) const {
        std::string out;
        for (const auto& p : pieces) {
            if (p.group < 0)
                out += p.literal;
            else if (m.has(static_cast<size_t>(p.group)))
                out += m.groups[static_cast<size_t>(p.group)].text;
        }
        return out;
    }
};

Template parse_template(std::string_view repl, uint32_t group_count,
                        const std::vector<std::pair<std::string, size_t>>& names) {
    Template t;
    auto bad = [&](const std::string& why) { throw RegexError("替换模板无效：" + why + "：" + std::string(repl)); };
    auto check_group = [&](long g) {
        if (g < 0 || g > static_cast<long>(group_count)) bad("没有第 " + std::to_string(g) + " 组");
        t.ref(g);
    };
    size_t i = 0;
    while (i < repl.size()) {
        const size_t bs = repl.find('\\', i);
        if (bs == std::string_view::npos) {
            t.lit(repl.substr(i));
            break;
        }
        t.lit(repl.substr(i, bs - i));
        if (bs + 1 >= repl.size()) bad("末尾是单独的反斜杠");
        const char c = repl[bs + 1];
        i = bs + 2;
        if (c == 'g') {
            const size_t close = repl.find('>', i);
            if (i >= repl.size() || repl[i] != '<' || close == std::string_view::npos) bad("\\g 后缺少 <名称>");
            const std::string_view name = repl.substr(i + 1, close - i - 1);
            i = close + 1;
            if (!name.empty() && std::all_of(name.begin(), name.end(),
                                             [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
                check_group(name.size() > 6 ? -1 : std::stol(std::string(name)));
                continue;
            }
            bool found = false;
            for (const auto& [n, idx] : names)
                if (n == name) {
                    t.ref(static_cast<long>(idx));
                    found = true;
                }
            if (!found) bad("未知的组名 " + std::string(name));
        } else if (c == '0') {
            // Octal escape: \0 plus up to two more octal digits.
            int v = 0;
            for (int k = 0; k < 2 && i < repl.size() && repl[i] >= '0' && repl[i] <= '7'; ++k, ++i)
                v = v * 8 + (repl[i] - '0');
            t.lit(std::string(1, static_cast<char>(v)));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            auto octal = [&](size_t k) { return k < repl.size() && repl[k] >= '0' && repl[k] <= '7'; };
            // Three octal digits are a character code (\101 is "A"), not group 10 then "1".
            if (c <= '7' && octal(i) && octal(i + 1)) {
                const int v = (c - '0') * 64 + (repl[i] - '0') * 8 + (repl[i + 1] - '0');
                if (v > 0377) bad("八进制转义超出范围");
                t.lit(text::encode(static_cast<char32_t>(v)));
                i += 2;
                continue;
            }
            long g = c - '0';
            if (i < repl.size() && std::isdigit(static_cast<unsigned char>(repl[i]))) g = g * 10 + (repl[i++] - '0');
            check_group(g);
        } else {
            switch (c) {
                case '\\':
                    t.lit("\\");
                    break;
                case 'n':
                    t.lit("\n");
                    break;
                case 't':
                    t.lit("\t");
                    break;
                case 'r':
                    t.lit("\r");
                    break;
                case 'f':
                    t.lit("\f");
                    break;
                case 'v':
                    t.lit("\v");
                    break;
                case 'a':
                    t.lit("\a");
                    break;
                case 'b':
                    t.lit("\b");
                    break;
                default:
                    if (std::isalpha(static_cast<unsigned char>(c))) bad(std::string("未知转义 \\") + c);
                    t.lit(repl.substr(bs, 2));  // other escapes stay as written
            }
        }
    }
    return t;
}

}  // namespace

std::string Regex::sub(std::string_view subject, std::string_view repl, size_t count) const {
    const Template t = parse_template(repl, impl_->group_count, impl_->names);
    return sub_fn(
        subject, [&](const Match& m) { return t.expand(m); }, count);
}

std::string Regex::sub_fn(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                          size_t count) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    std::string out;
    size_t last = 0;
    impl_->each(s, count, [&](Match m) {
        out.append(s.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
    });
    out.append(s.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject, size_t maxsplit) const {
    std::string buf;
    const std::string_view s = checked(subject, buf);
    std::vector<std::string> out;
    size_t last = 0;
    impl_->each(s, maxsplit, [&](Match m) {
        out.emplace_back(s.substr(last, m.start() - last));
        for (size_t g = 1; g < m.groups.size(); ++g) out.push_back(m.groups[g].text);
        last = m.end();
    });
    out.emplace_back(s.substr(last));
    return out;
}

std::string escape(std::string_view literal) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace plinvar::regex
