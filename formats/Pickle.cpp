/*
 * Turns a pickle byte stream into a graph of Value nodes with a small stack machine that calls
 * nothing named in the stream. unpickle runs step until STOP; step reads operands at pos_, moves
 * values between stack_ and memo_, and notes filled containers in parents_. Two budgets derived
 * from the input size limit growth: make checks live values and spend charges elements and copied
 * text. checkGraph must pass before run returns the result, since shared pointers would keep a
 * cycle alive and consumers may recurse.
 */
#include "formats/Pickle.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace talmira::pth
{
namespace
{
// Deeper nesting than any state dict has; keeps every consumer's recursion bounded.
constexpr std::uint32_t kMaxNesting = 1000;

// Live values may take this many bytes per pickle byte, above a floor. A state dict holds about one
// value for every five bytes (some 60 bytes per byte); a run of one-byte opcodes (NONE, MARK) held
// one value per byte and let a 10 MB pickle take gigabytes.
constexpr std::uint64_t kLiveBytesPerByte = 48;
// The floor is 64 MiB, so a very small pickle is not refused for the fixed cost of its few values.
constexpr std::uint64_t kLiveBytesFloor = std::uint64_t(64) << 20;

// Counts what the values it allocates (with their shared-pointer blocks) hold, for as long as they
// live, which may be after the unpickler is gone.
template <class T>
struct CountingAllocator
{
    using value_type = T;
    // The counter is shared because a returned value can outlive the Unpickler, and its
    // deallocation still has to subtract from a living counter.
    std::shared_ptr<std::atomic<std::uint64_t>> live;

    explicit CountingAllocator(std::shared_ptr<std::atomic<std::uint64_t>> counter) : live(std::move(counter))
    {
    }
    // allocate_shared rebinds the allocator to its own block type, which holds the Value and the
    // reference counts together. This conversion keeps the same counter across that change.
    template <class U>
    CountingAllocator(const CountingAllocator<U>& other) : live(other.live)
    {
    }
    T* allocate(std::size_t n)
    {
        // Allocation comes first, so a bad_alloc leaves the counter unchanged.
        T* p = std::allocator<T>().allocate(n);
        live->fetch_add(n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        live->fetch_sub(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountingAllocator<U>& other) const
    {
        return live == other.live;
    }
};

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// This table serves twice: checkAllowedGlobal uses the names as its allowlist, and
// storageElementType uses them to find the element type. A new entry therefore also permits that
// global in a pickle.
constexpr std::array<std::pair<const char*, const char*>, 10> kStorageTypes = {{
    {"torch.FloatStorage", "float32"},
    {"torch.HalfStorage", "float16"},
    {"torch.DoubleStorage", "float64"},
    {"torch.LongStorage", "int64"},
    {"torch.IntStorage", "int32"},
    {"torch.ShortStorage", "int16"},
    {"torch.CharStorage", "int8"},
    {"torch.ByteStorage", "uint8"},
    {"torch.BoolStorage", "bool"},
    {"torch.BFloat16Storage", "bfloat16"},
}};
// Bytes per element, in the same order as kStorageTypes; the two are matched by index and must be
// changed together.
constexpr std::array<std::int64_t, 10> kStorageSizes = {4, 2, 8, 8, 4, 2, 1, 1, 1, 2};

constexpr const char* kRebuildTensor = "torch._utils._rebuild_tensor_v2";
constexpr const char* kOrderedDict = "collections.OrderedDict";

// Reads leading whitespace, one optional sign and then digits up to the first other character, so
// "12ab" gives 12 and text without digits gives 0.
std::int64_t parseDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulated as a negative number so that the most negative value fits; saturates on overflow.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const int digit = text[i] - '0';
        // Division truncates toward zero, so this is the exact limit at which value * 10 - digit
        // would pass the minimum. Once saturated, the value stays below the limit for each further
        // digit. For "42" the value goes 0, -4, -42 and is negated at the end.
        if (value < (kMin + digit) / 10)
            value = kMin;
        else
            value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart, so negating it would overflow; a positive input
    // that reaches it gives the maximum instead.
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

std::int64_t truncateToInt(double value)
{
    // Out-of-range and NaN casts are undefined; saturate instead.
    if (std::isnan(value))
        return 0;
    // The bound is 2^63, which a double holds exactly, unlike the largest int64. The value 2^63
    // itself is already out of range, hence >=.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::size_t childCount(const Value& value)
{
    // Children are numbered with the items first, then each entry's key and value. Two items and
    // one entry give 4 children: 0 and 1 are the items, 2 the key and 3 the value. child relies on
    // the same numbering and on an index below this count.
    return value.items.size() + 2 * value.entries.size();
}

const Value* child(const Value& value, std::size_t index)
{
    if (index < value.items.size())
        return value.items[index].get();
    const auto& entry = value.entries[(index - value.items.size()) / 2];
    return ((index - value.items.size()) % 2 == 0 ? entry.first : entry.second).get();
}
} // namespace

Value::~Value()
{
    // Children whose last owner is this value are emptied before they die, so destruction never nests.
    std::vector<ValuePtr> pending;
    auto takeChildren = [&pending](Value& value)
    {
        for (auto& item : value.items)
            pending.push_back(std::move(item));
        for (auto& [key, entry] : value.entries)
        {
            pending.push_back(std::move(key));
            pending.push_back(std::move(entry));
        }
        value.items.clear();
        value.entries.clear();
    };
    try
    {
        takeChildren(*this);
        while (!pending.empty())
        {
            ValuePtr next = std::move(pending.back());
            pending.pop_back();
            // A count of 1 means next is the last owner, so its children move to the work list and
            // it dies empty at the end of this pass. A child that others still hold just loses one
            // reference. If a value is on the list twice, the first visit sees 2 and the second
            // sees 1.
            if (next && next.use_count() == 1)
                takeChildren(*next);
        }
    }
    catch (...)
    {
        // Out of memory for the work list: the rest is released the ordinary way.
    }
}

std::int64_t Value::toInt() const
{
    switch (kind)
    {
    case ValueKind::Bool:
        return boolValue ? 1 : 0;
    case ValueKind::Int:
        return intValue;
    case ValueKind::Float:
        // The fraction is cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
        return truncateToInt(floatValue);
    case ValueKind::String:
        return parseDecimal(text);
    default:
        fail("pickle value is not an int");
    }
}

std::string Value::toString() const
{
    switch (kind)
    {
    case ValueKind::None:
        return "null";
    case ValueKind::Bool:
        return boolValue ? "true" : "false";
    case ValueKind::Int:
        return std::to_string(intValue);
    case ValueKind::Float:
    {
        // "%f" of the C locale, whatever locale the host has set.
        char buffer[400];
        // The largest double has 309 digits before the point; with a sign, the point and 6
        // decimals that is 317 characters, so the buffer suffices and the error code need not be
        // tested.
        const auto written =
            std::to_chars(buffer, buffer + sizeof buffer, floatValue, std::chars_format::fixed, 6);
        return std::string(buffer, written.ptr);
    }
    case ValueKind::String:
        return text;
    default:
        return "<" + std::to_string(static_cast<std::int32_t>(kind)) + ">";
    }
}

ValuePtr Value::get(std::string_view key) const
{
    // A linear scan in stored order: the first entry with a matching string key wins, keys of
    // other kinds are passed over, and a missing key gives a null pointer.
    for (const auto& [entryKey, entryValue] : entries)
        if (entryKey && entryKey->kind == ValueKind::String && entryKey->text == key)
            return entryValue;
    return {};
}

void checkAllowedGlobal(const std::string& name)
{
    // Names are compared whole, so a longer or shorter name is refused. Both opcodes that create a
    // Global call this first, which means a Global value on the stack carries a listed name.
    if (name == kRebuildTensor || name == kOrderedDict)
        return;
    for (const auto& [storage, dtype] : kStorageTypes)
        if (name == storage)
            return;
    fail("checkpoint references a type Talmira does not allow: " + name + " (not a plain RVC state dict)");
}

StorageElementType storageElementType(const std::string& name)
{
    // The two allowed globals that are not storages reach the failure below if used as a storage
    // type.
    for (std::size_t i = 0; i < kStorageTypes.size(); ++i)
        if (name == kStorageTypes[i].first)
            return {kStorageTypes[i].second, kStorageSizes[i]};
    fail("unsupported tensor storage type: " + name);
}

Unpickler::Unpickler(std::span<const std::uint8_t> bytes)
    : bytes_(bytes), elementBudget_(2 * std::uint64_t(bytes.size()) + 4096),
      liveBytes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      liveBudget_(kLiveBytesPerByte * std::uint64_t(bytes.size()) + kLiveBytesFloor)
{
}

Unpickler::~Unpickler()
{
    release();
}

void Unpickler::need(std::uint64_t count) const
{
    // pos_ does not pass the end, so the subtraction cannot wrap, whereas pos_ + count could for a
    // 64-bit length from the stream.
    if (count > bytes_.size() - pos_)
        fail("pickle: unexpected end");
}

std::uint64_t Unpickler::readLittle(unsigned count)
{
    need(count);
    // The first byte ends up lowest. A count of 0 reads nothing and gives 0, which readLong
    // depends on; above 8 the shift would be too wide.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i)
        value |= std::uint64_t(bytes_[pos_ + i]) << (8 * i);
    pos_ += count;
    return value;
}

std::string Unpickler::readText(std::uint64_t length)
{
    // The check precedes the string's construction, so a false length fails before it can cause an
    // allocation.
    need(length);
    std::string text(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
    pos_ += length;
    return text;
}

std::string Unpickler::readLine()
{
    for (std::uint64_t end = pos_; end < bytes_.size(); ++end)
        if (bytes_[end] == '\n')
        {
            // The newline is left out of the text but stepped over, so the next read starts on the
            // following line.
            std::string line = readText(end - pos_);
            ++pos_;
            return line;
        }
    fail("pickle: unexpected end");
}

void Unpickler::push(ValuePtr value)
{
    stack_.push_back(std::move(value));
}

ValuePtr Unpickler::make(ValueKind kind)
{
    // The stack's and the memo's slots count as well: a value there costs about twice its size.
    const std::uint64_t live = liveBytes_->load() + 16 * (stack_.size() + memo_.size() + parents_.size());
    if (live > liveBudget_)
        fail("pickle: more values than its size allows");
    return std::allocate_shared<Value>(CountingAllocator<Value>(liveBytes_), kind);
}

ValuePtr Unpickler::pop()
{
    if (stack_.empty())
        fail("pickle: stack underflow");
    ValuePtr value = std::move(stack_.back());
    stack_.pop_back();
    return value;
}

std::vector<ValuePtr> Unpickler::popToMark()
{
    // mark ends one past the nearest Mark. For a stack of list, Mark, a, b it goes from 4 to 2: a
    // and b are moved out in order, and resizing to 1 drops the Mark and leaves the list on top.
    std::size_t mark = stack_.size();
    while (mark > 0 && stack_[mark - 1]->kind != ValueKind::Mark)
        --mark;
    if (mark == 0)
        fail("pickle: stack underflow");
    std::vector<ValuePtr> values(std::make_move_iterator(stack_.begin() + std::ptrdiff_t(mark)),
                                 std::make_move_iterator(stack_.end()));
    stack_.resize(mark - 1);
    return values;
}

Value& Unpickler::top()
{
    if (stack_.empty())
        fail("pickle: stack underflow");
    return *stack_.back();
}

void Unpickler::spend(std::uint64_t elements)
{
    // Copies (BUILD, tensor shapes, storage names) could otherwise multiply a small pickle into
    // gigabytes; a unit is one element or eight bytes of copied text.
    if (elements > elementBudget_)
        fail("pickle: more elements than its size allows");
    elementBudget_ -= elements;
}

void Unpickler::track(const ValuePtr& parent)
{
    // A run of APPENDs to one list adds a single entry. Other repeats can occur, and checkGraph
    // skips them. The list owns its values, so a container that was popped can still be checked
    // and, after an error, unlinked.
    if (parents_.empty() || parents_.back() != parent)
        parents_.push_back(parent);
}

void Unpickler::remember(std::uint64_t index)
{
    if (stack_.empty())
        fail("pickle: stack underflow");
    // The memo shares the value rather than copying it. Pickles commonly memoize a container while
    // it is empty and fill it afterward, and a later recall must see those contents.
    memo_[index] = stack_.back();
    // memoSize_ stays one past the highest index stored, which is the slot MEMOIZE uses next:
    // after a store at index 5 it is 6.
    if (index >= memoSize_)
        memoSize_ = index + 1;
}

ValuePtr Unpickler::recall(std::uint64_t index) const
{
    const auto found = memo_.find(index);
    if (index >= memoSize_ || found == memo_.end() || !found->second)
        fail("pickle: bad memo ref");
    return found->second;
}

ValuePtr Unpickler::readLong(unsigned countBytes)
{
    const std::uint64_t count = readLittle(countBytes);
    if (count > 8)
        fail("pickle: LONG too large");
    // Sign extension for shorter numbers: one byte 0xFF has its top bit set and becomes -1, while
    // the bytes 0xFF 0x00 stay 255. A count of 0 gives 0. Counts 0 and 8 are kept out of the
    // shifts, which would otherwise be by a negative amount or by the full 64 bits.
    std::uint64_t bits = readLittle(unsigned(count));
    if (count > 0 && count < 8 && (bits >> (8 * count - 1)) & 1)
        bits |= ~std::uint64_t(0) << (8 * count);
    auto value = make(ValueKind::Int);
    value->intValue = static_cast<std::int64_t>(bits);
    return value;
}

ValuePtr Unpickler::persistentStorage(const Value& id)
{
    // The tuple holds the word "storage", the storage type, the key, a location and the element
    // count. The location at index 3 is not read. The size test comes before the indexing that
    // depends on it.
    if (id.kind != ValueKind::Tuple || id.items.size() < 5 || id.items[0]->kind != ValueKind::String ||
        id.items[0]->text != "storage")
        fail("pickle: unsupported persistent id");
    const StorageElementType type = storageElementType(id.items[1]->text);
    spend(1 + id.items[2]->text.size() / 8);
    // A storage is a Tensor value with no shape or strides yet; reduce recognizes it by that kind
    // and builds the shaped tensor from it. No tensor data is read here, just the key that names
    // it.
    auto storage = make(ValueKind::Tensor);
    storage->dtype = type.dtype;
    storage->elementSize = type.size;
    storage->storageKey = id.items[2]->text;
    storage->numel = id.items[4]->toInt();
    return storage;
}

ValuePtr Unpickler::reduce(const Value& callable, const Value& arguments)
{
    if (callable.kind != ValueKind::Global)
        fail("pickle: REDUCE on non-global");
    // The dict starts empty whatever the arguments are; its contents come from later SETITEM,
    // SETITEMS or BUILD opcodes.
    if (callable.text == kOrderedDict)
        return make(ValueKind::Dict);
    if (callable.text != kRebuildTensor)
        fail("pickle: REDUCE on disallowed global " + callable.text);
    const auto& args = arguments.items;
    // Six arguments are required, and the first four are used: storage, offset, sizes and strides.
    if (args.size() < 6 || args[0]->kind != ValueKind::Tensor)
        fail("pickle: bad _rebuild_tensor_v2 args");
    const Value& storage = *args[0];
    const auto& sizes = args[2]->items;
    const auto& strides = args[3]->items;
    // Charged before the copies, since one memoized storage or size tuple can be reused by many
    // REDUCE opcodes. Key "12" with two sizes and two strides costs 1 + 0 + 2 + 2 = 5.
    spend(1 + storage.storageKey.size() / 8 + storage.shape.size() + storage.stride.size() + sizes.size() +
          strides.size());
    auto tensor = make(ValueKind::Tensor);
    tensor->storageKey = storage.storageKey;
    tensor->dtype = storage.dtype;
    tensor->elementSize = storage.elementSize;
    tensor->numel = storage.numel;
    tensor->shape = storage.shape;
    tensor->stride = storage.stride;
    tensor->storageOffset = args[1]->toInt();
    for (const auto& size : sizes)
        tensor->shape.push_back(size->toInt());
    for (const auto& stride : strides)
        tensor->stride.push_back(stride->toInt());
    return tensor;
}

// Runs one opcode; true with result set at STOP.
bool Unpickler::step(ValuePtr& result)
{
    // Input that ends without STOP fails here as an unexpected end, so the loop in run terminates.
    const std::uint8_t opcode = std::uint8_t(readLittle(1));
    switch (opcode)
    {
    case 0x80: // PROTO
        // The protocol number is skipped; support is decided opcode by opcode.
        readLittle(1);
        break;
    case 0x95: // FRAME
        // A frame length is a hint for buffered reading and changes no value, so it is skipped.
        readLittle(8);
        break;
    case 0x28: // MARK
        push(make(ValueKind::Mark));
        break;
    case 0x2e: // STOP
        // Other values left on the stack are dropped by release, and bytes after STOP are not
        // looked at.
        result = pop();
        return true;
    case 0x30: // POP
        pop();
        break;
    case 0x32: // DUP
    {
        ValuePtr same = stack_.empty() ? nullptr : stack_.back();
        if (!same)
            fail("pickle: stack underflow");
        // Both slots refer to the same value, so a change through one shows in the other.
        push(std::move(same));
        break;
    }
    case 0x4e: // NONE
        push(make(ValueKind::None));
        break;
    case 0x88: // NEWTRUE
    case 0x89: // NEWFALSE
    {
        auto value = make(ValueKind::Bool);
        value->boolValue = opcode == 0x88;
        push(std::move(value));
        break;
    }
    case 0x4a: // BININT
    case 0x4b: // BININT1
    case 0x4d: // BININT2
    {
        auto value = make(ValueKind::Int);
        // The four-byte form is signed and the shorter ones are not: FF FF FF FF gives -1, while
        // FF FF in the two-byte form gives 65535.
        if (opcode == 0x4a)
            value->intValue = static_cast<std::int32_t>(std::uint32_t(readLittle(4)));
        else
            value->intValue = std::int64_t(readLittle(opcode == 0x4b ? 1 : 2));
        push(std::move(value));
        break;
    }
    case 0x8a: // LONG1
    case 0x8b: // LONG4
        push(readLong(opcode == 0x8a ? 1 : 4));
        break;
    case 0x47: // BINFLOAT, big-endian
    {
        const std::uint64_t little = readLittle(8);
        auto value = make(ValueKind::Float);
        // readLittle put the first byte lowest, so the swap restores the big-endian order. The
        // bytes 3F F0 followed by six zeros become 0x3FF0000000000000, which is 1.0.
        value->floatValue = std::bit_cast<double>(__builtin_bswap64(little));
        push(std::move(value));
        break;
    }
    case 0x58: // BINUNICODE
    case 0x54: // BINSTRING
    case 0x8c: // SHORT_BINUNICODE
    case 0x55: // SHORT_BINSTRING
    case 0x8d: // BINUNICODE8
    case 0x42: // BINBYTES
    case 0x43: // SHORT_BINBYTES
    {
        // The short forms have a one-byte length, BINUNICODE8 has eight bytes and the others have
        // four.
        const unsigned lengthBytes =
            (opcode == 0x8c || opcode == 0x55 || opcode == 0x43) ? 1 : (opcode == 0x8d ? 8 : 4);
        const std::uint64_t length = readLittle(lengthBytes);
        auto value = make(opcode == 0x42 || opcode == 0x43 ? ValueKind::Bytes : ValueKind::String);
        value->text = readText(length);
        push(std::move(value));
        break;
    }
    case 0x29: // EMPTY_TUPLE
        push(make(ValueKind::Tuple));
        break;
    case 0x74: // TUPLE
    {
        auto values = popToMark();
        spend(values.size());
        auto tuple = make(ValueKind::Tuple);
        tuple->items = std::move(values);
        // An empty tuple has no children, so it cannot be part of a cycle and needs no tracking.
        if (!tuple->items.empty())
            track(tuple);
        push(std::move(tuple));
        break;
    }
    case 0x85: // TUPLE1
    case 0x86: // TUPLE2
    case 0x87: // TUPLE3
    {
        // Opcodes 0x85 to 0x87 give counts 1 to 3. The last element is on top of the stack, so the
        // slots are filled from the end to keep the written order.
        const std::size_t count = opcode - 0x84u;
        std::vector<ValuePtr> values(count);
        for (std::size_t i = count; i-- > 0;)
            values[i] = pop();
        spend(count);
        auto tuple = make(ValueKind::Tuple);
        tuple->items = std::move(values);
        if (!tuple->items.empty())
            track(tuple);
        push(std::move(tuple));
        break;
    }
    case 0x5d: // EMPTY_LIST
        push(make(ValueKind::List));
        break;
    case 0x61: // APPEND
    {
        ValuePtr value = pop();
        spend(1);
        top().items.push_back(std::move(value));
        track(stack_.back());
        break;
    }
    case 0x65: // APPENDS
    {
        auto values = popToMark();
        // The values and their Mark must be gone before top can find the list. The reference stays
        // valid because nothing is pushed while it is in use.
        Value& list = top();
        spend(values.size());
        for (auto& value : values)
            list.items.push_back(std::move(value));
        track(stack_.back());
        break;
    }
    case 0x7d: // EMPTY_DICT
        push(make(ValueKind::Dict));
        break;
    case 0x73: // SETITEM
    {
        // The value was pushed after its key, so it comes off first.
        ValuePtr value = pop();
        ValuePtr key = pop();
        Value& dict = top();
        spend(1);
        dict.entries.emplace_back(std::move(key), std::move(value));
        track(stack_.back());
        break;
    }
    case 0x75: // SETITEMS
    {
        auto values = popToMark();
        Value& dict = top();
        // Key and value together cost one element. Keys are not compared with earlier ones, so a
        // repeated key adds another entry.
        spend(values.size() / 2);
        for (std::size_t i = 0; i + 1 < values.size(); i += 2)
            dict.entries.emplace_back(std::move(values[i]), std::move(values[i + 1]));
        track(stack_.back());
        break;
    }
    case 0x71: // BINPUT
        remember(readLittle(1));
        break;
    case 0x72: // LONG_BINPUT
        remember(readLittle(4));
        break;
    case 0x94: // MEMOIZE
        remember(memoSize_);
        break;
    case 0x68: // BINGET
        push(recall(readLittle(1)));
        break;
    case 0x6a: // LONG_BINGET
        push(recall(readLittle(4)));
        break;
    case 0x63: // GLOBAL
    {
        // The module line is read in its own statement because it comes first in the stream and
        // must be consumed before the name line.
        std::string module = readLine();
        std::string name = module + "." + readLine();
        checkAllowedGlobal(name);
        auto global = make(ValueKind::Global);
        global->text = std::move(name);
        push(std::move(global));
        break;
    }
    case 0x93: // STACK_GLOBAL
    {
        // The name lies above its module. A value without text adds an empty part, and the joined
        // name then fails the allowlist.
        ValuePtr name = pop();
        ValuePtr module = pop();
        std::string dotted = module->text + "." + name->text;
        checkAllowedGlobal(dotted);
        auto global = make(ValueKind::Global);
        global->text = std::move(dotted);
        push(std::move(global));
        break;
    }
    case 0x51: // BINPERSID
    {
        // The local pointer keeps the tuple alive while persistentStorage reads from it.
        ValuePtr id = pop();
        push(persistentStorage(*id));
        break;
    }
    case 0x52: // REDUCE
    {
        ValuePtr arguments = pop();
        ValuePtr callable = pop();
        push(reduce(*callable, *arguments));
        break;
    }
    case 0x62: // BUILD
    {
        ValuePtr state = pop();
        Value& target = top();
        // A dict state is merged into a dict target as ordinary entries; for other combinations
        // the state is dropped and the target stays as it is.
        if (target.kind == ValueKind::Dict && state->kind == ValueKind::Dict)
        {
            // A dict built from itself doubles its entries each time, so the charge comes before
            // the copy and stops that growth early.
            spend(state->entries.size());
            // A copy first: the state may be the target itself.
            auto added = state->entries;
            target.entries.insert(target.entries.end(), added.begin(), added.end());
            track(stack_.back());
        }
        break;
    }
    default:
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", opcode);
        fail(std::string("pickle: unsupported opcode 0x") + hex);
    }
    }
    return false;
}

void Unpickler::checkGraph() const
{
    // Iterative depth-first walk over every value made: a value met again while still on the walk's
    // path closes a cycle; the longest chain of nesting is bounded.
    struct Mark
    {
        std::uint8_t state = 0; // 0 unseen, 1 on the path, 2 done
        std::uint32_t height = 0;
    };
    // Marks are kept by address, so a value shared by many containers is walked once and the work
    // stays in proportion to the number of links.
    std::unordered_map<const Value*, Mark> marks;
    marks.reserve(parents_.size());
    struct Frame
    {
        const Value* value;
        std::size_t next;
    };
    std::vector<Frame> path;
    // Starting from the tracked containers also covers those that the result does not reach, which
    // could still form a cycle and leak.
    for (const auto& start : parents_)
    {
        if (marks[start.get()].state != 0)
            continue;
        marks[start.get()].state = 1;
        path.push_back({start.get(), 0});
        while (!path.empty())
        {
            Frame& frame = path.back();
            if (frame.next < childCount(*frame.value))
            {
                // The position advances before the child is pushed, because the push may move the
                // path's storage and leave frame dangling. The continue then fetches the top frame
                // anew.
                const Value* next = child(*frame.value, frame.next++);
                Mark& mark = marks[next];
                // State 1 means the child is one of its own ancestors. State 2 is ordinary sharing
                // through the memo and passes.
                if (mark.state == 1)
                    fail("pickle: reference cycle");
                if (mark.state == 0)
                {
                    mark.state = 1;
                    path.push_back({next, 0});
                }
                continue;
            }
            // The children are finished here, so their heights are final. A leaf has height 1, a
            // list of leaves 2 and a list holding that list 3; a height of 1001 is refused.
            std::uint32_t height = 0;
            for (std::size_t i = 0; i < childCount(*frame.value); ++i)
                height = std::max(height, marks[child(*frame.value, i)].height);
            Mark& mark = marks[frame.value];
            mark.state = 2;
            mark.height = height + 1;
            if (mark.height > kMaxNesting)
                fail("pickle: nesting too deep");
            path.pop_back();
        }
    }
}

void Unpickler::release() noexcept
{
    stack_.clear();
    memo_.clear();
    parents_.clear();
}

ValuePtr Unpickler::run()
{
    try
    {
        ValuePtr result;
        while (!step(result))
        {
        }
        // The check needs parents_, so it runs before release. Afterward the graph has no cycles,
        // and dropping the references frees whatever the result does not hold.
        checkGraph();
        release();
        return result;
    }
    catch (...)
    {
        // Cycles would keep values alive forever: cut every link before letting go.
        for (const auto& value : parents_)
        {
            value->items.clear();
            value->entries.clear();
        }
        release();
        throw;
    }
}

ValuePtr unpickle(std::span<const std::uint8_t> bytes)
{
    // The Unpickler refers to the caller's bytes without copying them, so they must stay in place
    // for the call. Text is copied into the values, which may outlive both.
    Unpickler unpickler(bytes);
    return unpickler.run();
}

} // namespace talmira::pth
