// The kNN search: the embedded model, the graph and scalar searches against faiss's exact L2 search,
// the chunking, and the weighted neighbour mean.
#include "engine/KnnModel.h"
#include "engine/Retrieval.h"
#include "tools/reference/KnnData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

namespace talmira
{
namespace
{
// A value depends only on the seed and the index, so the same problem can be rebuilt elsewhere
// from a few numbers.
float valueAt(uint64_t seed, uint64_t index)
{
    return detail::knnReferenceValue(seed, index);
}

// Bank and queries are stored row after row, with element k of row r at r * dim + k. The view
// points into these vectors, so the problem must outlive it and the vectors must not be resized
// meanwhile.
struct Problem
{
    int64_t rows, dim, frames;
    std::vector<float> bank, norms, queries;
    BankView view() const { return {bank.data(), norms.data(), rows, dim}; }
};

Problem makeProblem(int64_t rows, int64_t dim, int64_t frames, uint64_t seed)
{
    Problem p{rows, dim, frames, {}, {}, {}};
    p.bank.resize(static_cast<std::size_t>(rows * dim));
    for (std::size_t i = 0; i < p.bank.size(); ++i)
        p.bank[i] = valueAt(seed, i);
    // Queries take the next seed, otherwise they would repeat the bank's values from its start.
    p.queries.resize(static_cast<std::size_t>(frames * dim));
    for (std::size_t i = 0; i < p.queries.size(); ++i)
        p.queries[i] = valueAt(seed + 1, i);
    // Even frames become a bank row plus a hundredth of their own random values, which gives them
    // a known nearest row. With 1000 rows, frame 2 copies row 15838 % 1000 = 838. Odd frames stay
    // purely random.
    for (int64_t f = 0; f < frames; f += 2)
    {
        const int64_t row = (f * 7919) % rows;
        for (int64_t k = 0; k < dim; ++k)
            p.queries[f * dim + k] = p.bank[row * dim + k] + 0.01f * p.queries[f * dim + k];
    }
    p.norms = bankRowNorms(p.bank, rows, dim);
    return p;
}

// Only the sizes and the seed go to the script, so it has to build the same bank and queries
// itself. It prints the row numbers, eight for each frame.
std::vector<int64_t> faissNeighbours(int64_t rows, int64_t dim, int64_t frames, uint64_t seed)
{
    // A few threads are plenty for one search; more only contend on a shared machine.
    const std::string command = std::string("OMP_NUM_THREADS=2 ") + TALMIRA_PYTHON + " " +
                                TALMIRA_SOURCE_DIR + "/tools/reference/knn_faiss.py " + std::to_string(rows) +
                                " " + std::to_string(dim) + " " + std::to_string(frames) + " " +
                                std::to_string(seed);
    // If the pipe can't be opened the pointer is null, the loop is skipped and the result is
    // empty. The caller's size check turns that into a test failure.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string text;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        text += buffer;
    std::istringstream in(text);
    // Reading stops at the first text that isn't an integer, so unexpected output shortens the
    // list.
    return std::vector<int64_t>(std::istream_iterator<int64_t>(in), std::istream_iterator<int64_t>());
}

// Summed directly from the differences in double precision, without the stored row norms, so it
// judges the searches independently of how they compute distances.
double squaredDistance(const Problem& p, int64_t frame, int64_t row)
{
    double d = 0.0;
    for (int64_t k = 0; k < p.dim; ++k)
    {
        const double diff = static_cast<double>(p.queries[frame * p.dim + k]) - p.bank[row * p.dim + k];
        d += diff * diff;
    }
    return d;
}

// Two neighbour lists agree when their sorted exact distances do: rows may differ only where their
// distances are equal to within float rounding.
void expectSameNeighbours(const Problem& p, const std::vector<int64_t>& got, const std::vector<int64_t>& want,
                          const char* what)
{
    // Sizes are compared first because the loops below index both lists by frame * 8 + place.
    ASSERT_EQ(got.size(), want.size()) << what;
    int sameRows = 0;
    for (int64_t f = 0; f < p.frames; ++f)
    {
        std::array<double, 8> a, b;
        for (int i = 0; i < 8; ++i)
        {
            a[static_cast<std::size_t>(i)] = squaredDistance(p, f, got[static_cast<std::size_t>(f * 8 + i)]);
            b[static_cast<std::size_t>(i)] = squaredDistance(p, f, want[static_cast<std::size_t>(f * 8 + i)]);
            // Counts the places where both lists name the very same row, for the check at the end.
            sameRows += got[static_cast<std::size_t>(f * 8 + i)] == want[static_cast<std::size_t>(f * 8 + i)];
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        // The tolerance has a fixed part for distances near zero and a relative part for large
        // ones: at a distance of 500 it is 0.001 + 0.005 = 0.006.
        for (int i = 0; i < 8; ++i)
            ASSERT_NEAR(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)],
                        1e-3 + 1e-5 * b[static_cast<std::size_t>(i)])
                << what << ": frame " << f << " neighbour " << i;
        // The near-copy of a bank row finds that row first.
        if (f % 2 == 0)
        {
            // Repeats the row formula of makeProblem, and the two must change together.
            EXPECT_EQ(got[static_cast<std::size_t>(f * 8)], (f * 7919) % p.rows) << what << ": frame " << f;
        }
    }
    // Equal distances alone would accept any tied rows, so at least nine tenths of the places must
    // also match exactly. For 12 frames that is 864 / 10, rounded down to 86 of 96.
    EXPECT_GE(sameRows, static_cast<int>(p.frames * 8 * 9 / 10)) << what;
}

class KnnTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Runs before the environment is created, because the ONNX Runtime C++ wrappers make their
        // calls through the API table.
        detail::initOrtApi();
        env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "knn-test");
    }
    // Sessions are locals of the test bodies, so they are destroyed before this environment is.
    std::unique_ptr<Ort::Env> env;
};

TEST_F(KnnTest, EmbeddedModelIsTheGeneratorsModel)
{
    ASSERT_EQ(kKnnModel.size(), 307u);
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path =
        std::filesystem::temp_directory_path() / ("kesta-knn-" + std::to_string(::getpid()) + ".onnx");
    const std::string command = std::string(TALMIRA_PYTHON) + " " + TALMIRA_SOURCE_DIR +
                                "/tools/pipelinemodels/knn_model.py " + path.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // The four-iterator form compares lengths too, so a shorter or longer generated file fails.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), kKnnModel.begin(), kKnnModel.end()));

    Ort::Session session = makeKnnSession(*env, 1);
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> inputs, outputs;
    // Each name is returned in a smart pointer that frees it at the end of the statement, so it is
    // copied into a string at once.
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
        inputs.push_back(session.GetInputNameAllocated(i, allocator).get());
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
        outputs.push_back(session.GetOutputNameAllocated(i, allocator).get());
    EXPECT_EQ(inputs, (std::vector<std::string>{"q", "bank", "bank_norms"}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"dist", "idx"}));
}

TEST_F(KnnTest, GraphAndScalarSearchesAgreeWithFaissExactSearch)
{
    Ort::Session session = makeKnnSession(*env, 4);
    struct Case
    {
        // The smallest banks have exactly eight rows, so every row must be returned and only the
        // order is left to the search.
        int64_t rows, dim, frames;
    } cases[] = {{8, 256, 12},    {8, 768, 5},       {1000, 256, 40},
                 {5000, 768, 16}, {131072, 256, 24}, {131072, 768, 24}};
    uint64_t seed = 11;
    for (const Case& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.rows) + " x " + std::to_string(k.dim));
        // The seed is raised here and used again on the next line. Both calls must get the same
        // value, or faiss would search a different problem.
        const Problem p = makeProblem(k.rows, k.dim, k.frames, ++seed);
        const std::vector<int64_t> reference = faissNeighbours(k.rows, k.dim, k.frames, seed);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(k.frames * 8)) << "faiss reference missing";
        expectSameNeighbours(p, knnNeighboursGraph(session, nullptr, p.view(), p.queries, k.frames),
                             reference, "graph");
        expectSameNeighbours(p, knnNeighboursScalar(p.view(), p.queries, k.frames), reference, "scalar");
    }
}

TEST(KnnParts, ChunksHoldAboutEightMillionDistancesAndNoMoreFramesThanThereAre)
{
    // The expected values fit 8388608 / rows, rounded down and capped at the number of frames:
    // 100000 rows give 83, and 1048576 rows give 8. With 8 rows the quotient is far above the
    // frame count, so the cap decides.
    const std::array<int64_t, 3> cases[] = {{100000, 1000, 83}, {100000, 50, 50}, {1048576, 100, 8},
                                            {8, 100, 100},      {100000, 5, 5},   {8, 3, 3},
                                            {8, 1, 1}};
    for (const auto& [rows, frames, chunk] : cases)
        EXPECT_EQ(knnChunkFrames(rows, frames), chunk) << rows << " rows, " << frames << " frames";
}

TEST_F(KnnTest, FewerFramesThanAChunkReadOnlyTheFramesGiven)
{
    Ort::Session session = makeKnnSession(*env, 1);
    const Problem p = makeProblem(64, 16, 3, 3);
    // Exactly three frames of queries: a chunk of eight would read past them.
    const std::vector<int64_t> got = knnNeighboursGraph(session, nullptr, p.view(), p.queries, 3);
    // The scalar search serves as the reference here, so this test needs no faiss.
    expectSameNeighbours(p, got, knnNeighboursScalar(p.view(), p.queries, 3), "three frames");
}

TEST(KnnParts, SmallBanksRepeatRowZeroWeightedByItsTrueDistance)
{
    // Three rows of width 2; the query lies nearest row 2, then row 1, then row 0.
    const std::vector<float> rows{0.0f, 0.0f, 1.0f, 0.0f, 2.0f, 0.0f};
    const std::vector<float> norms = bankRowNorms(rows, 3, 2);
    const BankView bank{rows.data(), norms.data(), 3, 2};
    const std::vector<float> q{1.8f, 0.0f};
    const std::vector<int64_t> neighbours = knnNeighboursScalar(bank, q, 1);
    // The bank has only three rows for eight places, so the five places left over hold row 0,
    // which already has one of its own.
    EXPECT_EQ(neighbours, (std::vector<int64_t>{2, 1, 0, 0, 0, 0, 0, 0}));
    const std::vector<float> mean = neighbourMeans(bank, q, 1, neighbours);
    // Weights 1/d^4: row 2 at 0.04, row 1 at 0.64, row 0 at 3.24 counted six times.
    const double w2 = 1.0 / (0.04 * 0.04), w1 = 1.0 / (0.64 * 0.64), w0 = 6.0 / (3.24 * 3.24);
    // The weights are about 625, 2.44 and 0.57, giving a mean near 1.9943. Counting row 0 only
    // once would give about 1.9958, well outside the tolerance.
    EXPECT_NEAR(mean[0], (2.0 * w2 + 1.0 * w1) / (w2 + w1 + w0), 1e-5);
    EXPECT_FLOAT_EQ(mean[1], 0.0f);
}

TEST(KnnParts, AQueryEqualToARowReturnsThatRow)
{
    const Problem p = makeProblem(50, 32, 1, 9);
    // Cuts row 17 out of the bank, elements 544 to 575, as an exact copy without the noise that
    // makeProblem adds.
    std::vector<float> q(p.bank.begin() + 17 * 32, p.bank.begin() + 18 * 32);
    const std::vector<int64_t> neighbours = knnNeighboursScalar(p.view(), q, 1);
    EXPECT_EQ(neighbours[0], 17);
    const std::vector<float> mean = neighbourMeans(p.view(), q, 1, neighbours);
    // The distance to row 17 is zero, where a plain 1/d^4 weight would divide by zero. The mean
    // must still be finite and equal to the row, as a NaN would fail this comparison.
    for (int k = 0; k < 32; ++k)
        EXPECT_NEAR(mean[static_cast<std::size_t>(k)], q[static_cast<std::size_t>(k)], 1e-6f) << k;
}
} // namespace
} // namespace talmira
