/*
 * Loads a zip archive into memory and indexes its stored members, so that a member's bytes can be
 * copied out by name. readZip reads the file and hands the buffer to readCentralDirectory, which
 * finds the end record, walks the central directory and records where each member's data starts,
 * having checked that the range lies inside the buffer. The lookups then work on that index and
 * share checkedEntry, which compares a member's CRC-32 before its first bytes are handed out and
 * remembers a match in the entry. Offsets in the index refer to ZipArchive::data, so the buffer
 * must stay unchanged once it is indexed.
 */
#include "formats/Zip.h"
#include "platform/Files.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace talmira::pth
{
namespace
{
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxCommentLength = 65'535;
constexpr std::uint64_t kCentralRecordSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
// File positions are signed 32-bit on the target platform.
constexpr std::uint64_t kMaxFileSize = 0x7FFFFFFFu;

// Zip fields are little-endian and may sit at odd addresses, so they are built byte by byte: 0x34
// 0x12 gives 0x1234. No bounds are checked here; callers make sure the bytes exist.
std::uint32_t le16(const std::vector<std::uint8_t>& d, std::uint64_t at)
{
    return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8;
}

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::uint64_t at)
{
    return le16(d, at) | le16(d, at + 2) << 16;
}

// Whether count bytes starting at at lie within a buffer of size bytes, without wrapping.
bool fits(std::uint64_t size, std::uint64_t at, std::uint64_t count)
{
    // Subtracting after the first test keeps the sum at + count from being formed: with size 100,
    // at 90 and count 20, 20 <= 10 is false.
    return at <= size && count <= size - at;
}

// Eight tables of 256 entries: eight bytes per step (slicing-by-8), so checking a large checkpoint
// costs a fraction of reading it.
struct CrcTables
{
    std::uint32_t table[8][256];
    CrcTables()
    {
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            // Eight shift steps per byte value. For i = 128 the single set bit reaches the bottom
            // after seven shifts, and the eighth yields 0xEDB88320.
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[0][i] = c;
        }
        // table[t][i] is the effect of byte i followed by t zero bytes, derived from the table
        // before it. The byte loop must therefore stay outside the t loop or t must still run
        // upwards, with table[0] complete beforehand.
        for (std::uint32_t i = 0; i < 256; ++i)
            for (int t = 1; t < 8; ++t)
                table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
    }
};

const CrcTables& crcTables()
{
    // Built on the first call; C++ guarantees that concurrent first calls wait for one
    // construction.
    static const CrcTables tables;
    return tables;
}

const ZipEntry& checkedEntry(const ZipArchive& archive, const std::string& name)
{
    const auto found = archive.entries.find(name);
    if (found == archive.entries.end())
        throw std::runtime_error("no such zip entry: " + name);
    const ZipEntry& entry = found->second;
    if (!entry.checked)
    {
        // Corrupted bytes, or a local header whose fields shift the data window, would otherwise be
        // baked into a model that is trusted from then on.
        if (crc32(archive.data.data() + entry.offset, entry.size) != entry.crc32)
            throw std::runtime_error("checkpoint damaged: " + name);
        // Reached only on a match, so a damaged member throws again on each later attempt. The
        // flag is mutable because lookups take the archive as const.
        entry.checked = true;
    }
    return entry;
}

// The end record is followed by a comment of variable length, so the search runs backwards from
// the last position where 22 bytes still fit. The buffer must hold at least kEndRecordSize bytes,
// otherwise the start position would wrap; readCentralDirectory checks this first.
std::uint64_t findEndRecord(const std::vector<std::uint8_t>& d)
{
    const std::uint64_t n = d.size();
    const std::uint64_t lowest = n - std::min(n, kEndRecordSize + kMaxCommentLength + 1);
    for (std::uint64_t pos = n - kEndRecordSize + 1; pos-- > lowest;)
        if (le32(d, pos) == 0x06054b50u)
            return pos;
    throw std::runtime_error("not a zip (no end-of-central-directory)");
}
} // namespace

ZipArchive readZip(const std::string& path)
{
    ZipArchive archive;
    archive.data = readWholeFile(path, kMaxFileSize);
    if (archive.data.size() < kEndRecordSize)
        throw std::runtime_error("cannot read: " + path);
    readCentralDirectory(archive);
    return archive;
}

void readCentralDirectory(ZipArchive& archive)
{
    const auto& d = archive.data;
    const std::uint64_t n = d.size();
    if (n < kEndRecordSize)
        throw std::runtime_error("not a zip (no end-of-central-directory)");
    const std::uint64_t end = findEndRecord(d);
    const std::uint32_t total = le16(d, end + 10);
    const std::uint32_t directory = le32(d, end + 16);
    // These all-ones values are how zip64 archives say that the real number is kept in another
    // record.
    if (total == 0xFFFFu || directory == 0xFFFFFFFFu)
        throw std::runtime_error("zip64 checkpoints not supported yet");

    std::uint64_t pos = directory;
    for (std::uint32_t i = 0; i < total; ++i)
    {
        // The fixed 46 bytes must be in range before any field is read; the three variable lengths
        // are known only afterwards and get their own check below.
        if (!fits(n, pos, kCentralRecordSize) || le32(d, pos) != 0x02014b50u)
            throw std::runtime_error("corrupt central directory");
        const std::uint32_t method = le16(d, pos + 10);
        const std::uint32_t crc = le32(d, pos + 16);
        const std::uint32_t compressedSize = le32(d, pos + 20);
        const std::uint32_t size = le32(d, pos + 24);
        const std::uint32_t nameLength = le16(d, pos + 28);
        const std::uint32_t extraLength = le16(d, pos + 30);
        const std::uint32_t commentLength = le16(d, pos + 32);
        const std::uint32_t localHeader = le32(d, pos + 42);
        const std::uint64_t recordSize = kCentralRecordSize + nameLength + extraLength + commentLength;
        if (!fits(n, pos, recordSize))
            throw std::runtime_error("corrupt central directory");
        std::string name(reinterpret_cast<const char*>(d.data() + pos + kCentralRecordSize), nameLength);

        if (method != 0)
            throw std::runtime_error("compressed zip entry (torch stores uncompressed): " + name);
        if (compressedSize != size)
            throw std::runtime_error("stored entry size mismatch: " + name);
        if (!fits(n, localHeader, kLocalHeaderSize) || le32(d, localHeader) != 0x04034b50u)
            throw std::runtime_error("corrupt local header: " + name);
        // The name and extra lengths come from the local header, since they may differ from those
        // in the central directory. A header at 0 with an 8-byte name and 2 extra bytes puts the
        // data at 0 + 30 + 8 + 2 = 40.
        const std::uint64_t start = std::uint64_t(localHeader) + kLocalHeaderSize +
                                    le16(d, localHeader + 26) + le16(d, localHeader + 28);
        if (!fits(n, start, size))
            throw std::runtime_error("entry past end of file: " + name);
        // When a name occurs twice, the later directory record wins.
        archive.entries.insert_or_assign(std::move(name), ZipEntry{start, size, crc});
        pos += recordSize;
    }
}

std::string findZipEntryBySuffix(const ZipArchive& archive, std::string_view suffix) noexcept
{
    for (const auto& [name, entry] : archive.entries)
        if (std::string_view(name).ends_with(suffix))
        {
            // Copying the name can fail for lack of memory; since the function is noexcept, that
            // ends as "", the same answer as no match.
            try
            {
                return name;
            }
            catch (...)
            {
                return {};
            }
        }
    return {};
}

std::vector<std::uint8_t> findZipEntry(const ZipArchive& archive, const std::string& name)
{
    const ZipEntry& entry = checkedEntry(archive, name);
    const auto begin = archive.data.begin() + std::ptrdiff_t(entry.offset);
    return {begin, begin + std::ptrdiff_t(entry.size)};
}

void readZipEntry(const ZipArchive& archive, const std::string& name, std::uint64_t offset, void* destination,
                  std::uint64_t length)
{
    const auto found = archive.entries.find(name);
    if (found == archive.entries.end())
        throw std::runtime_error("no such zip entry: " + name);
    // The range is tested before checkedEntry, so a bad request fails without the cost of a
    // checksum. The checksum covers the whole member even when few bytes are wanted.
    if (!fits(found->second.size, offset, length))
        throw std::runtime_error("read past end of entry: " + name);
    const ZipEntry& entry = checkedEntry(archive, name);
    // A zero length skips memcpy, which does not allow a null destination even then.
    if (length > 0)
        std::memcpy(destination, archive.data.data() + entry.offset + offset, length);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) noexcept
{
    const auto& t = crcTables().table;
    // Inverting on entry and exit lets calls be chained: the result for one block, passed as crc
    // with the next block, equals the CRC of both together. Empty input returns crc unchanged.
    crc = ~crc;
    while (size >= 8)
    {
        // The first four bytes are combined with the running value by shifts, so the result does
        // not depend on the host's byte order. The earliest byte uses t[7] because seven more
        // bytes follow it in this step.
        const std::uint32_t low = crc ^ (std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                                         std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        size -= 8;
    }
    while (size-- > 0)
        crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

} // namespace talmira::pth
