// The engine program's line protocol, through the real binary on pipes.
#include "EngineChild.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmira::test
{
namespace
{
constexpr size_t kMaxLine = 1u << 20;

const std::vector<std::string> kTestJobs = {"TALMIRA_ENGINED_TEST=1"};

std::string paddedHello(size_t length)
{
    std::string line = "HELLO\t";
    line.resize(length, 'x');
    return line;
}

struct LineCase
{
    const char* name;
    std::string input;
    std::vector<std::string> replies; // after the start-up "READY\t1"
};

std::vector<LineCase> lineCases()
{
    return {
        {"EmptyLinesGiveNothing", "\n\r\n\r\r\n", {}},
        {"Hello", "HELLO\n", {"READY\t1"}},
        {"HelloWithCrLfAndFields", "HELLO\tmore\tfields\r\n", {"READY\t1"}},
        {"LastLineWithoutLineFeed", "HELLO", {}},
        {"LowerCaseIsUnknown", "hello\n", {"E\t-\tunknown command: hello"}},
        {"EmptyWord", "\tHELLO\n", {"E\t-\tunknown command: "}},
        {"WordIsSanitized", "A\rB\tC\n", {"E\t-\tunknown command: A B"}},
        {"CancelWithoutId", "CANCEL\n", {"E\t-\tunknown command: CANCEL"}},
        {"ConvertWithoutId", "CONVERT\n", {"E\t-\tunknown command: CONVERT"}},
        {"BakeWithoutId", "BAKE\n", {"E\t-\tunknown command: BAKE"}},
        {"BankWithoutId", "BANK\n", {"E\t-\tunknown command: BANK"}},
        {"CancelOfNothing", "CANCEL\tnobody\n", {}},
        {"ShortConvert", "CONVERT\t7\tin.wav\n", {"E\t7\tbad CONVERT arity"}},
        {"LongConvert", "CONVERT\t7" + std::string(17, '\t') + "\n", {"E\t7\tbad CONVERT arity"}},
        {"SixFieldBake", "BAKE\t8\ta\tb\tc\td\n", {"E\t8\tbad BAKE arity"}},
        {"ThreeFieldBank", "BANK\t9\ta\n", {"E\t9\tbad BANK arity"}},
        {"QueuedRepliesKeepOrder",
         "BANK\t1\tx\nBAKE\t2\nHELLO\n",
         {"READY\t1", "E\t1\tbad BANK arity", "E\t2\tbad BAKE arity"}},
        {"QuitEndsReading", "QUIT\textra\nHELLO\n", {}},
        {"TestJobHiddenFromRealProgram", "SLEEPJOB\t1\n", {"E\t-\tunknown command: SLEEPJOB"}},
        // Whole lines, not 8191-byte pieces: the word comes back in one reply.
        {"LongWordIsOneRequest",
         std::string(9000, 'w') + "\n",
         {"E\t-\tunknown command: " + std::string(9000, 'w')}},
        {"LineAtTheLimit", paddedHello(kMaxLine) + "\r\n", {"READY\t1"}},
        {"LineOverTheLimitIsDiscarded",
         paddedHello(kMaxLine + 1) + "\nHELLO\n",
         {"E\t-\trequest line too long", "READY\t1"}},
        {"OverlongLastLine", paddedHello(3 * kMaxLine), {}},
    };
}

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class SingleLines : public ::testing::TestWithParam<LineCase>
{
};

// Requests are sent once the start-up line is out: the reader runs before it, so an early reply could precede
// it.
TEST_P(SingleLines, RepliesAsTheProtocolSays)
{
    const LineCase& c = GetParam();
    EngineChild engine;
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send(c.input);
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), c.replies);
    EXPECT_EQ(engine.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocol, SingleLines, ::testing::ValuesIn(lineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts the engine with test jobs and checks the start-up line.
void expectReady(EngineChild& engine)
{
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
}

// Reads exactly these lines, in order, while the input stays open.
void expectLines(EngineChild& engine, const std::vector<std::string>& expected)
{
    for (const std::string& line : expected)
        EXPECT_EQ(engine.readLine(), std::optional<std::string>(line));
}

TEST(JobLoop, HelloIsAnsweredWhileAJobRuns)
{
    EngineChild engine(kTestJobs);
    expectReady(engine);
    engine.send("SLEEPJOB\ta\n");
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("P\ta\t0"));
    engine.send("HELLO\n");
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send("CANCEL\ta\n");
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("D\ta\tcancelled\t-\t0"));
    // A second CANCEL for the same id gives nothing more.
    engine.send("CANCEL\ta\nHELLO\n");
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
    EXPECT_EQ(engine.waitExit(), 0);
}

TEST(JobLoop, JobRunsToItsEnd)
{
    EngineChild engine(kTestJobs);
    expectReady(engine);
    engine.send("SLEEPJOB\ta\t2\n");
    expectLines(engine, {"P\ta\t0", "P\ta\t100", "D\ta\tok\t-\t0"});
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
    EXPECT_EQ(engine.waitExit(), 0);
}

TEST(JobLoop, CancelRemovesQueuedJobsWithoutReply)
{
    EngineChild engine(kTestJobs);
    expectReady(engine);
    engine.send("SLEEPJOB\ta\n");
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("P\ta\t0"));
    // b and the well-formed BAKE c are queued behind a and removed; d runs after a.
    engine.send(
        "SLEEPJOB\tb\t1\nBAKE\tc\tx.pth\ty.ktsk\tz.onnx\nSLEEPJOB\td\t1\nCANCEL\tb\nCANCEL\tc\nCANCEL\ta\n");
    expectLines(engine, {"D\ta\tcancelled\t-\t0", "P\td\t0", "P\td\t100", "D\td\tok\t-\t0"});
    engine.closeInput();
    EXPECT_EQ(engine.readAll(), std::vector<std::string>{});
    EXPECT_EQ(engine.waitExit(), 0);
}

enum class InputEnd
{
    Quit,
    EndOfFile,
    QuitWithFields
};

class EndOfInput : public ::testing::TestWithParam<InputEnd>
{
};

// The running job is cancelled, and every queued job still runs in turn and sees the end.
TEST_P(EndOfInput, DrainsTheQueueAndExitsWithZero)
{
    EngineChild engine(kTestJobs);
    expectReady(engine);
    engine.send("SLEEPJOB\ta\n");
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("P\ta\t0"));
    engine.send("SLEEPJOB\tb\nBAKE\tbad\nSLEEPJOB\tc\n");
    switch (GetParam())
    {
    case InputEnd::Quit:
        engine.send("QUIT\n");
        break;
    case InputEnd::QuitWithFields:
        engine.send("QUIT\tnow\nHELLO\n");
        break;
    case InputEnd::EndOfFile:
        engine.closeInput();
        break;
    }
    EXPECT_EQ(engine.readAll(),
              (std::vector<std::string>{"D\ta\tcancelled\t-\t0", "P\tb\t0", "D\tb\tcancelled\t-\t0",
                                        "E\tbad\tbad BAKE arity", "P\tc\t0", "D\tc\tcancelled\t-\t0"}));
    EXPECT_EQ(engine.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocol, EndOfInput,
                         ::testing::Values(InputEnd::Quit, InputEnd::EndOfFile, InputEnd::QuitWithFields),
                         [](const auto& info)
                         {
                             switch (info.param)
                             {
                             case InputEnd::Quit:
                                 return std::string("Quit");
                             case InputEnd::EndOfFile:
                                 return std::string("EndOfFile");
                             case InputEnd::QuitWithFields:
                                 break;
                             }
                             return std::string("QuitWithFields");
                         });

// A client that stops reading must not leave the engine running (or kill it with SIGPIPE):
// the failed reply write counts as end of input, though standard input stays open.
TEST(JobLoop, FailedReplyWriteEndsTheInput)
{
    EngineChild engine(kTestJobs);
    expectReady(engine);
    engine.closeOutput();
    engine.send("SLEEPJOB\ta\nSLEEPJOB\tb\n");
    EXPECT_EQ(engine.waitExit(), 0);
}

// Each queued job sits silent at its start (the test switch standing in for a model load or a bake);
// the heartbeat repeats its progress line through the silence and stops at its final reply.
TEST(Heartbeat, AQuietJobIsBeatenUntilItsFinalReply)
{
    EngineChild engine(
        {"TALMIRA_ENGINED_TEST=1", "TALMIRA_ENGINED_BEAT_MS=20", "TALMIRA_ENGINED_SLOW_START_MS=300"});
    expectReady(engine);
    engine.send("BAKE\tb\tmissing.pth\tmissing.ktsk\tout.onnx\nBANK\tk\tmissing.index\tout.bank\n"
                "CONVERT\tc\tin.wav\n");
    engine.closeInput();
    const std::vector<std::string> lines = engine.readAll();
    EXPECT_EQ(engine.waitExit(), 0);
    size_t at = 0;
    for (const std::string id : {"b", "k", "c"})
    {
        SCOPED_TRACE(id);
        int beats = 0;
        for (; at < lines.size() && lines[at] == "P\t" + id + "\t0"; ++at)
            ++beats;
        EXPECT_GE(beats, 3) << "a beat at least every 20 ms of a 300 ms silence";
        ASSERT_LT(at, lines.size());
        const std::string final = lines[at++];
        EXPECT_EQ(final.rfind("E\t" + id + "\t", 0), 0u) << final;
    }
    EXPECT_EQ(at, lines.size()) << "nothing after the last final reply";
}

// The trim delay is shortened for the test and its pass is seen through the profile line.
TEST(IdleTrim, RunsOnceTheEngineIsQuietAfterAConversion)
{
    EngineChild engine({"TALMIRA_ENGINED_TEST=1", "TALMIRA_ENGINED_TRIM_MS=50", "KESTA_PROFILE=1"});
    expectReady(engine);
    engine.send("SLEEPJOB\ta\t1\n");
    EXPECT_TRUE(engine.waitForStderr("prof: idle trim of 0 pipeline(s)", std::chrono::seconds(30)));
    engine.closeInput();
    engine.readAll();
    EXPECT_EQ(engine.waitExit(), 0);
}

// With an hour's delay, neither a new job nor the end of input waits for the trim, and no trim runs.
TEST(IdleTrim, JobsAndEndOfInputCutTheQuietWaitShort)
{
    EngineChild engine({"TALMIRA_ENGINED_TEST=1", "TALMIRA_ENGINED_TRIM_MS=3600000", "KESTA_PROFILE=1"});
    expectReady(engine);
    engine.send("SLEEPJOB\ta\t1\n");
    for (const char* id : {"a", "b"})
    {
        if (std::string(id) == "b")
            engine.send("SLEEPJOB\tb\t1\n");
        EXPECT_EQ(engine.readLine(), std::optional<std::string>(std::string("P\t") + id + "\t0"));
        EXPECT_EQ(engine.readLine(), std::optional<std::string>(std::string("P\t") + id + "\t100"));
        EXPECT_EQ(engine.readLine(), std::optional<std::string>(std::string("D\t") + id + "\tok\t-\t0"));
    }
    engine.closeInput();
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(engine.stderrText().find("idle trim"), std::string::npos);
}
} // namespace
} // namespace talmira::test
