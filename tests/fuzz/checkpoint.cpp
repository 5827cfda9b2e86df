// Fuzzes the whole checkpoint read (zip, pickle, metadata, state dict, data conversion) on arbitrary
// bytes, shapes only and with data.
#include "formats/Checkpoint.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const bool shapesOnly : {true, false})
    {
        try
        {
            talmira::pth::detail::readCheckpointBytes({data, data + size}, "fuzz.pth", shapesOnly);
        }
        catch (const std::runtime_error&)
        {
        }
    }
    return 0;
}
