// Fuzzes the ModelProto walk that appends initializers to the graph. A walk's output is walked
// again with an empty block: it must be accepted and come back unchanged.
#include "formats/OnnxProto.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<std::uint8_t> block = []
    {
        const std::int64_t dims[] = {2};
        const float values[] = {1.0f, -1.0f};
        std::vector<std::uint8_t> b;
        talmira::detail::appendInitializer(b, talmira::detail::encodeTensorProto("w", dims, values));
        return b;
    }();
    std::vector<std::uint8_t> baked;
    try
    {
        baked = talmira::detail::appendGraphInitializers({data, size}, block);
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    if (baked.size() < block.size() + 2)
        __builtin_trap();
    if (talmira::detail::appendGraphInitializers(baked, {}) != baked)
        __builtin_trap();
    return 0;
}
