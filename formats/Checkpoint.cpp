#include "formats/Checkpoint.h"

#include <stdexcept>

namespace talmira::pth
{
void Checkpoint::readMetadata(const Value&) {}
Checkpoint readCheckpoint(const std::string& path, bool)
{
    throw std::runtime_error("cannot open: " + path);
}
void readStateDict(const ZipArchive&, const std::string&, const Value&, bool, std::vector<Tensor>&) {}
CheckpointInfo inspectCheckpoint(const std::string& path) noexcept
{
    CheckpointInfo info;
    info.error = "cannot open: " + path;
    return info;
}
namespace detail
{
Checkpoint readCheckpointBytes(std::vector<std::uint8_t>, const std::string& path, bool)
{
    throw std::runtime_error("cannot open: " + path);
}
} // namespace detail
} // namespace talmira::pth
