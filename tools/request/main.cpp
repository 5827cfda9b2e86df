// talmira-request: prints one request line of the engine protocol (with its line feed), so scripts
// that drive talmira-engined never spell out a field order of their own.
//
//   talmira-request convert ID INPUT OUTPUT CONTENT VOICE [NAME=VALUE ...]
//       names: pitch, bank, variants (paths, "-" or empty for none), transpose, index-rate, protect,
//       device, zero-noise (0 or 1), window, crossfade, output-rate, threads
//   talmira-request bake ID CHECKPOINT SKELETON OUTPUT
//   talmira-request bank ID FAISS_INDEX OUTPUT
#include "requests/Fields.h"
#include "requests/Requests.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using namespace talmira;

int usage()
{
    std::fprintf(stderr, "usage: talmira-request convert ID INPUT OUTPUT CONTENT VOICE [NAME=VALUE ...]\n"
                         "       talmira-request bake ID CHECKPOINT SKELETON OUTPUT\n"
                         "       talmira-request bank ID FAISS_INDEX OUTPUT\n");
    return 2;
}

bool setOption(ConvertRequest& r, const std::string& name, const std::string& value)
{
    if (name == "pitch")
        r.pitchModel = optionalPath(value);
    else if (name == "bank")
        r.indexBank = optionalPath(value);
    else if (name == "variants")
        r.variants = optionalPath(value);
    else if (name == "transpose")
        r.transpose = detail::parseIntField(value);
    else if (name == "index-rate")
        r.indexRate = static_cast<float>(detail::parseDoubleField(value));
    else if (name == "protect")
        r.protect = static_cast<float>(detail::parseDoubleField(value));
    else if (name == "device")
        r.device = detail::parseIntField(value);
    else if (name == "zero-noise")
        r.zeroNoise = value == "1";
    else if (name == "window")
        r.windowSeconds = detail::parseDoubleField(value);
    else if (name == "crossfade")
        r.crossfadeSeconds = detail::parseDoubleField(value);
    else if (name == "output-rate")
        r.outputRate = detail::parseDoubleField(value);
    else if (name == "threads")
        r.threads = detail::parseIntField(value);
    else
        return false;
    return true;
}

int print(const std::vector<std::string>& fields)
{
    if (hasUnsendableField(fields))
    {
        std::fprintf(stderr, "talmira-request: a field holds a tab or a line break\n");
        return 1;
    }
    std::printf("%s\n", joinFields(fields).c_str());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "bake")
        return print(BakeRequest{args[1], args[2], args[3], args[4]}.fields());
    if (args.size() == 4 && args[0] == "bank")
        return print(BankRequest{args[1], args[2], args[3]}.fields());
    if (args.size() < 6 || args[0] != "convert")
        return usage();
    ConvertRequest r;
    r.id = args[1];
    r.input = args[2];
    r.output = args[3];
    r.contentModel = args[4];
    r.voiceModel = args[5];
    for (size_t i = 6; i < args.size(); ++i)
    {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || !setOption(r, args[i].substr(0, eq), args[i].substr(eq + 1)))
        {
            std::fprintf(stderr, "talmira-request: unknown option %s\n", args[i].c_str());
            return usage();
        }
    }
    return print(r.fields());
}
