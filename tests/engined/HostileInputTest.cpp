// The engine program against hostile input, through the real binary: files that are not files,
// non-finite samples, rates and lengths out of bounds, cut-off and NUL-holding request lines,
// squatted and killed outputs, and nothing written outside the output and the app-data folder.
#include "EngineChild.h"
#include "tests/TempDir.h"

#include "engined/Wav.h"
#include "formats/IndexBank.h"
#include "formats/Zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talmira::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// Both folders come from build macros. The paths below are built from these two strings, so the
// two must stay defined first.
const std::string kModels = std::string(TALMIRA_TEST_MODELS_DIR) + "/";
const std::string kFixtures = std::string(TALMIRA_FIXTURES_DIR) + "/";
const std::string kContent = kModels + "content_768_3d.onnx";
const std::string kSynth = kModels + "passthrough.onnx";
const std::string kCheckpoint = kFixtures + "skeletons/tiny_v2_40k.pth";
const std::string kSkeleton = kFixtures + "skeletons/tiny_v2_40k.ktsk";
const std::string kFaiss = kFixtures + "faiss/ivf4_l2.index";

// A voiced take: a 150 Hz tone with harmonics between short silences.
std::vector<float> voicedTake(double rate, double seconds)
{
    std::vector<float> audio(static_cast<size_t>(rate * seconds));
    // At 16 kHz the silence is 1600 samples at each end, so a one-second take holds 12800 samples
    // of tone. A take of 0.1 s is shorter than its two silences and stays all zero.
    const size_t lead = static_cast<size_t>(rate * 0.1);
    for (size_t i = lead; i + lead < audio.size(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (int h = 1; h <= 4; ++h)
            v += std::sin(2.0 * M_PI * 150.0 * h * t) / h;
        // The harmonics weigh 1, 1/2, 1/3 and 1/4, about 2.08 in sum, so the factor 0.2 keeps
        // peaks below 0.42 and clear of clipping.
        audio[i] = static_cast<float>(0.2 * v);
    }
    return audio;
}

// A mono float WAV with any rate in its header, written byte for byte.
void writeRawWav(const std::string& path, const std::vector<float>& samples, std::uint32_t rate)
{
    std::ofstream out(path, std::ios::binary);
    // Writes the low byte first, as WAV requires: 16000 is 0x3E80 and goes out as 80 3E 00 00.
    auto le = [&out](std::uint32_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data header and the samples. 16000 samples make 64000 + 36 = 64036.
    le(36 + data, 4);
    out.write("WAVEfmt ", 8);
    le(16, 4);
    // Format 3 is IEEE float, with one channel in the next field.
    le(3, 2);
    le(1, 2);
    le(rate, 4);
    // For a very large rate this product wraps modulo 2^32, which is well defined for unsigned
    // values.
    le(rate * 4u, 4);
    le(4, 2);
    le(32, 2);
    out.write("data", 4);
    le(data, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

std::string joinFields(const std::vector<std::string>& fields)
{
    std::string line;
    // A tab is added only once the line has text, so the first field must not be empty or its
    // place would be lost. No line end is added; callers append "\n" when the request is meant to
    // run.
    for (const std::string& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    return line;
}

// One CONVERT request with defaults that succeed, so a test changes only the field it is about.
// convert() fills id, input and output by position, so these three must stay the first members.
// The "-" in pitch and bank names no file, whereas a path there is checked like the others.
struct Convert
{
    std::string id;
    std::string input;
    std::string output;
    std::string content = kContent;
    std::string synth = kSynth;
    std::string pitch = "-";
    std::string bank = "-";
    std::string window = "10";
    std::string outputRate = "0";

    std::string line() const
    {
        // The engine finds fields by position, counted from 0 at the command word: output is field
        // 3, window 13 and outputRate 15. A field added or moved here changes the numbers that its
        // error replies name.
        return joinFields({"CONVERT", id, input, output, content, synth, pitch, bank, "0", "0", "0.5", "0",
                           "1", window, "1", outputRate, "1", "-"}) +
               "\n";
    }
};

// Every test runs the engine with a scratch home, temporary folder and app-data folder of its own.
class Hostile : public ::testing::Test
{
  protected:
    // Leaves exactly one file, take.wav, in the work folder; the file lists that the tests expect
    // all start from that. The take has 16000 samples, a length the link test relies on.
    void SetUp() override
    {
        for (const char* name : {"home", "tmp", "appdata", "work"})
            fs::create_directories(dir.path / name);
        input = work("take.wav");
        ASSERT_TRUE(writeWavFloat(input, voicedTake(16000.0, 1.0), 16000.0));
    }

    std::string work(const std::string& name) const { return (dir.path / "work" / name).string(); }

    // Keeps the child's usual places for stray files under dir, where the last but one test looks
    // for them. The cache folder lies inside home, so a cache written there would be found as
    // well.
    std::vector<std::string> env() const
    {
        return {"HOME=" + (dir.path / "home").string(), "TMPDIR=" + (dir.path / "tmp").string(),
                "APPDATA=" + (dir.path / "appdata").string(),
                "XDG_CACHE_HOME=" + (dir.path / "home/.cache").string()};
    }

    // The output is named after the id, so ids must differ within a test, and "take" would name
    // the input itself.
    Convert convert(const std::string& id) const { return {id, input, work(id + ".wav")}; }

    // The reply that ends a job: the first line for the id that is not a progress line.
    static std::optional<std::string> finalReply(EngineChild& engine, const std::string& id,
                                                 std::chrono::milliseconds timeout = 60s)
    {
        // One deadline covers the whole wait; giving each readLine the full timeout would let a
        // steady run of progress lines extend it without end.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto line = engine.readLine(left);
            // The tab after the id keeps "P\tq1\t" from matching a job called q10. A line for
            // another id is returned too, so a stray reply fails the caller's comparison instead
            // of being skipped.
            if (!line || line->rfind("P\t" + id + "\t", 0) != 0)
                return line;
        }
    }

    // Shows that the engine still works after what the test did to it. An extra reply left in the
    // pipe would be read in place of READY, so this also catches jobs answered twice. The child
    // has exited afterwards, so this must be the last exchange with it.
    static void expectServingThenQuit(EngineChild& engine)
    {
        engine.send("HELLO\n");
        EXPECT_EQ(engine.readLine(5s), std::optional<std::string>("READY\t1"));
        engine.send("QUIT\n");
        EXPECT_EQ(engine.waitExit(10s), 0);
    }

    // Names in the work folder, sorted.
    std::vector<std::string> workFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path / "work"))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir{"talmira_hostile"};
    std::string input;
};

std::vector<float> readSamples(const std::string& path)
{
    // A file that cannot be read fails the test through EXPECT_TRUE but still returns, since
    // gtest's ASSERT macros need a function returning void. Callers then see whatever was read,
    // and their size checks fail too.
    std::vector<float> samples;
    double rate = 0.0;
    EXPECT_TRUE(readWavMono(path, samples, rate)) << path;
    return samples;
}

TEST_F(Hostile, EveryPathTheEngineReadsMustBeARegularFile)
{
    // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
    // engine; the time limits below would show it.
    const std::string fifo = work("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = work("folder");
    fs::create_directories(folder);
    // Pairs the name that the error reply uses for a file with a function that puts the path under
    // test into that one field and leaves the rest valid.
    struct Field
    {
        const char* what;
        std::function<std::string(const std::string& id, const std::string& path)> line;
    };
    const std::vector<Field> fields = {
        {"input",
         [&](const std::string& id, const std::string& p)
         {
             Convert c = convert(id);
             c.input = p;
             return c.line();
         }},
        {"content encoder",
         [&](const std::string& id, const std::string& p)
         {
             Convert c = convert(id);
             c.content = p;
             return c.line();
         }},
        {"synthesizer",
         [&](const std::string& id, const std::string& p)
         {
             Convert c = convert(id);
             c.synth = p;
             return c.line();
         }},
        {"pitch model",
         [&](const std::string& id, const std::string& p)
         {
             Convert c = convert(id);
             c.pitch = p;
             return c.line();
         }},
        {"index bank",
         [&](const std::string& id, const std::string& p)
         {
             Convert c = convert(id);
             c.bank = p;
             return c.line();
         }},
        {"checkpoint",
         [&](const std::string& id, const std::string& p) {
             return joinFields({"BAKE", id, p, kSkeleton, work(id + ".onnx")}) + "\n";
         }},
        {"skeleton",
         [&](const std::string& id, const std::string& p) {
             return joinFields({"BAKE", id, kCheckpoint, p, work(id + ".onnx")}) + "\n";
         }},
        {"faiss index",
         [&](const std::string& id, const std::string& p) {
             return joinFields({"BANK", id, p, work(id + ".bank")}) + "\n";
         }},
    };
    // The engine's /dev/stdin is the request pipe itself, so reading it as a file would swallow
    // the requests that follow.
    for (const std::string& path : {fifo, folder, std::string("/dev/null"), std::string("/dev/stdin")})
    {
        // One engine takes all eight bad requests for a path, so each refusal must leave it able
        // to answer the next. The ids f0 to f7 can repeat because every path gets a new engine.
        EngineChild engine(env());
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        int n = 0;
        for (const Field& field : fields)
        {
            const std::string id = "f" + std::to_string(n++);
            engine.send(field.line(id, path));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(finalReply(engine, id, 5s),
                      std::optional<std::string>("E\t" + id + "\t" + field.what +
                                                 " is not a regular file: " + path))
                << field.what << " as " << path;
            // The reply must come from a check made up front, not from a read that ends after a
            // while.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << field.what << " as " << path;
        }
        expectServingThenQuit(engine);
    }
    // The pipe and the folder are still there, and no refused job has created an output.
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"fifo", "folder", "take.wav"}));
}

TEST_F(Hostile, NonFiniteSamplesReadAsSilenceAndTheOutputIsFinite)
{
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    const float kInf = std::numeric_limits<float>::infinity();
    int n = 0;
    for (const double seconds : {0.5, 2.0, 4.0})
    {
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf})
        {
            for (const double where : {0.0, 0.5, 1.0})
            {
                std::vector<float> take = voicedTake(16000.0, seconds);
                // A position of 1.0 would be one past the end, so it is clamped: in the 0.5 s take
                // of 8000 samples the three places are 0, 4000 and 7999.
                const auto at = std::min(take.size() - 1, static_cast<size_t>(where * double(take.size())));
                take[at] = bad;
                // The counter gives each of the 27 takes its own input and output file, so no
                // check can read an earlier result.
                Convert c = convert("nf" + std::to_string(n++));
                c.input = work(c.id + "_in.wav");
                writeRawWav(c.input, take, 16000);
                engine.send(c.line());
                const auto reply = finalReply(engine, c.id);
                ASSERT_TRUE(reply.has_value());
                EXPECT_EQ(reply->rfind("D\t" + c.id + "\t16000.000000\tCPU\t", 0), 0u) << *reply;
                const std::vector<float> out = readSamples(c.output);
                // Summed in double. The shortest take has 4800 tone samples with a mean square
                // near 0.028, an energy of about 137, so a limit of 1.0 leaves room for changes by
                // the models but not for silence.
                double energy = 0.0;
                bool finite = true;
                for (const float v : out)
                {
                    finite = finite && std::isfinite(v);
                    energy += double(v) * v;
                }
                const std::string what = std::to_string(bad) + " at " + std::to_string(where) + " of " +
                                         std::to_string(seconds) + " s";
                EXPECT_TRUE(finite) << what;
                EXPECT_GT(energy, 1.0) << what; // not silenced by the bad sample
                // The bad sample is replaced, not cut out, so the length stays that of the input.
                EXPECT_EQ(out.size(), take.size()) << what;
            }
        }
    }
    expectServingThenQuit(engine);
}

TEST_F(Hostile, RatesAndLengthsOutOfBoundsAreRefusedBeforeAnyWork)
{
    // 128 KB of audio that declares 63 Hz, and the other rates the engine cannot honour.
    const std::string lowRate = work("low_rate.wav");
    // The 32000 samples last two seconds at 16 kHz, but at the declared 63 Hz they would last
    // about 508 s, or 508 million samples at an output rate of 1 MHz.
    writeRawWav(lowRate, voicedTake(16000.0, 2.0), 63);
    const std::string hugeRate = work("huge_rate.wav");
    writeRawWav(hugeRate, voicedTake(16000.0, 0.1), 2147483647u);
    // At 1 kHz into 1 MHz, 2.2 million samples would make 2.2 billion.
    const std::string longOut = work("long_out.wav");
    // 1000 Hz is itself allowed, so only the length can be refused: 2,200,000 samples times 1000
    // is 2,200,000,000, above 2^31 - 1 = 2,147,483,647.
    writeRawWav(longOut, std::vector<float>(2'200'000, 0.1f), 1000);
    struct Case
    {
        std::string input;
        std::string outputRate;
        std::string message;
    };
    // The first case has a bad input rate and a huge output; the input rate must be the one
    // reported. The 999.5 case shows that a fraction below the limit is neither rounded up nor cut
    // off.
    const std::vector<Case> cases = {
        {lowRate, "1000000", "input sample rate out of range (1 kHz to 1 MHz): 63 Hz"},
        {lowRate, "0", "input sample rate out of range (1 kHz to 1 MHz): 63 Hz"},
        {hugeRate, "0", "input sample rate out of range (1 kHz to 1 MHz): 2.14748e+09 Hz"},
        {input, "1", "output sample rate below 1 kHz: 1 Hz"},
        {input, "999.5", "output sample rate below 1 kHz: 999.5 Hz"},
        {longOut, "1000000", "output too long: 2200000000 samples (at most 2^31 - 1)"},
    };
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    int n = 0;
    for (const Case& c : cases)
    {
        Convert r = convert("b" + std::to_string(n++));
        r.input = c.input;
        r.outputRate = c.outputRate;
        engine.send(r.line());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(finalReply(engine, r.id), std::optional<std::string>("E\t" + r.id + "\t" + c.message));
        // The clock is checked apart from the reply, so a correct message that comes only after
        // heavy work still fails.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.message;
        EXPECT_FALSE(fs::exists(r.output)) << c.message;
    }
    // The lowest rates that are allowed still convert.
    Convert low = convert("edge");
    // Exactly 1000 must pass, which fixes the limit as inclusive next to the refused 999.5.
    low.outputRate = "1000";
    engine.send(low.line());
    const auto reply = finalReply(engine, low.id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind("D\tedge\t", 0), 0u) << *reply;
    // This has to come before the memory checks: the peak is recorded when waitExit reaps the
    // child and is 0 until then. The check for more than 0 keeps a missing reading from passing
    // the upper limit.
    expectServingThenQuit(engine);
    // The whole run, models included, stays far below what the 63 Hz file once asked for (5.5 GB).
    EXPECT_GT(engine.peakMemoryKb(), 0);
    EXPECT_LT(engine.peakMemoryKb(), 600 * 1024) << "peak " << engine.peakMemoryKb() / 1024 << " MiB";
}

TEST_F(Hostile, AnUnfinishedLastLineIsNeverRun)
{
    const std::string cut = work("cut");
    // One line for each command and one unknown word. Each would cause a reply or a file if it
    // ran, so silence and an unchanged folder show that it did not.
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"HELLO", "HELLO"},
        {"CANCEL", "CANCEL\tx"},
        {"CONVERT", convert("c").line()},
        {"BAKE", joinFields({"BAKE", "k", kCheckpoint, kSkeleton, cut})},
        {"BANK", joinFields({"BANK", "b", kFaiss, cut})},
        {"unknown", "NOPE\tx"},
    };
    for (const auto& [word, text] : lines)
    {
        // convert().line() ends in "\n" and the other entries do not; stripping it here makes all
        // of them unfinished.
        std::string line = text;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        EngineChild engine(env());
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        engine.send(line);
        // The end of input right after the text is what makes this the last line; until then the
        // engine could still be waiting for the rest. It also ends the engine, so every line needs
        // a new one.
        engine.closeInput();
        // Not even an error is expected, so "NOPE" must not be answered as an unknown command.
        EXPECT_EQ(engine.readAll(10s), std::vector<std::string>{}) << word;
        // End of input without QUIT counts as a normal exit.
        EXPECT_EQ(engine.waitExit(10s), 0) << word;
        EXPECT_EQ(workFiles(), std::vector<std::string>{"take.wav"}) << word;
    }
}

TEST_F(Hostile, NulAndControlBytesNeverReachAPathOrAReply)
{
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    struct Case
    {
        std::string line;
        std::string reply;
    };
    // Built by count, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    Convert withNul = convert("n1");
    // If the path were cut at the NUL, the engine would write out.wav, and the file list at the
    // end would show it.
    withNul.output = work("out.wav") + nul + ".txt";
    // Fields are counted from 0 at the command word. When the NUL is in field 0 or 1 there is no
    // usable id, so the reply carries "-" in its place.
    const std::vector<Case> cases = {
        {withNul.line(), "E\tn1\tNUL byte in request field 3"},
        {joinFields({"BANK", "n2", kFaiss, work("b.bank") + nul + "x"}) + "\n",
         "E\tn2\tNUL byte in request field 3"},
        {joinFields({"BAKE", "n3", kCheckpoint + nul, kSkeleton, work("m.onnx")}) + "\n",
         "E\tn3\tNUL byte in request field 2"},
        {"HEL" + nul + "LO\n", "E\t-\tNUL byte in request field 0"},
        {"BANK\tn" + nul + "4\tx\ty\n", "E\t-\tNUL byte in request field 1"},
        // Escape and the other C0 bytes in a message become spaces, as tabs do.
        {joinFields({"BANK", "c1", work("a\x1b[31mb\x01\x7f"), work("b.bank")}) + "\n",
         "E\tc1\tcannot open: " + work("a [31mb \x7f")},
        {"\x1b[2J\x07\n", "E\t-\tunknown command:  [2J "},
    };
    for (const Case& c : cases)
    {
        engine.send(c.line);
        const auto reply = engine.readLine(5s);
        EXPECT_EQ(reply, std::optional<std::string>(c.reply));
        if (reply)
        {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and fail the comparison. 0x7f is above the limit and is expected back unchanged.
            for (const char ch : *reply)
                EXPECT_TRUE(ch == '\t' || static_cast<unsigned char>(ch) >= 0x20) << *reply;
        }
    }
    expectServingThenQuit(engine);
    EXPECT_EQ(workFiles(), std::vector<std::string>{"take.wav"});
}

TEST_F(Hostile, ALinkAtTheOldTemporaryNameIsNeverWrittenThrough)
{
    const std::string victim = work("victim");
    std::ofstream(victim) << "keep me";
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    const Convert c = convert("s");
    // The names contain the child's process id, so the links can only be made after the engine has
    // started and before the first request is sent.
    const std::string pid = std::to_string(engine.processId());
    for (const std::string& squat : {c.output + ".tmp" + pid, c.output + ".tmp" + pid + ".0"})
        fs::create_symlink(victim, squat);
    // An existing output, a link included, is replaced as a whole and never written through.
    const std::string linkedOutput = work("linked.wav");
    fs::create_symlink(victim, linkedOutput);
    Convert intoLink = convert("l");
    intoLink.output = linkedOutput;
    for (const Convert& r : {c, intoLink})
    {
        engine.send(r.line());
        const auto reply = finalReply(engine, r.id);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->rfind("D\t" + r.id + "\t", 0), 0u) << *reply;
        // The result is read back through the requested path and must have the 16000 samples of
        // the input, so a reply without a written file does not pass.
        EXPECT_EQ(readSamples(r.output).size(), 16000u);
    }
    expectServingThenQuit(engine);
    std::ifstream in(victim);
    // Checked after the engine has exited, when it can no longer write. Both kinds of link pointed
    // here, so a write through either would have changed the text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    // The output path now holds a regular file in place of the link.
    EXPECT_FALSE(fs::is_symlink(linkedOutput));
}

TEST_F(Hostile, ADamagedCheckpointIsNotBaked)
{
    // One byte of a tensor's storage changed, as a bad download would: its CRC-32 no longer matches.
    const pth::ZipArchive archive = pth::readZip(kCheckpoint);
    std::string member;
    for (const auto& [name, entry] : archive.entries)
    {
        // Only a member of more than 16 bytes is taken, so that the byte at offset 7 changed below
        // lies inside its data.
        if (name.find("/data/") != std::string::npos && entry.size > 16)
        {
            member = name;
            break;
        }
    }
    ASSERT_FALSE(member.empty());
    std::vector<std::uint8_t> bytes = archive.data;
    // Flips a single bit and keeps every size, so the archive still opens and only the checksum
    // can tell. CRC-32 detects every single-bit change.
    bytes[archive.entries.at(member).offset + 7] ^= 0x10;
    const std::string damaged = work("damaged.pth");
    std::ofstream(damaged, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    engine.send(joinFields({"BAKE", "d", damaged, kSkeleton, work("m.onnx")}) + "\n");
    // The reply names the damaged member. It is read with readLine, so a progress line before it
    // would fail the test.
    EXPECT_EQ(engine.readLine(), std::optional<std::string>("E\td\tcheckpoint damaged: " + member));
    expectServingThenQuit(engine);
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"damaged.pth", "take.wav"}));
}

TEST_F(Hostile, AKilledBankOrBakeLeavesNoFileBehind)
{
    // The output path is kept beside the request line because the test must look for that file and
    // delete it between runs.
    struct Job
    {
        const char* word;
        std::string output;
        std::string line;
    };
    const std::vector<Job> jobs = {
        {"BANK", work("b.bank"), joinFields({"BANK", "j", kFaiss, work("b.bank")}) + "\n"},
        {"BAKE", work("m.onnx"), joinFields({"BAKE", "j", kCheckpoint, kSkeleton, work("m.onnx")}) + "\n"},
    };
    for (const Job& job : jobs)
    {
        // Kills spread from before the job starts to after its reply, so some land while it writes.
        std::chrono::microseconds doneAfter{0};
        {
            EngineChild engine(env());
            ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
            const auto start = std::chrono::steady_clock::now();
            engine.send(job.line);
            EXPECT_EQ(engine.readLine(), std::optional<std::string>("D\tj\tok\t-\t0")) << job.word;
            doneAfter = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            engine.closeInput();
            EXPECT_EQ(engine.waitExit(10s), 0);
            // The kill runs must start with only take.wav in the folder, or a leftover output
            // would look like a finished one.
            fs::remove(job.output);
        }
        for (int step = 0; step <= 12; ++step)
        {
            EngineChild engine(env());
            ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
            engine.send(job.line);
            // Steps 0 to 12 wait from 0 to 1.2 times the measured duration: for a job of 50 ms,
            // step 5 kills after 25 ms and step 12 after 60 ms.
            std::this_thread::sleep_for(doneAfter * step / 10);
            engine.signal(SIGKILL);
            // waitExit gives -1 for death by a signal. Waiting here also makes sure that the
            // process is gone before the folder is listed.
            EXPECT_EQ(engine.waitExit(10s), -1);
            const std::vector<std::string> files = workFiles();
            // Either nothing, or the whole output: never a temporary or a partial file.
            if (files.size() == 2)
            {
                // Both "b.bank" and "m.onnx" sort before "take.wav", so the output is the first
                // name. A temporary file in its place would have another name and fail.
                EXPECT_EQ(files[0], fs::path(job.output).filename().string()) << job.word;
                // Compared as std::string, since comparing two char pointers would test addresses.
                // The parser must accept the bank, which a cut-off file would not survive.
                if (job.word == std::string("BANK"))
                {
                    std::ifstream in(job.output, std::ios::binary);
                    const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
                    EXPECT_NO_THROW(parseIndexBank(bytes, job.output)) << job.word;
                }
                // Clears the folder for the next step.
                fs::remove(job.output);
            }
            else
                EXPECT_EQ(files, std::vector<std::string>{"take.wav"}) << job.word << " step " << step;
        }
    }
}

TEST_F(Hostile, NothingIsWrittenOutsideTheOutputAndTheAppDataFolder)
{
    EngineChild engine(env());
    ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
    const Convert c = convert("t");
    engine.send(c.line());
    const auto reply = finalReply(engine, c.id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind("D\tt\t", 0), 0u) << *reply;
    engine.send("QUIT\n");
    // The scan below waits for the exit, so files written while the engine shuts down are
    // included.
    EXPECT_EQ(engine.waitExit(10s), 0);
    for (const char* scratch : {"home", "tmp"})
    {
        std::vector<std::string> found;
        // Folders count as well as files, so even an empty cache folder under home fails the test.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path / scratch))
            found.push_back(entry.path().string());
        EXPECT_EQ(found, std::vector<std::string>{}) << scratch;
    }
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"t.wav", "take.wav"}));
    bool cached = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path / "appdata"))
        cached = cached || entry.is_regular_file();
    EXPECT_TRUE(cached); // the optimized-model cache is the one thing written besides the output
}

TEST_F(Hostile, CancelAndQuitAreAnsweredWithinASecondDuringALongTake)
{
    // Long enough that the denoiser alone runs for seconds.
    const std::string longTake = work("long.wav");
    // 120 s at 48 kHz are 5.76 million samples, about 23 MB of floats.
    ASSERT_TRUE(writeWavFloat(longTake, voicedTake(48000.0, 120.0), 48000.0));
    Convert c = convert("long");
    c.input = longTake;
    c.window = "0";
    {
        EngineChild engine(env());
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        engine.send(c.line());
        // Gives the job time to start, so the cancel meets running work and not a queued request.
        std::this_thread::sleep_for(500ms);
        const auto start = std::chrono::steady_clock::now();
        engine.send("CANCEL\tlong\n");
        // A cancelled job ends with a D line like a finished one, not with an error. The wait of
        // 30 s is longer than the limit checked next, so a slow cancel fails on time and not on a
        // missing reply.
        EXPECT_EQ(finalReply(engine, "long", 30s), std::optional<std::string>("D\tlong\tcancelled\t-\t0"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        expectServingThenQuit(engine);
    }
    {
        // One running and two queued: QUIT cancels them all and the program exits promptly.
        EngineChild engine(env());
        ASSERT_EQ(engine.readLine(), std::optional<std::string>("READY\t1"));
        for (const char* id : {"q1", "q2", "q3"})
        {
            // Each copy needs its own id and output, so that the replies can be told apart and no
            // two jobs share a file.
            Convert q = c;
            q.id = id;
            q.output = work(std::string(id) + ".wav");
            engine.send(q.line());
        }
        std::this_thread::sleep_for(500ms);
        const auto start = std::chrono::steady_clock::now();
        engine.send("QUIT\n");
        std::vector<std::string> replies;
        // Reads until the engine closes its output, so a reply sent late in the shutdown is also
        // seen. Progress lines are dropped because their number depends on timing.
        for (const auto& line : engine.readAll(30s))
        {
            if (line.rfind("P\t", 0) != 0)
                replies.push_back(line);
        }
        // The replies must come in the order in which the jobs were sent, one for each.
        EXPECT_EQ(replies, (std::vector<std::string>{"D\tq1\tcancelled\t-\t0", "D\tq2\tcancelled\t-\t0",
                                                     "D\tq3\tcancelled\t-\t0"}));
        EXPECT_EQ(engine.waitExit(30s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    // None of the four cancelled jobs may leave an output or a temporary file.
    EXPECT_EQ(workFiles(), (std::vector<std::string>{"long.wav", "take.wav"}));
}
} // namespace
} // namespace talmira::test
