#include "engined/Checks.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"

#include "formats/Skeleton.h"

#include <exception>
#include <stdexcept>

namespace talmira
{
namespace
{
void bake(const std::vector<std::string>& fields)
{
    checkRequestFiles(fields);
    bakeModel(fields[2], fields[3], fields[4], BakeFitCheck::first);
}
} // namespace

void runBake(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    if (fields.size() != 5)
    {
        writeLine("E\t" + id + "\tbad BAKE arity");
        return;
    }
    std::string message;
    try
    {
        bake(fields);
        writeLine("D\t" + id + "\tok\t-\t0");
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
    writeLine("E\t" + id + "\t" + sanitizeField(message));
}
} // namespace talmira
