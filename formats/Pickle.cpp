#include "formats/Pickle.h"

#include <stdexcept>

namespace talmira::pth
{
Value::~Value() = default;
std::int64_t Value::toInt() const
{
    throw std::runtime_error("pickle value is not an int");
}
std::string Value::toString() const
{
    return {};
}
ValuePtr Value::get(std::string_view) const
{
    return {};
}
void checkAllowedGlobal(const std::string&) {}
StorageElementType storageElementType(const std::string& name)
{
    throw std::runtime_error("unsupported tensor storage type: " + name);
}
Unpickler::Unpickler(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
Unpickler::~Unpickler() = default;
ValuePtr Unpickler::run()
{
    throw std::runtime_error("pickle: unexpected end");
}
ValuePtr unpickle(std::span<const std::uint8_t> bytes)
{
    Unpickler unpickler(bytes);
    return unpickler.run();
}
} // namespace talmira::pth
