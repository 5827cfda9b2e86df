// Fuzzes the faiss IVF,Flat reader. Whatever it accepts must be a matrix the bytes could really hold.
#include "formats/Faiss.h"
#include "formats/IndexBank.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talmira::IndexVectors vectors;
    try
    {
        vectors = talmira::parseFaissIndex({data, size});
    }
    catch (const std::runtime_error&)
    {
        return 0;
    }
    // Each vector costs at least its code and its 8-byte id in the file.
    if (vectors.dim < 1 || vectors.count > size / (4 * std::size_t(vectors.dim) + 8) ||
        vectors.data.size() != vectors.count * vectors.dim)
        __builtin_trap();
    const auto rows = talmira::selectBankRows(vectors.count, talmira::kIndexBankRowLimit);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] >= vectors.count || (i > 0 && rows[i] <= rows[i - 1]))
            __builtin_trap();
    return 0;
}
