/*
 * Stores one dense float matrix as a bank file and loads it back from a file or from memory. Both
 * loaders hand a small read callback to decodeIndexBank, which takes the 20 header bytes first,
 * judges them against the total size, and then allocates the rows. The writer puts its own header
 * through the same check before it creates anything, picks the rows with selectBankRows, and
 * publishes the file after the header and rows are written. Header fields are coded byte by byte,
 * while rows are copied as raw floats.
 */
#include "formats/IndexBank.h"
#include "platform/Files.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace talmira
{

// Rows are stored as the host's float bytes, which is the file's order only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

namespace
{

std::uint32_t loadU32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t loadU64(const unsigned char* p)
{
    return std::uint64_t(loadU32(p)) | std::uint64_t(loadU32(p + 4)) << 32;
}

void storeU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void storeU64(unsigned char* p, std::uint64_t v)
{
    storeU32(p, static_cast<std::uint32_t>(v));
    storeU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

[[noreturn]] void throwInvalid(const std::string& path)
{
    throw std::runtime_error("invalid index bank file: " + path);
}

bool writeRows(PendingFile& file, const IndexVectors& vectors, const std::vector<std::uint64_t>& rows)
{
    // The division below needs a dim of at least 1, which writeIndexBank has checked by the time
    // it calls this. When no row was dropped, selectBankRows gave 0, 1, 2 and so on, so the matrix
    // can go out in one write without gathering.
    const std::size_t rowBytes = std::size_t(vectors.dim) * sizeof(float);
    if (rows.size() == vectors.count)
        return file.write(vectors.data.data(), rows.size() * rowBytes);
    // Gather thinned rows into blocks of about 4 MiB so the write count stays small.
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, (std::size_t(4) << 20) / rowBytes);
    // With dim 768 a row is 3072 bytes and a block holds 4194304 / 3072 = 1365 rows. The reserve
    // matches the flush size, so the block does not grow while rows are added.
    std::vector<float> block;
    block.reserve(rowsPerBlock * vectors.dim);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const float* source = vectors.data.data() + rows[i] * vectors.dim;
        block.insert(block.end(), source, source + vectors.dim);
        // The second condition flushes the last block, which is usually not full; without it the
        // tail rows would be lost.
        if (block.size() == rowsPerBlock * vectors.dim || i + 1 == rows.size())
        {
            if (!file.write(block.data(), block.size() * sizeof(float)))
                return false;
            block.clear();
        }
    }
    return true;
}

} // namespace

IndexBankHeader decodeIndexBankHeader(std::span<const unsigned char, kIndexBankHeaderSize> bytes) noexcept
{
    // Fields are decoded one at a time because rows sits at offset 12 in the file, while the
    // struct may pad it to an 8-byte boundary. No value is judged here; that is left to
    // isIndexBankHeaderValid.
    IndexBankHeader header;
    std::memcpy(header.magic.data(), bytes.data(), 4);
    header.version = loadU32(bytes.data() + 4);
    header.dim = loadU32(bytes.data() + 8);
    header.rows = loadU64(bytes.data() + 12);
    return header;
}

std::array<unsigned char, kIndexBankHeaderSize> encodeIndexBankHeader(const IndexBankHeader& header) noexcept
{
    std::array<unsigned char, kIndexBankHeaderSize> bytes{};
    std::memcpy(bytes.data(), header.magic.data(), 4);
    storeU32(bytes.data() + 4, header.version);
    storeU32(bytes.data() + 8, header.dim);
    storeU64(bytes.data() + 12, header.rows);
    return bytes;
}

bool isIndexBankHeaderValid(const IndexBankHeader& header, std::uint64_t fileSize) noexcept
{
    if (header.magic != kIndexBankMagic || header.version != kIndexBankVersion)
        return false;
    // A dim of at least 1 is also what makes the division at the end valid.
    if (header.dim < 1 || header.dim > kIndexBankMaxDim || header.rows < 1 || header.rows > kIndexBankMaxRows)
        return false;
    // This has to come before the subtraction below, which would wrap to a huge size for a file
    // shorter than its header.
    if (fileSize < kIndexBankHeaderSize)
        return false;
    // Dividing the payload avoids multiplying an unchecked row count. With dim 768 and a file of
    // 30740 bytes, 30720 / 3072 gives 10, so a header with 10 rows passes and one with 11 fails.
    const std::uint64_t rowBytes = std::uint64_t(header.dim) * sizeof(float);
    return header.rows <= (fileSize - kIndexBankHeaderSize) / rowBytes;
}

void checkIndexBankHeader(const IndexBankHeader& header, std::uint64_t fileSize, const std::string& path)
{
    if (!isIndexBankHeaderValid(header, fileSize))
        throwInvalid(path);
}

IndexBankHeader checkIndexBankHeader(std::span<const unsigned char> head, std::uint64_t fileSize,
                                     const std::string& path)
{
    if (head.size() < kIndexBankHeaderSize)
        throwInvalid(path);
    const IndexBankHeader header = decodeIndexBankHeader(head.first<kIndexBankHeaderSize>());
    checkIndexBankHeader(header, fileSize, path);
    return header;
}

namespace
{
// The one decoding of a bank, from any source of its bytes in order: read(destination, count) gives
// false when fewer than count bytes are left.
template <typename Read>
IndexVectors decodeIndexBank(Read&& read, std::uint64_t fileSize, const std::string& path)
{
    std::array<unsigned char, kIndexBankHeaderSize> head{};
    if (!read(head.data(), head.size()))
        throwInvalid(path);
    const IndexBankHeader header = checkIndexBankHeader(head, fileSize, path);
    IndexVectors vectors;
    vectors.dim = header.dim;
    vectors.count = header.rows;
    // The header check has shown that the given size covers these rows, so a short file with a
    // large row count is refused before this allocation.
    vectors.data.resize(header.rows * header.dim);
    // This can still fail for a file that became shorter after its size was taken.
    if (!read(vectors.data.data(), vectors.data.size() * sizeof(float)))
        throwInvalid(path);
    return vectors;
}
} // namespace

IndexVectors parseIndexBank(std::span<const unsigned char> bytes, const std::string& path)
{
    std::size_t at = 0;
    auto read = [&](void* destination, std::size_t count)
    {
        // The count is compared with what is left rather than added to the position, so the sum
        // cannot overflow; at stays at or below the size.
        if (count > bytes.size() - at)
            return false;
        std::memcpy(destination, bytes.data() + at, count);
        at += count;
        return true;
    };
    return decodeIndexBank(read, bytes.size(), path);
}

IndexBankFile readIndexBank(const std::string& path)
{
    refuseNonRegularFile(path, "index bank");
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("could not open index bank: " + path);
    std::error_code error;
    IndexBankFile bank;
    // On failure the size is meaningless, but error is set, the time is skipped, and one test
    // below covers both calls.
    bank.fileSize = static_cast<std::uint64_t>(std::filesystem::file_size(path, error));
    if (!error)
        bank.fileTime = static_cast<std::uint64_t>(
            std::filesystem::last_write_time(path, error).time_since_epoch().count());
    if (error)
        throwInvalid(path);
    auto read = [&file](void* destination, std::size_t count)
    {
        file.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
        return static_cast<std::size_t>(file.gcount()) == count;
    };
    bank.vectors = decodeIndexBank(read, bank.fileSize, path);
    return bank;
}

std::vector<std::uint64_t> selectBankRows(std::uint64_t count, std::uint64_t maxRows)
{
    std::vector<std::uint64_t> rows;
    if (maxRows > 1 && count > maxRows)
    {
        rows.resize(maxRows);
        // The maxRows > 1 test keeps this divisor above zero. For 10 rows thinned to 5 the step is
        // 9 / 4 = 2.25, which picks rows 0, 2, 4, 6 and 9.
        const double step = double(count - 1) / double(maxRows - 1);
        for (std::uint64_t i = 0; i < maxRows; ++i)
            rows[i] = static_cast<std::uint64_t>(double(i) * step);
        // Rounding in the product could land just below the last row, so it is set exactly.
        rows.back() = count - 1;
        return rows;
    }
    // A limit of 0 or 1 means no thinning, as does a count already within the limit.
    rows.resize(count);
    for (std::uint64_t i = 0; i < count; ++i)
        rows[i] = i;
    return rows;
}

void writeIndexBank(const std::string& path, const IndexVectors& vectors, std::uint64_t maxRows)
{
    // Judge the bank as the reader will before anything is created, so a refused bank leaves no trace.
    const std::uint64_t written = (maxRows > 1 && vectors.count > maxRows) ? maxRows : vectors.count;
    IndexBankHeader header;
    header.dim = vectors.dim;
    header.rows = written;
    if (written > kIndexBankMaxRows || vectors.dim < 1 || vectors.dim > kIndexBankMaxDim)
        throwInvalid(path);
    // The bounds tested above keep this product small, at most 2^20 x 2^12 x 4 bytes. The size is
    // computed from the header itself, so what this call still refuses is a bank with no rows.
    checkIndexBankHeader(header, kIndexBankHeaderSize + written * vectors.dim * sizeof(float), path);
    // Remainder and quotient are used instead of count x dim, which could wrap for a bad count. A
    // mismatch would let writeRows read outside data.
    if (vectors.data.size() % vectors.dim != 0 || vectors.data.size() / vectors.dim != vectors.count)
        throw std::runtime_error("index vectors do not match their shape");

    const std::vector<std::uint64_t> rows = selectBankRows(vectors.count, maxRows);
    PendingFile file(path);
    const auto head = encodeIndexBankHeader(header);
    // The short-circuit order matters: publish runs after the header and every row have been
    // accepted, so a failed write does not put a partial bank at path.
    if (!file.write(head.data(), head.size()) || !writeRows(file, vectors, rows) || !file.publish(false))
        throw std::runtime_error("cannot write: " + path);
}

} // namespace talmira
