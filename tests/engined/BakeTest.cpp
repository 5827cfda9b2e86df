// BAKE through the real engine program, and the baked model run in ONNX Runtime against torch's output.
#include "EngineChild.h"
#include "tests/TempDir.h"

#include "engine/OrtApi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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

// Drives the engine program as a child process with tab-separated BAKE lines, then checks its
// replies and the files on disk. One test bakes the fixture checkpoint, loads the result in ONNX
// Runtime and compares its output with stored torch values. The other sends five failing requests
// to a single child, which must answer each with an error reply. A request batch is followed by
// end of input, so the child can finish and its replies can be collected in order.
const std::string kFixtures = std::string(TALMIRA_FIXTURES_DIR) + "/skeletons/";
const std::string kCheckpoint = kFixtures + "tiny_v2_40k.pth";
const std::string kSkeleton = kFixtures + "tiny_v2_40k.ktsk";

using testsupport::TempDir;

std::vector<float> readFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
    // Integer division keeps whole floats, so a file of 10 bytes gives 2 values and the copy below
    // stays inside both buffers. A file that cannot be opened gives an empty vector.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::string bakeLine(const std::string& id, const std::string& checkpoint, const std::string& skeleton,
                     const std::string& output)
{
    // Fields are joined without escaping, so a tab or newline inside a path would change the shape
    // of the request.
    return "BAKE\t" + id + "\t" + checkpoint + "\t" + skeleton + "\t" + output + "\n";
}

// One engine program, a list of BAKE lines, then end of input: the replies in order.
std::vector<std::string> runBakes(const std::string& lines)
{
    EngineChild engine;
    // The greeting has to be taken off first, or it would become the first entry of the replies.
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send(lines);
    engine.closeInput();
    std::vector<std::string> replies = engine.readAll();
    EXPECT_EQ(engine.waitExit(), 0);
    return replies;
}

// The baked model computes what the torch module computed on the same input.
void expectRunsLikeTorch(const std::string& modelPath)
{
    // The Ort objects below call through the API set up here, so this comes before the environment
    // is constructed.
    detail::initOrtApi();
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bake-test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, modelPath.c_str(), options);

    std::vector<float> phone = readFloats(kFixtures + "tiny_input.f32");
    const std::vector<float> expected = readFloats(kFixtures + "tiny_output.f32");
    // The file is a flat run of floats with 768 per frame, so 7680 floats would be 10 frames.
    const std::int64_t frames = static_cast<std::int64_t>(phone.size() / 768);
    const std::int64_t shape[] = {1, frames, 768};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor uses the memory of phone without copying it, so phone has to stay alive and
    // unresized until Run returns.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, phone.data(), phone.size(), shape, 3);
    const char* inputNames[] = {"phone"};
    const char* outputNames[] = {"audio"};
    std::vector<Ort::Value> outputs =
        session.Run(Ort::RunOptions{nullptr}, inputNames, &input, 1, outputNames, 1);

    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(info.GetShape(), (std::vector<std::int64_t>{1, 4, frames}));
    // A fatal check, because the loop below indexes the output by the expected size.
    ASSERT_EQ(info.GetElementCount(), expected.size());
    const float* audio = outputs[0].GetTensorData<float>();
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(audio[i], expected[i], 1e-5f) << i;
}

TEST(BakeRequest, BakesARunnableModel)
{
    TempDir dir;
    const std::string out = dir.file("tiny.onnx");
    EXPECT_EQ(runBakes(bakeLine("1", kCheckpoint, kSkeleton, out)),
              std::vector<std::string>{"D\t1\tok\t-\t0"});
    // Stops here when there is no file, since opening the session on a missing model would throw.
    ASSERT_TRUE(fs::exists(out));
    expectRunsLikeTorch(out);
}

// A header that names another generation, with the fixture's records and model behind it.
std::string writeOtherSkeleton(const TempDir& dir)
{
    std::ifstream in(kSkeleton, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string from = R"("version": "v2")";
    // Both strings have the same length, so the bytes behind the header keep their offsets. If the
    // fixture no longer contains the text, find returns npos and replace throws.
    bytes.replace(bytes.find(from), from.size(), R"("version": "v1")");
    const std::string path = dir.file("v1.ktsk");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(BakeRequest, FailuresAreErrorRepliesAndWriteNoModel)
{
    TempDir dir;
    const std::string out = dir.file("out.onnx");
    const std::string missing = dir.file("missing\rfile.pth");
    const std::string existing = dir.file("existing.onnx");
    std::ofstream(existing) << "keep";
    // Requests a to d share one output path that must stay absent; e names a file that already
    // exists. Apart from the field that causes its failure, each line uses the working fixtures,
    // so a reply points to one cause.
    const std::string lines =
        bakeLine("a", kCheckpoint, writeOtherSkeleton(dir), out) + bakeLine("b", missing, kSkeleton, out) +
        bakeLine("c", kSkeleton, kSkeleton, out) + bakeLine("d", kCheckpoint, dir.file("none.ktsk"), out) +
        bakeLine("e", kCheckpoint, kSkeleton, existing);
    const std::vector<std::string> replies = runBakes(lines);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], "E\ta\tskeleton does not fit this model");
    // The carriage return inside the path would end the reply line: it is sent as a space.
    EXPECT_EQ(replies[1], "E\tb\tcannot read checkpoint: cannot open: " + dir.file("missing file.pth"));
    EXPECT_EQ(replies[2], "E\tc\tcannot read checkpoint: not a zip (no end-of-central-directory)");
    EXPECT_EQ(replies[3], "E\td\tcannot open: " + dir.file("none.ktsk"));
    EXPECT_EQ(replies[4], "E\te\tcannot write: " + existing);
    EXPECT_FALSE(fs::exists(out));
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}
} // namespace
} // namespace talmira::test
