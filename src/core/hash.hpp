#pragma once
// SHA-256, HMAC and Base64 (OpenSSL).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plinvar::hash {

std::string sha256_hex(std::string_view data);
std::string sha256_file_hex(const std::string& path);  // streams the file; throws on error
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string base64_encode(std::string_view data);  // no line breaks
std::optional<std::string> base64_decode(std::string_view text);
std::string uuid4();  // random, lower-case, 8-4-4-4-12

// SHA-256 fed piece by piece (for data streamed to disk).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view piece);
    std::string hex_digest();  // lower-case; ends the digest
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Content id of a file: the first 16 hex digits of SHA-256 over its size as
// decimal text, its first MiB and, above 2 MiB, its last MiB. Cheap for huge
// videos; equal bytes give equal ids wherever the file lies. Throws on a
// missing or unreadable file.
std::string content_id(const std::string& path);

}  // namespace plinvar::hash
