/*
 * Converts the queued requests to and from lists of text fields, and builds and reads the one-line
 * replies to them. A request's fields() puts its keyword first and the values in a fixed order,
 * and parse() takes them back by the same positions. The parse functions check the number of
 * fields but not the keyword, so the caller picks the request type before calling them. Replies
 * run the other way: the builders join fields with tabs, and ReplyLine::parse sorts the split line
 * by its first letter.
 */
#include "requests/Requests.h"

#include "requests/Fields.h"

#include <algorithm>
#include <cfloat>

namespace talmira
{
namespace
{
constexpr const char* kConvert = "CONVERT";
constexpr const char* kBake = "BAKE";
constexpr const char* kBank = "BANK";

// A float field read as a double first, so that "1e300" becomes the largest float, not undefined.
float floatField(const std::string& field)
{
    // The clamp works on the double, before the narrowing; 1e300 becomes FLT_MAX and -1e300
    // becomes -FLT_MAX.
    return static_cast<float>(std::clamp(detail::parseDoubleField(field), -double(FLT_MAX), double(FLT_MAX)));
}
} // namespace

std::vector<std::string> ConvertRequest::fields() const
{
    // Positions here must match the indices in parse(). The two rates keep four decimals, so
    // 0.123456 travels as "0.1235", while the seconds and the output rate go out in their shortest
    // exact form.
    return {kConvert,
            id,
            input,
            output,
            contentModel,
            voiceModel,
            optionalField(pitchModel),
            optionalField(indexBank),
            formatInt(transpose),
            formatFixed(indexRate, 4),
            formatFixed(protect, 4),
            formatInt(device),
            zeroNoise ? "1" : "0",
            formatNumber(windowSeconds),
            formatNumber(crossfadeSeconds),
            formatNumber(outputRate),
            formatInt(threads),
            optionalField(variants)};
}

std::optional<ConvertRequest> ConvertRequest::parse(const std::vector<std::string>& f)
{
    if (f.size() != 17 && f.size() != 18)
        return std::nullopt;
    ConvertRequest r;
    r.id = f[1];
    r.input = f[2];
    r.output = f[3];
    r.contentModel = f[4];
    r.voiceModel = f[5];
    r.pitchModel = optionalPath(f[6]);
    r.indexBank = optionalPath(f[7]);
    r.transpose = detail::parseIntField(f[8]);
    r.indexRate = floatField(f[9]);
    r.protect = floatField(f[10]);
    r.device = detail::parseIntField(f[11]);
    // Only the exact text "1" means true; "true" or "01" gives false.
    r.zeroNoise = f[12] == "1";
    r.windowSeconds = detail::parseDoubleField(f[13]);
    r.crossfadeSeconds = detail::parseDoubleField(f[14]);
    r.outputRate = detail::parseDoubleField(f[15]);
    r.threads = detail::parseIntField(f[16]);
    r.variants = f.size() == 18 ? optionalPath(f[17]) : std::string();
    return r;
}

std::vector<std::string> BakeRequest::fields() const
{
    return {kBake, id, checkpoint, skeleton, output};
}

std::optional<BakeRequest> BakeRequest::parse(const std::vector<std::string>& f)
{
    if (f.size() != 5)
        return std::nullopt;
    // The aggregate is filled in declaration order, so reordering the struct's members would
    // silently swap paths.
    return BakeRequest{f[1], f[2], f[3], f[4]};
}

std::vector<std::string> BankRequest::fields() const
{
    return {kBank, id, faissIndex, bank};
}

std::optional<BankRequest> BankRequest::parse(const std::vector<std::string>& f)
{
    if (f.size() != 4)
        return std::nullopt;
    return BankRequest{f[1], f[2], f[3]};
}

std::string readyReply()
{
    return "READY\t1";
}

std::string progressReply(const std::string& id, int percent)
{
    return joinFields({"P", id, formatInt(percent)});
}

std::string convertedReply(const std::string& id, double nativeRate, const std::string& provider,
                           long long windows)
{
    return joinFields({"D", id, formatFixed(nativeRate, 6), provider, formatInt(windows)});
}

std::string cancelledReply(const std::string& id)
{
    // The word stands where a finished conversion has its rate, which is how ReplyLine::parse
    // tells the two apart.
    return joinFields({"D", id, "cancelled", "-", "0"});
}

std::string doneReply(const std::string& id)
{
    // "ok" holds no digits, so the client reads it as the value 0.
    return joinFields({"D", id, "ok", "-", "0"});
}

std::string errorReply(const std::string& id, const std::string& message)
{
    return joinFields({"E", id, sanitizeField(message)});
}

bool isReadyReply(const std::string& line)
{
    return line.rfind("READY", 0) == 0;
}

std::optional<ReplyLine> ReplyLine::parse(const std::vector<std::string>& f)
{
    if (f.size() < 2)
        return std::nullopt;
    ReplyLine reply;
    reply.id = f[1];
    if (f[0] == "P" && f.size() >= 3)
    {
        reply.kind = Kind::progress;
        reply.percent = detail::parseIntField(f[2]);
        return reply;
    }
    if (f[0] == "D")
    {
        // This test comes before the number is read, since "cancelled" would otherwise parse as 0
        // and count as done.
        if (f.size() >= 3 && f[2] == "cancelled")
        {
            reply.kind = Kind::cancelled;
            return reply;
        }
        reply.kind = Kind::done;
        reply.value = f.size() >= 3 ? detail::parseDoubleField(f[2]) : 0.0;
        reply.text = f.size() >= 4 ? f[3] : std::string();
        return reply;
    }
    if (f[0] == "E")
    {
        reply.kind = Kind::error;
        reply.message = f.size() >= 3 ? f[2] : std::string("engine error");
        return reply;
    }
    return std::nullopt;
}
} // namespace talmira
