/*
 * Pulls feature frames towards their nearest rows in an index bank. loadIndexBank fills the bank's
 * rows, squared norms and hash, and has to run before blendIndex. blendIndex takes the retrieved
 * frames from the feature cache, or has searchKnn compute them, and mixes them in. searchKnn finds
 * neighbours with an ONNX Runtime graph or a scalar loop; both give kKnnNeighbours row numbers per
 * frame, which neighbourMeans turns into weighted averages.
 */
#include "engine/Retrieval.h"
#include "engine/Environment.h"

#include "engine/FeatureCache.h"
#include "engine/KnnModel.h"
#include "engine/Pipeline.h"
#include "engine/Window.h"
#include "formats/IndexBank.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace talmira
{
// Squared lengths, with no square root taken: the scalar search uses them directly as a term of
// the squared distance.
std::vector<float> bankRowNorms(const std::vector<float>& rows, int64_t count, int64_t dim)
{
    std::vector<float> norms(static_cast<std::size_t>(count));
    for (int64_t j = 0; j < count; ++j)
    {
        const float* row = rows.data() + j * dim;
        double sum = 0.0;
        for (int64_t k = 0; k < dim; ++k)
            sum += static_cast<double>(row[k]) * row[k];
        norms[static_cast<std::size_t>(j)] = static_cast<float>(sum);
    }
    return norms;
}

uint64_t bankHashOf(const std::string& path, int64_t rows, int64_t dim, uint64_t fileSize, uint64_t fileTime)
{
    // Each step continues from the hash before it, so the order of the fields is part of the
    // result.
    uint64_t h = detail::hashBytes(detail::kHashBasis, path.data(), path.size());
    h = detail::hashWord(h, static_cast<uint64_t>(rows));
    h = detail::hashWord(h, static_cast<uint64_t>(dim));
    // A bank rewritten at the same path must not reuse the old bank's retrievals.
    h = detail::hashWord(h, fileSize);
    return detail::hashWord(h, fileTime);
}

// Weights are 1 / d^2 with d the squared distance, so near rows dominate: d of 1 and 2 give
// weights 1 and 0.25, or shares of 0.8 and 0.2. The mean is added to out, which the caller must
// have zeroed. At most 64 neighbours count.
void weightedNeighbourMean(const float* x, const float* bank, int64_t dim, const int64_t* rows, int count,
                           float* out)
{
    std::array<double, 64> weights{};
    count = std::min<int>(count, static_cast<int>(weights.size()));
    double total = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const float* b = bank + rows[i] * dim;
        double d = 0.0;
        for (int64_t k = 0; k < dim; ++k)
        {
            const double diff = static_cast<double>(x[k]) - b[k];
            d += diff * diff;
        }
        // The floor keeps an exact match from dividing by zero; it gets the weight 1e18 and all
        // but decides the mean.
        const double floored = std::max(1e-9, d);
        weights[static_cast<std::size_t>(i)] = 1.0 / (floored * floored);
        total += weights[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < count; ++i)
    {
        const auto c = static_cast<float>(weights[static_cast<std::size_t>(i)] / total);
        const float* b = bank + rows[i] * dim;
        for (int64_t k = 0; k < dim; ++k)
            out[k] += c * b[k];
    }
}

// Frames per graph call, chosen to hold frames x rows near 8388608 but not below 8 frames unless
// the window is shorter. 100000 rows allow 83 frames; 2000000 rows would allow 4 and get 8. The
// result is at least 1, or the caller's loop would not advance.
int64_t knnChunkFrames(int64_t rowCount, int64_t frames)
{
    const int64_t chunk =
        std::max<int64_t>(8, std::min<int64_t>(8388608 / std::max<int64_t>(rowCount, 1), frames));
    return std::max<int64_t>(1, std::min(chunk, frames));
}

// Eight running sums, so the compiler can keep them in one vector register.
static float dotProduct(const float* x, const float* b, int64_t dim)
{
    std::array<float, 8> lanes{};
    int64_t k = 0;
    for (; k + 8 <= dim; k += 8)
        for (int l = 0; l < 8; ++l)
            lanes[static_cast<std::size_t>(l)] += x[k + l] * b[k + l];
    float dot = 0.0f;
    for (; k < dim; ++k)
        dot += x[k] * b[k];
    for (float lane : lanes)
        dot += lane;
    return dot;
}

// Ranks rows by |x|^2 + |b|^2 - 2 x.b, which leaves only the dot product to compute per pair.
// bank.norms must therefore have been computed from these same rows.
std::vector<int64_t> knnNeighboursScalar(const BankView& bank, const std::vector<float>& q, int64_t frames)
{
    const int64_t dim = bank.dim;
    std::vector<int64_t> result(static_cast<std::size_t>(frames * kKnnNeighbours), 0);
    for (int64_t f = 0; f < frames; ++f)
    {
        const float* x = q.data() + f * dim;
        double qq = 0.0;
        for (int64_t k = 0; k < dim; ++k)
            qq += static_cast<double>(x[k]) * x[k];
        const auto qqf = static_cast<float>(qq);
        std::array<float, kKnnNeighbours> dist;
        // A bank with fewer rows than kKnnNeighbours leaves the remaining slots at row 0.
        std::array<int64_t, kKnnNeighbours> row{};
        dist.fill(3.4e38f);
        for (int64_t j = 0; j < bank.count; ++j)
        {
            const float dot = dotProduct(x, bank.rows + j * dim, dim);
            const float d = qqf + bank.norms[j] - (dot + dot);
            // Written as a negation so that a NaN distance is skipped too. On a tie the lower row
            // number stays ahead, since this test and the shift below are both strict.
            if (!(d < dist[kKnnNeighbours - 1]))
                continue;
            // Insertion into a sorted list: with three slots holding 1, 3 and 5, a new 2 gives 1,
            // 2 and 3, and the farthest drops out.
            int at = kKnnNeighbours - 1;
            while (at > 0 && dist[static_cast<std::size_t>(at - 1)] > d)
            {
                dist[static_cast<std::size_t>(at)] = dist[static_cast<std::size_t>(at - 1)];
                row[static_cast<std::size_t>(at)] = row[static_cast<std::size_t>(at - 1)];
                --at;
            }
            dist[static_cast<std::size_t>(at)] = d;
            row[static_cast<std::size_t>(at)] = j;
        }
        std::copy(row.begin(), row.end(), result.begin() + f * kKnnNeighbours);
    }
    return result;
}

// Searches chunk by chunk and reads only the row numbers, because weightedNeighbourMean works out
// the distances again. A null run means default options; options passed in let a terminate request
// end the search.
std::vector<int64_t> knnNeighboursGraph(Ort::Session& session, const Ort::RunOptions* run,
                                        const BankView& bank, const std::vector<float>& q, int64_t frames)
{
    const int64_t dim = bank.dim, rows = bank.count;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<int64_t> result(static_cast<std::size_t>(frames * kKnnNeighbours), 0);
    const int64_t chunk = knnChunkFrames(rows, frames);
    const std::array<int64_t, 2> bankShape{rows, dim};
    const std::array<int64_t, 1> normShape{rows};
    static const char* const kInputs[] = {"q", "bank", "bank_norms"};
    static const char* const kOutputs[] = {"dist", "idx"};
    const Ort::RunOptions noOptions{nullptr};
    for (int64_t s = 0; s < frames; s += chunk)
    {
        const int64_t count = std::min(chunk, frames - s);
        const std::array<int64_t, 2> queryShape{count, dim};
        // The model only reads its inputs; the tensors are views of the caller's buffers.
        std::array<Ort::Value, 3> inputs{
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(q.data() + s * dim),
                                            static_cast<std::size_t>(count * dim), queryShape.data(), 2),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(bank.rows),
                                            static_cast<std::size_t>(rows * dim), bankShape.data(), 2),
            Ort::Value::CreateTensor<float>(memory, const_cast<float*>(bank.norms),
                                            static_cast<std::size_t>(rows), normShape.data(), 1)};
        std::vector<Ort::Value> outputs =
            session.Run(run ? *run : noOptions, kInputs, inputs.data(), 3, kOutputs, 2);
        const auto info = outputs[1].GetTensorTypeAndShapeInfo();
        // The output is read through a raw pointer, so one that is too short has to be refused
        // first.
        if (info.GetElementCount() < static_cast<std::size_t>(count * kKnnNeighbours))
            throw std::runtime_error("kNN index out of range");
        const int64_t* idx = outputs[1].GetTensorData<int64_t>();
        for (int64_t i = 0; i < count * kKnnNeighbours; ++i)
        {
            // Row numbers later become offsets into the bank, so one outside it would read past
            // the buffer.
            if (idx[i] < 0 || idx[i] >= rows)
                throw std::runtime_error("kNN index out of range");
            result[static_cast<std::size_t>(s * kKnnNeighbours + i)] = idx[i];
        }
    }
    return result;
}

std::vector<float> neighbourMeans(const BankView& bank, const std::vector<float>& q, int64_t frames,
                                  const std::vector<int64_t>& neighbours)
{
    // The zeros are needed because weightedNeighbourMean adds to them.
    std::vector<float> result(static_cast<std::size_t>(frames * bank.dim), 0.0f);
    for (int64_t f = 0; f < frames; ++f)
        weightedNeighbourMean(q.data() + f * bank.dim, bank.rows, bank.dim,
                              neighbours.data() + f * kKnnNeighbours, kKnnNeighbours,
                              result.data() + f * bank.dim);
    return result;
}

// If reading throws, the bank already loaded stays as it was, since no member has been assigned
// yet.
void Pipeline::loadIndexBank(const std::string& path)
{
    IndexBankFile bank = readIndexBank(path);
    indexBank.dim = static_cast<int64_t>(bank.vectors.dim);
    indexBank.rowCount = static_cast<int64_t>(bank.vectors.count);
    indexBank.rows = std::move(bank.vectors.data);
    // Needs rows, rowCount and dim to be set already; the hash below needs the last two as well.
    indexBank.norms = bankRowNorms(indexBank.rows, indexBank.rowCount, indexBank.dim);
    indexBank.hash = bankHashOf(path, indexBank.rowCount, indexBank.dim, bank.fileSize, bank.fileTime);
    try
    {
        indexBank.knnSession = makeKnnSession(*models.env, options.threads);
    }
    catch (...)
    {
        // Without the kNN session the scalar search gives the same neighbours, only slower.
        indexBank.knnSession = Ort::Session{nullptr};
    }
}

// Changes features in place, after the search has read them. dim must equal the bank's own dim,
// since the searches use it as the row stride.
void Pipeline::blendIndex(std::vector<float>& features, int64_t frames, int64_t dim, uint64_t windowHash)
{
    // Clamped to 0 ... 1; a NaN rate fails the comparison and becomes 0.
    const float r = std::min(options.indexRate > 0.0f ? options.indexRate : 0.0f, 1.0f);
    // The bank's hash is part of the key, so the same window against another bank is searched
    // again. The rate is not, so a changed indexRate reuses the stored retrieval.
    const uint64_t key = windowHash ^ (indexBank.hash * 0x9e3779b97f4a7c15ull);
    const auto size = static_cast<std::size_t>(frames * dim);
    std::optional<std::vector<float>> retrieved = findRetrieval(*caches.features, key, size);
    if (!retrieved)
    {
        retrieved = searchKnn(features, frames, dim);
        storeRetrieval(*caches.features, key, *retrieved);
    }
    // With r 0.75, a feature of 2 and a retrieved value of 4 give 3.5.
    for (std::size_t i = 0; i < size; ++i)
        features[i] = r * (*retrieved)[i] + (1.0f - r) * features[i];
}

std::vector<float> Pipeline::searchKnn(const std::vector<float>& features, int64_t frames, int64_t dim)
{
    // The graph has to return kKnnNeighbours rows per frame, so a smaller bank goes to the scalar
    // search.
    if (!indexBank.knnSession || indexBank.rowCount < kKnnNeighbours || environmentSet("KESTA_KNN_SCALAR"))
        return searchKnnScalar(features, frames, dim);
    const BankView bank{indexBank.rows.data(), indexBank.norms.data(), indexBank.rowCount, dim};
    try
    {
        return neighbourMeans(bank, features, frames,
                              knnNeighboursGraph(indexBank.knnSession, &run.options, bank, features, frames));
    }
    catch (...)
    {
        // A cancelled run passes its stop on; any other failure of the graph search falls back to the
        // scalar search, which gives the same neighbours.
        if (run.cancelled.load())
            throw;
    }
    return searchKnnScalar(features, frames, dim);
}

// Does not look at run.cancelled, so once started it runs through all frames.
std::vector<float> Pipeline::searchKnnScalar(const std::vector<float>& features, int64_t frames,
                                             int64_t dim) const
{
    const BankView bank{indexBank.rows.data(), indexBank.norms.data(), indexBank.rowCount, dim};
    return neighbourMeans(bank, features, frames, knnNeighboursScalar(bank, features, frames));
}
} // namespace talmira
