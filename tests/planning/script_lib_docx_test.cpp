/*
 * Runs read_docx over documents written into a temporary directory and pins which text comes out
 * and which inputs are refused. The fixture wraps a body in a document part, writes it to one
 * fixed path and hands that path to the reader. Refusals come in two kinds: ValueError, where the
 * message is checked, and DocxError, where the type is enough. The size test pads a part to an
 * exact byte count and then rewrites the sizes recorded in the finished archive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/files.hpp"
#include "planning/docx_fixture.hpp"
#include "planning/script_lib.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace sl = plinvar::script_lib;

namespace {

// The figure arrives as text, so the expected message fixes the exact rendering, with no decimals.
std::string size_message(const std::string& mb) {
    return "这个 docx 解开有 " + mb + "MB —— 文案模板不该这么大，跳过了";
}

// A well-formed document part of exactly `size` bytes: one script heading,
// then a comment padded with a repeated block of letters (compresses about
// a hundredfold, far from a bomb).
std::string padded_document(size_t size) {
    // The head ends by opening an XML comment, so the padding adds bytes but no text, and the
    // heading stays the only line read.
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"";
    head += W_MAIN;
    head += "\"><w:body><w:p><w:r><w:t>脚本1：开箱</w:t></w:r></w:p><!--";
    const std::string tail = "--></w:body></w:document>";
    // A 16384-byte block fits inside deflate's 32 KB window, so each repeat can be coded as a
    // reference to the one before. Letters alone also keep "--" out of the padding, which XML
    // forbids inside a comment.
    std::string block(16384, 'a');
    // A fixed seed with a plain modulo gives the same bytes on each run and with each standard
    // library.
    std::mt19937 rng(7);
    for (char& c : block) c = static_cast<char>('a' + rng() % 26);
    std::string xml = head;
    xml.reserve(size);
    // The last append is cut to what remains: with 20000 bytes to fill, it adds 16384 and then
    // 3616. The loop condition keeps the subtraction from wrapping. A size smaller than head plus
    // tail skips the loop and gives a longer result than asked for.
    while (xml.size() + tail.size() < size)
        xml.append(block, 0, std::min(block.size(), size - tail.size() - xml.size()));
    xml += tail;
    return xml;
}

// Sets the uncompressed size that the local header and the central directory
// record for `name` (a forged archive).
void forge_size(const fs::path& path, const std::string& name, uint32_t size) {
    std::string bytes = files::read_bytes(path);
    // ZIP fields are little-endian, so 4096 is stored as the bytes 00 10 00 00.
    auto put32 = [&](size_t at) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((size >> (8 * k)) & 0xff);
    };
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended where char
    // is signed.
    auto u16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) |
               (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    int patched = 0;
    // The bound keeps the fixed part of either header, 30 bytes for a local one and 46 for a
    // central one, inside the buffer. Comparing the recorded name length as well stops a longer
    // name with the same beginning from matching.
    for (size_t i = 0; i + 46 < bytes.size(); ++i) {
        if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, name.size(), name) == 0 &&
            u16(i + 26) == name.size()) {
            put32(i + 22);
            ++patched;
        } else if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, name.size(), name) == 0 &&
                   u16(i + 28) == name.size()) {
            put32(i + 24);
            ++patched;
        }
    }
    // One local header and one central entry are expected. A failed ASSERT returns from this
    // helper alone, before the file is rewritten.
    ASSERT_EQ(patched, 2);
    std::ofstream(path, std::ios::binary) << bytes;
}

struct DocxTest : ::testing::Test {
    TempDir dir{"docx"};
    fs::path doc(const std::string& body, const std::string& ns = W_MAIN) {
        fs::path p = dir / "a.docx";
        write_docx(p, document_xml(body, ns));
        return p;
    }
};

}  // namespace

TEST_F(DocxTest, ParagraphTextFromRunsBreaksTabsAndTables) {
    const std::string body =
        "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
        "<w:r><w:t>第一句</w:t><w:br/><w:t>第二句</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>前</w:t></w:r><w:r><w:tab/><w:t>后</w:t></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">有\u00a0空格</w:t></w:r></w:p>"
        // only spaces, tabs, breaks and no-break spaces: no line
        "<w:p><w:r><w:t xml:space=\"preserve\">  \u00a0 </w:t><w:tab/><w:br/></w:r></w:p>"
        "<w:p><w:r><w:br/><w:t>边上的换行</w:t><w:br/></w:r></w:p>"
        // deleted text and field codes add nothing; inserted and hyperlinked runs count
        "<w:p><w:del><w:r><w:delText>删掉</w:delText></w:r></w:del><w:ins><w:r><w:t>插入</w:t></w:r></w:ins>"
        "<w:hyperlink><w:r><w:t>链接</w:t></w:r></w:hyperlink><w:r><w:instrText>PAGE</w:instrText></w:r></w:p>"
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>格1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>格2</w:t></w:r></w:p>"
        "</w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>格3</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
        "<w:p><w:r><w:t>&lt;尾&amp;巴&gt;</w:t></w:r></w:p>";
    // Ten paragraphs give nine lines, because the blank one is dropped. A break inside a paragraph
    // becomes a newline, breaks at its edges vanish, and each table cell's paragraph is a line of
    // its own.
    EXPECT_EQ(sl::read_docx(doc(body)), (std::vector<std::string>{"第一句\n第二句", "前 后", "有 空格", "边上的换行",
                                                                  "插入链接", "格1", "格2", "格3", "<尾&巴>"}));
}

TEST_F(DocxTest, NamespacesAreResolvedNotMatchedByPrefix) {
    // Another prefix bound to the transitional namespace reads the same.
    std::string other = "<?xml version=\"1.0\"?><x:document xmlns:x=\"";
    other += W_MAIN;
    other +=
        "\"><x:body><x:p><x:r><x:t>别的前缀</x:t></x:r></x:p>"
        "<w:p xmlns:w=\"urn:not-word\"><w:r><w:t>不是 Word</w:t></w:r></w:p></x:body></x:document>";
    fs::path p = dir / "other.docx";
    write_docx(p, other);
    // The nested paragraph uses the usual w: prefix but binds it to another namespace, so a reader
    // that matched prefixes would return that text and miss the wanted one.
    EXPECT_EQ(sl::read_docx(p), std::vector<std::string>{"别的前缀"});

    // The strict namespace is not read: no lines at all.
    EXPECT_TRUE(sl::read_docx(doc(paras({"严格格式"}), "http://purl.oclc.org/ooxml/wordprocessingml/main")).empty());
}

TEST_F(DocxTest, RefusedDocuments) {
    // No main document part.
    fs::path nobody = dir / "nobody.docx";
    write_zip(nobody, {{"word/styles.xml", "<w:styles/>"}});
    // The message matters here, so the exception is caught by hand; FAIL() is reached only when
    // nothing was thrown.
    try {
        sl::read_docx(nobody);
        FAIL();
    } catch (const sl::ValueError& e) {
        EXPECT_STREQ(e.what(), "这个 docx 里没有正文（word/document.xml）");
    }

    struct Case {
        const char* what;
        std::string content;
    };
    std::vector<Case> cases = {
        {"not a zip", "just text"},
        {"truncated", ""},
    };
    // A truncated archive: the first half of a real one.
    {
        fs::path full = dir / "full.docx";
        write_docx(full, document_xml(paras({"脚本1：开箱", "这款地板很耐磨"})));
        std::string bytes = files::read_bytes(full);
        // A ZIP keeps its central directory at the end, so the first half has lost the index of
        // its entries.
        cases[1].content = bytes.substr(0, bytes.size() / 2);
    }
    for (const auto& c : cases) {
        fs::path p = dir / "bad.docx";
        std::ofstream(p, std::ios::binary) << c.content;
        EXPECT_THROW(sl::read_docx(p), sl::DocxError) << c.what;
    }
    EXPECT_THROW(sl::read_docx(dir / "missing.docx"), sl::DocxError);

    // Malformed XML, invalid UTF-8 and a DOCTYPE (entity tricks) are refused.
    for (const std::string& xml :
         {std::string("<w:document><w:body><w:p>"), std::string("<a>\xff\xfe</a>"),
          std::string("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x \"boom\">]><w:document xmlns:w=\"") + W_MAIN +
              "\"><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>"}) {
        fs::path p = dir / "x.docx";
        write_docx(p, xml);
        EXPECT_THROW(sl::read_docx(p), sl::DocxError) << xml;
    }
}

TEST_F(DocxTest, DecompressionBombIsRefused) {
    fs::path p = dir / "bomb.docx";
    // Whitespace after the root element is legal XML, and 4 MiB is far below the size limit, so
    // the compression ratio is what gets this document refused.
    write_docx(p, document_xml(paras({"脚本1"})) + std::string(4 << 20, ' '));
    try {
        sl::read_docx(p);
        FAIL();
    } catch (const sl::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("压缩比异常"), std::string::npos) << e.what();
    }
}

TEST_F(DocxTest, SizeLimitHoldsWhateverTheDirectorySays) {
    const std::string at_limit = padded_document(sl::MAX_DOCX_XML);
    // The boundary checks below mean something only if the helper hits the limit to the byte.
    ASSERT_EQ(at_limit.size(), sl::MAX_DOCX_XML);
    fs::path ok = dir / "ok.docx";
    write_docx(ok, at_limit);
    EXPECT_EQ(sl::read_docx(ok), std::vector<std::string>{"脚本1：开箱"});

    const std::string over = padded_document(sl::MAX_DOCX_XML + 1);
    fs::path big = dir / "big.docx";
    write_docx(big, over);
    try {
        sl::read_docx(big);
        FAIL();
    } catch (const sl::ValueError& e) {
        EXPECT_EQ(e.what(), size_message("32"));
    }

    // The same archive claiming a small size is still refused.
    forge_size(big, "word/document.xml", 4096);
    // The recorded size now contradicts the data, and either kind of exception is accepted.
    EXPECT_ANY_THROW(sl::read_docx(big));
}

TEST_F(DocxTest, EncryptedMemberIsRefused) {
    fs::path p = dir / "locked.docx";
    const std::string xml = document_xml(paras({"脚本1：开箱"}));
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(z);
    // With a last argument of 0, libzip neither copies nor frees the buffer. It reads the data in
    // zip_close, so xml must live until then.
    const zip_int64_t idx = zip_file_add(z, "word/document.xml", zip_source_buffer(z, xml.data(), xml.size(), 0), 0);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret"), 0);
    ASSERT_EQ(zip_close(z), 0);
    EXPECT_THROW(sl::read_docx(p), sl::DocxError);
}
