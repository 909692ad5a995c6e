/*
 * Exercises AppImage desktop registration layer by layer: desktop_value escaping, then
 * prepare_registration turning an AppImageRegistration into entry text or a one-line refusal, with
 * GIO loading and launching that text. It also covers user_data_dir, run_tool, write_registration
 * writing the entry and icons and running the desktop tools, and register_appimage handing that
 * work to a background runner. RegistrationFixture supplies an AppImage tree and fake tools that
 * log each call; Runner stands in for the pool. Tests of register_appimage run in a child through
 * run_in_child, so their environment changes stay there and their stderr and exit code can be
 * checked.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "fork_run.hpp"
#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;
namespace fs = std::filesystem;

namespace {

TEST(DesktopValue, Escapes) {
    struct Case {
        std::string in, out;
    };
    // Backslash, newline, carriage return and tab become escapes. Other control characters,
    // including NUL, DEL and the two-byte C1 character, each become one space, while valid UTF-8
    // passes through. The NUL input is built with an explicit length of 5 because a plain literal
    // would end at the NUL. A leading space becomes \s even when a control character turned into
    // it, as the vertical tab row shows.
    const std::vector<Case> cases = {
        {"Olvex", "Olvex"},
        {"back\\slash", "back\\\\slash"},
        {"line\nfeed", "line\\nfeed"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"tab\there", "tab\\there"},
        {"bell\x07"
         "char",
         "bell char"},
        {std::string("nul\0x", 5), "nul x"},
        {"del\x7F"
         "x",
         "del x"},
        {"c1\xC2\x85"
         "x",
         "c1 x"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\\n stays two characters", "\\\\n stays two characters"},
        // A leading space would be dropped by the reader; one that a control character
        // became is kept too.
        {" lead", "\\slead"},
        {"\x0B"
         "x ",
         "\\sx "},
    };
    for (const auto& c : cases) EXPECT_EQ(li::desktop_value(c.in), c.out) << c.in;
}

// kControl's text also appears, after a prefix, in the line that RefusalIsOneLine expects on
// stderr.
const std::string kControl = "the AppImage's path contains a control character; move or rename it";
const std::string kPercent = "the AppImage's path contains a percent sign; move or rename it";
const std::string kNotUtf8 = "the AppImage's path is not valid UTF-8; move or rename it";

// The Exec line as it ends up in the file, for AppImage paths of every awkward kind, and the
// paths that a desktop entry cannot carry.
TEST(DesktopEntry, ExecLine) {
    struct Case {
        std::string path;
        std::string exec_line;  // Empty: refused with `error`.
        std::string error;
    };
    // A path with a space, a shell special or é is quoted. Inside the quotes $, ` and " get a
    // backslash and a backslash is doubled, and then the whole value is escaped again for the
    // entry, doubling every backslash once more: $ ends up as two backslashes and $ in the file,
    // and one backslash becomes four, each written twice over in these C++ literals. Tab, newline
    // and C1 characters, any percent sign and invalid UTF-8 are refused instead.
    const std::vector<Case> cases = {
        {"/home/u/Apps/Olvex-1.0_x86+64.AppImage", "Exec=/home/u/Apps/Olvex-1.0_x86+64.AppImage %u",
         ""},
        {"/home/u/My Apps/O.AppImage", "Exec=\"/home/u/My Apps/O.AppImage\" %u", ""},
        {"/home/u/$HOME/O.AppImage", "Exec=\"/home/u/\\\\$HOME/O.AppImage\" %u", ""},
        {"/home/u/`id`/O.AppImage", "Exec=\"/home/u/\\\\`id\\\\`/O.AppImage\" %u", ""},
        {"/home/u/\"q\"/O.AppImage", "Exec=\"/home/u/\\\\\"q\\\\\"/O.AppImage\" %u", ""},
        {"/home/u/back\\slash/O.AppImage", "Exec=\"/home/u/back\\\\\\\\slash/O.AppImage\" %u", ""},
        {"/home/u/caf\xC3\xA9/O.AppImage", "Exec=\"/home/u/caf\xC3\xA9/O.AppImage\" %u", ""},
        {"", "Exec=\"\" %u", ""},
        {"/home/u/a\tb/O.AppImage", "", kControl},
        {"/home/u/a\nb/O.AppImage", "", kControl},
        {"/home/u/a\xC2\x9F"
         "b/O.AppImage",
         "", kControl},
        {"/home/u/100%/O.AppImage", "", kPercent},
        {"/home/u/%u/O.AppImage", "", kPercent},
        {"/home/u/caf\xE9/O.AppImage", "", kNotUtf8},
        {"/home/u/\xC3/O.AppImage", "", kNotUtf8},
    };
    for (const auto& c : cases) {
        // The second field is the product name, the third an optional comment and the fourth the
        // executable's path, as DefaultsAndFailures shows; only the first varies here.
        li::AppImageRegistration in{c.path, "Olvex", std::nullopt,
                                    "/tmp/.mount_x/usr/bin/quorvantis"};
        auto got = li::prepare_registration(in, std::string("/home/u/.local/share"));
        if (c.exec_line.empty()) {
            ASSERT_FALSE(got.has_value()) << c.path;
            EXPECT_EQ(got.error(), c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.path;
        // Wrapping in newlines matches the Exec line whole, so a longer line with the same start
        // does not pass.
        EXPECT_NE(got->entry_text.find("\n" + c.exec_line + "\n"), std::string::npos)
            << c.path << "\n"
            << got->entry_text;
    }
}

// The desktop reads the entry with GLib: for every path the registration accepts, GIO loads
// the written entry, and launching it for a link runs the AppImage at that very path with the
// link as its one argument.
TEST(DesktopEntry, GioLoadsTheEntryAndLaunchesTheAppImage) {
    // Folder names that a shell or a desktop-entry parser would treat specially: quotes, $,
    // backtick, backslash, semicolon, equals, hash, tilde and glob characters.
    const std::vector<std::string> folders = {
        "plain", "My Apps",     "$HOME", "`id`",  "\"q\"",  "back\\slash",
        "it's",  "caf\xC3\xA9", "a;b=c", "#hash", "~tilde", "*?[x]",
    };
    for (const auto& folder : folders) {
        linux_test::TempDir dir;
        const fs::path appimage = dir.path / folder / "Olvex.AppImage";
        const fs::path out = dir.path / "launched";
        linux_test::write_script(appimage, "printf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'");
        li::AppImageRegistration in{appimage.string(), "Olvex", std::nullopt,
                                    "/m/usr/bin/quorvantis"};
        auto got = li::prepare_registration(in, dir.str());
        ASSERT_TRUE(got.has_value()) << folder << ": " << got.error();
        const fs::path entry = dir.path / "quorvantis.desktop";
        linux_test::write_text(entry, got->entry_text);

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << folder << "\n" << got->entry_text;
        // The list only borrows the URI string, hence the const_cast; g_list_free releases the
        // nodes, not the string. The %41 checks that a percent sign in the argument reaches the
        // AppImage unchanged.
        GList* uris = g_list_append(nullptr, const_cast<char*>("olvex://open/x?y=%41"));
        GError* error = nullptr;
        const bool launched = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
        g_list_free(uris);
        g_object_unref(info);
        ASSERT_TRUE(launched) << folder << ": " << (error ? error->message : "");
        const std::string expected = appimage.string() + "\nolvex://open/x?y=%41\n";
        // The launch returns before the spawned script writes its file, so the test polls up to
        // 500 times at 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && linux_test::read_text(out) != expected; ++i) usleep(10000);
        EXPECT_EQ(linux_test::read_text(out), expected) << folder;
    }
}

// With no comment given, Comment repeats the product name, and both lines escape its backslash;
// Icon and StartupWMClass take the last component of the executable's path.
TEST(DesktopEntry, WholeText) {
    li::AppImageRegistration in{"/opt/O.AppImage", "Ol\\vex", std::nullopt,
                                "/tmp/.mount_x/usr/bin/quorvantis"};
    auto got = li::prepare_registration(in, std::string("/d"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data_dir, "/d");
    EXPECT_EQ(got->executable_name, "quorvantis");
    EXPECT_EQ(got->entry_text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Ol\\\\vex\n"
              "Comment=Ol\\\\vex\n"
              "Exec=/opt/O.AppImage %u\n"
              "Icon=quorvantis\n"
              "Terminal=false\n"
              "Categories=Network;\n"
              "StartupWMClass=quorvantis\n"
              "MimeType=x-scheme-handler/olvex;\n");
}

TEST(DesktopEntry, DefaultsAndFailures) {
    struct Case {
        const char* name;
        li::AppImageRegistration in;
        base::Result<std::string> data_dir;
        std::string error;      // Empty: success.
        std::string name_line;  // On success.
        std::string comment_line;
    };
    // An empty product name falls back to the executable name, and a configured comment is escaped
    // like any value. Both "/" and "/m/.." yield no executable name. A failed data directory
    // passes its own error through unchanged.
    const std::vector<Case> cases = {
        {"no product name: the executable name",
         {"/a", "", std::nullopt, "/m/usr/bin/quorvantis"},
         "/d",
         "",
         "Name=quorvantis",
         "Comment=quorvantis"},
        {"configured comment",
         {"/a", "Olvex", std::string("Shop\tand more"), "/m/quorvantis"},
         "/d",
         "",
         "Name=Olvex",
         "Comment=Shop\\tand more"},
        {"executable path without a name",
         {"/a", "Olvex", std::nullopt, "/"},
         "/d",
         "no executable name",
         "",
         ""},
        {"executable path ending in ..",
         {"/a", "Olvex", std::nullopt, "/m/.."},
         "/d",
         "no executable name",
         "",
         ""},
        {"no data directory",
         {"/a", "Olvex", std::nullopt, "/m/q"},
         base::fail(std::string("unknown path")),
         "unknown path",
         "",
         ""},
    };
    for (const auto& c : cases) {
        auto got = li::prepare_registration(c.in, c.data_dir);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_NE(got->entry_text.find("\n" + c.name_line + "\n"), std::string::npos) << c.name;
        EXPECT_NE(got->entry_text.find("\n" + c.comment_line + "\n"), std::string::npos) << c.name;
    }
}

TEST(DataDirectory, Table) {
    using S = std::optional<std::string>;
    struct Case {
        S xdg, home, fallback;
        std::string expected;  // "unknown path" for the failure.
    };
    // XDG_DATA_HOME counts only when absolute, and an empty one is treated like a relative one.
    // HOME comes next if it is absolute, with its trailing slash dropped, then the fallback, each
    // with /.local/share added.
    const std::vector<Case> cases = {
        {S("/x/data"), S("/home/u"), S(), "/x/data"},
        {S("relative"), S("/home/u"), S(), "/home/u/.local/share"},
        {S(""), S("/home/u/"), S(), "/home/u/.local/share"},
        {S(), S(), S("/var/home/u"), "/var/home/u/.local/share"},
        {S(), S("relative"), S("/pw"), "/pw/.local/share"},
        {S(), S(), S(), "unknown path"},
    };
    for (const auto& c : cases) {
        auto got = li::user_data_dir(c.xdg, c.home, c.fallback);
        // Comparing either the value or the error lets one expected string cover both outcomes.
        EXPECT_EQ(got ? *got : got.error(), c.expected);
    }
}

TEST(RunTool, Outcomes) {
    linux_test::TempDir dir;
    linux_test::write_script(dir.path / "olvex-ok", "exit 0");
    linux_test::write_script(dir.path / "olvex-fails", "echo noise; echo noise >&2; exit 4");
    linux_test::write_script(dir.path / "olvex-killed", "kill -9 $$");
    linux_test::PathPrefix path(dir.str());
    // run_tool is given bare names, so they are found in dir only through PATH. The output of
    // olvex-fails is not part of its error. The error names the tool with its exit status or
    // signal, or gives the system's error text when the tool cannot start.
    EXPECT_TRUE(li::run_tool("olvex-ok", {}).has_value());
    EXPECT_EQ(li::run_tool("olvex-fails", {"a"}).error(), "olvex-fails exited with exit status: 4");
    EXPECT_EQ(li::run_tool("olvex-killed", {}).error(),
              "olvex-killed exited with signal: 9 (SIGKILL)");
    EXPECT_EQ(li::run_tool("olvex-missing-tool", {}).error(),
              "olvex-missing-tool: No such file or directory");
}

// The AppImage's tree and fake desktop tools on PATH that record how they were called.
struct RegistrationFixture {
    linux_test::TempDir dir;
    std::string data = dir.str() + "/data";
    std::string appdir = dir.str() + "/appdir";
    std::string tools = dir.str() + "/bin";
    // Each fake tool appends one line, its name and its arguments, to this file.
    std::string calls = dir.str() + "/calls";
    std::string text = "[Desktop Entry]\nName=Olvex\n";

    RegistrationFixture() {
        for (const char* size : {"32x32", "128x128"})
            linux_test::write_text(
                fs::path(appdir) / "usr/share/icons/hicolor" / size / "apps/quorvantis.png",
                std::string("png ") + size);
        // The application id's icon travels with the executable's name in each size.
        linux_test::write_text(
            fs::path(appdir) / "usr/share/icons/hicolor/32x32/apps/co.quorvantis.desktop.png",
            "id png 32x32");
        // A size directory without this app's icon must not be created for the user, whatever
        // else it holds.
        linux_test::write_text(
            fs::path(appdir) / "usr/share/icons/hicolor/64x64/apps/co.quorvantis.desktop.png",
            "id png 64x64");
        // index.theme is not a size folder and must not show up among the user's icon sizes.
        linux_test::write_text(fs::path(appdir) / "usr/share/icons/hicolor/index.theme", "");
        tool("update-desktop-database", "exit 0");
        tool("xdg-mime", "exit 0");
    }
    void tool(const std::string& name, const std::string& tail) {
        linux_test::write_script(fs::path(tools) / name,
                                 "echo " + name + " \"$@\" >> " + calls + "\n" + tail);
    }
    std::vector<std::string> user_icon_sizes() const {
        std::vector<std::string> sizes;
        std::error_code ec;
        // The error_code overload makes a missing icons folder give an empty list instead of
        // throwing; sorting puts "128x128" before "32x32", as the comparisons expect.
        for (const auto& e : fs::directory_iterator(fs::path(data) / "icons/hicolor", ec))
            sizes.push_back(e.path().filename().string());
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    }
};

TEST(WriteRegistration, FirstStartThenUnchangedStart) {
    RegistrationFixture f;
    linux_test::PathPrefix path(f.tools);

    auto first = li::write_registration(f.data, "quorvantis", f.text, f.appdir);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(linux_test::read_text(f.data + "/applications/quorvantis.desktop"), f.text);
    EXPECT_EQ(f.user_icon_sizes(), (std::vector<std::string>{"128x128", "32x32"}));
    EXPECT_EQ(linux_test::read_text(f.data + "/icons/hicolor/128x128/apps/quorvantis.png"),
              "png 128x128");
    EXPECT_EQ(linux_test::read_text(f.data + "/icons/hicolor/32x32/apps/co.quorvantis.desktop.png"),
              "id png 32x32");
    // update-desktop-database runs on the applications folder before xdg-mime makes the entry the
    // default handler for olvex: links.
    EXPECT_EQ(linux_test::read_text(f.calls),
              "update-desktop-database " + f.data +
                  "/applications\n"
                  "xdg-mime default quorvantis.desktop x-scheme-handler/olvex\n");

    // Second start: nothing is copied, written or run.
    fs::remove(f.calls);
    // Removing the log and the icons lets the second call show that it neither ran a tool nor
    // copied an icon; the unchanged mtime shows the entry was not rewritten.
    fs::remove_all(f.data + "/icons");
    auto mtime = fs::last_write_time(f.data + "/applications/quorvantis.desktop");
    ASSERT_TRUE(li::write_registration(f.data, "quorvantis", f.text, f.appdir).has_value());
    EXPECT_FALSE(fs::exists(f.calls));
    EXPECT_FALSE(fs::exists(f.data + "/icons"));
    EXPECT_EQ(fs::last_write_time(f.data + "/applications/quorvantis.desktop"), mtime);

    // A changed text (the AppImage moved) rewrites everything.
    ASSERT_TRUE(
        li::write_registration(f.data, "quorvantis", f.text + "X=1\n", f.appdir).has_value());
    // A text that differs from the file on disk is enough to run the tools and copy the icons
    // again.
    EXPECT_TRUE(fs::exists(f.calls));
    EXPECT_EQ(f.user_icon_sizes(), (std::vector<std::string>{"128x128", "32x32"}));
}

TEST(WriteRegistration, ToolFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg_mime;  // Absent: not installed.
        std::optional<std::string> update_db;
        std::string error;  // Empty: success.
    };
    // xdg-mime failures become errors prefixed with the handler message; update-desktop-database
    // may fail or be missing without failing the call.
    const std::vector<Case> cases = {
        {"xdg-mime missing", std::nullopt, std::string("exit 0"),
         "cannot make it the olvex: handler: xdg-mime: No such file or directory"},
        {"xdg-mime fails", std::string("exit 2"), std::string("exit 0"),
         "cannot make it the olvex: handler: xdg-mime exited with exit status: 2"},
        {"update-desktop-database fails silently", std::string("exit 0"), std::string("exit 1"),
         ""},
        {"update-desktop-database missing silently", std::string("exit 0"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        RegistrationFixture f;
        // Both fakes are removed first, so a case that leaves one out runs with that tool absent.
        fs::remove(fs::path(f.tools) / "xdg-mime");
        fs::remove(fs::path(f.tools) / "update-desktop-database");
        if (c.xdg_mime) f.tool("xdg-mime", *c.xdg_mime);
        if (c.update_db) f.tool("update-desktop-database", *c.update_db);
        // Only the fake tools and the shell's own directory, so the real tools are not found.
        const char* saved = std::getenv("PATH");
        std::string old = saved ? saved : "";
        setenv("PATH", (f.tools + ":/nonexistent-olvex").c_str(), 1);
        auto got = li::write_registration(f.data, "quorvantis", f.text, f.appdir);
        // PATH is restored before any assertion, so a failing ASSERT cannot leave the changed PATH
        // to later tests.
        setenv("PATH", old.c_str(), 1);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
        // The entry and icons are written either way, and the next start finds the entry equal.
        EXPECT_EQ(linux_test::read_text(f.data + "/applications/quorvantis.desktop"), f.text)
            << c.name;
        EXPECT_EQ(f.user_icon_sizes(), (std::vector<std::string>{"128x128", "32x32"})) << c.name;
    }
}

TEST(WriteRegistration, FileSystemFailures) {
    RegistrationFixture f;
    linux_test::PathPrefix path(f.tools);
    // A file where the applications directory should be.
    linux_test::write_text(f.data + "/applications", "");
    auto got = li::write_registration(f.data, "quorvantis", f.text, std::nullopt);
    ASSERT_FALSE(got.has_value());
    // The error from making the folder carries no prefix, while the failed entry write below is
    // prefixed with "cannot write the menu entry".
    EXPECT_EQ(got.error(), "Not a directory");

    // A directory where the entry file should be.
    RegistrationFixture g;
    fs::create_directories(g.data + "/applications/quorvantis.desktop");
    got = li::write_registration(g.data, "quorvantis", g.text, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "cannot write the menu entry: Is a directory");
    EXPECT_FALSE(fs::exists(g.data + "/icons")) << "no APPDIR, no icons";
}

// Stands in for the app's pool for blocking work: keeps the job, so that the test decides
// when and where it runs, or refuses it like a pool that cannot start a thread.
struct Runner {
    std::vector<std::function<void()>> jobs;
    std::optional<std::string> refusal;
    // The returned callable captures this, so the Runner must outlive every use of it; a set
    // refusal fails the hand-off and keeps no job.
    li::RunInBackground run() {
        return [this](std::function<void()> job) -> base::Status {
            if (refusal) return base::fail(*refusal);
            jobs.push_back(std::move(job));
            return {};
        };
    }
};

TEST(RegisterAppImage, WithoutAppImageNothingHappens) {
    linux_test::TempDir dir;
    auto out = linux_test::run_in_child([&] {
        setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
        Runner runner;
        li::register_appimage({std::nullopt, "Olvex", std::nullopt, "/m/usr/bin/quorvantis"},
                              runner.run());
        // The Runner lives only in the child, so the child's exit code reports whether a job was
        // handed over.
        return runner.jobs.empty() ? 0 : 1;
    });
    EXPECT_EQ(out.exit_code, 0) << "nothing is handed to the pool";
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(RegisterAppImage, RefusalIsOneLine) {
    auto out = linux_test::run_in_child([&] {
        Runner runner;
        li::register_appimage({std::string("/a\nb.AppImage"), "Olvex", std::nullopt, "/m/q"},
                              runner.run());
        // The control-character refusal comes from preparing the entry, before anything could be
        // handed to the pool.
        return runner.jobs.empty() ? 0 : 1;
    });
    EXPECT_EQ(out.exit_code, 0) << "nothing is handed to the pool";
    EXPECT_EQ(out.stderr_text,
              "Could not register the app with the desktop: the AppImage's path contains a control "
              "character; move or rename it\n");
}

// The caller only prepares the entry; the files are written and the tools run by the job it
// hands to the pool, on whatever thread the pool gives it.
TEST(RegisterAppImage, TheWorkRunsInTheBackgroundJob) {
    RegistrationFixture f;
    auto out = linux_test::run_in_child([&] {
        setenv("XDG_DATA_HOME", f.data.c_str(), 1);
        setenv("APPDIR", f.appdir.c_str(), 1);
        setenv("PATH", (f.tools + ":/usr/bin:/bin").c_str(), 1);
        Runner runner;
        li::register_appimage(
            {std::string("/home/u/O.AppImage"), "Olvex", std::nullopt, "/m/usr/bin/quorvantis"},
            runner.run());
        // Right after register_appimage returns, exactly one job must be queued and nothing
        // written yet. Running that job on a fresh thread then has to write the entry and call
        // xdg-mime, or the child exits with 2.
        if (runner.jobs.size() != 1 || fs::exists(f.data + "/applications")) return 1;
        std::thread(runner.jobs.front()).join();
        return linux_test::read_text(f.calls).find("xdg-mime") != std::string::npos ? 0 : 2;
    });
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_NE(linux_test::read_text(f.data + "/applications/quorvantis.desktop")
                  .find("\nExec=/home/u/O.AppImage %u\n"),
              std::string::npos);
    EXPECT_EQ(f.user_icon_sizes(), (std::vector<std::string>{"128x128", "32x32"}));
}

TEST(RegisterAppImage, APoolWithoutAThreadIsOneLine) {
    RegistrationFixture f;
    auto out = linux_test::run_in_child([&] {
        setenv("XDG_DATA_HOME", f.data.c_str(), 1);
        Runner runner;
        runner.refusal = "no thread could be started: Resource temporarily unavailable";
        li::register_appimage(
            {std::string("/home/u/O.AppImage"), "Olvex", std::nullopt, "/m/usr/bin/quorvantis"},
            runner.run());
        return 0;
    });
    EXPECT_EQ(out.stderr_text,
              "Could not register the app with the desktop: no thread could be started: Resource "
              "temporarily unavailable\n");
    // A refused hand-off leaves the data folder untouched.
    EXPECT_FALSE(fs::exists(f.data + "/applications"));
}

}  // namespace
