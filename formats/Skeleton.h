#pragma once

// Skeleton files (.ktsk): an ONNX graph without its weights, plus the list of weight tensors it
// expects and the checkpoint keys they come from. Baking pours a checkpoint's weights into the graph.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talmira
{
struct CheckpointInfo;

struct SkeletonTensor
{
    std::string name;   // initializer name used by the graph
    std::string source; // key of the tensor in the checkpoint's state dict
    std::uint8_t kind = 0;
    std::vector<std::int64_t> dims; // -1 accepts any size
};

struct Skeleton
{
    std::string headerText;
    std::vector<SkeletonTensor> tensors;
    std::vector<std::uint8_t> model; // ONNX ModelProto bytes, possibly empty
};

struct SkeletonHeader
{
    std::string version;
    std::string sr;
    std::int32_t sampleRate = 0;
    std::int32_t block = 0;
    std::int32_t dim = 0;
    bool dynamic = false;

    // Whether this skeleton suits the checkpoint: model generation and sample rate. Never throws.
    bool fits(const CheckpointInfo& info) const noexcept;
};

// The only kind of tensor record that can be baked.
inline constexpr std::uint8_t kSkeletonFloatKind = 1;

Skeleton readSkeleton(const std::string& path, bool headerOnly);
SkeletonHeader readSkeletonHeader(const std::string& path);

enum class BakeFitCheck
{
    none,  // the skeleton is read first; every failure is the reader's own message
    first, // the checkpoint is inspected first ("cannot read checkpoint: " + the reader's message),
           // then the skeleton must fit it (SkeletonHeader::fits): "skeleton does not fit this model"
};

// Bakes the checkpoint into the skeleton, reading each file once, and writes the model to
// outputPath (never replacing an existing file); returns the number of tensor records baked.
std::int64_t bakeModel(const std::string& checkpointPath, const std::string& skeletonPath,
                       const std::string& outputPath, BakeFitCheck fitCheck = BakeFitCheck::none);

namespace detail
{
// The in-memory halves of readSkeleton and readSkeletonHeader; path only names the file in messages.
Skeleton parseSkeleton(std::vector<std::uint8_t> bytes, const std::string& path, bool headerOnly);
SkeletonHeader parseSkeletonHeader(std::string_view headerText);

// Position of the value of "key" in the header text (plain text search, first occurrence), or -1.
std::int64_t findHeaderKey(std::string_view headerText, std::string_view key);

// Writes bytes to a fresh temporary file beside path and moves it onto path; an existing file at
// path is never replaced. Failures: "cannot write: " + the temporary path, or + path.
void writeFileNoReplace(const std::string& path, std::span<const std::uint8_t> bytes);
} // namespace detail
} // namespace talmira
