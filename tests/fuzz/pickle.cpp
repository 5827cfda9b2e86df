// Fuzzes the restricted unpickler on arbitrary bytes, and the value conversions on what it returns.
#include "formats/Pickle.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const talmira::pth::ValuePtr root = talmira::pth::unpickle({data, size});
        root->toString();
        for (const auto& [key, value] : root->entries)
        {
            value->toString();
            try
            {
                value->toInt();
            }
            catch (const std::runtime_error&)
            {
            }
        }
        root->get("weight");
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
