#pragma once
// A restricted pickle interpreter: the opcodes and the few callables a plain PyTorch state dict
// needs, nothing that runs code. Every other global is refused by name.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talmira::pth
{

enum class ValueKind : std::int32_t
{
    None = 0,
    Bool = 1,
    Int = 2,
    Float = 3,
    String = 4,
    Bytes = 5,
    List = 6,
    Tuple = 7,
    Dict = 8,
    Tensor = 9,
    Global = 10,
    Mark = 11,
};

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One unpickled value. Values are shared, never copied: the memo, the stack and containers point at
// the same object.
struct Value
{
    ValueKind kind = ValueKind::None;
    bool boolValue = false;
    std::int64_t intValue = 0;
    double floatValue = 0.0;
    std::string text; // String or Bytes contents; "module.name" of a Global
    std::vector<ValuePtr> items;
    std::vector<std::pair<ValuePtr, ValuePtr>> entries;
    // Tensor fields.
    std::string storageKey;
    std::string dtype;
    std::int64_t elementSize = 0;
    std::int64_t numel = 0; // elements in the whole storage
    std::int64_t storageOffset = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;

    Value() = default;
    explicit Value(ValueKind k) : kind(k) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    // Releases nested values without recursion, however deep the nesting.
    ~Value();

    // Bool 0/1, Int, Float truncated, String parsed as a decimal integer; else "pickle value is not an int".
    std::int64_t toInt() const;
    // Text form of a scalar; other kinds give "<" + kind number + ">".
    std::string toString() const;
    // Value of the first entry whose key is a String equal to key, or an empty pointer.
    ValuePtr get(std::string_view key) const;
};

// Throws unless name is one of the twelve globals a state dict may reference.
void checkAllowedGlobal(const std::string& name);

struct StorageElementType
{
    std::string dtype;
    std::int64_t size = 0;
};
// Element type of a storage class such as "torch.HalfStorage"; "unsupported tensor storage type: " + name.
StorageElementType storageElementType(const std::string& name);

// The interpreter's state for one pickle.
class Unpickler
{
  public:
    explicit Unpickler(std::span<const std::uint8_t> bytes);
    ~Unpickler();
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;

    // Runs to STOP and returns the value it pops. Throws std::runtime_error.
    ValuePtr run();

  private:
    void need(std::uint64_t count) const;
    std::uint64_t readLittle(unsigned count);
    std::string readText(std::uint64_t length);
    std::string readLine();
    void push(ValuePtr value);
    ValuePtr make(ValueKind kind);
    ValuePtr pop();
    std::vector<ValuePtr> popToMark();
    Value& top();
    void spend(std::uint64_t elements);
    void track(const ValuePtr& parent);
    void remember(std::uint64_t index);
    ValuePtr recall(std::uint64_t index) const;
    ValuePtr readLong(unsigned countBytes);
    ValuePtr persistentStorage(const Value& id);
    ValuePtr reduce(const Value& callable, const Value& arguments);
    bool step(ValuePtr& result);
    void checkGraph() const;
    void release() noexcept;

    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
    std::vector<ValuePtr> stack_;
    // Sparse, so one BINPUT with a huge index cannot allocate billions of slots.
    std::unordered_map<std::uint64_t, ValuePtr> memo_;
    std::uint64_t memoSize_ = 0;
    // Every value that has been given children (only those can close a cycle or nest), for the
    // cycle and nesting checks and teardown.
    std::vector<ValuePtr> parents_;
    std::uint64_t elementBudget_ = 0; // container elements the pickle's size allows
    // Bytes held by the values that are alive, counted by their allocator, and what the pickle's
    // size allows them.
    std::shared_ptr<std::atomic<std::uint64_t>> liveBytes_;
    std::uint64_t liveBudget_ = 0;
};

// Unpickles bytes and returns the root value. Throws std::runtime_error.
ValuePtr unpickle(std::span<const std::uint8_t> bytes);

} // namespace talmira::pth
