#include "platform/ModulePath.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace talmira
{
std::string getOwnModuleFile()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&getOwnModuleFile), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0')
        return {};
    // dli_fname is the name the loader was given, which may be relative to the start-up folder.
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr)
        return {};
    return resolved;
}

std::string getOwnModuleFolder()
{
    const std::string file = getOwnModuleFile();
    const auto slash = file.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : file.substr(0, slash);
}
} // namespace talmira
