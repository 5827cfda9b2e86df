#include "formats/Faiss.h"

#include "platform/Files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace talmira
{

namespace
{

using FourCC = std::array<char, 4>;
using detail::FaissCursor;

constexpr std::uint64_t kMaxLists = 0x1000000;
constexpr std::int32_t kMaxDim = 65536;

[[noreturn]] void truncated()
{
    throw std::runtime_error("faiss index truncated");
}

const unsigned char* take(FaissCursor& c, std::size_t n)
{
    if (c.remaining() < n)
        truncated();
    const unsigned char* p = c.bytes.data() + c.pos;
    c.pos += n;
    return p;
}

std::uint64_t loadU64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

std::uint32_t readU32(FaissCursor& c)
{
    const unsigned char* p = take(c, 4);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t readU64(FaissCursor& c)
{
    return loadU64(take(c, 8));
}

std::int32_t readI32(FaissCursor& c)
{
    return static_cast<std::int32_t>(readU32(c));
}

std::int64_t readI64(FaissCursor& c)
{
    return static_cast<std::int64_t>(readU64(c));
}

FourCC readType(FaissCursor& c)
{
    FourCC type;
    std::memcpy(type.data(), take(c, 4), 4);
    return type;
}

bool is(const FourCC& type, const char* text)
{
    return std::memcmp(type.data(), text, 4) == 0;
}

std::string text(const FourCC& type)
{
    return std::string(type.data(), type.size());
}

// Skips count items of itemSize bytes; the count is judged against what remains before any product.
void skipItems(FaissCursor& c, std::uint64_t count, std::size_t itemSize)
{
    if (count > c.remaining() / itemSize)
        truncated();
    c.pos += count * itemSize;
}

// One non-empty inverted list: its number and how many vectors it holds.
struct ListSize
{
    std::uint64_t list;
    std::uint64_t size;
};

// Reads the list-size table in either of faiss's layouts: "full" (one size per list) or "sprs" (pairs
// of list number and size, written when at most half the lists hold vectors). The result holds the
// non-empty lists in ascending order, which is the order their contents follow in the file.
std::vector<ListSize> readListSizes(FaissCursor& c, std::uint64_t nlist)
{
    const FourCC format = readType(c);
    const bool full = is(format, "full");
    if (!full && !is(format, "sprs"))
        throw std::runtime_error("unsupported faiss list format '" + text(format) + "'");
    const std::uint64_t length = readU64(c);
    if (full && length != nlist)
        throw std::runtime_error("faiss list-size table mismatch");
    if (length > c.remaining() / 8)
        truncated();
    if (!full && length % 2 != 0)
        throw std::runtime_error("faiss list-size table mismatch");

    std::vector<ListSize> lists;
    if (full)
    {
        for (std::uint64_t i = 0; i < length; ++i)
            if (const std::uint64_t size = readU64(c); size > 0)
                lists.push_back({i, size});
        return lists;
    }
    lists.reserve(length / 2);
    for (std::uint64_t i = 0; i < length; i += 2)
    {
        const std::uint64_t list = readU64(c);
        const std::uint64_t size = readU64(c);
        if (list >= nlist)
            throw std::runtime_error("faiss list-size table mismatch");
        lists.push_back({list, size});
    }
    // faiss keeps the last size given for a list; a stable sort and a backward pass do the same.
    std::stable_sort(lists.begin(), lists.end(),
                     [](const ListSize& a, const ListSize& b) { return a.list < b.list; });
    std::vector<ListSize> unique;
    for (auto it = lists.rbegin(); it != lists.rend(); ++it)
        if (unique.empty() || unique.back().list != it->list)
            unique.push_back(*it);
    std::reverse(unique.begin(), unique.end());
    std::erase_if(unique, [](const ListSize& l) { return l.size == 0; });
    return unique;
}

// Which ids have been placed. A flag per vector when the file is large enough to hold them all;
// otherwise the file is bound to fail the count check, and a set sized by the ids actually present
// keeps a lying header from making us allocate for vectors that are not there.
struct SeenIds
{
    std::vector<unsigned char> flags;
    std::unordered_set<std::int64_t> set;
    bool dense = false;

    bool insert(std::int64_t id)
    {
        if (!dense)
            return set.insert(id).second;
        if (flags[static_cast<std::size_t>(id)])
            return false;
        flags[static_cast<std::size_t>(id)] = 1;
        return true;
    }
};

} // namespace

namespace detail
{

FaissHeader readFaissHeader(FaissCursor& c)
{
    FaissHeader header;
    header.dim = readI32(c);
    header.total = readI64(c);
    take(c, 8 + 8 + 1); // two reserved int64 values and the trained flag
    header.metric = readI32(c);
    if (header.metric > 1)
        take(c, 4); // the metric's float argument
    if (header.dim < 1 || header.dim > kMaxDim || header.total < 0)
        throw std::runtime_error("faiss index header out of range");
    return header;
}

void readFaissQuantizer(FaissCursor& c)
{
    // A flat quantizer: "IxF2" (L2), "IxFI" (inner product), and "IxFl", which faiss writes for every
    // other metric. Their stored centroids are not needed.
    const FourCC type = readType(c);
    if (!is(type, "IxF2") && !is(type, "IxFI") && !is(type, "IxF0") && !is(type, "IxFl"))
        throw std::runtime_error("unsupported faiss coarse quantizer '" + text(type) + "'");
    readFaissHeader(c);
    skipItems(c, readU64(c), 4);
}

} // namespace detail

IndexVectors parseFaissIndex(std::span<const unsigned char> bytes)
{
    FaissCursor c{bytes};
    const FourCC type = readType(c);
    if (!is(type, "IwFl"))
        throw std::runtime_error("not an IVF,Flat faiss index (type '" + text(type) +
                                 "'); Talmira reads the standard RVC index format");
    const FaissHeader header = detail::readFaissHeader(c);
    const std::uint64_t nlist = readU64(c);
    readU64(c); // nprobe
    if (nlist < 1 || nlist > kMaxLists)
        throw std::runtime_error("faiss index nlist out of range");
    detail::readFaissQuantizer(c);

    const unsigned char directMap = *take(c, 1);
    if (directMap == 2)
        throw std::runtime_error("faiss hashtable direct map not supported");
    skipItems(c, readU64(c), 8);

    const FourCC storage = readType(c);
    if (!is(storage, "ilar"))
        throw std::runtime_error("unsupported faiss inverted-list storage '" + text(storage) + "'");
    if (readU64(c) != nlist)
        throw std::runtime_error("faiss inverted-list count mismatch");
    const std::size_t dim = static_cast<std::size_t>(header.dim);
    const std::uint64_t codeSize = readU64(c);
    if (codeSize != 4 * std::uint64_t(dim))
        throw std::runtime_error("faiss code size is not raw float vectors (not IVF,Flat?)");
    const std::vector<ListSize> lists = readListSizes(c, nlist);

    // Every vector takes its code and its id in the lists, so the bytes left bound what can be real.
    const std::size_t entryBytes = static_cast<std::size_t>(codeSize) + 8;
    const auto total = static_cast<std::uint64_t>(header.total);
    IndexVectors vectors;
    vectors.dim = static_cast<std::uint32_t>(dim);
    vectors.count = total;
    SeenIds seen;
    if (total <= c.remaining() / entryBytes)
    {
        vectors.data.assign(total * dim, 0.0f);
        seen.flags.assign(total, 0);
        seen.dense = true;
    }

    std::uint64_t sum = 0;
    for (const ListSize& list : lists)
    {
        if (list.size > c.remaining() / entryBytes)
            truncated();
        const unsigned char* codes = take(c, list.size * codeSize);
        const unsigned char* ids = take(c, list.size * 8);
        for (std::uint64_t j = 0; j < list.size; ++j)
        {
            const auto id = static_cast<std::int64_t>(loadU64(ids + 8 * j));
            if (id < 0 || static_cast<std::uint64_t>(id) >= total || !seen.insert(id))
                throw std::runtime_error("faiss index ids are not dense add-order (id " + std::to_string(id) +
                                         ")");
            if (seen.dense)
                std::memcpy(vectors.data.data() + static_cast<std::size_t>(id) * dim, codes + j * codeSize,
                            static_cast<std::size_t>(codeSize));
        }
        sum += list.size;
    }
    if (sum != total)
        throw std::runtime_error("faiss index holds " + std::to_string(sum) + " of " + std::to_string(total) +
                                 " vectors");
    return vectors;
}

IndexVectors readFaissIndex(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = readWholeFile(path);
    return parseFaissIndex(bytes);
}

} // namespace talmira
