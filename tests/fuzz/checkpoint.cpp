// Fuzzes the whole checkpoint read (zip, pickle, metadata, state dict, data conversion), shapes only
// and with data. An input starting with 'P' is a pickle: it is wrapped in an archive beside a few
// storages with correct CRC-32s, so that mutations reach the state-dict code instead of dying in
// the zip checks.
#include "formats/Checkpoint.h"
#include "formats/Zip.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(i < 8 ? std::uint8_t(value >> (8 * i)) : 0);
}

std::vector<std::uint8_t> wrapInArchive(const std::uint8_t* pickle, std::size_t size)
{
    struct Member
    {
        std::string name;
        std::vector<std::uint8_t> data;
    };
    std::vector<Member> members{{"ck/data.pkl", {pickle, pickle + size}}};
    for (int key = 0; key < 4; ++key)
    {
        std::vector<std::uint8_t> storage(std::size_t(16) << key);
        for (std::size_t i = 0; i < storage.size(); ++i)
            storage[i] = std::uint8_t(i * 37 + key);
        members.push_back({"ck/data/" + std::to_string(key), storage});
    }
    std::vector<std::uint8_t> out;
    std::vector<std::uint64_t> offsets;
    for (const Member& m : members)
    {
        offsets.push_back(out.size());
        const std::uint32_t crc = talmira::pth::crc32(m.data.data(), m.data.size());
        put(out, 0x04034b50, 4);
        put(out, 0, 10);
        put(out, crc, 4);
        put(out, m.data.size(), 4);
        put(out, m.data.size(), 4);
        put(out, m.name.size(), 2);
        put(out, 0, 2);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    const std::uint64_t directory = out.size();
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        put(out, 0x02014b50, 4);
        put(out, 0, 12);
        put(out, talmira::pth::crc32(members[i].data.data(), members[i].data.size()), 4);
        put(out, members[i].data.size(), 4);
        put(out, members[i].data.size(), 4);
        put(out, members[i].name.size(), 2);
        put(out, 0, 12);
        put(out, offsets[i], 4);
        out.insert(out.end(), members[i].name.begin(), members[i].name.end());
    }
    const std::uint64_t end = out.size();
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, members.size(), 2);
    put(out, members.size(), 2);
    put(out, end - directory, 4);
    put(out, directory, 4);
    put(out, 0, 2);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes = size > 0 && data[0] == 'P'
                                                ? wrapInArchive(data + 1, size - 1)
                                                : std::vector<std::uint8_t>(data, data + size);
    for (const bool shapesOnly : {true, false})
    {
        try
        {
            const talmira::pth::Checkpoint checkpoint =
                talmira::pth::detail::readCheckpointBytes(bytes, "fuzz.pth", shapesOnly);
            for (const auto& tensor : checkpoint.tensors)
                if (!shapesOnly && tensor.data.size() > bytes.size())
                    __builtin_trap(); // data is never larger than the storages it came from
        }
        catch (const std::runtime_error&)
        {
        }
    }
    return 0;
}
