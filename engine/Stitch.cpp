/*
 * Rebuilds one signal from separately converted windows, then puts its pieces back at their places
 * in the output. A LiveStitch carries the growing audio and pitch track from startStitch through
 * one stitchWindow per window to finishStitch, which moves the signal out. Windows must come in
 * plan order, because each is aligned to and faded against what the one before wrote past their
 * cut. Positions are planned in input samples and turned into output samples or track frames by
 * one rounding rule.
 */
#include "engine/Stitch.h"

#include "engine/StageTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace talmira
{
std::vector<float> windowInput(const std::vector<float>& live, const PlannedWindow& w)
{
    const auto size = static_cast<int64_t>(live.size());
    // Clamping repeats the buffer's first or last sample when a reflection runs past either end of
    // the live buffer.
    const auto at = [&](int64_t i)
    { return live[static_cast<std::size_t>(std::clamp<int64_t>(i, 0, size - 1))]; };
    const auto a = static_cast<int64_t>(w.start - w.contextBefore);
    const auto b = static_cast<int64_t>(w.end + w.contextAfter);
    const auto padBefore = static_cast<int64_t>(w.padBefore), padAfter = static_cast<int64_t>(w.padAfter);
    std::vector<float> input;
    // The clamp above needs at least one sample, so an empty buffer ends here.
    if (size == 0)
        return input;
    input.reserve(static_cast<std::size_t>(padBefore + (b - a) + padAfter));
    // Mirrors around sample a without repeating it: a = 10 and padBefore = 3 push samples 13, 12
    // and 11 before the copy starts at 10. The end works the same way, so b = 20 is followed by
    // 18, 17 and 16.
    for (int64_t i = 0; i < padBefore; ++i)
        input.push_back(at(a + padBefore - i));
    input.insert(input.end(), live.begin() + a, live.begin() + b);
    for (int64_t i = 0; i < padAfter; ++i)
        input.push_back(at(b - 2 - i));
    return input;
}

namespace
{
// Spans that share an input boundary also share its rounded output position, so they meet without
// gap or overlap. At r = 16000 and R = 48000, input sample 8000 is output sample 24000 and track
// frame 50.
struct OutputGrid
{
    double r, R;
    int64_t toOut(uint64_t p) const { return std::llround(static_cast<double>(p) * R / r); }
    int64_t toTrack(uint64_t p) const { return std::llround(static_cast<double>(p) * 100.0 / r); }
};

// O[x - origin - shift], silent outside the window's output.
struct PlacedWindow
{
    const std::vector<float>& samples;
    int64_t origin;
    float at(int64_t x, int64_t shift) const
    {
        // A positive shift moves the window later: its sample 0 then lies at origin + shift.
        const int64_t i = x - origin - shift;
        return i >= 0 && i < static_cast<int64_t>(samples.size()) ? samples[static_cast<std::size_t>(i)]
                                                                  : 0.0f;
    }
};

struct CutMatch
{
    int64_t lag = 0;
    double corr = 0.0;
    double energy = 0.0;
    int64_t regionLength = 0;
};

// The lag at which the new window best continues what the previous one wrote past the cut.
CutMatch matchAtCut(const std::vector<float>& B, const PlacedWindow& O, int64_t s, int64_t half,
                    int64_t maxLag)
{
    CutMatch m;
    const int64_t a0 = std::max<int64_t>(0, s - half);
    const int64_t a1 = std::min<int64_t>(s + half, static_cast<int64_t>(B.size()));
    m.regionLength = std::max<int64_t>(0, a1 - a0);
    for (int64_t x = a0; x < a1; ++x)
        m.energy += static_cast<double>(B[static_cast<std::size_t>(x)]) * B[static_cast<std::size_t>(x)];
    // Silence has nothing to correlate with and would divide by zero below; corr stays 0, which
    // sends stitchWindow to its unaligned fade.
    if (m.energy <= 0.0)
        return m;
    double bestScore = -2.0;
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag)
    {
        double cross = 0.0, own = 0.0;
        for (int64_t x = a0; x < a1; ++x)
        {
            const double y = O.at(x, lag);
            cross += B[static_cast<std::size_t>(x)] * y;
            own += y * y;
        }
        const double corr = own > 0.0 ? cross / std::sqrt(m.energy * own) : 0.0;
        // The penalty reaches 0.02 at the largest lag, so near ties go to the smaller shift: 0.91
        // at maxLag scores 0.89 and loses to 0.90 at lag 0. m.corr keeps the unpenalised value for
        // the caller's threshold.
        const double score = corr - static_cast<double>(std::abs(lag)) * 0.02 / std::max<int64_t>(1, maxLag);
        if (score > bestScore)
        {
            bestScore = score;
            m.lag = lag;
            m.corr = corr;
        }
    }
    return m;
}
} // namespace

LiveStitch startStitch(uint64_t liveLength, double r, double R, uint64_t reserve)
{
    LiveStitch st;
    st.r = r;
    st.R = R;
    const OutputGrid grid{r, R};
    st.size = grid.toOut(liveLength) + 1;
    // Reserved, not written: the signal grows as windows are laid down, without moving.
    st.signal.audio.reserve(
        static_cast<std::size_t>(std::max<int64_t>(st.size, static_cast<int64_t>(reserve))));
    // Frames that no window supplies stay 0. One second of input gives 101 entries.
    st.signal.track.assign(
        static_cast<std::size_t>(std::ceil(static_cast<double>(liveLength) * 100.0 / r)) + 1, 0.0f);
    return st;
}

void stitchWindow(LiveStitch& st, const PlannedWindow& w, const WindowOutput& out)
{
    const OutputGrid grid{st.r, st.R};
    const double R = st.R;
    StitchedSignal& result = st.signal;
    std::vector<float>& B = result.audio;
    const int64_t sizeB = st.size;
    // At R = 48000 the fade is at most 960 samples, the lag at most 312 either way, and the
    // compared region reaches at most 960 to each side of the cut.
    const int64_t xfadeMax = std::max<int64_t>(2, std::llround(R * 0.02));
    const int64_t lagMax = std::llround(R * 0.0065);
    const int64_t searchMax = std::max<int64_t>(4, std::llround(R * 0.02));

    // The window's own span of the track; its context and padding frames are dropped.
    const int64_t t0 = grid.toTrack(w.start), t1 = grid.toTrack(w.end);
    // out.track counts from the start of the padded input, so the window's own first frame lies
    // this far in.
    const int64_t tOff = grid.toTrack(w.padBefore + w.contextBefore);
    for (int64_t j = t0; j < t1; ++j)
    {
        const int64_t from = j - t0 + tOff;
        if (j < static_cast<int64_t>(result.track.size()) && from >= 0 &&
            from < static_cast<int64_t>(out.track.size()))
            result.track[static_cast<std::size_t>(j)] = out.track[static_cast<std::size_t>(from)];
    }
    if (out.nativeRate > 0.0)
        result.nativeRate = out.nativeRate;
    // A window without audio still leaves its track and rate behind.
    if (out.audio.empty())
        return;

    // Sample 0 of the output belongs to the start of the padding, which can lie before the live
    // signal. Converting the two unsigned positions apart and subtracting them as signed numbers
    // allows a negative origin.
    const PlacedWindow O{out.audio, grid.toOut(w.start - w.contextBefore) - grid.toOut(w.padBefore)};
    const int64_t s = grid.toOut(w.start);
    const int64_t e = std::min(grid.toOut(w.end), sizeB);
    const int64_t eCtx = std::min(grid.toOut(w.end + w.contextAfter), sizeB);
    // Past a cut the window also writes what the next cut correlates against and fades from.
    const int64_t z = w.cutAfter ? std::min(e + searchMax + xfadeMax + 8, eCtx) : e;
    // What this window reads or writes, silent until now: the signal only ever grows to its full size.
    const int64_t reach = std::min(sizeB, std::max(s + searchMax + xfadeMax, z));
    if (reach > static_cast<int64_t>(B.size()))
        B.resize(static_cast<std::size_t>(reach), 0.0f);
    int64_t shift = 0;
    int64_t c = s;
    if (w.cutBefore)
    {
        // Half the context limits fade and region, a quarter limits the lag, so the shifted region
        // still reads context and not padding: 480 samples of context give a fade of 240, a half
        // region of 240 and lags up to 120.
        const int64_t ctx = s - grid.toOut(w.start - w.contextBefore);
        const int64_t xfade = std::max<int64_t>(2, std::min(ctx / 2, xfadeMax));
        const int64_t half = std::max<int64_t>(4, std::min(ctx / 2, searchMax));
        const int64_t maxLag = std::max<int64_t>(0, std::min(ctx / 4, lagMax));
        const CutMatch m = matchAtCut(B, O, s, half, maxLag);
        // Below 0.5 the best lag is discarded and the window stays at its planned place.
        const bool aligned = m.corr >= 0.5;
        shift = aligned ? m.lag : 0;
        if (profilingEnabled())
            std::fprintf(
                stderr, "[cond] cut at %.3f s: level %.1f dB, match %.2f at %+.2f ms%s\n",
                static_cast<double>(w.start) / st.r,
                10.0 *
                    std::log10(m.energy / static_cast<double>(std::max<int64_t>(1, m.regionLength)) + 1e-20),
                m.corr, static_cast<double>(m.lag) * 1000.0 / R, aligned ? "" : " (not aligned)");
        const int64_t c0 = s - xfade / 2;
        for (int64_t i = 0; i < xfade; ++i)
        {
            const int64_t x = c0 + i;
            if (x < 0 || x >= sizeB)
                continue;
            const float v = O.at(x, shift);
            // Half-sample steps keep the weights symmetric: a fade of 4 uses 0.125, 0.375, 0.625
            // and 0.875.
            const float wt = (static_cast<float>(i) + 0.5f) / static_cast<float>(xfade);
            float& dst = B[static_cast<std::size_t>(x)];
            // Matching waveforms add in amplitude, so weights that sum to 1 hold the level.
            // Unrelated ones add in power, which sine and cosine weights hold because their
            // squares sum to 1.
            if (aligned)
                dst = v * wt + (1.0f - wt) * dst;
            else
            {
                const float theta = wt * 1.5707963f;
                dst = v * std::sin(theta) + std::cos(theta) * dst;
            }
        }
        c = c0 + xfade;
    }
    // Keeps the shift used in the fade, or the waveform would jump where the fade ends. Up to z
    // this replaces the previous window's overrun.
    for (int64_t x = std::max<int64_t>(0, c); x < z; ++x)
        B[static_cast<std::size_t>(x)] = O.at(x, shift);
}

StitchedSignal finishStitch(LiveStitch& st)
{
    // Fills whatever the windows did not reach with silence. The signal is moved out, so the
    // stitch can take no further window.
    st.signal.audio.resize(static_cast<std::size_t>(st.size), 0.0f);
    return std::move(st.signal);
}

StitchedSignal stitchWindows(const std::vector<PlannedWindow>& plan, const std::vector<WindowOutput>& outputs,
                             uint64_t liveLength, double r, double R, const StopCheck& stop)
{
    LiveStitch st = startStitch(liveLength, r, R, 0);
    for (std::size_t k = 0; k < plan.size(); ++k)
    {
        pollStop(stop);
        stitchWindow(st, plan[k], outputs[k]);
    }
    return finishStitch(st);
}

namespace
{
// A piece fades in and out over its edges, except where it meets the signal's own start or end.
void fadePieceEdges(const LivePiece& p, uint64_t n, int64_t os, int64_t m, int64_t fadeIn, int64_t fadeOut,
                    std::vector<float>& audio)
{
    // The ramp starts at 0 and lasts 480 samples at a rate of 48000. In a piece too short for both
    // fades they overlap and their gains multiply.
    if (!(p.start == 0 && p.atSignalStart))
        for (int64_t j = 0; j < std::min(m, fadeIn); ++j)
            audio[static_cast<std::size_t>(os + j)] *= static_cast<float>(j) / static_cast<float>(fadeIn);
    if (!(p.end == n && p.atSignalEnd))
        for (int64_t j = 0; j < std::min(m, fadeOut); ++j)
            audio[static_cast<std::size_t>(os + m - 1 - j)] *=
                static_cast<float>(j) / static_cast<float>(fadeOut);
}

// The piece's pitch track goes to its place on the output's track, as far as both reach.
void copyPieceTrack(const OutputGrid& grid, const LivePiece& p, uint64_t liveOffset,
                    const std::vector<float>& liveTrack, std::vector<float>& track)
{
    const int64_t lt = grid.toTrack(liveOffset), ot = grid.toTrack(p.start);
    const int64_t tl = grid.toTrack(p.end - p.start);
    for (int64_t k = 0; k < tl; ++k)
        if (lt + k < static_cast<int64_t>(liveTrack.size()) && ot + k < static_cast<int64_t>(track.size()))
            track[static_cast<std::size_t>(ot + k)] = liveTrack[static_cast<std::size_t>(lt + k)];
}

} // namespace

void placePieces(const std::vector<LivePiece>& pieces, const std::vector<uint64_t>& offsets,
                 const StitchedSignal& live, uint64_t n, double r, double R, std::vector<float>& audio,
                 std::vector<float>& track)
{
    const OutputGrid grid{r, R};
    const int64_t fadeIn = std::max<int64_t>(1, std::llround(R * 0.01));
    const int64_t fadeOut = std::max<int64_t>(1, std::llround(R * 0.03));
    const auto sizeB = static_cast<int64_t>(live.audio.size());
    const auto outLen = static_cast<int64_t>(audio.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        const LivePiece& p = pieces[i];
        const uint64_t q = offsets[i];
        const int64_t ls = grid.toOut(q);
        const int64_t os = grid.toOut(p.start);
        const int64_t len = grid.toOut(p.end) - os;
        // Rounding or a short live signal can make the piece overrun a buffer, so the smallest
        // room counts. A piece that starts beyond either end gets m below 1 and is skipped, its
        // track included.
        const int64_t m = std::min({len, sizeB - ls, outLen - os});
        if (m < 1)
            continue;
        std::copy_n(live.audio.begin() + ls, m, audio.begin() + os);
        fadePieceEdges(p, n, os, m, fadeIn, fadeOut, audio);

        copyPieceTrack(grid, p, q, live.track, track);
    }
}

std::vector<float> placePiecesInPlace(const std::vector<LivePiece>& pieces,
                                      const std::vector<uint64_t>& offsets, StitchedSignal& live, uint64_t n,
                                      double r, double R, uint64_t outLen, std::vector<float>& track)
{
    const OutputGrid grid{r, R};
    const int64_t fadeIn = std::max<int64_t>(1, std::llround(R * 0.01));
    const int64_t fadeOut = std::max<int64_t>(1, std::llround(R * 0.03));
    const auto sizeB = static_cast<int64_t>(live.audio.size());
    const auto length = static_cast<int64_t>(outLen);
    std::vector<float> audio = std::move(live.audio);
    audio.resize(static_cast<std::size_t>(std::max(sizeB, length)));
    // A piece never lies earlier in the output than in the live signal, and every earlier piece's live
    // samples end before this piece's place: moved last to first, no piece overwrites one still to move.
    int64_t placedFrom = static_cast<int64_t>(audio.size());
    for (std::size_t i = pieces.size(); i-- > 0;)
    {
        const LivePiece& p = pieces[i];
        const int64_t ls = grid.toOut(offsets[i]);
        const int64_t os = grid.toOut(p.start);
        const int64_t len = grid.toOut(p.end) - os;
        const int64_t m = std::min({len, sizeB - ls, length - os});
        if (m < 1)
            continue;
        // Clears live audio left between this piece's end and the piece placed before it, which
        // lies later in the output. This piece's source ends no later than os + m, so it is not
        // touched.
        std::fill(audio.begin() + os + m, audio.begin() + placedFrom, 0.0f);
        // Source and target can overlap. Copying from the back reads each sample before it is
        // overwritten: moving 100..199 to 150..249 starts with 199 going to 249.
        std::copy_backward(audio.begin() + ls, audio.begin() + ls + m, audio.begin() + os + m);
        fadePieceEdges(p, n, os, m, fadeIn, fadeOut, audio);
        placedFrom = os;

        copyPieceTrack(grid, p, offsets[i], live.track, track);
    }
    // Silences everything ahead of the first piece; if none was placed, placedFrom is still the
    // buffer's end and the whole output is silent.
    std::fill(audio.begin(), audio.begin() + placedFrom, 0.0f);
    audio.resize(static_cast<std::size_t>(length));
    return audio;
}
} // namespace talmira
