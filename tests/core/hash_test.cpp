/*
 * Checks the digest, base64, UUID and content-id helpers against known values or against each
 * other. The streamed and piecewise digests must equal the one-shot digest, which the known values
 * pin first. Content ids are rebuilt by hand from that same one-shot digest.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"

namespace h = plinvar::hash;

TEST(Hash, KnownDigests) {
    struct Case {
        std::string in, sha;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(h::sha256_hex(c.in), c.sha) << c.in;

    // Streaming a file larger than one read buffer gives the one-shot digest.
    const plinvar::testing::TempDir dir("plinvar-hash");
    const std::string path = (dir / "big.bin").string();
    std::string data;
    // Each round adds 6 bytes and 1 to 5 digits, 1,088,890 bytes in all.
    for (int i = 0; i < 100000; ++i) data += "中文" + std::to_string(i);
    std::ofstream(path, std::ios::binary) << data;
    EXPECT_EQ(h::sha256_file_hex(path), h::sha256_hex(data));
    std::remove(path.c_str());
    EXPECT_THROW(h::sha256_file_hex(path), std::runtime_error);

    // RFC 4231 test case 2.
    EXPECT_EQ(h::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hash, Base64RoundTripAndStrictDecoding) {
    struct Case {
        std::string raw, b64;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"中文", "5Lit5paH"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h::base64_encode(c.raw), c.b64);
        EXPECT_EQ(h::base64_decode(c.b64), c.raw) << c.b64;
    }
    // 100 bytes encode to 136 characters, past the 64 or 76 at which PEM and MIME text break
    // lines.
    EXPECT_EQ(h::base64_encode(std::string(100, 'a')).find('\n'), std::string::npos);
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zg==Zg==", "Zm9*", "Zm 9v"})
        EXPECT_FALSE(h::base64_decode(bad)) << bad;
}

TEST(Hash, Uuid4Format) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string u = h::uuid4();
        ASSERT_EQ(u.size(), 36u);
        for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
        EXPECT_EQ(u[14], '4');
        // The two top bits of this digit are fixed at 10, which leaves 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
        EXPECT_TRUE(seen.insert(u).second);
    }
}

TEST(Hash, PiecewiseDigestEqualsWholeDigest) {
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    plinvar::hash::Sha256 h;
    // 300000 is 18 * 16384 + 5088, so the last piece is short and ends inside a 64-byte SHA-256
    // block; state has to carry over between updates.
    for (size_t at = 0; at < data.size(); at += 16384) h.update(std::string_view(data).substr(at, 16384));
    EXPECT_EQ(h.hex_digest(), plinvar::hash::sha256_hex(data));
}

TEST(Hash, ContentIdHashesSizeAndBothEnds) {
    plinvar::testing::TempDir dir("contentid");
    constexpr size_t MiB = 1 << 20;
    auto write = [&](const std::string& name, std::string bytes) {
        auto p = (dir.path() / name).string();
        // The unnamed stream closes at the end of this statement, so the bytes have left its
        // buffer before the path is hashed.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    std::string body(2 * MiB, 'a');
    std::string tail_changed = body;
    tail_changed.back() = 'b';  // after the first MiB of a 2 MiB file: not hashed
    std::string longer = body + "c";
    std::string longer_changed = longer;
    longer_changed[MiB + 1] = 'z';  // first byte of the last MiB of a 2 MiB + 1 file
    const std::string empty = write("empty", "");
    EXPECT_EQ(h::content_id(empty), h::sha256_hex("0").substr(0, 16));
    // At exactly 2 MiB only the size and the first MiB count, so two different files of equal size
    // can share an id.
    EXPECT_EQ(h::content_id(write("a", body)), h::content_id(write("b", tail_changed)));
    EXPECT_NE(h::content_id(write("c", longer)), h::content_id(write("d", longer_changed)));
    // At 2 MiB + 1 the input is the size in decimal, the first MiB and the last MiB; the single
    // byte at index MiB is left out. The id is the first 16 hex digits of the digest.
    EXPECT_EQ(
        h::content_id(write("e", longer)),
        h::sha256_hex(std::to_string(2 * MiB + 1) + longer.substr(0, MiB) + longer.substr(MiB + 1)).substr(0, 16));
    EXPECT_THROW(h::content_id((dir.path() / "missing").string()), std::runtime_error);
}
