#pragma once
// PyTorch checkpoints of voice models: metadata and state-dict tensors read without Python, and the
// never-throwing summary that model menus and skeleton fitting rely on.
#include "formats/Pickle.h"
#include "formats/Zip.h"

#include <cstdint>
#include <string>
#include <vector>

namespace talmira
{

struct CheckpointInfo
{
    bool ok = false;
    std::string error;
    std::string version;
    std::string sampleRateText; // such as "40k"
    std::int32_t sampleRate = 0;
    std::int32_t f0 = 1;
    std::int64_t embeddingWidth = 0; // second size of enc_p.emb_phone.weight, 768 (v2) or 256 (v1)
    std::int64_t tensorCount = 0;
};

namespace pth
{

// One state-dict entry.
struct Tensor
{
    std::string name;
    std::string dtype; // the storage's element type, such as "float16", even after conversion
    std::vector<std::int64_t> shape;
    std::vector<float> data; // row-major; empty when read for shapes only
};

struct Checkpoint
{
    std::string version;
    std::string sampleRateText;
    std::int32_t sampleRate = 0;
    std::int32_t f0 = 1;
    std::string info;
    ValuePtr config;
    std::vector<Tensor> tensors;

    // Fills the metadata fields from the pickle's root dictionary.
    void readMetadata(const Value& root);
};

// Reads the checkpoint at path; with shapesOnly the tensors carry no data. Throws std::runtime_error.
Checkpoint readCheckpoint(const std::string& path, bool shapesOnly);
// The same from an archive already read, so one read of the file serves several passes; path only
// names the file in messages.
Checkpoint readCheckpoint(const ZipArchive& archive, const std::string& path, bool shapesOnly);

// Appends one Tensor per entry of the state dict weights, reading data from the archive below prefix.
void readStateDict(const ZipArchive& archive, const std::string& prefix, const Value& weights,
                   bool shapesOnly, std::vector<Tensor>& tensors);

// The summary of the checkpoint at path; a bad file gives ok false and the reader's message.
CheckpointInfo inspectCheckpoint(const std::string& path) noexcept;
// The summary (ok true) of a checkpoint already read, shapes only or whole.
CheckpointInfo summarizeCheckpoint(const Checkpoint& checkpoint);

namespace detail
{
// readCheckpoint on the file's bytes already in memory; path only names the file in messages.
Checkpoint readCheckpointBytes(std::vector<std::uint8_t> bytes, const std::string& path, bool shapesOnly);
} // namespace detail

} // namespace pth
} // namespace talmira
