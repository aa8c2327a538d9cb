// fontconfig answers through its command-line tools, cached per process.
#include "render/fonts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/proc.hpp"
#include "core/text.hpp"

namespace plinvar::fonts {

Charset Charset::parse(std::string_view text) {
    Charset c;
    for (const auto& word : text::split_ws(text)) {
        if (word.empty()) continue;
        const auto dash = word.find('-');
        char* end = nullptr;
        const unsigned long a = std::strtoul(word.c_str(), &end, 16);
        if (end == word.c_str()) continue;
        unsigned long b = a;
        if (dash != std::string::npos) b = std::strtoul(word.c_str() + dash + 1, &end, 16);
        if (b < a || b > 0x10FFFF) continue;
        c.ranges_.emplace_back(static_cast<char32_t>(a), static_cast<char32_t>(b));
    }
    std::sort(c.ranges_.begin(), c.ranges_.end());
    return c;
}

bool Charset::covers(char32_t cp) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair<char32_t, char32_t>{cp, U'\U0010FFFF'});
    return it != ranges_.begin() && std::prev(it)->second >= cp;
}

namespace {

bool always_kept(char32_t cp) { return cp == U' ' || cp == U'\n' || cp == U'\t'; }

std::string hex(char32_t cp) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(cp));
    return b;
}

class FcCatalog : public Catalog {
public:
    FcCatalog() : query_(proc::which("fc-query")), list_(proc::which("fc-list")) {}

    bool available() const override { return query_ && list_; }

    std::optional<Face> face_of(const std::string& file, int index) const override {
        if (!query_) return std::nullopt;
        std::lock_guard lock(m_);
        const auto key = std::make_pair(file, index);
        if (auto it = faces_.find(key); it != faces_.end()) return it->second;
        std::optional<Face> face;
        try {
            const auto r = proc::run({*query_, "-i", std::to_string(index), "-f", "%{family[0]}\\n%{charset}\\n", file}, 30);
            const auto lines = text::splitlines(r.out);
            if (r.code == 0 && lines.size() >= 2 && !lines[0].empty())
                face = Face{lines[0], file, index, Charset::parse(lines[1])};
        } catch (const std::exception&) {
        }
        faces_[key] = face;
        return face;
    }

    bool any_covers(char32_t cp) const override {
        if (!list_) return true;
        std::lock_guard lock(m_);
        if (auto it = covered_.find(cp); it != covered_.end()) return it->second;
        bool yes = true;  // a failed question drops nothing
        try {
            const auto r = proc::run({*list_, ":charset=" + hex(cp), "file"}, 30);
            if (r.code == 0) yes = !text::strip(r.out).empty();
        } catch (const std::exception&) {
        }
        covered_[cp] = yes;
        return yes;
    }

private:
    std::optional<std::string> query_, list_;
    mutable std::mutex m_;
    mutable std::map<std::pair<std::string, int>, std::optional<Face>> faces_;
    mutable std::map<char32_t, bool> covered_;
};

template <class Keep>
Cleaned keep_if(std::string_view text, Keep keep) {
    Cleaned out;
    for (char32_t cp : text::to_u32(text)) {
        if (always_kept(cp) || keep(cp)) text::append_utf8(out.text, cp);
        else out.dropped.insert(cp);
    }
    return out;
}

}  // namespace

std::shared_ptr<const Catalog> system_catalog() {
    static const auto catalog = std::make_shared<const FcCatalog>();
    return catalog;
}

Cleaned drawable_anywhere(std::string_view text, const Catalog& catalog, const Face* own) {
    if (!catalog.available()) return {std::string(text), {}};
    return keep_if(text, [&](char32_t cp) { return (own && own->charset.covers(cp)) || catalog.any_covers(cp); });
}

Cleaned drawable_in(std::string_view text, const Face& face) {
    if (face.charset.empty()) return {std::string(text), {}};
    return keep_if(text, [&](char32_t cp) { return face.charset.covers(cp); });
}

std::string listing(const std::set<char32_t>& dropped) {
    std::string out;
    for (char32_t cp : dropped) {
        if (!out.empty()) out += " ";
        text::append_utf8(out, cp);
        out += "(U+" + text::upper(hex(cp)) + ")";
    }
    return out;
}

}  // namespace plinvar::fonts
