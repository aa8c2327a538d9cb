#pragma once
// Which installed font draws which character, asked of fontconfig, so that
// captions (libass) and graphics (drawtext) draw a line in one face and a
// character that no font can draw is dropped instead of showing as a box.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plinvar::fonts {

// The code points a face has glyphs for, as ranges [first, last].
class Charset {
public:
    // Inclusive ranges that do not overlap, in any order.
    static Charset of(std::vector<std::pair<char32_t, char32_t>> ranges);
    bool covers(char32_t cp) const;
    bool empty() const { return ranges_.empty(); }

private:
    std::vector<std::pair<char32_t, char32_t>> ranges_;
};

struct Face {
    std::string family;
    std::string file;
    int index = 0;
    Charset charset;
};

// What the installed fonts offer; tests substitute their own.
class Catalog {
public:
    virtual ~Catalog() = default;
    // False when fontconfig cannot be asked: then nothing is dropped.
    virtual bool available() const = 0;
    // The face at `index` of a font file, or none.
    virtual std::optional<Face> face_of(const std::string& file, int index) const = 0;
    // Whether any installed font has a glyph for cp.
    virtual bool any_covers(char32_t cp) const = 0;
};

// fontconfig, asked in-process; answers are kept for the life of the
// process (the installed fonts' code points are gathered at the first
// question about them).
std::shared_ptr<const Catalog> system_catalog();

// A text with the code points a renderer cannot draw taken out.
struct Cleaned {
    std::string text;
    std::set<char32_t> dropped;
};

// For libass, which takes a missing glyph from any installed font: drops the
// code points no installed font has. Line breaks and spaces always stay.
// Code points the line's own face has are kept without asking fontconfig.
Cleaned drawable_anywhere(std::string_view text, const Catalog& catalog, const Face* own = nullptr);
// For drawtext, which draws a text in one face only: drops the code points
// that face lacks.
Cleaned drawable_in(std::string_view text, const Face& face);

// The dropped code points, space-separated, for one log line.
std::string listing(const std::set<char32_t>& dropped);

}  // namespace plinvar::fonts
