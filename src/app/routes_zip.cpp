// The batch download: the finished videos (and the reshoot advice) as one
// ZIP archive of stored entries, streamed with its exact length known up
// front. Pass 1 reads every file for its CRC and notes what it read; pass 2
// sends the same files again, and a file that changed in between aborts the
// connection, so a wrong archive never goes out whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace plinvar::routes {

namespace zip {

namespace {

void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t FLAGS = 0x0800;  // names in UTF-8
constexpr std::uint32_t DOS_TIME = 0x0000, DOS_DATE = 0x0021;
constexpr std::uint32_t EXTERNAL = 0x0180u << 16;

bool big(std::uint64_t v, std::uint64_t limit) { return v >= limit; }

}  // namespace

std::string local_header(const Entry& e, std::uint64_t offset, std::uint64_t limit) {
    const bool z64 = big(e.size, limit);
    std::string out;
    put32(out, 0x04034b50);
    put16(out, z64 || big(offset, limit) ? 45 : 20);
    put16(out, FLAGS);
    put16(out, 0);
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, e.crc);
    put32(out, z64 ? 0xffffffffu : static_cast<std::uint32_t>(e.size));
    put32(out, z64 ? 0xffffffffu : static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, z64 ? 20 : 0);
    out += e.name;
    if (z64) {
        put16(out, 0x0001);
        put16(out, 16);
        put64(out, e.size);
        put64(out, e.size);
    }
    return out;
}

std::string central(const std::vector<Entry>& entries, const std::vector<std::uint64_t>& offsets,
                    std::uint64_t cd_offset, std::uint64_t limit) {
    std::string cd;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool zs = big(e.size, limit), zo = big(offsets[i], limit);
        std::string extra;
        if (zs) {
            put64(extra, e.size);
            put64(extra, e.size);
        }
        if (zo) put64(extra, offsets[i]);
        if (!extra.empty()) {
            std::string head;
            put16(head, 0x0001);
            put16(head, static_cast<std::uint32_t>(extra.size()));
            extra = head + extra;
        }
        const std::uint32_t version = zs || zo ? 45 : 20;
        put32(cd, 0x02014b50);
        put16(cd, version);  // made by: host 0
        put16(cd, version);
        put16(cd, FLAGS);
        put16(cd, 0);
        put16(cd, DOS_TIME);
        put16(cd, DOS_DATE);
        put32(cd, e.crc);
        put32(cd, zs ? 0xffffffffu : static_cast<std::uint32_t>(e.size));
        put32(cd, zs ? 0xffffffffu : static_cast<std::uint32_t>(e.size));
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        put16(cd, static_cast<std::uint32_t>(extra.size()));
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        put32(cd, EXTERNAL);
        put32(cd, zo ? 0xffffffffu : static_cast<std::uint32_t>(offsets[i]));
        cd += e.name;
        cd += extra;
    }
    const std::uint64_t n = entries.size(), cd_size = cd.size();
    const bool z64 = n >= 0xffff || big(cd_size, limit) || big(cd_offset, limit);
    if (z64) {
        const std::uint64_t rec = cd_offset + cd_size;
        put32(cd, 0x06064b50);
        put64(cd, 44);
        put16(cd, 45);
        put16(cd, 45);
        put32(cd, 0);
        put32(cd, 0);
        put64(cd, n);
        put64(cd, n);
        put64(cd, cd_size);
        put64(cd, cd_offset);
        put32(cd, 0x07064b50);
        put32(cd, 0);
        put64(cd, rec);
        put32(cd, 1);
    }
    put32(cd, 0x06054b50);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, z64 ? 0xffff : static_cast<std::uint32_t>(n));
    put16(cd, z64 ? 0xffff : static_cast<std::uint32_t>(n));
    put32(cd, z64 ? 0xffffffffu : static_cast<std::uint32_t>(cd_size));
    put32(cd, z64 ? 0xffffffffu : static_cast<std::uint32_t>(cd_offset));
    put16(cd, 0);
    return cd;
}

namespace {

constexpr std::size_t BUF = 1 << 20;

// One file of the archive, opened below its folder without following a
// link at any component.
struct Fd {
    int fd = -1;
    beneath::Fd held;
    Fd(int dirfd, const std::string& name, const fs::path& p) {
        if (const int err = beneath::open_at(dirfd, name, O_RDONLY | O_NONBLOCK, held))
            throw fs::filesystem_error("open", p, std::error_code(err, std::generic_category()));
        fd = held.get();
    }
};

struct Id {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    bool operator==(const Id& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Id id_of(int fd, const fs::path& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw fs::filesystem_error("stat", p, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("not a file", p, std::error_code(EINVAL, std::generic_category()));
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Reads the whole file in 1 MiB pieces, passing each to `each`.
template <class F>
std::uint64_t read_all(int fd, const fs::path& p, std::vector<char>& buf, F each) {
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fs::filesystem_error("read", p, std::error_code(errno, std::generic_category()));
        if (n == 0) return total;
        each(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
}

std::uint32_t crc_update(std::uint32_t crc, const char* data, std::size_t n) {
    while (n > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
        data += piece;
        n -= piece;
    }
    return crc;
}

std::atomic<std::uint64_t> g_limit{0xffffffffu};

}  // namespace

void set_zip64_limit(std::uint64_t limit) { g_limit = limit ? limit : 0xffffffffu; }

std::mutex g_hook_mu;
std::function<void()> g_between;
void set_between_passes(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mu);
    g_between = std::move(hook);
}

struct Plan {
    std::vector<Entry> entries;
    std::vector<int> dirs;           // the folder each file is opened in
    std::vector<std::string> names;  // its name there
    std::vector<fs::path> paths;     // for messages
    std::vector<Id> ids;
    std::vector<std::uint64_t> offsets;
    std::uint64_t cd_offset = 0;
    std::string tail;
    std::uint64_t length = 0;
};

}  // namespace zip

namespace {

// The finished videos of the output folder (no link, no temporary, no
// rejected one) and the reshoot advice, in archive order; false (answered)
// when there is nothing to pack.
bool plan_files(server::Exchange& ex, const beneath::Fd& out, const beneath::Fd& work, zip::Plan& plan) {
    std::vector<std::pair<std::string, std::string>> videos;  // (lower-cased name, name)
    for (const auto& name : beneath::entries(out.get())) {
        if (!text::lower(name).ends_with(".mp4") || name.ends_with(".rejected.mp4") || files::is_temporary_name(name))
            continue;
        // A link is no video of the batch.
        struct stat st {};
        if (::fstatat(out.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        videos.emplace_back(text::lower(name), name);
    }
    if (videos.empty()) {
        ex.json(json::Value{{"error", "这一批没有成片"}}, 404);
        return false;
    }
    std::stable_sort(videos.begin(), videos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& v : videos) {
        plan.entries.push_back({v.second, 0, 0});
        plan.dirs.push_back(out.get());
        plan.names.push_back(v.second);
        plan.paths.push_back(ex.ctx.output.real / v.second);
    }
    struct stat st {};
    if (work && ::fstatat(work.get(), "RESHOOT.txt", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        plan.entries.push_back({"下一批可以更好.txt", 0, 0});
        plan.dirs.push_back(work.get());
        plan.names.push_back("RESHOOT.txt");
        plan.paths.push_back(ex.ctx.work.real / "RESHOOT.txt");
    }
    return true;
}

// Pass 1: sizes and CRCs, and what each file was; then the archive's layout.
void measure(zip::Plan& plan, std::vector<char>& buf, std::uint64_t limit) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < plan.paths.size(); ++i) {
        zip::Fd f(plan.dirs[i], plan.names[i], plan.paths[i]);
        const zip::Id before = zip::id_of(f.fd, plan.paths[i]);
        std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
        const std::uint64_t n = zip::read_all(f.fd, plan.paths[i], buf,
                                              [&](const char* d, std::size_t k) { crc = zip::crc_update(crc, d, k); });
        if (!(zip::id_of(f.fd, plan.paths[i]) == before) || n != static_cast<std::uint64_t>(before.size))
            throw std::runtime_error("changed while read: " + plan.paths[i].string());
        plan.entries[i].size = n;
        plan.entries[i].crc = crc;
        plan.ids.push_back(before);
        plan.offsets.push_back(offset);
        offset += zip::local_header(plan.entries[i], offset, limit).size() + n;
    }
    plan.cd_offset = offset;
    plan.tail = zip::central(plan.entries, plan.offsets, offset, limit);
    plan.length = offset + plan.tail.size();
}

// Pass 2: the same files again; any change aborts before the archive is whole.
void send_archive(server::Exchange& ex, const zip::Plan& plan, std::vector<char>& buf, std::uint64_t limit) {
    ex.begin(200);
    ex.header("Content-Type", "application/zip");
    ex.header("Content-Length", std::to_string(plan.length));
    ex.header("Content-Disposition", "attachment; filename=ads.zip; filename*=UTF-8''%E6%88%90%E7%89%87.zip");
    ex.header("Cache-Control", "no-store");
    ex.end_headers();
    for (std::size_t i = 0; i < plan.paths.size(); ++i) {
        zip::Fd f(plan.dirs[i], plan.names[i], plan.paths[i]);
        if (!(zip::id_of(f.fd, plan.paths[i]) == plan.ids[i]))
            throw std::runtime_error("changed between passes: " + plan.paths[i].string());
        ex.write(zip::local_header(plan.entries[i], plan.offsets[i], limit));
        std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
        std::uint64_t sent = 0;
        zip::read_all(f.fd, plan.paths[i], buf, [&](const char* d, std::size_t k) {
            if (sent + k > plan.entries[i].size) throw std::runtime_error("grew: " + plan.paths[i].string());
            crc = zip::crc_update(crc, d, k);
            sent += k;
            // The last piece goes out only once it is known to be right.
            if (sent == plan.entries[i].size && crc != plan.entries[i].crc)
                throw std::runtime_error("changed between passes: " + plan.paths[i].string());
            ex.write(std::string_view(d, k));
        });
        if (sent != plan.entries[i].size || crc != plan.entries[i].crc)
            throw std::runtime_error("changed between passes: " + plan.paths[i].string());
    }
    ex.write(plan.tail);
}

void zip_route(server::Exchange& ex) {
    if (!ex.take_heavy_slot()) return;
    beneath::Fd out, work;
    try {
        out = ex.ctx.output.open();
    } catch (const std::system_error&) {
        ex.json(json::Value{{"error", "还没有跑过批"}}, 404);
        return;
    }
    try {
        work = ex.ctx.work.open();
    } catch (const std::system_error&) {
    }
    zip::Plan plan;
    if (!plan_files(ex, out, work, plan)) return;
    std::vector<char> buf(zip::BUF);
    const std::uint64_t limit = zip::g_limit.load();
    measure(plan, buf, limit);
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(zip::g_hook_mu);
            hook = zip::g_between;
        }
        if (hook) hook();
    }
    // Made: sending it is a download like any other, under the slow-reader
    // rules, and holds no heavy slot however slowly its client reads.
    ex.release_heavy_slot();
    send_archive(ex, plan, buf, limit);
}

}  // namespace

namespace detail {

void install_zip() {
    // Building the archive reads every video: not for another site's page.
    server::set_get({.path = "/api/zip", .order = 21, .side_effect = true}, zip_route);
}

}  // namespace detail

}  // namespace plinvar::routes
