// The faiss IVF,Flat reader, on files faiss itself wrote (tools/fixtures/make_faiss.py) and on
// single-field edits of them.
#include "formats/Faiss.h"
#include "formats/IndexBank.h"
#include "tests/TempDir.h"
#include "tests/formats/TestBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace talmira
{
namespace
{
namespace fs = std::filesystem;
using testbytes::Bytes;
using testbytes::errorOf;
using testbytes::readBytes;

const std::string kFixtures = std::string(TALMIRA_FIXTURES_DIR) + "/faiss/";

std::string parseError(const Bytes& bytes)
{
    return errorOf([&] { parseFaissIndex(bytes); });
}

using testsupport::TempDir;

// Field positions in an IVF,Flat file with an L2 (argument-less) header, found from the four-byte
// tags so the edits below name fields rather than magic numbers.
constexpr std::size_t kHeaderBytes = 33; // dim, total, two reserved, trained flag, metric

// Byte offsets of the fields in file order. The first three are fixed: a four-byte tag, a
// four-byte dim at 4 and an eight-byte total at 8, with nlist right after the header at 37. The
// rest depend on the content and are filled in by layoutOf.
struct Layout
{
    std::size_t dim = 4, total = 8, nlist = 4 + kHeaderBytes;
    std::size_t quantizer, quantizerDim, centroids, directMap, directMapCount;
    std::size_t storage, listCount, codeSize, format, tableLength, table, contents;
};

// Returns the first match at or after from. Vector data could hold the same four bytes by chance,
// so callers start as close to the tag as they can. A missing tag marks the test as failed and
// returns 0.
std::size_t findTag(const Bytes& bytes, const char* tag, std::size_t from = 0)
{
    for (std::size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, tag, 4) == 0)
            return i;
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

template <typename T>
T get(const Bytes& bytes, std::size_t at)
{
    // Copied, not read through a cast pointer, because fields in the file are not aligned: nlist,
    // for one, sits at offset 37.
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <typename T>
void put(Bytes& bytes, std::size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

Layout layoutOf(const Bytes& bytes)
{
    Layout l;
    // Two eight-byte fields, nlist first, come before the quantizer's tag. That puts the tag at
    // 53, the quantizer's dim at 57 and its centroid count at 90.
    l.quantizer = l.nlist + 16;
    l.quantizerDim = l.quantizer + 4;
    l.centroids = l.quantizerDim + kHeaderBytes;
    // The centroid field counts floats, not vectors, and takes eight bytes itself. With 32 floats
    // the direct map starts at 90 + 8 + 128 = 226.
    l.directMap = l.centroids + 8 + 4 * get<std::uint64_t>(bytes, l.centroids);
    l.directMapCount = l.directMap + 1;
    // The search starts after the centroids so that their float bytes cannot match the tag.
    l.storage = findTag(bytes, "ilar", l.directMap);
    l.listCount = l.storage + 4;
    l.codeSize = l.storage + 12;
    l.format = l.storage + 20;
    l.tableLength = l.storage + 24;
    l.table = l.storage + 32;
    // The table holds one eight-byte size per list, and the lists' contents follow it directly.
    // This holds for the full table, not for the (list, size) pairs of a sparse one.
    l.contents = l.table + 8 * get<std::uint64_t>(bytes, l.tableLength);
    return l;
}

// Read from disk once and shared by the tests. It is const, so a test that edits must work on a
// copy.
const Bytes& l2Fixture()
{
    static const Bytes bytes = readBytes(kFixtures + "ivf4_l2.index");
    return bytes;
}

TEST(FaissFixtures, BankEqualsTheVectorsFaissHolds)
{
    // Each NAME.bank was written by the generator from faiss's own reconstruction of every id.
    const char* names[] = {"ivf4_l2",         "ivf4_ip",          "ivf4_l1",
                           "ivf4_direct_map", "ivf4_reverse_ids", "ivf16_sparse"};
    TempDir dir;
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        const IndexVectors vectors = readFaissIndex(kFixtures + name + ".index");
        EXPECT_EQ(vectors.dim, 8u);
        const std::string out = (dir.path / (std::string(name) + ".bank")).string();
        writeIndexBank(out, vectors, kIndexBankRowLimit);
        // Comparing the written banks byte for byte covers the reader's vector order and values as
        // well as the writer's own output.
        EXPECT_EQ(readBytes(out), readBytes(kFixtures + name + ".bank"));
    }
}

TEST(FaissFixtures, IdsAddedInReverseGiveTheSameMatrixReversed)
{
    const IndexVectors forward = readFaissIndex(kFixtures + "ivf4_l2.index");
    const IndexVectors reverse = readFaissIndex(kFixtures + "ivf4_reverse_ids.index");
    ASSERT_EQ(forward.count, 48u);
    ASSERT_EQ(reverse.count, forward.count);
    // Row i of one matrix must be row 47 - i of the other: ids decide the row, not the order in
    // which vectors lie in the lists. The factor 8 is the dim of both fixtures.
    for (std::uint64_t i = 0; i < forward.count; ++i)
        for (std::uint32_t k = 0; k < forward.dim; ++k)
            ASSERT_EQ(reverse.data[i * 8 + k], forward.data[(forward.count - 1 - i) * 8 + k]) << i;
}

// An index that holds no vectors is valid input: it keeps its dim and gives an empty matrix
// instead of an error.
TEST(FaissFixtures, EmptyIndexReadsAsNoVectors)
{
    const IndexVectors vectors = readFaissIndex(kFixtures + "ivf4_empty.index");
    EXPECT_EQ(vectors.dim, 8u);
    EXPECT_EQ(vectors.count, 0u);
    EXPECT_TRUE(vectors.data.empty());
}

TEST(FaissFixtures, RefusedKindsNameTheirFault)
{
    // Whole files of kinds that are refused, where the message must name what was found: the first
    // id out of range, the index type or the quantizer's tag.
    const struct
    {
        const char* name;
        const char* message;
    } cases[] = {
        {"ivf1_offset_ids", "faiss index ids are not dense add-order (id 100)"},
        {"ivf4_pq", "not an IVF,Flat faiss index (type 'IwPQ'); Talmira reads the standard RVC index format"},
        {"ivf4_hnsw", "unsupported faiss coarse quantizer 'IHNf'"},
        {"ivf4_hashtable", "faiss hashtable direct map not supported"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { readFaissIndex(kFixtures + c.name + ".index"); }), c.message) << c.name;
}

TEST(FaissFixtures, UnreadablePath)
{
    const std::string missing = kFixtures + "no_such.index";
    EXPECT_EQ(errorOf([&] { readFaissIndex(missing); }), "cannot open: " + missing);
}

TEST(FaissBytes, EveryCutIsTruncated)
{
    for (const char* name : {"ivf4_l2.index", "ivf4_l1.index", "ivf16_sparse.index"})
    {
        const Bytes whole = readBytes(kFixtures + name);
        // Tries each proper prefix, from the empty file to one byte short. Wherever the cut falls,
        // inside a tag, a count or the vector data, the message must be the same.
        for (std::size_t size = 0; size < whole.size(); ++size)
            ASSERT_EQ(parseError(Bytes(whole.begin(), whole.begin() + size)), "faiss index truncated")
                << name << " cut at " << size;
    }
}

TEST(FaissBytes, SingleFieldEditsAreRefused)
{
    const Bytes& base = l2Fixture();
    const Layout l = layoutOf(base);
    // A list stores its vectors first and its ids after them. A vector takes 32 bytes (8 floats of
    // 4), so the first list's ids begin at that many bytes times its size.
    const std::size_t firstListSize = get<std::uint64_t>(base, l.table);
    const std::size_t firstIds = l.contents + firstListSize * 32;
    const std::int64_t firstId = get<std::int64_t>(base, firstIds);
    // Each edit changes one field of a good file, so the message shows which check caught it.
    // Large counts are chosen to wrap in 64 bits: 2^62 floats of 4 bytes and 2^60 vectors of 32
    // bytes both multiply to 0 modulo 2^64. 0x1000001 is 2^24 + 1, and a code size of 33 is one
    // byte more than 8 floats. The fixture holds 48 vectors, so id 48 is the first one past the
    // end.
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> edit;
        std::string message;
    } cases[] = {
        {"dim 0", [&](Bytes& b) { put<std::int32_t>(b, l.dim, 0); }, "faiss index header out of range"},
        {"dim 65537", [&](Bytes& b) { put<std::int32_t>(b, l.dim, 65537); },
         "faiss index header out of range"},
        {"negative total", [&](Bytes& b) { put<std::int64_t>(b, l.total, -1); },
         "faiss index header out of range"},
        {"quantizer dim 0", [&](Bytes& b) { put<std::int32_t>(b, l.quantizerDim, 0); },
         "faiss index header out of range"},
        {"nlist 0", [&](Bytes& b) { put<std::uint64_t>(b, l.nlist, 0); }, "faiss index nlist out of range"},
        {"nlist above 2^24", [&](Bytes& b) { put<std::uint64_t>(b, l.nlist, 0x1000001); },
         "faiss index nlist out of range"},
        {"quantizer kind", [&](Bytes& b) { std::memcpy(b.data() + l.quantizer, "IxPQ", 4); },
         "unsupported faiss coarse quantizer 'IxPQ'"},
        {"centroid count", [&](Bytes& b) { put<std::uint64_t>(b, l.centroids, std::uint64_t(1) << 62); },
         "faiss index truncated"},
        {"hash table", [&](Bytes& b) { b[l.directMap] = 2; }, "faiss hashtable direct map not supported"},
        {"direct map count", [&](Bytes& b) { put<std::uint64_t>(b, l.directMapCount, ~std::uint64_t(0)); },
         "faiss index truncated"},
        {"on-disk lists", [&](Bytes& b) { std::memcpy(b.data() + l.storage, "ilod", 4); },
         "unsupported faiss inverted-list storage 'ilod'"},
        {"list count", [&](Bytes& b) { put<std::uint64_t>(b, l.listCount, 5); },
         "faiss inverted-list count mismatch"},
        {"code size", [&](Bytes& b) { put<std::uint64_t>(b, l.codeSize, 33); },
         "faiss code size is not raw float vectors (not IVF,Flat?)"},
        {"list format", [&](Bytes& b) { std::memcpy(b.data() + l.format, "half", 4); },
         "unsupported faiss list format 'half'"},
        {"table length", [&](Bytes& b) { put<std::uint64_t>(b, l.tableLength, 3); },
         "faiss list-size table mismatch"},
        {"list size too large", [&](Bytes& b) { put<std::uint64_t>(b, l.table, std::uint64_t(1) << 60); },
         "faiss index truncated"},
        {"one vector missing", [&](Bytes& b) { put<std::int64_t>(b, l.total, 49); },
         "faiss index holds 48 of 49 vectors"},
        // A header promising far more vectors than the file can hold must fail without allocating them.
        {"huge total", [&](Bytes& b) { put<std::int64_t>(b, l.total, std::int64_t(1) << 50); },
         "faiss index holds 48 of 1125899906842624 vectors"},
        {"negative id", [&](Bytes& b) { put<std::int64_t>(b, firstIds, -5); },
         "faiss index ids are not dense add-order (id -5)"},
        {"id past the end", [&](Bytes& b) { put<std::int64_t>(b, firstIds, 48); },
         "faiss index ids are not dense add-order (id 48)"},
        {"repeated id", [&](Bytes& b) { put<std::int64_t>(b, firstIds + 8, firstId); },
         "faiss index ids are not dense add-order (id " + std::to_string(firstId) + ")"},
    };
    // The repeated-id row overwrites the second id of the first list with the first, so that list
    // must hold at least two.
    ASSERT_GE(firstListSize, 2u);
    for (const auto& c : cases)
    {
        // A fresh copy for each row keeps the edits from adding up.
        Bytes bytes = base;
        c.edit(bytes);
        EXPECT_EQ(parseError(bytes), c.message) << c.what;
    }
}

TEST(FaissBytes, EveryFlatQuantizerKindReadsAlike)
{
    // The three tags name the same flat layout, so changing the tag alone must leave the vectors
    // unchanged.
    const IndexVectors expected = parseFaissIndex(l2Fixture());
    for (const char* kind : {"IxFI", "IxF0", "IxFl"})
    {
        Bytes bytes = l2Fixture();
        std::memcpy(bytes.data() + layoutOf(bytes).quantizer, kind, 4);
        EXPECT_EQ(parseFaissIndex(bytes).data, expected.data) << kind;
    }
}

TEST(FaissBytes, SparseSizeTableFaults)
{
    // ivf16_sparse holds 5 vectors in 16 lists, so faiss wrote (list, size) pairs after "sprs".
    const Bytes base = readBytes(kFixtures + "ivf16_sparse.index");
    const std::size_t length = findTag(base, "sprs") + 4;
    // The length counts eight-byte numbers, two to a pair. The pairs follow it, so length + 8 is
    // the first pair's list number.
    const std::uint64_t pairs = get<std::uint64_t>(base, length) / 2;
    ASSERT_GE(pairs, 2u);
    // An odd length cannot be split into pairs. 2^61 numbers of eight bytes come to 2^64, which
    // wraps to 0. With 16 lists the valid numbers are 0 to 15, so 16 is the first one refused.
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> edit;
        const char* message;
    } cases[] = {
        {"odd length", [&](Bytes& b) { put<std::uint64_t>(b, length, 2 * pairs - 1); },
         "faiss list-size table mismatch"},
        {"huge length", [&](Bytes& b) { put<std::uint64_t>(b, length, std::uint64_t(1) << 61); },
         "faiss index truncated"},
        {"list number past nlist", [&](Bytes& b) { put<std::uint64_t>(b, length + 8, 16); },
         "faiss list-size table mismatch"},
    };
    for (const auto& c : cases)
    {
        Bytes bytes = base;
        c.edit(bytes);
        // Compares only as much of the error as the expected text is long, so a message may go on
        // with further detail.
        EXPECT_EQ(parseError(bytes).substr(0, std::strlen(c.message)), c.message) << c.what;
    }
}

} // namespace
} // namespace talmira
