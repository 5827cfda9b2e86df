/*
 * Exercises a model wrapper over ONNX Runtime, the generated test models, the on-disk cache of
 * optimized models, and helpers for folders and text. The helpers in the unnamed namespace supply
 * a shared Ort::Env, scoped environment variables, a scratch folder and the input maps. A typical
 * test builds an OrtModel for a device number and cache folder, fills a NamedInputs map with the
 * add functions, and calls run, which moves the tensors out and returns the first output as
 * floats. Cache tests additionally control file sizes, write times and names, because those decide
 * which cached file is found and which is deleted. Environment variables belong to the whole
 * process, so tests that change them keep the change inside a scope.
 */
#include "engine/OrtModel.h"
#include "platform/Files.h"

#include "platform/CpuFeatures.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace talmira;

namespace
{
std::string modelPath(const std::string& name)
{
    return std::string(TALMIRA_TEST_MODELS_DIR) + "/" + name;
}

// One environment serves the whole test program. initOrtApi runs on each call, so it has run
// before Env is first constructed. The local static is built once even when several threads get
// here together, as in ConcurrentLoadsOfOneModelLeaveOneFile.
Ort::Env& testEnv()
{
    detail::initOrtApi();
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ortmodel-test");
    return env;
}

Ort::MemoryInfo cpuMemory()
{
    return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvVar
{
  public:
    // Keeps the name pointer itself, not a copy, so the name must outlive the object; the callers
    // pass string literals.
    EnvVar(const char* name, std::optional<std::string> value) : name(name)
    {
        // The old value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name))
            previous = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar()
    {
        // An empty previous means the variable did not exist, which is different from existing
        // with an empty value, so it is removed again rather than set to "".
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

  private:
    const char* name;
    std::optional<std::string> previous;
};

// A fresh folder on the build's disk (sparse files need a real file system), removed afterwards.
class TempFolder
{
  public:
    // Must run inside a test body, since current_test_info is null outside one. The path depends
    // on just the test and the process, so at most one may be alive per test: a second would empty
    // the first one's folder. Loops declare it inside the body, so that each round starts with an
    // empty folder.
    TempFolder()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized tests carry slashes in their names, which would otherwise turn into nested
        // folders.
        for (char& c : name)
            if (c == '/')
                c = '_';
        // The process id keeps test programs running side by side out of each other's folders.
        path = fs::path(TALMIRA_BINARY_DIR) / "test-tmp" /
               ("ortmodel-" + name + "-" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left, as leftovers would
        // upset the file counts.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        // The overload taking an error code is used so that a failed removal cannot throw out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Lists one level, folders included. The iteration order of a directory is unspecified, so the
    // names are sorted to make comparisons with expected lists stable.
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& e : fs::directory_iterator(path))
            result.push_back(e.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }
    fs::path path;
};

// The stream closes on return, so a setWriteTime afterwards has the last word on the file's time.
// Binary mode and the string's own length let any bytes through, zeros included.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets access and modification time alike. The ASSERT needs a void function, and on failure it
// leaves only this helper: the test is marked failed but the caller goes on.
void setWriteTime(const std::string& path, time_t seconds, long nanoseconds = 0)
{
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Neighbouring values differ by 0.001, far more than the 1e-5 tolerance used later, so an output
// shifted by one sample is noticed.
std::vector<float> ramp(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.001f * static_cast<float>(i) - 0.5f;
    return v;
}

// Runs the add_one model on x and returns y.
std::vector<float> runAddOne(const OrtModel& model, std::vector<float> x)
{
    NamedInputs inputs;
    const auto memory = cpuMemory();
    addFloatInput(model, inputs, memory, "x", x, {1, static_cast<int64_t>(x.size())});
    std::vector<int64_t> shape;
    return model.run(inputs, shape);
}

// Feeds a synthesizer the six standard inputs over g frames of phone rows.
struct SynthInputs
{
    // rnd holds 192 channels one after another, so channel c of frame j is at c * g + j. With g =
    // 3, channel 191 starts at 573.
    std::vector<float> phone, pitchf, rnd;
    std::vector<int64_t> lengths, pitch, ds;
    int64_t g = 0, dim = 0;

    // Braces and parentheses mean different things here: lengths{frames} is one element holding
    // the frame count, while pitch(frames, 1) is that many ones. pitchf and rnd start as zeros.
    // rows must hold frames * width values to match the shape given in run.
    SynthInputs(std::vector<float> rows, int64_t frames, int64_t width)
        : phone(std::move(rows)), pitchf(frames), rnd(192 * frames), lengths{frames}, pitch(frames, 1), ds{0},
          g(frames), dim(width)
    {
    }

    // Builds a new map per call because OrtModel::run moves the tensors out, so one const feed can
    // go through several models in turn.
    std::vector<float> run(const OrtModel& model, std::vector<int64_t>& shape) const
    {
        NamedInputs inputs;
        const auto memory = cpuMemory();
        addFloatInput(model, inputs, memory, "phone", phone, {1, g, dim});
        addInt64Input(model, inputs, memory, "phone_lengths", lengths, {1});
        addInt64Input(model, inputs, memory, "pitch", pitch, {1, g});
        addFloatInput(model, inputs, memory, "pitchf", pitchf, {1, g});
        addInt64Input(model, inputs, memory, "ds", ds, {1});
        addFloatInput(model, inputs, memory, "rnd", rnd, {1, 192, g});
        return model.run(inputs, shape);
    }
};

// Content features of frames x 768 expanded to 10 ms rows (row j = frame j / 2), as the engine feeds them.
std::vector<float> expandRows(const std::vector<float>& features, int64_t frames)
{
    std::vector<float> rows;
    // Integer division picks the source frame. For j = 5 that is frame 2, copied from values 1536
    // up to 2304.
    for (int64_t j = 0; j < 2 * frames; ++j)
        rows.insert(rows.end(), features.begin() + (j / 2) * 768, features.begin() + (j / 2 + 1) * 768);
    return rows;
}

// Feeds the model's first input, whatever its name, with a three-dimensional shape, so it suits
// encoders that take {1, 1, samples}. The frame count comes back in shape.
std::vector<float> runContent(const OrtModel& model, const std::vector<float>& audio,
                              std::vector<int64_t>& shape)
{
    NamedInputs inputs;
    const auto memory = cpuMemory();
    addFloatInput(model, inputs, memory, model.inputNames[0], audio,
                  {1, 1, static_cast<int64_t>(audio.size())});
    return model.run(inputs, shape);
}
} // namespace

// ---- interface and running -------------------------------------------------------------------

TEST(OrtModel, ReportsNamesShapesAndSymbolicDimensions)
{
    struct Case
    {
        const char* file;
        std::vector<std::string> inputs;
        // One shape per input, with -1 for a dimension the model leaves open.
        std::vector<std::vector<int64_t>> shapes;
        // Names for the first input's dimensions only, one per dimension. A fixed dimension has an
        // empty name: {1, 1, -1} goes with "", "", "samples".
        std::vector<std::string> firstDimNames;
        std::string firstOutput;
    };
    const Case cases[] = {
        {"content_768_3d.onnx", {"source"}, {{1, 1, -1}}, {"", "", "samples"}, "features"},
        {"content_768_2d_mask.onnx",
         {"input_values", "attention_mask"},
         {{1, -1}, {1, -1}},
         {"", "samples"},
         "last_hidden_state"},
        {"content_256_1d.onnx", {"audio"}, {{-1}}, {"samples"}, "features"},
        {"rmvpe_mel.onnx", {"mel"}, {{1, 128, -1}}, {"", "", "n_frames"}, "salience"},
        {"passthrough_b300.onnx",
         {"phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"},
         {{1, 300, 768}, {1}, {1, 300}, {1, 300}, {1}, {1, 192, 300}},
         {"", "", ""},
         "audio"},
        {"probe.onnx",
         {"phone", "phone_lengths", "pitch", "pitchf", "ds", "rnd"},
         {{1, -1, -1}, {1}, {1, -1}, {1, -1}, {1}, {1, 192, -1}},
         {"", "frames", "phone_dim"},
         "audio"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        // Device 2 means the CPU without a cache file, as ProviderChoiceAndCacheUse checks, so
        // what is reported comes from the model file itself.
        OrtModel model(testEnv(), modelPath(c.file), 1, 2, "");
        EXPECT_EQ(model.provider, "CPU");
        EXPECT_EQ(model.inputNames, c.inputs);
        EXPECT_EQ(model.inputShapes, c.shapes);
        ASSERT_EQ(model.inputDimNames.size(), c.inputs.size());
        EXPECT_EQ(model.inputDimNames[0], c.firstDimNames);
        ASSERT_FALSE(model.outputNames.empty());
        EXPECT_EQ(model.outputNames[0], c.firstOutput);
        EXPECT_TRUE(model.hasInput(c.inputs.back()));
        // Input names are matched by case: two of these models have "phone", and "Phone" must
        // still not be found.
        EXPECT_FALSE(model.hasInput("Phone"));
    }
}

// Fixes the ownership rule that callers depend on: after a successful run the map keeps its keys
// but the tensors are gone, so they must be added again before another run.
TEST(OrtModel, RunReturnsTheFirstOutputAndEmptiesTheMap)
{
    OrtModel model(testEnv(), modelPath("add_one.onnx"), 1, 2, "");
    // With two outputs declared, the comparison below settles that y, the first, is the one
    // returned.
    ASSERT_EQ(model.outputNames, (std::vector<std::string>{"y", "z"}));
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> x = {1.5f, -2.0f, 0.0f};
    addFloatInput(model, inputs, memory, "x", x, {1, 3});
    std::vector<int64_t> shape;
    EXPECT_EQ(model.run(inputs, shape), (std::vector<float>{2.5f, -1.0f, 1.0f}));
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 3}));
    ASSERT_EQ(inputs.count("x"), 1u);
    EXPECT_FALSE(inputs.at("x")); // moved out
}

// The check for absent inputs has to come before any tensor is moved. Otherwise a caller could not
// add what was lacking and run again with the same map, as this test does.
TEST(OrtModel, MissingInputIsNamedWithAllInputsAndNothingIsTaken)
{
    OrtModel model(testEnv(), modelPath("content_768_2d_mask.onnx"), 1, 2, "");
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> audio(640, 0.25f);
    addFloatInput(model, inputs, memory, "input_values", audio, {1, 640});
    std::vector<int64_t> shape;
    try
    {
        model.run(inputs, shape);
        FAIL() << "expected a missing-input error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(),
                     "missing input tensor: attention_mask (model inputs: input_values, attention_mask)");
    }
    EXPECT_TRUE(inputs.at("input_values")); // still the caller's
    const std::vector<int64_t> mask(640, 1);
    addInt64Input(model, inputs, memory, "attention_mask", mask, {1, 640});
    const std::vector<float> out = model.run(inputs, shape);
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 2, 768}));
    // 640 samples make two frames of 320. A frame carries its samples in the first 320 of its 768
    // values, so out[0] is the first sample and out[320] is already filler.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[320], 0.0f);
}

// Callers may offer inputs a model does not have, which is what lets SynthInputs::run and the
// content tests serve models with different interfaces.
TEST(OrtModel, AddInputSkipsUnknownNamesAndKeepsTheFirstTensor)
{
    OrtModel model(testEnv(), modelPath("add_one.onnx"), 1, 2, "");
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> first = {1.0f}, second = {10.0f};
    const std::vector<int64_t> ints = {3};
    addFloatInput(model, inputs, memory, "not_an_input", first, {1, 1});
    addInt64Input(model, inputs, memory, "also_not", ints, {1});
    EXPECT_TRUE(inputs.empty());
    addFloatInput(model, inputs, memory, "x", first, {1, 1});
    addFloatInput(model, inputs, memory, "x", second, {1, 1});
    std::vector<int64_t> shape;
    // The first tensor gives 1 + 1 = 2; had the second replaced it, the result would be 11.
    EXPECT_EQ(model.run(inputs, shape), (std::vector<float>{2.0f}));
}

// Element type 10 is half precision in ONNX, two bytes per value. Reading such a buffer as
// four-byte floats would run past its end, so run has to refuse it by type.
TEST(OrtModel, NonFloatOutputIsAnErrorNotAnOverread)
{
    OrtModel model(testEnv(), modelPath("fp16_output.onnx"), 1, 2, "");
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> x(7, 1.0f);
    addFloatInput(model, inputs, memory, "x", x, {7});
    std::vector<int64_t> shape;
    try
    {
        model.run(inputs, shape);
        FAIL() << "expected an element-type error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "output y is not float32 (element type 10)");
    }
}

TEST(OrtModel, RunHonoursTheCallersRunOptions)
{
    OrtModel model(testEnv(), modelPath("add_one.onnx"), 1, 2, "");
    Ort::RunOptions options;
    // With the terminate flag set beforehand, a run that receives these options stops with an
    // error. If run dropped the pointer, the model would simply return 2 and nothing would throw.
    options.SetTerminate();
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> x = {1.0f};
    addFloatInput(model, inputs, memory, "x", x, {1, 1});
    std::vector<int64_t> shape;
    EXPECT_THROW(model.run(inputs, shape, &options), Ort::Exception);
}

TEST(OrtModel, SharedModelRunsOnSeveralThreads)
{
    const OrtModel model(testEnv(), modelPath("add_one.onnx"), 1, 2, "");
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop variable has moved on by the time a thread
    // reads it. Each thread uses its own input map and shares only the const model and results.
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { results[t] = runAddOne(model, std::vector<float>(1000, float(t))); });
    for (auto& th : threads)
        th.join();
    // A different constant per thread exposes mixed-up buffers: thread 3 must get a thousand
    // values of exactly 4.
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], std::vector<float>(1000, float(t) + 1.0f));
}

TEST(OrtModel, AMissingModelFileThrows)
{
    EXPECT_THROW(OrtModel(testEnv(), modelPath("no_such_model.onnx"), 1, 0, ""), Ort::Exception);
}

// ---- the generated models the engine tests rely on ---------------------------------------------

TEST(TestModels, ContentEncoderAndSynthesizerPassTheAudioThrough)
{
    const OrtModel content(testEnv(), modelPath("content_768_3d.onnx"), 1, 2, "");
    const std::vector<float> audio = ramp(16000 + 100); // 50 content frames; the 100 extra samples drop
    std::vector<int64_t> shape;
    const std::vector<float> features = runContent(content, audio, shape);
    ASSERT_EQ(shape, (std::vector<int64_t>{1, 50, 768}));
    // 50 frames of 20 ms become 100 rows of 10 ms. Both rows of a pair hold the same 320 samples,
    // and the synthesizer takes the first half for the even row and the second half for the odd
    // one.
    const SynthInputs feed(expandRows(features, 50), 100, 768);

    struct Case
    {
        const char* file;
        int native;
    };
    for (const Case c : {Case{"passthrough.onnx", 16000}, Case{"passthrough_dyn.onnx", 16000},
                         Case{"passthrough40k.onnx", 40000}, Case{"passthrough48k.onnx", 48000}})
    {
        SCOPED_TRACE(c.file);
        const OrtModel synth(testEnv(), modelPath(c.file), 1, 2, "");
        const std::vector<float> out = feed.run(synth, shape);
        // Output samples in a 10 ms frame: 160, 400 or 480. A hundred frames therefore make one
        // second at the model's own rate.
        const int perFrame = c.native / 100;
        ASSERT_EQ(shape, (std::vector<int64_t>{1, 1, 100 * perFrame}));
        // The final output sample is left out of the comparison.
        for (size_t k = 0; k + 1 < out.size(); ++k)
        {
            // Output sample k sits at input position k x 16000 / native, linearly interpolated.
            const double pos = double(k) * 16000.0 / c.native;
            // At 40000 Hz, k = 3 gives pos 1.2 and i = 1, so the expected value lies a fifth of
            // the way from audio[1] to audio[2].
            const size_t i = size_t(pos);
            // The bound is 16000 rather than audio.size(), because the encoder dropped the last
            // 100 samples and the synthesizer never received them. It takes effect at 48000 Hz for
            // k = 47998, where pos is about 15999.33.
            const double next = i + 1 < 16000 ? audio[i + 1] : audio[i]; // the model holds its last sample
            const double expected = audio[i] + (pos - double(i)) * (next - audio[i]);
            ASSERT_NEAR(out[k], expected, 1e-5) << "sample " << k;
        }
    }
}

TEST(TestModels, FixedLengthSynthesizerZeroesItsPadding)
{
    const OrtModel synth(testEnv(), modelPath("passthrough_b300.onnx"), 1, 2, "");
    std::vector<float> rows(300 * 768, 0.0f);
    // Ten rows carry audio and the other 290 stay zero. Row j keeps its 160 samples in the half of
    // the frame it stands for: row 3 starts at 3 * 768 = 2304, and from offset 160 on it holds the
    // values 480 to 639.
    for (int j = 0; j < 10; ++j)
        for (int s = 0; s < 160; ++s)
            rows[j * 768 + (j % 2) * 160 + s] = float(j * 160 + s);
    std::vector<int64_t> shape;
    const std::vector<float> out = SynthInputs(rows, 300, 768).run(synth, shape);
    ASSERT_EQ(shape, (std::vector<int64_t>{1, 1, 48000}));
    // Whole numbers this small are exact in a float, so equality is the right test: ten rows of
    // 160 must come out as 0 to 1599 in order.
    for (int k = 0; k < 1600; ++k)
        ASSERT_EQ(out[k], float(k));
    for (size_t k = 1600; k < out.size(); ++k)
        ASSERT_EQ(out[k], 0.0f);
}

// The engine tests can read back what a synthesizer was given, so the position of each value
// inside a frame is a contract that this test pins down.
TEST(TestModels, ProbeWritesWhatItWasFed)
{
    const OrtModel synth(testEnv(), modelPath("probe_dyn.onnx"), 1, 2, "");
    std::vector<float> rows(3 * 4);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = float(i);
    SynthInputs feed(rows, 3, 4);
    feed.pitchf = {0.0f, 220.0f, 440.0f};
    feed.pitch = {1, 60, 120};
    // Differs from the three frames actually fed, so the length input (slot 2) cannot be confused
    // with the 3 expected in slot 7.
    feed.lengths = {2};
    feed.ds = {5};
    for (int j = 0; j < 3; ++j)
    {
        // The first and last channels are filled, which shows that rnd is laid out channel by
        // channel and not frame by frame.
        feed.rnd[j] = 0.5f + j;            // channel 0
        feed.rnd[191 * 3 + j] = -1.0f - j; // channel 191
    }
    std::vector<int64_t> shape;
    const std::vector<float> out = feed.run(synth, shape);
    ASSERT_EQ(shape, (std::vector<int64_t>{1, 1, 480}));
    for (int j = 0; j < 3; ++j)
    {
        SCOPED_TRACE(j);
        const float* f = &out[j * 160];
        const float rowSum = rows[j * 4] + rows[j * 4 + 1] + rows[j * 4 + 2] + rows[j * 4 + 3];
        const std::vector<float> slots(f, f + 11);
        // For j = 1 the slots are 220, 60, 2, 5, 1.5, -2, 22, 3, 1, 2, 4, where 22 is 4 + 5 + 6 +
        // 7. Slot 9 is a tag that tells the models apart: 2 for probe_dyn.onnx, 1 for probe.onnx.
        // OptimizedModelFromAnotherMachineIsMadeAfresh relies on it.
        EXPECT_EQ(slots, (std::vector<float>{feed.pitchf[j], float(feed.pitch[j]), 2.0f, 5.0f, 0.5f + j,
                                             -1.0f - j, rowSum, 3.0f, float(j), 2.0f, rows[j * 4]}));
        // 160 samples less the 11 slots leave 149, which must be silent.
        EXPECT_EQ(std::vector<float>(f + 11, f + 160), std::vector<float>(149, 0.0f));
    }
}

TEST(TestModels, PitchModelsHaveTheExpectedOutputs)
{
    const OrtModel mel(testEnv(), modelPath("rmvpe_mel.onnx"), 1, 2, "");
    // Flat columns (silence) spread evenly; a column with one loud band concentrates on one bin.
    std::vector<float> columns(128 * 2, std::log(1e-5f));
    // Values run band by band with two columns each, so this is band 40 of the second column; the
    // first column stays flat.
    columns[40 * 2 + 1] = 5.0f;
    NamedInputs inputs;
    const auto memory = cpuMemory();
    addFloatInput(mel, inputs, memory, "mel", columns, {1, 128, 2});
    std::vector<int64_t> shape;
    const std::vector<float> salience = mel.run(inputs, shape);
    ASSERT_EQ(shape, (std::vector<int64_t>{1, 2, 360}));
    // Spread evenly over 360 bins, each would hold about 0.003, well under the limit. The second
    // frame's bins begin at index 360.
    EXPECT_LT(*std::max_element(salience.begin(), salience.begin() + 360), 0.03f);
    EXPECT_GT(*std::max_element(salience.begin() + 360, salience.end()), 0.99f);

    const OrtModel audio(testEnv(), modelPath("rmvpe_audio.onnx"), 1, 2, "");
    // 1680 samples are ten and a half hops of 160, and ten values are expected, so the half hop at
    // the end adds none.
    const std::vector<float> samples(1600 + 80, 0.1f);
    // The map still has the emptied "mel" entry from the run before. This model has to be
    // unaffected by an entry it does not use.
    addFloatInput(audio, inputs, memory, "waveform", samples, {1, 1680});
    EXPECT_EQ(audio.run(inputs, shape),
              (std::vector<float>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
}

// ---- providers ---------------------------------------------------------------------------------

TEST(OrtModel, ProviderChoiceAndCacheUse)
{
    struct Case
    {
        int device;
        // Sets TALMIRA_SIMULATE_DIRECTML to "1" for the round, which lets the DirectML choice be
        // tested on a machine without it.
        bool simulateDirectMl;
        const char* provider;
        // Files expected in a cache folder that started empty: one for device 0, none for the
        // others, even though they are given the folder too.
        size_t cacheFiles;
    };
    const Case cases[] = {
        {1, false, "CPU", 0}, // no DirectML here: the CPU, and never through the cache
        {1, true, "DirectML", 0},
        {0, true, "CPU", 1},
        {2, false, "CPU", 0},
    };
    for (const Case& c : cases)
    {
        // Encodes the case as a number in failure messages: 11 is device 1 with the simulation on,
        // 20 is device 2 without it.
        SCOPED_TRACE(c.device * 10 + c.simulateDirectMl);
        TempFolder cache;
        EnvVar simulate("TALMIRA_SIMULATE_DIRECTML",
                        c.simulateDirectMl ? std::optional<std::string>("1") : std::nullopt);
        const OrtModel model(testEnv(), modelPath("add_one.onnx"), 1, c.device, cache.path.string());
        EXPECT_EQ(model.provider, c.provider);
        EXPECT_EQ(cache.names().size(), c.cacheFiles);
        EXPECT_EQ(runAddOne(model, {1.0f}), (std::vector<float>{2.0f}));
    }
}

TEST(OrtModel, DirectMlOptionsFailHereAsAnOrtError)
{
    // Cleared explicitly, because a value inherited from the shell could make the first call
    // succeed.
    EnvVar simulate("TALMIRA_SIMULATE_DIRECTML", std::nullopt);
    EXPECT_THROW(makeSessionOptions(1, {}, true), Ort::Exception);
    EXPECT_NO_THROW(makeSessionOptions(1, {{"n_frames", 4}}, false));
}

TEST(OrtModel, FreeDimensionOverrideFixesTheNamedDimension)
{
    EnvVar simulate("TALMIRA_SIMULATE_DIRECTML", "1");
    // rmvpe_mel.onnx reports {1, 128, -1} when loaded plainly; naming n_frames in the override
    // turns the open dimension into 1120.
    const OrtModel fixed(testEnv(), modelPath("rmvpe_mel.onnx"), 1, 1, "", {{"n_frames", 1120}});
    EXPECT_EQ(fixed.provider, "DirectML");
    EXPECT_EQ(fixed.inputShapes[0], (std::vector<int64_t>{1, 128, 1120}));
    NamedInputs inputs;
    const auto memory = cpuMemory();
    const std::vector<float> columns(128 * 1120, 0.0f);
    addFloatInput(fixed, inputs, memory, "mel", columns, {1, 128, 1120});
    std::vector<int64_t> shape;
    fixed.run(inputs, shape);
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 1120, 360}));
    const std::vector<float> shorter(128 * 100, 0.0f);
    addFloatInput(fixed, inputs, memory, "mel", shorter, {1, 128, 100});
    // 100 frames no longer fit the fixed 1120. A missing input would surface as
    // std::runtime_error, so expecting Ort::Exception asks for the refusal to come from the
    // runtime.
    EXPECT_THROW(fixed.run(inputs, shape), Ort::Exception);
}

// ---- optimized-model cache ---------------------------------------------------------------------

TEST(OrtModelCache, FirstLoadWritesOneFileAndTheSecondLoadReadsIt)
{
    TempFolder dir;
    const std::string cache = dir.file("cache");
    fs::create_directory(cache);
    const std::string model = dir.file("content_768_3d.onnx");
    // Works on a copy, since the model file is overwritten further down and the other tests share
    // the one in the models folder.
    fs::copy_file(modelPath("content_768_3d.onnx"), model);
    // A known time that can be restored later. The nanoseconds are a multiple of 100, the step in
    // which the cache name counts time.
    setWriteTime(model, 1700000000, 123456700);
    const std::string name = cacheFileName(model);
    ASSERT_TRUE(std::regex_match(name, std::regex("content_768_3d-[0-9a-f]{16}-[0-9a-f]{8}\\.onnx"))) << name;

    {
        // The session is closed before the folder is examined.
        const OrtModel first(testEnv(), model, 1, 0, cache);
        EXPECT_EQ(first.provider, "CPU");
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(cache))
        files.push_back(e.path().filename().string());
    ASSERT_EQ(files, std::vector<std::string>{name}); // exactly one file and no temporary

    // The model becomes garbage of the same size and time, so its cache name stays; only the cached
    // copy can still produce a working session.
    const auto size = fs::file_size(model);
    writeFile(model, std::string(size, 'x'));
    setWriteTime(model, 1700000000, 123456700);
    ASSERT_EQ(cacheFileName(model), name);
    // Guards the rest of the test: if the garbage could be loaded directly, a working second
    // session would prove nothing about the cache.
    EXPECT_THROW(OrtModel(testEnv(), model, 1, 2, ""), Ort::Exception);

    const OrtModel second(testEnv(), model, 1, 0, cache);
    const std::vector<float> audio = ramp(640);
    std::vector<int64_t> shape;
    const std::vector<float> features = runContent(second, audio, shape);
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 2, 768}));
    // Slot 5 of the second frame is sample 320 + 5 = 325, so the session made from the cached copy
    // still computes the real model.
    EXPECT_EQ(features[768 + 5], audio[320 + 5]);
}

TEST(OrtModelCache, GarbageCacheFileIsReplacedAndTheLoadSucceeds)
{
    TempFolder cache;
    const std::string model = modelPath("add_one.onnx");
    const std::string cacheFile = cache.file(cacheFileName(model));
    // The garbage has exactly the name the loader looks for, so the load must meet it, fail on it
    // and fall back to the model.
    writeFile(cacheFile, "not an onnx model");
    const OrtModel loaded(testEnv(), model, 1, 0, cache.path.string());
    EXPECT_EQ(runAddOne(loaded, {4.0f}), (std::vector<float>{5.0f}));
    EXPECT_EQ(cache.names().size(), 1u);
    const std::string rebuilt = readFile(cacheFile);
    EXPECT_NE(rebuilt, "not an onnx model");
    const OrtModel reloaded(testEnv(), model, 1, 0, cache.path.string());
    EXPECT_EQ(runAddOne(reloaded, {4.0f}), (std::vector<float>{5.0f}));
    // Unchanged bytes after another load show that the rebuilt file settles and does not differ
    // from one load to the next.
    EXPECT_EQ(readFile(cacheFile), rebuilt);
}

TEST(OrtModelCache, ConcurrentLoadsOfOneModelLeaveOneFile)
{
    TempFolder cache;
    std::vector<std::unique_ptr<OrtModel>> models(4);
    std::vector<std::thread> threads;
    // Each thread fills its own element of a vector that no longer grows; the cache folder is what
    // they compete for. A load that threw would end the whole program, as an exception must not
    // leave a thread.
    for (auto& m : models)
        threads.emplace_back(
            [&m, &cache] {
                m = std::make_unique<OrtModel>(testEnv(), modelPath("probe.onnx"), 1, 0, cache.path.string());
            });
    for (auto& t : threads)
        t.join();
    for (const auto& m : models)
        EXPECT_EQ(m->provider, "CPU");
    // Comparing the full listing also catches a temporary file left by a thread that lost the
    // race.
    EXPECT_EQ(cache.names(), std::vector<std::string>{cacheFileName(modelPath("probe.onnx"))});
}

TEST(OrtModelCache, TempNamesDifferPerThreadAndTheMoveNeverReplaces)
{
    const std::string here = detail::cacheTempPath("/c/m-0.onnx");
    std::string there;
    std::thread([&] { there = detail::cacheTempPath("/c/m-0.onnx"); }).join();
    EXPECT_NE(here, there);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the temporary name extends the final path, which keeps both in one folder.
    EXPECT_EQ(here.rfind("/c/m-0.onnx.tmp" + std::to_string(::getpid()), 0), 0u) << here;

    TempFolder dir;
    writeFile(dir.file("a"), "new");
    writeFile(dir.file("b"), "existing");
    // A refused move must leave both files as they were, so that the caller can still delete its
    // own temporary.
    EXPECT_FALSE(moveWithoutReplacing(dir.file("a"), dir.file("b")));
    EXPECT_EQ(readFile(dir.file("b")), "existing");
    EXPECT_TRUE(fs::exists(dir.file("a")));
    EXPECT_TRUE(moveWithoutReplacing(dir.file("a"), dir.file("c")));
    EXPECT_EQ(readFile(dir.file("c")), "new");
    EXPECT_FALSE(fs::exists(dir.file("a")));
}

TEST(OrtModelCache, NameFollowsTheHashAndTheStemRules)
{
    // A pinned result. Any change to the hash renames the cache entries, and files already in
    // users' caches would no longer be found. The arguments are the path, the size and the time.
    EXPECT_EQ(detail::cacheNameHash("abc", 0, 0), 0x0000f2f96175580eull);
    struct Case
    {
        const char* path;
        const char* stem;
    };
    // Both kinds of slash and the colon count on any platform. Just the last extension goes, so
    // voice.v2.onnx gives voice.v2, while a name whose only dot comes first stays whole. A stream
    // suffix after a colon is dropped, and so is a drive prefix before one.
    const Case cases[] = {
        {"abc", "abc"},
        {"/models/voice.onnx", "voice"},
        {"C:\\models\\voice.v2.onnx", "voice.v2"},
        {"dir/.onnx", ".onnx"},
        {"dir/..", ".."},
        {".", "."},
        {"dir/noext", "noext"},
        {"C:\\m\\voice.onnx:stream", "voice"},
        {"C:voice.onnx", "voice"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::modelStem(c.path), c.stem) << c.path;
}

TEST(OrtModelCache, NameChangesWithTheFileTimeAndIsEmptyWithoutAFile)
{
    TempFolder dir;
    const std::string model = dir.file("m.onnx");
    writeFile(model, "12345");
    setWriteTime(model, 1600000000);
    const std::string before = cacheFileName(model);
    setWriteTime(model, 1600000000, 100); // one Windows file-time tick later
    const std::string after = cacheFileName(model);
    EXPECT_NE(before, after);
    EXPECT_EQ(before.substr(0, 2), "m-");
    // An empty name is the signal that no cache entry can be named, as neither size nor time can
    // be read.
    EXPECT_EQ(cacheFileName(dir.file("absent.onnx")), "");
}

TEST(OrtModelCache, NameSaysTheProcessorFeaturesAndTheRuntime)
{
    TempFolder dir;
    const std::string model = dir.file("m.onnx");
    writeFile(model, "12345");
    setWriteTime(model, 1600000000);
    // Fixed texts instead of this machine's own, so the outcome is the same wherever the test
    // runs.
    const std::string features = "x86-64 sse4.1 sse4.2 avx f16c fma avx2";
    const std::string runtime = "1.30.0 ORT Build Info: git-commit-id=f2c39fe2f";
    const std::string here = detail::cacheFileNameFor(model, features, runtime);
    // Sixteen hex digits and the terminating zero.
    char modelDigits[17];
    // The time is hashed as Windows file time, which counts 100 ns steps from 1601. 1600000000 +
    // 11644473600 seconds, times ten million, gives 132444736000000000. The 5 is the file's size.
    std::snprintf(modelDigits, sizeof modelDigits, "%016llx",
                  static_cast<unsigned long long>(
                      detail::cacheNameHash(model, 5, (1600000000ull + 11644473600ull) * 10000000ull)));
    const std::string modelPart = std::string("m-") + modelDigits + "-";
    ASSERT_EQ(here.rfind(modelPart, 0), 0u) << here;
    EXPECT_TRUE(std::regex_match(here, std::regex("m-[0-9a-f]{16}-[0-9a-f]{8}\\.onnx"))) << here;
    EXPECT_EQ(detail::cacheFileNameFor(model, features, runtime), here);

    struct Case
    {
        const char* what;
        std::string features, runtime;
    };
    // Each case changes one thing, apart from the last, which moves the leading 1 of the version
    // into the features text: where one text ends and the other begins must count as well.
    const Case elsewhere[] = {
        {"a processor with AVX-512", features + " avx512f avx512bw avx512vl", runtime},
        {"a processor without AVX2", "x86-64 sse4.1 sse4.2 avx f16c fma", runtime},
        {"another runtime version", features, "1.31.0 ORT Build Info: git-commit-id=f2c39fe2f"},
        {"another build of the same version", features, "1.30.0 ORT Build Info: git-commit-id=0123abcde"},
        {"the same bytes split differently", features + " 1",
         ".30.0 ORT Build Info: git-commit-id=f2c39fe2f"},
    };
    for (const Case& c : elsewhere)
    {
        const std::string there = detail::cacheFileNameFor(model, c.features, c.runtime);
        EXPECT_NE(there, here) << c.what;
        // The sixteen digits describe the model file and stay the same; the difference has to show
        // in the eight digits after them.
        EXPECT_EQ(there.rfind(modelPart, 0), 0u) << c.what << ": " << there;
    }

    // Ties the public function to the one tested above: it supplies this machine's features and
    // runtime.
    EXPECT_EQ(cacheFileName(model),
              detail::cacheFileNameFor(model, cpuFeatureText(), detail::ortRuntimeText()));
    EXPECT_EQ(detail::ortRuntimeText().rfind(Ort::GetVersionString() + " ", 0), 0u)
        << detail::ortRuntimeText();
    EXPECT_EQ(detail::cacheFileNameFor(dir.file("absent.onnx"), features, runtime), "");
}

TEST(OrtModelCache, ProcessorFeaturesAreTheUsableExtensions)
{
    const std::string text = cpuFeatureText();
    // The text goes into the cache file name, so a result that varied between calls would make the
    // cache miss its own files.
    EXPECT_EQ(cpuFeatureText(), text);
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    ASSERT_EQ(text.rfind("x86-64", 0), 0u) << text;
    // The compiler's own reading of the processor and its enabled register states is the reference.
    const struct
    {
        const char* name;
        bool usable;
    } cases[] = {
        {"sse4.1", __builtin_cpu_supports("sse4.1") != 0},
        {"sse4.2", __builtin_cpu_supports("sse4.2") != 0},
        {"avx", __builtin_cpu_supports("avx") != 0},
        {"f16c", __builtin_cpu_supports("f16c") != 0},
        {"fma", __builtin_cpu_supports("fma") != 0},
        {"avx2", __builtin_cpu_supports("avx2") != 0},
        {"avxvnni", __builtin_cpu_supports("avxvnni") != 0},
        {"avx512f", __builtin_cpu_supports("avx512f") != 0},
        {"avx512dq", __builtin_cpu_supports("avx512dq") != 0},
        {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
        {"avx512vl", __builtin_cpu_supports("avx512vl") != 0},
        {"avx512vnni", __builtin_cpu_supports("avx512vnni") != 0},
        {"avx512bf16", __builtin_cpu_supports("avx512bf16") != 0},
        {"avx512fp16", __builtin_cpu_supports("avx512fp16") != 0},
        {"amx-bf16", __builtin_cpu_supports("amx-bf16") != 0},
        {"amx-tile", __builtin_cpu_supports("amx-tile") != 0},
        {"amx-int8", __builtin_cpu_supports("amx-int8") != 0},
    };
    // Whole words are compared, because a plain text search would find "avx" inside "avx2" or
    // "avx512f".
    std::set<std::string> listed;
    // Skips the six characters of "x86-64", which was checked above.
    std::istringstream words(text.substr(6));
    for (std::string w; words >> w;)
        listed.insert(w);
    // Checks both directions: a usable extension must be listed, and a listed one must be usable.
    for (const auto& c : cases)
        EXPECT_EQ(listed.count(c.name) == 1, c.usable) << c.name << " in \"" << text << "\"";
#endif
}

TEST(OrtModelCache, OptimizedModelFromAnotherMachineIsMadeAfresh)
{
    // A home folder carried over: its cache holds, under the names the other machine gave them, an
    // optimized file that runs here but is not this model (another tag), so only a fresh one is right.
    const std::string model = modelPath("probe.onnx");
    struct Case
    {
        const char* what;
        std::string features, runtime;
    };
    const Case cases[] = {
        {"another processor", cpuFeatureText() + " amx-imaginary", detail::ortRuntimeText()},
        {"another runtime", cpuFeatureText(), "0.1.0 " + detail::ortRuntimeText()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempFolder cache;
        const std::string foreign = cache.file(detail::cacheFileNameFor(model, c.features, c.runtime));
        // Because this file loads without error, a mistaken use of it would not fail by itself and
        // shows only in the tag.
        fs::copy_file(modelPath("probe_dyn.onnx"), foreign);
        setWriteTime(foreign, 1000000);
        const std::string foreignBytes = readFile(foreign);

        const OrtModel loaded(testEnv(), model, 1, 0, cache.path.string());
        std::vector<int64_t> shape;
        const std::vector<float> out = SynthInputs(std::vector<float>(4, 0.0f), 1, 4).run(loaded, shape);
        ASSERT_EQ(out.size(), 160u);
        EXPECT_EQ(out[9], 1.0f); // probe.onnx's own tag, not the foreign file's 2
        const std::string own = cacheFileName(model);
        // Which of the two names sorts first depends on their hash digits, so the expected list is
        // sorted as well.
        std::vector<std::string> expected{fs::path(foreign).filename().string(), own};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cache.names(), expected);
        EXPECT_EQ(readFile(foreign), foreignBytes); // neither read nor replaced

        // It counts towards the limits like any other file and, being the oldest, goes first.
        pruneOrtCache(cache.path.string(), 1, kOrtCacheMaxBytes);
        EXPECT_EQ(cache.names(), std::vector<std::string>{own});
    }
}

TEST(OrtModelCache, PruningKeepsTheNewestWithinTheLimits)
{
    constexpr uint64_t GiB = 1ull << 30;
    struct Case
    {
        const char* what;
        std::vector<uint64_t> sizes; // oldest first
        size_t deleted;              // the oldest this many go
    };
    // The limits are eight files and 3 GiB, both inclusive. Three files of 2 GiB total 6; dropping
    // one leaves 4, still too much, so two go. In the last case, removing the one-byte file brings
    // the total to exactly 3 GiB, which may stay.
    const Case cases[] = {
        {"nine files, 1 GiB in all", std::vector<uint64_t>(9, GiB / 9), 1},
        {"three files of 2 GiB", {2 * GiB, 2 * GiB, 2 * GiB}, 2},
        {"eight files, 3 GiB exactly", {GiB, GiB, GiB, 0, 0, 0, 0, 0}, 0},
        {"one byte over 3 GiB", {1, GiB, GiB, GiB}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizes.size(); ++i)
        {
            // Names run against age (and a temporary-looking name counts too) so only the times decide.
            names.push_back(i == 0 ? "z.onnx.tmp42" : "f" + std::to_string(9 - i) + ".onnx");
            const std::string path = dir.file(names.back());
            writeFile(path, "");
            fs::resize_file(path, c.sizes[i]); // sparse
            // Set after the resize, which would otherwise stamp the file with the current time.
            // Files are a minute apart, and index 0 is the oldest.
            setWriteTime(path, 1000000 + time_t(i) * 60);
        }
        // A folder must be neither counted nor deleted, so it appears in each expected listing.
        fs::create_directory(dir.file("subfolder"));
        pruneOrtCache(dir.path.string(), kOrtCacheMaxFiles, kOrtCacheMaxBytes);
        std::vector<std::string> expected(names.begin() + c.deleted, names.end());
        expected.push_back("subfolder");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.names(), expected);
    }
    // A cache folder that does not exist is nothing to prune, not an error.
    EXPECT_NO_THROW(pruneOrtCache("/nonexistent/ortcache", 8, 1));
}

TEST(OrtModelCache, UnreadableSizeDoesNotWrapTheTotal)
{
    // An unreadable size counts as the largest value; added to a one-byte file it must not wrap
    // round to a total that looks within the limit.
    std::vector<detail::CacheFileEntry> entries = {
        {"new", 1, 500},
        {"unreadable", ~uint64_t{0}, INT64_MIN},
    };
    // In 64 bits the largest value plus one is 0, which would pass as an empty cache. Handled
    // properly, the total is over the limit, the unreadable file goes, and the remaining single
    // byte fits.
    EXPECT_EQ(detail::oldestToPrune(entries, 8, kOrtCacheMaxBytes), 1u);
    // The function reorders the vector oldest first, so its result counts entries from the front.
    // INT64_MIN puts the unreadable file there.
    EXPECT_EQ(entries[0].path, "unreadable");
}

// ---- folders and text --------------------------------------------------------------------------

TEST(OrtModelCache, FolderComesFromAppDataElseTheXdgConfigFolder)
{
    struct Case
    {
        std::optional<std::string> appData, xdg, home;
        std::string expected;
    };
    // The home must exist to hold the configuration folder; a HOME that does not is no home.
    TempFolder dir;
    const std::string home = dir.path.string();
    // APPDATA wins when set, and a trailing slash is not doubled. An empty variable counts as
    // unset, and a relative XDG path is ignored in favour of the home folder. With nothing usable
    // the answer is an empty string.
    const Case cases[] = {
        {"/data/app", "/xdg", home, "/data/app/KESTA"},
        {"/data/app/", std::nullopt, std::nullopt, "/data/app/KESTA"},
        {"", "/xdg", home, "/xdg/KESTA"},
        {std::nullopt, "", home, home + "/.config/KESTA"},
        {std::nullopt, "relative/xdg", home, home + "/.config/KESTA"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, std::nullopt, home + "/gone/home", ""},
    };
    for (const Case& c : cases)
    {
        // All three are controlled together, since any one left from the real environment could
        // decide the result. They are restored at the end of each round.
        EnvVar a("APPDATA", c.appData), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(appDataFolder(), c.expected);
    }
    {
        // Unlike appDataFolder above, ortCacheFolder creates folders, so this also checks that it
        // does not bring a missing home into being.
        EnvVar a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", home + "/gone/home");
        EXPECT_EQ(ortCacheFolder(), "");
        EXPECT_FALSE(fs::exists(home + "/gone")) << "a missing home is not made";
    }

    {
        EnvVar a("APPDATA", dir.path.string());
        const std::string folder = ortCacheFolder();
        // Neither KESTA nor ortcache existed before, so both levels were made by the call.
        EXPECT_EQ(folder, dir.path.string() + "/KESTA/ortcache");
        EXPECT_TRUE(fs::is_directory(folder));
    }
    writeFile(dir.file("plainfile"), "");
    {
        EnvVar a("APPDATA", dir.file("plainfile")); // a file where the folder would go
        EXPECT_EQ(ortCacheFolder(), "");
    }
    {
        EnvVar a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
        EXPECT_EQ(ortCacheFolder(), "");
    }
}

TEST(OrtModel, ToWideDecodesUtf8)
{
    struct Case
    {
        std::string in;
        std::wstring out;
    };
    // Each invalid or incomplete sequence becomes U+FFFD while valid text around it survives. The
    // literal with \xff is split in two because the b after it would otherwise be read as another
    // hex digit.
    const Case cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"\xe2\x82\xac", L"\u20ac"},
        {"\xf0\x9f\x8e\xa4", L"\U0001F3A4"},
        {"a\xff"
         "b",
         L"a\uFFFDb"},
        {"\xc3", L"\uFFFD"},
        {"\xc0\xaf", L"\uFFFD\uFFFD"}, // overlong
    };
    for (const Case& c : cases)
        EXPECT_EQ(toWide(c.in), c.out) << c.in;
}
