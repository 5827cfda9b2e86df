// Baking a real torch checkpoint into a real exported skeleton, and the bake's refusals.
#include "formats/Checkpoint.h"
#include "formats/Skeleton.h"
#include "platform/Files.h"
#include "tests/formats/TestBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using talmira::SkeletonTensor;
using testbytes::Bytes;

// The fixture path ends in a slash so tests can append a bare file name. The two constants below
// are built from it, which works because namespace-scope objects in one source file are
// initialised in the order they are written.
const std::string kFixtures = std::string(TALMIRA_FIXTURES_DIR) + "/skeletons/";
const std::string kCheckpoint = kFixtures + "tiny_v2_40k.pth";
const std::string kSkeleton = kFixtures + "tiny_v2_40k.ktsk";

// Every hand-made skeleton here carries the same header.
Bytes ktsk(const std::vector<SkeletonTensor>& records, const Bytes& model)
{
    return testbytes::ktsk(R"({"version": "v2", "sampleRate": 40000})", records, model);
}

// The stream is a temporary, so the bytes are flushed and the file closed when the statement ends,
// before a bake opens the same path.
void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A fresh folder per test, so the "nothing left behind" checks see only this test's files.
class SkeletonBake : public testing::Test
{
  protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id together keep tests apart even when several test processes
        // share one temp folder.
        dir = fs::path(testing::TempDir()) /
              ("bake-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        // Process ids get reused, so a folder left by an earlier run that was cut short is cleared
        // before it is created again.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::vector<std::string> filesInDir() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order. Sorting lets the tests compare against a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

// The ONNX project's own checker with full checking, and the initializers against the weights torch
// held when it made the fixtures.
const char* const kCheckScript = R"PY(
import sys, numpy as np, onnx
from onnx import numpy_helper
m = onnx.load(sys.argv[1])
onnx.checker.check_model(m, full_check=True)
expected = np.load(sys.argv[2])
got = {t.name: t for t in m.graph.initializer}
assert sorted(got) == sorted(expected.files), (sorted(got), expected.files)
for name in expected.files:
    t = got[name]
    assert t.data_type == onnx.TensorProto.FLOAT and t.HasField("raw_data"), name
    a = numpy_helper.to_array(t)
    assert a.shape == expected[name].shape, (name, a.shape, expected[name].shape)
    assert np.array_equal(a, expected[name]), name
print("ok")
)PY";

// A repeated state-dict key (its first entry has the wrong shape) bakes from its later entry.
TEST_F(SkeletonBake, RealCheckpointsBakeToModelsTheOnnxCheckerAccepts)
{
    const fs::path scriptPath = dir / "check.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python runs it.
    std::ofstream(scriptPath) << kCheckScript;
    // Both checkpoints go through the same skeleton and are compared with the same weights file,
    // so the repeated key has to end up with the same values as the plain checkpoint.
    for (const char* checkpoint : {"tiny_v2_40k.pth", "tiny_repeated_key.pth"})
    {
        SCOPED_TRACE(checkpoint);
        const std::string out = (dir / "tiny.onnx").string();
        // The result follows the skeleton's records: 5 with this skeleton, 0 in the test below
        // whose skeleton has none.
        EXPECT_EQ(talmira::bakeModel(kFixtures + checkpoint, kSkeleton, out), 5);
        EXPECT_EQ(filesInDir(), (std::vector<std::string>{"check.py", "tiny.onnx"}));
        // The limit of 120 seconds keeps a hung interpreter from blocking the test run. A failed
        // assertion in the script and a timeout both give a non-zero status, so comparing with 0
        // covers both.
        const std::string command = "timeout 120 " + std::string(TALMIRA_PYTHON) + " " + scriptPath.string() +
                                    " " + out + " " + kFixtures + "tiny_weights.npz";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // The next round bakes to the same path, and a bake refuses an output that already exists.
        fs::remove(out);
    }
}

// Without records only the graph's tag and length are rewritten, and the exporter's encoding is
// already minimal, so the model comes back byte for byte.
TEST_F(SkeletonBake, SkeletonWithoutRecordsBakesToItsOwnModel)
{
    // Passing false asks for the full read. A header-only read would leave the model empty.
    const Bytes model = talmira::readSkeleton(kSkeleton, false).model;
    writeFile(dir / "bare.ktsk", ktsk({}, model));
    const std::string out = (dir / "bare.onnx").string();
    EXPECT_EQ(talmira::bakeModel(kCheckpoint, (dir / "bare.ktsk").string(), out), 0);
    EXPECT_EQ(talmira::readWholeFile(out), model);
}

// One bad record and the complete error text it must cause. The text is compared whole, so
// rewording a message in the bake breaks the case.
struct RecordCase
{
    const char* what;
    SkeletonTensor record;
    const char* message;
};

// Tensor errors come before any protobuf error: the model here is not even protobuf.
TEST_F(SkeletonBake, RecordErrorsComeFirstAndLeaveNothingBehind)
{
    // A record lists its name, the checkpoint key it is filled from, its kind and its dimensions.
    // Kind 1 is the float kind, so the 2 in the second case is refused before dimensions matter.
    // In the scalar case a single dimension of length 1 is still a rank mismatch, because a scalar
    // has no dimensions at all.
    const RecordCase cases[] = {
        {"missing",
         {"w", "enc_p.nope", 1, {}},
         "checkpoint is missing tensor 'enc_p.nope' required by the skeleton (wrong config?)"},
        {"non-float", {"w", "dec.gain", 2, {}}, "skeleton expects non-float tensor w"},
        {"rank", {"w", "enc_p.emb_phone.weight", 1, {-1}}, "rank mismatch on enc_p.emb_phone.weight"},
        {"scalar rank", {"w", "dec.gain", 1, {1}}, "rank mismatch on dec.gain"},
        {"shape",
         {"w", "enc_p.emb_phone.weight", 1, {-1, 767}},
         "shape mismatch on enc_p.emb_phone.weight (model does not fit this skeleton)"},
    };
    for (const RecordCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The record for dec.conv_pre.bias is a good one, so each failure comes after a tensor has
        // already been accepted. The model byte 0x0F carries wire type 7, which the protobuf walk
        // would reject with its own message. Seeing the record's message instead proves the order.
        writeFile(dir / "bad.ktsk", ktsk({{"b", "dec.conv_pre.bias", 1, {4}}, c.record}, {0x0F}));
        const std::string out = (dir / "bad.onnx").string();
        EXPECT_EQ(
            testsupport::errorOf([&] { talmira::bakeModel(kCheckpoint, (dir / "bad.ktsk").string(), out); }),
            c.message);
        // Only the input is left: neither the output nor a temporary file may exist after a
        // refusal.
        EXPECT_EQ(filesInDir(), std::vector<std::string>{"bad.ktsk"});
    }
}

// Each step repairs the fault that stopped the one before it and leaves a later one in place, so
// the message shows how far the bake got.
TEST_F(SkeletonBake, SkeletonIsReadBeforeTheCheckpointAndTheModelLast)
{
    const std::string missing = (dir / "missing.pth").string();
    const std::string out = (dir / "out.onnx").string();
    // The magic is whole, but only two of the four header length bytes follow. The checkpoint is
    // missing as well, so this message shows the skeleton is read first.
    writeFile(dir / "cut.ktsk", {'K', 'T', 'S', 'K', '1', '\n', 0, 0});
    EXPECT_EQ(testsupport::errorOf([&] { talmira::bakeModel(missing, (dir / "cut.ktsk").string(), out); }),
              "skeleton file truncated");
    EXPECT_EQ(testsupport::errorOf([&] { talmira::bakeModel(missing, kSkeleton, out); }),
              "cannot open: " + missing);
    // The record matches the checkpoint, so the bake gets past the tensors and stops at the model,
    // which has no bytes and therefore no graph.
    writeFile(dir / "empty.ktsk", ktsk({{"b", "dec.conv_pre.bias", 1, {4}}}, {}));
    EXPECT_EQ(
        testsupport::errorOf([&] { talmira::bakeModel(kCheckpoint, (dir / "empty.ktsk").string(), out); }),
        "skeleton model has no graph field");
    EXPECT_FALSE(fs::exists(out));
}

// A model already at the output path is never replaced, and no temporary file stays behind.
TEST_F(SkeletonBake, ExistingOutputIsKeptAndTheBakeFails)
{
    const fs::path out = dir / "tiny.onnx";
    writeFile(out, {'k', 'e', 'e', 'p'});
    EXPECT_EQ(testsupport::errorOf([&] { talmira::bakeModel(kCheckpoint, kSkeleton, out.string()); }),
              "cannot write: " + out.string());
    // The error alone would not show that the old file survived, so its content is checked too.
    EXPECT_EQ(talmira::readWholeFile(out.string()), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(filesInDir(), std::vector<std::string>{"tiny.onnx"});
}

TEST_F(SkeletonBake, UncreatableOutputNamesIt)
{
    // The parent folder does not exist and the bake does not create it. The message must name the
    // path the caller gave, not that of a temporary file.
    const std::string out = (dir / "no-such-folder" / "tiny.onnx").string();
    const std::string message =
        testsupport::errorOf([&] { talmira::bakeModel(kCheckpoint, kSkeleton, out); });
    EXPECT_EQ(message, "cannot write: " + out);
}

TEST(SkeletonFit, GenerationAndSampleRateDecide)
{
    struct Case
    {
        const char* what;
        bool ok;
        std::int32_t f0;
        const char* version;
        // Used only when the version is empty. The row with version v1 and width 768 shows that a
        // stated version takes precedence.
        std::int64_t width;
        std::int32_t rate;
        const char* headerVersion;
        std::int32_t headerRate;
        bool fits;
    };
    // The five rows after the first each change one value of it, so a wrong result points at one
    // rule. The later rows leave the version empty: 768 then counts as v2 and 256 as v1. A width
    // of 512 gives no version, so it fits a header without one but not a v2 header.
    const Case cases[] = {
        {"same version and rate", true, 1, "v2", 768, 40000, "v2", 40000, true},
        {"unread checkpoint", false, 1, "v2", 768, 40000, "v2", 40000, false},
        {"no pitch guidance", true, 0, "v2", 768, 40000, "v2", 40000, false},
        {"other rate", true, 1, "v2", 768, 48000, "v2", 40000, false},
        {"version compared byte for byte", true, 1, "V2", 768, 40000, "v2", 40000, false},
        {"version wins over width", true, 1, "v1", 768, 40000, "v2", 40000, false},
        {"width 768 reads as v2", true, 1, "", 768, 40000, "v2", 40000, true},
        {"width 256 reads as v1", true, 1, "", 256, 40000, "v1", 40000, true},
        {"width 256 is no v2", true, 1, "", 256, 40000, "v2", 40000, false},
        {"other width: rates only", true, 1, "", 512, 32000, "", 32000, true},
        {"other width against a version", true, 1, "", 512, 32000, "v2", 32000, false},
    };
    for (const Case& c : cases)
    {
        talmira::CheckpointInfo info;
        info.ok = c.ok;
        info.f0 = c.f0;
        info.version = c.version;
        info.embeddingWidth = c.width;
        info.sampleRate = c.rate;
        talmira::SkeletonHeader header;
        header.version = c.headerVersion;
        header.sampleRate = c.headerRate;
        EXPECT_EQ(header.fits(info), c.fits) << c.what;
    }
}

// The table above fills its structs by hand. This one shows that the values read from real files
// also satisfy the rule.
TEST(SkeletonFit, RealFixturesFitEachOther)
{
    EXPECT_TRUE(talmira::readSkeletonHeader(kSkeleton).fits(talmira::pth::inspectCheckpoint(kCheckpoint)));
}
} // namespace
