// The program's whole GET table, as the route files register it: each route
// has an order of its own, and no prefix route is tried before a route whose
// path it would take.
#include <gtest/gtest.h>

#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/server_detail.hpp"

using namespace plinvar;

TEST(RouteTable, OrdersAreUniqueAndNoPrefixHidesARoute) {
    server::clear_routes();
    // Two route files giving one order throw here.
    ASSERT_NO_THROW(routes::install());
    ASSERT_NO_THROW(server::ensure_default_routes());
    const auto table = server::get_routes();
    ASSERT_GT(table.size(), 10u);
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].order, table[i].order) << table[i - 1].path << " / " << table[i].path;
    for (const auto& prefix : table) {
        if (!prefix.prefix) continue;
        for (const auto& r : table) {
            if (r.order > prefix.order) {
                EXPECT_FALSE(r.path.starts_with(prefix.path)) << prefix.path << " takes " << r.path;
            }
        }
    }
    server::clear_routes();
}
