/*
 * Builds zip archives and pickle streams byte by byte in memory, so that a test states exactly
 * which bytes the checkpoint reader meets. makeZip lays members, central directory and end record
 * into one buffer and can report where each began, and putLittleAt can then overwrite a field at
 * such an offset. Pickle appends opcodes through chained calls until the caller takes its bytes.
 * Neither builder checks what it is told, so sizes, checksums and opcodes that contradict each
 * other go out as asked. The remaining helpers carry such bytes to and from disk.
 */
#pragma once
// Hand-made zip archives and pickles for the checkpoint reader's tests.
#include "formats/Zip.h"
#include "tests/TempDir.h"
#include "tests/formats/TestBytes.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace checkpointtest
{
using testbytes::Bytes;

inline void putLittle(Bytes& out, std::uint64_t value, int width)
{
    testbytes::putLittleEndian(out, value, width);
}

// Overwrites in place, so the buffer keeps its length and the other offsets of a ZipLayout stay
// true. The caller must see to it that at + width lies within the buffer. The value 0x0102 at
// width 2 is stored as 02 01.
inline void putLittleAt(Bytes& out, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes textBytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// method, compressedSize and crc change only what the headers claim; data is written as it stands
// whatever they say.
struct ZipMember
{
    std::string name;
    Bytes data;
    std::uint16_t method = 0;
    std::int64_t compressedSize = -1; // -1: the data's size
    Bytes localExtra{};               // such as torch's alignment padding
    // Wider than the 32-bit field so that -1 lies outside it and any CRC, 0xffffffff included, can
    // be forced.
    std::int64_t crc = -1;            // -1: the data's CRC-32
};

inline std::uint32_t memberCrc(const ZipMember& m)
{
    return m.crc >= 0 ? std::uint32_t(m.crc) : talmira::pth::crc32(m.data.data(), m.data.size());
}

// Where makeZip put things, for tests that tear a structure.
struct ZipLayout
{
    std::vector<std::size_t> localHeaders;
    std::vector<std::size_t> centralRecords;
    std::size_t endRecord = 0;
};

// A stored zip of members in order, central directory and end record, with an optional comment.
inline Bytes makeZip(const std::vector<ZipMember>& members, const Bytes& comment = {},
                     ZipLayout* layout = nullptr)
{
    Bytes out;
    // Filled even when the caller wants no layout, because the central records need the local
    // offsets.
    ZipLayout where;
    for (const ZipMember& m : members)
    {
        where.localHeaders.push_back(out.size());
        // The fixed part is 30 bytes, so a member named "a" with 3 data bytes and no extra takes
        // 34.
        putLittle(out, 0x04034b50, 4);
        putLittle(out, 20, 2);
        putLittle(out, 0, 2);
        putLittle(out, m.method, 2);
        putLittle(out, 0, 4); // time, date
        putLittle(out, memberCrc(m), 4);
        putLittle(out, m.compressedSize < 0 ? m.data.size() : std::uint64_t(m.compressedSize), 4);
        putLittle(out, m.data.size(), 4);
        putLittle(out, m.name.size(), 2);
        putLittle(out, m.localExtra.size(), 2);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.localExtra.begin(), m.localExtra.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    const std::size_t directory = out.size();
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        const ZipMember& m = members[i];
        where.centralRecords.push_back(out.size());
        putLittle(out, 0x02014b50, 4);
        putLittle(out, 20, 2);
        putLittle(out, 20, 2);
        putLittle(out, 0, 2);
        putLittle(out, m.method, 2);
        putLittle(out, 0, 4);
        putLittle(out, memberCrc(m), 4);
        putLittle(out, m.compressedSize < 0 ? m.data.size() : std::uint64_t(m.compressedSize), 4);
        putLittle(out, m.data.size(), 4);
        putLittle(out, m.name.size(), 2);
        // Stays 0 even for a member with localExtra, so the start of its data can be computed only
        // from the local header's own lengths.
        putLittle(out, 0, 2); // extra
        putLittle(out, 0, 2); // comment
        putLittle(out, 0, 2); // disk
        putLittle(out, 0, 2);
        putLittle(out, 0, 4);
        // No zip64 records are written, so offsets and sizes must fit in 32 bits and the member
        // count in 16.
        putLittle(out, where.localHeaders[i], 4);
        out.insert(out.end(), m.name.begin(), m.name.end());
    }
    where.endRecord = out.size();
    putLittle(out, 0x06054b50, 4);
    putLittle(out, 0, 4);
    putLittle(out, members.size(), 2);
    putLittle(out, members.size(), 2);
    putLittle(out, where.endRecord - directory, 4);
    putLittle(out, directory, 4);
    // With a comment the end record no longer starts 22 bytes before the end of the archive, so a
    // reader has to search backwards for it.
    putLittle(out, comment.size(), 2);
    out.insert(out.end(), comment.begin(), comment.end());
    if (layout)
        *layout = where;
    return out;
}

// A pickle written opcode by opcode.
struct Pickle
{
    Bytes bytes;

    Pickle& raw(std::initializer_list<std::uint8_t> values)
    {
        bytes.insert(bytes.end(), values);
        return *this;
    }
    Pickle& op(std::uint8_t opcode) { return raw({opcode}); }
    // The length counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
    Pickle& str(const std::string& text) // BINUNICODE
    {
        op(0x58);
        putLittle(bytes, text.size(), 4);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    Pickle& integer(std::int64_t value) // BININT, or LONG1 beyond 32 bits
    {
        // BININT is signed: 2147483647 takes 5 bytes in all, while 2147483648 goes to LONG1 and
        // takes 10.
        if (value >= INT32_MIN && value <= INT32_MAX)
        {
            op(0x4a);
            putLittle(bytes, std::uint64_t(value), 4);
        }
        else
        {
            raw({0x8a, 8});
            putLittle(bytes, std::uint64_t(value), 8);
        }
        return *this;
    }
    Pickle& global(const std::string& module, const std::string& name)
    {
        op(0x63);
        bytes.insert(bytes.end(), module.begin(), module.end());
        op('\n');
        bytes.insert(bytes.end(), name.begin(), name.end());
        return op('\n');
    }
    Pickle& mark() { return op(0x28); }
    Pickle& emptyDict() { return op(0x7d); }
    Pickle& emptyList() { return op(0x5d); }
    Pickle& setItem() { return op(0x73); }
    Pickle& setItems() { return op(0x75); }
    Pickle& appends() { return op(0x65); }
    Pickle& tuple() { return op(0x74); }
    Pickle& stop() { return op(0x2e); }
    Pickle& ints(const std::vector<std::int64_t>& values) // a Tuple of Ints
    {
        mark();
        for (std::int64_t v : values)
            integer(v);
        return tuple();
    }
    // A tensor as torch writes it: _rebuild_tensor_v2(storage, offset, shape, stride, False, OrderedDict()).
    Pickle& tensor(const std::string& storageClass, const std::string& key, std::int64_t numel,
                   std::int64_t offset, const std::vector<std::int64_t>& shape,
                   const std::vector<std::int64_t>& stride)
    {
        global("torch._utils", "_rebuild_tensor_v2");
        mark();
        // Two marks are open from here. The tuple inside this chain closes the inner one for the
        // persistent id; the outer one waits for the six arguments.
        mark()
            .str("storage")
            .global("torch", storageClass)
            .str(key)
            .str("cpu")
            .integer(numel)
            .tuple()
            .op(0x51);
        integer(offset).ints(shape).ints(stride).op(0x89);
        global("collections", "OrderedDict").op(0x29).op(0x52);
        // Closes the outer mark, which leaves the callable directly below its argument tuple, as
        // the final REDUCE needs.
        tuple();
        return op(0x52);
    }
};

// Strides of a row-major tensor.
inline std::vector<std::int64_t> rowMajor(const std::vector<std::int64_t>& shape)
{
    std::vector<std::int64_t> stride(shape.size());
    std::int64_t step = 1;
    // Works from the last dimension back: {2, 3, 4} gives {12, 4, 1}. An empty shape never enters
    // the loop and gives no strides.
    for (std::size_t d = shape.size(); d-- > 0;)
    {
        stride[d] = step;
        step *= shape[d];
    }
    return stride;
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string fixture(const std::string& name)
{
    return std::string(TALMIRA_FIXTURES_DIR) + "/checkpoints/" + name;
}

// A scratch folder removed with the object.
// A folder of the test's own (made with a checked mkdtemp), with a writer of whole files.
struct TempFolder : testsupport::TempDir
{
    TempFolder() : TempDir("kesta-ckpt") {}
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string file = (path / name).string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
};
} // namespace checkpointtest
