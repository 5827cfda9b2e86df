// Window inputs, stitching at cuts and pieces back in place, on windows whose conversion is known.
#include "engine/Stitch.h"
#include "PipelineTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

namespace talmira
{
namespace
{
TEST(StitchTest, WindowInputsMirrorAboutTheSignalEnds)
{
    std::vector<float> live(10);
    std::iota(live.begin(), live.end(), 0.0f);
    struct Case
    {
        PlannedWindow w;
        std::vector<float> input;
    } cases[] = {
        {{0, 10, 0, 0, 3, 2, false, false, 0, 10}, {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7}},
        {{4, 8, 2, 1, 0, 0, true, true, 0, 10}, {2, 3, 4, 5, 6, 7, 8}},
        {{0, 5, 0, 2, 1, 0, false, true, 0, 10}, {1, 0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& k : cases)
        EXPECT_EQ(windowInput(live, k.w), k.input);
}

// Three windows of a 3 s live buffer at 16 kHz, with 0.5 s of context at each cut and padding at the ends.
std::vector<PlannedWindow> threeWindows()
{
    return {{0, 16000, 0, 8000, 4000, 0, false, true, 0, 48000},
            {16000, 32000, 8000, 8000, 0, 0, true, true, 0, 48000},
            {32000, 48000, 8000, 0, 0, 4000, true, false, 0, 48000}};
}

std::vector<float> noise(std::size_t n)
{
    std::vector<float> x(n);
    uint32_t state = 12345;
    for (float& v : x)
    {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return x;
}

// A conversion that returns its input, delayed by `delay` samples, and a track that names each 10 ms
// frame of the input by its frame number in the live buffer.
std::vector<WindowOutput> identityOutputs(const std::vector<float>& live,
                                          const std::vector<PlannedWindow>& plan,
                                          const std::vector<int>& delays, std::size_t unrelated = 99)
{
    std::vector<WindowOutput> outputs;
    for (std::size_t k = 0; k < plan.size(); ++k)
    {
        WindowOutput o;
        o.audio = windowInput(live, plan[k]);
        o.audio.insert(o.audio.begin(), static_cast<std::size_t>(delays[k]), 0.0f);
        if (k == unrelated)
            o.audio = noise(o.audio.size());
        const double first =
            (static_cast<double>(plan[k].start) - plan[k].contextBefore - plan[k].padBefore) / 160.0;
        for (std::size_t i = 0; i < o.audio.size() / 160; ++i)
            o.track.push_back(static_cast<float>(first + static_cast<double>(i)));
        o.nativeRate = 16000.0 + static_cast<double>(k);
        outputs.push_back(std::move(o));
    }
    return outputs;
}

TEST(StitchTest, WindowsThatRepeatTheirInputStitchBackToIt)
{
    const std::vector<float> live = test::voiceLike(3.0, 16000.0);
    // A window delayed by a few samples is found and pulled back into line at its cut.
    for (const std::vector<int>& delays : {std::vector<int>{0, 0, 0}, std::vector<int>{0, 3, 0}, {0, 0, 17}})
    {
        SCOPED_TRACE(delays[1] + delays[2]);
        const auto plan = threeWindows();
        const StitchedSignal s =
            stitchWindows(plan, identityOutputs(live, plan, delays), live.size(), 16000.0, 16000.0);
        ASSERT_EQ(s.audio.size(), live.size() + 1);
        float worst = 0.0f;
        for (std::size_t i = 0; i < live.size(); ++i)
            worst = std::max(worst, std::abs(s.audio[i] - live[i]));
        EXPECT_LT(worst, 1e-6f);
        EXPECT_EQ(s.nativeRate, 16002.0);
        ASSERT_EQ(s.track.size(), 301u);
        for (std::size_t j = 0; j < 300; ++j)
            ASSERT_EQ(s.track[j], static_cast<float>(j)) << "frame " << j;
    }
}

TEST(StitchTest, AnUnrelatedWindowIsFadedInWithEqualPowerAndReportedNotAligned)
{
    const std::vector<float> live = test::voiceLike(3.0, 16000.0);
    const auto plan = threeWindows();
    test::ScopedEnv profile("KESTA_PROFILE", "1");
    ::testing::internal::CaptureStderr();
    const StitchedSignal s =
        stitchWindows(plan, identityOutputs(live, plan, {0, 0, 0}, 1), live.size(), 16000.0, 16000.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[cond] cut at 1.000 s:"), std::string::npos) << err;
    EXPECT_NE(err.find("(not aligned)"), std::string::npos) << err;
    // Past the cross-fade the second window is laid down as it came (its output starts at 8000).
    const std::vector<float> second = noise(windowInput(live, plan[1]).size());
    for (std::size_t i = 16200; i < 31000; ++i)
        ASSERT_EQ(s.audio[i], second[i - 8000]) << i;
    // Equal-power fade at the cut (xfade = 320 samples from 15840).
    const float w = (100.0f + 0.5f) / 320.0f;
    const float theta = w * 1.5707963f;
    EXPECT_NEAR(s.audio[15940], second[15940 - 8000] * std::sin(theta) + std::cos(theta) * live[15940],
                1e-6f);
}

TEST(StitchTest, PiecesGoBackWithFadesOnlyAwayFromTheSignalEnds)
{
    // Rate 1 kHz: fades of 10 samples in and 30 out.
    const std::vector<LivePiece> pieces{{0, 1000, true, false}, {3000, 4000, false, true}};
    StitchedSignal live;
    live.audio.assign(2001, 1.0f);
    live.track.assign(201, 5.0f);
    std::vector<float> audio(4000, 0.0f), track(400, 0.0f);
    placePieces(pieces, {0, 1000}, live, 4000, 1000.0, 1000.0, audio, track);
    EXPECT_EQ(audio[0], 1.0f);   // the signal's own start: no fade in
    EXPECT_EQ(audio[999], 0.0f); // faded out before the silence
    EXPECT_FLOAT_EQ(audio[970], 29.0f / 30.0f);
    EXPECT_EQ(audio[3000], 0.0f); // faded in after the silence
    EXPECT_FLOAT_EQ(audio[3005], 0.5f);
    EXPECT_EQ(audio[3999], 1.0f); // the signal's own end: no fade out
    for (std::size_t i = 1000; i < 3000; ++i)
        ASSERT_EQ(audio[i], 0.0f) << i;
    for (std::size_t j = 0; j < 400; ++j)
        EXPECT_EQ(track[j], (j < 100 || j >= 300) ? 5.0f : 0.0f) << j;
}
// Placing the pieces in the live signal's own storage gives exactly what copying them into a new output
// gives: pieces that move far, a piece that moves not at all, one cut short by the output's end, a
// rate change, and a live signal longer than the output.
TEST(StitchTest, PiecesPlacedInPlaceMatchPiecesCopiedOut)
{
    struct Case
    {
        std::vector<LivePiece> pieces;
        std::vector<uint64_t> offsets;
        uint64_t n;
        double r, R;
    } cases[] = {
        {{{0, 700, true, false}, {1500, 2600, false, false}, {5000, 6000, false, true}},
         {0, 700, 1800},
         6000,
         1000.0,
         1000.0},
        {{{200, 900, false, false}, {3000, 3999, false, false}}, {0, 700}, 4000, 44100.0, 48000.0},
        {{{0, 1000, true, false}, {1001, 2000, false, true}}, {0, 1000}, 2000, 48000.0, 16000.0},
        {{{10, 20, false, false}, {30, 2000, false, true}}, {0, 10}, 2000, 16000.0, 48000.0},
    };
    for (const Case& c : cases)
    {
        uint64_t liveLength = 0;
        for (const LivePiece& p : c.pieces)
            liveLength += p.end - p.start;
        const double ratio = c.R / c.r;
        StitchedSignal live;
        live.audio.resize(static_cast<std::size_t>(std::llround(static_cast<double>(liveLength) * ratio)) +
                          1);
        for (std::size_t i = 0; i < live.audio.size(); ++i)
            live.audio[i] = 0.25f + static_cast<float>(i % 97) / 97.0f;
        live.track.assign(static_cast<std::size_t>(liveLength * 100 / c.r) + 2, 3.0f);
        const auto outLen = static_cast<uint64_t>(std::llround(static_cast<double>(c.n) * ratio));
        const auto trackLen = static_cast<std::size_t>(std::ceil(static_cast<double>(c.n) * 100.0 / c.r));
        std::vector<float> copied(outLen, 0.0f), copiedTrack(trackLen, 0.0f), placedTrack(trackLen, 0.0f);
        placePieces(c.pieces, c.offsets, live, c.n, c.r, c.R, copied, copiedTrack);
        StitchedSignal moved = live;
        const std::vector<float> placed =
            placePiecesInPlace(c.pieces, c.offsets, moved, c.n, c.r, c.R, outLen, placedTrack);
        EXPECT_EQ(placed, copied) << c.r << " -> " << c.R;
        EXPECT_EQ(placedTrack, copiedTrack) << c.r << " -> " << c.R;
    }
}
} // namespace
} // namespace talmira
