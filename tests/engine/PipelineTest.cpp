// Pipeline construction: providers, variants, the accelerated pitch session, load failures and bank errors.
#include "PipelineTestSupport.h"

#include "engine/ThreadGroup.h"
#include "formats/IndexBank.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace talmira
{
namespace
{
using test::model;

// Gives each test its own app data folder, which the tests also use for the model copies and bank
// files they write.
class PipelineTest : public ::testing::Test
{
  protected:
    test::IsolatedAppData appData;
};

// One row of the constructor test. The defaults describe a plain CPU pipeline with no variants and
// no pitch model, so a row names only what differs. Designated initializers must follow the order
// of declaration, so moving a field here means reordering the rows too.
struct ConstructorCase
{
    const char* name = "";
    const char* synth = "passthrough";
    std::vector<const char*> variants = {};
    int device = 0;
    bool simulateAccelerator = false;
    const char* pitch = "";
    const char* envVar = nullptr; // set for the case, or null
    // Expected:
    const char* provider = "CPU";
    bool dynamicSynth = false;
    // Expected in ascending order, although the lists below name the 600-frame model before the
    // 300-frame one.
    std::vector<int> variantFrames = {};
    int synthFrames = 0;
    bool mel = false;
    // 0 stands for no accelerated pitch session at all.
    int accelFrames = 0;
};

TEST_F(PipelineTest, ConstructorMatrix)
{
    const std::vector<const char*> all{"passthrough_b600", "passthrough_b300", "passthrough_dyn"};
    const std::vector<const char*> fixed{"passthrough_b600", "passthrough_b300"};
    // On the CPU a dynamic variant wins and the fixed lengths are dropped; on the accelerator it
    // is the other way round, and the same list leaves 300 and 600. If device 1 is asked for but
    // can't be used, the outcome is that of the CPU. Simulation alone changes nothing while the
    // device is 0.
    const ConstructorCase cases[] = {
        {.name = "cpu"},
        {.name = "cpu dynamic variant", .synth = "passthrough_fixed", .variants = all, .dynamicSynth = true},
        {.name = "cpu fixed variants",
         .synth = "passthrough_fixed",
         .variants = fixed,
         .variantFrames = {300, 600},
         .synthFrames = 600},
        {.name = "accelerator",
         .synth = "passthrough_fixed",
         .variants = all,
         .device = 1,
         .simulateAccelerator = true,
         .provider = "DirectML",
         .variantFrames = {300, 600},
         .synthFrames = 600},
        {.name = "accelerator unusable",
         .synth = "passthrough_fixed",
         .variants = all,
         .device = 1,
         .dynamicSynth = true},
        {.name = "accelerated pitch",
         .device = 1,
         .simulateAccelerator = true,
         .pitch = "rmvpe_mel",
         .provider = "DirectML",
         .mel = true,
         .accelFrames = 1120},
        {.name = "accelerated pitch refused",
         .device = 1,
         .simulateAccelerator = true,
         .pitch = "rmvpe_mel",
         .envVar = "KESTA_NO_RMVPE_ACCEL",
         .provider = "DirectML",
         .mel = true},
        {.name = "static pitch forced",
         .device = 1,
         .pitch = "rmvpe_mel",
         .envVar = "KESTA_FORCE_RMVPE_STATIC",
         .mel = true,
         .accelFrames = 1120},
        {.name = "cpu mel pitch", .simulateAccelerator = true, .pitch = "rmvpe_mel", .mel = true},
        {.name = "audio pitch",
         .device = 1,
         .simulateAccelerator = true,
         .pitch = "rmvpe_audio",
         .provider = "DirectML"},
    };
    for (const ConstructorCase& k : cases)
    {
        SCOPED_TRACE(k.name);
        // The pipeline's choices depend on these variables while it is being constructed, so both
        // are set before it and are scoped to a single pass of the loop.
        test::ScopedEnv simulate("TALMIRA_SIMULATE_DIRECTML", k.simulateAccelerator ? "1" : nullptr);
        std::optional<test::ScopedEnv> extra;
        if (k.envVar)
            extra.emplace(k.envVar, "");
        // Paths are joined with a semicolon after each one, including the last: two variants give
        // "a;b;". No variants give an empty list.
        std::string list;
        for (const char* v : k.variants)
            list += model(v) + ";";
        PipelineOptions o;
        o.device = k.device;
        Pipeline p(model("content_768_3d"), model(k.synth), *k.pitch ? model(k.pitch) : "", "", o, list);
        EXPECT_EQ(p.providerName(), k.provider);
        EXPECT_EQ(p.models.dynamicSynth, k.dynamicSynth);
        std::vector<int> frames;
        for (const SynthVariant& v : p.models.variants)
            frames.push_back(v.frames);
        EXPECT_EQ(frames, k.variantFrames);
        EXPECT_EQ(p.models.synthFrames, k.synthFrames);
        EXPECT_EQ(p.models.rmvpeMel != nullptr, k.mel);
        EXPECT_EQ(p.models.rmvpeAccelFrames, k.accelFrames);
        // The session pointer and the frame count must agree: a session exists exactly when the
        // count is 1120.
        EXPECT_EQ(p.models.rmvpeAccel != nullptr, k.accelFrames == 1120);
        EXPECT_EQ(p.indexRows(), 0);
    }
}

TEST_F(PipelineTest, AMissingModelFailsTheConstructionAfterEveryLoadHasEnded)
{
    const std::string missing = appData.folder.file("missing.onnx");
    // Each of the first three rows breaks one model, and the last breaks all three, where several
    // loads fail but the constructor must still throw a single exception that can be caught.
    struct Case
    {
        std::string content, synth, pitch;
    } cases[] = {{missing, model("passthrough"), model("rmvpe_mel")},
                 {model("content_768_3d"), missing, model("rmvpe_mel")},
                 {model("content_768_3d"), model("passthrough"), missing},
                 {missing, missing, missing}};
    for (const Case& k : cases)
        EXPECT_THROW(Pipeline(k.content, k.synth, k.pitch, "", PipelineOptions{}), std::exception);
}

TEST_F(PipelineTest, SharedModelsAreUsedAsGiven)
{
    // Declared first and so destroyed last, which keeps the environment that the second pipeline
    // borrows alive for as long as it is in use.
    Pipeline first(model("content_768_3d"), model("passthrough"), model("rmvpe_mel"), "", PipelineOptions{});
    // The content path can stay empty because a loaded model is handed over. Only the synthesizer
    // is loaded anew, from a different file.
    Pipeline second("", model("probe"), "", "", PipelineOptions{}, "", first.caches.features,
                    first.models.content, first.models.pitch, first.models.env);
    EXPECT_EQ(second.models.content, first.models.content);
    EXPECT_EQ(second.models.pitch, first.models.pitch);
    EXPECT_EQ(second.caches.features, first.caches.features);
    EXPECT_EQ(second.models.env, first.models.env);
    // A pipeline that was given an environment must not also create one of its own.
    EXPECT_FALSE(second.models.ownedEnv);
}

// Builds a bank file in memory. The header's row count and the number of floats written are
// separate arguments, so a test can make them disagree: 2 rows of 3 with 5 floats is a file cut
// short by one value.
std::vector<unsigned char> bankBytes(uint32_t version, uint32_t dim, uint64_t rows, std::size_t floats)
{
    IndexBankHeader header;
    header.version = version;
    header.dim = dim;
    header.rows = rows;
    const auto head = encodeIndexBankHeader(header);
    std::vector<unsigned char> bytes(head.begin(), head.end());
    for (std::size_t i = 0; i < floats; ++i)
    {
        // The values repeat 0, 0.25, 0.5 up to 2, all exact in binary, so sums of their squares
        // can be worked out by hand.
        const float v = 0.25f * static_cast<float>(i % 9);
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    }
    return bytes;
}

TEST_F(PipelineTest, IndexBankFilesAreCheckedBeforeTheirRowsAreRead)
{
    struct Case
    {
        const char* name;
        std::vector<unsigned char> bytes;
        bool loads;
    };
    std::vector<unsigned char> badMagic = bankBytes(1, 3, 2, 6);
    badMagic[0] = 'X';
    std::vector<unsigned char> extra = bankBytes(1, 3, 2, 6);
    extra.insert(extra.end(), {1, 2, 3});
    // The oversized banks with dim 4097 and with 0x100001 rows do contain all the floats they
    // promise, so only the limit on the header value can get them refused. Bytes after the last
    // row are accepted.
    const Case cases[] = {
        {"good", bankBytes(1, 3, 2, 6), true},
        {"extra bytes after the rows", extra, true},
        {"dim 4097", bankBytes(1, 4097, 1, 4097), false},
        {"dim 0", bankBytes(1, 0, 1, 0), false},
        {"rows 0", bankBytes(1, 3, 0, 0), false},
        {"rows above the limit", bankBytes(1, 1, 0x100001, 0x100001), false},
        {"version 2", bankBytes(2, 3, 2, 6), false},
        {"wrong magic", badMagic, false},
        {"truncated rows", bankBytes(1, 3, 2, 5), false},
        {"short header", std::vector<unsigned char>{'K', 'T', 'I', 'B', 1, 0}, false},
        // Would ask for 16 GiB: refused from the header and the file length alone.
        {"header promising more than the file", bankBytes(1, 4096, 0x100000, 8), false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        const std::string path = appData.folder.file("test.bank");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the pipeline opens it. Truncation matters because all cases share one
        // path, and a longer earlier file would otherwise leave its tail behind.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(k.bytes.data()),
                   static_cast<std::streamsize>(k.bytes.size()));
        try
        {
            Pipeline p(model("content_768_3d"), model("passthrough"), "", path, PipelineOptions{});
            // Reaching this line means the bank was accepted, so a bad bank that loads fails here,
            // just as a good bank that is refused fails in the handler.
            EXPECT_TRUE(k.loads);
            EXPECT_EQ(p.indexRows(), 2);
            EXPECT_EQ(p.indexBank.dim, 3);
            EXPECT_EQ(p.indexBank.rows.size(), 6u);
            // Norms are sums of squares without a square root. Row 1 holds 0.75, 1 and 1.25, which
            // gives 0.5625 + 1 + 1.5625 = 3.125.
            EXPECT_FLOAT_EQ(p.indexBank.norms[1], 0.75f * 0.75f + 1.0f + 1.25f * 1.25f);
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_FALSE(k.loads);
            // Every kind of damage gives the same message; only a file that can't be opened has a
            // different one, checked after the loop.
            EXPECT_EQ(std::string(e.what()), "invalid index bank file: " + path);
        }
    }
    const std::string missing = appData.folder.file("none.bank");
    try
    {
        Pipeline p(model("content_768_3d"), model("passthrough"), "", missing, PipelineOptions{});
        FAIL() << "a missing bank loaded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "could not open index bank: " + missing);
    }
}

TEST_F(PipelineTest, IndexRateWithoutABankIsNotedOnce)
{
    PipelineOptions o;
    o.indexRate = 0.5f;
    ::testing::internal::CaptureStderr();
    {
        Pipeline p(model("content_768_3d"), model("passthrough"), "", "", o);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string note =
        "talmira: note \u2014 index rate set but no index bank loaded; blend inactive.\n";
    // The position must be known to be valid before the second search: npos + 1 wraps to 0, which
    // would search from the start again.
    const std::size_t at = err.find(note);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(note, at + 1), std::string::npos);
}

TEST_F(PipelineTest, BankHashFollowsPathShapeAndFileState)
{
    auto write = [&](const std::string& name, float scale)
    {
        IndexVectors v;
        v.dim = 4;
        v.count = 8;
        for (int i = 0; i < 32; ++i)
            v.data.push_back(scale * static_cast<float>(i));
        const std::string path = appData.folder.file(name);
        // Removing a file that doesn't exist is no error, so the first write and a later rewrite
        // can share this helper.
        std::filesystem::remove(path);
        writeIndexBank(path, v, kIndexBankRowLimit);
        return path;
    };
    // Builds a whole pipeline for the hash alone. The value is copied out before the temporary
    // pipeline is destroyed at the end of the statement.
    auto hashOf = [&](const std::string& path)
    {
        return Pipeline(model("content_768_3d"), model("passthrough"), "", path, PipelineOptions{})
            .indexBank.hash;
    };
    const std::string a = write("a.bank", 1.0f);
    const uint64_t first = hashOf(a);
    EXPECT_EQ(hashOf(a), first);
    EXPECT_NE(hashOf(write("b.bank", 1.0f)), first) << "the same bank at another path";
    write("a.bank", 2.0f);
    // The rewritten bank has the same path, shape and size as before, which leaves its time as the
    // visible difference. Moving it 3 s ahead makes that certain even where two quick writes would
    // get the same timestamp.
    std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + std::chrono::seconds(3));
    EXPECT_NE(hashOf(a), first) << "a rewritten bank kept its retrievals";
}

TEST_F(PipelineTest, CancelOnAnIdlePipelineIsClearedByTheNextRun)
{
    Pipeline p(model("content_768_3d"), model("passthrough"), "", "", PipelineOptions{});
    // With nothing running, cancel() just leaves its flag set. process() has to clear it on entry,
    // or the next conversion would end as cancelled without doing any work. It follows that a
    // cancel() sent too early is lost.
    p.cancel();
    EXPECT_TRUE(p.run.cancelled.load());
    const ProcessResult r = p.process(test::voiceLike(2.0, 16000.0), 16000.0, {});
    EXPECT_FALSE(r.cancelled);
    EXPECT_GT(r.windowCount, 0);
    EXPECT_FALSE(p.run.cancelled.load());
}

TEST_F(PipelineTest, ArenaTrimLeavesEveryPipelineWorking)
{
    IndexVectors v;
    v.dim = 768;
    v.count = 8;
    // 8 rows of 768 equal values; the dimension matches the 768-wide content models of the two
    // rows that convert.
    v.data.assign(8 * 768, 0.01f);
    const std::string bank = appData.folder.file("trim.bank");
    writeIndexBank(bank, v, kIndexBankRowLimit);
    // A dynamic-length variant that is no standard export: its trim run fails and is skipped.
    const std::string otherDyn = appData.folder.file("other_dyn.onnx");
    // The copy puts a model with other inputs under a file name ending in _dyn, and the pipeline
    // is expected below to take it as its dynamic variant.
    std::filesystem::copy_file(model("synth_othernames"), otherDyn);
    struct Case
    {
        std::string content, variants, pitch;
        bool converts;
    } cases[] = {
        {model("content_768_3d"), model("passthrough_dyn"), model("rmvpe_mel"), true},
        {model("content_768_2d_mask"), "", model("rmvpe_audio"), true},
        {model("content_256_1d"), otherDyn, "", false},
    };
    const std::vector<float> x = test::voiceLike(1.5, 16000.0);
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.content + " " + k.variants);
        PipelineOptions o;
        o.indexRate = 0.5f;
        Pipeline p(k.content, model("passthrough"), k.pitch, bank, o, k.variants);
        EXPECT_EQ(p.models.dynamicSynth, !k.variants.empty());
        // Such a pipeline can't convert, so all that is asked of it is that trimming doesn't
        // throw.
        if (!k.converts)
        {
            EXPECT_NO_THROW(p.shrinkArenas());
            continue;
        }
        // The same take is converted before and after the trim, and the samples must match
        // exactly: trimming may release memory but must not alter a result.
        const ProcessResult before = p.process(x, 16000.0, {});
        EXPECT_NO_THROW(p.shrinkArenas());
        const ProcessResult after = p.process(x, 16000.0, {});
        EXPECT_EQ(after.audio, before.audio);
    }
}

TEST(PipelineThreads, AThreadThatCannotStartIsThrownOnlyAfterTheRunningOnesEnd)
{
    std::atomic<int> finished{0};
    int starts = 0;
    // Stands in for thread creation. The second call throws the error that std::thread itself
    // gives when the system has no thread left, so the failure comes at a known point without
    // using up real threads.
    auto refuseSecond = [&](std::function<void()> body)
    {
        if (++starts == 2)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    auto slowBody = [&]
    {
        // Long enough that a missing join would be seen.
        volatile double sink = 0.0;
        // The volatile sink keeps the compiler from removing the loop, which would let the thread
        // finish at once and hide a missing join.
        for (int i = 0; i < 20000000; ++i)
            sink = sink + 1.0;
        finished.fetch_add(1);
    };
    try
    {
        // The group lives inside the try block, so it is destroyed while the exception unwinds,
        // before the handler runs. The counter and the body are declared outside and outlive its
        // threads.
        detail::ThreadGroup group(refuseSecond);
        group.start(slowBody);
        group.start(slowBody);
        FAIL() << "the second start did not fail";
    }
    catch (const std::system_error& e)
    {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        // Exactly 1: the first body has run to its end by now, and the second never started.
        EXPECT_EQ(finished.load(), 1);
    }
}
} // namespace
} // namespace talmira
