#include "platform/Folders.h"

#include <cstdlib>

namespace talmira
{
namespace
{
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}
} // namespace

std::string userAppDataBase()
{
    if (std::string appData = environment("APPDATA"); !appData.empty())
        return appData;
    // Relative XDG paths are invalid by the XDG rules and are ignored.
    if (std::string xdg = environment("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/')
        return xdg;
    if (std::string home = environment("HOME"); !home.empty())
        return joinPath(home, ".config");
    return {};
}

std::string joinPath(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (a.back() == '/' || a.back() == '\\')
        return a + b;
    return a + "/" + b;
}
} // namespace talmira
