#pragma once

// The retrieval blend's search: the 8 nearest index-bank rows of every feature frame, by the embedded
// kNN model (one matrix product and top-k per chunk) or by a scalar scan, and their weighted mean.
#include "engine/OrtApi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace talmira
{
constexpr int kKnnNeighbours = 8;

// A view of a loaded bank: count rows of dim floats and their squared norms.
struct BankView
{
    const float* rows = nullptr;
    const float* norms = nullptr;
    int64_t count = 0;
    int64_t dim = 0;
};

// Squared Euclidean norm of every row, summed in double.
std::vector<float> bankRowNorms(const std::vector<float>& rows, int64_t count, int64_t dim);

// Identity of a bank for the retrieval cache: its path, shape, and the file's size and modification time.
uint64_t bankHashOf(const std::string& path, int64_t rows, int64_t dim, uint64_t fileSize, uint64_t fileTime);

// Adds to out the mean of the named bank rows weighted by 1 / distance^4 (distances floored at 1e-9).
void weightedNeighbourMean(const float* x, const float* bank, int64_t dim, const int64_t* rows, int count,
                           float* out);

// Frames per run of the kNN model: about 8 million distances, at least 8 frames, at most the frames there
// are.
int64_t knnChunkFrames(int64_t rowCount, int64_t frames);

// The 8 nearest rows of every frame (frames x 8 row numbers, nearest first). The scalar scan fills missing
// neighbours of a bank under 8 rows with row 0. The graph search needs at least 8 rows and throws
// Ort::Exception, or "kNN index out of range" for a row number outside the bank.
std::vector<int64_t> knnNeighboursScalar(const BankView& bank, const std::vector<float>& q, int64_t frames);
std::vector<int64_t> knnNeighboursGraph(Ort::Session& session, const Ort::RunOptions* run,
                                        const BankView& bank, const std::vector<float>& q, int64_t frames);

// frames x dim retrieved features: per frame the weighted mean of its neighbours.
std::vector<float> neighbourMeans(const BankView& bank, const std::vector<float>& q, int64_t frames,
                                  const std::vector<int64_t>& neighbours);
} // namespace talmira
