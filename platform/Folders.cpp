#include "platform/Folders.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talmira
{
namespace
{
// Relative values are invalid by the XDG rules and are ignored, so no folder depends on the
// current working folder.
std::string absoluteEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

std::string withoutTrailingSlashes(std::string path)
{
    // The size test keeps the root: "/srv/a//" becomes "/srv/a", but "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isFolder(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

// A HOME that does not exist is no home (service accounts have HOME=/nonexistent): folders of our
// own are made only inside one that does, never the home itself or the folders above it.
std::string homeFolder()
{
    std::string home = withoutTrailingSlashes(absoluteEnvironment("HOME"));
    return isFolder(home) ? home : std::string();
}

// Documents may be made where it is missing, but not the folders above it.
std::string documentsIfPlaceable(const std::string& documents)
{
    if (isFolder(documents) || isFolder(std::filesystem::path(documents).parent_path().string()))
        return documents;
    return {};
}

std::string userConfigFolder(const std::string& home)
{
    if (std::string xdg = absoluteEnvironment("XDG_CONFIG_HOME"); !xdg.empty())
        return withoutTrailingSlashes(xdg);
    return home.empty() ? std::string() : joinPath(home, ".config");
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // An unreadable file looks like an empty one, so the caller moves on to its next fallback.
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The quoted value of a user-dirs line: backslash escapes taken literally, as the desktop reads it.
std::string unquote(const std::string& quoted)
{
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i)
    {
        // The first unescaped quote ends the value and the rest of the line is ignored; without
        // one, the value runs to the end of the line.
        if (quoted[i] == '"')
            break;
        // Skips the backslash and keeps the character after it, so an escaped quote does not end
        // the value. A backslash at the very end has nothing to escape and is kept.
        if (quoted[i] == '\\' && i + 1 < quoted.size())
            ++i;
        out.push_back(quoted[i]);
    }
    return out;
}
} // namespace

namespace detail
{
std::string documentsFromUserDirs(const std::string& text, const std::string& home)
{
    static const std::string key = "XDG_DOCUMENTS_DIR";
    std::istringstream lines(text);
    std::string line;
    std::string found;
    while (std::getline(lines, line))
    {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        size_t at = line.find_first_not_of(" \t", start + key.size());
        // Requiring "=" after optional blanks rejects longer names that merely begin with the key.
        if (at == std::string::npos || line[at] != '=')
            continue;
        at = line.find_first_not_of(" \t", at + 1);
        if (at == std::string::npos || line[at] != '"')
            continue;
        const std::string value = unquote(line.substr(at + 1));
        // Only "$HOME/..." and absolute paths are valid values; the last valid line wins.
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0)
        {
            // "$HOME" is five characters long, so with home "/home/u" the value "$HOME/Docs"
            // becomes "/home/u" + "/Docs". Without a home folder the line is skipped and an
            // earlier valid one stands.
            if (!home.empty())
                found = withoutTrailingSlashes(home + value.substr(5));
        }
        else if (!value.empty() && value.front() == '/')
            found = withoutTrailingSlashes(value);
    }
    return found;
}
} // namespace detail

std::string documentsFolder()
{
    if (std::string documents = absoluteEnvironment("XDG_DOCUMENTS_DIR"); !documents.empty())
        return documentsIfPlaceable(withoutTrailingSlashes(documents));
    const std::string home = homeFolder();
    if (const std::string config = userConfigFolder(home); !config.empty())
    {
        const std::string fromFile =
            detail::documentsFromUserDirs(readText(joinPath(config, "user-dirs.dirs")), home);
        if (!fromFile.empty())
            return documentsIfPlaceable(fromFile);
    }
    return home.empty() ? std::string() : joinPath(home, "Documents");
}

std::string userAppDataBase()
{
    // Windows keeps APPDATA absolute; a relative one is ignored like a relative XDG value.
    if (const char* appData = std::getenv("APPDATA"); appData != nullptr && appData[0] != '\0')
        return appData[0] == '/' ? withoutTrailingSlashes(appData) : userConfigFolder(homeFolder());
    return userConfigFolder(homeFolder());
}

std::string commonAppDataBase()
{
    if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"))
    {
        std::istringstream entries(dirs);
        std::string entry;
        // Empty and relative entries are passed over: "rel::/a:/b" gives "/a".
        while (std::getline(entries, entry, ':'))
            if (!entry.empty() && entry.front() == '/')
                return withoutTrailingSlashes(entry);
    }
    return "/etc/xdg";
}

std::string temporaryFolder()
{
    if (std::string tmp = absoluteEnvironment("TMPDIR"); !tmp.empty())
        return withoutTrailingSlashes(tmp);
    return "/tmp";
}

std::string appDataFolder()
{
    const std::string base = userAppDataBase();
    // The empty base must be caught here, because joinPath would return the bare folder name, a
    // relative path.
    return base.empty() ? std::string() : joinPath(base, "KESTA");
}

std::string joinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    // A backslash counts as a separator as well, so "/a/" and "b" give "/a/b", and a path ending
    // in "\" gets no slash added.
    if (a.back() == '/' || a.back() == '\\')
        return a + b;
    return a + "/" + b;
}
} // namespace talmira
