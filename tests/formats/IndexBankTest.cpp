// The index-bank file: its header check (shared with the pipeline's reader), row thinning and the
// writer's no-replace publication.
#include "formats/IndexBank.h"
#include "tests/TempDir.h"
#include "tests/formats/TestBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talmira
{
namespace
{
namespace fs = std::filesystem;
using testbytes::Bytes;
using testbytes::errorOf;
using testbytes::readBytes;

using testsupport::TempDir;

// count rows of width dim whose every value is the row's number.
IndexVectors numberedRows(std::uint64_t count, std::uint32_t dim)
{
    // The data starts empty and is sized on the next line, where the 64-bit count makes the
    // product 64-bit too.
    IndexVectors v{dim, count, {}};
    v.data.resize(count * dim);
    // A float holds whole numbers exactly up to 2^24, so the row numbers used in these tests
    // survive the trip through the file unchanged.
    for (std::uint64_t i = 0; i < count; ++i)
        for (std::uint32_t k = 0; k < dim; ++k)
            v.data[i * dim + k] = float(i);
    return v;
}

// 20 header bytes plus 2 rows x 3 values x 4 bytes gives 44.
TEST(IndexBankWriter, TwoRowsOfWidthThreeAre44Bytes)
{
    TempDir dir;
    const IndexVectors v{3, 2, {1, 2, 3, 4, 5, 6}};
    writeIndexBank(dir.file("b.bank"), v, kIndexBankRowLimit);
    const Bytes bytes = readBytes(dir.file("b.bank"));
    // This must stop the test on failure, because the header slice below takes the first 20 bytes
    // unconditionally.
    ASSERT_EQ(bytes.size(), 44u);
    const Bytes header(bytes.begin(), bytes.begin() + 20);
    // Little-endian fields: four magic bytes, version 1 and dim 3 in four bytes each, then the row
    // count 2 in eight.
    EXPECT_EQ(header, (Bytes{'K', 'T', 'I', 'B', 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    const IndexVectors back = parseIndexBank(bytes, "b.bank");
    EXPECT_EQ(back.dim, 3u);
    EXPECT_EQ(back.count, 2u);
    EXPECT_EQ(back.data, v.data);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"b.bank"}); // no temporary file left beside it
}

// Since each value is its source row's number, the bank's data tells directly which rows were
// kept.
TEST(IndexBankWriter, ThinsTwoHundredThousandRowsToTheLimit)
{
    TempDir dir;
    const IndexVectors v = numberedRows(200000, 2);
    writeIndexBank(dir.file("big.bank"), v, kIndexBankRowLimit);
    const IndexVectors bank = parseIndexBank(readBytes(dir.file("big.bank")), "big.bank");
    ASSERT_EQ(bank.count, 131072u);
    ASSERT_EQ(bank.dim, 2u);
    // Thinning has to keep both ends: source row 0 comes first and row 199,999 last.
    EXPECT_EQ(bank.data.front(), 0.0f);
    EXPECT_EQ(bank.data.back(), 199999.0f);
    for (std::uint64_t i = 0; i < bank.count; ++i)
    {
        // Both columns must agree, otherwise a bank row would be stitched together from two source
        // rows.
        ASSERT_EQ(bank.data[2 * i], bank.data[2 * i + 1]) << "row " << i << " is one source row";
        if (i > 0)
        {
            // Evenly spread: every step is 1 or 2 source rows (200,000 / 131,072 is about 1.53).
            const float step = bank.data[2 * i] - bank.data[2 * (i - 1)];
            ASSERT_TRUE(step == 1.0f || step == 2.0f) << "row " << i << " step " << step;
        }
    }
}

// A count equal to the limit is not thinned, and limits 0 and 1 both switch thinning off: seven
// rows with limit 1 stay seven.
TEST(IndexBankWriter, WritesEveryRowUnlessThinningIsAsked)
{
    const struct
    {
        std::uint64_t count;
        std::uint64_t limit;
    } cases[] = {{131072, 131072}, {5, 131072}, {7, 0}, {7, 1}, {7, 7}};
    for (const auto& c : cases)
    {
        // Each case needs its own folder, because the writer refuses a path that already exists.
        TempDir dir;
        const IndexVectors v = numberedRows(c.count, 1);
        writeIndexBank(dir.file("b.bank"), v, c.limit);
        const IndexVectors bank = parseIndexBank(readBytes(dir.file("b.bank")), "b.bank");
        EXPECT_EQ(bank.count, c.count) << c.count << " rows, limit " << c.limit;
        EXPECT_EQ(bank.data, v.data) << c.count << " rows, limit " << c.limit;
    }
}

// The expected rows follow a step of (count - 1) / (limit - 1): ten rows to four gives 9 / 3 = 3,
// hence 0, 3, 6, 9.
TEST(IndexBankWriter, SelectionEndsOnTheLastRow)
{
    const struct
    {
        std::uint64_t count, limit;
        std::vector<std::uint64_t> rows;
    } cases[] = {
        {10, 4, {0, 3, 6, 9}}, {10, 2, {0, 9}}, {8, 3, {0, 3, 7}}, // 3.5 truncates to 3; the last is set to 7
    };
    for (const auto& c : cases)
        EXPECT_EQ(selectBankRows(c.count, c.limit), c.rows) << c.count << " of " << c.limit;
}

// The writer must fail before anything is published, so each case checks both the message and that
// the folder is still empty. The oversized row count is paired with limit 0, since thinning would
// otherwise bring it within range.
TEST(IndexBankWriter, RefusesBanksTheReaderWouldRefuse)
{
    const struct
    {
        const char* what;
        IndexVectors vectors;
        std::uint64_t limit;
    } cases[] = {
        {"no rows (an empty index)", IndexVectors{8, 0, {}}, kIndexBankRowLimit},
        {"dim above 4096", numberedRows(2, 4097), kIndexBankRowLimit},
        {"more rows than the reader takes", numberedRows(kIndexBankMaxRows + 1, 1), 0},
    };
    for (const auto& c : cases)
    {
        TempDir dir;
        const std::string path = dir.file("b.bank");
        EXPECT_EQ(errorOf([&] { writeIndexBank(path, c.vectors, c.limit); }),
                  "invalid index bank file: " + path)
            << c.what;
        EXPECT_TRUE(dir.names().empty()) << c.what;
    }
}

TEST(IndexBankWriter, NeverReplacesAnExistingFile)
{
    TempDir dir;
    const std::string path = dir.file("b.bank");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the writer sees the file.
    std::ofstream(path) << "keep";
    EXPECT_EQ(errorOf([&] { writeIndexBank(path, numberedRows(3, 2), kIndexBankRowLimit); }),
              "cannot write: " + path);
    EXPECT_EQ(readBytes(path), (Bytes{'k', 'e', 'e', 'p'}));
    // The refused writer must also clear away its own temporary file.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"b.bank"});
}

// The error has to name the bank the caller asked for, not a temporary path used on the way.
TEST(IndexBankWriter, MissingFolderFailsNamingTheBank)
{
    TempDir dir;
    const std::string path = dir.file("no_folder/b.bank");
    EXPECT_EQ(errorOf([&] { writeIndexBank(path, numberedRows(3, 2), kIndexBankRowLimit); }),
              "cannot write: " + path);
}

TEST(IndexBankWriter, TwoWritersOfOneBankNeverShareATemporaryFile)
{
    // Whatever the interleaving, one writer publishes a whole bank and the other is refused.
    TempDir dir;
    const std::string path = dir.file("b.bank");
    const IndexVectors a = numberedRows(50000, 4);
    // Each thread writes only its own slot and the slots are read after both joins, so no lock is
    // needed.
    std::string errors[2];
    std::thread threads[2];
    // The index t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] { errors[t] = errorOf([&] { writeIndexBank(path, a, 0); }); });
    for (auto& thread : threads)
        thread.join();
    // Each comparison counts as 0 or 1, so the sum is the number of writers that succeeded. Two
    // would mean one bank replaced the other, and none would mean both gave up.
    EXPECT_EQ((errors[0] == "no error") + (errors[1] == "no error"), 1) << errors[0] << " / " << errors[1];
    EXPECT_EQ(parseIndexBank(readBytes(path), path).data, a.data);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"b.bank"});
}

// Magic and version keep their default values, which the header check accepts, so a case has to
// spoil them explicitly.
IndexBankHeader header(std::uint32_t dim, std::uint64_t rows)
{
    IndexBankHeader h;
    h.dim = dim;
    h.rows = rows;
    return h;
}

// The 64-bit row count keeps the product from wrapping: 4096 x 2^20 x 4 is 2^34 bytes, too much
// for 32 bits.
std::uint64_t sizeFor(std::uint32_t dim, std::uint64_t rows)
{
    return kIndexBankHeaderSize + rows * dim * 4;
}

// The file size is passed as a plain number, so the 16 GiB limit case needs no file. Most refusals
// spoil one thing and keep the rest acceptable, so a pass cannot come from some other rule.
TEST(IndexBankHeaderCheck, AcceptsAndRefuses)
{
    // Dim 3 and 2 rows match the 44 bytes used in the table, leaving the magic as the sole reason
    // to refuse.
    IndexBankHeader badMagic = header(3, 2);
    badMagic.magic = {'K', 'T', 'I', 'X'};
    IndexBankHeader version2 = header(3, 2);
    version2.version = 2;
    const struct
    {
        const char* what;
        IndexBankHeader header;
        std::uint64_t fileSize;
        bool valid;
    } cases[] = {
        {"exact size", header(3, 2), 44, true},
        {"bytes after the rows", header(3, 2), 45, true},
        {"widest and longest", header(4096, kIndexBankMaxRows), sizeFor(4096, kIndexBankMaxRows), true},
        {"one byte short", header(3, 2), 43, false},
        {"header only", header(3, 2), 20, false},
        {"shorter than a header", header(3, 2), 19, false},
        {"magic", badMagic, 44, false},
        {"version 2", version2, 44, false},
        {"dim 0", header(0, 2), 44, false},
        {"dim 4097", header(4097, 1), sizeFor(4097, 1), false},
        {"rows 0", header(3, 0), 20, false},
        {"rows 2^20 + 1", header(1, kIndexBankMaxRows + 1), sizeFor(1, kIndexBankMaxRows + 1), false},
    };
    for (const auto& c : cases)
    {
        // The yes-or-no check and the throwing one must agree on every row.
        EXPECT_EQ(isIndexBankHeaderValid(c.header, c.fileSize), c.valid) << c.what;
        const std::string message = errorOf([&] { checkIndexBankHeader(c.header, c.fileSize, "x.bank"); });
        EXPECT_EQ(message, c.valid ? "no error" : "invalid index bank file: x.bank") << c.what;
    }
}

// This form decodes the header from bytes and takes the file size separately, so a caller can
// check a large file after reading only its start.
TEST(IndexBankHeaderCheck, FromBytes)
{
    const IndexBankHeader h = header(768, 131072);
    const auto bytes = encodeIndexBankHeader(h);
    const IndexBankHeader back =
        checkIndexBankHeader(std::span<const unsigned char>(bytes), sizeFor(768, 131072), "b");
    EXPECT_EQ(back.dim, 768u);
    EXPECT_EQ(back.rows, 131072u);
    // The claimed size of 2^30 exceeds the 402,653,204 bytes this header needs, so the refusal can
    // only come from the span being 19 bytes, one short of a header.
    EXPECT_EQ(
        errorOf([&]
                { checkIndexBankHeader(std::span<const unsigned char>(bytes).first(19), 1u << 30, "b"); }),
        "invalid index bank file: b");
}

} // namespace
} // namespace talmira
