#include "engined/Jobs.h"
#include "engined/Protocol.h"

namespace talmira
{
void runBank(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    if (fields.size() != 4)
    {
        writeLine("E\t" + id + "\tbad BANK arity");
        return;
    }
    writeLine("E\t" + id + "\tBANK not available yet");
}
} // namespace talmira
