#include "engined/Checks.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"

#include "formats/Checkpoint.h"
#include "formats/Skeleton.h"
#include "requests/Requests.h"

#include <exception>
#include <optional>
#include <stdexcept>

namespace talmira
{
namespace
{
void bake(const BakeRequest& request)
{
    const std::string& checkpoint = request.checkpoint;
    const std::string& skeleton = request.skeleton;
    const CheckpointInfo info = pth::inspectCheckpoint(checkpoint);
    if (!info.ok)
        throw std::runtime_error("cannot read checkpoint: " + info.error);
    if (!readSkeletonHeader(skeleton).fits(info))
        throw std::runtime_error("skeleton does not fit this model");
    bakeModel(checkpoint, skeleton, request.output);
}
} // namespace

void runBake(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    const std::optional<BakeRequest> request = BakeRequest::parse(fields);
    if (!request)
    {
        writeLine("E\t" + id + "\tbad BAKE arity");
        return;
    }
    std::string message;
    try
    {
        checkRequestFiles(*request);
        bake(*request);
        writeLine("D\t" + id + "\tok\t-\t0");
        return;
    }
    catch (const std::exception& e)
    {
        message = e.what();
    }
    catch (...)
    {
        message = "bake failed";
    }
    writeLine("E\t" + id + "\t" + sanitizeField(message));
}
} // namespace talmira
