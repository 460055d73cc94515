#include "core/storage/sqlite/database_url.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vondrik::sqlite {
namespace {

TEST(RedactedDatabaseUrl, HidesPasswordsAndKeepsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"vondrik.db", "vondrik.db"},
        {"/srv/v:1@x.db", "/srv/v:1@x.db"},
        {"sqlite://data/v.db?mode=rwc", "sqlite://data/v.db?mode=rwc"},
        {"postgres://host:5432/db", "postgres://host:5432/db"},
        {"postgres://user@host:5432/db", "postgres://user@host:5432/db"},
        {"postgres://user:s3cret@host:5432/db", "postgres://user:***@host:5432/db"},
        {"sqlite://u:p@ss:w@rd@/v.db", "sqlite://u:***@/v.db"},
        {"postgres://u:pa/ss@h/db", "postgres://u:***@h/db"},
        {"postgresql://user:s3cret@host?sslmode=require", "postgresql://user:***@host?sslmode=require"},
        {"x.db?mode=ro&password=s3cret&cache=shared", "x.db?mode=ro&password=***&cache=shared"},
        {"x.db?pass%77ord=s3cret", "x.db?pass%77ord=***"},
        {"x.db?password", "x.db?password"},
        {"x.db?", "x.db?"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redacted_database_url(url), shown) << url;
}

}  // namespace
}  // namespace vondrik::sqlite
