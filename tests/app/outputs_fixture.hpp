/*
 * Gives a test the output folder with file times it can set and names it can list, and unpacks an
 * archive to compare its entries. The archive settings and the spec loader belong to the process,
 * not to the fixture, so they are put back after each test before the server is taken down.
 */
#pragma once
// The route server with the output folder's helpers, and archives read back
// through libzip, shared by the output and archive tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include "app/routes.hpp"
#include "route_fixture.hpp"

namespace plinvar::testing::rt {

class Outputs : public RouteServer {
protected:
    void TearDown() override {
        routes::zip::set_zip64_limit(0);
        routes::zip::set_between_passes({});
        routes::set_spec_loader({});
        RouteServer::TearDown();
    }
    fs::path out() const { return ws.output(); }
    void stamp(const fs::path& p, long long sec, long nsec) {
        // The first value is the access time and the second the modification time; both get the
        // same moment.
        timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    std::vector<std::string> names(const json::Value& l) {
        std::vector<std::string> v;
        for (const auto& f : l["files"]) v.push_back(f["name"]);
        return v;
    }
};

// Entries read back through libzip: name -> content.
inline std::vector<std::pair<std::string, std::string>> libzip_read(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    zip_error_t err;
    zip_error_init(&err);
    // The last 0 leaves the buffer with the caller, so bytes has to stay alive until the archive
    // is closed.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    // ZIP_CHECKCONS adds stricter consistency checks, so a malformed archive fails at opening.
    zip_t* z = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
    if (!z) {
        // The source still belongs to the caller when opening fails. After a success the archive
        // owns it and zip_close frees it.
        zip_source_free(src);
        ADD_FAILURE() << "libzip refused the archive: " << zip_error_strerror(&err);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
        zip_fclose(f);
        // The name points into the archive's memory, so it is copied before zip_close.
        out.emplace_back(st.name, data);
    }
    zip_close(z);
    return out;
}

}  // namespace plinvar::testing::rt
