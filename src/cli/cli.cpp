// The command line's entry: the subcommand table, the parser with its help
// and usage texts, and the dispatch with Ctrl-C and error handling.
#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "app/job.hpp"
#include "app/launcher.hpp"
#include "core/console.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/market.hpp"
#include "model/models_aspects.hpp"

namespace plinvar::cli {

// ---- parsed options ----

std::string Argument::dest() const {
    // Leading dashes must go before the inner ones are replaced: --src-lang becomes src_lang,
    // while the other order would leave __src_lang. The result is the key under which Reader
    // stores the value and commands look it up.
    std::string d = name;
    while (!d.empty() && d.front() == '-') d.erase(d.begin());
    std::replace(d.begin(), d.end(), '-', '_');
    return d;
}

namespace {

// Returns a reference without inserting anything. An absent key yields one shared empty Value, so
// the typed getters below need no separate check for a missing key.
const Value& lookup(const Args& a, const std::string& dest) {
    static const Value none;
    auto it = a.values.find(dest);
    return it == a.values.end() ? none : it->second;
}

}  // namespace

// An absent value and an explicitly empty one both come back as an empty string. Use opt() where
// the two must differ.
std::string Args::text(const std::string& dest) const { return opt(dest).value_or(""); }

// Integers are turned into decimal text, so --port can be read either way. A flag or an empty
// Value gives nullopt.
std::optional<std::string> Args::opt(const std::string& dest) const {
    const Value& v = lookup(*this, dest);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    return std::nullopt;
}

// Only a value stored as an integer counts. Text made of digits is not converted and gives 0, the
// same answer as an absent key.
long long Args::integer(const std::string& dest) const {
    const Value& v = lookup(*this, dest);
    if (auto* n = std::get_if<long long>(&v)) return *n;
    return 0;
}

bool Args::flag(const std::string& dest) const {
    const Value& v = lookup(*this, dest);
    auto* b = std::get_if<bool>(&v);
    return b && *b;
}

// True for defaults too, because Reader seeds the map with them: has("work") holds even when
// --work was not typed. It tells whether the user chose something only for arguments without a
// default, such as --image and --provider.
bool Args::has(const std::string& dest) const { return !std::holds_alternative<std::monostate>(lookup(*this, dest)); }

// ---- the subcommand table ----

namespace {

// key picks the name out of each row. emplace_back builds the string explicitly, which a
// string_view result needs since it does not convert to std::string by itself.
template <class Table, class Key>
std::vector<std::string> names_of(const Table& table, Key key) {
    std::vector<std::string> out;
    for (const auto& row : table) out.emplace_back(key(row));
    return out;
}

// The key for tables whose rows are themselves the names.
std::string_view same(std::string_view v) { return v; }

// Makers of the table's arguments, one per kind.
Argument positional(std::string name, std::string help = "") {
    // The empty default does not reach a command, since Reader::read refuses a command line that
    // leaves a positional unfilled.
    return Argument{std::move(name), Kind::positional, {}, {}, std::move(help)};
}

Argument text_option(std::string name, std::string def, std::string help = "") {
    // Defaults are stored as they stand and do not pass through take_value, so a wrong default in
    // the table would go unnoticed by the parser.
    return Argument{std::move(name), Kind::text, Value(std::move(def)), {}, std::move(help)};
}

Argument integer_option(std::string name, long long def, long long min, long long max) {
    // Both limits are inclusive and are applied to typed values only.
    return Argument{std::move(name), Kind::integer, Value(def), {}, "", min, max};
}

Argument one_of(std::string name, std::string def, std::vector<std::string> allowed) {
    return Argument{std::move(name), Kind::choice, Value(std::move(def)), std::move(allowed), ""};
}

Argument list_of(std::string name, std::string def, std::vector<std::string> allowed) {
    // The value stays one comma-separated string. The parser checks its parts, but the command has
    // to split it again.
    return Argument{std::move(name), Kind::choices, Value(std::move(def)), std::move(allowed), ""};
}

// The default file may be missing; one named on the command line must be there.
Argument env_option() {
    Argument a{"--env", Kind::text, Value(std::string(".env")), {}, ""};
    // Checked in take_value, which sees only typed values. The default .env is seeded by Reader's
    // constructor and so skips the check.
    a.must_exist = true;
    return a;
}

Argument flag_option(std::string name, std::string help = "") {
    return Argument{std::move(name), Kind::flag, Value(false), {}, std::move(help)};
}

Argument provider_option(std::string help = "模型服务") {
    Argument a{"--provider", Kind::choice, {}, {"ark", "relay"}, std::move(help)};
    // There is no default value, only this text for the help, so has("provider") stays false until
    // the user names one and the command can tell that a choice is still to be made.
    a.default_text = "按 ZORV_PROVIDER 或已配置的密钥自动选";
    return a;
}

Argument with_help(Argument a, std::string help) {
    // Adds the help that one_of and list_of have no parameter for. Taking the argument by value
    // lets it wrap a maker's result directly.
    a.help = std::move(help);
    return a;
}

constexpr const char* FOOTAGE_HELP = "素材文件或文件夹";
constexpr const char* EDL_HELP = "EDL 文件（edl.json）";
constexpr const char* MAP_HELP = "source_map.json（镜头来自哪个文件）";

Subcommand probe_command() {
    return {"probe",
            "只跑确定性层，0 token",
            {positional("input", FOOTAGE_HELP), text_option("--work", "./_zorv")},
            cmd_probe};
}

Subcommand doctor_command() {
    return {"doctor",
            "验证 ffmpeg / API key / 模型 ID 是否可用",
            {provider_option(), env_option(), text_option("--work", "./_zorv"),
             Argument{"--image", Kind::text, {}, {}, "用一张图或一个视频实测多模态"}},
            cmd_doctor};
}

Subcommand templates_command() {
    return {"templates",
            "扫描模板库（参考片拆解，已扫过的不重扫）",
            {text_option("--dir", "./templates"), env_option(), provider_option(),
             flag_option("--no-script", "不做语音转文字（省 ElevenLabs 额度，只要结构时用）"),
             flag_option("--list", "只列已扫过的，不扫新的")},
            cmd_templates};
}

Subcommand dub_command() {
    const auto targets = names_of(DUB_TARGETS, same);
    std::vector<std::string> sources;
    for (const auto& [code, _] : DUB_SOURCES) sources.emplace_back(code);
    return {"dub",
            "换声：画面不动，把口播换成另一种语言",
            {positional("input", "原片"), with_help(one_of("--lang", "en", targets), "目标语言"),
             with_help(one_of("--src-lang", "zh", sources), "原片语言"), text_option("--work", "./work"),
             text_option("--out", "./output"), env_option(), provider_option(),
             flag_option("--script-only", "只出译文，不配音不合成"),
             flag_option("--no-music", "不保留原片音乐（成片只有旁白）")},
            cmd_dub};
}

Subcommand run_command() {
    const auto platforms = names_of(market::PLATFORM_CN_NAME, [](const market::PlatformName& p) { return p.key; });
    const auto aspects = names_of(models::ASPECTS, [](const models::AspectSize& a) { return a.name; });
    // The largest long long as the upper limit of --max-variants means no upper limit: help and
    // errors then say only "at least 1". Positionals are filled in table order, whatever options
    // stand between them.
    return {"run",
            "跑完整管线",
            {positional("input", FOOTAGE_HELP), text_option("--project", "demo"), text_option("--work", "./_zorv"),
             env_option(), one_of("--platform", "tiktok", platforms),
             one_of("--market", "US", names_of(market::MARKETS, same)),
             list_of("--langs", "en", names_of(market::LANGUAGES, same)), list_of("--aspects", "9:16", aspects),
             integer_option("--max-variants", 6, 1, std::numeric_limits<long long>::max()),
             provider_option("ark=直连火山方舟（本机验证）｜relay=走 Dallowby 中转站（发给客户）"),
             flag_option("--quick", "试剪模式：绕过结构检查，先出一条看剪辑效果（不保证能投）"),
             flag_option("--no-model", "不调模型，走保守剪法"), flag_option("--no-render", "只出 EDL 不渲染")},
            cmd_run};
}

Subcommand ui_command() {
    // Port 0 is refused, so the system cannot be asked to pick a free port through this option.
    return {"ui",
            "启动本地服务 + 打开界面",
            {text_option("--work", ".", "工作区根目录（下面是 input_assets/ templates/ output/ work/）"),
             integer_option("--port", 8777, 1, 65535), env_option(), flag_option("--no-browser", "不自动打开浏览器")},
            cmd_ui};
}

Subcommand review_command() {
    return {"review",
            "把 Shot Manifest 摊成人工核对表",
            {positional("manifest", "shot_manifest.json"), flag_option("--contact-sheet", "顺便出对照图")},
            cmd_review};
}

Subcommand export_command() {
    return {"export",
            "把 EDL 导成 Premiere/达芬奇能打开的时间线",
            {positional("edl", EDL_HELP), positional("source_map", MAP_HELP), text_option("--out", "./timeline")},
            cmd_export};
}

Subcommand validate_command() {
    return {"validate",
            "校验一份 EDL",
            {positional("edl", EDL_HELP), positional("manifest", "shot_manifest.json"),
             flag_option("--no-fix", "只检查，不自动修")},
            cmd_validate};
}

Subcommand render_command() {
    return {"render",
            "渲染一份 EDL",
            {positional("edl", EDL_HELP), positional("source_map", MAP_HELP), positional("out", "输出的 mp4 文件")},
            cmd_render};
}

}  // namespace

// The order here is the order in the help and in error messages. A new vector is built on each
// call, so main can replace handlers in its own copy.
std::vector<Subcommand> subcommands() {
    return {probe_command(), doctor_command(), templates_command(), dub_command(),      run_command(),
            ui_command(),    review_command(), export_command(),    validate_command(), render_command()};
}

// ---- usage and help texts ----

namespace {

constexpr const char* HELP_HELP = "显示这份帮助并退出";

std::string upper_ascii(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for negative char values, which
    // the bytes of non-ASCII text can be.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Choices show their allowed values in braces. Other kinds show the upper-cased key, so
// --max-variants gives MAX_VARIANTS.
std::string metavar(const Argument& a) {
    if (a.kind == Kind::choice) return "{" + text::join(a.choices, ",") + "}";
    if (a.kind == Kind::choices) return "{" + text::join(a.choices, ",") + "}[,...]";
    return upper_ascii(a.dest());
}

// The extreme values of long long stand for "no limit" on that side.
bool bounded_below(const Argument& a) { return a.min != std::numeric_limits<long long>::min(); }
bool bounded_above(const Argument& a) { return a.max != std::numeric_limits<long long>::max(); }

// The help text with the option's default and allowed values after it.
std::string option_help(const Argument& a) {
    // Notes are gathered first and joined in one pair of brackets. For --port, with no help of its
    // own, that gives "（默认 8777；1 到 65535）".
    std::vector<std::string> notes;
    // A help text that already mentions its default suppresses the generated note, so the default
    // is not stated twice.
    if (a.help.find("默认") == std::string::npos) {
        // default_text is meant for arguments with an empty default value; setting both would
        // print two default notes. A flag's false matches neither type below and adds no note.
        if (!a.default_text.empty()) notes.push_back("默认 " + a.default_text);
        if (auto* s = std::get_if<std::string>(&a.default_value)) notes.push_back("默认 " + *s);
        if (auto* n = std::get_if<long long>(&a.default_value)) notes.push_back("默认 " + std::to_string(*n));
    }
    if (a.kind == Kind::choice) notes.push_back("可选 " + text::join(a.choices, " / "));
    if (a.kind == Kind::choices) notes.push_back("可选 " + text::join(a.choices, " / ") + "，多个用逗号隔开");
    if (bounded_below(a) && bounded_above(a))
        notes.push_back(std::to_string(a.min) + " 到 " + std::to_string(a.max));
    else if (bounded_below(a))
        notes.push_back("至少 " + std::to_string(a.min));
    if (a.must_exist) notes.push_back("没有这个文件就跳过；明确指定的文件必须存在");
    if (notes.empty()) return a.help;
    return a.help + "（" + text::join(notes, "；") + "）";
}

std::string invocation(const Argument& a) {
    if (a.kind == Kind::positional) return a.name;
    if (a.kind == Kind::flag) return a.name;
    return a.name + " " + metavar(a);
}

std::string sub_names(const std::vector<Subcommand>& subs) {
    std::vector<std::string> names;
    for (const auto& s : subs) names.push_back(s.name);
    return "{" + text::join(names, ",") + "}";
}

std::string prog_usage(const std::vector<Subcommand>& subs) {
    return "用法：" + std::string(PROG) + " [-h] [--version] " + sub_names(subs) + " ...\n";
}

std::string sub_usage(const Subcommand& s) {
    std::string u = "用法：" + std::string(PROG) + " " + s.name + " [-h]";
    // Two passes put options before positionals while keeping table order within each group:
    // review gives "[-h] [--contact-sheet] manifest".
    for (const auto& a : s.args) {
        if (a.kind != Kind::positional) u += " [" + invocation(a) + "]";
    }
    for (const auto& a : s.args) {
        if (a.kind == Kind::positional) u += " " + a.name;
    }
    return u + "\n";
}

// "  name   help" with the help starting at column 24, or on the next line
// when the name is too long.
std::string help_row(const std::string& name, const std::string& help, int indent = 2) {
    std::string row(static_cast<size_t>(indent), ' ');
    row += name;
    if (help.empty()) return row + "\n";
    const size_t col = 24;
    // The name needs at least two spaces before the help. "  --work WORK" takes 13 columns and
    // fits; "  --max-variants MAX_VARIANTS" takes 29, so its help moves to the next line.
    if (text::length(row) + 2 <= col) return text::ljust(row, col) + help + "\n";
    return row + "\n" + std::string(col, ' ') + help + "\n";
}

std::string prog_help(const std::vector<Subcommand>& subs) {
    std::string h = prog_usage(subs) + "\n" + std::string(DESCRIPTION) + "\n\n子命令：\n";
    // The empty help makes help_row print the list of names alone, however long it is.
    h += help_row(sub_names(subs), "");
    for (const auto& s : subs) h += help_row(s.name, s.help, 4);
    h += "\n选项：\n" + help_row("-h, --help", HELP_HELP);
    h += help_row("--version", "显示版本号并退出");
    return h;
}

std::string sub_help(const Subcommand& s) {
    std::string h = sub_usage(s);
    bool any_pos = false;
    // Some subcommands, such as ui and doctor, have no positionals and must not show an empty
    // heading.
    for (const auto& a : s.args) any_pos = any_pos || a.kind == Kind::positional;
    if (any_pos) {
        h += "\n位置参数：\n";
        for (const auto& a : s.args) {
            if (a.kind == Kind::positional) h += help_row(a.name, a.help);
        }
    }
    h += "\n选项：\n" + help_row("-h, --help", HELP_HELP);
    for (const auto& a : s.args) {
        if (a.kind != Kind::positional) h += help_row(invocation(a), option_help(a));
    }
    return h;
}

bool looks_negative_number(const std::string& tok) {
    if (tok.size() < 2 || tok[0] != '-') return false;
    // A token like -5 counts as a value, so "--max-variants -5" gets the range message and not "a
    // value is needed". The final digit is required so that words such as -inf stay options even
    // if the float parser accepts them.
    return num::parse_float(tok).has_value() && std::isdigit(static_cast<unsigned char>(tok.back()));
}

// A lone "-" is an ordinary value. "--" does count as an option token here, so read() has to test
// for it first.
bool is_option_token(const std::string& tok) { return tok.size() > 1 && tok[0] == '-' && !looks_negative_number(tok); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A usage error: the usage text, then "<who>：错误：<msg>".
Parsed refused(const std::string& usage, const std::string& who, const std::string& msg) {
    // args stays unset, which is how main knows there is no command to run; it prints err and
    // returns this status.
    Parsed p;
    p.status = 2;
    p.err = usage + who + "：错误：" + msg + "\n";
    return p;
}

// Help wins wherever it stands (before a "--").
bool asks_help(const std::vector<std::string>& rest) {
    for (const auto& tok : rest) {
        if (tok == "--") break;
        // The scan knows nothing of options and their values, so "--out -h" shows the help too.
        if (tok == "-h" || tok == "--help") return true;
    }
    return false;
}

// Checks one value against its argument and stores it; the message when refused.
std::optional<std::string> take_value(const Argument& a, const std::string& raw, Args& args) {
    const std::string head = "参数 " + a.name + "：";
    if (a.kind == Kind::integer) {
        // The whole check works on the parsed number, but the messages quote the text as typed.
        const auto n = num::parse_int(raw);
        if (!n) return head + quoted(raw) + " 不是整数";
        if (*n < a.min || *n > a.max) {
            const std::string range = bounded_above(a) ? std::to_string(a.min) + " 到 " + std::to_string(a.max)
                                                       : "至少 " + std::to_string(a.min);
            return head + "不能取 " + quoted(raw) + "（" + range + "）";
        }
        // Stored as a number, not as text, because Args::integer does not convert.
        args.values[a.dest()] = *n;
        return std::nullopt;
    }
    if (a.kind == Kind::choice || a.kind == Kind::choices) {
        // A list is checked part by part as the command will split it: nothing trimmed.
        const auto parts = a.kind == Kind::choices ? text::split(raw, ",") : std::vector<std::string>{raw};
        // The first part that matches no choice is the one reported. With choices a and b, "a, b"
        // is refused because of " b" with its space, while a repeated "a,a" passes.
        for (const auto& part : parts) {
            if (std::find(a.choices.begin(), a.choices.end(), part) != a.choices.end()) continue;
            std::vector<std::string> q;
            for (const auto& c : a.choices) q.push_back(quoted(c));
            return head + "不能取 " + quoted(part) + "（可选 " + text::join(q, ", ") +
                   (a.kind == Kind::choices ? "；多个用逗号隔开" : "") + "）";
        }
    }
    if (a.must_exist) {
        std::error_code ec;
        // The error_code form does not throw; a path that cannot be examined is reported like a
        // missing one.
        if (!fs::exists(fs::path(raw), ec)) return head + "没有这个文件：" + quoted(raw);
    }
    args.values[a.dest()] = raw;
    return std::nullopt;
}

// The tokens after the subcommand, read into its arguments.
struct Reader {
    // Both references are borrowed: the subcommand and the token list must outlive the reader.
    const Subcommand& sub;
    const std::vector<std::string>& rest;
    Args args;
    // Points into sub.args, so that vector must not change while the reader is in use.
    std::vector<const Argument*> positionals;
    std::vector<std::string> extras;  // tokens no argument takes
    // Index of the next positional to fill. After the last token, a value below positionals.size()
    // means some are missing.
    size_t next_pos = 0;

    Reader(const Subcommand& s, const std::vector<std::string>& tokens) : sub(s), rest(tokens) {
        args.cmd = sub.name;
        args.func = sub.func;
        for (const auto& a : sub.args) {
            // Seeding comes before any token is read, so typed values simply overwrite the
            // defaults and each argument has an entry in the map.
            args.values[a.dest()] = a.default_value;
            if (a.kind == Kind::positional) positionals.push_back(&a);
        }
    }

    void positional(const std::string& tok) {
        // Positional values are stored unchecked, without take_value; a wrong path is for the
        // command to report. Surplus tokens are kept so that parse can name them all at once.
        if (next_pos < positionals.size())
            args.values[positionals[next_pos++]->dest()] = tok;
        else
            extras.push_back(tok);
    }

    // The option at rest[i] (and its value, which may move i on); the message when refused.
    std::optional<std::string> option(size_t& i) {
        const std::string& tok = rest[i];
        // Options by their whole name only ("--opt value" or "--opt=value").
        const size_t eq = tok.find('=');
        // Without "=" eq is npos and the whole token is the name. Only the first "=" splits, so a
        // value may contain more of them.
        const std::string name = tok.substr(0, eq);
        auto opt = std::find_if(sub.args.begin(), sub.args.end(),
                                [&](const Argument& a) { return a.kind != Kind::positional && a.name == name; });
        if (opt == sub.args.end()) {
            // The token after an unknown option is not skipped, as nothing says whether it is a
            // value. In "probe --foo bar", bar becomes the input and --foo is reported afterwards.
            extras.push_back(tok);
            return std::nullopt;
        }
        if (opt->kind == Kind::flag) {
            // Even "--quick=" with nothing after it is refused, since the test is for the sign and
            // not for the text.
            if (eq != std::string::npos) return "参数 " + opt->name + " 不带值：" + quoted(tok.substr(eq + 1));
            args.values[opt->dest()] = true;
            return std::nullopt;
        }
        std::string raw;
        if (eq != std::string::npos) {
            // This form takes anything, including an empty value or one that starts with a dash:
            // "--out=-x" works where "--out -x" is refused.
            raw = tok.substr(eq + 1);
        } else if (i + 1 < rest.size() && !is_option_token(rest[i + 1]) && rest[i + 1] != "--") {
            // Moves the caller's index too, so that read() does not take the value again as a
            // positional.
            raw = rest[++i];
        } else {
            return "参数 " + opt->name + " 后面要跟一个值";
        }
        // A repeated option overwrites the earlier value: the last one wins, though each one is
        // checked.
        return take_value(*opt, raw, args);
    }

    // Every token; the message when one is refused or a positional is missing.
    std::optional<std::string> read() {
        bool only_positionals = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            const std::string& tok = rest[i];
            // Only the first "--" is a separator. Later ones are taken as positionals, like any
            // other token after it.
            if (!only_positionals && tok == "--") {
                only_positionals = true;
                continue;
            }
            if (only_positionals || !is_option_token(tok)) {
                positional(tok);
                continue;
            }
            if (auto err = option(i)) return err;
        }
        if (next_pos < positionals.size()) {
            std::vector<std::string> missing;
            // next_pos counts the filled ones, so the names from there on are exactly those
            // without a value.
            for (size_t k = next_pos; k < positionals.size(); ++k) missing.push_back(positionals[k]->name);
            return "缺少参数：" + text::join(missing, ", ");
        }
        return std::nullopt;
    }
};

}  // namespace

// Exactly one of args, out and err is filled: a command to run, text the user asked for, or a
// usage error. Nothing is printed here; main does that.
Parsed parse(const std::vector<std::string>& argv, const std::vector<Subcommand>& subs) {
    Parsed p;
    const std::string prog(PROG);
    auto top_error = [&](const std::string& msg) { return refused(prog_usage(subs), prog, msg); };
    if (argv.empty()) return top_error("缺少子命令（可选 " + sub_names(subs) + "）");
    const std::string& first = argv[0];
    // These count as the program's own options only in first place. After a subcommand, -h gives
    // that subcommand's help and --version is an unknown argument.
    if (first == "-h" || first == "--help") {
        p.out = prog_help(subs);
        return p;
    }
    if (first == "--version") {
        p.out = prog + " " + version() + "\n";
        return p;
    }
    if (is_option_token(first)) return top_error("不认识的参数：" + first);
    auto sub = std::find_if(subs.begin(), subs.end(), [&](const Subcommand& s) { return s.name == first; });
    if (sub == subs.end()) {
        std::vector<std::string> names;
        for (const auto& s : subs) names.push_back(quoted(s.name));
        return top_error("没有子命令 " + quoted(first) + "（可选 " + text::join(names, ", ") + "）");
    }

    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    // Tested before the arguments are read, so help is shown even when positionals are missing or
    // values are wrong.
    if (asks_help(rest)) {
        p.out = sub_help(*sub);
        return p;
    }
    Reader reader(*sub, rest);
    // Refused values and missing positionals are reported ahead of unknown arguments, and with the
    // subcommand's usage, not the program's.
    if (auto err = reader.read()) return refused(sub_usage(*sub), prog + " " + sub->name, *err);
    if (!reader.extras.empty()) return top_error("不认识的参数：" + text::join(reader.extras, " "));
    // Args holds its own copies of the values, so it may outlive the reader, the tokens and the
    // subcommand table.
    p.args = std::move(reader.args);
    return p;
}

// ---- the entry ----

void _force_utf8_stdout() {
    // The console printer writes the program's UTF-8 text as bytes, unchanged,
    // whatever the streams are connected to: nothing to switch here.
}

say::Log printer() {
    return [](const std::string& line) { console::print(line); };
}

progress::Heartbeat console_heartbeat() {
    return progress::Heartbeat([] { return console::printed(); }, printer(), job::HEARTBEAT_SECONDS);
}

int main(const std::vector<std::string>& argv, const Hooks& hooks) {
    auto subs = subcommands();
    // Replacements must be in place before parse, because Reader copies the handler into Args.
    // Hook names that match no subcommand have no effect.
    for (auto& s : subs) {
        auto it = hooks.commands.find(s.name);
        if (it != hooks.commands.end()) s.func = it->second;
    }
    _force_utf8_stdout();
    Parsed parsed = parse(argv, subs);
    // Help, version and usage errors end here, before the interrupt handler and the detail log are
    // set up.
    if (!parsed.args) {
        if (!parsed.out.empty()) console::write_out(parsed.out);
        if (!parsed.err.empty()) console::write_err(parsed.err);
        return parsed.status;
    }
    interrupt::install();
    // Details the console leaves out (the tools' own words) go to the log file,
    // while the command runs.
    try {
        if (console::file() < 0) console::set_detail_log(launcher::log_file().string());
    } catch (const std::exception&) {
        // No user folder: the console line is all there is.
    }
    struct Unlog {
        // Runs on every way out of main from here on. The object stands outside the try below so
        // that the catch blocks still find the detail log set and can write to it and name it.
        ~Unlog() { console::set_detail_log(""); }
    } unlog;
    try {
        const int status = parsed.args->func(*parsed.args);
        // A Ctrl-C the command's last steps did not look for still stops it.
        interrupt::check();
        return status;
    } catch (const interrupt::Interrupted&) {
        // Caught ahead of the general handler, so a Ctrl-C is not logged as a failure. 130 is the
        // shell convention of 128 plus SIGINT's number, 2.
        console::print(INTERRUPTED);
        return 130;
    } catch (...) {
        const auto e = std::current_exception();
        // The heading carries the local time and the arguments, so an entry in the log can be
        // matched to the command that failed.
        const bool logged = job::log_error_detail(e, "\n===== " + launcher::local_time() + " " + std::string(PROG) +
                                                         " " + text::join(argv, " ") + " 失败 =====");
        // One line in the user's words; where the rest went when something was left out.
        const std::string message = text::strip(error::message_of(e));
        const std::string where = console::detail_log();
        const bool left_out = message.find('\n') != std::string::npos || message.find(" @ 0x") != std::string::npos;
        // The log's path is added only when the detail was written, the message holds more than
        // the one line shows, and a log is set.
        console::print_err("✗ " + job::page_error_text(e) +
                           (logged && left_out && !where.empty() ? "（详情见 " + where + "）" : ""));
        return 1;
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    // argv[0] is skipped so that parse finds the subcommand at index 0. With nothing after it the
    // list is empty, which parse answers with a usage error.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return main(args);
}

}  // namespace plinvar::cli
