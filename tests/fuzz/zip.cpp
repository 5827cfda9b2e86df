// Fuzzes the zip reader on arbitrary bytes: directory walk, lookups and range reads.
#include "formats/Zip.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talmira::pth::ZipArchive archive;
    archive.data.assign(data, data + size);
    try
    {
        talmira::pth::readCentralDirectory(archive);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    const std::string pickle = talmira::pth::findZipEntryBySuffix(archive, "/data.pkl");
    std::uint8_t buffer[64];
    for (const auto& [name, entry] : archive.entries)
    {
        try
        {
            // A member whose bytes do not match its CRC-32 is refused whole, by both reads.
            const auto whole = talmira::pth::findZipEntry(archive, name);
            if (whole.size() != entry.size || !entry.checked)
                __builtin_trap();
            const std::uint64_t length = entry.size < sizeof buffer ? entry.size : sizeof buffer;
            talmira::pth::readZipEntry(archive, name, entry.size - length, buffer, length);
            talmira::pth::readZipEntry(archive, name, entry.size - length, buffer, length + 1);
            __builtin_trap(); // one byte past the member must be refused
        }
        catch (const std::runtime_error&)
        {
        }
    }
    (void)pickle;
    return 0;
}
