// WAV input (every container flavour, mixed down) and the float WAV output.
#include "engined/Wav.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace talmira
{
namespace
{
class WavFiles : public ::testing::Test
{
  protected:
    // mkdtemp overwrites the X characters in place, so the pattern has to be a mutable string, and
    // dir is taken from it only after the call succeeds.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "talmira-wav-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

// Channel c of frame i; the mean over the channels is known in closed form.
float channelValue(int c, int i)
{
    // Channels differ in frequency and offset, so leaving one out changes the mean. With six
    // channels the peak is at most 0.4 + 0.25 = 0.65, which keeps the integer formats from
    // clipping.
    return 0.4f * std::sin(0.01f * static_cast<float>(i) * static_cast<float>(c + 1)) +
           0.05f * static_cast<float>(c);
}

float meanValue(int channels, int i)
{
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c)
        sum += channelValue(c, i) / static_cast<float>(channels);
    return sum;
}

// Writes interleaved frames: sample c of frame i sits at i * channels + c. A failed ASSERT here
// returns from this helper only, and the calling test carries on.
void writeWithSndfile(const std::string& file, int format, int channels, int rate, int frames)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    std::vector<float> data(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(i) * channels + c] = channelValue(c, i);
    // The _writef_ call counts frames, not single samples, so the expected result is frames
    // whatever the channel count.
    EXPECT_EQ(sf_writef_float(out, data.data(), frames), frames);
    // Closing completes the header and flushes the data, so it has to happen before the file is
    // read back.
    sf_close(out);
}

struct Flavour
{
    const char* name;
    int format;
    int channels;
    // Largest absolute error allowed per mixed sample, chosen by format: an 8-bit step is 1/128,
    // about 0.0078, hence 1e-2, while a 16-bit step is about 0.00003 and fits well within 1e-4.
    float tolerance;
};

TEST_F(WavFiles, EveryFlavourReadsAlikeAndMixesDown)
{
    const Flavour flavours[] = {
        {"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1e-4f},
        {"pcmu8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 1e-2f},
        {"pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 1e-6f},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 1e-6f},
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 1e-6f},
        {"extensible", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, 1e-4f},
        {"rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 2, 1e-6f},
        {"wave64", SF_FORMAT_W64 | SF_FORMAT_PCM_32, 3, 1e-6f},
        {"adpcm", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 5e-2f},
    };
    // Not a multiple of the decoder's block, so the last short block counts too.
    const int frames = 4096 * 2 + 77;
    for (const Flavour& f : flavours)
    {
        // Every flavour gets the .wav extension, RF64 and Wave64 included, so the name does not
        // tell the containers apart.
        const std::string file = path(std::string(f.name) + ".wav");
        writeWithSndfile(file, f.format, f.channels, 22050, frames);
        std::vector<float> samples;
        double rate = 0.0;
        ASSERT_TRUE(readWavMono(file, samples, rate)) << f.name;
        EXPECT_EQ(rate, 22050.0) << f.name;
        // At least, not exactly, because ADPCM is stored in fixed-size blocks and may decode to
        // extra samples after the last real one. The loop below compares only the first 8269. It
        // indexes without a check, so this must stop the test when samples are missing.
        ASSERT_GE(samples.size(), static_cast<size_t>(frames)) << f.name;
        float worst = 0.0f;
        for (int i = 0; i < frames; ++i)
            worst = std::max(worst, std::abs(samples[i] - meanValue(f.channels, i)));
        EXPECT_LE(worst, f.tolerance) << f.name;
    }
}

// The 44-byte header of a PCM WAV with the given rate and channel count, and a few data bytes.
std::string pcmHeader(uint32_t rate, uint16_t channels)
{
    std::string h;
    // Emits the low byte first by shifting, so the header comes out the same on any host byte
    // order.
    auto le32 = [&](uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            h += static_cast<char>(v >> (8 * i));
    };
    auto le16 = [&](uint16_t v)
    {
        h += static_cast<char>(v);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 36 remaining header bytes plus 8 data bytes
    // make 44, for a file of 52 bytes.
    le32(36 + 8);
    h += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(channels);
    le32(rate);
    // Two bytes per sample: 8000 Hz mono gives 16000. A zero rate or channel count makes this 0
    // too, so the header stays consistent with itself.
    le32(rate * 2u * channels);
    le16(static_cast<uint16_t>(2 * channels));
    le16(16);
    h += "data";
    le32(8);
    h += std::string(8, '\0');
    return h;
}

TEST_F(WavFiles, RefusesWhatIsNotAReadableWav)
{
    // These three are valid audio that libsndfile itself can write, so the refusal has to come
    // from the container type and not from a decoding error.
    writeWithSndfile(path("a.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 100);
    writeWithSndfile(path("a.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, 100);
    writeWithSndfile(path("a.au"), SF_FORMAT_AU | SF_FORMAT_FLOAT, 1, 8000, 100);
    std::ofstream(path("garbage.wav")) << "this is not audio at all, not even close";
    // Each header has just one zero field, so the reason reported can be tied to that field. The
    // stream is a temporary and closes at the end of the statement, before the file is read.
    std::ofstream(path("rate0.wav"), std::ios::binary) << pcmHeader(0, 1);
    std::ofstream(path("channels0.wav"), std::ios::binary) << pcmHeader(8000, 0);
    for (const char* name :
         {"missing.wav", "a.aiff", "a.flac", "a.au", "garbage.wav", "rate0.wav", "channels0.wav"})
    {
        // Starts non-empty so that the check below shows a failed read clears the caller's vector
        // instead of leaving old samples in it.
        std::vector<float> samples{1.0f};
        double rate = -1.0;
        std::string why;
        EXPECT_FALSE(readWavMono(path(name), samples, rate, &why)) << name;
        EXPECT_FALSE(why.empty()) << name;
        EXPECT_TRUE(samples.empty()) << name;
    }
    const struct
    {
        const char* name;
        const char* why;
    } reasons[] = {
        {"a.flac", "not a WAV, RF64 or Wave64 file"},
        {"rate0.wav", "the file has a sample rate of 0"},
        {"channels0.wav", "the file has no channels"},
    };
    for (const auto& r : reasons)
    {
        std::string why;
        std::vector<float> samples;
        double rate = 0.0;
        EXPECT_FALSE(readWavMono(path(r.name), samples, rate, &why));
        EXPECT_EQ(why, r.why);
    }
}

// A file that cannot be opened yields an empty string, so callers notice it through their size or
// content comparison.
std::string fileBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes from the high byte down: 44 AC 00 00 becomes 0xAC44, which is 44100. The unsigned char cast
// stops bytes such as AC from being sign-extended. There is no range check, so the caller must
// make sure that at + 3 lies inside the string.
uint32_t le32At(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

uint16_t le16At(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST_F(WavFiles, WritesThePlainFloatHeaderAndEverySample)
{
    const std::vector<float> samples = {0.0f, 0.5f, -1.0f, 1e-30f, 0.25f};
    const std::string file = path("out.wav");
    ASSERT_TRUE(writeWavFloat(file, samples, 44100.7));
    const std::string bytes = fileBytes(file);
    // Five samples make 44 + 20 = 64 bytes. This is an ASSERT because the fixed offsets below are
    // read without bounds checks.
    ASSERT_EQ(bytes.size(), 44u + 4 * samples.size());
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32At(bytes, 4), 36u + 4 * samples.size());
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32At(bytes, 16), 16u);
    EXPECT_EQ(le16At(bytes, 20), 3);       // IEEE float
    EXPECT_EQ(le16At(bytes, 22), 1);       // channels
    EXPECT_EQ(le32At(bytes, 24), 44100u);  // cut toward zero
    EXPECT_EQ(le32At(bytes, 28), 176400u); // byte rate
    EXPECT_EQ(le16At(bytes, 32), 4);       // block align
    EXPECT_EQ(le16At(bytes, 34), 32);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(le32At(bytes, 40), 4 * samples.size());
    // A bitwise comparison, so even 1e-30f must be stored unrounded. It relies on the host keeping
    // floats in little-endian order, as the file does.
    EXPECT_EQ(std::memcmp(bytes.data() + 44, samples.data(), 4 * samples.size()), 0);

    std::vector<float> back;
    double rate = 0.0;
    // With one channel the mixdown changes nothing, so the samples must come back exactly equal,
    // while the rate returns without its fraction.
    ASSERT_TRUE(readWavMono(file, back, rate));
    EXPECT_EQ(back, samples);
    EXPECT_EQ(rate, 44100.0);

    // No samples is valid input and gives a bare header. Writing to the same path also shows that
    // the earlier 64-byte file is replaced, not partly overwritten.
    ASSERT_TRUE(writeWavFloat(file, {}, 16000.0));
    EXPECT_EQ(fileBytes(file).size(), 44u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(WavFiles, AFailedWriteLeavesNothingAtThePath)
{
    const std::string file = path("kept.wav");
    std::ofstream(file) << "earlier";
    // 0.4 cut toward zero is a rate of 0, so the write is refused and the file already at the path
    // keeps its content.
    EXPECT_FALSE(writeWavFloat(file, {0.1f}, 0.4)); // no whole hertz
    EXPECT_EQ(fileBytes(file), "earlier");
    // The parent folder does not exist and the writer does not create it: the count below still
    // finds only kept.wav in the directory.
    EXPECT_FALSE(writeWavFloat(path("no/such/folder/out.wav"), {0.1f}, 16000.0));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
}
} // namespace
} // namespace talmira
