#pragma once
// The small zip reader behind checkpoint reading: a PyTorch checkpoint is a zip archive of stored
// (uncompressed) members. The whole file is held in memory; members are copied out by name.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talmira::pth
{

struct ZipEntry
{
    std::uint64_t offset = 0; // first data byte in ZipArchive::data, behind the local header
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;      // as the central directory records it
    mutable bool checked = false; // the data has been found to match crc32
};

struct ZipArchive
{
    std::vector<std::uint8_t> data;
    std::map<std::string, ZipEntry> entries; // names byte for byte, ordered byte-wise
};

// Reads the file at path and indexes its members. Throws std::runtime_error.
ZipArchive readZip(const std::string& path);

// Fills archive.entries from archive.data (also the in-memory entry point). Throws std::runtime_error.
void readCentralDirectory(ZipArchive& archive);

// Name of the first member (in map order) whose name ends with suffix, or "" when there is none.
std::string findZipEntryBySuffix(const ZipArchive& archive, std::string_view suffix) noexcept;

// A copy of the member's whole data. "no such zip entry: " + name. A member's data is checked
// against its CRC-32 the first time any of it is read: "checkpoint damaged: " + name.
std::vector<std::uint8_t> findZipEntry(const ZipArchive& archive, const std::string& name);

// Copies length bytes starting offset bytes into the member to destination.
// "no such zip entry: " + name, "read past end of entry: " + name, "checkpoint damaged: " + name.
void readZipEntry(const ZipArchive& archive, const std::string& name, std::uint64_t offset, void* destination,
                  std::uint64_t length);

// The CRC-32 of the zip format (polynomial 0xEDB88320), continued from crc (0 to start).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) noexcept;

} // namespace talmira::pth
