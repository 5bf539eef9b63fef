// The overlay's file interface: which files of the resource cache open, and path joining
// between resources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/sha256.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/overlay/files/resource_file_interface.hpp"
#include "runtime/overlay/system_interface.hpp"

using namespace VekMP::Client;
namespace fs = std::filesystem;

namespace {

class OverlayFiles : public ::testing::Test {
protected:
    fs::path base, real_root, root;  // root reaches real_root through a symbolic link
    std::string top;                 // the resolved revision folder: paths are handed out under it
    DownloadedResources resources;
    ResourceFileInterface files;

    void SetUp() override {
        base = fs::temp_directory_path() / ("vek_overlay_files_" + std::to_string(::getpid()));
        fs::remove_all(base);
        real_root = base / "real" / "rev1";
        fs::create_directories(real_root);
        fs::create_directory_symlink(base / "real", base / "cache");
        root = base / "cache" / "rev1";
        Add("hud", "ui/chat.rml", "file", "<rml><body/></rml>");
        Add("hud", "ui/style/chat.rcss", "file", "body { color: red; }");
        Add("hud", "ui/icons/logo.png", "file", "\x89PNG\r\n\x1a\n....");
        Add("hud", "ui/evil.png", "file", "MZ\x90\x00 not really a png");
        Add("hud", "ui/empty.rcss", "file", "");
        Add("hud", "client.lua", "client-script", "print('x')");
        Add("hud", "ui/linked.rml", "file", "<rml/>");
        Add("hud", "ui/changed.rml", "file", "<rml/>");
        Add("hud", "ui/same-size.rml", "file", "<rml/>");
        Add("hud", "ui/elf.png", "file", std::string("\x7f" "ELF\x02\x01\x01", 7));
        // Mach-O headers, fat and thin, both byte orders.
        const char* macho[] = {"\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA", "\xFE\xED\xFA\xCE",
                               "\xCE\xFA\xED\xFE", "\xFE\xED\xFA\xCF", "\xCF\xFA\xED\xFE"};
        for (int i = 0; i < 6; ++i) Add("hud", "ui/macho" + std::to_string(i) + ".png", "file", std::string(macho[i], 4) + "....");
        Add("hud", "ui/alias.rml", "file", "<rml/>");
        Add("hud", "ui/moved/page.rml", "file", "<rml/>");
        Add("hud", "ui/script.rml", "client-script", "<rml/>");
        Add("shop", "ui/shop.rml", "file", "<rml/>");
        Add("shop", "ui/shop.png", "file", "\x89PNG");
        // A second entry under the key of an earlier one: the earlier one stays.
        ResourceFileEntry again = resources.files.front();
        again.sha256 = VekMP::sha256_hex_of_string("something else");
        resources.files.push_back(again);
        // After verification: one file replaced by a link, one changed in place.
        const fs::path linked = CachePath("hud", "ui/linked.rml");
        fs::remove(linked);
        fs::create_symlink(CachePath("hud", "ui/chat.rml"), linked);
        std::ofstream(CachePath("hud", "ui/changed.rml"), std::ios::binary) << "<rml>";
        std::ofstream(CachePath("hud", "ui/same-size.rml"), std::ios::binary) << "<RML/>";
        // A link to a file whose name differs only in letter case: its final path has the same key.
        const fs::path alias = CachePath("hud", "ui/alias.rml");
        fs::rename(alias, alias.parent_path() / "ALIAS.rml");
        fs::create_symlink("ALIAS.rml", alias);
        // A folder replaced by a link to a copy of it: the file itself is no link.
        const fs::path moved = CachePath("hud", "ui/moved");
        fs::rename(moved, moved.parent_path() / "elsewhere");
        fs::create_directory_symlink("elsewhere", moved);
        files.set_resources(resources, root);
        top = fs::weakly_canonical(root).string();
    }
    void TearDown() override { fs::remove_all(base); }

    fs::path CachePath(const std::string& resource, const std::string& path) {
        ResourceFileEntry e;
        e.resource = resource;
        e.path = path;
        return cache_path_for(root, e);
    }
    void Add(const std::string& resource, const std::string& path, const std::string& kind, const std::string& content) {
        ResourceFileEntry e;
        e.resource = resource;
        e.path = path;
        e.kind = kind;
        e.size = content.size();
        e.sha256 = VekMP::sha256_hex_of_string(content);
        resources.files.push_back(e);
        const fs::path p = cache_path_for(real_root, e);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string ReadAll(const std::string& path, bool* opened) {
        const Rml::FileHandle h = files.Open(path);
        *opened = h != 0;
        if (!h) return std::string();
        std::string out(files.Length(h), '\0');
        EXPECT_EQ(files.Read(out.data(), out.size(), h), out.size());
        files.Close(h);
        return out;
    }
};

}  // namespace

TEST_F(OverlayFiles, WhichFilesOpen) {
    const std::string ui = top + "/resources/hud/ui/";
    const struct {
        const char* name;
        std::string path;
        bool opens;
    } cases[] = {
        {"listed document", ui + "chat.rml", true},
        {"other letter case", top + "/resources/HUD/UI/Chat.RML", true},
        {"dot-dot segments", ui + "style/../chat.rml", true},
        {"repeated separators", ui + "//style//chat.rcss", true},
        {"empty file with the empty-content hash", ui + "empty.rcss", true},
        {"other resource's file", top + "/resources/shop/ui/shop.rml", true},
        {"client script", top + "/resources/hud/client.lua", false},
        {"file replaced by a link", ui + "linked.rml", false},
        {"file changed after verification", ui + "changed.rml", false},
        {"file changed in place to the same size", ui + "same-size.rml", false},
        {"file replaced by a link to its other-cased name", ui + "alias.rml", false},
        {"file under a folder replaced by a link", ui + "moved/page.rml", false},
        {"ELF file with its catalog hash", ui + "elf.png", false},
        {"client script with a document's extension", ui + "script.rml", false},
        {"system font", ResourceFileInterface::system_font_files()[0], true},
        {"system font by another writing", "/USR/share/fonts/truetype/dejavu/../dejavu/DejaVuSerif.ttf", true},
        {"executable disguised as an image", ui + "evil.png", false},
        {"not in the catalog", ui + "missing.rml", false},
        {"relative path", "resources/hud/ui/chat.rml", false},
        {"denied marker", kDeniedResourcePath, false},
    };
    for (const auto& c : cases) {
        bool opened = false;
        const std::string content = ReadAll(c.path, &opened);
        EXPECT_EQ(opened, c.opens) << c.name;
    }
    for (int i = 0; i < 6; ++i) {
        bool opened = false;
        ReadAll(ui + "macho" + std::to_string(i) + ".png", &opened);
        EXPECT_FALSE(opened) << "Mach-O header " << i;
    }
    bool opened = false;
    EXPECT_EQ(ReadAll(ui + "empty.rcss", &opened), "");
    EXPECT_EQ(ReadAll(ui + "chat.rml", &opened), "<rml><body/></rml>");  // the first entry of its key
    // The revision folder was given through a link and resolved once, so the final paths of the
    // files match the paths they are indexed under.
    EXPECT_EQ(files.revision_folder(), fs::weakly_canonical(real_root));
}

TEST_F(OverlayFiles, ReadSeekAndHandles) {
    const Rml::FileHandle h = files.Open(top + "/resources/hud/ui/style/chat.rcss");
    ASSERT_NE(h, 0u);
    const size_t length = files.Length(h);
    EXPECT_TRUE(files.Seek(h, 0, SEEK_END));
    EXPECT_EQ(files.Tell(h), length);
    EXPECT_FALSE(files.Seek(h, 1, SEEK_CUR));  // one byte past the end: refused, position kept
    EXPECT_EQ(files.Tell(h), length);
    EXPECT_FALSE(files.Seek(h, -1, SEEK_SET));
    EXPECT_FALSE(files.Seek(h, 0, 7));
    ASSERT_GT(length, 8u);
    char buf[64];
    ASSERT_TRUE(files.Seek(h, 2, SEEK_SET));
    ASSERT_EQ(files.Read(buf, 2, h), 2u);
    EXPECT_EQ(files.Tell(h), 4u) << "a read moves the position by what it copied";
    EXPECT_EQ(files.Read(buf + 2, sizeof buf - 2, h), length - 4);
    EXPECT_EQ(files.Tell(h), length);
    EXPECT_EQ(files.Read(nullptr, 4, h), 0u);
    files.Close(h);
    EXPECT_EQ(files.Length(h), 0u);
    EXPECT_EQ(files.Read(buf, 4, h), 0u);
    const Rml::FileHandle again = files.Open(top + "/resources/hud/ui/style/chat.rcss");
    EXPECT_NE(again, h);  // handles are not reused
    files.Close(again);

    // A new resource set drops the files of resources no longer in it.
    DownloadedResources only_shop;
    for (const auto& e : resources.files)
        if (e.resource == "shop") only_shop.files.push_back(e);
    files.set_resources(only_shop, root);
    EXPECT_EQ(files.Open(top + "/resources/hud/ui/chat.rml"), 0u);
    const Rml::FileHandle font = files.Open(ResourceFileInterface::system_font_files()[0]);
    EXPECT_NE(font, 0u) << "the system fonts stay indexed";
    files.Close(font);
    const Rml::FileHandle shop = files.Open(top + "/resources/shop/ui/shop.rml");
    EXPECT_NE(shop, 0u);
    files.Close(shop);
}

// A file over 256 MiB never opens, even when the catalog lists it with its size and digest (a
// sparse file of zeros: nothing of it is read).
TEST_F(OverlayFiles, AFileOverTheSizeBoundNeverOpens) {
    const std::uint64_t size = 268435457;
    ResourceFileEntry e;
    e.resource = "hud";
    e.path = "ui/huge.png";
    e.kind = "file";
    e.size = size;
    VekMP::Sha256 hash;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        hash.update(zeros.data(), n);
        left -= n;
    }
    e.sha256 = VekMP::digest_to_hex(hash.finish());
    resources.files.push_back(e);
    const fs::path p = cache_path_for(real_root, e);
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, size);
    files.set_resources(resources, root);
    EXPECT_EQ(files.Open(top + "/resources/hud/ui/huge.png"), 0u);
    EXPECT_NE(files.Open(top + "/resources/hud/ui/chat.rml"), 0u);
}

TEST_F(OverlayFiles, JoinedPathsStayInTheirResource) {
    OverlaySystemInterface system(0, 0);
    system.file_interface = &files;
    const std::string res = top + "/resources/";
    const struct {
        const char* name;
        std::string document, path, joined;
    } cases[] = {
        {"sheet beside the document", res + "hud/ui/chat.rml", "style/chat.rcss", res + "hud/ui/style/chat.rcss"},
        {"image in another folder of the resource", res + "hud/ui/style/chat.rcss", "../icons/logo.png", res + "hud/ui/icons/logo.png"},
        {"image of another resource", res + "hud/ui/chat.rml", "../../shop/ui/shop.png", kDeniedResourcePath},
        {"absolute path into another resource", res + "hud/ui/chat.rml", res + "shop/ui/shop.png", kDeniedResourcePath},
        {"client script of the same resource", res + "hud/ui/chat.rml", "../client.lua", kDeniedResourcePath},
        {"system font", res + "hud/ui/chat.rml", ResourceFileInterface::system_font_files()[0], kDeniedResourcePath},
        {"from the resource's folder", res + "hud/ui/", "chat.rml", res + "hud/ui/chat.rml"},
        {"from the resource's top folder", res + "hud/", "ui/chat.rml", res + "hud/ui/chat.rml"},
        {"from a folder two resources share", res, "shop/ui/shop.rml", kDeniedResourcePath},
    };
    for (const auto& c : cases) {
        std::string out;
        system.JoinPath(out, c.document, c.path);
        EXPECT_EQ(out, c.joined) << c.name;
    }
    // An asking path that is neither an indexed file nor written as a folder gets no owner.
    EXPECT_TRUE(files.is_join_allowed(res + "hud/ui/", res + "hud/ui/chat.rml"));
    EXPECT_FALSE(files.is_join_allowed(res + "hud/ui", res + "hud/ui/chat.rml"));
}

// A folder whose key two resources share (names that differ only in letter case) belongs to
// neither: nothing may be joined from it.
TEST_F(OverlayFiles, AFolderOfTwoResourcesLetsNeitherJoin) {
    const std::string ui = top + "/resources/hud/ui/";
    EXPECT_TRUE(files.is_join_allowed(ui, ui + "chat.rml"));
    Add("HUD", "ui/other.rml", "file", "<rml/>");
    files.set_resources(resources, root);
    EXPECT_FALSE(files.is_join_allowed(ui, ui + "chat.rml"));
    EXPECT_FALSE(files.is_join_allowed(ui, ui + "other.rml"));
    EXPECT_TRUE(files.is_join_allowed(ui + "chat.rml", ui + "style/chat.rcss"));
}
