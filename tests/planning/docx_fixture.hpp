#pragma once
// Word documents built at test time: a ZIP archive holding a main document
// part made from paragraph XML.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace plinvar::testing {

inline constexpr const char* W_MAIN = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A document part whose body holds `body_xml` (prefix "w" bound to `ns`).
inline std::string document_xml(const std::string& body_xml, const std::string& ns = W_MAIN) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" + ns +
           "\"><w:body>" + body_xml + "</w:body></w:document>";
}

inline std::string xml_escape(const std::string& t) {
    std::string out;
    for (char c : t) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// One paragraph per text, each a single run.
inline std::string paras(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escape(t) + "</w:t></w:r></w:p>";
    return out;
}

struct Member {
    std::string name;
    std::string data;
    bool store = false;  // stored instead of deflated
};

inline void write_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& m : members) {
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE);
        if (idx < 0) throw std::runtime_error("zip_file_add failed");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), m.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// A .docx whose main part is `xml`, beside a small styles part.
inline void write_docx(const std::filesystem::path& path, const std::string& xml, bool store = false) {
    write_zip(
        path,
        {{"[Content_Types].xml", "<Types/>"}, {"word/styles.xml", "<w:styles/>"}, {"word/document.xml", xml, store}});
}

inline void write_script_doc(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    write_docx(path, document_xml(paras(lines)));
}

}  // namespace plinvar::testing
