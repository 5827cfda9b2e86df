// BANK through the real engine program: faiss-written indexes become banks, failures become "E" replies.
#include "EngineChild.h"
#include "tests/TempDir.h"

#include "engine/Pipeline.h"
#include "formats/Faiss.h"
#include "formats/IndexBank.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace talmira::test
{
namespace
{
namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Sends BANK requests to the engine program and compares the bank files it writes with reference
// banks stored beside the faiss fixtures. A generated index of 200000 rows covers thinning,
// because it is over the row limit. The last test makes one bank in this process and one through
// the engine, then loads both into pipelines and checks the rows they hold. That test needs
// APPDATA redirected before a pipeline is built, and each child must have exited before its bank
// is read.
const std::string kFaiss = std::string(TALMIRA_FIXTURES_DIR) + "/faiss/";

using testsupport::TempDir;

// Points the optimized-model cache of the pipelines a test builds at a folder of the test's own.
struct ScopedAppData
{
    // Members are destroyed after the destructor body, so APPDATA has its old value again by the
    // time this folder object goes.
    TempDir dir;
    // Empty when the variable was not set at all, which is different from being set to an empty
    // string.
    std::optional<std::string> old;
    ScopedAppData()
    {
        // The text is copied because the pointer from getenv may stop being valid once setenv
        // changes the variable.
        if (const char* value = std::getenv("APPDATA"))
            old = value;
        ::setenv("APPDATA", dir.path.c_str(), 1);
    }
    ~ScopedAppData()
    {
        if (old)
            ::setenv("APPDATA", old->c_str(), 1);
        else
            ::unsetenv("APPDATA");
    }
};

std::string testModel(const char* name)
{
    return std::string(TALMIRA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

// The rows of a bank file, as the generator wrote them from faiss's own reconstruction.
std::vector<float> bankRowsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The rows start at byte 20, behind the header, and run to the end of the file as plain
    // floats. A trailing piece shorter than a float fails the read and is dropped.
    in.seekg(20);
    std::vector<float> rows;
    float value = 0;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value))
        rows.push_back(value);
    return rows;
}

Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the value's bytes as they lie in memory, so the type of the argument decides the field
// width. Callers spell out the type for that reason: std::int32_t(1) adds four bytes and
// std::uint64_t(1) adds eight.
template <typename T>
void append(std::string& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Adds 33 bytes: a 4-byte width, three 8-byte integers, one flag byte and the 4-byte metric.
void appendHeader(std::string& out, std::int32_t dim, std::int64_t total)
{
    append(out, dim);
    append(out, total);
    append(out, std::int64_t(1) << 20);
    append(out, std::int64_t(1) << 20);
    out.push_back(1);             // trained
    append(out, std::int32_t(1)); // L2
}

// An IVF,Flat file in faiss's layout with one list holding count vectors of width 1, vector i = i. Larger
// than anything worth committing, and quick to make.
void writeNumberedIndex(const std::string& path, std::int64_t count)
{
    std::string out = "IwFl";
    appendHeader(out, 1, count);
    append(out, std::uint64_t(1)); // nlist
    append(out, std::uint64_t(1)); // nprobe
    // The coarse quantizer is nested here as a complete flat index of its own. It holds one
    // vector, 0.0, which is the centroid of the single list.
    out += "IxF2";
    appendHeader(out, 1, 1);
    append(out, std::uint64_t(1));
    append(out, 0.0f);
    out.push_back(0);              // no direct map
    append(out, std::uint64_t(0)); // its empty id array
    out += "ilar";
    append(out, std::uint64_t(1)); // nlist
    append(out, std::uint64_t(4)); // code size
    // The list sizes come as an array: its length, 1, and then the one size, count.
    out += "full";
    append(out, std::uint64_t(1));
    append(out, std::uint64_t(count));
    // The vectors of the list come first and the ids follow as a second block, so the two loops
    // cannot be merged. For 200000 rows that is 800000 bytes of floats and 1600000 bytes of ids.
    for (std::int64_t i = 0; i < count; ++i)
        append(out, float(i));
    for (std::int64_t i = 0; i < count; ++i)
        append(out, i);
    std::ofstream(path, std::ios::binary) << out;
}

TEST(BankRequest, FaissIndexesBecomeBanksAndFailuresAreReplies)
{
    TempDir dir;
    const std::string l2 = dir.file("l2.bank");
    const std::string sparse = dir.file("sparse.bank");
    const std::string empty = dir.file("empty.bank");
    const std::string missing = kFaiss + "missing.index";
    // The order matters: c asks for the path that a has just written, and its refusal depends on
    // that file being there.
    const struct
    {
        std::string line;
        std::string reply;
    } requests[] = {
        {"BANK\ta\t" + kFaiss + "ivf4_l2.index\t" + l2, "D\ta\tok\t-\t0"},
        {"BANK\tb\t" + kFaiss + "ivf16_sparse.index\t" + sparse, "D\tb\tok\t-\t0"},
        {"BANK\tc\t" + kFaiss + "ivf4_ip.index\t" + l2, "E\tc\tcannot write: " + l2},
        {"BANK\td\t" + kFaiss + "ivf4_pq.index\t" + dir.file("pq.bank"),
         "E\td\tnot an IVF,Flat faiss index (type 'IwPQ'); Talmira reads the standard RVC index format"},
        {"BANK\te\t" + missing + "\t" + dir.file("x.bank"), "E\te\tcannot open: " + missing},
        {"BANK\tf\t" + kFaiss + "ivf4_empty.index\t" + empty, "E\tf\tinvalid index bank file: " + empty},
        {"BANK\tg\t" + kFaiss + "ivf4_l2.index\t" + l2 + "\textra", "E\tg\tbad BANK arity"},
    };
    EngineChild engine;
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    for (const auto& r : requests)
    {
        // Each reply is read before the next request goes out, so a mismatch is reported against
        // the line that caused it.
        engine.send(r.line + "\n");
        EXPECT_EQ(engine.readLine(), std::optional<std::string>(r.reply)) << r.line;
    }
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
    EXPECT_EQ(engine.waitExit(), 0);

    // The banks hold what faiss holds; the refused overwrite left the first bank as it was.
    EXPECT_EQ(readBytes(l2), readBytes(kFaiss + "ivf4_l2.bank"));
    EXPECT_EQ(readBytes(sparse), readBytes(kFaiss + "ivf16_sparse.bank"));
    // Request f got as far as naming the bank in its error, yet it must leave no file behind.
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(dir.file("pq.bank")));
}

TEST(BankRequest, LargeIndexIsThinnedTo131072Rows)
{
    TempDir dir;
    const std::string index = dir.file("big.index");
    const std::string bank = dir.file("big.bank");
    // Because vector i holds the value i, a row in the bank tells which source row it came from.
    writeNumberedIndex(index, 200000);
    EngineChild engine;
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send("BANK\t7\t" + index + "\t" + bank + "\n");
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("D\t7\tok\t-\t0"));
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0);

    const Bytes bytes = readBytes(bank);
    // The header takes 20 bytes and each row of width 1 takes 4, so the file is 524308 bytes long.
    ASSERT_EQ(bytes.size(), 20u + 131072u * 4u);
    std::uint64_t rows = 0;
    std::memcpy(&rows, bytes.data() + 12, 8);
    EXPECT_EQ(rows, 131072u);
    float first = -1, last = -1;
    std::memcpy(&first, bytes.data() + 20, 4);
    std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
    // The first and last source rows both survive, so the kept rows span the whole index. Cutting
    // off after the limit would end at 131071 instead.
    EXPECT_EQ(first, 0.0f);
    EXPECT_EQ(last, 199999.0f);
}

TEST(BankRequest, RetrievalBlendLoadsBanksMadeInProcessAndByTheEngine)
{
    ScopedAppData appData;
    TempDir dir;
    const std::string inProcess = dir.file("in_process.bank");
    writeIndexBank(inProcess, readFaissIndex(kFaiss + "ivf4_reverse_ids.index"), kIndexBankRowLimit);
    const std::string byEngine = dir.file("by_engine.bank");
    {
        // The inner scope ends the child before the pipelines below open the bank it wrote.
        EngineChild engine;
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        engine.send("BANK\t1\t" + kFaiss + "ivf16_sparse.index\t" + byEngine + "\n");
        EXPECT_EQ(engine.readLine(), std::optional<std::string>("D\t1\tok\t-\t0"));
        engine.closeInput();
        EXPECT_EQ(engine.waitExit(), 0);
    }
    const struct
    {
        std::string bank;
        const char* faissBank;
        int64_t rows;
    } cases[] = {{inProcess, "ivf4_reverse_ids.bank", 48}, {byEngine, "ivf16_sparse.bank", 5}};
    for (const auto& c : cases)
    {
        const Pipeline pipeline(testModel("content_768_3d"), testModel("passthrough"), "", c.bank,
                                PipelineOptions{});
        EXPECT_EQ(pipeline.indexRows(), c.rows) << c.bank;
        EXPECT_EQ(pipeline.indexBank.dim, 8) << c.bank;
        // The rows are one flat array of rows times width: 48 × 8 = 384 floats for the first case
        // and 5 × 8 = 40 for the second.
        EXPECT_EQ(pipeline.indexBank.rows, bankRowsOf(kFaiss + c.faissBank)) << c.bank;
    }
}

} // namespace
} // namespace talmira::test
