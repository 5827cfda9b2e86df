// Fuzzes the index-bank header check and a bank parse from bytes. An accepted bank re-encodes to the
// same header and holds every row its header promises.
#include "formats/IndexBank.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    talmira::IndexVectors bank;
    try
    {
        bank = talmira::parseIndexBank({data, size}, "fuzz.bank");
    }
    catch (const std::runtime_error&)
    {
        if (size >= talmira::kIndexBankHeaderSize &&
            talmira::isIndexBankHeaderValid(
                talmira::decodeIndexBankHeader(std::span<const unsigned char, 20>(data, 20)), size))
            __builtin_trap(); // refused a header the check accepts
        return 0;
    }
    const auto header = talmira::encodeIndexBankHeader({talmira::kIndexBankMagic, 1, bank.dim, bank.count});
    if (std::memcmp(header.data(), data, header.size()) != 0 || bank.data.size() != bank.count * bank.dim ||
        (size - talmira::kIndexBankHeaderSize) / 4 < bank.data.size() ||
        std::memcmp(bank.data.data(), data + talmira::kIndexBankHeaderSize, bank.data.size() * 4) != 0)
        __builtin_trap();
    return 0;
}
