// Every stage of a conversion that can run for seconds polls the cancel request often and leaves at
// once when it says so.
#include "engine/Conditioning.h"
#include "engine/Pitch.h"
#include "engine/Resampler.h"
#include "engine/Stitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace talmira
{
namespace
{
std::vector<float> noise(std::size_t n)
{
    std::vector<float> out(n);
    std::uint32_t state = 12345;
    for (float& v : out)
    {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f * 0.4f - 0.2f;
    }
    return out;
}

struct Stage
{
    const char* name;
    double seconds; // of audio given to the stage
    double rate;    // of that audio
    std::function<void(const std::vector<float>&, const StopCheck&)> run;
};

std::vector<Stage> stages()
{
    return {
        {"denoise", 20.0, 48000.0, [](const auto& x, const auto& stop) { denoise(x, 48000.0, 12.0, stop); }},
        {"level analysis", 20.0, 48000.0,
         [](const auto& x, const auto& stop) { analyzeLevels(x, 48000.0, stop); }},
        {"resampling (polyphase)", 20.0, 48000.0,
         [](const auto& x, const auto& stop) { resample(x, 48000.0, 16000.0, 0, stop); }},
        {"resampling (libsamplerate)", 5.0, 48000.0,
         [](const auto& x, const auto& stop) { resample(x, 48000.5, 16000.0, 0, stop); }},
        {"cpu pitch", 20.0, 16000.0,
         [](const auto& x, const auto& stop)
         { estimatePitchCpu(x, static_cast<int64_t>(x.size() / 160), stop); }},
        {"stitching", 20.0, 16000.0,
         [](const auto& x, const auto& stop)
         {
             // Windows of a quarter second, each with its converted audio; stitching polls once a window.
             std::vector<PlannedWindow> plan;
             std::vector<WindowOutput> outputs;
             for (uint64_t start = 0; start < x.size(); start += 4000)
             {
                 PlannedWindow w;
                 w.start = start;
                 w.end = std::min<uint64_t>(start + 4000, x.size());
                 w.cutBefore = start > 0;
                 w.cutAfter = w.end < x.size();
                 plan.push_back(w);
                 outputs.push_back(
                     {std::vector<float>(x.begin() + long(w.start), x.begin() + long(w.end)), {}, 16000.0});
             }
             stitchWindows(plan, outputs, x.size(), 16000.0, 16000.0, stop);
         }},
    };
}

TEST(StopPoll, EveryLongStagePollsOftenAndStopsAtOnce)
{
    for (const Stage& stage : stages())
    {
        const std::vector<float> signal = noise(static_cast<std::size_t>(stage.seconds * stage.rate));
        // Every stage runs at many times real speed, so a poll per half second of audio is a poll every
        // few milliseconds of work, whatever the machine.
        int polls = 0;
        stage.run(signal, [&polls] { return ++polls, false; });
        EXPECT_GE(polls, static_cast<int>(2.0 * stage.seconds)) << stage.name;

        // Asked to stop at the second poll, it throws there.
        int asked = 0;
        EXPECT_THROW(stage.run(signal, [&asked] { return ++asked >= 2; }), ConversionCancelled) << stage.name;
        EXPECT_EQ(asked, 2) << stage.name;
    }
}

} // namespace
} // namespace talmira
