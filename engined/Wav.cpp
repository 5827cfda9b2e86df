#include "engined/Wav.h"

#include "platform/Files.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace talmira
{
namespace
{
constexpr sf_count_t kBlockFrames = 4096;

struct SndfileCloser
{
    void operator()(SNDFILE* file) const { sf_close(file); }
};

struct FdCloser
{
    int fd;
    ~FdCloser() { ::close(fd); }
};

bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

uint32_t le32(const unsigned char* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Explains a refused RIFF or RF64 file whose format chunk names no channels or no rate, which the
// decoder reports only vaguely; empty when the file's head shows neither.
std::string explainFormatChunk(int fd)
{
    unsigned char head[4096];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    if (size < 12 || (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return {};
    size_t at = 12;
    while (at + 8 <= size)
    {
        const uint32_t chunkSize = le32(head + at + 4);
        if (std::memcmp(head + at, "fmt ", 4) == 0)
        {
            if (at + 8 + 8 > size)
                return {};
            if ((head[at + 10] | head[at + 11] << 8) == 0)
                return "the file has no channels";
            if (le32(head + at + 12) == 0)
                return "the file has a sample rate of 0";
            return {};
        }
        if (chunkSize > size)
            return {};
        at += 8 + chunkSize + (chunkSize & 1);
    }
    return {};
}

void putLe16(unsigned char*& p, uint16_t v)
{
    *p++ = static_cast<unsigned char>(v);
    *p++ = static_cast<unsigned char>(v >> 8);
}

void putLe32(unsigned char*& p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<unsigned char>(v >> (8 * i));
}

void putTag(unsigned char*& p, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<unsigned char>(tag[i]);
}

bool writeSamples(PendingFile& file, const std::vector<float>& samples)
{
    unsigned char block[4 * 4096];
    size_t done = 0;
    while (done < samples.size())
    {
        const size_t count = std::min<size_t>(4096, samples.size() - done);
        unsigned char* p = block;
        for (size_t i = 0; i < count; ++i)
            putLe32(p, std::bit_cast<uint32_t>(samples[done + i]));
        if (!file.write(block, 4 * count))
            return false;
        done += count;
    }
    return true;
}

bool writeWhole(PendingFile& file, const std::vector<float>& samples, uint32_t rate)
{
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 4);
    unsigned char header[44];
    unsigned char* p = header;
    putTag(p, "RIFF");
    putLe32(p, 36 + dataBytes);
    putTag(p, "WAVE");
    putTag(p, "fmt ");
    putLe32(p, 16);
    putLe16(p, 3); // IEEE float
    putLe16(p, 1);
    putLe32(p, rate);
    putLe32(p, rate * 4);
    putLe16(p, 4);
    putLe16(p, 32);
    putTag(p, "data");
    putLe32(p, dataBytes);
    return file.write(header, sizeof header) && writeSamples(file, samples);
}
} // namespace

bool readWavMono(const std::string& path, std::vector<float>& samples, double& sampleRate, std::string* why)
{
    samples.clear();
    int fd = -1;
    try
    {
        fd = openRegularFile(path);
    }
    catch (const std::exception& e)
    {
        return fail(why, e.what());
    }
    const FdCloser closer{fd};
    // The decoder gets a copy of the descriptor: it closes what it is given even when it fails to
    // open, and the original is still needed to explain the failure.
    const int decoderFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (decoderFd < 0)
        return fail(why, "cannot open: " + path);
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(decoderFd, SFM_READ, &info, SF_TRUE));
    if (!file)
    {
        const std::string reason = sf_strerror(nullptr);
        const std::string format = explainFormatChunk(fd);
        return fail(why, format.empty() ? reason : format);
    }
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64 &&
        container != SF_FORMAT_W64)
        return fail(why, "not a WAV, RF64 or Wave64 file");
    if (info.channels < 1)
        return fail(why, "the file has no channels");
    if (info.samplerate < 1)
        return fail(why, "the file has a sample rate of 0");
    const int channels = info.channels;
    const float share = 1.0f / static_cast<float>(channels);
    // Decoded a block at a time, so only the mono result is ever held whole.
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels));
    if (info.frames > 0 && info.frames < (sf_count_t{1} << 31))
        samples.reserve(static_cast<size_t>(info.frames));
    for (;;)
    {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
        if (got <= 0)
            break;
        for (sf_count_t f = 0; f < got; ++f)
        {
            const float* frame = block.data() + f * channels;
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
            {
                // One NaN or infinity would spread through every filter after it: it reads as silence.
                if (std::isfinite(frame[c]))
                    sum += frame[c] * share;
            }
            samples.push_back(sum);
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    {
        samples.clear();
        return fail(why, sf_strerror(file.get()));
    }
    sampleRate = static_cast<double>(info.samplerate);
    return true;
}

bool writeWavFloat(const std::string& path, const std::vector<float>& samples, double sampleRate)
{
    // The sizes must fit the 32-bit fields of the plain header.
    if (!(sampleRate >= 1.0 && sampleRate < 1073741824.0) || samples.size() > (0xFFFFFFFFu - 36u) / 4u)
        return false;
    try
    {
        PendingFile file(path);
        return writeWhole(file, samples, static_cast<uint32_t>(sampleRate)) && file.publish(true);
    }
    catch (const std::exception&)
    {
        // The folder refused the file: reported as a failed write, like every other write failure.
        return false;
    }
}
} // namespace talmira
