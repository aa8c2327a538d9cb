/*
 * Fetches the batch archive from /api/zip and checks it twice over, through libzip and through a
 * small reader that takes the central directory apart byte by byte. Two hooks steer the server:
 * one lowers the size at which ZIP64 fields appear, the other runs code between the pass that
 * measures the files and the pass that sends them. With these the tests cover the exact bytes, the
 * refusal of requests from other sites, files that change midway, and memory use for an entry
 * above 4 GiB.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>

#include "app/beneath.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "hostile_names.hpp"
#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"
#include "library/library.hpp"
#include "model/models_edl.hpp"
#include "outputs_fixture.hpp"
#include "route_fixture.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"

using namespace plinvar;
using namespace plinvar::testing::rt;
using plinvar::testing::hostile_names;
using plinvar::testing::percent;
using plinvar::testing::TempDir;
using J = json::Value;

// The batch archive: what it holds, read back by hand and by libzip, and
// what it never sends.

namespace {

// ZIP numbers are little-endian. The casts keep a byte of 0x80 or more from turning negative and
// filling the upper bits. Nothing checks the range, so the caller must have two bytes left at the
// offset.
std::uint32_t u16(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
// For "PK\x03\x04" the halves are 0x4b50 and 0x0403, which together make the signature 0x04034b50.
std::uint32_t u32(const std::string& s, size_t at) { return u16(s, at) | u16(s, at + 2) << 16; }

struct Central {
    std::string name;
    std::uint32_t made, needed, flags, time, date, crc, external;
    std::uint32_t extra_len;
};

// The central directory records of an archive, read by hand.
std::vector<Central> central_records(const std::string& zipbytes) {
    std::vector<Central> out;
    // Searched from the back, since the end record comes last and the same four bytes could occur
    // in a video's data. Without one the result is empty, and the count of entries in the test
    // fails.
    const size_t eocd = zipbytes.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return out;
    std::uint64_t at = u32(zipbytes, eocd + 16);
    // All ones means that the offset did not fit or was moved to the ZIP64 records. The locator
    // then gives the 64-bit position of the ZIP64 end record, and that record gives the start of
    // the directory.
    if (at == 0xffffffffu) {
        const size_t loc = zipbytes.rfind(std::string("PK\x06\x07", 4));
        const std::uint64_t rec = u32(zipbytes, loc + 8) | static_cast<std::uint64_t>(u32(zipbytes, loc + 12)) << 32;
        at = u32(zipbytes, rec + 48) | static_cast<std::uint64_t>(u32(zipbytes, rec + 52)) << 32;
    }
    // The 46 fixed bytes must fit before any is read; the walk ends at the first signature that is
    // not a directory record's.
    while (at + 46 <= zipbytes.size() && u32(zipbytes, at) == 0x02014b50) {
        Central c;
        c.made = u16(zipbytes, at + 4);
        c.needed = u16(zipbytes, at + 6);
        c.flags = u16(zipbytes, at + 8);
        c.time = u16(zipbytes, at + 12);
        c.date = u16(zipbytes, at + 14);
        c.crc = u32(zipbytes, at + 16);
        const auto nlen = u16(zipbytes, at + 28);
        c.extra_len = u16(zipbytes, at + 30);
        const auto clen = u16(zipbytes, at + 32);
        c.external = u32(zipbytes, at + 38);
        c.name = zipbytes.substr(at + 46, nlen);
        out.push_back(c);
        // A record is its fixed part plus three variable ones: for a.mp4 without extra field or
        // comment the step is 46 + 5 = 51 bytes.
        at += 46 + nlen + c.extra_len + clen;
    }
    return out;
}

}  // namespace

TEST_F(Outputs, ArchiveReadsBack) {
    EXPECT_EQ(body_of(get("/api/zip")), R"({"error": "这一批没有成片"})");
    put_file(out() / "a.rejected.mp4", "rej");
    EXPECT_EQ(body_of(get("/api/zip")), R"({"error": "这一批没有成片"})");
    put_file(out() / "B.mp4", std::string(3000, 'b'));
    put_file(out() / "a.mp4", "aaa");
    // An empty file with a suffix in capitals must still become an entry.
    put_file(out() / "c.MP4", "");
    put_file(ws.work() / "RESHOOT.txt", "补拍：特写");
    // A real date on purpose: the entries below must all carry the fixed DOS time 0 and date 0x21,
    // which is 1 January 1980, so the file's own time does not reach the archive.
    stamp(out() / "a.mp4", 1700000000, 0);
    struct Case {
        std::uint64_t limit;
        bool zip64;
    };
    for (const auto& c : std::vector<Case>{{0, false}, {100, true}}) {
        SCOPED_TRACE(c.limit);
        routes::zip::set_zip64_limit(c.limit);
        const auto a = get("/api/zip");
        ASSERT_EQ(status_of(a), 200);
        const std::string body = body_of(a);
        EXPECT_EQ(header_of(a, "Content-Length"), std::to_string(body.size()));
        EXPECT_NE(
            a.find("Content-Type: application/zip\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nContent-Disposition: attachment; filename=ads.zip; filename*=UTF-8''%E6%88%90%E7%89%87.zip"
                   "\r\nCache-Control: no-store\r\n"),
            std::string::npos);
        const auto entries = libzip_read(body);
        // Videos come sorted without regard to case, and the reshoot note comes last under its own
        // archive name. The rejected video is absent.
        const std::vector<std::pair<std::string, std::string>> want = {
            {"a.mp4", "aaa"}, {"B.mp4", std::string(3000, 'b')}, {"c.MP4", ""}, {"下一批可以更好.txt", "补拍：特写"}};
        EXPECT_EQ(entries, want);
        const auto cds = central_records(body);
        ASSERT_EQ(cds.size(), want.size());
        for (size_t i = 0; i < cds.size(); ++i) {
            SCOPED_TRACE(cds[i].name);
            EXPECT_EQ(cds[i].name, want[i].first);
            // Only the UTF-8 name bit is set. The bit for a data descriptor is clear, so sizes and
            // CRC have to be known before the entry is sent.
            EXPECT_EQ(cds[i].flags, 0x0800u);
            EXPECT_EQ(cds[i].time, 0u);
            EXPECT_EQ(cds[i].date, 0x21u);
            // The upper half holds the Unix mode: 0x0180 is 0600, read and write for the owner
            // alone.
            EXPECT_EQ(cds[i].external, 0x0180u << 16);
            EXPECT_EQ(cds[i].crc,
                      static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(want[i].second.data()),
                                                         static_cast<uInt>(want[i].second.size()))));
            // With the limit at 100, B.mp4 is big by its 3000 bytes. The entries after it are
            // small but start beyond offset 100, so they need the 64-bit offset. B.mp4 itself
            // starts at 38, and a.mp4 at 0. Version 45 goes with ZIP64, 20 with a plain entry.
            const bool big = c.zip64 && (want[i].second.size() >= c.limit || i >= 2);
            EXPECT_EQ(cds[i].needed, big ? 45u : 20u);
            EXPECT_EQ(cds[i].made, cds[i].needed);
            EXPECT_EQ(cds[i].extra_len != 0, big);
        }
        // Info-ZIP warns about the UTF-8 name of an entry made by 4.5 on host 0
        // (it converts that name as a DOS one), so it checks the plain archive.
        if (!c.zip64 && fs::exists("/usr/bin/unzip")) {
            TempDir d{"zipcheck"};
            files::write_atomic(d / "a.zip", body);
            EXPECT_EQ(std::system(("/usr/bin/unzip -tqq " + (d / "a.zip").string() + " >/dev/null").c_str()), 0);
        }
        // The local header carries CRC and sizes; no data descriptor follows.
        EXPECT_EQ(u32(body, 0), 0x04034b50u);
        EXPECT_EQ(u16(body, 6), 0x0800u);
        EXPECT_EQ(u32(body, 18), 3u);
        // The fixed header of 30 bytes and the 5 of the name put the data at 35, stored as it is;
        // its 3 bytes end at 38, where the next local header starts.
        EXPECT_EQ(body.substr(30, 5), "a.mp4");
        EXPECT_EQ(body.substr(35, 3), "aaa");
        EXPECT_EQ(u32(body, 38), 0x04034b50u);
    }
    fs::remove_all(out());
    EXPECT_EQ(body_of(get("/api/zip")), R"({"error": "还没有跑过批"})");
}

// Another site's page cannot have the archive built: nothing is read.
TEST_F(Outputs, ArchiveIsNotBuiltForAnotherSite) {
    put_file(out() / "a.mp4", "aaa");
    int built = 0;
    // The hook runs once the first pass is over, so a count of 0 shows that a refused request
    // never got that far. The request from the same origin brings it to 1, which proves that the
    // counter works.
    routes::zip::set_between_passes([&] { ++built; });
    for (const std::string site : {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
        const auto a = get("/api/zip", site);
        EXPECT_EQ(status_of(a), 403) << site;
        EXPECT_EQ(body_of(a), R"({"error": "forbidden"})");
    }
    EXPECT_EQ(built, 0);
    EXPECT_EQ(status_of(get("/api/zip", "Sec-Fetch-Site: same-origin\r\n")), 200);
    EXPECT_EQ(built, 1);
}

TEST_F(Outputs, ArchiveAbortsWhenAFileChangesBetweenPasses) {
    put_file(out() / "a.mp4", "aaa");
    put_file(out() / "b.mp4", "bbb");
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"renamed", [&] { fs::rename(out() / "b.mp4", out() / "c.mp4"); }},
        {"rewritten",
         [&] {
             // The new content has the same length, so a comparison of sizes alone would not
             // notice the change.
             put_file(out() / "a.mp4", "xyz");
             stamp(out() / "a.mp4", 1000, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes::zip::set_between_passes(c.change);
        const auto a = get("/api/zip");
        routes::zip::set_between_passes({});
        // Either nothing or a body shorter than announced: never a whole archive.
        if (!a.empty()) {
            EXPECT_LT(body_of(a).size(), std::stoull(header_of(a, "Content-Length")));
        }
        // Puts both files back for the next case; removing c.mp4 does nothing when the case did
        // not create it.
        put_file(out() / "a.mp4", "aaa");
        put_file(out() / "b.mp4", "bbb");
        fs::remove(out() / "c.mp4");
    }
}

TEST_F(Outputs, ArchiveOfALargeSparseFileStaysSmallInMemory) {
    // Over 4 GiB: real ZIP64 sizes; the file is sparse, so the disk holds nothing.
    const std::uint64_t size = (4ULL << 30) + 12345;
    { std::ofstream f(out() / "big.mp4", std::ios::binary); }
    fs::resize_file(out() / "big.mp4", size);
    put_file(out() / "small.mp4", "s");
    // The peak resident size never falls, so the difference is how far this download raised it.
    // Server and client share the process, which is why the client below must not keep the body
    // either.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const int fd = connect_to(port);
    // HTTP/1.0 without keep-alive: the server closes when it is done, and that ends the read loop.
    const std::string req = "GET /api/zip HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    std::string head, tail;
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        if (head.size() < 4096) head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), 4096));
        // Only the last 64 KiB are kept, enough for the directory and end records of two entries.
        tail.append(buf.data(), static_cast<size_t>(n));
        if (tail.size() > (1 << 16)) tail.erase(0, tail.size() - (1 << 16));
    }
    ::close(fd);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const size_t head_end = head.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(std::stoull(header_of(head, "Content-Length")), total - head_end - 4);
    // The end records name ZIP64 sizes for the big entry.
    EXPECT_NE(tail.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(tail.find("big.mp4"), std::string::npos);
    // The limit is 200 MiB of growth, against a body of more than 4 GiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024);  // KiB
}
