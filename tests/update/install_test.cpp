#include "update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "helpers.hpp"
#include "update/package_file.hpp"

namespace {

using namespace update_test;

const Bytes kOld = fake_elf("old release");
const Bytes kNew = fake_elf("new release with more bytes");

// The folder holding the app, with the app itself at 0751 so that a lost mode shows.
struct AppFixture {
    TempDir dir;
    fs::path app = dir.path / "Olvex.AppImage";
    fs::path scratch_place = dir.path / "scratch";
    AppFixture() {
        write_file(app, kOld, 0751);
        fs::create_directory(scratch_place);
    }
    bool scratch_empty() const { return fs::is_empty(scratch_place); }
    // The names in the app's folder.
    std::set<std::string> beside() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename());
        return names;
    }
};

struct InstallCase {
    const char* name;
    Bytes package;
    Bytes expected;     // the app's content afterwards
    std::string error;  // empty: success
};

TEST(InstallAppImageTest, ReplacesOrRestoresTheApp) {
    const std::vector<InstallCase> cases = {
        {"ELF", kNew, kNew, ""},
        {"gzip'd tar, first AppImage entry wins",
         make_tar_gz({{"README", bytes("read me")},
                      {"dir/Olvex.AppImage", kNew},
                      {"other.AppImage", bytes("second")}}),
         kNew, ""},
        {"gzip'd tar without an AppImage",
         make_tar_gz({{"README", bytes("read me")}, {"Olvex.AppImage.sig", bytes("x")}}), kOld,
         "binary for the current target not found in the archive"},
        {"a link entry is not an AppImage", make_tar_gz({{"evil.AppImage", {}, true}}), kOld,
         "binary for the current target not found in the archive"},
        {"neither gzip nor ELF", bytes("#!/bin/sh\necho hi\n"), kOld,
         "invalid updater binary format"},
        {"ELF header but too short", Bytes(kNew.begin(), kNew.begin() + 52), kOld,
         "invalid updater binary format"},
        {"empty", {}, kOld, "invalid updater binary format"},
    };
    for (const auto& c : cases) {
        AppFixture f;
        const auto result = update::install_appimage(c.package, f.app, {f.scratch_place});
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
        EXPECT_EQ(read_file(f.app), c.expected) << c.name;
        EXPECT_EQ(mode_of(f.app), 0751u) << c.name;
        EXPECT_TRUE(f.scratch_empty()) << c.name << ": the scratch folder was left behind";
        EXPECT_EQ(f.beside(), (std::set<std::string>{"Olvex.AppImage", "scratch"})) << c.name;
    }
}

TEST(InstallAppImageTest, CorruptArchiveRestoresTheApp) {
    AppFixture f;
    Bytes package = make_tar_gz({{"Olvex.AppImage", Bytes(200000, 'x')}});
    package.resize(package.size() / 2);
    const auto result = update::install_appimage(package, f.app, {f.scratch_place});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("update"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(f.app), kOld);
    EXPECT_TRUE(f.scratch_empty());
}

TEST(InstallAppImageTest, FollowsALinkToTheRealFile) {
    AppFixture f;
    const fs::path link = f.dir.path / "link.AppImage";
    fs::create_symlink(f.app, link);
    ASSERT_TRUE(update::install_appimage(kNew, link, {f.scratch_place}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(f.app), kNew);
}

TEST(InstallAppImageTest, MissingAppFails) {
    AppFixture f;
    const auto result = update::install_appimage(kNew, f.dir.path / "gone", {f.scratch_place});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("failed to read the metadata of ")) << result.error();
}

// A small tmpfs is a real second file system. Mounting needs root; where it is refused
// the test falls back to /dev/shm when that is another file system, else it is skipped.
struct OtherFileSystem {
    fs::path path;
    bool mounted = false;
    explicit OtherFileSystem(const fs::path& where) {
        fs::create_directory(where);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0) {
            mounted = true;
            path = where;
        } else if (fs::exists("/dev/shm")) {
            path = "/dev/shm";
        }
    }
    ~OtherFileSystem() {
        if (mounted) ::umount(path.c_str());
    }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;
};

dev_t device_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_dev;
}

TEST(InstallAppImageTest, WritesBesideTheAppAndSkipsScratchPlacesOnOtherFileSystems) {
    AppFixture f;
    OtherFileSystem other(f.dir.path / "other-fs");
    if (other.path.empty() || device_of(other.path) == device_of(f.app)) {
        GTEST_SKIP() << "no second file system is available here";
    }
    const auto before = std::distance(fs::directory_iterator(other.path), {});

    // The new file is written beside the app: places elsewhere are never touched.
    const auto result = update::install_appimage(kNew, f.app, {other.path, other.path, other.path});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(f.app), kNew);
    EXPECT_EQ(mode_of(f.app), 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path), {}), before);
}

// Where nothing can be written beside the app (its folder is on a read-only mount), the
// new file could never be renamed into place: the app is left as it was, and the text
// says which folder is not writable.
TEST(InstallAppImageTest, RefusesWhenNothingOnTheAppsFileSystemIsWritable) {
    TempDir d;
    const fs::path mount_point = d.path / "apps";
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a file system needs root";
    }
    const fs::path app = mount_point / "Olvex.AppImage";
    write_file(app, kOld, 0751);
    ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto result = update::install_appimage(kNew, app, {d.path, "/nonexistent"});
    ::umount(mount_point.c_str());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), mount_point.string() + " is not writable: Read-only file system");
    EXPECT_TRUE(fs::is_empty(mount_point));  // the tmpfs is gone, the folder is as it was
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), {}), 1);
}

// -- an installation killed midway ------------------------------------------------------

// A package and an app of a few MiB, so that the new file is written in several pieces.
Bytes big_elf(std::size_t size, unsigned seed) {
    Bytes out = fake_elf("");
    out.resize(size);
    for (std::size_t i = 64; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    return out;
}

// The installing child process; see install_child.cpp.
struct Child {
    GPid pid = 0;
    int out = -1;
    Child(const fs::path& package, const fs::path& app, const fs::path& place,
          const std::string& stop_at)
        : Child(stop_at.empty() ? std::vector<std::string>{package, app, place}
                                : std::vector<std::string>{package, app, place, stop_at}) {}
    explicit Child(std::vector<std::string> argv) {
        argv.insert(argv.begin(), OLVEX_INSTALL_CHILD);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                             G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                             nullptr, &out, nullptr, &error))
            << (error != nullptr ? error->message : "");
        g_clear_error(&error);
    }
    ~Child() {
        if (out >= 0) ::close(out);
        // A test that stops early must not leave a child waiting for ever.
        if (!reaped && pid > 0) kill();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // What the child printed before its output closed (it stopped, or it ended).
    std::string line() {
        std::string text;
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // Kills the child; returns its wait status.
    int kill() {
        if (pid <= 0) return -1;  // never spawned: kill(0) would signal the whole group
        ::kill(pid, SIGKILL);
        return wait();
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        return status;
    }
    bool reaped = false;
};

// The file's bytes, read in large blocks; nothing when there is no file.
std::optional<Bytes> slurp(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    std::size_t used = 0;
    while (true) {
        out.resize(used + (4 << 20));
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

// Whether the file at the path is, by its size and its first and last 64 KiB, one of
// the two programs; cheap enough to be asked many times while a child installs.
std::string glance(const fs::path& path, const Bytes& a, const Bytes& b) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no file at the path";
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    const Bytes* like = size == a.size() ? &a : size == b.size() ? &b : nullptr;
    std::string verdict;
    if (like == nullptr) {
        verdict = std::to_string(size) + " bytes, the size of neither program";
    } else {
        constexpr std::size_t piece = 64 * 1024;
        Bytes head(piece);
        Bytes tail(piece);
        const bool read = ::pread(fd, head.data(), piece, 0) == static_cast<ssize_t>(piece) &&
                          ::pread(fd, tail.data(), piece, static_cast<off_t>(size - piece)) ==
                              static_cast<ssize_t>(piece);
        if (!read || !std::equal(head.begin(), head.end(), like->begin()) ||
            !std::equal(tail.begin(), tail.end(), like->end() - piece)) {
            verdict = std::to_string(size) + " bytes of neither program";
        }
    }
    ::close(fd);
    return verdict;
}

std::optional<fs::path> staging_folder(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".olvex-update-")) return e.path();
    }
    return std::nullopt;
}

// The child is stopped at each step of the installation and killed there: the app's
// path holds the whole old program up to the swap and the whole new one from it on,
// with the app's permissions, and the backup is the old program.
TEST(InstallAppImageTest, KilledAtEachStepTheAppIsTheWholeOldOrNewProgram) {
    const Bytes old_app = big_elf(2 << 20, 1);
    const Bytes package = big_elf(3 << 20, 2);
    struct Case {
        const char* step;
        bool swapped;
    };
    const std::vector<Case> cases = {{"writing", false},
                                     {"written", false},
                                     {"backed-up", false},
                                     {"swapped", true},
                                     {"synced", true}};
    for (const auto& c : cases) {
        AppFixture f;
        write_file(f.app, old_app, 0751);
        const fs::path package_file = f.scratch_place / "package";
        write_file(package_file, package);
        Child child(package_file, f.app, f.scratch_place, c.step);
        ASSERT_EQ(child.line(), c.step) << "the child did not reach the step";
        // The child is stopped at the step: the path already holds what it will hold.
        EXPECT_EQ(read_file(f.app), c.swapped ? package : old_app) << c.step;
        const int status = child.kill();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step;

        EXPECT_EQ(read_file(f.app), c.swapped ? package : old_app) << c.step;
        EXPECT_EQ(mode_of(f.app), 0751u) << c.step;
        const auto staging = staging_folder(f.dir.path);
        ASSERT_TRUE(staging) << c.step << ": the private folder beside the app";
        if (std::string_view(c.step) == "writing") {
            EXPECT_LT(fs::file_size(*staging / "new.AppImage"), package.size())
                << "the child was to be killed with the new file half written";
        }
        if (std::string_view(c.step) != "writing" && std::string_view(c.step) != "written") {
            EXPECT_EQ(read_file(*staging / "current_app.AppImage"), old_app) << c.step;
        }

        // The next installation works over what the killed one left, and removes it.
        const auto again = update::install_appimage(package, f.app, {f.scratch_place});
        ASSERT_TRUE(again) << c.step << ": " << again.error();
        EXPECT_EQ(read_file(f.app), package) << c.step;
        EXPECT_EQ(f.beside(), (std::set<std::string>{"Olvex.AppImage", "scratch"})) << c.step;
    }
}

// The folders of installations and downloads that are still running hold their locks: an
// installation beside them keeps them whole, and removes them at the next installation
// after their processes were killed. Every process here is a real one, killed for real.
TEST(LeftoverFoldersTest, RemovedOnlyWhenTheirProcessIsGone) {
    const Bytes package = big_elf(2 << 20, 5);
    AppFixture f;
    const fs::path package_file = f.dir.path / "package-source";
    write_file(package_file, package);
    const auto folders_in = [](const fs::path& place) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(place)) {
            if (e.path().filename().string().starts_with(".olvex-update-"))
                names.insert(e.path().filename());
        }
        return names;
    };

    // Two installations stopped with their new files written beside the app, and two
    // downloads holding their package folders in the scratch place.
    Child first(package_file, f.app, f.scratch_place, "written");
    ASSERT_EQ(first.line(), "written");
    Child second(package_file, f.app, f.scratch_place, "written");
    ASSERT_EQ(second.line(), "written");
    Child download_a({"--hold", f.scratch_place.string()});
    const fs::path folder_a = download_a.line();
    Child download_b({"--hold", f.scratch_place.string()});
    const fs::path folder_b = download_b.line();
    ASSERT_TRUE(fs::exists(folder_a / "package") && fs::exists(folder_b / "package"));
    const auto staging = folders_in(f.dir.path);
    ASSERT_EQ(staging.size(), 2u) << "each installation has its own folder";

    // An installation while all four run leaves every one of their folders whole.
    ASSERT_TRUE(update::install_appimage(kNew, f.app, {f.scratch_place}));
    EXPECT_EQ(folders_in(f.dir.path), staging);
    for (const auto& name : staging) {
        EXPECT_EQ(read_file(f.dir.path / name / "new.AppImage"), package) << name;
    }
    EXPECT_EQ(folders_in(f.scratch_place),
              (std::set<std::string>{folder_a.filename(), folder_b.filename()}));

    // One installation and one download are killed: the next installation removes their
    // folders, and the others', still held, stay.
    first.kill();
    download_a.kill();
    ASSERT_TRUE(update::install_appimage(kNew, f.app, {f.scratch_place}));
    EXPECT_EQ(folders_in(f.dir.path).size(), 1u);
    EXPECT_TRUE(fs::exists(folder_b / "package"));
    EXPECT_FALSE(fs::exists(folder_a));
    EXPECT_EQ(folders_in(f.scratch_place), std::set<std::string>{folder_b.filename()});

    second.kill();
    download_b.kill();
    ASSERT_TRUE(update::install_appimage(kNew, f.app, {f.scratch_place}));
    EXPECT_EQ(f.beside(), (std::set<std::string>{"Olvex.AppImage", "package-source", "scratch"}));
    EXPECT_TRUE(f.scratch_empty());
    EXPECT_EQ(read_file(f.app), kNew);
}

// The clean-up removes only folders of its own name pattern that belong to this user, and
// follows no link: not a link that bears the pattern's name, nor one inside a leftover.
TEST(LeftoverFoldersTest, FollowsNoLinkAndTouchesNothingElse) {
    TempDir d;
    const fs::path place = d.path / "place";
    const fs::path outside = d.path / "outside";
    fs::create_directories(place);
    fs::create_directories(outside / "deep");
    write_file(outside / "keep", bytes("keep"));
    write_file(outside / "deep" / "keep", bytes("keep"));

    // A leftover with links to the outside folder and file, and a folder in it.
    const fs::path leftover = place / "olvex-update-AbC123";
    fs::create_directories(leftover / "sub");
    fs::create_directory_symlink(outside, leftover / "link-to-folder");
    fs::create_directory_symlink(outside / "deep", leftover / "sub" / "link");
    fs::create_symlink(outside / "keep", leftover / "link-to-file");
    // Names that only look like the pattern, a link bearing it, and another user's folder.
    const std::vector<std::string> kept = {"olvex-update-AbC12",   "olvex-update-AbC1234",
                                           "olvex-update-AbC-12",  "olvex-updates-AbC123",
                                           ".olvex-update-link01", "olvex-update-other"};
    for (const auto& name : kept) {
        if (name == ".olvex-update-link01") {
            fs::create_directory_symlink(outside, place / name);
        } else {
            fs::create_directory(place / name);
        }
    }
    const fs::path foreign = place / ".olvex-update-nobody";
    fs::create_directory(foreign);
    const bool chowned = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

    update::remove_leftover_folders({place, place});

    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read_text(outside / "keep"), "keep");
    EXPECT_EQ(read_text(outside / "deep" / "keep"), "keep");
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(place / name))) << name;
    }
    if (chowned) {
        EXPECT_TRUE(fs::exists(foreign)) << "another user's folder was removed";
    }
}

// The scratch places by their file systems: the app's folder, the cache and the temporary
// folder in that order, with any that lies in memory (a real tmpfs, told by statfs) after
// those on disk.
TEST(ScratchPlacesTest, DiskBeforeMemory) {
    DiskAndMemory places;
    ASSERT_FALSE(places.disk.empty() || places.memory.empty());
    if (!update::in_memory_file_system(places.memory) ||
        update::in_memory_file_system(places.disk)) {
        GTEST_SKIP() << "needs /dev/shm in memory and the build tree on disk";
    }
    for (const auto* name : {"apps", "cache", "tmp"}) {
        fs::create_directory(places.disk / name);
        fs::create_directory(places.memory / name);
    }
    struct Case {
        const char* name;
        bool app_in_memory, cache_in_memory, tmp_in_memory;
        std::vector<const char*> order;
    };
    const Case cases[] = {
        {"all on disk", false, false, false, {"apps", "cache", "tmp"}},
        {"temporary folder in memory", false, false, true, {"apps", "cache", "tmp"}},
        {"app in memory", true, false, false, {"cache", "tmp", "apps"}},
        {"only the app on disk", false, true, true, {"apps", "cache", "tmp"}},
        {"cache in memory", false, true, false, {"apps", "tmp", "cache"}},
    };
    for (const auto& c : cases) {
        const auto where = [&](bool in_memory, const char* name) {
            return (in_memory ? places.memory : places.disk) / name;
        };
        const ScopedEnv cache("XDG_CACHE_HOME", where(c.cache_in_memory, "cache"));
        const ScopedEnv tmp("TMPDIR", where(c.tmp_in_memory, "tmp"));
        const fs::path app = where(c.app_in_memory, "apps") / "Olvex.AppImage";
        std::vector<fs::path> expected;
        for (const char* name : c.order) {
            const bool in_memory = std::string_view(name) == "apps"    ? c.app_in_memory
                                   : std::string_view(name) == "cache" ? c.cache_in_memory
                                                                       : c.tmp_in_memory;
            expected.push_back(where(in_memory, name));
        }
        EXPECT_EQ(update::default_scratch_places(app), expected) << c.name;
    }
}

// A place that cannot be written says so and names itself, for the download's package
// folder as for the installation beside the app.
TEST(ScratchPlacesTest, AFolderThatIsNotWritableSaysSo) {
    TempDir d;
    const fs::path read_only = d.path / "read-only";
    fs::create_directory(read_only);
    std::string reason = "Permission denied";
    bool mounted = false;
    if (::geteuid() == 0) {
        // Root writes through any mode: a read-only mount is what stops it.
        if (::mount("tmpfs", read_only.c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            GTEST_SKIP() << "cannot mount a read-only file system";
        }
        mounted = true;
        reason = "Read-only file system";
    } else {
        ::chmod(read_only.c_str(), 0555);
    }
    const std::string text = read_only.string() + " is not writable: " + reason;

    update::PackageSink sink({read_only, read_only}, 1 << 20);
    const auto begun = sink.begin(100);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "failed to create temporary directory: " + text + "; " + text);
    EXPECT_EQ(update::ScratchFolder::create(read_only).error(), text);

    if (mounted) ::umount(read_only.c_str());
    ::chmod(read_only.c_str(), 0755);
}

// Without any seam: children are killed at moments spread over an installation while
// the path is read over and over. Every read finds the file, and finds the whole old or
// the whole new program; so does the check after each kill.
TEST(InstallAppImageTest, AtEveryInstantThePathHoldsTheWholeOldOrNewProgram) {
    const Bytes old_app = big_elf(6 << 20, 3);
    const Bytes package = big_elf(8 << 20, 4);
    AppFixture f;
    const fs::path package_file = f.scratch_place / "package";
    write_file(package_file, package);

    // One uninterrupted run gives the span to spread the kills over.
    write_file(f.app, old_app, 0751);
    const auto start = std::chrono::steady_clock::now();
    {
        Child child(package_file, f.app, f.scratch_place, "");
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto span = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(read_file(f.app), package);

    constexpr int kills = 8;
    int killed_midway = 0;
    int total_reads = 0;
    for (int k = 0; k < kills; ++k) {
        write_file(f.app, old_app, 0751);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::vector<std::string> seen_wrong;
        std::thread reader([&] {
            while (!done) {
                auto verdict = glance(f.app, old_app, package);
                if (!verdict.empty() && seen_wrong.size() < 10) seen_wrong.push_back(verdict);
                ++reads;
            }
        });
        Child child(package_file, f.app, f.scratch_place, "");
        std::this_thread::sleep_for(span * (k + 1) / (kills + 1));
        const int status = child.kill();
        done = true;
        reader.join();
        if (WIFSIGNALED(status)) ++killed_midway;
        total_reads += reads;

        const Bytes after = slurp(f.app).value_or(Bytes{});
        EXPECT_TRUE(after == old_app || after == package)
            << "kill " << k << ": " << after.size() << " bytes of neither program at the path";
        EXPECT_EQ(mode_of(f.app), 0751u) << "kill " << k;
        EXPECT_TRUE(seen_wrong.empty())
            << "kill " << k << ": " << seen_wrong.size() << " of " << reads
            << " reads found no whole program, the first: " << seen_wrong.front();
        for (const auto& e : fs::directory_iterator(f.dir.path)) {
            if (e.path().filename().string().starts_with(".olvex-update-")) fs::remove_all(e);
        }
    }
    EXPECT_GT(killed_midway, 0) << "no child was killed before it ended";
    std::printf(
        "one installation: %.0f ms; %d of %d children killed before they ended; %d "
        "reads of the path while they ran\n",
        std::chrono::duration<double, std::milli>(span).count(), killed_midway, kills, total_reads);
}

TEST(InstallAppImageTest, DefaultPlacesFollowTheEnvironment) {
    // Folders that do not exist lie on no file system in memory: they keep their order.
    ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
    ::setenv("TMPDIR", "/scratch/tmp", 1);
    auto places = update::default_scratch_places("/apps/Olvex.AppImage");
    EXPECT_EQ(places, (std::vector<fs::path>{"/apps", "/xdg/cache", "/scratch/tmp"}));
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("TMPDIR");
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/u", 1);
    places = update::default_scratch_places("/apps/Olvex.AppImage", false);
    EXPECT_EQ(places, (std::vector<fs::path>{"/home/u/.cache", "/tmp"}));
    ::setenv("HOME", home.c_str(), 1);

    ::setenv("APPIMAGE", "/apps/Olvex.AppImage", 1);
    EXPECT_EQ(update::default_app_path(), "/apps/Olvex.AppImage");
    ::setenv("OLVEX_INTERNAL_LAUNCHER", "/usr/bin/quorvantis", 1);
    EXPECT_EQ(update::default_app_path(), "/apps/Olvex.AppImage");
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(update::default_app_path(), "/usr/bin/quorvantis");
    ::unsetenv("OLVEX_INTERNAL_LAUNCHER");
    EXPECT_EQ(update::default_app_path(), fs::read_symlink("/proc/self/exe"));
}

// Fake elevation tools: shell scripts that record their arguments (and, for sudo -S,
// their standard input) to files, and succeed or fail as the case says. They stand in
// for the real pkexec, zenity, kdialog and sudo, which need a desktop session and a
// user to answer them.
struct FakeTools {
    TempDir dir;
    fs::path bin = dir.path / "bin";
    fs::path log = dir.path / "log";
    fs::path input = dir.path / "sudo-stdin";
    fs::path copy = dir.path / "installed-copy";
    std::vector<fs::path> places = {dir.path / "scratch"};

    FakeTools() {
        fs::create_directory(bin);
        fs::create_directory(places[0]);
    }
    void tool(const std::string& name, const std::string& body) {
        write_file(
            bin / name,
            bytes("#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() + "'\n" + body + "\n"),
            0755);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

Bytes fake_rpm() {
    Bytes out{0xED, 0xAB, 0xEE, 0xDB};
    out.resize(120, 1);
    return out;
}

TEST(InstallSystemPackageTest, TriesPkexecThenPasswordDialogThenSudo) {
    struct Case {
        const char* name;
        update::SystemPackage kind;
        bool pkexec_ok;
        const char* dialog;  // "zenity", "kdialog" or nullptr (none installed)
        const char* answer;  // what the dialog prints; nullptr: the user cancels
        bool sudo_s_ok;
        bool sudo_ok;
        std::vector<std::string> expected_calls;  // "{tool}" and "{file}" are replaced
        const char* expected_input;               // what sudo -S read, nullptr: not run
        bool success;
    };
    const std::string zenity_args =
        "zenity --password --title=Authentication Required --text=Enter your password to "
        "install the update:";
    const std::vector<Case> cases = {
        {"pkexec works",
         update::SystemPackage::deb,
         true,
         "zenity",
         "pw",
         true,
         true,
         {"pkexec {tool} -i {file}"},
         nullptr,
         true},
        {"password through zenity",
         update::SystemPackage::deb,
         false,
         "zenity",
         "  s3cret pass \n",
         true,
         true,
         {"pkexec {tool} -i {file}", zenity_args, "sudo -S {tool} -i {file}"},
         "s3cret pass\n",
         true},
        {"kdialog where zenity is missing",
         update::SystemPackage::rpm,
         false,
         "kdialog",
         "pw\n",
         true,
         true,
         {"pkexec {tool} -U {file}",
          "kdialog --password Enter your password to install the update:",
          "sudo -S {tool} -U {file}"},
         "pw\n",
         true},
        {"cancelled dialog falls back to sudo",
         update::SystemPackage::deb,
         false,
         "zenity",
         nullptr,
         true,
         true,
         {"pkexec {tool} -i {file}", zenity_args, "sudo {tool} -i {file}"},
         nullptr,
         true},
        {"wrong password then sudo",
         update::SystemPackage::deb,
         false,
         "zenity",
         "bad\n",
         false,
         true,
         {"pkexec {tool} -i {file}", zenity_args, "sudo -S {tool} -i {file}",
          "sudo {tool} -i {file}"},
         "bad\n",
         true},
        {"everything fails",
         update::SystemPackage::rpm,
         false,
         nullptr,
         nullptr,
         false,
         false,
         {"pkexec {tool} -U {file}", "sudo {tool} -U {file}"},
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        FakeTools t;
        const bool deb = c.kind == update::SystemPackage::deb;
        const std::string tool_name = deb ? "dpkg" : "rpm";
        const fs::path tool = t.bin / tool_name;
        write_file(tool, bytes("#!/bin/sh\nexit 0\n"), 0755);
        t.tool("pkexec", c.pkexec_ok ? "cp \"$3\" '" + t.copy.string() + "'; exit 0" : "exit 1");
        if (c.dialog != nullptr) {
            t.tool(c.dialog, c.answer != nullptr
                                 ? std::string("printf '%s' '") + c.answer + "'; exit 0"
                                 : std::string("exit 1"));
        }
        t.tool("sudo", std::string("if [ \"$1\" = -S ]; then cat > '") + t.input.string() +
                           "'; cp \"$4\" '" + t.copy.string() + "'; exit " +
                           (c.sudo_s_ok ? "0" : "1") + "; fi; cp \"$3\" '" + t.copy.string() +
                           "'; exit " + (c.sudo_ok ? "0" : "1"));

        const Bytes package = deb ? fake_deb() : fake_rpm();
        const fs::path file = t.places[0] / (deb ? "package.deb" : "package.rpm");
        write_file(file, package, 0600);
        const auto result =
            update::install_system_package(file, package, c.kind, "relative/bin:" + t.bin.string());
        EXPECT_EQ(result.has_value(), c.success) << c.name;
        if (!c.success) {
            EXPECT_EQ(result.error(), "Failed to install package") << c.name;
        }

        const auto calls = t.calls();
        ASSERT_EQ(calls.size(), c.expected_calls.size()) << c.name << ": " << read_text(t.log);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            std::string expected = c.expected_calls[i];
            if (auto p = expected.find("{tool}"); p != std::string::npos) {
                expected.replace(p, 6, tool.string());
            }
            if (auto p = expected.find("{file}"); p != std::string::npos) {
                const std::string prefix = expected.substr(0, p);
                ASSERT_TRUE(calls[i].starts_with(prefix)) << c.name << ": " << calls[i];
                EXPECT_TRUE(calls[i].ends_with(deb ? "/package.deb" : "/package.rpm")) << calls[i];
                EXPECT_TRUE(calls[i].substr(p).starts_with(t.places[0].string())) << calls[i];
                continue;
            }
            EXPECT_EQ(calls[i], expected) << c.name;
        }
        if (c.expected_input != nullptr) {
            EXPECT_EQ(read_text(t.input), c.expected_input) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(t.input)) << c.name;
        }
        if (c.success) {
            EXPECT_EQ(read_file(t.copy), package) << c.name;
        }
        // The tools got the verified file itself: nothing else was written beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(t.places[0]), {}), 1) << c.name;
        EXPECT_EQ(read_file(file), package) << c.name;
    }
}

TEST(InstallSystemPackageTest, RefusesBadPackages) {
    FakeTools t;
    t.tool("pkexec", "exit 0");
    write_file(t.bin / "dpkg", bytes("#!/bin/sh\nexit 0\n"), 0755);
    Bytes short_rpm = fake_rpm();
    short_rpm.resize(96);
    const std::vector<std::pair<update::SystemPackage, Bytes>> bad = {
        {update::SystemPackage::deb, bytes("!<arch>\ncontrol.tar.gz")},
        {update::SystemPackage::deb, fake_rpm()},
        {update::SystemPackage::rpm, short_rpm},
        {update::SystemPackage::rpm, fake_deb()},
    };
    const fs::path file = t.places[0] / "package";
    for (const auto& [kind, package] : bad) {
        write_file(file, package);
        EXPECT_EQ(update::install_system_package(file, package, kind, t.bin.string()).error(),
                  "invalid updater binary format");
    }
    EXPECT_FALSE(fs::exists(t.log)) << "no tool may run for a refused package";
}

TEST(FindProgramTest, IgnoresRelativeAndNonExecutableEntries) {
    TempDir d;
    fs::create_directory(d.path / "a");
    fs::create_directory(d.path / "b");
    write_file(d.path / "a" / "tool", bytes("x"), 0644);
    write_file(d.path / "b" / "tool", bytes("x"), 0755);
    EXPECT_EQ(
        update::find_program("tool", (d.path / "a").string() + "::.:" + (d.path / "b").string()),
        d.path / "b" / "tool");
    EXPECT_FALSE(update::find_program("tool", "."));
}

}  // namespace
