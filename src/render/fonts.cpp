// fontconfig asked in-process, its answers kept for the process.
#include "render/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace plinvar::fonts {

// Sorting is what covers relies on for its binary search. Overlapping ranges are not merged, so
// callers must pass ranges that don't overlap.
Charset Charset::of(std::vector<std::pair<char32_t, char32_t>> ranges) {
    Charset c;
    c.ranges_ = std::move(ranges);
    std::sort(c.ranges_.begin(), c.ranges_.end());
    return c;
}

// Finds the last range that starts at or before cp and tests its end. The largest code point as
// second half makes a range starting exactly at cp count too. With 41-5A and 61-7A, 61 lands in
// the second range, while 5B lands on the first and fails.
bool Charset::covers(char32_t cp) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair<char32_t, char32_t>{cp, U'\U0010FFFF'});
    return it != ranges_.begin() && std::prev(it)->second >= cp;
}

namespace {

// Blanks and line breaks shape the text without needing a drawn glyph, so no font is asked about
// them.
bool always_kept(char32_t cp) { return cp == U' ' || cp == U'\n' || cp == U'\t'; }

std::string hex(char32_t cp) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(cp));
    return b;
}

// fontconfig's set as ranges, page by page (256 code points, 32 to a word).
Charset charset_of(const FcCharSet* cs) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    FcChar32 map[FC_CHARSET_MAP_SIZE];
    FcChar32 next = 0;
    for (FcChar32 base = FcCharSetFirstPage(cs, map, &next); base != FC_CHARSET_DONE;
         base = FcCharSetNextPage(cs, map, &next)) {
        for (unsigned word = 0; word < FC_CHARSET_MAP_SIZE; ++word) {
            // Each step clears the lowest set bit, so the loop runs once per character present and
            // not 32 times per word.
            for (FcChar32 bits = map[word]; bits != 0; bits &= bits - 1) {
                // Base 4E00, word 2 and bit 5 give 4E00 + 64 + 5 = 4E45.
                const char32_t cp = base + word * 32 + static_cast<unsigned>(std::countr_zero(bits));
                // Code points arrive in rising order, so a run grows across word and page borders
                // and the ranges never overlap.
                if (!ranges.empty() && ranges.back().second + 1 == cp)
                    ranges.back().second = cp;
                else
                    ranges.emplace_back(cp, cp);
            }
        }
    }
    return Charset::of(std::move(ranges));
}

// Every installed font's code points in one set, or nothing when fontconfig
// could not list the fonts.
std::optional<Charset> all_installed() {
    // An empty pattern matches every font, and the object set limits the answer to the charset.
    FcPattern* any = FcPatternCreate();
    FcObjectSet* charset_only = FcObjectSetBuild(FC_CHARSET, nullptr);
    FcFontSet* fonts = any && charset_only ? FcFontList(nullptr, any, charset_only) : nullptr;
    if (charset_only) FcObjectSetDestroy(charset_only);
    if (any) FcPatternDestroy(any);
    if (!fonts) return std::nullopt;
    FcCharSet* all = FcCharSetCreate();
    for (int i = 0; all && i < fonts->nfont; ++i) {
        // Belongs to the font's pattern, so it is merged but not destroyed here.
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch && cs)
            FcCharSetMerge(all, cs, nullptr);
    }
    FcFontSetDestroy(fonts);
    if (!all) return std::nullopt;
    Charset c = charset_of(all);
    FcCharSetDestroy(all);
    return c;
}

// The mutex guards the face cache and the fontconfig calls made by the look-ups. ready_ is set
// once in the constructor and read without the lock.
class FcCatalog : public Catalog {
public:
    FcCatalog() : ready_(FcInit() == FcTrue) {}
    // FcInit's configuration stays until the catalog goes at exit; handed
    // back then, a leak check sees only what is really lost. The lock waits
    // out a look-up under way.
    ~FcCatalog() override {
        std::lock_guard lock(m_);
        if (ready_) FcFini();
    }

    bool available() const override { return ready_; }

    std::optional<Face> face_of(const std::string& file, int index) const override {
        if (!ready_ || index < 0) return std::nullopt;
        std::lock_guard lock(m_);
        // One font file can hold several faces, so the index is part of the key.
        const auto key = std::make_pair(file, index);
        if (auto it = faces_.find(key); it != faces_.end()) return it->second;
        std::optional<Face> face;
        int count = 0;
        FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), static_cast<unsigned>(index),
                                       nullptr, &count);
        if (p) {
            FcChar8* family = nullptr;
            FcCharSet* cs = nullptr;
            // family and cs point into the pattern, so the Face must be built before the pattern
            // is destroyed. A face without a family name counts as not found.
            if (FcPatternGetString(p, FC_FAMILY, 0, &family) == FcResultMatch && family && *family) {
                const bool has_charset = FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch && cs;
                face =
                    Face{reinterpret_cast<const char*>(family), file, index, has_charset ? charset_of(cs) : Charset{}};
            }
            FcPatternDestroy(p);
        }
        // Failures are stored as well, so an unreadable file is queried once; its answer stays the
        // same for the life of the process.
        faces_[key] = face;
        return face;
    }

    bool any_covers(char32_t cp) const override {
        // Without fontconfig nothing is known about the fonts, so every character is reported as
        // covered and none is dropped.
        if (!ready_) return true;
        // The listing is costly and is made on the first question only. Afterwards installed_ no
        // longer changes, which is why it is read below without the lock.
        std::call_once(listed_, [this] {
            std::lock_guard lock(m_);
            installed_ = all_installed();
        });
        return !installed_ || installed_->covers(cp);  // a failed listing drops nothing
    }

private:
    bool ready_;
    mutable std::mutex m_;
    mutable std::map<std::pair<std::string, int>, std::optional<Face>> faces_;
    mutable std::once_flag listed_;
    mutable std::optional<Charset> installed_;
};

// Splits the text by the test: kept characters stay in order, and each rejected one enters the
// dropped set once, however often it occurs.
template <class Keep>
Cleaned keep_if(std::string_view text, Keep keep) {
    Cleaned out;
    for (char32_t cp : text::to_u32(text)) {
        if (always_kept(cp) || keep(cp))
            text::append_utf8(out.text, cp);
        else
            out.dropped.insert(cp);
    }
    return out;
}

}  // namespace

// The static local is built once even if several threads ask at the same time, so all callers
// share one cache.
std::shared_ptr<const Catalog> system_catalog() {
    static const auto catalog = std::make_shared<const FcCatalog>();
    return catalog;
}

// The caption's own face is asked first, since its file need not be installed, and a hit there
// spares the listing of all fonts. `own` may be null.
Cleaned drawable_anywhere(std::string_view text, const Catalog& catalog, const Face* own) {
    if (!catalog.available()) return {std::string(text), {}};
    return keep_if(text, [&](char32_t cp) { return (own && own->charset.covers(cp)) || catalog.any_covers(cp); });
}

Cleaned drawable_in(std::string_view text, const Face& face) {
    // An empty charset means the face's coverage is unknown, so the text is returned whole instead
    // of losing every character.
    if (face.charset.empty()) return {std::string(text), {}};
    return keep_if(text, [&](char32_t cp) { return face.charset.covers(cp); });
}

// Entries come out in code point order with a space between them and no zero padding: 4E00 and E9
// give "é(U+E9) 一(U+4E00)".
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
