#include "engined/Checks.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"

#include "formats/Skeleton.h"
#include "requests/Requests.h"

#include <exception>
#include <optional>
#include <stdexcept>

namespace talmira
{
void runBake(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    const std::optional<BakeRequest> request = BakeRequest::parse(fields);
    if (!request)
    {
        writeFinalReply(errorReply(id, "bad BAKE arity"));
        return;
    }
    std::string message;
    try
    {
        checkRequestFiles(*request);
        bakeModel(request->checkpoint, request->skeleton, request->output, BakeFitCheck::first);
        writeFinalReply(doneReply(id));
        return;
    }
    catch (const std::exception& e)
    {
        message = e.what();
    }
    catch (...)
    {
        // Not a std::exception, so no text to pass on; the job still ends with its "E" reply.
        message = "bake failed";
    }
    writeFinalReply(errorReply(id, message));
}
} // namespace talmira
