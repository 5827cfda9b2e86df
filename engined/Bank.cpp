#include "engined/Checks.h"
#include "engined/Jobs.h"
#include "engined/Protocol.h"
#include "formats/Faiss.h"
#include "formats/IndexBank.h"
#include "requests/Requests.h"

#include <exception>
#include <optional>

namespace talmira
{
// BANK id faiss-path bank-path: turns a faiss IVF,Flat index into an index bank, thinned to the row
// limit the retrieval blend is sized for.
void runBank(const std::vector<std::string>& fields)
{
    const std::string id = fields.size() > 1 ? fields[1] : std::string();
    const std::optional<BankRequest> request = BankRequest::parse(fields);
    if (!request)
    {
        writeLine("E\t" + id + "\tbad BANK arity");
        return;
    }
    try
    {
        checkRequestFiles(*request);
        const IndexVectors vectors = readFaissIndex(request->faissIndex);
        writeIndexBank(request->bank, vectors, kIndexBankRowLimit);
        writeLine("D\t" + id + "\tok\t-\t0");
    }
    catch (const std::exception& e)
    {
        writeLine("E\t" + id + "\t" + sanitizeField(e.what()));
    }
    catch (...)
    {
        // Not a std::exception, so no text to pass on; the job still ends with its "E" reply.
        writeLine("E\t" + id + "\t" + sanitizeField("unknown failure"));
    }
}
} // namespace talmira
