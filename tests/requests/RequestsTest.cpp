// The requests write and read their own fields: one order for the engine program and its client.
#include "requests/Requests.h"
#include "requests/Fields.h"

#include "tests/CommaLocale.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <optional>

namespace talmira
{
namespace
{
// Leaves pitchModel, indexBank, variants, zeroNoise and outputRate at their defaults, and the next
// test counts on how those print: a dash for the three strings, 0 for the other two. Setting one
// of them here changes that test's expected list.
ConvertRequest sampleConvert()
{
    ConvertRequest r;
    r.id = "7";
    r.input = "/take/capture_1.wav";
    r.output = "/take/capture_1_conv.part.wav";
    r.contentModel = "/models/contentvec_768l12.onnx";
    r.voiceModel = "/models/voice.onnx";
    r.transpose = -3;
    r.indexRate = 0.75f;
    r.protect = 0.33f;
    r.device = 1;
    r.windowSeconds = 11.0;
    r.crossfadeSeconds = 1.0;
    r.threads = 4;
    return r;
}

TEST(ConvertRequest, FieldsInProtocolOrderWithDashesForNone)
{
    // Position is the contract, and later tests index into this list: 8 is transpose, 9 and 10 are
    // indexRate and protect, 12 is zeroNoise, 15 is outputRate and 17 is variants. The fields at 9
    // and 10 carry four decimals, while 11.0 seconds prints as a plain 11.
    EXPECT_EQ(
        sampleConvert().fields(),
        (std::vector<std::string>{"CONVERT", "7", "/take/capture_1.wav", "/take/capture_1_conv.part.wav",
                                  "/models/contentvec_768l12.onnx", "/models/voice.onnx", "-", "-", "-3",
                                  "0.7500", "0.3300", "1", "0", "11", "1", "0", "4", "-"}));
}

TEST(ConvertRequest, ReadsBackWhatItWrites)
{
    ConvertRequest r = sampleConvert();
    // Fills in what sampleConvert leaves empty, so the round trip runs with values in place of
    // dashes.
    r.pitchModel = "/models/rmvpe.onnx";
    r.indexBank = "/models/voice.kbank";
    r.variants = "/models/voice_b300.onnx;/models/voice_dyn.onnx";
    r.zeroNoise = true;
    r.windowSeconds = 0.5;
    // 44100.5 has an exact binary form, so the equality check on it needs no tolerance.
    r.outputRate = 44100.5;
    const auto back = ConvertRequest::parse(r.fields());
    ASSERT_TRUE(back.has_value());
    // Equal lists alone would also result if fields() dropped a value on both sides, so the checks
    // that follow look at the members themselves.
    EXPECT_EQ(back->fields(), r.fields());
    EXPECT_EQ(back->variants, r.variants);
    EXPECT_EQ(back->outputRate, 44100.5);
    EXPECT_TRUE(back->zeroNoise);
}

// The plug-in writes its requests inside a host, whose C locale may have a decimal comma.
TEST(ConvertRequest, NumbersKeepTheirPointUnderADecimalCommaLocale)
{
    // Set before the request is written and alive to the end of the test, so fields() and parse()
    // both run under it. A comma would show as 0,7500 in writing, or cut 44100.5 to 44100 in
    // reading.
    talmira::test::ScopedCommaLocale comma;
    if (!comma.active())
        GTEST_SKIP() << comma.reason;
    ConvertRequest r = sampleConvert();
    r.outputRate = 44100.5;
    const auto fields = r.fields();
    EXPECT_EQ(fields[9], "0.7500");
    EXPECT_EQ(fields[10], "0.3300");
    EXPECT_EQ(fields[15], "44100.5");
    const auto back = ConvertRequest::parse(fields);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->outputRate, 44100.5);
    EXPECT_EQ(back->indexRate, 0.75f);
}

TEST(ConvertRequest, ArityAndLenientNumbers)
{
    std::vector<std::string> f = sampleConvert().fields();
    // Drops variants, the last field: 17 fields still parse and leave it empty. The two pushes
    // further down make 19, one over the full 18, and that is refused.
    f.pop_back();
    const auto seventeen = ConvertRequest::parse(f);
    ASSERT_TRUE(seventeen.has_value());
    EXPECT_EQ(seventeen->variants, "");
    EXPECT_FALSE(ConvertRequest::parse({"CONVERT", "1", "a"}).has_value());
    f.push_back("-");
    f.push_back("extra");
    EXPECT_FALSE(ConvertRequest::parse(f).has_value());

    f = sampleConvert().fields();
    // A number is read as far as it goes: blanks and a plus sign may lead, and the word after 5 is
    // ignored. 1e300 does not fit a float and is held at FLT_MAX, text without a number gives 0,
    // and "yes" does not switch a flag on.
    f[8] = "  +5 semitones";
    f[9] = "1e300";
    f[10] = "abc";
    f[12] = "yes";
    const auto lenient = ConvertRequest::parse(f);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(lenient->transpose, 5);
    EXPECT_EQ(lenient->indexRate, FLT_MAX);
    EXPECT_EQ(lenient->protect, 0.0f);
    EXPECT_FALSE(lenient->zeroNoise);
}

TEST(BakeAndBankRequests, FieldsAndExactArity)
{
    const BakeRequest bake{"2", "/m/voice.pth", "/m/v2_40k.ktsk", "/m/voice.onnx"};
    EXPECT_EQ(bake.fields(),
              (std::vector<std::string>{"BAKE", "2", "/m/voice.pth", "/m/v2_40k.ktsk", "/m/voice.onnx"}));
    ASSERT_TRUE(BakeRequest::parse(bake.fields()).has_value());
    EXPECT_EQ(BakeRequest::parse(bake.fields())->output, "/m/voice.onnx");
    // One field too many is refused here, and one too few for BANK below; there is no optional
    // last field as in CONVERT.
    EXPECT_FALSE(BakeRequest::parse({"BAKE", "2", "a", "b", "c", "d"}).has_value());

    const BankRequest bank{"3", "/m/added.index", "/m/voice.kbank"};
    EXPECT_EQ(bank.fields(), (std::vector<std::string>{"BANK", "3", "/m/added.index", "/m/voice.kbank"}));
    ASSERT_TRUE(BankRequest::parse(bank.fields()).has_value());
    EXPECT_EQ(BankRequest::parse(bank.fields())->faissIndex, "/m/added.index");
    EXPECT_FALSE(BankRequest::parse({"BANK", "3", "a"}).has_value());
}

TEST(Replies, LinesAsTheEngineWritesThem)
{
    EXPECT_EQ(readyReply(), "READY\t1");
    EXPECT_EQ(progressReply("4", 37), "P\t4\t37");
    EXPECT_EQ(convertedReply("4", 40000.0, "CPU", 3), "D\t4\t40000.000000\tCPU\t3");
    // Cancellation and plain success share the word D with a real result; the third field tells
    // them apart, a number for a result and a word for the other two.
    EXPECT_EQ(cancelledReply("4"), "D\t4\tcancelled\t-\t0");
    EXPECT_EQ(doneReply("4"), "D\t4\tok\t-\t0");
    // Each tab, carriage return and line feed becomes one space, so the pair \r\n leaves two and
    // the message cannot split the line or its fields.
    EXPECT_EQ(errorReply("4", "bad\tthing\r\nhere"), "E\t4\tbad thing  here");
}

TEST(Replies, ReadBackAsTheClientReadsThem)
{
    using Kind = ReplyLine::Kind;
    struct Case
    {
        std::string line;
        // Empty when parse has to refuse the line; the columns after it are then not compared.
        std::optional<Kind> kind;
        int percent;
        double value;
        std::string text;
        std::string message;
    };
    // 37.9 percent is cut to 37, not rounded. A done reply keeps its dash as text, a cancelled one
    // does not. An E line without a third field gets a stock message, but a third field that is
    // present and empty stays empty.
    const Case cases[] = {
        {progressReply("4", 37), Kind::progress, 37, 0.0, "", ""},
        {"P\t4\t37.9", Kind::progress, 37, 0.0, "", ""},
        {convertedReply("4", 40000.0, "CPU", 3), Kind::done, 0, 40000.0, "CPU", ""},
        {doneReply("4"), Kind::done, 0, 0.0, "-", ""},
        {cancelledReply("4"), Kind::cancelled, 0, 0.0, "", ""},
        {errorReply("4", "bad\tthing"), Kind::error, 0, 0.0, "", "bad thing"},
        // The shortest final replies: success with nothing more, failure without a reason.
        {"D\t4", Kind::done, 0, 0.0, "", ""},
        {"E\t4", Kind::error, 0, 0.0, "", "engine error"},
        {"E\t4\t", Kind::error, 0, 0.0, "", ""},
        // Not replies to a request: a progress line without its percent, the start-up line,
        // a diagnostic, an unknown or lower-case word.
        {"P\t4", std::nullopt, 0, 0.0, "", ""},
        {readyReply(), std::nullopt, 0, 0.0, "", ""},
        {"prof: window 3 took 12 ms", std::nullopt, 0, 0.0, "", ""},
        {"d\t4\tok", std::nullopt, 0, 0.0, "", ""},
        {"X\t4\t1", std::nullopt, 0, 0.0, "", ""},
    };
    for (const Case& c : cases)
    {
        const auto reply = ReplyLine::parse(splitFields(c.line));
        // Ends the test on a mismatch, because the checks below dereference both optionals.
        ASSERT_EQ(reply.has_value(), c.kind.has_value()) << c.line;
        if (!reply)
            continue;
        EXPECT_EQ(reply->kind, *c.kind) << c.line;
        EXPECT_EQ(reply->id, "4") << c.line;
        EXPECT_EQ(reply->percent, c.percent) << c.line;
        EXPECT_EQ(reply->value, c.value) << c.line;
        EXPECT_EQ(reply->text, c.text) << c.line;
        EXPECT_EQ(reply->message, c.message) << c.line;
    }

    EXPECT_TRUE(isReadyReply(readyReply()));
    EXPECT_TRUE(isReadyReply("READY"));
    EXPECT_FALSE(isReadyReply("error: cannot load onnxruntime"));
    EXPECT_FALSE(isReadyReply(""));
}

TEST(Fields, JoinUnsendableAndNumberText)
{
    EXPECT_EQ(joinFields({"a", "", "b"}), "a\t\tb");
    // An empty field holds its place between two tabs, so the fields after it do not shift.
    EXPECT_EQ(splitFields(joinFields({"a", "", "b"})), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_FALSE(hasUnsendableField({"CONVERT", "/a b/c.wav"}));
    for (const char* bad : {"a\tb", "a\nb", "a\rb"})
        EXPECT_TRUE(hasUnsendableField({"CONVERT", bad})) << bad;
    EXPECT_EQ(formatFixed(0.5, 4), "0.5000");
    // Rounds to zero at four decimals but keeps its minus sign.
    EXPECT_EQ(formatFixed(-0.00004, 4), "-0.0000");
    EXPECT_EQ(formatNumber(11.0), "11");
    EXPECT_EQ(formatNumber(0.25), "0.25");
    EXPECT_EQ(formatInt(-12), "-12");
}
} // namespace
} // namespace talmira
