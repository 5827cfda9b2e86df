// Checkpoint reading and inspection: torch-written files (voice layout in four pickle protocols, every
// dtype, refused kinds) and hand-made archives for metadata rules and hostile tensors.
#include "formats/Checkpoint.h"

#include "tests/formats/CheckpointTestBytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace
{
using namespace checkpointtest;
using talmira::CheckpointInfo;
using talmira::pth::Checkpoint;
using Shape = std::vector<std::int64_t>;

// The name given to the reader in place of a real path. Root and archive errors end with it, so
// the expected messages in ArchiveAndRootErrors are built from the same constant.
const std::string kMemoryPath = "mem.pth";

// Runs the reader on an archive held in memory, so a hand-made zip needs no file on disk. With
// shapesOnly set, names, types and shapes are still checked but storage bytes are not read, which
// is why some cases below pass one way and fail the other.
Checkpoint readBytes(const Bytes& zip, bool shapesOnly = false)
{
    return talmira::pth::detail::readCheckpointBytes(zip, kMemoryPath, shapesOnly);
}

// Turns success into the text "no error", so a table row can state either outcome as one string.
// Just std::runtime_error is caught: an exception of another type leaves the helper and fails the
// calling test.
std::string readError(const Bytes& zip, bool shapesOnly = false)
{
    try
    {
        readBytes(zip, shapesOnly);
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return "no error";
}

// A checkpoint archive "ck/" whose pickle is a root dict of "weight" and the given key-value pairs.
Bytes checkpointZip(const Pickle& weight, const Pickle& fields = {}, std::vector<ZipMember> storages = {})
{
    // One MARK covers "weight" and the extra fields, and SETITEMS then takes everything above it
    // as key-value pairs. So weight must leave exactly one value on the pickle stack, fields must
    // leave an even number, and neither may contain a STOP of its own.
    Pickle root;
    root.emptyDict().mark().str("weight");
    root.bytes.insert(root.bytes.end(), weight.bytes.begin(), weight.bytes.end());
    root.bytes.insert(root.bytes.end(), fields.bytes.begin(), fields.bytes.end());
    root.setItems().stop();
    std::vector<ZipMember> members{{"ck/data.pkl", root.bytes}};
    // Storages arrive under their bare key and get the archive's folder here: "0" becomes
    // "ck/data/0", the name that the read errors quote. The vector is a by-value parameter, so its
    // members can be moved out.
    for (ZipMember& storage : storages)
    {
        storage.name = "ck/data/" + storage.name;
        members.push_back(std::move(storage));
    }
    return makeZip(members);
}

Bytes floats(std::initializer_list<float> values)
{
    Bytes out;
    for (float v : values)
        putLittle(out, std::bit_cast<std::uint32_t>(v), 4);
    return out;
}

// The IEEE half value by arithmetic, as a reference independent of the reader's bit assembly.
float halfReference(std::uint16_t bits)
{
    // Sign, five exponent bits and ten mantissa bits. Exponent 31 (infinity and NaN) is not
    // treated here, so callers must sort those patterns out first.
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    const double sign = (bits & 0x8000) ? -1.0 : 1.0;
    // Subnormals have no implicit leading bit: 0x0001 is 1 * 2^-24. Zero comes through here too,
    // and multiplying by the sign keeps 0x8000 as negative zero.
    if (exponent == 0)
        return float(sign * std::ldexp(mantissa, -24));
    // 1024 is the implicit leading bit, and 25 is the exponent bias 15 plus the ten mantissa bits.
    // For 0x3C00 this gives 1024 * 2^(15 - 25) = 1.
    return float(sign * std::ldexp(1024 + mantissa, exponent - 25));
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN match itself, neither of which float
// equality does.
std::uint32_t bitsOf(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Compares metadata field by field and tensors by position, so a different tensor order counts as
// a difference. The config is compared by length alone. Tensor data uses float equality, which
// would report a mismatch on NaN, so this suits fixtures without NaN values.
void expectSameCheckpoint(const Checkpoint& a, const Checkpoint& b)
{
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.sampleRateText, b.sampleRateText);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.f0, b.f0);
    EXPECT_EQ(a.info, b.info);
    // Both pointers are dereferenced on the next line, and the tensor counts are asserted before
    // the loop for the same reason: it indexes b with a's size. A failed ASSERT returns from this
    // helper but does not stop the test that called it.
    ASSERT_TRUE(a.config && b.config);
    EXPECT_EQ(a.config->items.size(), b.config->items.size());
    ASSERT_EQ(a.tensors.size(), b.tensors.size());
    for (std::size_t i = 0; i < a.tensors.size(); ++i)
    {
        EXPECT_EQ(a.tensors[i].name, b.tensors[i].name);
        EXPECT_EQ(a.tensors[i].dtype, b.tensors[i].dtype);
        EXPECT_EQ(a.tensors[i].shape, b.tensors[i].shape);
        EXPECT_EQ(a.tensors[i].data, b.tensors[i].data);
    }
}

TEST(Checkpoint, VoiceModelLayout)
{
    const Checkpoint checkpoint = talmira::pth::readCheckpoint(fixture("voice_v2_40k.pth"), false);
    EXPECT_EQ(checkpoint.version, "v2");
    EXPECT_EQ(checkpoint.sampleRateText, "40k");
    EXPECT_EQ(checkpoint.sampleRate, 40000);
    EXPECT_EQ(checkpoint.f0, 1);
    EXPECT_EQ(checkpoint.info, "300epoch");
    ASSERT_TRUE(checkpoint.config);
    ASSERT_EQ(checkpoint.config->items.size(), 17u);
    // The last config item is the sample rate, the same position that the fallback in
    // MetadataRules reads when "sr" gives no rate.
    EXPECT_EQ(checkpoint.config->items.back()->intValue, 40000);

    // Listed in state dict order, since the loop below matches names and shapes by index.
    const std::vector<std::pair<std::string, Shape>> expected = {
        {"enc_p.emb_phone.weight", {192, 768}},     {"enc_p.emb_phone.bias", {192}},
        {"dec.conv_pre.weight", {8, 4, 7}},         {"emb_g.weight", {1, 16}},
        {"flow.flows.0.enc.in_layers.0.bias", {6}},
    };
    ASSERT_EQ(checkpoint.tensors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const auto& tensor = checkpoint.tensors[i];
        EXPECT_EQ(tensor.name, expected[i].first);
        EXPECT_EQ(tensor.shape, expected[i].second);
        EXPECT_EQ(tensor.dtype, "float16");
        // The generator's values: (i % 97) / 16 - 3, exact in half precision.
        ASSERT_FALSE(tensor.data.empty());
        // The pattern restarts with each tensor: element 0 is -3, element 48 is 0, element 96 is 3
        // and element 97 is -3 again. A wrong offset or a storage mixed up with another therefore
        // shows up as a shifted sequence.
        for (std::size_t j = 0; j < tensor.data.size(); ++j)
            ASSERT_EQ(tensor.data[j], float(j % 97) / 16.0f - 3.0f) << tensor.name << "[" << j << "]";
    }

    // Inspection reports its outcome in ok and error instead of throwing, and must agree with the
    // full read on the metadata.
    const CheckpointInfo info = talmira::pth::inspectCheckpoint(fixture("voice_v2_40k.pth"));
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.version, "v2");
    EXPECT_EQ(info.sampleRateText, "40k");
    EXPECT_EQ(info.sampleRate, 40000);
    EXPECT_EQ(info.f0, 1);
    // The width is the second dimension of enc_p.emb_phone.weight, whose shape above is {192,
    // 768}.
    EXPECT_EQ(info.embeddingWidth, 768);
    EXPECT_EQ(info.tensorCount, 5);
    // Inspection reads shapes only.
    EXPECT_TRUE(talmira::pth::readCheckpoint(fixture("voice_v2_40k.pth"), true).tensors[0].data.empty());
}

TEST(Checkpoint, PickleProtocolsTwoToFiveGiveTheSameCheckpoint)
{
    const std::string path = fixture("voice_v2_40k.pth");
    const Checkpoint reference = talmira::pth::readCheckpoint(path, false);
    // The archive supplies just the storage bytes for the loop below. The pickle inside it is
    // bypassed, and the one from the separate .pkl file is used instead.
    const talmira::pth::ZipArchive archive = talmira::pth::readZip(path);
    for (int protocol : {3, 4, 5})
    {
        SCOPED_TRACE(protocol);
        // The protocol-N file's storages equal these; its pickle is read against this archive.
        const Bytes pickle = readFile(fixture("voice_v2_40k.p" + std::to_string(protocol) + ".pkl"));
        // A pickle of protocol 2 or later starts with the PROTO opcode followed by the version
        // number, so byte 1 proves that the fixture really uses the protocol under test.
        ASSERT_EQ(pickle[1], protocol);
        const talmira::pth::ValuePtr root = talmira::pth::unpickle(pickle);
        // The checkpoint is put together by hand from the two steps: readMetadata fills the
        // descriptive fields from the root dict, and readStateDict fills the tensors. The prefix
        // is the archive's own root folder, needed to find the storage members, and false asks for
        // the data as well as the shapes.
        Checkpoint checkpoint;
        checkpoint.readMetadata(*root);
        talmira::pth::readStateDict(archive, "voice_v2_40k/", *root->get("weight"), false,
                                    checkpoint.tensors);
        expectSameCheckpoint(checkpoint, reference);
    }
}

TEST(Checkpoint, EveryDtypeAsTorchConvertsIt)
{
    const Checkpoint checkpoint = talmira::pth::readCheckpoint(fixture("dtypes.pth"), false);
    // Holds pointers into checkpoint.tensors, which stays valid because the checkpoint is const
    // and outlives the map.
    std::map<std::string, const talmira::pth::Tensor*> byName;
    for (const auto& tensor : checkpoint.tensors)
        byName[tensor.name] = &tensor;

    // Every half pattern: exact values, subnormals, infinities, NaNs with their payloads (signalling
    // ones quieted, as torch and IEEE conversion do).
    const auto& half = *byName.at("half_all");
    const auto& bf16 = *byName.at("bf16_all");
    ASSERT_EQ(half.data.size(), 65'536u);
    ASSERT_EQ(bf16.data.size(), 65'536u);
    EXPECT_EQ(half.dtype, "float16");
    EXPECT_EQ(bf16.dtype, "bfloat16");
    std::uint64_t halfSum = 0;
    std::uint64_t bf16Sum = 0;
    for (std::uint32_t i = 0; i < 65'536; ++i)
    {
        // Flipping the top bit maps index to pattern: index 0 holds 0x8000, which is negative
        // zero, and index 0x8000 holds 0x0000.
        const auto bits = std::uint16_t(i ^ 0x8000); // the fixture runs from -32768 as int16
        const std::uint32_t got = bitsOf(half.data[i]);
        // An exponent of all ones with a nonzero mantissa is a NaN. The sign moves up 16 bits, the
        // ten payload bits move up 13, and 0x7FC00000 supplies the exponent and the quiet bit. The
        // signalling pattern 0x7C01 must thus become 0x7FC02000.
        if ((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF))
            ASSERT_EQ(got,
                      (std::uint32_t(bits & 0x8000) << 16) | 0x7FC00000u | std::uint32_t(bits & 0x3FF) << 13)
                << std::hex << bits;
        else if ((bits & 0x7C00) == 0x7C00)
            ASSERT_EQ(half.data[i], (bits & 0x8000) ? -INFINITY : INFINITY);
        else
            ASSERT_EQ(got, bitsOf(halfReference(bits))) << std::hex << bits;
        // A bfloat16 is the upper half of a float32, so widening is a plain shift with no rounding
        // or quieting: 0x3F80 becomes 0x3F800000, which is 1.0.
        ASSERT_EQ(bitsOf(bf16.data[i]), std::uint32_t(bits) << 16) << std::hex << bits;
        // The sums let one number per type stand for 65,536 results in the expected file. Each
        // term is below 2^32, so a total stays below 2^48 and cannot overflow.
        halfSum += got;
        bf16Sum += bitsOf(bf16.data[i]);
    }

    // The rest against torch's own float conversion, bit for bit.
    std::ifstream expected(fixture("dtypes.expected.txt"));
    std::string line;
    int checked = 0;
    // Each line is name;sizes;bits, with the numbers inside a field separated by white space and
    // the floats given as unsigned 32-bit patterns.
    while (std::getline(expected, line))
    {
        const auto first = line.find(';');
        const auto second = line.find(';', first + 1);
        const std::string name = line.substr(0, first);
        std::istringstream sizes(line.substr(first + 1, second - first - 1));
        std::istringstream bits(line.substr(second + 1));
        // These two rows carry a single sum instead of the list of patterns. They are compared
        // with the sums from the loop above and do not count towards checked.
        if (name == "half_all_bits_sum" || name == "bf16_all_bits_sum")
        {
            std::uint64_t sum = 0;
            bits >> sum;
            EXPECT_EQ(name[0] == 'h' ? halfSum : bf16Sum, sum) << name;
            continue;
        }
        const auto& tensor = *byName.at(name);
        Shape shape;
        // Extraction fails at the end of the field and ends the loop. A scalar has an empty size
        // field, so its shape stays empty, as it should.
        for (std::int64_t size; sizes >> size;)
            shape.push_back(size);
        EXPECT_EQ(tensor.shape, shape) << name;
        std::vector<std::uint32_t> want;
        for (std::uint32_t b; bits >> b;)
            want.push_back(b);
        std::vector<std::uint32_t> got;
        for (float v : tensor.data)
            got.push_back(bitsOf(v));
        EXPECT_EQ(got, want) << name;
        ++checked;
    }
    // Without this count a missing or shortened expected file would pass unnoticed, because the
    // loop would simply run fewer times or not at all.
    EXPECT_EQ(checked, 8);
    EXPECT_EQ(byName.at("f64")->dtype, "float64");
    EXPECT_EQ(byName.at("i64")->dtype, "int64");
    EXPECT_EQ(byName.at("i32")->dtype, "int32");
    EXPECT_TRUE(byName.at("scalar")->shape.empty());
    // Empty tensors read nothing, whatever their type.
    EXPECT_EQ(byName.at("empty_half")->shape, (Shape{0, 4}));
    EXPECT_TRUE(byName.at("empty_half")->data.empty());
    EXPECT_EQ(byName.at("empty_i16")->dtype, "int16");
    EXPECT_TRUE(byName.at("empty_i16")->data.empty());
}

TEST(Checkpoint, RefusedTorchFiles)
{
    // Files that the full read must refuse. Only int16.pth passes inspection, since its fault lies
    // in converting the data and inspection does not load data.
    const struct
    {
        std::string file;
        bool inspectOk;
        std::string message; // of the full read
    } cases[] = {
        {"int16.pth", true, "unsupported tensor dtype int16 in counts"},
        {"transposed.pth", false, "non-contiguous tensor not supported: t"},
        {"parameter.pth", false,
         "checkpoint references a type Talmira does not allow: torch._utils._rebuild_parameter (not a plain "
         "RVC "
         "state dict)"},
        {"legacy.pth", false, "not a zip (no end-of-central-directory)"},
        {"dtypes.expected.txt", false, "not a zip (no end-of-central-directory)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        try
        {
            talmira::pth::readCheckpoint(fixture(c.file), false);
            // Reached only when the read did not throw. The failure is recorded and the loop goes
            // on to inspect the same file.
            ADD_FAILURE() << "read";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(error.what(), c.message);
        }
        const CheckpointInfo info = talmira::pth::inspectCheckpoint(fixture(c.file));
        EXPECT_EQ(info.ok, c.inspectOk);
        EXPECT_EQ(info.error, c.inspectOk ? "" : c.message);
        if (!c.inspectOk)
        {
            // A failed inspection leaves the defaults in place: f0 is 1, while the rate and the
            // tensor count are 0.
            EXPECT_EQ(info.f0, 1);
            EXPECT_EQ(info.sampleRate, 0);
            EXPECT_EQ(info.tensorCount, 0);
        }
    }
    const CheckpointInfo int16 = talmira::pth::inspectCheckpoint(fixture("int16.pth"));
    EXPECT_EQ(int16.tensorCount, 2);
    EXPECT_EQ(int16.embeddingWidth, 8);
    // A file that cannot be opened is also reported through the result, not as an exception, and
    // the message carries the path.
    const CheckpointInfo missing = talmira::pth::inspectCheckpoint(fixture("missing.pth"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "cannot open: " + fixture("missing.pth"));
}

TEST(Checkpoint, MetadataRules)
{
    // Starts a fragment with its key, after which the row appends exactly one value. The lambda's
    // deduced return type is Pickle by value, so the chain's reference to the temporary is copied
    // before the temporary ends.
    auto field = [](const std::string& key) { return Pickle().str(key); };
    // The last item, 40000, is the rate. The integer before it shows that the position decides,
    // not the first number found.
    const Pickle config40k =
        Pickle(field("config")).emptyList().mark().integer(1025).integer(40000).appends();
    // Text ending in k or K is scaled by 1000, so "44.1k" is 44100. A numeric rate gets its text
    // by whole thousands, so 44100 reads "44k" while the rate keeps its exact value. "1e300k"
    // keeps its text but has no usable 32-bit rate. The config's last item steps in when sr is
    // absent or zero, provided that it is a number and not too small. Opcode 0x47 is a big-endian
    // double: the bytes in the float row are 40000.0. Opcode 0x61 appends one item and 0x88 is
    // True.
    const struct
    {
        const char* what;
        Pickle fields;
        std::string rateText;
        std::int32_t rate;
        // Stays 1 when the key is absent. Text is parsed as a number, and "yes", which holds none,
        // gives 0.
        std::int32_t f0;
    } cases[] = {
        {"sr text", Pickle(field("sr")).str("40k"), "40k", 40000, 1},
        {"sr upper K", Pickle(field("sr")).str("32K"), "32K", 32000, 1},
        {"sr fraction", Pickle(field("sr")).str("44.1k"), "44.1k", 44100, 1},
        {"sr int", Pickle(field("sr")).integer(48000), "48k", 48000, 1},
        {"sr int not thousands", Pickle(field("sr")).integer(44100), "44k", 44100, 1},
        {"sr float", Pickle(field("sr")).raw({0x47, 0x40, 0xe3, 0x88, 0, 0, 0, 0, 0}), "40k", 40000, 1},
        {"sr nonsense", Pickle(field("sr")).str("fast"), "", 0, 1},
        {"sr beyond 32 bits", Pickle(field("sr")).str("1e300k"), "1e300k", 0, 1},
        {"config fallback", config40k, "40k", 40000, 1},
        {"config ending below 16000", Pickle(field("config")).emptyList().integer(8000).op(0x61), "", 0, 1},
        {"config ending in text", Pickle(field("config")).emptyList().str("40000").op(0x61), "", 0, 1},
        {"sr zero then config", Pickle(config40k).str("sr").str("0"), "40k", 40000, 1},
        {"f0 zero", Pickle(field("f0")).integer(0), "", 0, 0},
        {"f0 text", Pickle(field("f0")).str("0"), "", 0, 0},
        {"f0 true", Pickle(field("f0")).op(0x88), "", 0, 1},
        {"f0 text not a number", Pickle(field("f0")).str("yes"), "", 0, 0},
    };
    for (const auto& c : cases)
    {
        // An empty weight dict is a valid state dict, so each row tests the metadata alone.
        const Checkpoint checkpoint = readBytes(checkpointZip(Pickle().emptyDict(), c.fields));
        EXPECT_EQ(checkpoint.sampleRateText, c.rateText) << c.what;
        EXPECT_EQ(checkpoint.sampleRate, c.rate) << c.what;
        EXPECT_EQ(checkpoint.f0, c.f0) << c.what;
        EXPECT_TRUE(checkpoint.tensors.empty());
    }
    // Version and info may be numbers as well as text. The eight bytes after 0x47 are the double
    // 2.0, which is rendered with six decimals, and the integer 7 becomes "7".
    const Checkpoint texts = readBytes(checkpointZip(
        Pickle().emptyDict(),
        Pickle(field("version")).raw({0x47, 0x40, 0, 0, 0, 0, 0, 0, 0}).str("info").integer(7)));
    EXPECT_EQ(texts.version, "2.000000");
    EXPECT_EQ(texts.info, "7");
    EXPECT_FALSE(texts.config);
    // Unlike unparsable text, a list under f0 is not turned into a number: the whole read fails.
    EXPECT_EQ(readError(checkpointZip(Pickle().emptyDict(), Pickle(field("f0")).emptyList())),
              "pickle value is not an int");
}

TEST(Checkpoint, ArchiveAndRootErrors)
{
    // These roots are written in full, with their own STOP, because checkpointZip would wrap them
    // in a dict that has a "weight" entry.
    Pickle listRoot;
    listRoot.emptyList().stop();
    Pickle noWeight;
    noWeight.emptyDict().str("sr").str("40k").setItem().stop();
    Pickle listWeight;
    listWeight.emptyDict().str("weight").emptyList().setItem().stop();
    // The first row fails on the archive layout: data.pkl must sit inside a folder, so the list
    // root in it does not matter. A weight of the wrong type gives the same message as a missing
    // one. The last pickle is PROTO 2 and an empty dict without a STOP, and its error comes from
    // the pickle reader, so it has no path.
    const struct
    {
        Bytes zip;
        std::string message;
    } cases[] = {
        {makeZip({{"data.pkl", listRoot.bytes}}), "not a torch checkpoint (no data.pkl): " + kMemoryPath},
        {makeZip({{"ck/data.pkl", listRoot.bytes}}), "checkpoint root is not a dict: " + kMemoryPath},
        {makeZip({{"ck/data.pkl", noWeight.bytes}}),
         "checkpoint has no 'weight' state dict (not an RVC model): " + kMemoryPath},
        {makeZip({{"ck/data.pkl", listWeight.bytes}}),
         "checkpoint has no 'weight' state dict (not an RVC model): " + kMemoryPath},
        {makeZip({{"ck/data.pkl", {0x80, 2, 0x7d}}}), "pickle: unexpected end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readError(c.zip), c.message);
}

// One state dict with its storage members, read twice: once for shapes and once in full.
struct TensorCase
{
    const char* what;
    Pickle weight;
    std::vector<ZipMember> storages;
    std::string shapesMessage; // "no error" when inspection passes
    // Equals shapesMessage when the pickle alone shows the fault. It differs when the fault
    // appears only on fetching or converting the storage bytes.
    std::string fullMessage;
};

// A state dict with the single entry "w". Here numel is the storage size that the pickle claims,
// which need not match the member's real length, and key selects the member ck/data/<key>.
Pickle oneTensor(const std::string& cls, std::int64_t numel, std::int64_t offset, const Shape& shape,
                 const Shape& stride, const std::string& key = "0")
{
    return Pickle().emptyDict().str("w").tensor(cls, key, numel, offset, shape, stride).setItem();
}

TEST(Checkpoint, HostileAndEdgeTensors)
{
    const ZipMember six{"0", floats({1, 2, 3, 4, 5, 6})};
    const std::string ok = "no error";
    // 2^40 fits in 64 bits by itself, but a shape of {big, big} has 2^80 elements, which does not.
    const std::int64_t big = std::int64_t(1) << 40;
    // Bounds are checked against the claimed storage size: offset 1 plus 5 elements ends at 6 and
    // passes, offset 2 ends at 7 and fails. The real member is checked on reading, where 2^62
    // doubles need 2^65 bytes, a product that wraps to 0 in 64 bits. Contiguous means row-major:
    // shape {2, 3} needs strides {3, 1}. The stride of a dimension of size 1 has no effect, so {1,
    // 2, 1, 3} passes on its 3 and 1 alone.
    const TensorCase cases[] = {
        {"ends exactly at the storage end", oneTensor("FloatStorage", 6, 1, {5}, {1}), {six}, ok, ok},
        {"one element more",
         oneTensor("FloatStorage", 6, 2, {5}, {1}),
         {six},
         "tensor exceeds its storage: w",
         "tensor exceeds its storage: w"},
        {"negative offset that would wrap",
         oneTensor("FloatStorage", 6, -1, {2}, {1}),
         {six},
         "tensor exceeds its storage: w",
         "tensor exceeds its storage: w"},
        {"negative storage size",
         oneTensor("FloatStorage", -1, 0, {2}, {1}),
         {six},
         "tensor exceeds its storage: w",
         "tensor exceeds its storage: w"},
        {"storage larger than its member",
         oneTensor("FloatStorage", big, 0, {big}, {1}),
         {six},
         ok,
         "read past end of entry: ck/data/0"},
        {"byte size beyond 64 bits",
         oneTensor("DoubleStorage", std::int64_t(1) << 62, 0, {std::int64_t(1) << 62}, {1}),
         {six},
         ok,
         "read past end of entry: ck/data/0"},
        {"storage member missing",
         oneTensor("FloatStorage", 6, 0, {6}, {1}, "9"),
         {six},
         ok,
         "no such zip entry: ck/data/9"},
        {"element count beyond 64 bits",
         oneTensor("FloatStorage", 6, 0, {big, big}, {big, 1}),
         {six},
         "bad tensor shape: w",
         "bad tensor shape: w"},
        {"negative size",
         oneTensor("FloatStorage", 6, 0, {-1}, {1}),
         {six},
         "bad tensor shape: w",
         "bad tensor shape: w"},
        {"size 0 beside huge sizes reads nothing",
         oneTensor("ShortStorage", 0, 0, {0, big, big}, {0, 0, 1}),
         {},
         ok,
         ok},
        {"transposed",
         oneTensor("FloatStorage", 6, 0, {2, 3}, {1, 2}),
         {six},
         "non-contiguous tensor not supported: w",
         "non-contiguous tensor not supported: w"},
        {"odd strides on unit dimensions",
         oneTensor("FloatStorage", 6, 0, {1, 2, 1, 3}, {99, 3, -5, 1}),
         {six},
         ok,
         ok},
        {"stride list shorter than shape",
         oneTensor("FloatStorage", 6, 0, {2, 3}, {1}),
         {six},
         "non-contiguous tensor not supported: w",
         "non-contiguous tensor not supported: w"},
        {"int16 data",
         oneTensor("ShortStorage", 2, 0, {2}, {1}),
         {{"0", Bytes(4, 0)}},
         ok,
         "unsupported tensor dtype int16 in w"},
        {"bool data",
         oneTensor("BoolStorage", 2, 0, {2}, {1}),
         {{"0", Bytes(2, 1)}},
         ok,
         "unsupported tensor dtype bool in w"},
        {"non-string key",
         Pickle().emptyDict().integer(1).tensor("FloatStorage", "0", 6, 0, {6}, {1}).setItem(),
         {six},
         "state dict has a non-string key",
         "state dict has a non-string key"},
        {"entry not a tensor",
         Pickle().emptyDict().str("n").integer(1).setItem(),
         {},
         "state dict entry is not a tensor: n",
         "state dict entry is not a tensor: n"},
        // An OrderedDict state's entries are merged by BUILD, as torch's _metadata would be.
        {"BUILD adds a non-tensor",
         Pickle()
             .global("collections", "OrderedDict")
             .op(0x29)
             .op(0x52)
             .str("w")
             .tensor("FloatStorage", "0", 6, 0, {6}, {1})
             .setItem()
             .emptyDict()
             .str("_metadata")
             .op(0x4e)
             .setItem()
             .op(0x62),
         {six},
         "state dict entry is not a tensor: _metadata",
         "state dict entry is not a tensor: _metadata"},
    };
    for (const auto& c : cases)
    {
        const Bytes zip = checkpointZip(c.weight, {}, c.storages);
        // Both modes get the same bytes, so a difference between the two messages comes from
        // loading data and nothing else.
        EXPECT_EQ(readError(zip, true), c.shapesMessage) << c.what;
        EXPECT_EQ(readError(zip, false), c.fullMessage) << c.what;
    }
    // The table proves only that these two shapes are accepted, so the values are checked here.
    // The offset counts elements, not bytes: offset 1 starts at the second float.
    const Checkpoint tail = readBytes(checkpointZip(oneTensor("FloatStorage", 6, 1, {5}, {1}), {}, {six}));
    EXPECT_EQ(tail.tensors[0].data, (std::vector<float>{2, 3, 4, 5, 6}));
    const Checkpoint unit =
        readBytes(checkpointZip(oneTensor("FloatStorage", 6, 0, {1, 2, 1, 3}, {99, 3, -5, 1}), {}, {six}));
    EXPECT_EQ(unit.tensors[0].data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(Checkpoint, EmbeddingWidthAndDuplicateKeys)
{
    // inspectCheckpoint takes a path, so the archive has to go through a file. Each call of the
    // lambda overwrites m.pth, and the folder must live as long as the lambda is used.
    TempFolder folder;
    auto inspect = [&](const Pickle& weight, std::vector<ZipMember> storages)
    {
        return talmira::pth::inspectCheckpoint(
            folder.write("m.pth", checkpointZip(weight, {}, std::move(storages))));
    };
    // 32 zero bytes, which is 16 half values: exactly what {2, 8} and {16} both need, so the two
    // entries can share one storage.
    const ZipMember storage{"0", Bytes(8 * 4, 0)};
    const std::string emb = "enc_p.emb_phone.weight";
    // Two entries under one key: both are tensors, in order; the width comes from the first.
    const Pickle twice = Pickle()
                             .emptyDict()
                             .mark()
                             .str(emb)
                             .tensor("HalfStorage", "0", 16, 0, {2, 8}, {8, 1})
                             .str(emb)
                             .tensor("HalfStorage", "0", 16, 0, {16}, {1})
                             .setItems();
    const CheckpointInfo both = inspect(twice, {storage});
    ASSERT_TRUE(both.ok) << both.error;
    EXPECT_EQ(both.tensorCount, 2);
    EXPECT_EQ(both.embeddingWidth, 8);
    // Inspection gives just the count and the width. The full read shows that the second entry
    // kept its own shape and did not replace the first.
    const Checkpoint read = readBytes(checkpointZip(twice, {}, {storage}));
    ASSERT_EQ(read.tensors.size(), 2u);
    EXPECT_EQ(read.tensors[1].shape, Shape{16});

    // A one-dimensional weight has no second dimension to take a width from. That is no error: the
    // file stays ok and the width is 0.
    const CheckpointInfo flat = inspect(
        Pickle().emptyDict().str(emb).tensor("HalfStorage", "0", 16, 0, {16}, {1}).setItem(), {storage});
    EXPECT_TRUE(flat.ok);
    EXPECT_EQ(flat.embeddingWidth, 0);
}
} // namespace
