/*
 * Turns a zip-packed torch checkpoint into metadata and named float tensors. Every reading entry
 * point ends in readFromArchive, which unpickles the member ending in /data.pkl, takes the
 * metadata from the root dictionary, then has readStateDict walk the "weight" dictionary. Each
 * entry's shape, strides and storage range are checked before readTensorData copies or converts
 * its bytes. Bad input is reported by throwing through fail; inspectCheckpoint alone turns
 * exceptions into a result with ok false.
 */
#include "formats/Checkpoint.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace talmira::pth
{
namespace
{
// float32 storages are read straight into the float vector and the other types are memcpy'd into
// native integers or doubles, with no byte swap on either path.
static_assert(std::endian::native == std::endian::little,
              "storages are little-endian and copied as they are");

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// A rate beyond 32 bits is no rate at all.
std::int32_t rateOrZero(double hertz)
{
    // Tested before the cast, because converting NaN, infinity or an out-of-range double to an
    // integer is undefined behaviour. Values in range are cut toward zero: 44100.9 gives 44100.
    if (!std::isfinite(hertz) || hertz > std::numeric_limits<std::int32_t>::max() ||
        hertz < std::numeric_limits<std::int32_t>::min())
        return 0;
    return static_cast<std::int32_t>(hertz);
}

std::string rateText(std::int32_t hertz)
{
    // Integer division drops the remainder: 40000 gives "40k" and 44100 gives "44k".
    return std::to_string(hertz / 1000) + "k";
}

// The leading decimal number of text (blanks skipped), 0 when there is none; locale-independent.
double leadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over here.
    if (i < text.size() && text[i] == '+')
        ++i;
    double value = 0.0;
    // Parsing stops at the first character that does not belong to the number, so "40k" yields 40.
    // A number out of double's range sets an error code and reads as 0.
    const auto parsed = std::from_chars(text.data() + i, text.data() + text.size(), value);
    return parsed.ec == std::errc() ? value : 0.0;
}

float halfToFloat(std::uint16_t half)
{
    // Moves the sign from bit 15 to bit 31, where each return below can OR it in or test it.
    const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    const std::uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0)
    {
        // Zero or subnormal: mantissa * 2^-24 is exact in single precision.
        const float magnitude = std::ldexp(float(mantissa), -24);
        // The sign is applied to zero as well, so 0x8000 becomes -0.0.
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 0x1F && mantissa != 0) // NaN: payload kept, quieted as IEEE conversion (and torch) does
        return std::bit_cast<float>(sign | 0x7FC00000u | (mantissa << 13));
    if (exponent == 0x1F)
        return std::bit_cast<float>(sign | 0x7F800000u);
    // The exponent bias changes from 15 to 127, hence +112, and the 10-bit mantissa moves to the
    // top of the 23-bit one, hence the shift by 13. For 0x3C00 the exponent is 15, which becomes
    // 127 and gives 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// The caller sizes both buffers: out fixes the element count, and bytes must hold at least that
// many Source values. Copying through memcpy avoids any alignment demand on the byte buffer.
template <typename Source, typename Convert>
void convert(const std::vector<std::uint8_t>& bytes, std::vector<float>& out, Convert convertOne)
{
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        Source element;
        std::memcpy(&element, bytes.data() + i * sizeof(Source), sizeof(Source));
        out[i] = convertOne(element);
    }
}

// Number of elements of shape: 0 when any size is 0; refuses negative sizes and products beyond 64 bits.
std::int64_t elementCount(const std::vector<std::int64_t>& shape, const std::string& name)
{
    // The whole shape is scanned before anything is multiplied, so {2^40, 2^40, 0} counts as empty
    // instead of overflowing, and a negative size is refused even beside a zero.
    bool empty = false;
    for (const std::int64_t size : shape)
    {
        if (size < 0)
            fail("bad tensor shape: " + name);
        empty = empty || size == 0;
    }
    if (empty)
        return 0;
    // A shape with no dimensions is a scalar and keeps the product 1.
    std::int64_t product = 1;
    for (const std::int64_t size : shape)
        if (__builtin_mul_overflow(product, size, &product))
            fail("bad tensor shape: " + name);
    return product;
}

void checkContiguous(const Value& tensor, const std::string& name)
{
    const auto& shape = tensor.shape;
    const auto& stride = tensor.stride;
    if (stride.size() < shape.size())
        fail("non-contiguous tensor not supported: " + name);
    // Walks from the last dimension outward, the row-major order: shape {2, 3, 4} needs strides
    // {12, 4, 1}. The stride of a dimension of size 1 is ignored, since its index is never
    // anything but 0.
    std::int64_t expected = 1; // never overflows: bounded by the non-zero element count
    for (std::size_t d = shape.size(); d-- > 0;)
    {
        if (shape[d] != 1 && stride[d] != expected)
            fail("non-contiguous tensor not supported: " + name);
        expected *= shape[d];
    }
}

// Expects count to be the positive element count of the shape and storageOffset to be
// non-negative, both settled by readStateDict; the casts to unsigned below depend on that.
void readTensorData(const ZipArchive& archive, const std::string& prefix, const Value& source, Tensor& tensor,
                    std::int64_t count)
{
    const std::string member = prefix + "data/" + source.storageKey;
    const auto found = archive.entries.find(member);
    if (found == archive.entries.end())
        fail("no such zip entry: " + member);
    // The byte range is checked against the member before anything is allocated.
    std::uint64_t offsetBytes = 0;
    std::uint64_t lengthBytes = 0;
    const auto elementSize = std::uint64_t(source.elementSize);
    // Comparing the length with what remains after the offset avoids a sum that could wrap. With a
    // 100-byte member and 4-byte elements, offset 10 leaves 60 bytes: 15 elements fit and 16 are
    // refused.
    if (__builtin_mul_overflow(std::uint64_t(source.storageOffset), elementSize, &offsetBytes) ||
        __builtin_mul_overflow(std::uint64_t(count), elementSize, &lengthBytes) ||
        offsetBytes > found->second.size || lengthBytes > found->second.size - offsetBytes)
        fail("read past end of entry: " + member);

    const std::string& dtype = source.dtype;
    const bool known = dtype == "float32" || dtype == "float16" || dtype == "bfloat16" ||
                       dtype == "float64" || dtype == "int64" || dtype == "int32";
    if (!known)
        fail("unsupported tensor dtype " + dtype + " in " + tensor.name);

    tensor.data.resize(std::size_t(count));
    // No conversion is needed, so the bytes land directly in the result without a second buffer.
    // This relies on elementSize being 4 for this type.
    if (dtype == "float32")
    {
        readZipEntry(archive, member, offsetBytes, tensor.data.data(), lengthBytes);
        return;
    }
    std::vector<std::uint8_t> scratch(lengthBytes);
    readZipEntry(archive, member, offsetBytes, scratch.data(), lengthBytes);
    // A bfloat16 is the upper half of a float32, so shifting suffices: 0x3F80 becomes 0x3F800000,
    // which is 1.0. Narrowing float64 and the integers can round; 16777217 becomes 16777216.
    if (dtype == "float16")
        convert<std::uint16_t>(scratch, tensor.data, halfToFloat);
    else if (dtype == "bfloat16")
        convert<std::uint16_t>(scratch, tensor.data,
                               [](std::uint16_t bits)
                               { return std::bit_cast<float>(std::uint32_t(bits) << 16); });
    else if (dtype == "float64")
        convert<double>(scratch, tensor.data, [](double v) { return static_cast<float>(v); });
    else if (dtype == "int64")
        convert<std::int64_t>(scratch, tensor.data, [](std::int64_t v) { return static_cast<float>(v); });
    else
        convert<std::int32_t>(scratch, tensor.data, [](std::int32_t v) { return static_cast<float>(v); });
}

Checkpoint readFromArchive(const ZipArchive& archive, const std::string& path, bool shapesOnly)
{
    const std::string pickleName = findZipEntryBySuffix(archive, "/data.pkl");
    if (pickleName.empty())
        fail("not a torch checkpoint (no data.pkl): " + path);
    // Cuts the 8 characters of "data.pkl" but keeps the slash: "model/data.pkl" gives "model/",
    // under which the storages lie as "model/data/<key>".
    const std::string prefix = pickleName.substr(0, pickleName.size() - 8);
    ValuePtr root;
    {
        // The inner scope frees the raw pickle bytes before the tensors are loaded, so the value
        // tree has to stand without them.
        const std::vector<std::uint8_t> pickle = findZipEntry(archive, pickleName);
        root = unpickle(pickle);
    }
    if (root->kind != ValueKind::Dict)
        fail("checkpoint root is not a dict: " + path);
    Checkpoint checkpoint;
    checkpoint.readMetadata(*root);
    const ValuePtr weights = root->get("weight");
    if (!weights || weights->kind != ValueKind::Dict)
        fail("checkpoint has no 'weight' state dict (not an RVC model): " + path);
    readStateDict(archive, prefix, *weights, shapesOnly, checkpoint.tensors);
    return checkpoint;
}
} // namespace

// A key that is absent leaves its field at the default, so a checkpoint without "f0" keeps 1.
void Checkpoint::readMetadata(const Value& root)
{
    if (const ValuePtr value = root.get("version"))
        version = value->toString();
    if (const ValuePtr value = root.get("info"))
        info = value->toString();
    if (const ValuePtr value = root.get("f0"))
        f0 = value->toInt() != 0 ? 1 : 0;
    config = root.get("config");
    if (const ValuePtr value = root.get("sr"))
    {
        const std::string s = value->toString();
        if (!s.empty() && (s.back() == 'k' || s.back() == 'K'))
        {
            sampleRateText = s;
            // "40k" gives 40 * 1000 = 40000. Rounding comes first because rateOrZero truncates,
            // and a product just below a whole number would lose 1 Hz.
            sampleRate = rateOrZero(std::round(leadingNumber(s) * 1000.0));
        }
        else
        {
            // The rate may be stored as a number or as digits in a string; going through text
            // handles both alike. 40000 gives the rate 40000 and the text "40k", while a result of
            // 0 or less leaves the text empty.
            Value asText(ValueKind::String);
            asText.text = s;
            sampleRate = rateOrZero(double(asText.toInt()));
            if (sampleRate > 0)
                sampleRateText = rateText(sampleRate);
        }
    }
    // Fallback when "sr" is absent or gave 0: the last config item is taken as the rate, but only
    // if it is an integer from 16000 to 48000, so some other trailing value is not mistaken for
    // one.
    if (sampleRate == 0 && config && !config->items.empty())
    {
        const Value& last = *config->items.back();
        if (last.kind == ValueKind::Int && last.intValue >= 16000 && last.intValue <= 48000)
        {
            sampleRate = std::int32_t(last.intValue);
            sampleRateText = rateText(sampleRate);
        }
    }
}

void readStateDict(const ZipArchive& archive, const std::string& prefix, const Value& weights,
                   bool shapesOnly, std::vector<Tensor>& tensors)
{
    // One tensor value may stand under many keys; what the entries copy is bounded by the pickle's size
    // so that a small pickle cannot demand gigabytes of names and shapes.
    const auto pickle = archive.entries.find(prefix + "data.pkl");
    // The allowance is in the units of cost below: a pickle of 100,000 bytes allows 265,536. If no
    // member has that name, the size of the whole archive stands in.
    std::uint64_t budget =
        2 * (pickle != archive.entries.end() ? pickle->second.size : archive.data.size()) + 65'536;
    tensors.reserve(tensors.size() + weights.entries.size());
    for (const auto& [key, value] : weights.entries)
    {
        if (!key || key->kind != ValueKind::String)
            fail("state dict has a non-string key");
        if (!value || value->kind != ValueKind::Tensor)
            fail("state dict entry is not a tensor: " + key->text);
        // Charged before the name and shape are copied. A 40-character key with two sizes and two
        // strides costs 1 + 5 + 2 + 2 = 10.
        const std::uint64_t cost = 1 + key->text.size() / 8 + value->shape.size() + value->stride.size();
        if (cost > budget)
            fail("state dict larger than its pickle allows");
        budget -= cost;

        Tensor tensor;
        tensor.name = key->text;
        tensor.dtype = value->dtype;
        tensor.shape = value->shape;
        const std::int64_t count = elementCount(tensor.shape, tensor.name);
        // An empty tensor has nothing to lay out; torch gives it strides as if its zero sizes were 1.
        if (count > 0)
            checkContiguous(*value, tensor.name);
        const std::int64_t offset = value->storageOffset;
        const std::int64_t numel = value->numel;
        // These limits count elements within the storage the pickle declares, and apply to
        // shapes-only reads too; readTensorData separately checks bytes against the real member.
        // With numel 100 and offset 40, a count of 60 passes and 61 is refused.
        if (count > 0 && (offset < 0 || numel < 0 || offset > numel || count > numel - offset))
            fail("tensor exceeds its storage: " + tensor.name);
        if (!shapesOnly && count > 0)
            readTensorData(archive, prefix, *value, tensor, count);
        // A later entry that throws leaves the tensors already appended in the caller's vector.
        tensors.push_back(std::move(tensor));
    }
}

Checkpoint readCheckpoint(const std::string& path, bool shapesOnly)
{
    const ZipArchive archive = readZip(path);
    return readFromArchive(archive, path, shapesOnly);
}

Checkpoint readCheckpoint(const ZipArchive& archive, const std::string& path, bool shapesOnly)
{
    return readFromArchive(archive, path, shapesOnly);
}

CheckpointInfo summarizeCheckpoint(const Checkpoint& checkpoint)
{
    CheckpointInfo info;
    info.version = checkpoint.version;
    info.sampleRateText = checkpoint.sampleRateText;
    info.sampleRate = checkpoint.sampleRate;
    info.f0 = checkpoint.f0;
    for (const Tensor& tensor : checkpoint.tensors)
        if (tensor.name == "enc_p.emb_phone.weight")
        {
            // Only the shape is needed, so a shapes-only read is enough: {192, 768} gives 768. A
            // missing tensor leaves the width at 0, as does one without exactly two dimensions.
            info.embeddingWidth = tensor.shape.size() == 2 ? tensor.shape[1] : 0;
            break;
        }
    info.tensorCount = std::int64_t(checkpoint.tensors.size());
    info.ok = true;
    return info;
}

CheckpointInfo inspectCheckpoint(const std::string& path) noexcept
{
    CheckpointInfo info;
    try
    {
        info = summarizeCheckpoint(readCheckpoint(path, true));
    }
    catch (const std::exception& error)
    {
        info = CheckpointInfo{};
        try
        {
            // Copying the message may itself run out of memory, and an exception leaving a
            // noexcept function ends the program. In that case the result keeps ok false with an
            // empty error.
            info.error = error.what();
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
        info = CheckpointInfo{};
        info.error = "unknown error"; // short enough to need no allocation
    }
    return info;
}

namespace detail
{
Checkpoint readCheckpointBytes(std::vector<std::uint8_t> bytes, const std::string& path, bool shapesOnly)
{
    ZipArchive archive;
    // The bytes must be in place before readCentralDirectory runs, since the archive is all it is
    // given. Moving them spares a second copy of a large file.
    archive.data = std::move(bytes);
    readCentralDirectory(archive);
    return readFromArchive(archive, path, shapesOnly);
}
} // namespace detail

} // namespace talmira::pth
