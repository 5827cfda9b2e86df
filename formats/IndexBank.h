#pragma once
// The index-bank file: the retrieval vectors of one voice model as one dense float32 matrix.
//
//   offset 0   4 bytes   magic "KTIB"
//   offset 4   uint32    version, always 1
//   offset 8   uint32    dim, the vector width
//   offset 12  uint64    rows, the number of vectors
//   offset 20  rows x dim float32, row after row; the file ends after the last row
//
// All fields little-endian. The writer (writeIndexBank) and the reader (readIndexBank, which the
// engine's retrieval uses) both judge a header with checkIndexBankHeader, so a bank that is written
// is always a bank that loads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talmira
{

// The vectors of one index, row-major: row i is the vector whose faiss id is i.
struct IndexVectors
{
    std::uint32_t dim = 0;
    std::uint64_t count = 0;
    std::vector<float> data; // count x dim values
};

inline constexpr std::array<char, 4> kIndexBankMagic{'K', 'T', 'I', 'B'};
inline constexpr std::uint32_t kIndexBankVersion = 1;
inline constexpr std::size_t kIndexBankHeaderSize = 20;
inline constexpr std::uint32_t kIndexBankMaxDim = 4096;
inline constexpr std::uint64_t kIndexBankMaxRows = 0x100000; // 1,048,576
// The row limit both writers pass: larger indexes are thinned to this many rows.
inline constexpr std::uint64_t kIndexBankRowLimit = 131072;

struct IndexBankHeader
{
    std::array<char, 4> magic = kIndexBankMagic;
    std::uint32_t version = kIndexBankVersion;
    std::uint32_t dim = 0;
    std::uint64_t rows = 0;
};

// Decodes the first kIndexBankHeaderSize bytes; the caller makes sure that many are there.
IndexBankHeader decodeIndexBankHeader(std::span<const unsigned char, kIndexBankHeaderSize> bytes) noexcept;
std::array<unsigned char, kIndexBankHeaderSize> encodeIndexBankHeader(const IndexBankHeader& header) noexcept;

// True when a bank file of fileSize bytes with this header loads: magic "KTIB", version 1, dim 1..4096,
// rows 1..1,048,576, and the file holds at least the rows the header promises (bytes after them are
// ignored). The size test is made without overflow.
bool isIndexBankHeaderValid(const IndexBankHeader& header, std::uint64_t fileSize) noexcept;

// Throws std::runtime_error("invalid index bank file: " + path) when isIndexBankHeaderValid fails.
void checkIndexBankHeader(const IndexBankHeader& header, std::uint64_t fileSize, const std::string& path);

// The reader's whole header step in one call: fewer than 20 bytes in `head`, or a header that fails the
// check against fileSize, throws "invalid index bank file: " + path; otherwise returns the header.
IndexBankHeader checkIndexBankHeader(std::span<const unsigned char> head, std::uint64_t fileSize,
                                     const std::string& path);

// Parses a whole bank held in memory, through the same decoding as readIndexBank; rows after the
// header are copied out. Throws "invalid index bank file: " + path.
IndexVectors parseIndexBank(std::span<const unsigned char> bytes, const std::string& path);

// A bank read from its file, with the file's size and modification time (file-clock ticks), which
// tell a bank rewritten at the same path from the old one.
struct IndexBankFile
{
    IndexVectors vectors;
    std::uint64_t fileSize = 0;
    std::uint64_t fileTime = 0;
};

// Reads a bank file: the header is judged against the file's length before the rows are allocated,
// and the rows are read straight into place. Throws "index bank is not a regular file: " + path,
// "could not open index bank: " + path, or "invalid index bank file: " + path.
IndexBankFile readIndexBank(const std::string& path);

// The source rows a bank of at most maxRows rows takes from count vectors, ascending. With maxRows
// above 1 and count above maxRows: row floor(i x s), s = (count - 1) / (maxRows - 1) in double, and the
// last one is count - 1; otherwise every row.
std::vector<std::uint64_t> selectBankRows(std::uint64_t count, std::uint64_t maxRows);

// Writes vectors as a bank file at path, thinned to maxRows rows (see selectBankRows). The file is
// written unnamed beside path and linked into place only when complete; an
// existing file at path is never replaced. A bank the reader would refuse (no rows, dim above 4096,
// more than 1,048,576 rows) is not written: "invalid index bank file: " + path. Other failures:
// "cannot write: " + path.
void writeIndexBank(const std::string& path, const IndexVectors& vectors, std::uint64_t maxRows);

} // namespace talmira
