/*
 * Checks how install_kind_for sorts an executable path into "pacman", "appimage", "other" or
 * "unknown". It decides from the path, the APPIMAGE value, a pacman database directory and a
 * pacman program. Paths outside /usr are judged without pacman. Paths under /usr go to a
 * FakePacman, whose script records its arguments and environment before running each case's body,
 * so both the verdict and the exact call can be compared. The last test runs install_kind on the
 * test binary itself.
 */
#include <gtest/gtest.h>

#include "linux/linux.hpp"
#include "test_support.hpp"

namespace li = linux_integration;
namespace fs = std::filesystem;

namespace {

// A pacman database directory and a fake /usr/bin/pacman that records its arguments and
// environment, so the "/usr" rules can be exercised on a system without pacman.
struct FakePacman {
    linux_test::TempDir dir;
    // These paths are built from dir, which works only because members are initialised in
    // declaration order and dir is declared first.
    std::string db = dir.str() + "/var/lib/pacman/local";
    std::string bin = dir.str() + "/pacman";
    std::string record = dir.str() + "/record";
    explicit FakePacman(const std::string& body) {
        fs::create_directories(db);
        // The script prints each argument on its own line, then its own shell's NUL-separated
        // environment turned into lines, and only then runs body; PacmanVerdicts compares this
        // record byte for byte.
        linux_test::write_script(bin, "printf '%s\\n' \"$@\" > " + record +
                                          "; tr '\\0' '\\n' < /proc/$$/environ >> " + record +
                                          "\n" + body);
    }
};

TEST(InstallKind, OutsideUsr) {
    linux_test::TempDir dir;
    const std::string exe = dir.str() + "/opt/olvex/quorvantis";
    linux_test::write_text(exe, "");
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::string> appimage;
        std::string kind;
    };
    // In this table a non-empty APPIMAGE gives "appimage" and an empty one counts as unset. A
    // missing or relative path is "unknown", and "/usr2" is not taken as lying under /usr.
    const std::vector<Case> cases = {
        {"under /opt, no APPIMAGE", exe, std::nullopt, "other"},
        {"AppImage mount with APPIMAGE", exe, std::string("/home/u/O.AppImage"), "appimage"},
        {"APPIMAGE empty", exe, std::string(), "other"},
        {"no path", std::nullopt, std::string("/x"), "unknown"},
        {"relative path", std::string("bin/quorvantis"), std::nullopt, "unknown"},
        {"deleted executable outside /usr", dir.str() + "/gone/quorvantis (deleted)",
         std::string("/a"), "appimage"},
        {"not UTF-8 and unresolvable", std::string("/gone/\xff"), std::nullopt, "unknown"},
        {"/usr2 is not /usr", std::string("/usr2/bin/quorvantis"), std::nullopt, "other"},
    };
    // Both pacman arguments point nowhere, so no case can reach a real pacman on the host.
    for (const auto& c : cases)
        EXPECT_EQ(li::install_kind_for(c.path, c.appimage, "/nonexistent", "/nonexistent"), c.kind)
            << c.name;
}

TEST(InstallKind, SymlinkFromUsrLocalIntoOpt) {
    linux_test::TempDir dir;
    const fs::path target = dir.path / "opt/olvex/quorvantis";
    linux_test::write_text(target, "");
    // A link that lives under /usr/local/bin on a real system; its canonical path decides.
    const fs::path link = dir.path / "usr/local/bin/quorvantis";
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    FakePacman pacman("exit 0");
    EXPECT_EQ(li::install_kind_for(link.string(), std::nullopt, pacman.db, pacman.bin), "other");
    // The record file appears only if the script ran, so its absence shows the canonical /opt
    // target was judged without pacman.
    EXPECT_FALSE(fs::exists(pacman.record)) << "pacman must not be asked about /opt";
}

TEST(InstallKind, PacmanVerdicts) {
    struct Case {
        const char* name;
        std::string body;
        std::string kind;
    };
    // APPIMAGE is set in every call below, yet no case answers "appimage": under /usr pacman
    // decides. Only the "No package owns" message means "other", and it is found even after an
    // invalid byte; any other failure or a kill is "unknown".
    const std::vector<Case> cases = {
        {"owned", "echo quorvantis; exit 0", "pacman"},
        {"not owned", "echo 'error: No package owns /usr/bin/env' >&2; exit 1", "other"},
        {"database locked",
         "echo 'error: failed to init transaction (unable to lock database)' >&2; exit 1",
         "unknown"},
        {"killed", "kill -9 $$", "unknown"},
        {"invalid UTF-8 around the message", "printf '\\377No package owns x\\n' >&2; exit 1",
         "other"},
    };
    for (const auto& c : cases) {
        FakePacman pacman(c.body);
        EXPECT_EQ(
            li::install_kind_for("/usr/bin/env", std::string("/a.AppImage"), pacman.db, pacman.bin),
            c.kind)
            << c.name;
        EXPECT_EQ(linux_test::read_text(pacman.record),
                  "-Qqo\n/usr/bin/env\nLC_ALL=C\nPATH=/usr/bin:/bin\n")
            << c.name << ": arguments and the cleared environment";
    }
}

TEST(InstallKind, UsrWithoutPacman) {
    FakePacman pacman("exit 0");
    EXPECT_EQ(li::install_kind_for("/usr/bin/env", std::nullopt, "/nonexistent/db", pacman.bin),
              "other");
    EXPECT_EQ(li::install_kind_for("/usr/bin/env", std::nullopt, pacman.db, "/nonexistent/pacman"),
              "other");
    // A directory where the program should be is not a regular file.
    EXPECT_EQ(li::install_kind_for("/usr/bin/env", std::nullopt, pacman.db, pacman.db), "other");
}

TEST(InstallKind, PacmanThatCannotStart) {
    FakePacman pacman("exit 0");
    // A regular file without execute permission cannot be started.
    chmod(pacman.bin.c_str(), 0644);
    EXPECT_EQ(li::install_kind_for("/usr/bin/env", std::nullopt, pacman.db, pacman.bin), "unknown");
}

TEST(InstallKind, DeletedMarkIsDroppedBeforeAskingPacman) {
    FakePacman pacman("exit 0");
    EXPECT_EQ(li::install_kind_for("/usr/bin/olvex-replaced-binary (deleted)", std::nullopt,
                                   pacman.db, pacman.bin),
              "pacman");
    // The 36 characters are "-Qqo\n" (5) plus "/usr/bin/olvex-replaced-binary\n" (31), the part of
    // the record before the environment lines.
    EXPECT_EQ(linux_test::read_text(pacman.record).substr(0, 36),
              "-Qqo\n/usr/bin/olvex-replaced-binary\n");
}

TEST(InstallKind, ThisProcess) {
    // The test binary lies in the build tree, outside /usr.
    const char* appimage = std::getenv("APPIMAGE");
    EXPECT_EQ(li::install_kind(), appimage && *appimage ? "appimage" : "other");
}

}  // namespace
