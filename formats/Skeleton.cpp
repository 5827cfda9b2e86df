/*
 * Fills a skeleton, made of header text, a list of tensor records and a model without those
 * tensors, with the tensors of a checkpoint, and writes the resulting ONNX model to a new file.
 * Parsing runs front to back through one reader whose position says where the next field starts,
 * so fields must be read in file order. The header is looked up as plain text and can be checked
 * against a checkpoint summary before the tensors are loaded. Baking then matches each record to a
 * checkpoint tensor by source name, checks its shape, encodes it and adds the result to the
 * model's graph. Failures are thrown as exceptions.
 */
#include "formats/Skeleton.h"
#include "platform/Files.h"

#include "formats/Checkpoint.h"
#include "formats/OnnxProto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace talmira
{
namespace
{
constexpr std::string_view kMagic{"KTSK1\n"};
// Name length, source length, kind and rank: the least one tensor record can take.
constexpr std::size_t kMinRecordBytes = 2 + 2 + 1 + 1;

[[noreturn]] void truncated()
{
    throw std::runtime_error("skeleton file truncated");
}

// Field-by-field reader over the file bytes; every read is bounds-tested against what remains.
struct ByteReader
{
    const std::vector<std::uint8_t>& bytes;
    std::size_t pos = 0;

    // Cannot wrap below zero: parseSkeleton starts the reader within the file, and each read tests
    // the length before it moves pos.
    std::size_t remaining() const { return bytes.size() - pos; }

    // Lowest byte first: the bytes 34 12 (hex) with width 2 give 0x1234. Width must not exceed 8,
    // the size of the result.
    std::uint64_t readLittleEndian(std::size_t width)
    {
        if (remaining() < width)
            truncated();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(bytes[pos + i]) << (8 * i);
        pos += width;
        return value;
    }

    std::string readText(std::size_t length)
    {
        if (remaining() < length)
            truncated();
        std::string text(reinterpret_cast<const char*>(bytes.data() + pos), length);
        pos += length;
        return text;
    }
};

SkeletonTensor readTensorRecord(ByteReader& reader)
{
    SkeletonTensor tensor;
    tensor.name = reader.readText(static_cast<std::size_t>(reader.readLittleEndian(2)));
    tensor.source = reader.readText(static_cast<std::size_t>(reader.readLittleEndian(2)));
    tensor.kind = static_cast<std::uint8_t>(reader.readLittleEndian(1));
    const auto rank = static_cast<std::size_t>(reader.readLittleEndian(1));
    // Each dimension takes 8 bytes, so a rank the rest of the file cannot hold is refused before
    // memory is reserved for it.
    if (reader.remaining() / 8 < rank)
        truncated();
    tensor.dims.reserve(rank);
    // Eight bytes of FF become -1 in the cast, the value checkRecordFits takes as "any size".
    for (std::size_t i = 0; i < rank; ++i)
        tensor.dims.push_back(static_cast<std::int64_t>(reader.readLittleEndian(8)));
    return tensor;
}

// strtol-like: leading white space, a sign, digits up to the first non-digit; saturates to 32 bits.
std::int32_t parseHeaderInt(std::string_view text, std::int64_t position)
{
    // findHeaderKey returns -1 for an absent key, so a missing number reads as 0, the same as text
    // without digits.
    if (position < 0)
        return 0;
    std::size_t i = static_cast<std::size_t>(position);
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::int64_t value = 0;
    // One above the 32-bit maximum, so that -2147483648 stays reachable after negation. Capping at
    // every digit also keeps the 64-bit product from overflowing: "3000000000" stops at 2147483648
    // and is clamped to 2147483647.
    constexpr std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(value * 10 + (text[i] - '0'), limit);
    if (negative)
        value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::string parseHeaderText(std::string_view text, std::int64_t position)
{
    // A value that does not open with a quote, such as a bare number, gives an empty string, as
    // does a missing key.
    if (position < 0 || static_cast<std::size_t>(position) >= text.size() || text[position] != '"')
        return {};
    const std::size_t start = static_cast<std::size_t>(position) + 1;
    const std::size_t end = text.find('"', start);
    // The text ends at the next quote, with no handling of escapes; without a closing quote it
    // runs to the end of the header.
    return std::string(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

void checkRecordFits(const SkeletonTensor& record, const pth::Tensor& tensor)
{
    if (record.kind != kSkeletonFloatKind)
        throw std::runtime_error("skeleton expects non-float tensor " + record.name);
    if (tensor.shape.size() != record.dims.size())
        throw std::runtime_error("rank mismatch on " + record.source);
    // A record with dims {-1, 256} accepts a tensor of shape {109, 256} and rejects {109, 768}.
    // The ranks were compared above, so indexing shape by i stays in range.
    for (std::size_t i = 0; i < record.dims.size(); ++i)
        if (record.dims[i] != -1 && record.dims[i] != tensor.shape[i])
            throw std::runtime_error("shape mismatch on " + record.source +
                                     " (model does not fit this skeleton)");
}

// Every record's tensor, checked and encoded as GraphProto initializer fields. The tensors are
// released on return, before the model is walked.
std::vector<std::uint8_t> encodeInitializers(const Skeleton& skeleton, const pth::Checkpoint checkpoint)
{
    // Keys and pointers refer into checkpoint, which this function owns by value, so they stay
    // valid until it returns.
    std::unordered_map<std::string_view, const pth::Tensor*> byName;
    for (const pth::Tensor& tensor : checkpoint.tensors)
        byName.insert_or_assign(tensor.name, &tensor); // a repeated key: the later tensor wins

    std::vector<std::uint8_t> block;
    // The block follows the skeleton's record order, not the checkpoint's. Checkpoint tensors that
    // no record names are ignored, and one source may serve several records.
    for (const SkeletonTensor& record : skeleton.tensors)
    {
        const auto found = byName.find(record.source);
        if (found == byName.end())
            throw std::runtime_error("checkpoint is missing tensor '" + record.source +
                                     "' required by the skeleton (wrong config?)");
        const pth::Tensor& tensor = *found->second;
        checkRecordFits(record, tensor);
        detail::appendInitializer(block, detail::encodeTensorProto(record.name, tensor.shape, tensor.data));
    }
    return block;
}
} // namespace

namespace detail
{
Skeleton parseSkeleton(std::vector<std::uint8_t> bytes, const std::string& path, bool headerOnly)
{
    if (bytes.size() < kMagic.size())
        truncated();
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
        throw std::runtime_error("not a Talmira skeleton (.ktsk): " + path);

    ByteReader reader{bytes, kMagic.size()};
    Skeleton skeleton;
    skeleton.headerText = reader.readText(static_cast<std::size_t>(reader.readLittleEndian(4)));
    // With headerOnly, tensors and model stay empty.
    if (headerOnly)
        return skeleton;

    const auto count = static_cast<std::size_t>(reader.readLittleEndian(4));
    // The count comes from the file: reserve no more records than the remaining bytes can hold.
    skeleton.tensors.reserve(std::min(count, reader.remaining() / kMinRecordBytes));
    for (std::size_t i = 0; i < count; ++i)
        skeleton.tensors.push_back(readTensorRecord(reader));

    // The model is the tail of the file: shift it down in place instead of copying it out.
    const std::size_t modelStart = reader.pos;
    // The reader refers to this same vector, so all reads must be finished before the erase moves
    // the bytes.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(modelStart));
    skeleton.model = std::move(bytes);
    return skeleton;
}

// Returns the index where the key's value starts, or -1. For {"sr": "40k"} and key sr, the quoted
// key is found at 1 and the colon at 5, so the result is 7, the opening quote that parseHeaderText
// expects.
std::int64_t findHeaderKey(std::string_view headerText, std::string_view key)
{
    std::string quoted;
    quoted.reserve(key.size() + 2);
    // Searching with the quotes included keeps a key from matching inside a longer one.
    quoted.append(1, '"').append(key).append(1, '"');
    const std::size_t at = headerText.find(quoted);
    if (at == std::string_view::npos)
        return -1;
    std::size_t colon = headerText.find(':', at);
    if (colon == std::string_view::npos)
        return -1;
    std::size_t value = colon + 1;
    while (value < headerText.size() && (headerText[value] == ' ' || headerText[value] == '\t'))
        ++value;
    return static_cast<std::int64_t>(value);
}

void writeFileNoReplace(const std::string& path, std::span<const std::uint8_t> bytes)
{
    PendingFile file(path);
    // A failed write skips publish, and either failure throws.
    if (!file.write(bytes.data(), bytes.size()) || !file.publish(false))
        throw std::runtime_error("cannot write: " + path);
}

SkeletonHeader parseSkeletonHeader(std::string_view headerText)
{
    SkeletonHeader header;
    header.version = parseHeaderText(headerText, findHeaderKey(headerText, "version"));
    header.sr = parseHeaderText(headerText, findHeaderKey(headerText, "sr"));
    header.sampleRate = parseHeaderInt(headerText, findHeaderKey(headerText, "sampleRate"));
    header.block = parseHeaderInt(headerText, findHeaderKey(headerText, "block"));
    header.dim = parseHeaderInt(headerText, findHeaderKey(headerText, "dim"));
    // Only the number 1 turns this on; the word true has no digits, reads as 0 and gives false.
    header.dynamic = parseHeaderInt(headerText, findHeaderKey(headerText, "dynamic")) == 1;
    return header;
}
} // namespace detail

Skeleton readSkeleton(const std::string& path, bool headerOnly)
{
    // The whole file is loaded even when only the header is wanted; headerOnly saves just the
    // parsing of the records and model.
    return detail::parseSkeleton(readWholeFile(path), path, headerOnly);
}

SkeletonHeader readSkeletonHeader(const std::string& path)
{
    return detail::parseSkeletonHeader(readSkeleton(path, true).headerText);
}

bool SkeletonHeader::fits(const CheckpointInfo& info) const noexcept
{
    if (!info.ok || info.f0 == 0)
        return false;
    std::string_view generation = info.version;
    // The version stated by the checkpoint wins; the embedding width decides only when it is
    // empty, so 768 stands for v2 and 256 for v1.
    if (generation.empty())
        generation = info.embeddingWidth == 768 ? "v2" : info.embeddingWidth == 256 ? "v1" : "";
    return generation == version && sampleRate == info.sampleRate;
}

// Returns the number of tensor records in the skeleton, each of which has been filled by then. The
// output is written last, so an unreadable input or a tensor that does not fit throws before the
// output file is touched.
std::int64_t bakeModel(const std::string& checkpointPath, const std::string& skeletonPath,
                       const std::string& outputPath, BakeFitCheck fitCheck)
{
    // Each file is read once: the checkpoint's archive serves the fit check and the tensors.
    std::optional<pth::ZipArchive> archive;
    CheckpointInfo info;
    if (fitCheck == BakeFitCheck::first)
    {
        // Only checkpoint errors get the "cannot read checkpoint" prefix here; skeleton errors,
        // and checkpoint errors when the fit check is off, pass through unchanged.
        try
        {
            archive = pth::readZip(checkpointPath);
            info = pth::summarizeCheckpoint(pth::readCheckpoint(*archive, checkpointPath, true));
        }
        catch (const std::exception& e)
        {
            throw std::runtime_error(std::string("cannot read checkpoint: ") + e.what());
        }
    }
    const Skeleton skeleton = readSkeleton(skeletonPath, false);
    if (fitCheck == BakeFitCheck::first && !detail::parseSkeletonHeader(skeleton.headerText).fits(info))
        throw std::runtime_error("skeleton does not fit this model");
    // Still empty only when the fit check was skipped.
    if (!archive)
        archive = pth::readZip(checkpointPath);
    pth::Checkpoint checkpoint = pth::readCheckpoint(*archive, checkpointPath, false);
    // Drops the archive before encoding, so it is not held in memory alongside the encoded
    // tensors.
    archive.reset();
    const std::vector<std::uint8_t> initializers = encodeInitializers(skeleton, std::move(checkpoint));
    const std::vector<std::uint8_t> baked = detail::appendGraphInitializers(skeleton.model, initializers);
    detail::writeFileNoReplace(outputPath, baked);
    return static_cast<std::int64_t>(skeleton.tensors.size());
}
} // namespace talmira
