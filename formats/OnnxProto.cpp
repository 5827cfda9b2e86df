/*
 * Writes ONNX tensors in protobuf wire format and splices them into the graph of a serialized
 * model without parsing the rest. Tensors are encoded with encodeTensorProto, framed one after
 * another into a block by appendInitializer, and that block goes to appendGraphInitializers. That
 * last step walks the top-level fields, gives the graph field a new length and copies other fields
 * byte for byte. Reading goes through readVarint, which moves a shared position forward and throws
 * at the end of the input.
 */
#include "formats/OnnxProto.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace talmira::detail
{
namespace
{
// A tag is the field number shifted left by 3, plus the wire type: 7 << 3 | 2 is 0x3A and 5 << 3 |
// 2 is 0x2A. A 64-bit value at 7 bits a byte needs up to 10 bytes.
constexpr std::uint64_t kModelGraphField = 7;
constexpr std::uint8_t kModelGraphTag = 0x3A;       // field 7, length-delimited
constexpr std::uint8_t kGraphInitializerTag = 0x2A; // field 5, length-delimited
constexpr std::size_t kMaxVarintBytes = 10;

// Types 3 and 4, the old group markers, have no entry and end in the default branch of copyField
// as unsupported.
enum WireType : std::uint64_t
{
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kFixed32 = 5,
};

void appendBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Length of a length-delimited payload, checked against what is left of the message.
std::size_t readLength(std::span<const std::uint8_t> model, std::size_t& pos, const char* message)
{
    // readVarint leaves pos at or before the end, so the subtraction below cannot wrap.
    const std::uint64_t length = readVarint(model, pos);
    if (length > model.size() - pos)
        throw std::runtime_error(message);
    return static_cast<std::size_t>(length);
}

void copyField(std::span<const std::uint8_t> model, std::size_t& pos, std::size_t tagStart,
               std::uint64_t wireType, std::vector<std::uint8_t>& out)
{
    // Each case just moves pos past the payload. The field is then copied from its tag on, so its
    // original encoding is kept even where a varint was longer than needed.
    switch (wireType)
    {
    case kVarint:
        readVarint(model, pos);
        break;
    case kFixed64:
    case kFixed32:
    {
        const std::size_t width = wireType == kFixed64 ? 8 : 4;
        if (model.size() - pos < width)
            throw std::runtime_error("corrupt protobuf");
        pos += width;
        break;
    }
    case kLengthDelimited:
        pos += readLength(model, pos, "corrupt protobuf");
        break;
    default:
        throw std::runtime_error("unsupported protobuf wire type");
    }
    appendBytes(out, model.subspan(tagStart, pos - tagStart));
}
} // namespace

std::size_t varintSize(std::uint64_t value)
{
    // Zero still takes one byte; 127 takes one and 128 takes two. The result has to match what
    // appendVarint writes, because lengths are computed with it in advance.
    std::size_t size = 1;
    while (value >= 0x80)
    {
        value >>= 7;
        ++size;
    }
    return size;
}

void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    while (value >= 0x80)
    {
        // The cast keeps the low 7 bits and the continuation bit. 300 becomes 0xAC, then 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t& pos)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i)
    {
        if (pos >= bytes.size())
            throw std::runtime_error("corrupt protobuf varint");
        const std::uint8_t byte = bytes[pos++];
        // For the tenth byte the shift is 63, so just its lowest bit fits and higher ones are
        // dropped.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0)
            return value;
    }
    throw std::runtime_error("corrupt protobuf varint");
}

std::vector<std::uint8_t> encodeTensorProto(std::string_view name, std::span<const std::int64_t> dims,
                                            std::span<const float> data)
{
    // The packed length stands before the values, so it is summed first: dims 2 and 300 give 1 + 2
    // = 3. A negative dim would take 10 bytes as an unsigned value.
    std::size_t packedSize = 0;
    for (const std::int64_t dim : dims)
        packedSize += varintSize(static_cast<std::uint64_t>(dim));
    const std::uint64_t rawSize = static_cast<std::uint64_t>(data.size()) * sizeof(float);

    std::vector<std::uint8_t> out;
    out.reserve(1 + varintSize(packedSize) + packedSize + 2 + 1 + varintSize(name.size()) + name.size() + 1 +
                varintSize(rawSize) + static_cast<std::size_t>(rawSize));
    // A tensor without dims is a scalar in ONNX, so the field is left out.
    if (!dims.empty())
    {
        out.push_back(0x0A); // field 1, dims, packed
        appendVarint(out, packedSize);
        for (const std::int64_t dim : dims)
            appendVarint(out, static_cast<std::uint64_t>(dim));
    }
    out.push_back(0x10); // field 2, data type
    out.push_back(0x01); // FLOAT
    out.push_back(0x42); // field 8, name
    appendVarint(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0x4A); // field 9, raw data
    appendVarint(out, rawSize);
    const std::size_t rawStart = out.size();
    out.resize(rawStart + static_cast<std::size_t>(rawSize));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty())
    {
        std::memcpy(out.data() + rawStart, data.data(), static_cast<std::size_t>(rawSize));
        if constexpr (std::endian::native == std::endian::big)
            for (std::size_t i = rawStart; i < out.size(); i += 4)
                std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i),
                             out.begin() + static_cast<std::ptrdiff_t>(i + 4));
    }
    return out;
}

void appendInitializer(std::vector<std::uint8_t>& block, std::span<const std::uint8_t> tensorProto)
{
    block.push_back(kGraphInitializerTag);
    appendVarint(block, tensorProto.size());
    appendBytes(block, tensorProto);
}

std::vector<std::uint8_t> appendGraphInitializers(std::span<const std::uint8_t> model,
                                                  std::span<const std::uint8_t> initializerBlock)
{
    std::vector<std::uint8_t> out;
    // The 16 spare bytes leave room for a longer length prefix: a 100-byte graph that gains 100
    // bytes goes from a one-byte length to two.
    out.reserve(model.size() + initializerBlock.size() + 16);
    bool sawGraph = false;
    std::size_t pos = 0;
    while (pos < model.size())
    {
        const std::size_t tagStart = pos;
        const std::uint64_t tag = readVarint(model, pos);
        const std::uint64_t wireType = tag & 7;
        // Both parts must match; a field 7 with another wire type is copied like any other field.
        if ((tag >> 3) == kModelGraphField && wireType == kLengthDelimited)
        {
            const std::size_t length = readLength(model, pos, "corrupt skeleton model (graph length)");
            out.push_back(kModelGraphTag);
            // Both sizes are bounded by buffers held in memory, so their sum cannot wrap.
            appendVarint(out, static_cast<std::uint64_t>(length) + initializerBlock.size());
            appendBytes(out, model.subspan(pos, length));
            // Fields of a repeated protobuf member may stand anywhere in their message, so
            // initializers placed after the graph's existing bytes join those already there.
            appendBytes(out, initializerBlock);
            pos += length;
            sawGraph = true;
            continue;
        }
        copyField(model, pos, tagStart, wireType, out);
    }
    // An empty model also ends here, since the loop then never runs.
    if (!sawGraph)
        throw std::runtime_error("skeleton model has no graph field");
    return out;
}
} // namespace talmira::detail
