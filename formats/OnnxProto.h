#pragma once

// The little of the protobuf wire format that baking needs: varints, one ONNX TensorProto writer and
// the walk over a ModelProto's top-level fields that appends initializers to its graph.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talmira::detail
{
void appendVarint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t varintSize(std::uint64_t value);

// Reads one varint at pos and advances pos; "corrupt protobuf varint" when it runs past the end or
// would need an 11th byte.
std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t& pos);

// One ONNX TensorProto of data type FLOAT: dims (packed, only when there are any), data type, name
// and raw little-endian data.
std::vector<std::uint8_t> encodeTensorProto(std::string_view name, std::span<const std::int64_t> dims,
                                            std::span<const float> data);

// Appends one TensorProto to a GraphProto initializer block (field 5, length-delimited).
void appendInitializer(std::vector<std::uint8_t>& block, std::span<const std::uint8_t> tensorProto);

// Copies a ModelProto field by field, appending the initializer block to the end of every graph
// field (ModelProto field 7). Throws on a malformed message or when there is no graph field.
std::vector<std::uint8_t> appendGraphInitializers(std::span<const std::uint8_t> model,
                                                  std::span<const std::uint8_t> initializerBlock);
} // namespace talmira::detail
