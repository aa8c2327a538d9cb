/*
 * Turns bytes, files and random data into text: SHA-256 and HMAC digests as lower-case hex, Base64
 * both ways, and random UUIDs, with OpenSSL doing the hashing. The digest functions share one
 * shape: fill a raw buffer, let OpenSSL set the length, pass both to the hex helper. Whole files
 * are hashed in chunks, while the content id samples only the ends of a large file through one
 * open descriptor. The incremental class holds its context between calls, so pieces must arrive in
 * order and before the digest is taken. Failures throw, except that malformed Base64 gives an
 * empty optional.
 */
#include "core/hash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/files.hpp"

namespace plinvar::hash {

namespace {

std::string hex(const unsigned char* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, so 0xAF is written as "af".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return out;
}

struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 计算失败");
    return hex(md, len);
}

std::string sha256_file_hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("读取失败：" + path);
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 计算失败");
    std::array<char, 1 << 16> buf;
    // The last read usually comes up short and sets the fail state, yet gcount still tells how
    // many bytes arrived. Without that second test the tail would be left out of the digest. For
    // 70000 bytes the loop hashes 65536, then 4464, then stops on a count of zero.
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("读取失败：" + path);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len);
}

std::string content_id(const std::string& path) {
    constexpr off_t window = 1 << 20;
    // Opened as files' reads are, so a folder pinned for reading is read beneath.
    const int fd = files::open_read(path);
    if (fd < 0) throw std::runtime_error("读取失败：" + path);
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the open descriptor, not the path, so the size and the bytes hashed come from the
    // same file even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("读取失败：" + path);
    const off_t size = st.st_size;
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 计算失败");
    const std::string size_text = std::to_string(size);
    // The size goes in first, so files that share their sampled bytes but differ in length get
    // different digest input.
    EVP_DigestUpdate(ctx.get(), size_text.data(), size_text.size());
    std::string buf(static_cast<size_t>(window), '\0');
    auto feed = [&](off_t from) {
        size_t got = 0;
        // pread may return less than asked, so the window is filled in steps, and a signal only
        // repeats the call. At end of file the loop stops, and just the bytes received are hashed.
        while (got < buf.size()) {
            const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("读取失败：" + path);
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), got);
    };
    feed(0);
    // Above two windows the tail cannot overlap the head: a 3 MiB file feeds bytes from 0 to 1
    // MiB, then from 2 to 3 MiB.
    if (size > 2 * window) feed(size - window);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex(md, len).substr(0, 16);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
        throw std::runtime_error("HMAC-SHA256 计算失败");
    return hex(md, len);
}

std::string base64_encode(std::string_view data) {
    // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
    // not counted in n.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Strict: standard alphabet, padded to a multiple of four, '=' only at the end.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only at the end of the last group. Anywhere else '=' has no value
        // and the text is rejected.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k)
            if ((v[k] = value(text[i + k])) < 0) return std::nullopt;
        // Four 6-bit values make 24 bits, read back as up to three bytes. "Zg==" gives 25 and 32
        // with pad 2, so n >> 16 is 102 and the result is "f".
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string uuid4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("随机数生成失败");
    // Sets the version digit to 4, and the next line limits the first digit of the fourth group to
    // 8, 9, a or b, as a random UUID requires.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const std::string h = hex(b, sizeof b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || !EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 计算失败");
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
    if (!EVP_DigestUpdate(impl_->ctx.get(), piece.data(), piece.size())) throw std::runtime_error("SHA-256 计算失败");
}

// Finalising closes the context, so no update or second digest may follow on the same object.
std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(impl_->ctx.get(), md, &len)) throw std::runtime_error("SHA-256 计算失败");
    return hex(md, len);
}

}  // namespace plinvar::hash
