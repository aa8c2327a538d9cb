// Reading the paragraph texts of a Word document. The archive and its XML come
// from template packs and users' folders, so the reader bounds what it
// inflates (whatever the archive claims), refuses decompression bombs and
// DOCTYPE declarations, and walks the tree without recursion.
#include <unistd.h>
#include <zip.h>
#include <pugixml.hpp>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "planning/script_lib.hpp"

namespace plinvar::script_lib {

namespace {

constexpr std::string_view MEMBER = "word/document.xml";
constexpr std::uint64_t MIB = 1048576;

std::string too_large(std::uint64_t size) {
    return "这个 docx 解开有 " + std::to_string(num::round_int(static_cast<double>(size) / MIB)) +
           "MB —— 文案模板不该这么大，跳过了";
}

std::string bomb(std::uint64_t out, std::uint64_t packed) {
    const std::uint64_t ratio = packed ? out / packed : out;
    return "这个 docx 的正文压缩比异常（约 " + std::to_string(ratio) + ":1）—— 不像文案模板，跳过了";
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Bytes of the main document part, inflated in chunks under both limits.
std::string read_member(const fs::path& path) {
    int err = 0;
    // Opened as files' reads are, so a folder pinned for reading is read beneath.
    const int fd = files::open_read(path);
    std::unique_ptr<zip_t, ZipCloser> za;
    if (fd < 0) {
        err = fd == -ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN;
    } else {
        za.reset(zip_fdopen(fd, 0, &err));  // takes the descriptor when it succeeds
        if (!za) ::close(fd);
    }
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = "打不开这个 docx（" + std::string(zip_error_strerror(&ze)) + "）";
        zip_error_fini(&ze);
        throw DocxError(msg);
    }
    const zip_int64_t idx = zip_name_locate(za.get(), std::string(MEMBER).c_str(), 0);
    if (idx < 0) throw ValueError("这个 docx 里没有正文（word/document.xml）");

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0)
        throw DocxError("读不了这个 docx 的正文（" + std::string(zip_strerror(za.get())) + "）");
    const std::uint64_t claimed = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (claimed > MAX_DOCX_XML) throw ValueError(too_large(claimed));
    // Past a mebibyte of output, more than MAX_DOCX_RATIO times the packed size is a bomb.
    const std::uint64_t ratio_cap = std::max<std::uint64_t>(MIB, packed * MAX_DOCX_RATIO);
    if (claimed > ratio_cap) throw ValueError(bomb(claimed, packed));

    std::unique_ptr<zip_file_t, FileCloser> zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(idx), 0));
    if (!zf) throw DocxError("读不了这个 docx 的正文（" + std::string(zip_strerror(za.get())) + "）");
    std::string out;
    out.reserve(static_cast<size_t>(std::min<std::uint64_t>(claimed, MAX_DOCX_XML)));
    constexpr size_t CHUNK = 1 << 16;
    const std::unique_ptr<char[]> buf(new char[CHUNK]);  // not zero-filled: it is written before it is read
    for (;;) {
        const zip_int64_t got = zip_fread(zf.get(), buf.get(), CHUNK);
        if (got < 0) throw DocxError("这个 docx 的正文解不开（" + std::string(zip_file_strerror(zf.get())) + "）");
        if (got == 0) break;
        out.append(buf.get(), static_cast<size_t>(got));
        if (out.size() > MAX_DOCX_XML) throw ValueError(too_large(out.size()));
        if (out.size() > ratio_cap) throw ValueError(bomb(out.size(), packed));
    }
    return out;
}

bool has_doctype(const std::string& xml) {
    static const std::string mark = "<!doctype";
    for (size_t i = xml.find("<!"); i != std::string::npos; i = xml.find("<!", i + 2)) {
        if (xml.size() - i < mark.size()) break;
        if (text::iequals(std::string_view(xml).substr(i, mark.size()), mark)) return true;
    }
    return false;
}

enum class Kind { other, p, t, br, tab };

// Paragraph texts in document order. Namespace prefixes are resolved through
// the declarations in scope; each paragraph's text goes to the innermost open
// paragraph, so a nested paragraph (a text box) gives its own line once.
std::vector<std::string> paragraphs(const pugi::xml_document& doc) {
    std::vector<std::pair<std::string, std::string>> ns;  // prefix -> uri, innermost last
    auto resolve = [&](std::string_view qname) {
        std::string_view prefix, local = qname;
        if (auto c = qname.find(':'); c != std::string_view::npos) {
            prefix = qname.substr(0, c);
            local = qname.substr(c + 1);
        }
        std::string_view uri;
        for (auto it = ns.rbegin(); it != ns.rend(); ++it)
            if (it->first == prefix) {
                uri = it->second;
                break;
            }
        if (uri != W_NS) return Kind::other;
        if (local == "p") return Kind::p;
        if (local == "t") return Kind::t;
        if (local == "br") return Kind::br;
        if (local == "tab") return Kind::tab;
        return Kind::other;
    };

    std::vector<std::string> lines;
    std::vector<size_t> open;  // paragraph slots, innermost last
    struct Frame {
        pugi::xml_node node;
        pugi::xml_node child;
        size_t ns_mark;
        bool para;
    };
    std::vector<Frame> stack;
    auto enter = [&](pugi::xml_node el) {
        const size_t mark = ns.size();
        for (auto a : el.attributes()) {
            std::string_view name = a.name();
            if (name == "xmlns")
                ns.emplace_back("", a.value());
            else if (name.substr(0, 6) == "xmlns:")
                ns.emplace_back(std::string(name.substr(6)), a.value());
        }
        const Kind k = resolve(el.name());
        bool para = false;
        if (k == Kind::p) {
            open.push_back(lines.size());
            lines.emplace_back();
            para = true;
        } else if (!open.empty()) {
            std::string& cur = lines[open.back()];
            if (k == Kind::t) {
                for (auto c : el.children())
                    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) cur += c.value();
            } else if (k == Kind::br) {
                cur += "\n";
            } else if (k == Kind::tab) {
                cur += " ";
            }
        }
        stack.push_back({el, el.first_child(), mark, para});
    };
    for (auto top : doc.children())
        if (top.type() == pugi::node_element) enter(top);
    while (!stack.empty()) {
        Frame& f = stack.back();
        while (f.child && f.child.type() != pugi::node_element) f.child = f.child.next_sibling();
        if (f.child) {
            pugi::xml_node c = f.child;
            f.child = c.next_sibling();
            enter(c);  // may reallocate: f is not used after this
            continue;
        }
        ns.resize(f.ns_mark);
        if (f.para) open.pop_back();
        stack.pop_back();
    }

    std::vector<std::string> out;
    for (auto& l : lines) {
        std::string s = text::strip(text::replace_all(l, "\u00a0", " "));
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::vector<std::string> read_docx(const fs::path& path) {
    std::string xml = read_member(path);
    if (!text::is_valid_utf8(xml)) throw DocxError("这个 docx 的正文不是合法的 UTF-8");
    if (has_doctype(xml)) throw DocxError("这个 docx 的正文带 DOCTYPE 声明 —— 不像 Word 存的文件，为安全跳过了");
    pugi::xml_document doc;
    // Parsed in place: the text is not copied a second time.
    const auto res = doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                                             pugi::encoding_utf8);
    if (!res)
        throw DocxError("这个 docx 的正文不是合法的 XML（" + std::string(res.description()) + "，位置 " +
                        std::to_string(res.offset) + "）");
    return paragraphs(doc);
}

}  // namespace plinvar::script_lib
