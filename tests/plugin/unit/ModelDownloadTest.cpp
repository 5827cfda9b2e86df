// The base-model download against a real HTTPS server on loopback (its own certificate authority,
// made by openssl for the test): what is installed, what the user is told, what is left behind.
#include "plugin/ModelDownload.h"
#include "ModelTestSupport.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace modeltest;
using Clock = std::chrono::steady_clock;

// Exercises the model download over real HTTPS, with the address path choosing how the test server
// behaves, and checks the result, the error text, the status texts and what is left in the Models
// folder. runDownload and runEnsure turn the callback-style calls into a plain record, which
// progressRuns and withPrefix then help to judge. The fixture gives each test its own scratch home
// and server. Downloads never overwrite a file already at the target, so a test that downloads
// repeatedly to one name must remove it in between.
constexpr std::int64_t kMiB = 1048576;
// Handed to the download as its prefix and expected in front of each status text. The trailing
// space belongs to it, because statuses are compared with it character for character.
const std::string kPrefix = "DOWNLOADING AI MODELS (1/1) ";
const std::string kName = "contentvec_768l12.onnx";

struct Outcome
{
    bool ok = false;
    std::string error;
    std::vector<std::string> statuses;
    double seconds = 0;
};

// Makes one download and records all it reports. An empty authorities path leaves the source's
// default in place, so the system's certificate authorities apply. The status callback writes into
// the local outcome by reference, which is sound only while downloadModel is running.
Outcome runDownload(const std::string& base, const fs::path& target, std::int64_t minimum,
                    const fs::path& authorities, const talmira::DownloadStop& stop = {})
{
    Outcome outcome;
    juce::String error;
    talmira::DownloadSource source;
    source.baseAddress = base;
    if (!authorities.empty())
        source.certificateAuthorities = juce::File(authorities.string());
    // Only the download itself lies between the two clock readings, so the time limit in the stop
    // test measures nothing else.
    const auto start = Clock::now();
    outcome.ok = talmira::downloadModel(
        kName, juce::File(target.string()), minimum, kPrefix,
        [&](const juce::String& text) { outcome.statuses.push_back(text.toStdString()); }, stop, error,
        source);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.error = error.toStdString();
    return outcome;
}

// Progress after "CONNECTING...": numbers with the unit, each different from the one before it and
// rising, ending with last (or anything when last is negative).
::testing::AssertionResult progressRuns(const std::vector<std::string>& statuses, const std::string& unit,
                                        long long last)
{
    // The first status must match exactly. If it is the only one, the loop below does nothing and
    // the run passes as long as last is negative.
    if (statuses.empty() || statuses[0] != kPrefix + "CONNECTING...")
        return ::testing::AssertionFailure() << "no CONNECTING... first";
    // Starting at -1 lets a first progress of 0 count as rising.
    long long previous = -1;
    for (size_t i = 1; i < statuses.size(); ++i)
    {
        const std::string& text = statuses[i];
        // The length test demands at least one character between prefix and unit, so a bare "%"
        // after the prefix is rejected. It also comes before the compare because text.size() -
        // unit.size() would wrap around on a text shorter than the unit.
        if (text.rfind(kPrefix, 0) != 0 || text.size() <= kPrefix.size() + unit.size() ||
            text.compare(text.size() - unit.size(), unit.size(), unit) != 0)
            return ::testing::AssertionFailure() << "unexpected status \"" << text << "\"";
        // stoll stops at the first character that is no digit: "100%" gives 100 and "2 MB" gives
        // 2.
        const long long value = std::stoll(text.substr(kPrefix.size()));
        // An equal value fails too, which catches the same status being sent twice in a row.
        if (value <= previous)
            return ::testing::AssertionFailure() << "\"" << text << "\" does not rise";
        previous = value;
    }
    if (last >= 0 && previous != last)
        return ::testing::AssertionFailure() << "last progress " << previous << ", expected " << last;
    return ::testing::AssertionSuccess();
}

class ModelDownload : public ::testing::Test
{
  protected:
    // Members are initialised in the order of declaration: models needs scratch, and target needs
    // models.
    ScratchHome scratch;
    HttpsServer server;
    fs::path models = scratch.modelsFolder();
    fs::path target = models / kName;

    // The download does not create its folder; a missing one is an error, as
    // FileErrorsNameTheirCause shows.
    void SetUp() override { fs::create_directories(models); }
};

// Runs a table of server behaviours against one folder. Rows come in pairs around a limit where
// there is one: r/8 succeeds and r/9 fails, and with a minimum of 52428800 a body of exactly that
// size is installed while 52428799 is refused.
TEST_F(ModelDownload, ServerBehavioursGiveTheirResultAndLeaveOnlyACompleteFile)
{
    struct Case
    {
        // Becomes the path below the server's address; an "r/N/" in front puts redirects before
        // the behaviour that follows.
        const char* behaviour;
        // The smallest size accepted, inclusive. Rows that must fail for another reason use 0, so
        // that a size check cannot be what fails them.
        std::int64_t minimum;
        const char* error; // "" for success
        // A percentage needs an announced length. Chunked bodies and those ended by closing the
        // connection have none, so their progress is counted in megabytes.
        const char* unit;  // progress unit, "" when no body is expected
        // Rounded down in both units: 2621440 / 1048576 is 2.5 and shows as 2, and 59000000 of
        // 60000000 is 98.3 % and shows as 98. With -1 the final value is not checked, for instance
        // where a dropped connection leaves it open.
        long long lastProgress;
        // Read only for rows that succeed; the others hold 0.
        std::int64_t size; // of the installed file
    };
    const Case cases[] = {
        {"whole/3145733", 1000, "", "%", 100, 3145733},
        {"chunked/2621440", 1000, "", " MB", 2, 2621440},
        {"closed/1500000", 1000, "", " MB", 1, 1500000},
        {"r/8/whole/5000", 1000, "", "%", 100, 5000},
        {"status/404", 0, "MODEL DOWNLOAD FAILED - CHECK INTERNET", "", -1, 0},
        {"status/500", 0, "MODEL DOWNLOAD FAILED - CHECK INTERNET", "", -1, 0},
        {"status/203", 0, "MODEL DOWNLOAD FAILED - CHECK INTERNET", "", -1, 0},
        {"r/9/whole/5000", 0, "MODEL DOWNLOAD FAILED - CHECK INTERNET", "", -1, 0},
        {"tohttp/whole/5000", 0, "MODEL DOWNLOAD FAILED - CHECK INTERNET", "", -1, 0},
        // Announced beyond the largest model file: refused before a byte is kept.
        {"whole/2147483649", 0, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", "", -1, 0},
        {"short/2000000/1000000", 1000, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", "%", -1, 0},
        {"drop/2000000/1000000", 1000, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", "%", -1, 0},
        // Dropped after the minimum without an announced length: not a whole file either.
        {"dropnolen/1500000", 1000, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", " MB", -1, 0},
        // The redirect's connection closes cleanly; that says nothing of the body's.
        {"r/1/dropnolen/1500000", 1000, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", " MB", -1, 0},
        {"r/1/closed/1500000", 1000, "", " MB", 1, 1500000},
        {"closed/999", 1000, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", " MB", 0, 0},
        {"short/60000000/59000000", 52428800, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", "%", 98, 0},
        {"chunked/52428800", 52428800, "", " MB", 50, 52428800},
        {"chunked/52428799", 52428800, "MODEL DOWNLOAD INCOMPLETE - TRY AGAIN", " MB", 49, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.behaviour);
        const Outcome outcome =
            runDownload(server.base(c.behaviour), target, c.minimum, server.authorities());
        const bool success = std::string(c.error).empty();
        EXPECT_EQ(outcome.ok, success);
        EXPECT_EQ(outcome.error, success ? "" : c.error);
        // Without a body there must be exactly one status, so a chain of redirects does not
        // announce CONNECTING again for each hop.
        if (std::string(c.unit).empty())
            EXPECT_EQ(outcome.statuses, std::vector<std::string>{kPrefix + "CONNECTING..."});
        else
            EXPECT_TRUE(progressRuns(outcome.statuses, c.unit, c.lastProgress));
        if (success)
        {
            // Comparing the whole folder listing, not just testing for the target, also proves
            // that no part file remains.
            EXPECT_EQ(entries(models), std::vector<std::string>{kName});
            EXPECT_TRUE(hasServedPattern(target, std::uintmax_t(c.size)));
        }
        else
            EXPECT_EQ(entries(models), std::vector<std::string>{});
        // A file already at the target is kept, so without this the next successful row would find
        // the previous row's bytes. After a failed row there is nothing to remove, which
        // fs::remove does not treat as an error.
        fs::remove(target);
    }
}

// The empty authorities path makes runDownload fall back to the system's. The same behaviour
// succeeds elsewhere with the server's own authority and a minimum of 0, so the certificate is the
// only thing that can fail here.
TEST_F(ModelDownload, TrustsOnlyTheGivenAuthorities)
{
    // The test authority is not among the system's: verification stays on.
    const Outcome outcome = runDownload(server.base("whole/5000"), target, 0, {});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "MODEL DOWNLOAD FAILED - CHECK INTERNET");
    EXPECT_EQ(entries(models), std::vector<std::string>{});
}

TEST_F(ModelDownload, StopIsHonouredWhileReadingAndWhileConnecting)
{
    // A socket that listens but never answers: the TLS handshake waits forever.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    // The zeroed port asks the kernel for any free one, so parallel test runs do not collide;
    // getsockname reads the choice back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough for the kernel to complete TCP connections by itself. Nothing calls
    // accept, so the client gets connected and then waits for a TLS answer.
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order and must be converted before it is printed into the
    // address.
    const std::string silentBase = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    // The first address interrupts a body that stops arriving, the second a handshake that never
    // finishes.
    for (const std::string& base : {server.base("stall/2000000/100000"), silentBase})
    {
        SCOPED_TRACE(base);
        const auto start = Clock::now();
        // The stop condition turns true 300 ms after start and stays true. The limit of 3 seconds
        // below leaves slack for slow machines, yet still fails if the stop is noticed only after
        // a long network timeout.
        const Outcome outcome =
            runDownload(base, target, 0, server.authorities(),
                        [&] { return Clock::now() - start > std::chrono::milliseconds(300); });
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, "DOWNLOAD CANCELLED");
        EXPECT_LT(outcome.seconds, 3.0);
        EXPECT_EQ(entries(models), std::vector<std::string>{});
    }
    ::close(silent);
}

// Three local failures, each with its own message, and none of them leaves a part file behind.
TEST_F(ModelDownload, FileErrorsNameTheirCause)
{
    // The Models folder cannot hold the part file.
    const fs::path missingModels = scratch.root.path / "gone" / "Models";
    // Neither "gone" nor the folder below it exists, and the check after it makes sure the failed
    // download did not create them.
    Outcome outcome = runDownload(server.base("whole/5000"), missingModels / kName, 0, server.authorities());
    EXPECT_EQ(outcome.error, "CANNOT WRITE TO MODELS");
    EXPECT_FALSE(fs::exists(missingModels));

    // The target name is taken by a folder: the finished file cannot be moved there.
    fs::create_directories(target);
    outcome = runDownload(server.base("whole/5000"), target, 0, server.authorities());
    EXPECT_EQ(outcome.error, "CANNOT WRITE MODEL FILE");
    // The one entry is the folder that blocks the name: the finished part file was removed after
    // the move failed.
    EXPECT_EQ(entries(models), std::vector<std::string>{kName});
    EXPECT_TRUE(fs::is_directory(target));
    // Removes the blocking folder, which must be empty for this to work, so that the next step
    // starts with a free name and an empty Models.
    fs::remove(target);

    // A write that fails part-way, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process, so the old value is kept and put back right after the
    // download.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // Past the soft limit a write raises SIGXFSZ, which would end the process by default; as it is
    // ignored, the write fails with EFBIG instead. With 200000 of 1000000 bytes allowed, the
    // failure comes after data has already been written.
    small.rlim_cur = 200000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    outcome = runDownload(server.base("whole/1000000"), target, 0, server.authorities());
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Checked only after the limit is restored, so that reporting a failure is not itself subject
    // to it.
    EXPECT_EQ(outcome.error, "DISK FULL WHILE DOWNLOADING");
    EXPECT_EQ(entries(models), std::vector<std::string>{});
}

// The six bytes of "theirs" differ from the 5000 served, so the content shows whose file survived.
// Finding the name taken counts as success, not as an error.
TEST_F(ModelDownload, AFileInstalledMeanwhileByAnotherInstanceIsKept)
{
    writeFile(target, "theirs");
    const Outcome outcome = runDownload(server.base("whole/5000"), target, 0, server.authorities());
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(readFile(target), "theirs");
    EXPECT_EQ(entries(models), std::vector<std::string>{kName});
}

TEST_F(ModelDownload, TwoDownloadsOfOneFileAtOnceBothSucceedWithOneWholeFile)
{
    // Equals 8 * 1048576 + 7 = 8388615, the number written in both addresses below; they must be
    // changed together.
    constexpr std::uintmax_t kSize = 8 * kMiB + 7;
    // Each thread writes only its own record, and second is read only after the join.
    Outcome first, second;
    std::thread other(
        [&] { second = runDownload(server.base("whole/8388615"), target, 0, server.authorities()); });
    first = runDownload(server.base("whole/8388615"), target, 0, server.authorities());
    other.join();
    EXPECT_TRUE(first.ok) << first.error;
    EXPECT_TRUE(second.ok) << second.error;
    // A single entry means that neither download left its part file, whichever finished first.
    EXPECT_EQ(entries(models), std::vector<std::string>{kName});
    EXPECT_TRUE(hasServedPattern(target, kSize));
}

// ---- ensureBaseModels -------------------------------------------------------------------------

struct EnsureOutcome
{
    bool ok = false;
    std::string error;
    std::vector<std::string> statuses;
};

// Runs ensureBaseModels with the server standing in for the download address; the model's file
// name is appended to the behaviour, as the requests checked below show. The Models folder is not
// passed in but follows from the environment, so the scratch home must be in place. The empty
// braces mean no stop condition.
EnsureOutcome runEnsure(const fs::path& modelFolder, const HttpsServer& server, const std::string& behaviour)
{
    EnsureOutcome outcome;
    juce::String error;
    talmira::DownloadSource source;
    source.baseAddress = server.base(behaviour);
    source.certificateAuthorities = juce::File(server.authorities().string());
    outcome.ok = talmira::ensureBaseModels(
        juce::File(modelFolder.string()),
        [&](const juce::String& text) { outcome.statuses.push_back(text.toStdString()); }, {}, error, source);
    outcome.error = error.toStdString();
    return outcome;
}

// Picks out the statuses of one download in their order and strips the prefix, so "DOWNLOADING AI
// MODELS (1/2) 100%" becomes "100%". Texts without the prefix are dropped, so callers compare the
// counts to notice strays.
std::vector<std::string> withPrefix(const std::vector<std::string>& statuses, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& text : statuses)
        if (text.rfind(prefix, 0) == 0)
            out.push_back(text.substr(prefix.size()));
    return out;
}

// The encoder lies in the voice folder under a differently cased name while Models stays empty.
// The pitch model is missing as well, but that alone starts no download.
TEST_F(ModelDownload, EnsureAsksNothingWhileAContentEncoderIsFound)
{
    const fs::path voice = scratch.root.path / "voices";
    writeFile(voice / "HuBERT_base.onnx");
    const EnsureOutcome outcome = runEnsure(voice, server, "whole/52428800");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.statuses.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(entries(models), std::vector<std::string>{});
}

TEST_F(ModelDownload, EnsureFetchesBothMissingModelsInOrder)
{
    const fs::path voice = scratch.root.path / "voices";
    // The voices folder is never created here, which counts as holding no encoder.
    const EnsureOutcome outcome = runEnsure(voice, server, "whole/52428800");
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/whole/52428800/contentvec_768l12.onnx",
                                                           "/whole/52428800/rmvpe.onnx"}));
    EXPECT_EQ(entries(models), (std::vector<std::string>{"contentvec_768l12.onnx", "rmvpe.onnx"}));
    const std::vector<std::string> first = withPrefix(outcome.statuses, "DOWNLOADING AI MODELS (1/2) ");
    const std::vector<std::string> second = withPrefix(outcome.statuses, "DOWNLOADING AI MODELS (2/2) ");
    // front() and back() are undefined on an empty vector, so the test must end here if either
    // list is empty.
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.front(), "CONNECTING...");
    EXPECT_EQ(first.back(), "100%");
    EXPECT_EQ(second.front(), "CONNECTING...");
    EXPECT_EQ(second.back(), "100%");
    // Equal sums show that no status fell outside the two prefixes.
    EXPECT_EQ(first.size() + second.size(), outcome.statuses.size());
    EXPECT_EQ(outcome.statuses.front(), "DOWNLOADING AI MODELS (1/2) CONNECTING...");
}

// The content encoder is required and the pitch model optional. The three parts share one Models
// folder, so each has to leave it as the next expects it.
TEST_F(ModelDownload, EnsureStopsAtAFailedContentEncoderAndSkipsAFailedPitchModel)
{
    const fs::path voice = scratch.root.path / "voices";
    {
        SCOPED_TRACE("required fails: no pitch-model request");
        const EnsureOutcome outcome = runEnsure(voice, server, "status/404");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, "MODEL DOWNLOAD FAILED - CHECK INTERNET");
        EXPECT_EQ(outcome.statuses, std::vector<std::string>{"DOWNLOADING AI MODELS (1/2) CONNECTING..."});
        EXPECT_EQ(server.requests(), std::vector<std::string>{"/status/404/contentvec_768l12.onnx"});
    }
    {
        SCOPED_TRACE("a pitch model already present: one download of one");
        // With this file present only the encoder is missing, so the count in the status drops
        // from 1/2 to 1/1.
        writeFile(models / "rmvpe.onnx");
        const EnsureOutcome outcome = runEnsure(voice, server, "status/404");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.statuses, std::vector<std::string>{"DOWNLOADING AI MODELS (1/1) CONNECTING..."});
        // Removed so that the last part has two models to fetch again.
        fs::remove(models / "rmvpe.onnx");
    }
    {
        SCOPED_TRACE("optional fails: reported, and the call still succeeds");
        // Only the encoder's name is served, so the first download completes and the second fails.
        const EnsureOutcome outcome = runEnsure(voice, server, "only/contentvec_768l12.onnx/whole/52428800");
        EXPECT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(outcome.error, "");
        // Guards the index size() - 2 below, which would wrap around if there were a single
        // status.
        ASSERT_GE(outcome.statuses.size(), 3u);
        EXPECT_EQ(outcome.statuses[outcome.statuses.size() - 2], "DOWNLOADING AI MODELS (2/2) CONNECTING...");
        // The failure is reported as a status only; error stays empty because the call as a whole
        // succeeded.
        EXPECT_EQ(outcome.statuses.back(), "RMVPE DOWNLOAD FAILED - CONTINUING WITHOUT");
        EXPECT_EQ(entries(models), std::vector<std::string>{"contentvec_768l12.onnx"});
    }
}

TEST_F(ModelDownload, EnsureWithoutAHomeFolderWritesNowhere)
{
    // With both variables gone there is no place to derive Models from. The call must fail before
    // the first request, not download into a relative path.
    EnvVar noHome("HOME", std::nullopt), noDocuments("XDG_DOCUMENTS_DIR", std::nullopt);
    const EnsureOutcome outcome = runEnsure(scratch.root.path / "voices", server, "whole/52428800");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "CANNOT WRITE TO MODELS");
    EXPECT_TRUE(server.requests().empty());
}
} // namespace
