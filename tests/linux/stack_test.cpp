/*
 * Checks how an AppImage launch decides between the host's WebKitGTK stack and its own bundled
 * one. It covers each pure step: reading a memory map listing, choosing a stack kind from the
 * environment, finding system library directories in a loader cache listing, building the relaunch
 * environment and planning GStreamer plugin paths. Most tests feed tables of cases to these
 * functions and stream the case name into each expectation so a failure names its case. The
 * process-level steps use real scripts in temporary directories, and `run_in_child` keeps
 * environment changes out of the test runner.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "fork_run.hpp"
#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;
using li::EnvList;

namespace {

// Every table uses this as the APPDIR mount. The sibling-mount cases append "2" or "x" to it, so
// they share the text prefix but are not under it.
constexpr const char* kAppdir = "/tmp/.mount_OlvexA";

// Builds one line in the layout of a `/proc/<pid>/maps` listing, with fixed address, permission,
// offset, device and inode fields and the path last. Callers may append " (deleted)" to the path.
std::string maps_line(const std::string& path) {
    return "7f1c2a000000-7f1c2a200000 r-xp 00000000 08:01 393231                     " + path +
           "\n";
}

// Per these cases, the first mapped WebKitGTK 4.1 library decides, and the result is true when it
// lies outside APPDIR. The prefix match needs a directory boundary, so `kAppdir + "2"` counts as
// outside. An APPDIR with a trailing slash still matches. Lines naming another API version (4.0),
// lines with no path, and an empty listing never give true.
TEST(ProbeMaps, FirstWebKitLineDecides) {
    struct Case {
        const char* name;
        std::string maps;
        std::string appdir;
        bool system;
    };
    const std::string sys = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.1800.3";
    const std::string own = std::string(kAppdir) + "/usr/lib/libwebkit2gtk-4.1.so.0";
    const std::vector<Case> cases = {
        {"system copy", maps_line(sys), kAppdir, true},
        {"AppImage copy", maps_line(own), kAppdir, false},
        {"first line inside APPDIR wins", maps_line(own) + maps_line(sys), kAppdir, false},
        {"first line outside wins", maps_line(sys) + maps_line(own), kAppdir, true},
        {"mount with a suffix is another directory",
         maps_line(std::string(kAppdir) + "2/usr/lib/libwebkit2gtk-4.1.so.0"), kAppdir, true},
        {"APPDIR with a trailing slash", maps_line(own), std::string(kAppdir) + "/", false},
        {"no WebKitGTK at all", maps_line("/usr/lib/x86_64-linux-gnu/libc.so.6"), kAppdir, false},
        {"another WebKitGTK API version", maps_line("/usr/lib/libwebkit2gtk-4.0.so.37"), kAppdir,
         false},
        {"anonymous mappings are skipped",
         "7f1c2a000000-7f1c2a200000 rw-p 00000000 00:00 0\n" + maps_line(sys), kAppdir, true},
        {"deleted mark after the path", maps_line(own + " (deleted)"), kAppdir, false},
        {"empty listing", "", kAppdir, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(li::probe_maps_system_webkit(c.maps, c.appdir), c.system) << c.name;
}

// Status 0 only when the listing shows a system copy and APPDIR is a non-empty value. A missing
// APPDIR, an empty APPDIR or an empty listing each give 3, so an empty APPDIR is never used as a
// prefix.
TEST(ProbeMaps, ExitStatus) {
    const std::string sys = maps_line("/usr/lib/libwebkit2gtk-4.1.so.0");
    EXPECT_EQ(li::probe_status(sys, std::string(kAppdir)), 0);
    EXPECT_EQ(li::probe_status(sys, std::nullopt), 3);
    EXPECT_EQ(li::probe_status(sys, std::string()), 3);
    EXPECT_EQ(li::probe_status("", std::string(kAppdir)), 3);
}

// The cases fix the order of the checks. An unset or empty APPIMAGE always means NotAppImage. A
// marker equal to `system_marker(APPDIR)` beats the user switch, but only for an absolute APPDIR.
// Next comes the switch, where any non-empty value other than "0" ("1", "false", "00", "yes")
// forces OwnStack. Only then does a missing, empty or relative APPDIR give OwnStack with the
// reason "APPDIR is not set".
TEST(StackChoice, Table) {
    struct Case {
        const char* name;
        EnvList env;
        li::StackKind kind;
        std::string reason_or_appdir;
    };
    // The value a relaunch leaves behind. A marker naming another mount path, as in "marker of an
    // older mount", is treated as absent.
    const std::string marker = li::system_marker(kAppdir);
    const EnvList base = {{"APPIMAGE", "/home/u/Olvex.AppImage"}, {"APPDIR", kAppdir}};
    // Appends extras after the base pair, so APPIMAGE and APPDIR are always present and come
    // first.
    auto with = [&](EnvList extra) {
        EnvList env = base;
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    };
    const std::string forced = "OLVEX_APPIMAGE_BUNDLED_WEBKIT is set";
    const std::string no_appdir = "APPDIR is not set";
    const std::vector<Case> cases = {
        {"no APPIMAGE", {{"APPDIR", kAppdir}}, li::StackKind::NotAppImage, ""},
        {"empty APPIMAGE", {{"APPIMAGE", ""}, {"APPDIR", kAppdir}}, li::StackKind::NotAppImage, ""},
        {"plain AppImage start", base, li::StackKind::TrySystem, kAppdir},
        {"marker of this APPDIR", with({{"OLVEX_APPIMAGE_STACK", marker}}),
         li::StackKind::AlreadySystem, ""},
        {"marker wins over the user switch",
         with({{"OLVEX_APPIMAGE_STACK", marker}, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "1"}}),
         li::StackKind::AlreadySystem, ""},
        {"marker of an older mount", with({{"OLVEX_APPIMAGE_STACK", "system:/tmp/.mount_Older"}}),
         li::StackKind::TrySystem, kAppdir},
        {"switch 0", with({{"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "0"}}), li::StackKind::TrySystem,
         kAppdir},
        {"switch empty", with({{"OLVEX_APPIMAGE_BUNDLED_WEBKIT", ""}}), li::StackKind::TrySystem,
         kAppdir},
        {"switch 1", with({{"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "1"}}), li::StackKind::OwnStack,
         forced},
        {"switch false", with({{"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "false"}}),
         li::StackKind::OwnStack, forced},
        {"switch 00", with({{"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "00"}}), li::StackKind::OwnStack,
         forced},
        {"relative APPDIR",
         {{"APPIMAGE", "/a.AppImage"}, {"APPDIR", "mnt/app"}},
         li::StackKind::OwnStack,
         no_appdir},
        {"relative APPDIR ignores a matching marker",
         {{"APPIMAGE", "/a.AppImage"}, {"APPDIR", "mnt"}, {"OLVEX_APPIMAGE_STACK", "system:mnt"}},
         li::StackKind::OwnStack,
         no_appdir},
        {"empty APPDIR",
         {{"APPIMAGE", "/a.AppImage"}, {"APPDIR", ""}},
         li::StackKind::OwnStack,
         no_appdir},
        {"missing APPDIR and the switch: the switch is named",
         {{"APPIMAGE", "/a.AppImage"}, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "yes"}},
         li::StackKind::OwnStack,
         forced},
    };
    // Only the field that matters for the expected kind is compared. `reason` is checked for
    // OwnStack and `appdir` for TrySystem, and the other kinds carry no compared payload.
    for (const auto& c : cases) {
        li::StackChoice got = li::decide_stack(c.env);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        if (c.kind == li::StackKind::OwnStack) {
            EXPECT_EQ(got.reason, c.reason_or_appdir) << c.name;
        }
        if (c.kind == li::StackKind::TrySystem) {
            EXPECT_EQ(got.appdir, c.reason_or_appdir) << c.name;
        }
    }
}

// The marker is "system:" plus APPDIR byte for byte, with no encoding check. That gives 7 + 6 = 13
// bytes for the second case, with the raw 0xff byte kept last.
TEST(StackChoice, MarkerIsPlainConcatenation) {
    EXPECT_EQ(li::system_marker("/tmp/.mount_x"), "system:/tmp/.mount_x");
    EXPECT_EQ(li::system_marker(std::string("/tmp/\xff", 6)), std::string("system:/tmp/\xff", 13));
}

// Mimics one entry of an `ldconfig -p` listing: a tab, the soname, the description in parentheses,
// " => " and the target path.
std::string cache_line(const std::string& lib, const std::string& desc, const std::string& path) {
    return "\t" + lib + " (" + desc + ") => " + path + "\n";
}

// A complete listing with WebKitGTK and JavaScriptCore in `dir_a` and GTK and libsoup in `dir_b`.
// The header and trailer lines are there so the parser has to skip lines that are not entries.
std::string full_cache(const std::string& dir_a, const std::string& dir_b) {
    return "1432 libs found in cache `/etc/ld.so.cache'\n" +
           cache_line("libwebkit2gtk-4.1.so.0", "libc6,x86-64", dir_a + "/libwebkit2gtk-4.1.so.0") +
           cache_line("libjavascriptcoregtk-4.1.so.0", "libc6,x86-64",
                      dir_a + "/libjavascriptcoregtk-4.1.so.0") +
           cache_line("libgtk-3.so.0", "libc6,x86-64", dir_b + "/libgtk-3.so.0") +
           cache_line("libsoup-3.0.so.0", "libc6,x86-64", dir_b + "/libsoup-3.0.so.0") +
           "Cache generated by: ldconfig (GNU libc) stable release version 2.36\n";
}

// Per these cases, all four sonames must appear with an exact name match, an "x86-64" description
// and an absolute target outside APPDIR. A description with extra fields after that, such as "OS
// ABI", still counts. The result lists the target directories once each, after path normalisation
// ("/usr//lib/" equals "/usr/lib"), in order of first appearance. An unusable entry is passed over
// for a later usable one of the same name. Otherwise the fixed error text is returned.
TEST(LoaderCache, Table) {
    struct Case {
        const char* name;
        std::string listing;
        std::vector<std::string> dirs;  // Empty: the system stack is missing.
    };
    const std::string deb = "/usr/lib/x86_64-linux-gnu";
    const std::string others =
        cache_line("libjavascriptcoregtk-4.1.so.0", "libc6,x86-64",
                   deb + "/libjavascriptcoregtk-4.1.so.0") +
        cache_line("libsoup-3.0.so.0", "libc6,x86-64", deb + "/libsoup-3.0.so.0") +
        cache_line("libwebkit2gtk-4.1.so.0", "libc6,x86-64", deb + "/libwebkit2gtk-4.1.so.0");
    const std::vector<Case> cases = {
        {"one directory", full_cache(deb, deb), {deb}},
        {"two directories in order of first appearance",
         full_cache("/opt/webkit/lib", "/usr/lib"),
         {"/opt/webkit/lib", "/usr/lib"}},
        {"equal paths written differently are one directory",
         full_cache("/usr/lib", "/usr//lib/"),
         {"/usr/lib"}},
        {"gtk only for another architecture",
         others + cache_line("libgtk-3.so.0", "libc6", "/usr/lib/i386-linux-gnu/libgtk-3.so.0"),
         {}},
        {"gtk only inside APPDIR",
         others + cache_line("libgtk-3.so.0", "libc6,x86-64",
                             std::string(kAppdir) + "/usr/lib/libgtk-3.so.0"),
         {}},
        {"an APPDIR entry is passed over for a later system one",
         others +
             cache_line("libgtk-3.so.0", "libc6,x86-64",
                        std::string(kAppdir) + "/usr/lib/libgtk-3.so.0") +
             cache_line("libgtk-3.so.0", "libc6,x86-64", "/usr/lib64/libgtk-3.so.0"),
         {deb, "/usr/lib64"}},
        {"a mount with a suffix is not APPDIR",
         others + cache_line("libgtk-3.so.0", "libc6,x86-64",
                             std::string(kAppdir) + "x/usr/lib/libgtk-3.so.0"),
         {deb, std::string(kAppdir) + "x/usr/lib"}},
        {"relative targets do not count",
         others + cache_line("libgtk-3.so.0", "libc6,x86-64", "lib/libgtk-3.so.0"),
         {}},
        {"names must match exactly",
         others + cache_line("libgtk-3.so.0.2400.38", "libc6,x86-64", "/usr/lib/libgtk-3.so.0"),
         {}},
        {"carriage returns are dropped",
         "\tlibwebkit2gtk-4.1.so.0 (libc6,x86-64) => /a/libwebkit2gtk-4.1.so.0\r\n"
         "\tlibjavascriptcoregtk-4.1.so.0 (libc6,x86-64) => /a/j.so\r\n"
         "\tlibgtk-3.so.0 (libc6,x86-64) => /a/g.so\r\n"
         "\tlibsoup-3.0.so.0 (libc6,x86-64, OS ABI: Linux 3.2.0) => /b/s.so\r\n",
         {"/a", "/b"}},
        {"empty listing", "", {}},
    };
    // The ASSERT lines return from the whole test on the first mismatch, so `error()` or `*got` is
    // only read on the alternative that is really present.
    for (const auto& c : cases) {
        auto got = li::find_system_lib_dirs(c.listing, kAppdir);
        if (c.dirs.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(),
                      "the system has no WebKitGTK 4.1 and GTK 3; on Arch: pacman -S "
                      "webkit2gtk-4.1 gtk3")
                << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.dirs) << c.name;
        }
    }
}

// Per these cases, a value containing an entry under APPDIR is split on ':' and loses those
// entries and its empty ones. If nothing is left, the variable goes away. Any other value is
// copied byte for byte, and OWD, ARGV0, APPDIR and APPIMAGE are never filtered. LD_LIBRARY_PATH
// always loses empty entries and moves to the end with the system directories first. The new
// marker comes after it, and an inherited marker is dropped. A filtered non-UTF-8 value is rebuilt
// from its lossy decoding, so 0xff becomes EF BF BD.
TEST(RelaunchEnvironment, Table) {
    struct Case {
        const char* name;
        EnvList in;
        EnvList expected_before_tail;  // Everything before LD_LIBRARY_PATH and the marker.
        std::string ld_library_path;
    };
    const std::string a = kAppdir;
    const std::string sys = "/usr/lib/x86_64-linux-gnu";
    const std::vector<Case> cases = {
        {"LD_LIBRARY_PATH with an APPDIR entry, an empty one and another",
         {{"LD_LIBRARY_PATH", a + "/usr/lib::/opt/extra"}},
         {},
         sys + ":/opt/extra"},
        {"LD_LIBRARY_PATH without APPDIR keeps its non-empty entries",
         {{"LD_LIBRARY_PATH", "/opt/a::/opt/b"}},
         {},
         sys + ":/opt/a:/opt/b"},
        {"list variable with only APPDIR entries is dropped",
         {{"HOME", "/home/u"}, {"XDG_DATA_DIRS", a + "/usr/share:" + a + "/share"}},
         {{"HOME", "/home/u"}},
         sys},
        {"list variable keeps its other non-empty entries",
         {{"XDG_DATA_DIRS", a + "/usr/share::/usr/share"}},
         {{"XDG_DATA_DIRS", "/usr/share"}},
         sys},
        {"a value without APPDIR is copied as it is, empty entries included",
         {{"PATH", "/usr/bin::/bin"}},
         {{"PATH", "/usr/bin::/bin"}},
         sys},
        {"OWD, ARGV0, APPDIR and APPIMAGE pass unchanged",
         {{"OWD", a + "/work"},
          {"ARGV0", a + "/AppRun"},
          {"APPDIR", a},
          {"APPIMAGE", a + ".AppImage"}},
         {{"OWD", a + "/work"},
          {"ARGV0", a + "/AppRun"},
          {"APPDIR", a},
          {"APPIMAGE", a + ".AppImage"}},
         sys},
        {"non-UTF-8 value without APPDIR keeps its bytes",
         {{"FOO", "/data/\xff\xfe:/x"}},
         {{"FOO", "/data/\xff\xfe:/x"}},
         sys},
        {"non-UTF-8 value with APPDIR is rebuilt from the decoded text",
         {{"FOO", "/data/\xff:" + a + "/lib"}},
         {{"FOO", "/data/\xEF\xBF\xBD"}},
         sys},
        {"an inherited marker is dropped",
         {{"OLVEX_APPIMAGE_STACK", "system:/tmp/.mount_Old"}, {"LANG", "C"}},
         {{"LANG", "C"}},
         sys},
        {"a sibling mount that contains APPDIR as text is not under APPDIR",
         {{"GIO_EXTRA_MODULES", a + "2/gio:" + a + "/gio"}},
         {{"GIO_EXTRA_MODULES", a + "2/gio"}},
         sys},
        {"order is kept",
         {{"Z", "1"}, {"A", "2"}, {"M", a + "/m:/m"}},
         {{"Z", "1"}, {"A", "2"}, {"M", "/m"}},
         sys},
    };
    // Every output ends with the same two entries in this order, LD_LIBRARY_PATH and then the
    // marker for this APPDIR, so only the prefix differs between cases.
    for (const auto& c : cases) {
        EnvList expected = c.expected_before_tail;
        expected.emplace_back("LD_LIBRARY_PATH", c.ld_library_path);
        expected.emplace_back("OLVEX_APPIMAGE_STACK", "system:" + a);
        EXPECT_EQ(li::relaunch_environment(c.in, a, {sys}), expected) << c.name;
    }
}

// Several system directories keep the order given and all come before the inherited entries:
// "/opt/webkit/lib:/usr/lib" and then "/opt/x".
TEST(RelaunchEnvironment, TwoSystemDirectoriesComeFirst) {
    EnvList env = {{"LD_LIBRARY_PATH", "/opt/x"}};
    auto out = li::relaunch_environment(env, kAppdir, {"/opt/webkit/lib", "/usr/lib"});
    EXPECT_EQ(li::env_get(out, "LD_LIBRARY_PATH"), "/opt/webkit/lib:/usr/lib:/opt/x");
}

// Per these cases, the rules look for `libgstautodetect.so` in the system plugin directories, the
// user's plugin directory and the entries of the plugin path variable. If one is found, the
// variable is left as it was and there is no notice. If none is found but the AppImage's own
// directory has one, that directory goes first in the variable, with entries of other mounts'
// plugin directories and empty entries removed, and the notice is set. `GST_PLUGIN_PATH_1_0` and
// `GST_PLUGIN_SYSTEM_PATH_1_0` win over the names without the suffix. An empty system path means
// no system directories.
TEST(Gstreamer, Table) {
    struct Case {
        const char* name;
        EnvList env;
        std::set<std::string> files;
        std::optional<std::pair<std::string, std::string>> path_var;
        bool notice;
    };
    const std::string a = kAppdir;
    const std::string own = a + "/usr/lib/olvex-gstreamer";
    const std::string own_sink = own + "/libgstautodetect.so";
    const EnvList home = {{"HOME", "/home/u"}};
    const std::vector<Case> cases = {
        {"system sink in /usr/lib64",
         home,
         {"/usr/lib64/gstreamer-1.0/libgstautodetect.so", own_sink},
         std::nullopt,
         false},
        {"no system sink: the AppImage's plugins",
         home,
         {own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH", own},
         true},
        {"neither has a sink", home, {}, std::nullopt, false},
        {"user directories are kept after the AppImage's, old AppImage entries dropped",
         {{"HOME", "/home/u"},
          {"GST_PLUGIN_PATH", "/tmp/.mount_Old/usr/lib/olvex-gstreamer::/home/u/gst"}},
         {own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH", own + ":/home/u/gst"},
         true},
        {"a user directory with a sink is enough",
         {{"GST_PLUGIN_PATH", "/home/u/gst"}},
         {"/home/u/gst/libgstautodetect.so", own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH", "/home/u/gst"},
         false},
        {"the 1.0 variable is preferred",
         {{"GST_PLUGIN_PATH_1_0", "/p10"}, {"GST_PLUGIN_PATH", "/p"}},
         {own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH_1_0", own + ":/p10"},
         true},
        {"an empty system path means no system directories at all",
         {{"GST_PLUGIN_SYSTEM_PATH", ""}, {"HOME", "/home/u"}},
         {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstautodetect.so", own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH", own},
         true},
        {"the system path 1.0 variable decides first",
         {{"GST_PLUGIN_SYSTEM_PATH_1_0", "/s10"}, {"GST_PLUGIN_SYSTEM_PATH", "/s"}},
         {"/s/libgstautodetect.so", own_sink},
         std::pair<std::string, std::string>{"GST_PLUGIN_PATH", own},
         true},
        {"the user's plugin directory under XDG_DATA_HOME",
         {{"XDG_DATA_HOME", "/d"}, {"HOME", "/home/u"}},
         {"/d/gstreamer-1.0/plugins/libgstautodetect.so", own_sink},
         std::nullopt,
         false},
        {"the user's plugin directory under HOME",
         {{"HOME", "/home/u"}},
         {"/home/u/.local/share/gstreamer-1.0/plugins/libgstautodetect.so", own_sink},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        // The rules learn which files exist only from the case's set, so no directory is created
        // on disk.
        auto exists = [&](const std::string& p) { return c.files.contains(p); };
        li::GstreamerPlan plan = li::apply_gstreamer_rules(c.env, a, exists);
        EXPECT_EQ(plan.notice, c.notice) << c.name;
        // When no variable is expected, GST_PLUGIN_PATH is checked for absence, which also catches
        // a plan that adds one anyway.
        const std::string var = c.path_var ? c.path_var->first : "GST_PLUGIN_PATH";
        EXPECT_EQ(li::env_get(plan.env, var),
                  c.path_var ? std::optional<std::string>(c.path_var->second) : std::nullopt)
            << c.name;
        if (c.path_var) {
            // The changed variable must be the last entry of the planned environment.
            EXPECT_EQ(plan.env.back(), *c.path_var) << c.name << ": appended last";
        }
    }
}

// Only the first script writes the record, so the check after the loop sees what the successful
// probe got. `/proc/$$/environ` shows the environment the script was started with, and `tr` turns
// its NUL separators into lines. The expected text proves the single argument is passed and the
// given environment is passed exactly, in order, with nothing inherited. A non-zero exit, a kill
// by signal or a missing file all give false.
TEST(Probe, ExitStatusEnvironmentAndArguments) {
    linux_test::TempDir dir;
    const std::string record = dir.str() + "/record";
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"status 0",
         "echo \"$1\" > " + record + "; tr '\\0' '\\n' < /proc/$$/environ >> " + record +
             "; exit 0",
         true},
        {"status 3", "exit 3", false},
        {"killed by a signal", "kill -9 $$", false},
    };
    for (const auto& c : cases) {
        linux_test::write_script(dir.path / "probe", c.body);
        EnvList env = {{"ONLY", "this"}, {"LD_LIBRARY_PATH", "/x"}};
        EXPECT_EQ(li::run_probe((dir.path / "probe").string(), env), c.ok) << c.name;
    }
    EXPECT_EQ(linux_test::read_text(record),
              "--olvex-probe-system-webkit\nONLY=this\nLD_LIBRARY_PATH=/x\n");
    EXPECT_FALSE(li::run_probe(dir.str() + "/missing", {}));
}

// `exec` makes `sleep` take over the shell's process, so the pid in the file is the one that must
// be killed. An elapsed time of at least 300 ms but under 5 s shows the wait stops at the limit
// and not when the 30-second sleep ends.
TEST(Probe, HangingProbeIsKilledAtTheLimit) {
    linux_test::TempDir dir;
    const std::string pidfile = dir.str() + "/pid";
    linux_test::write_script(dir.path / "probe", "echo $$ > " + pidfile + "; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(li::run_probe((dir.path / "probe").string(), {}, std::chrono::milliseconds(300)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    const int pid = std::atoi(linux_test::read_text(pidfile).c_str());
    ASSERT_GT(pid, 0);
    // Killed and reaped: the process no longer exists, not even as a zombie.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// The child exits with 7 whenever OLVEX_APPIMAGE_STACK is still set afterwards. Expecting 0 or 1
// therefore also proves the marker is removed in every case, including "not an AppImage". The
// variables are unset first because the child inherits the runner's environment. Only the OwnStack
// outcomes write a line to stderr, naming the reason.
TEST(ChooseStack, MessagesAndMarkerRemoval) {
    struct Case {
        const char* name;
        EnvList set;
        int expected_result;  // 1: continues on the AppImage's own stack.
        std::string expected_stderr;
    };
    const std::vector<Case> cases = {
        {"not an AppImage", {{"OLVEX_APPIMAGE_STACK", "system:/x"}}, 0, ""},
        {"marker matches",
         {{"APPIMAGE", "/a"}, {"APPDIR", "/m"}, {"OLVEX_APPIMAGE_STACK", "system:/m"}},
         0,
         ""},
        {"user switch",
         {{"APPIMAGE", "/a"}, {"APPDIR", "/m"}, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT", "1"}},
         1,
         "AppImage: using the bundled WebKitGTK (OLVEX_APPIMAGE_BUNDLED_WEBKIT is set)\n"},
        {"relative APPDIR",
         {{"APPIMAGE", "/a"}, {"APPDIR", "m"}, {"OLVEX_APPIMAGE_STACK", "x"}},
         1,
         "AppImage: using the bundled WebKitGTK (APPDIR is not set)\n"},
    };
    for (const auto& c : cases) {
        auto out = linux_test::run_in_child([&] {
            for (const char* v :
                 {"APPIMAGE", "APPDIR", "OLVEX_APPIMAGE_STACK", "OLVEX_APPIMAGE_BUNDLED_WEBKIT"})
                unsetenv(v);
            for (const auto& [n, v] : c.set) setenv(n.c_str(), v.c_str(), 1);
            int result = li::choose_appimage_stack() ? 1 : 0;
            return std::getenv("OLVEX_APPIMAGE_STACK") ? 7 : result;
        });
        EXPECT_EQ(out.exit_code, c.expected_result) << c.name;
        EXPECT_EQ(out.stderr_text, c.expected_stderr) << c.name;
    }
}

// Invalid bytes become U+FFFD, encoded EF BF BD.
TEST(Utf8, LossyDecoding) {
    EXPECT_EQ(base::utf8_lossy("plain"), "plain");
    EXPECT_EQ(base::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(base::utf8_lossy("a\xFF"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement character, not two.
    EXPECT_EQ(base::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    // The encoded surrogate D800 is rejected byte by byte, giving three replacements, unlike the
    // truncated sequence above.
    EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The overlong two-byte form of '/' is invalid, while a well-formed four-byte sequence is
    // valid.
    EXPECT_FALSE(base::is_valid_utf8("\xC0\xAF"));
    EXPECT_TRUE(base::is_valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
