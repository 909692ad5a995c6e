#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;
namespace fs = std::filesystem;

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

// A stand-in for the loaded engine library: read-only anonymous pages that hold the recorded
// strings, described the way the program headers describe a loaded segment. The real engine
// library is not loaded in this test; the pages behave as its read-only mapping does.
struct FakeLibrary {
    static constexpr std::size_t kPages = 3;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    char* pages = nullptr;
    FakeLibrary() {
        void* p = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        pages = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~FakeLibrary() {
        if (pages) munmap(pages, kPages * page);
    }
    void put(std::size_t offset, std::string_view text) {
        std::memcpy(pages + offset, text.data(), text.size());
        pages[offset + text.size()] = '\0';
    }
    void seal() { mprotect(pages, kPages * page, PROT_READ); }
    // One segment that starts at file offset 0x1000 and covers the pages.
    li::LoadedLibrary library(std::uint64_t file_size, bool read_only = true) const {
        return {file_size,
                {{0x1000, kPages * page, reinterpret_cast<std::uintptr_t>(pages), read_only}}};
    }
};

// The permissions of the mapping that holds `address`, from /proc/self/maps ("r--p").
std::string permissions_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::istringstream maps(linux_test::read_text("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) == 3 && at >= from &&
            at < to)
            return perms;
    }
    return "unmapped";
}

TEST(BundledEngine, RecordedOffsetsAreCheckedAgainstTheLibrary) {
    FakeLibrary lib;
    ASSERT_NE(lib.pages, nullptr);
    const std::string dir(kDir);
    const std::string bundle = dir + "/injected-bundle/";
    lib.put(100, dir);
    lib.put(200, bundle);
    lib.seal();
    const std::uint64_t size = 0x1000 + FakeLibrary::kPages * lib.page;
    const std::string link = "/run/user/0/olvex-0123abcd";
    const auto paths = [&](std::uint64_t offset, const std::string& text) {
        return li::EnginePaths{dir, {{0x1000 + 100, dir}, {offset, text}}};
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        li::EnginePaths paths;
        li::LoadedLibrary library;
        std::string error;  // Empty: planned.
    };
    const std::string beyond = "offset beyond the end of the engine library";
    const std::string mismatch = "the engine library does not match usr/lib/olvex-engine-paths";
    const std::vector<Case> cases = {
        {"as recorded", paths(0x1000 + 200, bundle), lib.library(size), ""},
        // An offset that wraps round when the string's length is added to it.
        {"offset wraps round", paths(kMax - 8, bundle), lib.library(size), beyond},
        {"offset past the end", paths(size + 1, bundle), lib.library(size), beyond},
        {"string runs past the end", paths(size - 4, bundle), lib.library(size), beyond},
        // A file shorter than the segments claim: the offset is checked against the file.
        {"file shorter than the record", paths(0x1000 + 200, bundle), lib.library(0x1000 + 210),
         beyond},
        {"in no segment", paths(0x10, bundle), lib.library(size), mismatch},
        {"other bytes", paths(0x1000 + 201, bundle), lib.library(size), mismatch},
        {"writable segment", paths(0x1000 + 200, bundle), lib.library(size, false),
         "the engine library stores its helper folder outside its read-only data"},
    };
    for (const auto& c : cases) {
        auto plan = li::plan_engine_patches(c.library, c.paths, link);
        if (c.error.empty()) {
            ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
            ASSERT_EQ(plan->size(), 2u) << c.name;
            EXPECT_EQ((*plan)[1].address, lib.pages + 200) << c.name;
            EXPECT_EQ(std::string((*plan)[1].bytes.c_str()), link + "/injected-bundle/") << c.name;
        } else {
            ASSERT_FALSE(plan.has_value()) << c.name;
            EXPECT_NE(plan.error().find(c.error), std::string::npos)
                << c.name << ": " << plan.error();
        }
    }
    // Planning writes nothing.
    EXPECT_EQ(std::string(lib.pages + 100), dir);
}

TEST(BundledEngine, PatchesAreWrittenAllOrNone) {
    const std::string dir(kDir);
    const std::string link = "/run/user/0/olvex-0123abcd";
    const std::string bytes = *li::redirected_path(dir, dir, link);

    // Both pages can be written: both strings change and the pages are read-only again.
    {
        FakeLibrary lib;
        ASSERT_NE(lib.pages, nullptr);
        lib.put(100, dir);
        lib.put(2 * lib.page + 100, dir);
        lib.seal();
        std::vector<li::EnginePatch> patches = {{lib.pages + 100, bytes},
                                                {lib.pages + 2 * lib.page + 100, bytes}};
        auto done = li::apply_engine_patches(patches);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(std::string(lib.pages + 100), link);
        EXPECT_EQ(std::string(lib.pages + 2 * lib.page + 100), link);
        EXPECT_EQ(permissions_at(lib.pages), "r--p");
        EXPECT_EQ(permissions_at(lib.pages + 2 * lib.page), "r--p");
    }
    // The second page cannot be made writable (it is no longer mapped): the first string stays
    // as it was, so the engine is never pointed half at the link.
    {
        FakeLibrary lib;
        ASSERT_NE(lib.pages, nullptr);
        lib.put(100, dir);
        lib.seal();
        munmap(lib.pages + 2 * lib.page, lib.page);
        std::vector<li::EnginePatch> patches = {{lib.pages + 100, bytes},
                                                {lib.pages + 2 * lib.page + 100, bytes}};
        auto done = li::apply_engine_patches(patches);
        ASSERT_FALSE(done.has_value());
        EXPECT_NE(done.error().find("cannot change the engine library's mapping"),
                  std::string::npos);
        EXPECT_EQ(std::string(lib.pages + 100), dir);
        EXPECT_EQ(permissions_at(lib.pages), "r--p");
        // The destructor unmaps the rest; an unmapped page in the range is fine for munmap.
    }
}

TEST(BundledEngine, LinkPlaceFallsBackToAPrivateFolder) {
    linux_test::TempDir tmp;
    const std::string parent = tmp.str() + "/t";
    fs::create_directory(parent);
    const std::string good = tmp.str() + "/r";
    fs::create_directory(good);
    chmod(good.c_str(), 0700);
    const std::string shared = tmp.str() + "/s";
    fs::create_directory(shared);
    chmod(shared.c_str(), 0755);
    const std::string file = tmp.str() + "/f";
    linux_test::write_text(file, "");
    chmod(file.c_str(), 0600);
    // The room is generous for the private folder, whatever the test's temporary folder is.
    const std::size_t room = parent.size() + 40;
    const std::string long_dir = good + "/" + std::string(60, 'l');
    fs::create_directory(long_dir);
    chmod(long_dir.c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<std::string> runtime_dir;
        bool runtime_used;
    };
    const std::vector<Case> cases = {
        {"private runtime folder", good, true},
        {"unset", std::nullopt, false},
        {"empty", std::string(), false},
        {"relative", std::string("run/user/0"), false},
        {"too long for the link", long_dir, false},
        {"others can write or read it", shared, false},
        {"not a folder", file, false},
        {"missing", tmp.str() + "/gone", false},
    };
    for (const auto& c : cases) {
        auto place = li::choose_helper_link_place(c.runtime_dir, "/tmp/.mount_Q", room, parent);
        ASSERT_TRUE(place.has_value()) << c.name << ": " << place.error();
        EXPECT_EQ(place->private_folder, !c.runtime_used) << c.name;
        EXPECT_LE(place->link.size(), room) << c.name;
        EXPECT_EQ(fs::path(place->link).parent_path(), fs::path(place->folder)) << c.name;
        if (c.runtime_used) {
            EXPECT_EQ(place->folder, good) << c.name;
            continue;
        }
        EXPECT_EQ(fs::path(place->folder).parent_path(), fs::path(parent)) << c.name;
        struct stat st {};
        ASSERT_EQ(lstat(place->folder.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        EXPECT_EQ(st.st_uid, geteuid()) << c.name;
        rmdir(place->folder.c_str());
    }
    // A private folder that the link cannot fit into either is a clear error and leaves nothing.
    auto none = li::choose_helper_link_place(std::nullopt, "/tmp/.mount_Q", 10, parent);
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().find("longer than the 10 bytes"), std::string::npos) << none.error();
    EXPECT_TRUE(fs::is_empty(parent));
}

// A running copy of the app, in a child process: it claims its link with the real function and
// holds the lock until the test lets it go. With `own_mounts` it runs in a private mount
// namespace (as a copy under `unshare -m` or a sandboxing launcher does) where its link's target
// lies on a file system that the test process cannot see.
struct OtherCopy {
    pid_t pid = -1;
    int release_fd = -1;
    bool ready = false;
    std::string skipped;

    OtherCopy(const std::string& link, const std::string& target_root, bool own_mounts) {
        int ready_pipe[2], release_pipe[2];
        if (pipe(ready_pipe) != 0 || pipe(release_pipe) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready_pipe[0]);
            close(release_pipe[1]);
            std::string target = target_root + "/usr/lib/webkit2gtk-4.1";
            char status = 'k';
            if (own_mounts) {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("olvex-test", target_root.c_str(), "tmpfs", 0, nullptr) != 0)
                    status = 's';
            }
            if (status == 'k') {
                fs::create_directories(target);
                auto claimed = li::claim_helper_link(link, target);
                if (!claimed) status = 'f';
            }
            if (write(ready_pipe[1], &status, 1) != 1) _exit(1);
            char ignored;
            while (read(release_pipe[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(ready_pipe[1]);
        close(release_pipe[0]);
        release_fd = release_pipe[1];
        char status = 0;
        if (read(ready_pipe[0], &status, 1) != 1) status = 'f';
        close(ready_pipe[0]);
        ready = status == 'k';
        if (status == 's') skipped = "no private mount namespace here (needs root)";
    }
    ~OtherCopy() { end(); }
    void end() {
        if (release_fd >= 0) close(release_fd);
        release_fd = -1;
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BundledEngine, OnlyLinksWhoseOwnerIsGoneAreRemoved) {
    linux_test::TempDir tmp;
    const std::string run = tmp.str() + "/run";
    fs::create_directory(run);
    const std::string elsewhere = tmp.str() + "/mnt-other";
    fs::create_directory(elsewhere);
    const std::string other = run + "/olvex-0000000a";
    // The other copy runs in its own mount namespace: its link's target does not exist here.
    OtherCopy copy(other, elsewhere, true);
    if (!copy.skipped.empty()) GTEST_SKIP() << copy.skipped;
    ASSERT_TRUE(copy.ready);
    ASSERT_FALSE(fs::exists(elsewhere + "/usr"));

    // A copy that ended without cleaning up: its lock is free, and it left a temporary link.
    const std::string gone = run + "/olvex-0000000b";
    const std::string gone_target = tmp.str() + "/mnt-gone/usr/lib/webkit2gtk-4.1";
    fs::create_directories(gone_target);
    auto fd = li::claim_helper_link(gone, gone_target);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    close(*fd);
    fs::create_symlink(gone_target, gone + ".new4242");
    // A link of a version without locks: whether its owner runs cannot be told.
    fs::create_symlink("/nowhere", run + "/olvex-0000000c");
    // This copy's own link, whose lock this test does not hold.
    const std::string mine = run + "/olvex-0000000d";
    auto mine_fd = li::claim_helper_link(mine, gone_target);
    ASSERT_TRUE(mine_fd.has_value());
    close(*mine_fd);
    // Not a link of the app's.
    linux_test::write_text(run + "/olvex-notes", "");

    li::remove_abandoned_links(run, mine);
    EXPECT_EQ(names_in(run),
              (std::vector<std::string>{"olvex-0000000a", "olvex-0000000a.lock", "olvex-0000000c",
                                        "olvex-0000000d", "olvex-0000000d.lock", "olvex-notes"}));
    EXPECT_EQ(fs::read_symlink(other), fs::path(elsewhere + "/usr/lib/webkit2gtk-4.1"));

    // Once the other copy has ended, its link goes too.
    copy.end();
    li::remove_abandoned_links(run, mine);
    EXPECT_EQ(names_in(run), (std::vector<std::string>{"olvex-0000000c", "olvex-0000000d",
                                                       "olvex-0000000d.lock", "olvex-notes"}));
}

TEST(BundledEngine, TwoCopiesShareALinkAndTheLastOneRemovesIt) {
    linux_test::TempDir tmp;
    const std::string run = tmp.str() + "/run";
    fs::create_directory(run);
    const std::string target = tmp.str() + "/mnt/usr/lib/webkit2gtk-4.1";
    const std::string link = run + "/olvex-0000000a";
    OtherCopy copy(link, tmp.str() + "/mnt", false);
    ASSERT_TRUE(copy.ready);
    auto fd = li::claim_helper_link(link, target);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    // Another start cleans up: both copies hold the lock, so the link stays.
    li::remove_abandoned_links(run, run + "/olvex-ffffffff");
    EXPECT_TRUE(fs::is_symlink(link));
    // This copy ends first: the other still uses the link.
    li::release_helper_link(*fd, {run, link, false});
    EXPECT_TRUE(fs::is_symlink(link));
    copy.end();
    li::remove_abandoned_links(run, run + "/olvex-ffffffff");
    EXPECT_TRUE(fs::is_empty(run)) << names_in(run).size();
}

TEST(BundledEngine, PrivateFoldersGoWithTheirCopy) {
    linux_test::TempDir tmp;
    const std::string parent = tmp.str();
    const std::size_t room = parent.size() + 40;
    const std::string target = tmp.str() + "/mnt/usr/lib/webkit2gtk-4.1";
    fs::create_directories(target);

    // Ended normally: the release removes the folder.
    auto place = li::choose_helper_link_place(std::nullopt, "/mnt/a", room, parent);
    ASSERT_TRUE(place.has_value()) << place.error();
    auto fd = li::claim_helper_link(place->link, target);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    li::release_helper_link(*fd, *place);
    EXPECT_FALSE(fs::exists(place->folder));

    // Crashed (its lock released with its descriptors): the next start removes the folder. A
    // running copy's folder, another user's kind of folder and a folder that holds no lock yet
    // (a copy that has just made it) stay.
    auto crashed = li::choose_helper_link_place(std::nullopt, "/mnt/b", room, parent);
    ASSERT_TRUE(crashed.has_value());
    auto crashed_fd = li::claim_helper_link(crashed->link, target);
    ASSERT_TRUE(crashed_fd.has_value());
    close(*crashed_fd);
    auto running = li::choose_helper_link_place(std::nullopt, "/mnt/c", room, parent);
    ASSERT_TRUE(running.has_value());
    OtherCopy copy(running->link, tmp.str() + "/mnt", false);
    ASSERT_TRUE(copy.ready);
    auto fresh = li::choose_helper_link_place(std::nullopt, "/mnt/d", room, parent);
    ASSERT_TRUE(fresh.has_value());
    const std::string open_folder = parent + "/olvex-link-abcdef";
    fs::create_directory(open_folder);
    chmod(open_folder.c_str(), 0755);
    fs::copy_file(running->link + ".lock", open_folder + "/olvex-0000000a.lock");

    li::remove_abandoned_link_folders(parent);
    EXPECT_FALSE(fs::exists(crashed->folder));
    EXPECT_TRUE(fs::is_symlink(running->link));
    EXPECT_TRUE(fs::exists(fresh->folder));
    EXPECT_TRUE(fs::exists(open_folder + "/olvex-0000000a.lock"));
    copy.end();
    li::remove_abandoned_link_folders(parent);
    EXPECT_FALSE(fs::exists(running->folder));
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
