#pragma once
// Reader for faiss "IVF,Flat" index files (the retrieval index an RVC voice model comes with). The
// vectors come out as one dense matrix in the order they were added, ready for writeIndexBank.

#include "formats/IndexBank.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace talmira
{

// The fields of the common header of every faiss index record that are used.
struct FaissHeader
{
    std::int32_t dim = 0;
    std::int64_t total = 0;
    std::int32_t metric = 0; // read, not used
};

// Reads the faiss file at path. Throws std::runtime_error with a short message naming what is wrong.
IndexVectors readFaissIndex(const std::string& path);

// The same on bytes already in memory.
IndexVectors parseFaissIndex(std::span<const unsigned char> bytes);

namespace detail
{

// A read position in a faiss file; every read checks the bytes that remain first.
struct FaissCursor
{
    std::span<const unsigned char> bytes;
    std::size_t pos = 0;

    std::size_t remaining() const { return bytes.size() - pos; }
};

// Reads one index header at the cursor: "faiss index truncated", "faiss index header out of range".
FaissHeader readFaissHeader(FaissCursor& cursor);

// Reads past the coarse quantizer (a flat index of any metric) at the cursor.
void readFaissQuantizer(FaissCursor& cursor);

} // namespace detail

} // namespace talmira
