#pragma once

// The queued requests of the engine protocol and the replies to them. Each request writes and reads
// its own fields, so the order of a line's fields is stated here and nowhere else.
#include <optional>
#include <string>
#include <vector>

namespace talmira
{
// CONVERT: one take through one model set. Paths are UTF-8; an empty optional path is "none".
struct ConvertRequest
{
    std::string id;
    std::string input;
    std::string output;
    std::string contentModel;
    std::string voiceModel;
    std::string pitchModel;
    std::string indexBank;
    int transpose = 0;
    float indexRate = 0.0f;
    float protect = 0.0f;
    int device = 0;
    bool zeroNoise = false;
    double windowSeconds = 0.0;
    double crossfadeSeconds = 0.0;
    double outputRate = 0.0;
    int threads = 0;
    // Synthesizer variant paths separated by ";"; empty for none.
    std::string variants;

    // The 18 fields of the line, "CONVERT" first; rates with exactly four decimals.
    std::vector<std::string> fields() const;

    // Reads 18 fields, or 17 without the variant list; none for any other count. Numbers are read
    // leniently (a field without a number gives 0), floats clamped to the float range.
    static std::optional<ConvertRequest> parse(const std::vector<std::string>& fields);
};

// BAKE: pours a checkpoint's weights into a skeleton, giving an ONNX model.
struct BakeRequest
{
    std::string id;
    std::string checkpoint;
    std::string skeleton;
    std::string output;

    std::vector<std::string> fields() const;
    // Exactly 5 fields.
    static std::optional<BakeRequest> parse(const std::vector<std::string>& fields);
};

// BANK: turns a faiss index into an index bank.
struct BankRequest
{
    std::string id;
    std::string faissIndex;
    std::string bank;

    std::vector<std::string> fields() const;
    // Exactly 4 fields.
    static std::optional<BankRequest> parse(const std::vector<std::string>& fields);
};

// Reply lines, without their line end.
std::string readyReply();
std::string progressReply(const std::string& id, int percent);
// A finished CONVERT: the synthesizer's native rate with six decimals, the provider, the windows.
std::string convertedReply(const std::string& id, double nativeRate, const std::string& provider,
                           long long windows);
std::string cancelledReply(const std::string& id);
// A finished BAKE or BANK.
std::string doneReply(const std::string& id);
// The message is sanitized so it stays one field.
std::string errorReply(const std::string& id, const std::string& message);

// True for the start-up line: a line that begins with "READY".
bool isReadyReply(const std::string& line);

// A reply line read back by the client: progress, a final "D" (done or cancelled) or an "E".
struct ReplyLine
{
    enum class Kind
    {
        progress,
        done,
        cancelled,
        error,
    };

    Kind kind = Kind::done;
    std::string id;
    // progress: the whole number at the start of field 2.
    int percent = 0;
    // done: field 2 as a number (the native rate of a CONVERT, 0 for "ok"), 0 when absent.
    double value = 0.0;
    // done: field 3 (the provider of a CONVERT, "-" otherwise), empty when absent.
    std::string text;
    // error: field 2, or "engine error" when the line has none.
    std::string message;

    // Reads a "P" line of at least 3 fields, or a "D" or "E" line of at least 2; none for any
    // other line (the start-up line, diagnostics on standard error, words it does not know).
    static std::optional<ReplyLine> parse(const std::vector<std::string>& fields);
};
} // namespace talmira
