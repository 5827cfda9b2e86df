// The restricted unpickler: opcode tables, memo and stack errors, the allowlist, and the hostile shapes
// (huge memo indices, cycles, deep nesting, self-multiplying copies).
#include "formats/Pickle.h"

#include "tests/formats/CheckpointTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace checkpointtest;
using talmira::pth::unpickle;
using talmira::pth::Value;
using talmira::pth::ValueKind;
using talmira::pth::ValuePtr;

// Turns the outcome into a text the tables can compare; a pickle that loads gives "no error",
// which the last test relies on.
std::string errorOf(const Bytes& bytes)
{
    return testsupport::errorOf([&] { unpickle(bytes); });
}

// Takes a copy, so the const rows of a table stay as they are. Without STOP the unpickler would
// report an unexpected end instead of returning a value.
Bytes withStop(Bytes bytes)
{
    bytes.push_back(0x2e);
    return bytes;
}

// Rows sit at the edges of each encoding. LONG1 is little-endian two's complement, so 00 80 reads
// as 0x8000 - 0x10000 = -32768 while 00 7f stays 0x7f00; the one-byte and two-byte integers 4b and
// 4d are unsigned, so ff is 255 and not -1.
TEST(Pickle, ScalarOpcodes)
{
    const struct
    {
        Bytes bytes; // without STOP
        ValueKind kind;
        // Holds the expected Bool as 0 or 1 too; for the remaining kinds it is not compared.
        std::int64_t intValue;
        std::string text;
    } cases[] = {
        {{0x4e}, ValueKind::None, 0, ""},
        {{0x88}, ValueKind::Bool, 1, ""},
        {{0x89}, ValueKind::Bool, 0, ""},
        {{0x4a, 0xfe, 0xff, 0xff, 0xff}, ValueKind::Int, -2, ""},
        {{0x4b, 0xff}, ValueKind::Int, 255, ""},
        {{0x4d, 0xff, 0xff}, ValueKind::Int, 65535, ""},
        {{0x8a, 0}, ValueKind::Int, 0, ""},
        {{0x8a, 1, 0xff}, ValueKind::Int, -1, ""},
        {{0x8a, 2, 0x00, 0x80}, ValueKind::Int, -32768, ""},
        {{0x8a, 2, 0x00, 0x7f}, ValueKind::Int, 0x7f00, ""},
        {{0x8a, 7, 0, 0, 0, 0, 0, 0, 0x80}, ValueKind::Int, -(std::int64_t(1) << 55), ""},
        {{0x8a, 8, 0, 0, 0, 0, 0, 0, 0, 0x80}, ValueKind::Int, std::numeric_limits<std::int64_t>::min(), ""},
        {{0x8b, 3, 0, 0, 0, 1, 2, 3}, ValueKind::Int, 0x030201, ""},
        {{0x58, 2, 0, 0, 0, 'h', 'i'}, ValueKind::String, 0, "hi"},
        {{0x54, 1, 0, 0, 0, 'x'}, ValueKind::String, 0, "x"},
        {{0x8c, 3, 0xc3, 0xa9, 'a'},
         ValueKind::String,
         0,
         "\xc3\xa9"
         "a"}, // raw UTF-8, never decoded
        {{0x55, 0}, ValueKind::String, 0, ""},
        {{0x8d, 1, 0, 0, 0, 0, 0, 0, 0, 'z'}, ValueKind::String, 0, "z"},
        {{0x42, 2, 0, 0, 0, 0, 1}, ValueKind::Bytes, 0, std::string("\0\1", 2)},
        {{0x43, 1, 7}, ValueKind::Bytes, 0, "\7"},
        // PROTO and FRAME are read and ignored, whatever they say.
        {{0x80, 0xff, 0x95, 1, 2, 3, 4, 5, 6, 7, 8, 0x4b, 9}, ValueKind::Int, 9, ""},
    };
    for (const auto& c : cases)
    {
        const ValuePtr value = unpickle(withStop(c.bytes));
        // Fatal, because the lines below dereference the value.
        ASSERT_TRUE(value);
        EXPECT_EQ(value->kind, c.kind) << testing::PrintToString(c.bytes);
        if (c.kind == ValueKind::Int || c.kind == ValueKind::Bool)
        {
            // A Bool keeps its answer in boolValue, so the expected kind decides which field is
            // read.
            EXPECT_EQ(c.kind == ValueKind::Int ? value->intValue : value->boolValue, c.intValue)
                << testing::PrintToString(c.bytes);
        }
        // Compared for each kind, so the number rows also prove that text stays empty.
        EXPECT_EQ(value->text, c.text);
    }
    // BINFLOAT is big-endian.
    EXPECT_EQ(unpickle(Bytes{0x47, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18, 0x2e})->floatValue, M_PI);
}

TEST(Pickle, ContainersMarksAndSharing)
{
    // MARK 1 2 3 TUPLE: deepest first.
    ValuePtr tuple = unpickle(Pickle().mark().integer(1).integer(2).integer(3).tuple().stop().bytes);
    ASSERT_EQ(tuple->items.size(), 3u);
    EXPECT_EQ(tuple->items[0]->intValue, 1);
    EXPECT_EQ(tuple->items[2]->intValue, 3);
    // 0x86 takes the top two values without a mark. The first item must be the one pushed first,
    // not the one popped first.
    ValuePtr pair = unpickle(Pickle().integer(1).integer(2).op(0x86).stop().bytes);
    EXPECT_EQ(pair->items[0]->intValue, 1);

    // SETITEMS pairs values in order and drops an odd last one; duplicate keys stay separate.
    ValuePtr dict = unpickle(Pickle()
                                 .emptyDict()
                                 .mark()
                                 .str("k")
                                 .integer(1)
                                 .str("k")
                                 .integer(2)
                                 .str("odd")
                                 .setItems()
                                 .stop()
                                 .bytes);
    // Five values lie above the mark: they make the pairs (k, 1) and (k, 2), and "odd" is left
    // without a partner.
    ASSERT_EQ(dict->entries.size(), 2u);
    // The lookup stops at the first match, so the second "k" can be reached only through entries.
    EXPECT_EQ(dict->get("k")->intValue, 1);
    EXPECT_EQ(dict->entries[1].second->intValue, 2);
    EXPECT_FALSE(dict->get("odd"));

    // DUP and the memo share one object: appending through one reference is seen through the other.
    ValuePtr shared = unpickle(Pickle()
                                   .emptyList()
                                   .raw({0x71, 0})       // BINPUT 0
                                   .emptyList()          // a second list holding the first
                                   .raw({0x68, 0, 0x61}) // BINGET 0, APPEND
                                   .raw({0x68, 0})       // the first list again
                                   .integer(5)
                                   .op(0x61) // APPEND 5 to it
                                   .op(0x30) // POP
                                   .stop()
                                   .bytes);
    // The outer list took the inner one while that was still empty. The 5 was appended later
    // through the memo's reference, and the POP then removed only that reference from the stack,
    // so the 5 must show up inside the result.
    ASSERT_EQ(shared->items.size(), 1u);
    ASSERT_EQ(shared->items[0]->items.size(), 1u);
    EXPECT_EQ(shared->items[0]->items[0]->intValue, 5);

    // The containers' kinds are not tested: APPEND adds to whatever is on top.
    EXPECT_EQ(unpickle(Pickle().str("s").integer(1).op(0x61).stop().bytes)->items.size(), 1u);
    // STOP ignores what is left on the stack and any bytes after it.
    EXPECT_EQ(unpickle(Bytes{0x4b, 1, 0x4b, 2, 0x2e, 0xff, 0xff})->intValue, 2);
}

// BUILD takes the state from the top of the stack and applies it to the value below, which stays
// there as the result.
TEST(Pickle, BuildMergesDictStatesOnly)
{
    ValuePtr merged = unpickle(Pickle()
                                   .emptyDict()
                                   .str("a")
                                   .integer(1)
                                   .setItem()
                                   .emptyDict()
                                   .str("b")
                                   .integer(2)
                                   .setItem()
                                   .op(0x62)
                                   .stop()
                                   .bytes);
    ASSERT_EQ(merged->entries.size(), 2u);
    EXPECT_EQ(merged->get("b")->intValue, 2);
    // A non-dict state on a dict does nothing.
    EXPECT_TRUE(unpickle(Pickle().emptyDict().integer(1).op(0x62).stop().bytes)->entries.empty());
    // A dict built from itself doubles once, reading what it held before.
    ValuePtr doubled =
        unpickle(Pickle().emptyDict().str("a").integer(1).setItem().op(0x32).op(0x62).stop().bytes);
    // Counts entries, not distinct keys: the copy of ("a", 1) is added beside the first. A merge
    // that also read the entries it was adding would not stop at 2.
    EXPECT_EQ(doubled->entries.size(), 2u);
}

// Rows leave out STOP where the faulty opcode itself must fail. Were that opcode accepted, the run
// would go on to the end of the bytes and report the unexpected end, so comparing the exact
// message tells the two apart.
TEST(Pickle, StructuralErrors)
{
    const std::string underflow = "pickle: stack underflow";
    const std::string end = "pickle: unexpected end";
    const struct
    {
        Bytes bytes;
        // The order of checks shows in the messages. The row 8b 00 01 00 00 declares 256 bytes and
        // supplies none, yet expects "LONG too large": the length is judged before the payload is
        // looked for. The row 8a 04 01 02 has an acceptable length, so it runs into the end
        // instead.
        std::string message;
    } cases[] = {
        {{}, end},
        {{0x4b}, end},
        {{0x4a, 1, 2, 3}, end},
        {{0x47, 0, 0, 0, 0, 0, 0, 0}, end},
        {{0x95, 1}, end},
        {{0x58, 5, 0, 0, 0, 'a'}, end},
        {{0x8d, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 'a'}, end}, // huge length, nothing allocated
        {{0x8a, 4, 1, 2}, end},
        {{0x63, 't', 'o', 'r', 'c', 'h', '\n', 'x'}, end},
        {{0x4b, 1}, end}, // no STOP
        {{0x2e}, underflow},
        {{0x30, 0x2e}, underflow},
        {{0x32}, underflow},
        {{0x4b, 1, 0x74}, underflow},
        {{0x4b, 1, 0x65}, underflow},
        {{0x28, 0x65}, underflow},    // APPENDS with nothing below the mark
        {{0x4b, 1, 0x86}, underflow}, // TUPLE2 of one
        {{0x4b, 1, 0x61}, underflow}, // APPEND to nothing
        {{0x4b, 1, 0x4b, 2, 0x73}, underflow},
        {{0x71, 0}, underflow}, // BINPUT of nothing
        {{0x94}, underflow},
        {{0x52}, underflow},
        {{0x4b, 1, 0x62}, underflow},
        {{0x68, 0}, "pickle: bad memo ref"},
        {{0x4b, 1, 0x71, 3, 0x68, 2}, "pickle: bad memo ref"}, // an empty slot below a filled one
        {{0x4b, 1, 0x71, 3, 0x68, 4}, "pickle: bad memo ref"}, // beyond the memo
        {{0x6a, 0xff, 0xff, 0xff, 0xff}, "pickle: bad memo ref"},
        {{0x8a, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "pickle: LONG too large"},
        {{0x8b, 0, 1, 0, 0}, "pickle: LONG too large"},
        {{0x00}, "pickle: unsupported opcode 0x00"},
        {{0x27}, "pickle: unsupported opcode 0x27"},
        {{0x8e}, "pickle: unsupported opcode 0x8e"}, // BINBYTES8
        {{0x96}, "pickle: unsupported opcode 0x96"},
        {{0x49, '1', '\n'}, "pickle: unsupported opcode 0x49"}, // text INT of protocol 0
        {{0xff}, "pickle: unsupported opcode 0xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.bytes), c.message) << testing::PrintToString(c.bytes);
}

// The allowlist matches module and name exactly, so "torch.halfstorage" is refused although
// "torch.HalfStorage" loads. Being allowed is not the same as being callable: FloatStorage loads
// as a global but REDUCE on it fails.
TEST(Pickle, GlobalsReduceAndPersistentIds)
{
    const std::string refused = "checkpoint references a type Talmira does not allow: ";
    const std::string tail = " (not a plain RVC state dict)";
    // Leaves its mark open after the tag, the class, the key and the location. The caller adds the
    // element count and closes the tuple, or leaves the count out to make a malformed id.
    auto storage = [](const std::string& cls, bool asGlobal = true)
    {
        // With asGlobal false the class is a plain string, which never passes the check of
        // globals. That is how QInt8Storage gets as far as the storage type lookup and fails there
        // with a message of its own.
        Pickle p;
        p.mark().str("storage");
        if (asGlobal)
            p.global("torch", cls);
        else
            p.str("torch." + cls);
        // str returns a reference to p, but the lambda's deduced return type is a value, so the
        // caller gets a copy that outlives p.
        return p.str("0").str("cpu");
    };
    // Const, so each row that builds on it has to copy it first and no row sees another's opcodes.
    const Pickle rebuild = Pickle().global("torch._utils", "_rebuild_tensor_v2");
    const struct
    {
        Bytes bytes;
        std::string message;
    } cases[] = {
        {Pickle().global("torch._utils", "_rebuild_parameter").bytes,
         refused + "torch._utils._rebuild_parameter" + tail},
        {Pickle().global("os", "system").bytes, refused + "os.system" + tail},
        {Pickle().global("torch", "halfstorage").bytes, refused + "torch.halfstorage" + tail},
        {Pickle().raw({0x8c, 5, 'p', 'o', 's', 'i', 'x', 0x8c, 6, 's', 'y', 's', 't', 'e', 'm', 0x93}).bytes,
         refused + "posix.system" + tail},
        {Pickle().integer(1).integer(2).op(0x93).bytes, refused + "." + tail}, // texts used whatever the kind
        {Pickle().integer(1).op(0x29).op(0x52).bytes, "pickle: REDUCE on non-global"},
        {Pickle().global("torch", "FloatStorage").op(0x29).op(0x52).bytes,
         "pickle: REDUCE on disallowed global torch.FloatStorage"},
        {Pickle(rebuild).ints({1, 2, 3, 4, 5, 6}).op(0x52).bytes, "pickle: bad _rebuild_tensor_v2 args"},
        {Pickle(rebuild).mark().op(0x4e).tuple().op(0x52).bytes, "pickle: bad _rebuild_tensor_v2 args"},
        {Pickle(storage("HalfStorage"))
             .integer(4)
             .tuple()
             .op(0x51)
             .integer(0)
             .ints({})
             .ints({})
             .op(0x89)
             .op(0x86)
             .op(0x52)
             .bytes,
         "pickle: REDUCE on non-global"}, // the rebuild's callable is not below its arguments here
        {Pickle(storage("HalfStorage")).tuple().op(0x51).bytes, "pickle: unsupported persistent id"},
        {Pickle().mark().str("storagex").integer(0).integer(0).integer(0).integer(0).tuple().op(0x51).bytes,
         "pickle: unsupported persistent id"},
        {Pickle().integer(1).op(0x51).bytes, "pickle: unsupported persistent id"},
        {Pickle(storage("QInt8Storage", false)).integer(4).tuple().op(0x51).bytes,
         "unsupported tensor storage type: torch.QInt8Storage"},
        {Pickle(storage("HalfStorage")).emptyList().tuple().op(0x51).bytes, "pickle value is not an int"},
    };
    // The two bad-argument rows differ: the six Ints have the right count but the wrong kinds,
    // while the lone None already has the wrong count. Both must end in the same message.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.bytes), c.message) << testing::PrintToString(c.bytes);

    // Every allowed global loads; a persistent id makes a bare storage; the rebuild makes a view of it.
    for (const char* cls : {"FloatStorage", "HalfStorage", "DoubleStorage", "LongStorage", "IntStorage",
                            "ShortStorage", "CharStorage", "ByteStorage", "BoolStorage", "BFloat16Storage"})
        EXPECT_EQ(unpickle(Pickle().global("torch", cls).stop().bytes)->text, std::string("torch.") + cls);
    // Adds the fifth part, the element count 12, and closes the tuple, so 0x51 finds a complete
    // persistent id.
    const ValuePtr bare = unpickle(Pickle(storage("HalfStorage")).integer(12).tuple().op(0x51).stop().bytes);
    EXPECT_EQ(bare->kind, ValueKind::Tensor);
    EXPECT_EQ(bare->dtype, "float16");
    EXPECT_EQ(bare->elementSize, 2);
    EXPECT_EQ(bare->storageKey, "0");
    EXPECT_EQ(bare->numel, 12);
    // A storage has no shape of its own; that comes from the rebuild below.
    EXPECT_TRUE(bare->shape.empty());
    // The numbers describe a view that fits its storage: the last element lies at 3 + 1*4 + 3*1 =
    // 10, below the 12 elements.
    const ValuePtr view =
        unpickle(Pickle().tensor("BFloat16Storage", "7", 12, 3, {2, 4}, {4, 1}).stop().bytes);
    EXPECT_EQ(view->kind, ValueKind::Tensor);
    EXPECT_EQ(view->dtype, "bfloat16");
    EXPECT_EQ(view->storageKey, "7");
    EXPECT_EQ(view->storageOffset, 3);
    EXPECT_EQ(view->shape, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(view->stride, (std::vector<std::int64_t>{4, 1}));
    // The argument here is an Int and not a tuple, and the call still gives a Dict.
    EXPECT_EQ(unpickle(Pickle().global("collections", "OrderedDict").integer(1).op(0x52).stop().bytes)->kind,
              ValueKind::Dict);
}

// A memo kept as an array would have to reach the index given, so a six-byte pickle could ask for
// billions of slots.
TEST(Pickle, MemoIsSparse)
{
    // The largest index takes one slot, not four billion; MEMOIZE goes on after it.
    const ValuePtr value = unpickle(Pickle()
                                        .integer(7)
                                        .raw({0x72, 0xff, 0xff, 0xff, 0xff}) // LONG_BINPUT 2^32-1
                                        .op(0x30)
                                        .integer(8)
                                        .op(0x94) // MEMOIZE: slot 2^32
                                        .op(0x30)
                                        .emptyList()
                                        .raw({0x6a, 0xff, 0xff, 0xff, 0xff, 0x61}) // LONG_BINGET, APPEND
                                        .stop()
                                        .bytes);
    ASSERT_EQ(value->items.size(), 1u);
    // The 7 must still be there after MEMOIZE stored the 8, which shows that the two went to
    // different slots.
    EXPECT_EQ(value->items[0]->intValue, 7);
    // Slot 0 was never written, and a filled slot far above it does not make it readable.
    EXPECT_EQ(errorOf(Pickle().integer(7).raw({0x72, 0xff, 0xff, 0xff, 0xff, 0x6a, 0, 0, 0, 0}).bytes),
              "pickle: bad memo ref");
}

// Values hold each other by shared pointer, so a loop of them would never be freed.
TEST(Pickle, CyclesAreRefused)
{
    const struct
    {
        // Names the row in a failure, where the bytes alone would say little.
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"list in itself", Pickle().emptyList().op(0x32).op(0x61).stop().bytes},
        {"through the memo",
         Pickle().emptyList().raw({0x71, 0}).emptyList().raw({0x68, 0, 0x61, 0x61}).stop().bytes},
        {"dict holding itself as a key", Pickle()
                                             .emptyDict()
                                             .op(0x32)
                                             .str("self")
                                             .op(0x32)
                                             .raw({0x71, 1, 0x30})
                                             .op(0x30)
                                             .raw({0x68, 1})
                                             .setItem()
                                             .stop()
                                             .bytes},
        {"a cycle left off the result",
         Pickle().emptyList().op(0x32).op(0x61).op(0x30).op(0x4e).stop().bytes},
    };
    // In the memo row the second list first takes the first from slot 0 and the first then takes
    // the second, so the loop closes only at the last APPEND. The final row pops its cycle and
    // returns None, yet is refused as well, so a check that walked only from the result would miss
    // it.
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.bytes), "pickle: reference cycle") << c.what;
    // Shared but acyclic is fine: one list held twice by another.
    const ValuePtr diamond =
        unpickle(Pickle().emptyList().emptyList().raw({0x71, 0}).op(0x61).raw({0x68, 0, 0x61}).stop().bytes);
    EXPECT_EQ(diamond->items.size(), 2u);
    // Compares the pointers, not the contents: both places must hold the very same list.
    EXPECT_EQ(diamond->items[0], diamond->items[1]);
}

// Pushes all the lists first and then folds them together from the top. With depth 3 the stack is
// A B C; C goes into B, then B into A, which makes depth - 1 appends and leaves one value for
// STOP.
Bytes nestedLists(std::size_t depth)
{
    Pickle p;
    for (std::size_t i = 0; i < depth; ++i)
        p.emptyList();
    for (std::size_t i = 1; i < depth; ++i)
        p.op(0x61);
    return p.stop().bytes;
}

TEST(Pickle, NestingIsBoundedAndTeardownIterative)
{
    // 1000 is the deepest nesting accepted; together with the 1001 below it pins the limit from
    // both sides.
    EXPECT_NO_THROW(unpickle(nestedLists(1000)));
    EXPECT_EQ(errorOf(nestedLists(1001)), "pickle: nesting too deep");
    // Far deeper than any call stack would survive if teardown recursed.
    EXPECT_EQ(errorOf(nestedLists(300'000)), "pickle: nesting too deep");

    // Built by hand, since the unpickler would refuse a chain this deep and its teardown could not
    // be tested that way.
    ValuePtr chain = std::make_shared<Value>(ValueKind::List);
    ValuePtr tip = chain;
    for (int i = 0; i < 1'000'000; ++i)
    {
        tip->items.push_back(std::make_shared<Value>(ValueKind::List));
        tip = tip->items.back();
    }
    // Gives up the second hold on the innermost list, so the next reset frees the whole chain.
    tip.reset();
    chain.reset(); // would overflow the stack if the destructor recursed
}

TEST(Pickle, CopiesCannotOutgrowThePickle)
{
    // DUP BUILD doubles a dict: 40 times would be a trillion entries from 80 bytes.
    Pickle doubling;
    doubling.emptyDict().str("k").integer(1).setItem();
    // Each round duplicates the reference and merges the dict into itself, so the one entry
    // becomes 2, 4, 8 and so on.
    for (int i = 0; i < 40; ++i)
        doubling.op(0x32).op(0x62);
    EXPECT_EQ(errorOf(doubling.stop().bytes), "pickle: more elements than its size allows");

    // One long shape tuple reused by many rebuilds through the memo.
    Pickle reuse;
    // Keeps the storage in slot 0, so the argument tuple further down can fetch it with two bytes.
    reuse.mark()
        .str("storage")
        .global("torch", "HalfStorage")
        .str("0")
        .str("cpu")
        .integer(1)
        .tuple()
        .op(0x51)
        .raw({0x71, 0}); // the storage
    reuse.mark();
    // Each True costs one byte against five for an Int, which keeps the pickle, and any limit
    // drawn from its size, small.
    for (int i = 0; i < 20'000; ++i)
        reuse.op(0x88);
    reuse.tuple().raw({0x71, 1}).op(0x30); // a 20,000-element tuple
    // Six arguments: the storage, offset 0, the long tuple once as shape and once as stride, False
    // and None. The finished tuple goes into slot 2 for the loop.
    reuse.mark().raw({0x68, 0}).integer(0).raw({0x68, 1, 0x68, 1}).op(0x89).op(0x4e).tuple().raw({0x71, 2});
    reuse.op(0x30);
    // A round takes 37 bytes and asks for 40,000 copied sizes, shape and stride together. Its
    // result is popped at once, so the values still alive would not give the growth away.
    for (int i = 0; i < 2000; ++i) // 80 million copied sizes if unbounded
        reuse.global("torch._utils", "_rebuild_tensor_v2").raw({0x68, 2}).op(0x52).op(0x30);
    EXPECT_EQ(errorOf(reuse.op(0x4e).stop().bytes), "pickle: more elements than its size allows");
}

TEST(Pickle, ValueConversions)
{
    // A fresh value of the kind; the rows that use it directly rely on its default fields, such as
    // a Bool that is false.
    auto make = [](ValueKind kind)
    {
        auto v = std::make_shared<Value>(kind);
        return v;
    };
    auto text = [&](const std::string& s)
    {
        auto v = make(ValueKind::String);
        v->text = s;
        return v;
    };
    auto real = [&](double d)
    {
        auto v = make(ValueKind::Float);
        v->floatValue = d;
        return v;
    };
    auto integer = [&](std::int64_t i)
    {
        auto v = make(ValueKind::Int);
        v->intValue = i;
        return v;
    };
    auto yes = make(ValueKind::Bool);
    yes->boolValue = true;
    // Floats are cut towards zero, so -2.9 gives -2. Strings are read the way strtoll reads them:
    // leading blanks and a sign are accepted, digits count up to the first other character, no
    // digits give 0, and a number out of range is held at the limit.
    const struct
    {
        ValuePtr value;
        std::int64_t asInt;
    } ints[] = {
        {yes, 1},
        {make(ValueKind::Bool), 0},
        {integer(-9), -9},
        {real(-2.9), -2},
        {real(40000.0), 40000},
        {real(1e300), std::numeric_limits<std::int64_t>::max()}, // saturated, not undefined
        {real(std::nan("")), 0},
        {text("  -42abc"), -42},
        {text("+7"), 7},
        {text("x12"), 0},
        {text(""), 0},
        {text("99999999999999999999"), std::numeric_limits<std::int64_t>::max()},
        {text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : ints)
        EXPECT_EQ(c.value->toInt(), c.asInt) << c.value->toString();
    // These kinds have no number to offer and must throw, where a string without digits quietly
    // gives 0.
    for (ValueKind kind : {ValueKind::None, ValueKind::Bytes, ValueKind::List, ValueKind::Tuple,
                           ValueKind::Dict, ValueKind::Tensor, ValueKind::Global, ValueKind::Mark})
        EXPECT_THROW(make(kind)->toInt(), std::runtime_error);

    // A Float is printed with six decimals even when it is whole, while a String comes back
    // unchanged. Kinds without a text of their own give a number in angle brackets instead of
    // throwing.
    const struct
    {
        ValuePtr value;
        std::string asText;
    } texts[] = {
        {make(ValueKind::None), "null"},  {yes, "true"},
        {make(ValueKind::Bool), "false"}, {integer(-5), "-5"},
        {real(40000.0), "40000.000000"},  {text("40k"), "40k"},
        {make(ValueKind::Bytes), "<5>"},  {make(ValueKind::List), "<6>"},
        {make(ValueKind::Mark), "<11>"},
    };
    for (const auto& c : texts)
        EXPECT_EQ(c.value->toString(), c.asText);

    // get: the first entry whose key is a String with exactly that text.
    auto dict = make(ValueKind::Dict);
    auto bytesKey = make(ValueKind::Bytes);
    bytesKey->text = "k";
    // The Bytes key comes first and has the same text, so a lookup that ignored the key's kind
    // would return 1; one that took the last match would return 3.
    dict->entries = {{bytesKey, integer(1)}, {text("k"), integer(2)}, {text("k"), integer(3)}};
    EXPECT_EQ(dict->get("k")->intValue, 2);
    EXPECT_FALSE(dict->get("K"));
}

// Runs the unpickler in a child process and reports its error text and peak memory.
struct ChildRun
{
    std::string error;
    long peakMb = 0;
};

// Peak memory is a high-water mark that never falls within a process, so a run inside the test
// program would also show what earlier tests used. The child ends after one pickle.
ChildRun unpickleInChild(const Bytes& bytes)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        const std::string error = errorOf(bytes);
        // The message is short enough for the pipe's buffer, so the child need not wait for a
        // reader. It then leaves through _exit, which skips the exit handlers and buffered output
        // it inherited from the parent.
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildRun run;
    char buffer[256];
    ssize_t n = 0;
    // Ends when the last write end is closed. The parent had to close its own copy first, or this
    // read would wait forever even after the child was gone.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        run.error.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    // wait4 fills this for the one child it reaps, so an earlier and larger flood cannot raise a
    // later figure.
    struct rusage usage
    {
    };
    ::wait4(child, &status, 0, &usage);
    // Linux reports the peak in KiB, so this gives MiB.
    run.peakMb = usage.ru_maxrss / 1024;
    return run;
}

// Each flood keeps its values alive, on the stack, in the memo or in a list, so the three ways of
// holding values are all charged to the budget.
TEST(Pickle, LiveValuesStayWithinABudgetTiedToThePickleSize)
{
    constexpr std::size_t kSize = 10'000'000;
    const auto repeated = [](std::initializer_list<std::uint8_t> unit)
    {
        // Starts with PROTO 2, which has no effect on the stack; the list row below depends on
        // these being exactly two bytes.
        Bytes bytes{0x80, 2};
        // Adds whole units only, so no opcode pair is cut in half. The size stays below kSize: a
        // one-byte unit ends at 9,999,999 bytes, a two-byte unit at 9,999,998. No STOP is added.
        while (bytes.size() + unit.size() < kSize)
            bytes.insert(bytes.end(), unit);
        return bytes;
    };
    const struct
    {
        const char* what;
        Bytes bytes;
    } floods[] = {
        {"NONE", repeated({0x4e})},
        {"MARK", repeated({0x28})},
        {"NONE then MEMOIZE", repeated({0x4e, 0x94})},
        {"a list of NONE",
         [&]
         {
             Bytes b = repeated({0x4e, 0x61});
             // Puts the empty list right after PROTO, so each APPEND finds it below the None just
             // pushed.
             b.insert(b.begin() + 2, 0x5d); // the list first, then NONE APPEND pairs
             return b;
         }()},
    };
    for (const auto& flood : floods)
    {
        const ChildRun run = unpickleInChild(flood.bytes);
        // As the floods have no STOP, an unpickler that let them through would report the
        // unexpected end here. The budget is about 458 + 64 = 522 MiB for ten million bytes, which
        // leaves the limit below room for the input and the process itself.
        EXPECT_EQ(run.error, "pickle: more values than its size allows") << flood.what;
        // Once about 3.3 GB for such a pickle; now the budget (48 bytes a byte above 64 MiB) and overheads.
        EXPECT_LT(run.peakMb, 900) << flood.what;
    }
    // Values that are dropped at once cost nothing lasting: any number of them is fine.
    Bytes dropped = repeated({0x4e, 0x30});
    // The last POP would leave STOP an empty stack, so it is turned into another None: two values
    // remain and STOP takes the upper one.
    dropped.back() = 0x4e;
    dropped.push_back(0x2e);
    EXPECT_EQ(errorOf(dropped), "no error");
}

} // namespace
