/*
 * Builds skeleton files in memory for the format tests, which then damage, cut or save the bytes.
 * The file builder writes texts with a length prefix, and both prefixes and numbers go through one
 * little-endian writer.
 */
#pragma once

// Byte builders and small helpers shared by the format tests.
#include "formats/Skeleton.h"
#include "tests/ErrorText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testbytes
{
using Bytes = std::vector<std::uint8_t>;

// Bits above the width are dropped: 300 in two bytes gives 0x2C 0x01. The width must not exceed 8,
// the size of the value.
inline void putLittleEndian(Bytes& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void putText(Bytes& out, const std::string& text, int lengthWidth)
{
    putLittleEndian(out, text.size(), lengthWidth);
    out.insert(out.end(), text.begin(), text.end());
}

// A .ktsk file: magic line, header text, records, then the model bytes.
inline Bytes ktsk(const std::string& header, const std::vector<talmira::SkeletonTensor>& records,
                  const Bytes& model)
{
    Bytes out{'K', 'T', 'S', 'K', '1', '\n'};
    putText(out, header, 4);
    putLittleEndian(out, records.size(), 4);
    for (const talmira::SkeletonTensor& r : records)
    {
        putText(out, r.name, 2);
        putText(out, r.source, 2);
        out.push_back(r.kind);
        out.push_back(static_cast<std::uint8_t>(r.dims.size()));
        // A dimension of -1 becomes eight 0xFF bytes.
        for (const std::int64_t d : r.dims)
            putLittleEndian(out, static_cast<std::uint64_t>(d), 8);
    }
    out.insert(out.end(), model.begin(), model.end());
    return out;
}

// An unopenable file is recorded as a test failure, but the call still returns, with no bytes.
inline Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

using testsupport::errorOf;
} // namespace testbytes
