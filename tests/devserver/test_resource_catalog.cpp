// The devserver's resource catalog: a resource lists its shared scripts before its other files,
// each group by path, and numbers them in that order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/devserver/resource_server.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ResourceCatalog, SharedScriptsComeFirstThenPaths) {
    const fs::path root = fs::temp_directory_path() / ("vek-catalog-" + std::to_string(::getpid()));
    for (const char* rel : {"a.lua", "aaa.txt", "b/client.lua", "shared/z.lua", "shared/b.lua", "shared/readme.txt", "ui/x.rml"}) {
        fs::create_directories((root / "demo" / rel).parent_path());
        std::ofstream(root / "demo" / rel) << rel;
    }
    const auto doc = nlohmann::json::parse(VekMP::DevServer::build_resource_catalog(root).text);
    fs::remove_all(root);
    std::vector<std::string> listed;
    for (const auto& file : doc["resources"][0]["files"]) {
        EXPECT_EQ(file["order"], listed.size());
        listed.push_back(file["path"]);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"shared/b.lua", "shared/z.lua", "a.lua", "aaa.txt", "b/client.lua",
                                                "shared/readme.txt", "ui/x.rml"}));
}

}  // namespace
