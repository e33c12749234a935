#include <gtest/gtest.h>

#include "http_request.h"
#include "http_resource.h"
#include "resource_table.h"

using namespace httpserver;

namespace {

class dummy_resource : public http_resource {};

TEST(SplitPath, DropsEmptySegments) {
    struct Case {
        const char* path;
        std::vector<std::string> pieces;
    } cases[] = {
        { "", {} },
        { "/", {} },
        { "//", {} },
        { "/command", { "command" } },
        { "/command/", { "command" } },
        { "//command///Volume Set//5", { "command", "Volume Set", "5" } },
        { "a/b", { "a", "b" } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_path(c.path), c.pieces) << c.path;
    }
}

TEST(HttpRequest, PiecesArgsAndHeaders) {
    http_request req("GET", "/a//b/");
    req.add_arg("names", "true");
    req.add_arg("x", "1 2");
    req.add_header("Content-Type", "application/json");
    EXPECT_EQ(req.get_path_piece(0), "a");
    EXPECT_EQ(req.get_path_piece(1), "b");
    EXPECT_EQ(req.get_path_piece(2), "");
    EXPECT_EQ(req.get_path_piece(-1), "");
    EXPECT_EQ(req.get_arg("names"), "true");
    EXPECT_EQ(req.get_arg("missing"), "");
    EXPECT_EQ(req.get_querystring(), "?names=true&x=1 2");
    EXPECT_EQ(req.get_header("content-type"), "application/json");
    EXPECT_EQ(http_request("GET", "/").get_querystring(), "");
}

class ResourceTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(table.add("/zuvd", &status, true, answer_time::quick));
        ASSERT_TRUE(table.add("/zuvd/ports", &ports, true));
        ASSERT_TRUE(table.add("/zuvd/testing/", &testing, true));
        ASSERT_TRUE(table.add("/exact", &exact, false));
    }
    resource_table table;
    dummy_resource status, ports, testing, exact;
};

// The entry that answers also says how long its handlers may take: only
// "/zuvd" was registered as quick.
TEST_F(ResourceTableTest, MostSegmentsWin) {
    struct Case {
        const char* path;
        http_resource* expected;
    } cases[] = {
        { "/zuvd", &status },        { "/zuvd/status", &status },
        { "/zuvd/ports", &ports },   { "/zuvd/ports/list/x", &ports },
        { "//zuvd//ports", &ports }, { "/zuvd/testing/tests", &testing },
        { "/zuvd/portsX", &status }, { "/zuv", nullptr },
        { "/zuvdx", nullptr },       { "/", nullptr },
        { "/exact", &exact },        { "/exact/", &exact },
        { "/exact/below", nullptr }, { "/other", nullptr },
    };
    for (const auto& c : cases) {
        const resource_table::match found = table.find(split_path(c.path));
        EXPECT_EQ(found.resource, c.expected) << c.path;
        EXPECT_EQ(found.time == answer_time::quick, c.expected == &status) << c.path;
    }
}

TEST_F(ResourceTableTest, DuplicateAndRemove) {
    dummy_resource other;
    EXPECT_FALSE(table.add("zuvd/", &other, true)) << "same segments as /zuvd";
    EXPECT_FALSE(table.add("/null", nullptr, true));
    EXPECT_TRUE(table.remove("/zuvd/ports"));
    EXPECT_FALSE(table.remove("/zuvd/ports"));
    EXPECT_EQ(table.find(split_path("/zuvd/ports/x")).resource, &status);
}

TEST(ResourceTable, RootFamilyCatchesEverythingElse) {
    resource_table table;
    dummy_resource root, cmd;
    table.add("/", &root, true);
    table.add("/command", &cmd, true);
    EXPECT_EQ(table.find(split_path("/")).resource, &root);
    EXPECT_EQ(table.find(split_path("/anything/else")).resource, &root);
    EXPECT_EQ(table.find(split_path("/command/x")).resource, &cmd);
}

} // namespace
