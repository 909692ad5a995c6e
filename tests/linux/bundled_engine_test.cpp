#include <gtest/gtest.h>

#include <set>

#include "linux/linux.hpp"

namespace li = linux_integration;

namespace {

constexpr std::string_view kDir = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1";

TEST(BundledEngine, EnginePathsFile) {
    auto ok = li::parse_engine_paths(
        "dir /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1\n"
        "66752129 /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1\n"
        "67155818 /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/injected-bundle/\n");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->helper_dir, kDir);
    ASSERT_EQ(ok->paths.size(), 2u);
    EXPECT_EQ(ok->paths[0].offset, 66752129u);
    EXPECT_EQ(ok->paths[1].text, std::string(kDir) + "/injected-bundle/");

    // Each of these would make the app write to a place the build did not record.
    const std::vector<std::string> bad = {
        "",
        "dir /a\n",                                 // no paths
        "12 /a\n",                                  // no folder line
        "dir relative\n12 relative\n",              // relative folder
        "dir /a/b\n12 /a/bc\n",                     // a sibling, not a path in the folder
        "dir /a/b\n12 /elsewhere\n",                // outside the folder
        "dir /a/b\nx12 /a/b\n",                     // offset not a number
        "dir /a/b\n-12 /a/b\n",                     // negative offset
        "dir /a/b\n99999999999999999999999 /a/b\n"  // offset out of range
    };
    for (const auto& text : bad) {
        auto r = li::parse_engine_paths(text);
        EXPECT_FALSE(r.has_value()) << text;
        if (!r) {
            EXPECT_EQ(r.error(), "usr/lib/olvex-engine-paths is malformed");
        }
    }
}

TEST(BundledEngine, LinkPathFitsTheCompiledInFolder) {
    auto link = li::helper_link_path("/run/user/1000", "/tmp/.mount_QuorvaAbCdEf", kDir.size());
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_TRUE(link->starts_with("/run/user/1000/olvex-")) << *link;
    EXPECT_EQ(link->size(), std::string("/run/user/1000/olvex-").size() + 8);
    // The same mount point always gives the same link; another mount point another one.
    EXPECT_EQ(*link, *li::helper_link_path("/run/user/1000/", "/tmp/.mount_QuorvaAbCdEf", 40));
    EXPECT_NE(*link, *li::helper_link_path("/run/user/1000", "/tmp/.mount_QuorvaXyZxYz", 40));

    // A runtime folder so long that the link cannot fit: a clear error, never a cut path.
    const std::string long_dir = "/tmp/" + std::string(30, 'r');
    auto too_long = li::helper_link_path(long_dir, "/mnt/app", kDir.size());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().find("use a shorter XDG_RUNTIME_DIR"), std::string::npos);
    // Exactly the room is fine.
    const std::string exact_dir = "/" + std::string(kDir.size() - 15 - 1, 'r');
    EXPECT_TRUE(li::helper_link_path(exact_dir, "/mnt/app", kDir.size()).has_value());
}

TEST(BundledEngine, RedirectedPathKeepsTheStringLength) {
    const std::string link = "/run/user/0/olvex-0123abcd";
    const std::string bundle = std::string(kDir) + "/injected-bundle/";
    auto dir = li::redirected_path(kDir, kDir, link);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->size(), kDir.size());
    EXPECT_EQ(std::string(dir->c_str()), link);
    auto b = li::redirected_path(bundle, kDir, link);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), bundle.size());
    EXPECT_EQ(std::string(b->c_str()), link + "/injected-bundle/");

    EXPECT_FALSE(li::redirected_path("/other/place", kDir, link).has_value());
    EXPECT_FALSE(li::redirected_path(kDir, kDir, std::string(kDir) + "x").has_value());
}

TEST(BundledEngine, GstreamerOfTheBundledCore) {
    const std::string appdir = "/tmp/.mount_Q";
    const std::string scanner = appdir + "/usr/lib/gstreamer-1.0/gst-plugin-scanner";
    const auto with_scanner = [&](const std::string& p) { return p == scanner; };
    const auto without = [](const std::string&) { return false; };
    using E = li::EnvList;
    struct Case {
        const char* name;
        E env;
        bool scanner_present;
        E expected;
    };
    const std::vector<Case> cases = {
        {"nothing chosen",
         {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}},
         true,
         {{"GST_PLUGIN_SYSTEM_PATH_1_0", appdir + "/usr/lib/olvex-gstreamer"},
          {"GST_PLUGIN_SCANNER_1_0", scanner},
          {"GST_REGISTRY_1_0", "/c/gstreamer-1.0/registry-olvex-appimage.x86_64.bin"}}},
        {"cache from HOME, relative XDG_CACHE_HOME ignored, no scanner",
         {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "rel"}},
         false,
         {{"GST_PLUGIN_SYSTEM_PATH_1_0", appdir + "/usr/lib/olvex-gstreamer"},
          {"GST_REGISTRY_1_0", "/home/u/.cache/gstreamer-1.0/registry-olvex-appimage.x86_64.bin"}}},
        {"the user's choices win",
         {{"GST_PLUGIN_SYSTEM_PATH", ""}, {"GST_PLUGIN_SCANNER", "/s"}, {"GST_REGISTRY", "/r"}},
         true,
         {}},
        {"no home at all: no registry of its own",
         {{"GST_PLUGIN_SYSTEM_PATH_1_0", "/p"}},
         true,
         {{"GST_PLUGIN_SCANNER_1_0", scanner}}},
    };
    for (const auto& c : cases) {
        E got = c.scanner_present ? li::bundled_gstreamer_env(c.env, appdir, with_scanner)
                                  : li::bundled_gstreamer_env(c.env, appdir, without);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(BundledEngine, GioModulesOfTheBundledGlib) {
    const std::string appdir = "/tmp/.mount_Q";
    const std::string modules = appdir + "/usr/lib/olvex-gio";
    const std::string schemas = modules + "/schemas";
    using E = li::EnvList;
    struct Case {
        const char* name;
        E env;
        std::set<std::string> present;
        E expected;
    };
    const std::set<std::string> full = {modules, schemas + "/gschemas.compiled"};
    const std::vector<Case> cases = {
        {"nothing chosen",
         {{"HOME", "/h"}},
         full,
         {{"GIO_MODULE_DIR", modules}, {"GSETTINGS_SCHEMA_DIR", schemas}}},
        {"the user's module folder wins; their schema folders come first",
         {{"GIO_MODULE_DIR", "/mine"}, {"GSETTINGS_SCHEMA_DIR", "/s1:/s2"}},
         full,
         {{"GSETTINGS_SCHEMA_DIR", "/s1:/s2:" + schemas}}},
        {"an empty module folder choice still counts as a choice",
         {{"GIO_MODULE_DIR", ""}, {"GSETTINGS_SCHEMA_DIR", ""}},
         full,
         {{"GSETTINGS_SCHEMA_DIR", schemas}}},
        {"the folders of an earlier mount (inherited through a restart) are replaced",
         {{"GIO_MODULE_DIR", "/tmp/.mount_Old/usr/lib/olvex-gio/"},
          {"GSETTINGS_SCHEMA_DIR", "/s1:/tmp/.mount_Old/usr/lib/olvex-gio/schemas:/s2"}},
         full,
         {{"GIO_MODULE_DIR", modules}, {"GSETTINGS_SCHEMA_DIR", "/s1:/s2:" + schemas}}},
        {"a schema list ending in a colon gets no empty entry",
         {{"GSETTINGS_SCHEMA_DIR", "/s1:"}},
         full,
         {{"GIO_MODULE_DIR", modules}, {"GSETTINGS_SCHEMA_DIR", "/s1:" + schemas}}},
        {"an AppDir without the modules (an older image) changes nothing", {}, {}, {}},
        {"modules without schemas", {}, {modules}, {{"GIO_MODULE_DIR", modules}}},
    };
    for (const auto& c : cases) {
        const auto exists = [&](const std::string& p) { return c.present.contains(p); };
        EXPECT_EQ(li::bundled_gio_env(c.env, appdir, exists), c.expected) << c.name;
    }
}

}  // namespace
