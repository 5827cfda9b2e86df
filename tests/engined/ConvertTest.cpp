// CONVERT through the engine program with the generated test models, and the pipeline cache in process.
#include "EngineChild.h"

#include "engine/Pipeline.h"
#include "engined/EngineState.h"
#include "engined/Jobs.h"
#include "engined/Wav.h"
#include "requests/Fields.h"
#include "requests/Requests.h"
#include "tests/ScopedEnv.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talmira::test
{
namespace
{
// Runs CONVERT jobs on a synthetic voiced take, some through the engine program and some by
// calling runConvert in this process. The child tests cover the replies, progress, cancelling,
// failures and idle trimming, as seen from outside. The in-process tests capture standard output
// and look into EngineState, whose cached pipelines and use counters carry over from one job to
// the next. The fixture gives each test a folder for its input, its outputs and the model cache,
// and it must put the environment back before deleting that folder.
const std::string kModels = TALMIRA_TEST_MODELS_DIR;

std::string model(const std::string& name)
{
    return kModels + "/" + name;
}

// A voiced take: a 150 Hz tone with a few harmonics and a slow swell, between short silences.
std::vector<float> voicedTake(double rate, double seconds)
{
    std::vector<float> audio(static_cast<size_t>(rate * seconds));
    // At 16000 Hz the silence is 3200 samples at each end, so a 2-second take of 32000 samples has
    // tone from 3200 to 28799. The loop adds lead to i instead of subtracting it from the size,
    // which would wrap around for a take shorter than the silence.
    const size_t lead = static_cast<size_t>(rate * 0.2);
    for (size_t i = lead; i + lead < audio.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // The swell moves between 0.2 and 1.0. The four harmonics add up to at most about 2.08, so
        // after the factor of 0.2 the samples stay below 0.42 and cannot clip.
        const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.7 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h)
            v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        audio[i] = static_cast<float>(0.2 * swell * v);
    }
    return audio;
}

// Holds the values of one job, with defaults that convert successfully, so a test changes just the
// member it is about. The first three members have no default and are filled by position in the
// fixture's request(), so their order matters.
struct Request
{
    std::string id;
    std::string input;
    std::string output;
    std::string content = model("content_768_3d.onnx");
    std::string synth = model("passthrough.onnx");
    // A dash stands for an absent path; optionalPath translates it when the fields are built.
    std::string pitch = "-";
    std::string bank = "-";
    std::string device = "0";
    std::string window = "10";
    std::string threads = "1";
    // When false, the last field is left off and the engine receives the shorter form of the
    // request.
    bool variantField = true;

    std::vector<std::string> fields() const
    {
        ConvertRequest r;
        r.id = id;
        r.input = input;
        r.output = output;
        r.contentModel = content;
        r.voiceModel = synth;
        r.pitchModel = optionalPath(pitch);
        r.indexBank = optionalPath(bank);
        r.protect = 0.5f;
        r.device = detail::parseIntField(device);
        r.zeroNoise = true;
        r.windowSeconds = detail::parseDoubleField(window);
        r.crossfadeSeconds = 1.0;
        r.threads = detail::parseIntField(threads);
        std::vector<std::string> f = r.fields();
        if (!variantField)
            f.pop_back();
        return f;
    }
    std::string line() const
    {
        std::string text;
        for (const std::string& field : fields())
            text += (text.empty() ? "" : "\t") + field;
        // A tab goes in front of a field once text has content, so the first field must not be
        // empty or its separator would be lost.
        return text + "\n";
    }
};

class Converting : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "talmira-convert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // The optimized-model cache goes below the test's own folder.
        appData.emplace("APPDATA", pattern.c_str());
        input = path("take.wav");
        ASSERT_TRUE(writeWavFloat(input, voicedTake(16000.0, 2.0), 16000.0));
    }
    void TearDown() override
    {
        // Put APPDATA back, or a later test's engine child inherits this removed folder before its own.
        appData.reset();
        fs::remove_all(dir);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    Request request(const std::string& id) const { return {id, input, path(id + ".wav")}; }

    std::vector<std::string> childEnv() const { return {"APPDATA=" + dir.string()}; }

    // Files in the folder other than the input and the optimized-model cache.
    std::vector<std::string> outputs() const
    {
        // Subfolders are skipped, which is how the model cache stays out of the list. Directory
        // order is unspecified, so a test that expects more than one name would have to sort
        // first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
        {
            const std::string name = entry.path().filename().string();
            if (name != "take.wav" && entry.is_regular_file())
                names.push_back(name);
        }
        return names;
    }

    fs::path dir;
    // Optional so that TearDown can restore the variable at a chosen moment, ahead of removing the
    // folder.
    std::optional<talmira::test::ScopedEnv> appData;
    std::string input;
};

// How many progress lines arrive before a cancel takes effect depends on timing, so tests that
// compare exact replies drop them first.
std::vector<std::string> withoutProgress(const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
    {
        if (line.rfind("P\t", 0) != 0)
            kept.push_back(line);
    }
    return kept;
}

TEST_F(Converting, OutputMatchesTheInProcessPipelineWithProgress)
{
    for (const bool variantField : {true, false})
    {
        EngineChild engine(childEnv());
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        Request r = request(variantField ? "eighteen" : "seventeen");
        r.variantField = variantField;
        engine.send(r.line());
        std::vector<int> percents;
        std::optional<std::string> line;
        // The number starts after "P", a tab, the id and another tab, which is 3 characters plus
        // the id: offset 11 for "eighteen". The first line of another kind ends the loop and stays
        // in line for the checks below.
        while ((line = engine.readLine()) && line->rfind("P\t" + r.id + "\t", 0) == 0)
            percents.push_back(std::stoi(line->substr(3 + r.id.size())));
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, "D\t" + r.id + "\t16000.000000\tCPU\t1");
        ASSERT_FALSE(percents.empty());
        // Equal neighbours pass, so a percentage may be repeated but must not go back.
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);
        engine.closeInput();
        EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
        EXPECT_EQ(engine.waitExit(), 0);

        std::vector<float> converted;
        double rate = 0.0;
        ASSERT_TRUE(readWavMono(r.output, converted, rate));
        EXPECT_EQ(rate, 16000.0);

        detail::initOrtApi();
        // These options have to match what Request::fields sends. A change on one side alone would
        // make the sample comparison fail.
        PipelineOptions options;
        options.zeroNoise = true;
        options.windowSeconds = 10.0;
        options.crossfadeSeconds = 1.0;
        options.threads = 1;
        options.indexRate = 0.0f;
        options.protect = 0.5f;
        Pipeline pipeline(r.content, r.synth, "", "", options);
        std::vector<float> samples;
        // The samples are read back from the same WAV file the child was given, so both sides
        // start from identical input.
        ASSERT_TRUE(readWavMono(input, samples, rate));
        const ProcessResult expected = pipeline.process(samples, rate, {});
        ASSERT_EQ(converted.size(), expected.audio.size());
        float worst = 0.0f;
        for (size_t i = 0; i < converted.size(); ++i)
            worst = std::max(worst, std::abs(converted[i] - expected.audio[i]));
        // There is no tolerance: with noise zeroed and one thread on both sides, the largest
        // difference must be exactly 0.
        EXPECT_EQ(worst, 0.0f);
    }
}

// A slow conversion in small windows, so progress arrives while most of the work is still ahead.
Request slowRequest(const Request& base)
{
    Request r = base;
    r.content = model("slow_content.onnx");
    // The default window of 10 seconds is longer than the 8-second takes used with this request.
    r.window = "0.5";
    return r;
}

TEST_F(Converting, CancelOfTheRunningConversionWritesNothing)
{
    ASSERT_TRUE(writeWavFloat(input, voicedTake(16000.0, 8.0), 16000.0));
    EngineChild engine(childEnv());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    const Request r = slowRequest(request("slow"));
    engine.send(r.line());
    // A progress line proves the job has started. Sending CANCEL without waiting for it could
    // reach the job while it is still queued, which is a different case.
    const auto first = engine.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->rfind("P\tslow\t", 0), 0u) << *first;
    engine.send("CANCEL\tslow\n");
    std::vector<std::string> lines;
    // Collects up to the final reply, which begins with D or E. A timeout or the end of the output
    // also ends the loop, and the comparison below then fails.
    while (auto line = engine.readLine(std::chrono::seconds(120)))
    {
        lines.push_back(*line);
        if (line->rfind("D\t", 0) == 0 || line->rfind("E\t", 0) == 0)
            break;
    }
    EXPECT_EQ(withoutProgress(lines), std::vector<std::string>{"D\tslow\tcancelled\t-\t0"});
    // A second CANCEL gives nothing more.
    engine.send("CANCEL\tslow\nHELLO\n");
    // HELLO works as a marker: it was sent after the second CANCEL, so reading its READY next
    // shows that no reply came in between.
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
    EXPECT_EQ(engine.waitExit(), 0);
    EXPECT_EQ(outputs(), std::vector<std::string>{});
}

TEST_F(Converting, EndOfInputCancelsTheRunningAndTheQueuedConversions)
{
    ASSERT_TRUE(writeWavFloat(input, voicedTake(16000.0, 8.0), 16000.0));
    EngineChild engine(childEnv());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send(slowRequest(request("a")).line());
    const auto first = engine.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->rfind("P\ta\t", 0), 0u) << *first;
    // These go out once a is known to be running, so they wait behind it when the input closes.
    // Each must still get its own cancelled reply, in the order sent.
    engine.send(request("b").line() + request("c").line());
    engine.closeInput();
    EXPECT_EQ(withoutProgress(engine.readAll(std::chrono::seconds(120))),
              (std::vector<std::string>{"D\ta\tcancelled\t-\t0", "D\tb\tcancelled\t-\t0",
                                        "D\tc\tcancelled\t-\t0"}));
    EXPECT_EQ(engine.waitExit(), 0);
    EXPECT_EQ(outputs(), std::vector<std::string>{});
}

TEST_F(Converting, FailuresAreErrorRepliesWithTheirReason)
{
    std::ofstream(path("rate0.wav"), std::ios::binary)
        << std::string(
               "RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data\x08\0\0\0", 44)
        << std::string(8, '\0');
    struct Case
    {
        Request request;
        std::string message; // the reply's message starts with this
    };
    Request missingInput = request("missing");
    missingInput.input = path("none.wav");
    Request rateZero = request("rate0");
    rateZero.input = path("rate0.wav");
    Request badModel = request("model");
    badModel.synth = path("none.onnx");
    Request badOutput = request("output");
    badOutput.output = path("no/folder/out.wav");
    const Case cases[] = {
        {missingInput, "could not read " + missingInput.input},
        {rateZero, "could not read " + rateZero.input + ": the file has a sample rate of 0"},
        {badModel, ""},
        {badOutput, "could not write " + badOutput.output},
    };
    EngineChild engine(childEnv());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    for (const Case& c : cases)
    {
        engine.send(c.request.line());
        std::optional<std::string> line = engine.readLine(std::chrono::seconds(60));
        while (line && line->rfind("P\t", 0) == 0)
            line = engine.readLine(std::chrono::seconds(60));
        ASSERT_TRUE(line.has_value()) << c.request.id;
        const std::string head = "E\t" + c.request.id + "\t";
        ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
        EXPECT_EQ(line->substr(head.size(), c.message.size()), c.message) << *line;
        EXPECT_GT(line->size(), head.size()) << "a reason is given";
    }
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0);
    EXPECT_EQ(outputs(), std::vector<std::string>{"rate0.wav"});
}

// Runs a handler in this process with its replies captured from standard output.
std::vector<std::string> captureReplies(const std::function<void()>& run)
{
    // Text already buffered has to reach the real standard output first, or it would end up in the
    // capture.
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    // Keeps a second descriptor for the real output, since dup2 closes the one it replaces.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture), STDOUT_FILENO);
    run();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The redirected descriptor shares its file position with capture, so after the run the
    // position is behind the replies and has to go back to the start.
    std::rewind(capture);
    std::vector<std::string> lines;
    // fgets takes at most 4095 characters at a time, so a longer reply would come back as several
    // entries.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, capture) != nullptr)
    {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("P\t", 0) != 0)
            lines.push_back(line);
    }
    std::fclose(capture);
    return lines;
}

// Keys come in stored order, and the tests compare them in that order, older entry first.
std::vector<std::string> cacheKeys(const EngineState& state)
{
    std::vector<std::string> keys;
    for (const PipelineCacheEntry& entry : state.pipelines)
        keys.push_back(entry.key);
    return keys;
}

// Repeats by hand the key format the cache uses, so the two must change together. With no bank and
// device 0 the key is the voice path followed by "|||0". The thread count is not part of it, which
// is why the state tracks that separately.
std::string keyOf(const Request& r)
{
    return r.synth + "||" + (r.bank == "-" ? "" : r.bank) + "|" + r.device;
}

TEST_F(Converting, CacheKeepsTheTwoMostRecentVoicesAndSharesTheEncoder)
{
    detail::initOrtApi();
    EngineState state;
    Request a = request("1"), b = request("2"), c = request("4");
    b.synth = model("passthrough40k.onnx");
    c.synth = model("passthrough48k.onnx");
    Request a2 = a;
    a2.id = "3";
    // The jobs use voices A, B, A, C and get use numbers 1 to 4. The third job raises A from 1 to
    // 3, so when C needs room the lowest number is B's 2.
    for (const Request* r : {&a, &b, &a2, &c})
    {
        const auto replies = captureReplies([&] { runConvert(state, r->fields()); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].rfind("D\t" + r->id + "\t", 0), 0u) << replies[0];
    }
    // B was the least recently used; C reuses A's content encoder.
    EXPECT_EQ(cacheKeys(state), (std::vector<std::string>{keyOf(a), keyOf(c)}));
    EXPECT_EQ(state.pipelines[0].pipeline->models.content, state.pipelines[1].pipeline->models.content);
    // A's entry carries the number of the third job, which shows that job found it in the cache
    // instead of adding another.
    EXPECT_EQ(state.pipelines[0].lastUse, 3u);
    EXPECT_EQ(state.pipelines[1].lastUse, 4u);

    // Another device value is another entry.
    Request cpu = c;
    // The voice is the same as in c, but the key ends in the device and so differs. A, last used
    // by job 3, makes room while c, used by job 4, stays.
    cpu.device = "7";
    captureReplies([&] { runConvert(state, cpu.fields()); });
    EXPECT_EQ(cacheKeys(state), (std::vector<std::string>{keyOf(c), keyOf(cpu)}));

    // A change of threads drops every entry before the new pipeline is built.
    Request threads = a;
    // The key of this request equals that of a, so the key alone could not tell a pipeline built
    // for one thread from one built for two.
    threads.threads = "2";
    captureReplies([&] { runConvert(state, threads.fields()); });
    EXPECT_EQ(cacheKeys(state), std::vector<std::string>{keyOf(threads)});
    EXPECT_EQ(state.threadsKey, 2);

    // A failed job empties the cache; a bad arity leaves it alone.
    captureReplies([&] { runConvert(state, {"CONVERT", "x", "y"}); });
    EXPECT_EQ(state.pipelines.size(), 1u);
    // Voice, device and threads match the cached entry, so neither eviction nor a thread change
    // can explain the empty cache afterwards.
    Request missing = threads;
    missing.input = path("none.wav");
    const auto replies = captureReplies([&] { runConvert(state, missing.fields()); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("E\t" + missing.id + "\tcould not read " + missing.input, 0), 0u)
        << replies[0];
    EXPECT_TRUE(state.pipelines.empty());
}

// Out-of-range and non-decimal numbers reach the pipeline clamped or as 0, and the job still runs.
TEST_F(Converting, RequestNumbersAreClampedBeforeTheyReachThePipeline)
{
    detail::initOrtApi();
    EngineState state;
    // The text is edited after the fields are built, because values such as "nan" or "0x10" have
    // to arrive as raw strings. Positions count from the command word at 0, so inserting a field
    // would shift these indexes.
    std::vector<std::string> fields = request("n").fields();
    fields[8] = "99999999999"; // transpose
    fields[9] = "1e60";        // index rate
    fields[10] = "nan";        // protect
    fields[13] = "1e400";      // window seconds
    fields[14] = "-infinity";  // cross-fade seconds
    fields[15] = "0x10";       // output rate
    fields[16] = "-3";         // threads
    const auto replies = captureReplies([&] { runConvert(state, fields); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind("D\tn\t16000.000000\tCPU\t", 0), 0u) << replies[0];
    ASSERT_EQ(state.pipelines.size(), 1u);
    const PipelineOptions& o = state.pipelines[0].pipeline->options;
    // The request asked for 99999999999, which does not fit a 32-bit integer, and the limit of 120
    // is what arrives.
    EXPECT_EQ(o.transpose, 120);
    EXPECT_EQ(o.indexRate, FLT_MAX);
    EXPECT_EQ(o.protect, 0.0f);
    // 1e400 is too large for a double, and the result is capped at 86400 seconds, which is one
    // day.
    EXPECT_EQ(o.windowSeconds, 86400.0);
    EXPECT_EQ(o.crossfadeSeconds, 0.0);
    // Hexadecimal is not accepted: "0x10" counts as 0, not as 16.
    EXPECT_EQ(o.outputRate, 0.0);
    EXPECT_EQ(o.threads, 0);
    // The two flags were not edited, so they show that bad numbers leave the neighbouring fields
    // alone.
    EXPECT_TRUE(o.zeroNoise);
    EXPECT_TRUE(o.conditioning);
}

// The default quiet period, observed through the profile line rather than a clock.
TEST_F(Converting, IdleTrimRunsOverTheCachedPipelineAfterTheQuietPeriod)
{
    std::vector<std::string> env = childEnv();
    env.push_back("KESTA_PROFILE=1");
    EngineChild engine(env);
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send(request("a").line());
    std::optional<std::string> line;
    while ((line = engine.readLine()) && line->rfind("P\t", 0) == 0)
    {
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("D\ta\t", 0), 0u) << *line;
    // The input stays open while waiting, since end of input would make the engine exit before the
    // quiet period is over. The count of 1 is the pipeline that job a left in the cache.
    EXPECT_TRUE(engine.waitForStderr("prof: idle trim of 1 pipeline(s)", std::chrono::seconds(60)));
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(), 0);
}
} // namespace
} // namespace talmira::test
