// The engine-program client against a fake engine that misbehaves on request and against the real
// talmira-engined; the child-process layer beneath it; the WAV writer and the thread count.
#include "plugin/EngineProcess.h"
#include "platform/Process.h"
#include "plugin/Regions.h"
#include "requests/Requests.h"

#include "../../TempDir.h"
#include "tests/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talmira
{
namespace
{
// Both directories are macros that the build must define. kBin holds the real program and the fake
// one side by side, so a test picks between them through KESTA_ENGINED alone.
const std::string kBin = TALMIRA_BIN_DIR;
const std::string kModels = TALMIRA_TEST_MODELS_DIR;

using talmira::test::ScopedEnv;

// A file that cannot be opened reads as an empty string, not as a failure, so a log that does not
// exist yet simply has no lines.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at line feeds only, so a carriage return would stay in its line. A final line feed adds
// no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// True when this process has no child left, running or unreaped.
bool noChildren()
{
    // waitpid answers 0 while a child still runs and a process id when it has just collected a
    // dead one, so both count as a child left over. The check covers the whole test process, not
    // one engine, and a zombie it finds is reaped by the check itself.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

juce::File file(const std::string& path)
{
    return juce::File(juce::String::fromUTF8(path.c_str()));
}

// The plug-in's CONVERT for a take, an output and a model pair; the rest as the caller sets it.
ConvertRequest convertRequest(const std::string& input, const std::string& output, const std::string& content,
                              const std::string& voice)
{
    // Starts from the plug-in's own defaults, so fields that no test sets still carry what the
    // plug-in would send. The thread count is fixed to keep the request independent of the
    // machine.
    ConvertRequest request = pluginConvertRequest();
    request.input = input;
    request.output = output;
    request.contentModel = content;
    request.voiceModel = voice;
    request.threads = 2;
    return request;
}

// A predicate that turns true after the given time.
EngineProcess::Predicate after(std::chrono::milliseconds delay)
{
    // The moment is fixed when after() is called, not when the predicate is first asked, so time
    // spent starting a program counts towards the delay.
    const auto at = std::chrono::steady_clock::now() + delay;
    return [at] { return std::chrono::steady_clock::now() >= at; };
}

// ---------------------------------------------------------------------------------------------
// The fake engine program (tests/fakeengine) chosen through KESTA_ENGINED.

class FakeEngine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Modes left in the caller's environment would reach the fake through inheritance and
        // change its behaviour. The guards live in a member, so the variables stay unset for the
        // whole test unless a test sets one itself.
        for (const char* name :
             {"FAKE_ENGINE_START", "FAKE_ENGINE_CONVERT", "FAKE_ENGINE_BAKE", "FAKE_ENGINE_BANK",
              "FAKE_ENGINE_DEVICE", "FAKE_ENGINE_MESSAGE", "FAKE_ENGINE_STEPS"})
            cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        // The content need not be audio: in its good modes the fake copies the input to the
        // output, and the tests compare the two files byte by byte.
        std::ofstream(dir.file("take.wav"), std::ios::binary) << "RIFF not really a wave";
        ASSERT_TRUE(noChildren());
    }

    // An empty progress or cancel function means that the caller does not care about it. The model
    // paths are made up; the fake answers without such files.
    EngineReply convert(EngineProcess& engine, const EngineProcess::Progress& progress = {},
                        const EngineProcess::Predicate& cancel = {})
    {
        ConvertRequest request =
            convertRequest(dir.file("take.wav"), dir.file("out.wav"), "/m/content.onnx", "/m/voice.onnx");
        request.indexRate = 0.75f;
        request.protect = 0.33f;
        return engine.convert(request, progress, cancel);
    }

    // Every line the fake received, with its START lines.
    std::vector<std::string> log() const { return lines(readText(dir.file("log"))); }

    long count(const std::string& prefix) const
    {
        // rfind with position 0 is a "starts with" test. A prefix such as "CANCEL\t1" would match
        // id 12 as well, which is fine here because ids begin at 1 for each EngineProcess and the
        // tests that count send very few requests.
        const auto all = log();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    // Must stay above logFile, whose initializer calls dir.file(). Destruction runs in reverse, so
    // the environment is put back before the folder object goes.
    testsupport::TempDir dir{"talmira_engineprocess"};
    ScopedEnv program{"KESTA_ENGINED", kBin + "/talmira-fake-engined"};
    ScopedEnv logFile{"FAKE_ENGINE_LOG", dir.file("log")};
    ScopedEnv lifetime{"FAKE_ENGINE_LIFETIME", "60"};
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

TEST_F(FakeEngine, RepliesAreReadWhateverShapeTheyArriveIn)
{
    // "bare" and "bare-error" are replies without further fields: the value falls back to 0 and
    // the text to empty, and an error without a message gets the general text "engine error".
    const struct
    {
        const char* mode;
        bool ok;
        double value;
        const char* text;
        const char* error;
    } cases[] = {
        {"ok", true, 40000.0, "CPU", ""},
        {"split", true, 40000.0, "CPU", ""},
        {"lf", true, 40000.0, "CPU", ""},
        {"noise", true, 40000.0, "CPU", ""},
        {"bare", true, 0.0, "", ""},
        {"error", false, 0.0, "", "the model exploded"},
        {"bare-error", false, 0.0, "", "engine error"},
        // The tail of a line too long to keep is thrown away up to its line feed, though it looks
        // like a reply.
        {"overlong", false, 0.0, "", "after the long line"},
    };
    ScopedEnv message("FAKE_ENGINE_MESSAGE", "the model exploded");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Set before the first request, because a program gets its environment when it is started.
        // That is also why each case has an EngineProcess of its own.
        ScopedEnv mode("FAKE_ENGINE_CONVERT", c.mode);
        // Without this, the copy made by an earlier case would satisfy the comparison below even
        // if this case wrote nothing.
        std::filesystem::remove(dir.file("out.wav"));
        EngineProcess engine;
        std::vector<float> progress;
        const EngineReply reply = convert(engine, [&](float f) { progress.push_back(f); });
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_FALSE(reply.died);
        EXPECT_FALSE(reply.cancelled);
        EXPECT_FALSE(reply.stopped);
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(reply.text, c.text);
        EXPECT_EQ(reply.error, c.error);
        // The text "CPU" marks the cases with a full reply. "bare" is also a success but has no
        // text, so neither progress nor an output file is expected of it.
        if (std::string(c.text) == "CPU")
        {
            EXPECT_EQ(progress, (std::vector<float>{0.0f, 0.5f, 1.0f}));
            EXPECT_EQ(readText(dir.file("out.wav")), readText(dir.file("take.wav")));
        }
    }
}

TEST_F(FakeEngine, RequestLinesCarryTheFixedFieldsAndCountingIds)
{
    {
        // The inner scope ends the engine before the log is read: its destructor sends QUIT and
        // waits for the program, so the log is complete by then.
        EngineProcess engine;
        ConvertRequest first =
            convertRequest("/t/take.wav", "/t/take_conv.part.wav", "/m/content.onnx", "/m/voice.onnx");
        // The client numbers requests itself: the CONVERT line in the log carries 1 instead of
        // this id.
        first.id = "ignored";
        first.transpose = -2;
        first.indexRate = 0.5f;
        // Rates travel with four decimals, so one third arrives as 0.3333.
        first.protect = 1.0f / 3.0f;
        first.device = 1;
        first.threads = 3;
        const EngineReply converted = engine.convert(first, {}, {});
        EXPECT_FALSE(converted.died);
        // The input does not exist, so the fake answers with an error. An error reply does not end
        // the program: the log shows a single START line for all four requests.
        EXPECT_EQ(converted.error, "could not read /t/take.wav");
        EXPECT_TRUE(engine.bake(file("/m/v.pth"), file("/m/v.ktsk"), file(dir.file("v.onnx"))).ok);
        const EngineReply banked = engine.bank(file("/m/added.index"), file(dir.file("v.kbank")));
        EXPECT_TRUE(banked.ok);
        EXPECT_EQ(banked.text, "-");
        // One counter serves every kind of request: CONVERT took 1, BAKE 2 and BANK 3, so the next
        // CONVERT gets 4.
        EXPECT_EQ(engine.requestCounter, 3);
        ConvertRequest last = convertRequest("/t/a.wav", "/t/b.wav", "/m/c.onnx", "/m/v.onnx");
        last.pitchModel = "/m/rmvpe.onnx";
        last.indexBank = "/m/v.kbank";
        last.variants = "/m/v_b300.onnx;/m/v_dyn.onnx";
        last.transpose = 12;
        last.indexRate = 1.0f;
        last.threads = 8;
        engine.convert(last, {}, {});
    }
    const std::vector<std::string> received = log();
    // START, three requests, the second CONVERT and QUIT make six. The check is fatal because the
    // lines below index into the vector.
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0].rfind("START ", 0), 0u);
    // The two "-" after the voice model stand for the empty pitch model and index bank, and the
    // last one for the empty variants; an empty field would be easy to lose. Then come transpose
    // -2, the index rate, protect and device 1. The 0, 11, 1, 0 before the 3 threads are not set
    // by this test but come with the plug-in's request.
    EXPECT_EQ(received[1],
              "CONVERT\t1\t/t/take.wav\t/t/take_conv.part.wav\t/m/content.onnx\t/m/voice.onnx\t-\t-\t-2\t"
              "0.5000\t0.3333\t1\t0\t11\t1\t0\t3\t-");
    EXPECT_EQ(received[2], "BAKE\t2\t/m/v.pth\t/m/v.ktsk\t" + dir.file("v.onnx"));
    EXPECT_EQ(received[3], "BANK\t3\t/m/added.index\t" + dir.file("v.kbank"));
    // protect and device were left alone this time, so their defaults 0.0000 and 0 show. The
    // variants stay one field, because their separator is a semicolon and not a tab.
    EXPECT_EQ(received[4],
              "CONVERT\t4\t/t/a.wav\t/t/b.wav\t/m/c.onnx\t/m/v.onnx\t/m/rmvpe.onnx\t/m/v.kbank\t12\t"
              "1.0000\t0.0000\t0\t0\t11\t1\t0\t8\t/m/v_b300.onnx;/m/v_dyn.onnx");
    EXPECT_EQ(received[5], "QUIT");
    EXPECT_TRUE(noChildren());
}

// Tabs separate the fields and a line feed ends a request, so a path containing either would shift
// the fields or split the line in two. The client therefore rejects the request as an ordinary
// error, not as a death.
TEST_F(FakeEngine, FieldsThatCannotTravelAreRefusedUnsent)
{
    EngineProcess engine;
    for (const char* name : {"a\tb.wav", "a\nb.wav", "a\rb.wav"})
    {
        const EngineReply reply = engine.convert(
            convertRequest(dir.file(name), dir.file("out.wav"), "/m/c.onnx", "/m/v.onnx"), {}, {});
        EXPECT_FALSE(reply.ok);
        EXPECT_FALSE(reply.died);
        EXPECT_EQ(reply.error, "path contains a tab/newline");
    }
    EXPECT_EQ(engine.bake(file("/m/v\n.pth"), file("/m/v.ktsk"), file("/m/v.onnx")).error,
              "path contains a tab/newline");
    // Nothing was sent, so the program was never even started.
    EXPECT_FALSE(std::filesystem::exists(dir.file("log")));
    // -1 is the process id reported while no program runs.
    EXPECT_EQ(engine.processId(), -1);
}

TEST_F(FakeEngine, AProgramThatDoesNotAnnounceItselfDoesNotStart)
{
    const struct
    {
        const char* program;
        const char* start;
    } cases[] = {
        {"talmira-fake-engined", "garbage"},
        {"talmira-fake-engined", "exit"},
        {"talmira-fake-engined", "silent"}, // waits out the whole announcement time
        {"no-such-program", "ready"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.program) + " " + c.start);
        // Hides the fixture member of the same name for one pass of the loop; the fake's path is
        // back in force afterwards.
        ScopedEnv program("KESTA_ENGINED", kBin + "/" + c.program);
        ScopedEnv start("FAKE_ENGINE_START", c.start);
        EngineProcess engine;
        const EngineReply reply = convert(engine);
        // The engine keeps the details of the failed start, while the reply carries a fixed text.
        // A failed start counts as a death, and whatever was started has been killed and collected
        // by the time convert() returns.
        EXPECT_FALSE(engine.getStartError().isEmpty());
        EXPECT_TRUE(reply.died);
        EXPECT_FALSE(reply.stopped);
        EXPECT_EQ(reply.error, "engine process would not start");
        EXPECT_EQ(engine.processId(), -1);
        EXPECT_TRUE(noChildren());
    }
}

// The error text tells two deaths apart: "crashed" when the request went out but the replies
// ended, "is gone" when the request could not be written.
TEST_F(FakeEngine, DeathsAreRepliesAndTheNextRequestStartsAfresh)
{
    const struct
    {
        const char* variable;
        const char* mode;
        const char* error;
    } cases[] = {
        {"FAKE_ENGINE_CONVERT", "abort", "engine process crashed"},
        {"FAKE_ENGINE_CONVERT", "exit", "engine process crashed"},
        // End of output while the program lives on is a death too, not an endless wait.
        {"FAKE_ENGINE_CONVERT", "close-output", "engine process crashed"},
        // The program stopped reading: the request cannot even be written, and no SIGPIPE ends us.
        {"FAKE_ENGINE_START", "deaf", "engine process is gone"},
    };
    // One engine goes through all cases, so each case also depends on the recovery from the death
    // before it.
    EngineProcess engine;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        {
            // The mode has to end with this block. The next request starts a new program, which
            // would otherwise inherit the same fault and die again.
            ScopedEnv mode(c.variable, c.mode);
            const EngineReply reply = convert(engine);
            EXPECT_TRUE(reply.died);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, c.error);
            // Killed and reaped at once.
            EXPECT_EQ(engine.processId(), -1);
            EXPECT_TRUE(noChildren());
        }
        const EngineReply next = convert(engine);
        EXPECT_TRUE(next.ok) << next.error;
        // The healthy program was started without a mode, so it would serve the next case
        // normally. Ending it makes that case start a new program that sees its own mode.
        engine.shutdown();
    }
}

TEST_F(FakeEngine, CancelIsSentOnceAndAnsweredOrWaitedOutBriefly)
{
    const struct
    {
        const char* mode;
        bool restarted; // no reply within the grace period: the program is shut down
    } cases[] = {
        {"slow", false},
        {"flood", false}, // the predicate is asked although progress lines never pause
        {"queued", true},
        {"ignore-cancel", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Ids start at 1 again in each new engine, so the counts below are only meaningful with a
        // log for this case alone.
        std::filesystem::remove(dir.file("log"));
        EngineProcess engine;
        {
            ScopedEnv mode("FAKE_ENGINE_CONVERT", c.mode);
            int asked = 0;
            // The first two answers are false, so the request is under way when the cancel comes.
            // From the third on the predicate stays true, which is how the single CANCEL in the
            // log proves that the client does not send one for each true answer.
            const EngineReply reply = convert(engine, {}, [&] { return ++asked >= 3; });
            EXPECT_TRUE(reply.cancelled);
            EXPECT_FALSE(reply.ok);
            EXPECT_FALSE(reply.died);
            EXPECT_TRUE(reply.error.isEmpty());
            EXPECT_EQ(count("CANCEL\t1"), 1);
            EXPECT_EQ(engine.processId() == -1, c.restarted);
        }
        // The next request is served, by the same program when it answered the CANCEL.
        EXPECT_TRUE(engine.bake(file("/m/v.pth"), file("/m/v.ktsk"), file(dir.file("v.onnx"))).ok);
        // A program that answered the CANCEL also serves the BAKE, leaving one START. One that did
        // not answer was shut down, so the BAKE starts a second.
        EXPECT_EQ(count("START"), c.restarted ? 2 : 1);
    }
}

TEST_F(FakeEngine, AnExitRequestEndsTheWaitAsItsOwnOutcome)
{
    {
        // While waiting for the announcement.
        ScopedEnv start("FAKE_ENGINE_START", "silent");
        // The predicate given to the constructor belongs to the engine, not to one request, and is
        // asked during the start as well. Its outcome is "stopped", apart from both death and a
        // cancel by the caller.
        EngineProcess engine(after(std::chrono::milliseconds(300)));
        const EngineReply reply = convert(engine);
        EXPECT_TRUE(reply.stopped);
        EXPECT_FALSE(reply.died);
        EXPECT_EQ(engine.processId(), -1);
    }
    {
        // While waiting for the reply: the program is asked to drop the job.
        ScopedEnv mode("FAKE_ENGINE_CONVERT", "queued");
        // The delay has to outlast the program's start: it runs from construction, and a stop
        // before the announcement would leave no request to cancel.
        EngineProcess engine(after(std::chrono::milliseconds(300)));
        const EngineReply reply = convert(engine);
        EXPECT_TRUE(reply.stopped);
        EXPECT_FALSE(reply.died);
        EXPECT_FALSE(reply.cancelled);
    }
    // The program has read everything once it has been shut down.
    EXPECT_EQ(count("CANCEL\t1"), 1);
    {
        // Already told to stop: nothing is started.
        std::filesystem::remove(dir.file("log"));
        // With the log removed, its absence afterwards shows that no program was started at all.
        EngineProcess engine([] { return true; });
        EXPECT_TRUE(convert(engine).stopped);
        EXPECT_FALSE(std::filesystem::exists(dir.file("log")));
    }
    EXPECT_TRUE(noChildren());
}

TEST_F(FakeEngine, ProgramIsFoundThroughTheEnvironmentOrBesideTheModule)
{
    {
        ScopedEnv unset("KESTA_ENGINED", std::nullopt);
        EXPECT_EQ(getEngineExecutable(), file(kBin + "/talmira-engined"));
        EXPECT_TRUE(isEngineAvailable());
    }
    {
        // A variable that is set but empty counts as unset, so the lookup falls back to the real
        // program here too.
        ScopedEnv empty("KESTA_ENGINED", "");
        EXPECT_EQ(getEngineExecutable(), file(kBin + "/talmira-engined"));
    }
    const std::string candidate = dir.file("engined");
    ScopedEnv set("KESTA_ENGINED", candidate);
    // The named path is returned whether or not anything is there; whether it can be run is a
    // separate question. The steps below go through a missing file, a directory, a file without
    // execute permission and finally an executable one, and only the last is available.
    EXPECT_EQ(getEngineExecutable(), file(candidate));
    EXPECT_FALSE(isEngineAvailable());
    // Directories normally carry execute permission, so a check of that permission alone would
    // accept this one.
    std::filesystem::create_directory(candidate);
    EXPECT_FALSE(isEngineAvailable());
    std::filesystem::remove(candidate);
    std::ofstream(candidate) << "#!/bin/sh\n";
    ::chmod(candidate.c_str(), 0644);
    EXPECT_FALSE(isEngineAvailable());
    ::chmod(candidate.c_str(), 0755);
    EXPECT_TRUE(isEngineAvailable());
}

// ---------------------------------------------------------------------------------------------
// The real engine program with the generated test models.

std::vector<float> voicedTake(double rate, double seconds)
{
    // Two sines at 150 and 300 Hz, the second an octave above the first, with a peak below 0.3.
    // Two seconds at 16000 Hz make 32000 samples.
    std::vector<float> audio(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < audio.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        audio[i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 150.0 * t) +
                                      0.1 * std::sin(2.0 * M_PI * 300.0 * t));
    }
    return audio;
}

class RealEngine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        writeTake(2.0);
        ASSERT_TRUE(noChildren());
    }

    void writeTake(double seconds)
    {
        std::vector<float> audio = voicedTake(16000.0, seconds);
        // The buffer refers to the samples in audio and does not copy them, so audio has to
        // outlive it.
        float* channels[] = {audio.data()};
        juce::AudioBuffer<float> buffer(channels, 1, static_cast<int>(audio.size()));
        ASSERT_TRUE(writeWav(file(dir.file("take.wav")), buffer, 16000.0));
    }

    EngineReply convert(EngineProcess& engine, const std::string& content,
                        const EngineProcess::Progress& progress = {},
                        const EngineProcess::Predicate& cancel = {})
    {
        // The output keeps one name for every conversion. A test that checks whether the file
        // exists must first remove the one left by an earlier conversion.
        ConvertRequest request = convertRequest(dir.file("take.wav"), dir.file("take_conv.part.wav"),
                                                kModels + "/" + content, kModels + "/passthrough.onnx");
        request.protect = 0.5f;
        return engine.convert(request, progress, cancel);
    }

    // A slow conversion in small windows, so progress comes while most of the work is still ahead.
    EngineReply slowConvert(EngineProcess& engine, const EngineProcess::Progress& progress,
                            const EngineProcess::Predicate& cancel = {})
    {
        // Calls transact() directly, so it has to draw the id itself and pass the same one in the
        // fields and beside them. It starts from a plain ConvertRequest, not from the plug-in's.
        // Both tests that use it have already run convert(), so a program is up.
        ConvertRequest request;
        request.id = engine.nextRequestId();
        request.input = dir.file("take.wav");
        request.output = dir.file("take_conv.part.wav");
        request.contentModel = kModels + "/slow_content.onnx";
        request.voiceModel = kModels + "/passthrough.onnx";
        request.protect = 0.5f;
        request.windowSeconds = 0.5;
        request.crossfadeSeconds = 1.0;
        request.threads = 1;
        return engine.transact(request.fields(), request.id, progress, cancel);
    }

    testsupport::TempDir dir{"talmira_realengine"};
    // Unset, so the lookup finds the real program in the build folder.
    ScopedEnv program{"KESTA_ENGINED", std::nullopt};
    // The engine's optimized-model cache stays in the test's folder.
    ScopedEnv appData{"APPDATA", dir.path.string()};
};

TEST_F(RealEngine, ConvertsWithProgressAndCancelsARunningConversion)
{
    EngineProcess engine;
    std::vector<float> progress;
    const EngineReply reply = convert(engine, "content_768_3d.onnx", [&](float f) { progress.push_back(f); });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, 16000.0);
    EXPECT_EQ(reply.text, "CPU");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::filesystem::exists(dir.file("take_conv.part.wav")));
    // Needed for the check after the cancel: that no output exists only means something once this
    // one is gone.
    std::filesystem::remove(dir.file("take_conv.part.wav"));

    // Four times the usual length, so that plenty of work is left when the first progress arrives.
    writeTake(8.0);
    const int pid = engine.processId();
    bool started = false;
    // The first progress value switches the predicate on, so the cancel hits a conversion that is
    // really running and not one still waiting to begin.
    const EngineReply cancelled = slowConvert(
        engine, [&](float) { started = true; }, [&] { return started; });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.died);
    EXPECT_FALSE(std::filesystem::exists(dir.file("take_conv.part.wav")));
    // Answered within the grace period, so the same program serves on.
    EXPECT_EQ(engine.processId(), pid);
    engine.shutdown();
    EXPECT_TRUE(noChildren());
}

// Kills only a real child: kill(-1) would reach every process of this user.
void killChild(int pid)
{
    // A failed assertion returns from this function, so the kill below is not reached with -1 or
    // 0.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
}

// Waits until the killed child is a zombie, without collecting it.
bool waitUntilDead(int pid)
{
    // At most 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i)
    {
        // Has to be zeroed in each round: with WNOHANG, waitid also returns 0 when nothing has
        // happened yet, and then only si_pid tells the two cases apart. WNOWAIT leaves the zombie
        // in place, so the engine still finds and collects its own child.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(RealEngine, AKilledProgramIsNoticedAndRestartedByTheNextRequest)
{
    EngineProcess engine;
    ASSERT_TRUE(convert(engine, "content_768_3d.onnx").ok);
    const int first = engine.processId();
    ASSERT_GT(first, 0);

    // Killed between requests.
    killChild(first);
    // kill() returns before the process is gone. Waiting here makes sure that the next request
    // meets a dead program and not one that is just dying.
    ASSERT_TRUE(waitUntilDead(first));
    // A death between requests costs the caller nothing: the client notices it, starts a new
    // program and the request succeeds. A death during a request, as further down, is reported
    // instead.
    const EngineReply afterKill = convert(engine, "content_768_3d.onnx");
    ASSERT_TRUE(afterKill.ok) << afterKill.error;
    EXPECT_NE(engine.processId(), first);

    // Killed during a request.
    writeTake(8.0);
    const int second = engine.processId();
    ASSERT_GT(second, 0);
    // Progress that was already in the pipe can still be delivered after the kill. The flag keeps
    // the signal to one, since the process id may no longer belong to the child later on.
    bool killed = false;
    const EngineReply during = slowConvert(engine,
                                           [&](float)
                                           {
                                               if (!killed)
                                                   killChild(second);
                                               killed = true;
                                           });
    EXPECT_TRUE(during.died);
    EXPECT_EQ(during.error, "engine process crashed");
    EXPECT_EQ(engine.processId(), -1);
    EXPECT_TRUE(noChildren());

    writeTake(2.0);
    EXPECT_TRUE(convert(engine, "content_768_3d.onnx").ok);
}

TEST_F(RealEngine, BakeAndBankFailuresAreErrorsNotDeaths)
{
    EngineProcess engine;
    const EngineReply bake =
        engine.bake(file(dir.file("missing.pth")),
                    file(std::string(TALMIRA_FIXTURES_DIR) + "/skeletons/tiny_v2_40k.ktsk"),
                    file(dir.file("voice.onnx")));
    EXPECT_FALSE(bake.ok);
    EXPECT_FALSE(bake.died);
    // Only the beginning is compared; the rest of the message is left open.
    EXPECT_TRUE(bake.error.startsWith("cannot read checkpoint: ")) << bake.error;

    const EngineReply bank = engine.bank(file(dir.file("missing.index")), file(dir.file("voice.kbank")));
    EXPECT_FALSE(bank.ok);
    EXPECT_FALSE(bank.died);
    EXPECT_FALSE(bank.error.isEmpty());

    const std::string skeletons = std::string(TALMIRA_FIXTURES_DIR) + "/skeletons/";
    const EngineReply baked = engine.bake(file(skeletons + "tiny_v2_40k.pth"),
                                          file(skeletons + "tiny_v2_40k.ktsk"), file(dir.file("voice.onnx")));
    EXPECT_TRUE(baked.ok) << baked.error;
    EXPECT_EQ(baked.text, "-");
    EXPECT_TRUE(std::filesystem::exists(dir.file("voice.onnx")));
    // Failed requests use up ids as well: two failures and one success make three.
    EXPECT_EQ(engine.requestCounter, 3);
}

// A silent step longer than the silence limit (a model load, a bake, an index-bank build; here the
// program's test switch that makes every job start with a silent pause) is no hang: the program's
// heartbeat keeps each request alive, and the same program serves them all.
TEST_F(RealEngine, ASilentStepLongerThanTheSilenceLimitIsNoHang)
{
    // These have to be in place before the first request, because the program inherits them when
    // it starts.
    ScopedEnv testJobs("TALMIRA_ENGINED_TEST", "1");
    ScopedEnv beat("TALMIRA_ENGINED_BEAT_MS", "50");
    ScopedEnv slowStart("TALMIRA_ENGINED_SLOW_START_MS", "1600");
    EngineProcess engine;
    // In milliseconds. The pause of 1600 ms is twice this limit, so without heartbeats each
    // request would run into it. A beat every 50 ms leaves room for about 16 within the limit.
    engine.silenceLimitMs = 800;
    const std::string fixtures = TALMIRA_FIXTURES_DIR;
    std::vector<float> progress;
    // The lambdas hold references to the engine and the progress list, and nothing is sent until
    // the loop calls them one after the other.
    const std::vector<std::pair<const char*, std::function<EngineReply()>>> requests{
        {"CONVERT",
         [&] { return convert(engine, "content_768_3d.onnx", [&](float f) { progress.push_back(f); }); }},
        {"BAKE",
         [&]
         {
             return engine.bake(file(fixtures + "/skeletons/tiny_v2_40k.pth"),
                                file(fixtures + "/skeletons/tiny_v2_40k.ktsk"), file(dir.file("voice.onnx")));
         }},
        {"BANK",
         [&] { return engine.bank(file(fixtures + "/faiss/ivf4_l2.index"), file(dir.file("voice.bank"))); }},
    };
    int pid = -1;
    for (const auto& [name, send] : requests)
    {
        SCOPED_TRACE(name);
        const EngineReply reply = send();
        EXPECT_TRUE(reply.ok) << reply.error;
        EXPECT_FALSE(reply.died);
        // The program is started by the first request, so its id is known only now; the later
        // requests must find the same one.
        if (pid == -1)
            pid = engine.processId();
        EXPECT_EQ(engine.processId(), pid) << "never restarted";
    }
    ASSERT_FALSE(progress.empty());
    // Equal neighbours are allowed, but progress may not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0f);
    engine.shutdown();
}

// ---------------------------------------------------------------------------------------------
// The child-process layer.

std::string readAll(ChildProcess& child)
{
    std::string out;
    // A child that never closes its output ends the loop after about 20 seconds. The caller then
    // gets what has arrived so far, and its comparison fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           child.read(out, 100) != ChildProcess::ReadResult::ended)
    {
    }
    return out;
}

TEST(ChildProcess, OutputAndErrorShareOnePipeWithArgumentsAndEnvironment)
{
    ScopedEnv inherited("TALMIRA_PROCESS_TEST_A", "parent");
    ScopedEnv replaced("TALMIRA_PROCESS_TEST_B", "parent");
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(
        child.start("/bin/sh",
                    {"-c", "echo \"$0|$1|$TALMIRA_PROCESS_TEST_A|$TALMIRA_PROCESS_TEST_B\"; echo oops >&2",
                     "first arg", "second"},
                    {"TALMIRA_PROCESS_TEST_B=child"}, error))
        << error;
    EXPECT_EQ(readAll(child), "first arg|second|parent|child\noops\n");
    EXPECT_EQ(child.stop(1000), 0);

    // The same object can be started again after stop(), and the error names the program that
    // could not be run.
    EXPECT_FALSE(child.start("/no/such/program", {}, {}, error));
    EXPECT_NE(error.find("/no/such/program"), std::string::npos);
}

TEST(ChildProcess, ChildStartsWithCleanSignalsAndNoStrayDescriptors)
{
    // A host may block or ignore signals and leave descriptors open without close-on-exec.
    struct sigaction ignore = {};
    // An ignored signal stays ignored across exec, and so does the blocked mask set below, whereas
    // a handler would be reset. The child gets a clean state only if the layer resets both.
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldUsr1 = {};
    ::sigaction(SIGUSR1, &ignore, &oldUsr1);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    // A descriptor made by dup2 has no close-on-exec flag, so it would stay open in the child
    // unless the layer closes it. The fixed number can be looked for in the child's listing.
    ASSERT_EQ(::dup2(devNull, 57), 57);

    ChildProcess child;
    std::string error;
    // /proc/self is grep's own entry and then that of ls; both inherit what the shell was started
    // with, so they show the state that the layer handed over.
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"},
                            {}, error));
    const std::vector<std::string> out = lines(readAll(child));
    child.stop(1000);
    ::close(57);
    ::close(devNull);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);

    // The standard signals (1 to 31); glibc itself keeps two real-time signals of its own ignored
    // across posix_spawn, and sets them up again in the new program.
    const auto standardSignals = [&](const std::string& field)
    {
        for (const std::string& line : out)
        {
            // The number after "SigBlk:" and a tab is a hexadecimal mask in which signal n is bit
            // n-1. A SIGTERM (15) still blocked would read 4000, an ignored SIGUSR1 (10) 200. The
            // mask 0x7fffffff keeps signals 1 to 31.
            if (line.rfind(field + ":\t", 0) == 0)
                return std::stoull(line.substr(field.size() + 2), nullptr, 16) & 0x7fffffffull;
        }
        // A missing line gives all ones, so output that could not be read fails the test instead
        // of passing as zero.
        return ~0ull;
    };
    EXPECT_EQ(standardSignals("SigBlk"), 0u);
    EXPECT_EQ(standardSignals("SigIgn"), 0u);
    // ls writes one name per line into a pipe, so an open descriptor 57 would be a line of its
    // own.
    EXPECT_EQ(std::find(out.begin(), out.end(), "57"), out.end());
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingRaisesNoSignal)
{
    // The test only proves something while SIGPIPE would still kill this process.
    struct sigaction current = {};
    ::sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    ChildProcess child;
    std::string error;
    // The shell closes its input first and reports it afterwards. exec then turns the shell itself
    // into sleep, so stop() deals with that process directly and no grandchild is left.
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "exec 0<&-; echo closed; exec sleep 20"}, {}, error));
    std::string out;
    // Writing before the input is closed would succeed, because the pipe would simply buffer the
    // bytes. The word "closed" marks the point from which a write has to fail.
    while (out.find("closed") == std::string::npos && child.read(out, 5000) == ChildProcess::ReadResult::data)
    {
    }
    ASSERT_EQ(out, "closed\n");
    EXPECT_FALSE(child.write("QUIT\n"));
    EXPECT_FALSE(child.write(std::string(100000, 'x')));
    sigset_t pending;
    // A SIGPIPE that was blocked during the write would not have killed the process but would
    // still be pending, and would strike once unblocked. None may be left behind.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_TRUE(child.isRunning());
    // -1 means that there is no exit code: sleep was ended by a signal.
    EXPECT_EQ(child.stop(100), -1);
    EXPECT_TRUE(noChildren());
}

// At namespace scope because the handler below is a plain function pointer and can capture
// nothing; atomic because it is changed inside a signal handler.
std::atomic<int> reapedByHost{0};

TEST(ChildProcess, DeathIsSeenEvenWhenTheHostReapsItsChildren)
{
    struct sigaction reaper = {};
    reaper.sa_handler = [](int)
    {
        // Several deaths can merge into one SIGCHLD, so the handler collects until nobody is left.
        while (::waitpid(-1, nullptr, WNOHANG) > 0)
            ++reapedByHost;
    };
    reaper.sa_flags = SA_RESTART;
    struct sigaction old = {};
    ::sigaction(SIGCHLD, &reaper, &old);

    ChildProcess child;
    std::string error;
    // The short sleep keeps the child alive for the first isRunning() check.
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "sleep 0.2; exit 5"}, {}, error));
    EXPECT_TRUE(child.isRunning());
    EXPECT_TRUE(child.waitForExit(10000));
    EXPECT_FALSE(child.isRunning());
    // Two collectors compete for the exit status. If the layer wins, the code is 5; if the handler
    // wins, the status is lost to the layer and it reports -1.
    const int code = child.stop(0);
    ::sigaction(SIGCHLD, &old, nullptr);
    // Whoever collected the child, the layer neither hangs nor mistakes it for a live one.
    EXPECT_TRUE(code == 5 || (code == -1 && reapedByHost > 0)) << code;
}

TEST(ChildProcess, ReadsTimeOutAndStopKillsAChildThatWillNotEnd)
{
    ChildProcess child;
    std::string error;
    // Signals ignored through trap stay ignored after exec, so sleep does not react to SIGTERM or
    // SIGHUP, and stop() has to resort to SIGKILL once its 200 ms are over.
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "trap '' TERM HUP; exec sleep 30"}, {}, error));
    std::string out;
    EXPECT_EQ(child.read(out, 100), ChildProcess::ReadResult::timeout);
    // A time of 0 only looks whether something is there and returns at once.
    EXPECT_EQ(child.read(out, 0), ChildProcess::ReadResult::timeout);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(child.waitForExit(50));
    EXPECT_EQ(child.stop(200), -1);
    EXPECT_FALSE(child.isStarted());
    EXPECT_TRUE(noChildren());
}

// ---------------------------------------------------------------------------------------------
// The WAV writer and the thread count.

TEST(WriteWav, MonoFloatFileReadsBackExactly)
{
    testsupport::TempDir dir("talmira_writewav");
    const juce::File target = file(dir.file("take.wav"));
    // The target already exists, so the writer has to replace it completely.
    std::ofstream(dir.file("take.wav")) << "an older file of another kind";
    // The samples below reach 1.5, beyond full scale. A file with integer samples would clip and
    // round them, so the exact comparison holds only for floating point.
    juce::AudioBuffer<float> buffer(1, 1000);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample(0, i, std::sin(0.01f * static_cast<float>(i)) * 1.5f);
    ASSERT_TRUE(writeWav(target, buffer, 44100.0));

    juce::WavAudioFormat wav;
    // createReaderFor takes over the stream, hence the release(). The true makes it delete the
    // stream even when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(target.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 1u);
    EXPECT_EQ(reader->bitsPerSample, 32u);
    EXPECT_TRUE(reader->usesFloatingPointData);
    EXPECT_EQ(reader->sampleRate, 44100.0);
    ASSERT_EQ(reader->lengthInSamples, 1000);
    juce::AudioBuffer<float> back(1, 1000);
    ASSERT_TRUE(reader->read(&back, 0, 1000, 0, true, false));
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(back.getSample(0, i), buffer.getSample(0, i)) << i;
    // No temporary file is left beside it.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.wav"});

    // A buffer with a channel but no samples is valid and gives a file, unlike the buffer without
    // channels that is refused further down.
    juce::AudioBuffer<float> empty(1, 0);
    EXPECT_TRUE(writeWav(file(dir.file("empty.wav")), empty, 16000.0));
}

// What the engine client writes is what the conversion thread and a state restore read back.
TEST(WriteWav, RoundTripsThroughTheMonoLoader)
{
    testsupport::TempDir dir("talmira_writewav");
    const juce::File target = file(dir.file("conv.wav"));
    juce::AudioBuffer<float> buffer(1, 4096);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample(0, i, std::sin(0.003f * static_cast<float>(i)) * 0.9f);
    ASSERT_TRUE(writeWav(target, buffer, 40000.0));

    // Starts without channels or samples: the loader sizes it and reports the file's own rate,
    // with no resampling to another one.
    juce::AudioBuffer<float> back;
    double rate = 0.0;
    ASSERT_TRUE(loadAudioFileMono(target, back, rate));
    EXPECT_EQ(rate, 40000.0);
    ASSERT_EQ(back.getNumChannels(), 1);
    ASSERT_EQ(back.getNumSamples(), buffer.getNumSamples());
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        ASSERT_EQ(back.getSample(0, i), buffer.getSample(0, i)) << i;
}

TEST(WriteWav, FailuresLeaveTheTargetAsItWas)
{
    testsupport::TempDir dir("talmira_writewav");
    std::ofstream(dir.file("keep.wav")) << "keep";
    juce::AudioBuffer<float> buffer(1, 100);
    // A new AudioBuffer does not initialize its samples, so they are cleared before use.
    buffer.clear();
    juce::AudioBuffer<float> noChannels;
    // The parent folder does not exist. The writer fails and does not create it, as the final
    // directory listing confirms.
    EXPECT_FALSE(writeWav(file(dir.file("missing/take.wav")), buffer, 16000.0));
    // A rate of 0, a buffer without channels and an empty juce::File are each refused. The first
    // two name a file that exists, whose text must survive the attempt.
    EXPECT_FALSE(writeWav(file(dir.file("keep.wav")), buffer, 0.0));
    EXPECT_FALSE(writeWav(file(dir.file("keep.wav")), noChannels, 16000.0));
    EXPECT_FALSE(writeWav(juce::File(), buffer, 16000.0));
    EXPECT_EQ(readText(dir.file("keep.wav")), "keep");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.wav"});
}

TEST(JobThreadCount, PhysicalCoresOrHalfTheProcessorsWithinTwoToEight)
{
    // The result is the larger of the physical cores and half the logical processors, held between
    // 2 and 8. With 16 logical and 4 physical, half of 16 wins and gives 8; with 6 and 6, the
    // physical count wins over 3. One processor is raised to 2, and 64 are cut to 8.
    const struct
    {
        int logical, physical, threads;
    } cases[] = {{2, 1, 2},  {8, 4, 4},  {32, 16, 8}, {1, 1, 2},
                 {12, 6, 6}, {16, 4, 8}, {6, 6, 6},   {64, 64, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(detail::jobThreadCountFor(c.logical, c.physical), c.threads)
            << c.logical << "/" << c.physical;
    // The real count depends on the machine running the test, so only its bounds can be checked.
    EXPECT_GE(jobThreadCount(), 2);
    EXPECT_LE(jobThreadCount(), 8);
}
} // namespace
} // namespace talmira
