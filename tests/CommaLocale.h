#pragma once

// The C locale of a German host for the scope's lifetime: de_DE (decimal comma) compiled by localedef
// into a folder of the test's own and found through LOCPATH, so nothing is needed from or written to
// the system's own locales. When it cannot be made, reason says why and nothing is changed.
#include "tests/ScopedEnv.h"
#include "tests/TempDir.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace talmira::test
{
class ScopedCommaLocale
{
  public:
    ScopedCommaLocale()
    {
        // Both come with glibc's "locales" package (tools/setup.sh installs it).
        if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE") ||
            !std::filesystem::exists("/usr/share/i18n/charmaps/UTF-8.gz"))
        {
            reason = "no de_DE locale source or UTF-8 charmap in /usr/share/i18n";
            return;
        }
        folder = std::make_unique<testsupport::TempDir>("kesta_locale");
        const auto compiled = folder->path / "de_DE.UTF-8";
        const std::string command = "localedef -i de_DE -f UTF-8 '" + compiled.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(compiled / "LC_NUMERIC"))
        {
            reason = "localedef could not compile de_DE.UTF-8";
            return;
        }
        locpath = std::make_unique<ScopedEnv>("LOCPATH", folder->path.string());
        previous = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        {
            reason = "the compiled de_DE.UTF-8 locale does not load";
            return;
        }
        if (std::string(std::localeconv()->decimal_point) != ",")
        {
            std::setlocale(LC_ALL, previous.c_str());
            reason = "de_DE.UTF-8 loaded without a decimal comma";
        }
    }

    ~ScopedCommaLocale()
    {
        if (active())
            std::setlocale(LC_ALL, previous.c_str());
    }

    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    bool active() const { return reason.empty(); }

    std::string reason;

  private:
    std::unique_ptr<testsupport::TempDir> folder;
    std::unique_ptr<ScopedEnv> locpath;
    std::string previous;
};
} // namespace talmira::test
