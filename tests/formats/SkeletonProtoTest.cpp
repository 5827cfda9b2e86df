// The protobuf side of baking: TensorProto bytes and the ModelProto walk, on hand-made messages.
#include "formats/OnnxProto.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
using Bytes = std::vector<std::uint8_t>;
using talmira::detail::appendGraphInitializers;

// A tag is the field number times 8 plus the wire type: 0x0A is field 1, 0x42 field 8 and 0x4A
// field 9, all length-delimited. The value 300 becomes 0xAC 0x02, its low seven bits with the
// continuation bit set, then the rest. Floats are little-endian, so 1.0f (0x3F800000) ends in 0x80
// 0x3F.
TEST(SkeletonProto, TensorProtoFieldsInOrderWithPackedDims)
{
    // These dimensions describe 600 values while only two are passed. The encoder is expected to
    // write both as given, without comparing them.
    const std::int64_t dims[] = {2, 300};
    const float data[] = {1.0f, -2.0f};
    const Bytes expected = {0x0A, 0x03, 0x02, 0xAC, 0x02, // dims, packed: 2, 300
                            0x10, 0x01,                   // data type FLOAT
                            0x42, 0x01, 'w',              // name
                            0x4A, 0x08, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}; // raw data
    EXPECT_EQ(talmira::detail::encodeTensorProto("w", dims, data), expected);
}

// With no dimensions field 1 is left out entirely, not written with length 0, so the message
// starts at the data type.
TEST(SkeletonProto, ScalarTensorProtoHasNoDimsField)
{
    const float data[] = {0.75f};
    const Bytes expected = {0x10, 0x01, 0x42, 0x01, 'g', 0x4A, 0x04, 0x00, 0x00, 0x40, 0x3F};
    EXPECT_EQ(talmira::detail::encodeTensorProto("g", {}, data), expected);
}

// The values sit where the encoded size changes or ends: 127 is the last to fit one byte, 128 the
// first to need two, and all 64 bits set takes ten.
TEST(SkeletonProto, VarintsRoundTripAtTheirLimits)
{
    for (const std::uint64_t value : {0ull, 127ull, 128ull, 300ull, 0xFFFFFFFFull, ~0ull})
    {
        Bytes bytes;
        talmira::detail::appendVarint(bytes, value);
        EXPECT_EQ(bytes.size(), talmira::detail::varintSize(value));
        std::size_t pos = 0;
        EXPECT_EQ(talmira::detail::readVarint(bytes, pos), value);
        // The read position must stop exactly behind the varint, because whatever is read next
        // starts there.
        EXPECT_EQ(pos, bytes.size());
    }
}

struct WalkCase
{
    const char* what;
    Bytes model;
    Bytes expected; // empty: the walk fails with `error`
    const char* error;
};

// GoogleTest finds this function through the type's namespace and uses it to show the parameter.
// Without it a failure would print the struct's contents instead of the case name.
void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.what;
}

// Field 5, length-delimited, with one payload byte. In an ONNX graph field 5 holds the
// initializers. The walk appends the block as it stands, so the payload need not be a real tensor.
const Bytes kBlock = {0x2A, 0x01, 0xCC};

class SkeletonWalk : public testing::TestWithParam<WalkCase>
{
};

TEST_P(SkeletonWalk, AppendsTheBlockToEveryGraphAndCopiesTheRest)
{
    const WalkCase& c = GetParam();
    // An empty expected result selects the error branch. This works because a successful walk
    // needs a graph and so cannot produce empty output.
    if (!c.expected.empty())
    {
        EXPECT_EQ(appendGraphInitializers(c.model, kBlock), c.expected);
        return;
    }
    try
    {
        appendGraphInitializers(c.model, kBlock);
        // Reached only when the walk returns normally. An exception of another type is not caught
        // here, and GoogleTest reports it as a failure.
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// The graph is field 7, tag 0x3A; with the three-byte block its length 2 becomes 5. In the
// re-encoding case 0xBA 0x00 is that tag and 0x82 0x80 0x00 the length 2, both padded. Many error
// cases open with 0x3A 0x00, a valid empty graph, so the failure can only come from the field
// after it. Lengths near 2^64 would wrap to a small number if added to the read position, and so
// slip past a plain end check.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkeletonWalk,
    testing::Values(
        WalkCase{"graph only", {0x3A, 0x02, 0xAA, 0xBB}, {0x3A, 0x05, 0xAA, 0xBB, 0x2A, 0x01, 0xCC}, ""},
        WalkCase{"other fields of every wire type copied unchanged",
                 {0x08, 0x96, 0x01,                   // varint
                  0x12, 0x01, 'x',                    // length-delimited
                  0x3A, 0x00,                         // the graph
                  0x41, 1,    2,    3, 4, 5, 6, 7, 8, // fixed 64
                  0x45, 1,    2,    3, 4},            // fixed 32
                 {0x08, 0x96, 0x01, 0x12, 0x01, 'x', 0x3A, 0x03, 0x2A, 0x01, 0xCC, 0x41, 1,
                  2,    3,    4,    5,    6,    7,   8,    0x45, 1,    2,    3,    4},
                 ""},
        WalkCase{"graph tag and length re-encoded minimally",
                 {0xBA, 0x00, 0x82, 0x80, 0x00, 0xAA, 0xBB},
                 {0x3A, 0x05, 0xAA, 0xBB, 0x2A, 0x01, 0xCC},
                 ""},
        WalkCase{"every graph field gets the block",
                 {0x3A, 0x00, 0x3A, 0x00},
                 {0x3A, 0x03, 0x2A, 0x01, 0xCC, 0x3A, 0x03, 0x2A, 0x01, 0xCC},
                 ""},
        WalkCase{"graph length grows across a varint byte",
                 []
                 {
                     // A length of 0x7E (126) still fits one byte. Adding the three-byte block
                     // makes 129, which needs two.
                     Bytes m{0x3A, 0x7E};
                     m.resize(2 + 0x7E, 0x55);
                     return m;
                 }(),
                 []
                 {
                     // 129 is written 0x81 0x01, so the graph's content starts at offset 3 instead
                     // of 2 and everything behind the length moves by one byte.
                     Bytes m{0x3A, 0x81, 0x01};
                     m.resize(3 + 0x7E, 0x55);
                     m.insert(m.end(), {0x2A, 0x01, 0xCC});
                     return m;
                 }(),
                 ""},
        WalkCase{"empty model", {}, {}, "skeleton model has no graph field"},
        WalkCase{"field 7 as a varint is no graph", {0x38, 0x05}, {}, "skeleton model has no graph field"},
        WalkCase{"tag runs past the end", {0x3A, 0x00, 0x88}, {}, "corrupt protobuf varint"},
        WalkCase{"varint value runs past the end", {0x08, 0x80}, {}, "corrupt protobuf varint"},
        WalkCase{"eleven-byte varint",
                 {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                 {},
                 "corrupt protobuf varint"},
        WalkCase{"graph longer than the model",
                 {0x3A, 0x03, 0xAA, 0xBB},
                 {},
                 "corrupt skeleton model (graph length)"},
        WalkCase{"graph length near 2^64 does not wrap",
                 {0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xAA},
                 {},
                 "corrupt skeleton model (graph length)"},
        WalkCase{"bytes field longer than the model", {0x3A, 0x00, 0x12, 0x02, 'x'}, {}, "corrupt protobuf"},
        WalkCase{"bytes length near 2^64 does not wrap",
                 {0x3A, 0x00, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'},
                 {},
                 "corrupt protobuf"},
        WalkCase{"short fixed 64", {0x3A, 0x00, 0x41, 1, 2, 3, 4, 5, 6, 7}, {}, "corrupt protobuf"},
        WalkCase{"short fixed 32", {0x3A, 0x00, 0x45, 1, 2, 3}, {}, "corrupt protobuf"},
        WalkCase{"start group", {0x3A, 0x00, 0x0B}, {}, "unsupported protobuf wire type"},
        WalkCase{"end group", {0x3A, 0x00, 0x0C}, {}, "unsupported protobuf wire type"},
        WalkCase{"wire type 6", {0x0E}, {}, "unsupported protobuf wire type"},
        WalkCase{"wire type 7", {0x0F}, {}, "unsupported protobuf wire type"}));
} // namespace
