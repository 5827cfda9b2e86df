/*
 * Ties a uniquely named scratch folder to the lifetime of one object. Copying is disabled because
 * the first copy destroyed would delete the folder under the other.
 */
#pragma once

// A folder of a test's own under the system's temporary folder, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport
{
struct TempDir
{
    std::filesystem::path path;

    explicit TempDir(const std::string& prefix = "talmira_test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        // mkdtemp writes the unique name over the six X characters in place, so path can only be
        // taken from pattern afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            out.push_back(entry.path().filename().string());
        return out;
    }
};
} // namespace testsupport
