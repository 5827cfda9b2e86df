#include "engined/Jobs.h"
#include "engined/Protocol.h"

namespace talmira
{
void runBake(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    if (fields.size() != 5)
    {
        writeLine("E\t" + id + "\tbad BAKE arity");
        return;
    }
    writeLine("E\t" + id + "\tBAKE not available yet");
}
} // namespace talmira
