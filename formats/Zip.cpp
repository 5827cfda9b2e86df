#include "formats/Zip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return at <= size && count <= size - at;
}

struct FileCloser
{
    int fd;
    ~FileCloser() { ::close(fd); }
};

std::vector<std::uint8_t> readFileBytes(const std::string& path)
{
    // Non-blocking so a FIFO cannot hang the reader; only regular files are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open: " + path);
    std::vector<std::uint8_t> data;
    {
        FileCloser closer{fd};
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            throw std::runtime_error("cannot read: " + path);
        const auto size = std::uint64_t(info.st_size);
        if (size > kMaxFileSize)
            throw std::runtime_error("file too large (2 GiB or more): " + path);
        data.resize(size);
        std::uint64_t done = 0;
        while (done < size)
        {
            const ssize_t got = ::read(fd, data.data() + done, size - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += std::uint64_t(got);
        }
        if (done < size || size < kEndRecordSize)
            throw std::runtime_error("cannot read: " + path);
    }
    return data;
}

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
    archive.data = readFileBytes(path);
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
    if (total == 0xFFFFu || directory == 0xFFFFFFFFu)
        throw std::runtime_error("zip64 checkpoints not supported yet");

    std::uint64_t pos = directory;
    for (std::uint32_t i = 0; i < total; ++i)
    {
        if (!fits(n, pos, kCentralRecordSize) || le32(d, pos) != 0x02014b50u)
            throw std::runtime_error("corrupt central directory");
        const std::uint32_t method = le16(d, pos + 10);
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
        const std::uint64_t start = std::uint64_t(localHeader) + kLocalHeaderSize +
                                    le16(d, localHeader + 26) + le16(d, localHeader + 28);
        if (!fits(n, start, size))
            throw std::runtime_error("entry past end of file: " + name);
        archive.entries.insert_or_assign(std::move(name), ZipEntry{start, size});
        pos += recordSize;
    }
}

std::string findZipEntryBySuffix(const ZipArchive& archive, std::string_view suffix) noexcept
{
    for (const auto& [name, entry] : archive.entries)
        if (std::string_view(name).ends_with(suffix))
        {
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
    const auto found = archive.entries.find(name);
    if (found == archive.entries.end())
        throw std::runtime_error("no such zip entry: " + name);
    const auto begin = archive.data.begin() + std::ptrdiff_t(found->second.offset);
    return {begin, begin + std::ptrdiff_t(found->second.size)};
}

void readZipEntry(const ZipArchive& archive, const std::string& name, std::uint64_t offset, void* destination,
                  std::uint64_t length)
{
    const auto found = archive.entries.find(name);
    if (found == archive.entries.end())
        throw std::runtime_error("no such zip entry: " + name);
    if (!fits(found->second.size, offset, length))
        throw std::runtime_error("read past end of entry: " + name);
    if (length > 0)
        std::memcpy(destination, archive.data.data() + found->second.offset + offset, length);
}

} // namespace talmira::pth
