// The shell folders as the Linux desktop names them, and that none of them is ever relative.
#include "platform/Folders.h"
#include "ModelTestSupport.h"

#include <optional>
#include <string>

namespace
{
using namespace modeltest;
using Env = std::optional<std::string>;

// An absolute XDG_DOCUMENTS_DIR wins, then the user-dirs.dirs file, then Documents under HOME. A
// relative value is passed over for the next source. An absolute one whose parent folder is
// missing is refused without trying the next: the row with gone/Documents has a home whose file
// names Dokumente, yet does not get it.
TEST(Folders, DocumentsFollowTheEnvironmentThenTheUserDirsFileThenHome)
{
    testsupport::TempDir root;
    const std::string home = root.file("home");
    const std::string otherConfig = root.file("other-config");
    const std::string strayConfig = root.file("stray-config");
    // This file lies in .config under the home, where it is looked for when XDG_CONFIG_HOME is
    // unset or relative. The next one lies directly in the folder that XDG_CONFIG_HOME names, and
    // its trailing slash must not show in the result.
    writeFile(fs::path(home) / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    writeFile(fs::path(otherConfig) / "user-dirs.dirs",
              "XDG_DOCUMENTS_DIR=\"" + root.file("srv/papers") + "/\"\n");
    writeFile(fs::path(strayConfig) / "user-dirs.dirs",
              "XDG_DOCUMENTS_DIR=\"" + root.file("gone/papers") + "\"\n");
    // A home without a user-dirs.dirs file, for the rows that fall back to Documents.
    fs::create_directories(root.file("bare"));
    fs::create_directories(root.file("mnt"));
    fs::create_directories(root.file("srv"));

    struct Case
    {
        Env documents, homeVar, config;
        std::string expected;
    };
    // Documents itself may be missing (it is made when needed), but not the folder it would be
    // made in: a HOME that does not exist is no home.
    const Case cases[] = {
        {root.file("mnt/docs"), home, std::nullopt, root.file("mnt/docs")},
        {"relative/docs", home, std::nullopt, home + "/Dokumente"},
        {std::nullopt, home, std::nullopt, home + "/Dokumente"},
        {std::nullopt, home, otherConfig, root.file("srv/papers")},
        {std::nullopt, home, "relative", home + "/Dokumente"},
        {std::nullopt, root.file("bare"), std::nullopt, root.file("bare") + "/Documents"},
        {std::nullopt, root.file("bare") + "/", std::nullopt, root.file("bare") + "/Documents"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, "relative/home", std::nullopt, ""},
        {std::nullopt, root.file("gone/home"), std::nullopt, ""},
        {root.file("gone/Documents"), home, std::nullopt, ""},
        {std::nullopt, home, strayConfig, ""},
    };
    for (const Case& c : cases)
    {
        // The three guards live for one row, so each row starts from the surrounding environment
        // and not from the row before it.
        EnvVar d("XDG_DOCUMENTS_DIR", c.documents), h("HOME", c.homeVar), x("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(talmira::documentsFolder(), c.expected)
            << c.documents.value_or("-") << " " << c.homeVar.value_or("-") << " " << c.config.value_or("-");
    }
}

TEST(Folders, UserDirsFileIsReadAsTheDesktopReadsIt)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // $HOME is replaced by the second argument, here "/h". Spaces around the equals sign are
    // allowed, a line behind # is skipped, and of two assignments the later one counts. The value
    // must be quoted and absolute, and the key must match in full: XDG_DOCUMENTS_DIRS is another
    // key.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", "/h/Documents"},
        {"# XDG_DOCUMENTS_DIR=\"/commented\"\n  XDG_DOCUMENTS_DIR = \"/spaced\"", "/spaced"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"", "/h/My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/h"},
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"", "/second"},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"", ""},
        {"XDG_DOCUMENTS_DIR=$HOME/unquoted", ""},
        {"XDG_DOCUMENTS_DIRS=\"/other/key\"", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(talmira::detail::documentsFromUserDirs(c.text, "/h"), c.expected) << c.text;
    EXPECT_EQ(talmira::detail::documentsFromUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"", ""), "");
}

TEST(Folders, ApplicationDataCommonDataAndTemporaryFolders)
{
    struct AppCase
    {
        Env appData, config, home;
        std::string expected;
    };
    testsupport::TempDir root;
    const std::string home = root.path.string();
    // APPDATA comes first, then XDG_CONFIG_HOME, then .config under HOME, and relative values are
    // skipped. The test creates neither /win/appdata nor /xdg and both are accepted, while a HOME
    // that does not exist is not used.
    const AppCase appCases[] = {
        {"/win/appdata", "/xdg", home, "/win/appdata"},
        {"", "/xdg", home, "/xdg"},
        {"relative", "/xdg", home, "/xdg"},
        {std::nullopt, "relative", home, home + "/.config"},
        {std::nullopt, std::nullopt, home + "/", home + "/.config"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, std::nullopt, home + "/gone/home", ""},
    };
    for (const AppCase& c : appCases)
    {
        EnvVar a("APPDATA", c.appData), x("XDG_CONFIG_HOME", c.config), h("HOME", c.home);
        EXPECT_EQ(talmira::userAppDataBase(), c.expected) << c.appData.value_or("-");
        // The product folder is added only to a base that was found. Added to an empty one it
        // would give "/KESTA", an absolute path in the root folder.
        EXPECT_EQ(talmira::appDataFolder(), c.expected.empty() ? "" : c.expected + "/KESTA");
    }

    // The variable is a list split at colons, and the first absolute entry is taken:
    // "relative:/second" gives "/second". /etc/xdg is the default.
    const std::pair<Env, std::string> commonCases[] = {
        {"/opt/xdg:/etc/xdg", "/opt/xdg"},
        {"relative:/second", "/second"},
        {"", "/etc/xdg"},
        {std::nullopt, "/etc/xdg"},
    };
    for (const auto& [dirs, expected] : commonCases)
    {
        EnvVar d("XDG_CONFIG_DIRS", dirs);
        EXPECT_EQ(talmira::commonAppDataBase(), expected) << dirs.value_or("-");
    }

    // A trailing slash is dropped, so callers can append "/name" without doubling it. A relative
    // TMPDIR is replaced by /tmp and not resolved against the working folder.
    const std::pair<Env, std::string> tempCases[] = {
        {"/scratch/tmp/", "/scratch/tmp"}, {"relative", "/tmp"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
    for (const auto& [tmp, expected] : tempCases)
    {
        EnvVar t("TMPDIR", tmp);
        EXPECT_EQ(talmira::temporaryFolder(), expected) << tmp.value_or("-");
    }
}
} // namespace
