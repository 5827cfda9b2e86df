// Fuzzes the .ktsk reader: the full read, the header-only read and the header fields.
#include "formats/Skeleton.h"

#include "formats/Checkpoint.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    for (const bool headerOnly : {true, false})
    {
        try
        {
            const talmira::Skeleton skeleton = talmira::detail::parseSkeleton(bytes, "fuzz.ktsk", headerOnly);
            const talmira::SkeletonHeader header = talmira::detail::parseSkeletonHeader(skeleton.headerText);
            if (header.version.size() > skeleton.headerText.size() ||
                header.sr.size() > skeleton.headerText.size())
                __builtin_trap();
            if (skeleton.model.size() > size)
                __builtin_trap();
            // fits is noexcept: a throw inside would end the run.
            talmira::CheckpointInfo info;
            info.ok = true;
            info.embeddingWidth = 768;
            info.sampleRate = header.sampleRate;
            (void)header.fits(info);
        }
        catch (const std::runtime_error&)
        {
        }
    }
    return 0;
}
