// The .ktsk reader and its header fields, on hand-made bytes.
#include "formats/Skeleton.h"
#include "platform/Files.h"
#include "tests/formats/TestBytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>

namespace
{
using talmira::Skeleton;
using talmira::SkeletonHeader;
using talmira::SkeletonTensor;
using testbytes::Bytes;
using testbytes::ktsk;
using testbytes::putLittleEndian;
using testbytes::putText;

const std::string kHeader = R"({"version": "v2", "sampleRate": 40000})";
// The second record is a scalar, so a dimension count of zero is read as well.
const std::vector<SkeletonTensor> kRecords = {
    {"w", "enc_p.emb_phone.weight", 1, {-1, 768}},
    {"g", "dec.gain", 1, {}},
};
// An empty graph field. The reader hands these bytes on without interpreting them.
const Bytes kModel = {0x3A, 0x00};

TEST(SkeletonReader, ReadsEveryFieldAndKeepsTheRestAsTheModel)
{
    // The path serves only the error messages; the content comes from the byte vector, so no such
    // file has to exist.
    const Skeleton s = talmira::detail::parseSkeleton(ktsk(kHeader, kRecords, kModel), "x.ktsk", false);
    EXPECT_EQ(s.headerText, kHeader);
    ASSERT_EQ(s.tensors.size(), 2u);
    EXPECT_EQ(s.tensors[0].name, "w");
    EXPECT_EQ(s.tensors[0].source, "enc_p.emb_phone.weight");
    EXPECT_EQ(s.tensors[0].kind, 1);
    EXPECT_EQ(s.tensors[0].dims, (std::vector<std::int64_t>{-1, 768}));
    EXPECT_TRUE(s.tensors[1].dims.empty());
    EXPECT_EQ(s.model, kModel);

    // The smallest complete file: six magic bytes, a header length of 0 and a record count of 0,
    // 14 bytes in all.
    const Skeleton empty = talmira::detail::parseSkeleton(ktsk("", {}, {}), "x.ktsk", false);
    EXPECT_TRUE(empty.headerText.empty());
    EXPECT_TRUE(empty.tensors.empty());
    EXPECT_TRUE(empty.model.empty());

    // The records and the model are present in these bytes, yet the header-only read must leave
    // both empty.
    const Skeleton headerOnly =
        talmira::detail::parseSkeleton(ktsk(kHeader, kRecords, kModel), "x.ktsk", true);
    EXPECT_EQ(headerOnly.headerText, kHeader);
    EXPECT_TRUE(headerOnly.tensors.empty());
    EXPECT_TRUE(headerOnly.model.empty());
}

// Every cut inside the fixed part fails cleanly; the header-only read needs only magic, length and text.
TEST(SkeletonReader, EveryTruncationIsReportedAndHeaderOnlyNeedsOnlyTheHeader)
{
    // The model is left empty on purpose. It has no length of its own, so a cut inside it would
    // just be a shorter model and not an error.
    const Bytes full = ktsk(kHeader, kRecords, {});
    // Six magic bytes and four length bytes come before the header text.
    const std::size_t headerEnd = 10 + kHeader.size();
    // The full length is excluded, since the uncut file is valid. Cuts shorter than the magic must
    // report truncation too, not a wrong magic.
    for (std::size_t length = 0; length < full.size(); ++length)
    {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        SCOPED_TRACE(length);
        EXPECT_EQ(testsupport::errorOf([&] { talmira::detail::parseSkeleton(cut, "x.ktsk", false); }),
                  "skeleton file truncated");
        if (length < headerEnd)
            EXPECT_EQ(testsupport::errorOf([&] { talmira::detail::parseSkeleton(cut, "x.ktsk", true); }),
                      "skeleton file truncated");
        else
            EXPECT_EQ(talmira::detail::parseSkeleton(cut, "x.ktsk", true).headerText, kHeader);
    }
}

TEST(SkeletonReader, HostileCountsAndLengthsFailWithoutHugeAllocations)
{
    // The length field claims 4294967295 bytes of header, but a single one follows.
    Bytes hugeHeader{'K', 'T', 'S', 'K', '1', '\n', 0xFF, 0xFF, 0xFF, 0xFF, '{'};
    EXPECT_EQ(testsupport::errorOf([&] { talmira::detail::parseSkeleton(hugeHeader, "x.ktsk", true); }),
              "skeleton file truncated");

    Bytes hugeCount = ktsk("", {}, {});
    // With no records and no model, the record count is the last four bytes of the file.
    std::fill(hugeCount.end() - 4, hugeCount.end(), 0xFF);
    // One complete record: name "a", source "b", kind 1, rank 0. The reader gets through it and
    // runs out of bytes at the second, so the count must not be trusted for reserving memory up
    // front.
    hugeCount.insert(hugeCount.end(), {1, 0, 'a', 1, 0, 'b', 1, 0});
    const std::string message =
        testsupport::errorOf([&] { talmira::detail::parseSkeleton(hugeCount, "x.ktsk", false); });
    EXPECT_EQ(message, "skeleton file truncated");

    // Rank 255 with too few dimension bytes behind it.
    Bytes bigRank = ktsk("", {{"a", "b", 1, {}}}, {});
    // The record has no dimensions and no model follows, so the last byte is the rank. 255
    // dimensions need 2040 bytes, and the 16 added below cover two.
    bigRank.back() = 255;
    bigRank.insert(bigRank.end(), 16, 0);
    EXPECT_EQ(testsupport::errorOf([&] { talmira::detail::parseSkeleton(bigRank, "x.ktsk", false); }),
              "skeleton file truncated");
}

TEST(SkeletonReader, WrongMagicNamesThePath)
{
    Bytes bytes = ktsk(kHeader, {}, {});
    // Changes the digit in the magic line. The header-only read has to check it as well.
    bytes[4] = '2';
    EXPECT_EQ(testsupport::errorOf([&] { talmira::detail::parseSkeleton(bytes, "/m/a.ktsk", true); }),
              "not a Talmira skeleton (.ktsk): /m/a.ktsk");
}

TEST(SkeletonReader, FilesThatCannotBeOpenedOrReadAreNamed)
{
    const std::filesystem::path dir = testing::TempDir();
    const std::string missing = (dir / "no-such-skeleton.ktsk").string();
    EXPECT_EQ(testsupport::errorOf([&] { talmira::readWholeFile(missing); }), "cannot open: " + missing);
    // A directory can be opened for reading on Linux but not read, hence the other message.
    EXPECT_EQ(testsupport::errorOf([&] { talmira::readSkeletonHeader(dir.string()); }),
              "cannot read: " + dir.string());
    // A FIFO has no writer: refused at once instead of waiting for one.
    const std::string fifo = (dir / "skeleton-fifo.ktsk").string();
    // A FIFO left by an interrupted run would make mkfifo fail.
    std::filesystem::remove(fifo);
    // Fatal on failure, because without the FIFO the check below would meet a missing file and a
    // different message.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(testsupport::errorOf([&] { talmira::readWholeFile(fifo); }), "cannot read: " + fifo);
    std::filesystem::remove(fifo);
}

// A file ending right after its header text serves the header reader but not the full read.
TEST(SkeletonReader, HeaderReaderAcceptsAFileThatEndsAfterTheHeader)
{
    const std::string path = (std::filesystem::path(testing::TempDir()) / "header-only.ktsk").string();
    Bytes bytes = ktsk(kHeader, {}, {});
    // With no records and no model, dropping four bytes removes exactly the record count and
    // leaves the header text whole.
    bytes.resize(bytes.size() - 4);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(talmira::readSkeletonHeader(path).version, "v2");
    EXPECT_EQ(talmira::readSkeletonHeader(path).sampleRate, 40000);
    EXPECT_EQ(testsupport::errorOf([&] { talmira::readSkeleton(path, false); }), "skeleton file truncated");
    std::filesystem::remove(path);
}

// A header text and the fields expected from it, in the order version, sr, sampleRate, block, dim,
// dynamic. An empty expected value means every field keeps its default.
struct HeaderCase
{
    const char* text;
    SkeletonHeader expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << c.text;
}

class SkeletonHeaderFields : public testing::TestWithParam<HeaderCase>
{
};

TEST_P(SkeletonHeaderFields, ReadAsPlainText)
{
    const SkeletonHeader h = talmira::detail::parseSkeletonHeader(GetParam().text);
    const SkeletonHeader& e = GetParam().expected;
    EXPECT_EQ(h.version, e.version);
    EXPECT_EQ(h.sr, e.sr);
    EXPECT_EQ(h.sampleRate, e.sampleRate);
    EXPECT_EQ(h.block, e.block);
    EXPECT_EQ(h.dim, e.dim);
    EXPECT_EQ(h.dynamic, e.dynamic);
}

constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// A key's value is whatever follows the next colon after the quoted key. In the "note" row "block"
// is first found as a value, the next colon belongs to "x", and so block becomes 5, not 300. Only
// the number 1 switches dynamic on; 2 leaves it off. A version without quotes stays empty, while
// one missing its closing quote runs to the end of the text. Numbers outside 32 bits are clamped
// to the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkeletonHeaderFields,
    testing::Values(
        HeaderCase{
            R"({"version": "v2", "sr": "40k", "sampleRate": 40000, "block": 300, "dim": 768, "dynamic": 1})",
            {"v2", "40k", 40000, 300, 768, true}},
        HeaderCase{"", {}},
        HeaderCase{"{\"dynamic\":\t +1, \"sampleRate\":-48000}", {"", "", -48000, 0, 0, true}},
        HeaderCase{R"({"dynamic": 2, "version": 2})", {}},
        HeaderCase{R"({"dynamic":	 +1, "sampleRate":-48000})", {"", "", -48000, 0, 0, true}},
        // Number fields read the leading number only; a quoted number is no number.
        HeaderCase{R"({"sampleRate": "40000", "block": 600frames, "dim": 256.5})",
                   {"", "", 0, 600, 256, false}},
        // The first occurrence of the quoted key wins, even inside another value.
        HeaderCase{R"({"note": "block", "x": 5, "block": 300})", {"", "", 0, 5, 0, false}},
        HeaderCase{R"({"note": "version", "x": "v1", "version": "v2"})", {"v1", "", 0, 0, 0, false}},
        // Values cut by the end of the text.
        HeaderCase{R"({"version": "v2)", {"v2", "", 0, 0, 0, false}}, HeaderCase{R"({"sr":)", {}},
        HeaderCase{R"({"version" "v2"})", {}},
        HeaderCase{R"({"block": 99999999999, "dim": -99999999999})",
                   {"", "", 0, kMax32, std::numeric_limits<std::int32_t>::min(), false}}));

// In the first text the colon is at index 6 and a blank at 7, so the value starts at 8. The quotes
// belong to the match, which is why "di" does not find "dim".
TEST(SkeletonHeaderKey, FindsTheValuePositionOrMinusOne)
{
    EXPECT_EQ(talmira::detail::findHeaderKey(R"({"dim": 7})", "dim"), 8);
    EXPECT_EQ(talmira::detail::findHeaderKey(R"({"dim": 7})", "di"), -1);
    EXPECT_EQ(talmira::detail::findHeaderKey(R"({"dim" 7})", "dim"), -1);
    // Nothing follows the colon, so the position equals the text length. Callers must check it
    // before reading a character there.
    EXPECT_EQ(talmira::detail::findHeaderKey(R"({"dim":)", "dim"), 7);
}
} // namespace
