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
        writeFinalReply(errorReply(id, "bad BANK arity"));
        return;
    }
    try
    {
        checkRequestFiles(*request);
        const IndexVectors vectors = readFaissIndex(request->faissIndex);
        writeIndexBank(request->bank, vectors, kIndexBankRowLimit);
        writeFinalReply(doneReply(id));
    }
    catch (const std::exception& e)
    {
        writeFinalReply(errorReply(id, e.what()));
    }
    catch (...)
    {
        // Not a std::exception, so no text to pass on; the job still ends with its "E" reply.
        writeFinalReply(errorReply(id, "unknown failure"));
    }
}
} // namespace talmira
