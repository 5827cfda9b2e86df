#include "formats/Zip.h"

#include <stdexcept>

namespace talmira::pth
{
ZipArchive readZip(const std::string& path)
{
    throw std::runtime_error("cannot open: " + path);
}
void readCentralDirectory(ZipArchive&)
{
    throw std::runtime_error("not a zip (no end-of-central-directory)");
}
std::string findZipEntryBySuffix(const ZipArchive&, std::string_view) noexcept
{
    return {};
}
std::vector<std::uint8_t> findZipEntry(const ZipArchive&, const std::string& name)
{
    throw std::runtime_error("no such zip entry: " + name);
}
void readZipEntry(const ZipArchive&, const std::string& name, std::uint64_t, void*, std::uint64_t)
{
    throw std::runtime_error("no such zip entry: " + name);
}
} // namespace talmira::pth
