// Where the plug-in finds voice models, base models, indexes, skeletons, the converter and its
// interpreter, the names of converted models, and the cached checkpoint inspections, all in a
// scratch home.
#include "plugin/ModelFiles.h"
#include "ModelTestSupport.h"
#include "engine/OrtModel.h"
#include "platform/ModulePath.h"
#include "plugin/ConversionEngine.h"
#include "tests/formats/CheckpointTestBytes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace
{
using namespace modeltest;

// Goes through the narrow path string, since juce::File takes a juce::String and not a
// std::filesystem path. The path has to be absolute, which holds for everything built from a
// scratch folder.
juce::File file(const fs::path& path)
{
    return juce::File(path.string());
}

// Relative path of a found file below root, "" for none.
std::string relative(const juce::File& found, const fs::path& root)
{
    // The searches return a default File when nothing fits. It is turned into an empty string here
    // so that the case tables can write "" for no match.
    if (found == juce::File())
        return "";
    return fs::path(found.getFullPathName().toStdString()).lexically_relative(root).string();
}

// Lays out entries below root: a trailing "/" makes a folder, anything else an empty file.
void layOut(const fs::path& root, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
    {
        // The emptiness test has to come first, because back() on an empty string is undefined.
        if (!path.empty() && path.back() == '/')
            fs::create_directories(root / path);
        else
            writeFile(root / path);
    }
}

// Sets the time with nanosecond precision, so a test can place a file just before or after a
// millisecond boundary. The ASSERT inside returns from this helper and not from the calling test,
// which then runs on with the failure recorded.
void setModificationTime(const fs::path& path, std::int64_t seconds, long nanoseconds)
{
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A checkpoint with the metadata model menus show; fields left empty are not written.
std::string checkpointBytes(const std::string& version, const std::string& sampleRate, int f0, int width)
{
    using namespace checkpointtest;
    // The pickle is written as stack operations: the outer dictionary, a mark, then keys and
    // values in turn. setItems() at the end folds everything since the mark into the dictionary,
    // so each key written in between needs exactly one value after it.
    Pickle root;
    root.emptyDict().mark().str("weight");
    // Describes one tensor of 2 rows by width columns, with row-major strides {width, 1}. Its
    // width is what the inspection can fall back on when no version is written. A width of 768
    // gives a storage of 1536 half floats.
    root.emptyDict()
        .str("enc_p.emb_phone.weight")
        .tensor("HalfStorage", "0", 2 * width, 0, {2, width}, {width, 1})
        .setItem();
    // The key is left out altogether, which is a different case from a key with an empty value.
    if (!sampleRate.empty())
        root.str("sr").str(sampleRate);
    root.str("f0").integer(f0);
    if (!version.empty())
        root.str("version").str(version);
    root.setItems().stop();
    // The entry name ck/data/0 ends in the storage key "0" given to the tensor above. Half floats
    // take 2 bytes, so 2 * width elements need 4 * width bytes: 3072 for a width of 768.
    const Bytes zip = makeZip({{"ck/data.pkl", root.bytes}, {"ck/data/0", Bytes(size_t(4 * width), 0)}});
    return {zip.begin(), zip.end()};
}

// A skeleton file with only its header, which is all the search reads.
std::string skeletonBytes(const std::string& header)
{
    // The layout is six magic bytes, the header length in four bytes, then the header text.
    std::string bytes = "KTSK1\n";
    // Writes the length lowest byte first. A header of 300 bytes, 0x012C, becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char((header.size() >> (8 * i)) & 0xFF));
    return bytes + header;
}

// Builds the JSON header. A negative block leaves that key out, while 0 is written like any other
// number, so a test can tell an absent block from a zero one.
std::string skeletonHeader(const std::string& version, int sampleRate, int block, bool dynamic)
{
    // The rate appears twice, as a short text and as a number: 40000 gives "40k" and 40000. The
    // integer division drops anything below a thousand.
    std::string text = "{\"version\": \"" + version + "\", \"sr\": \"" + std::to_string(sampleRate / 1000) +
                       "k\", \"sampleRate\": " + std::to_string(sampleRate);
    if (block >= 0)
        text += ", \"block\": " + std::to_string(block);
    // The dimension stays 768 for a v1 header too. The search test below still expects that
    // skeleton for a v1 checkpoint 256 wide, so a difference in width must not rule a skeleton
    // out.
    return text + ", \"dim\": 768, \"dynamic\": " + (dynamic ? "1" : "0") + "}";
}

// Googletest builds a new fixture for each test, so files made by one test are not there for the
// next. The order of the members matters: root copies a path out of scratch, and members are
// initialised in the order of their declaration.
class ModelFiles : public ::testing::Test
{
  protected:
    ScratchHome scratch;
    fs::path root = scratch.root.path;
};

// Each row builds its own small tree, runs the search and compares the result as a path relative
// to that tree, so the random name of the temporary folder does not matter.
TEST_F(ModelFiles, FindFirstTriesEachPatternInOrderInTheModelFolderThenModels)
{
    // These have to be the same patterns in the same order as findContentEncoder uses, because the
    // loop below compares the two searches.
    const juce::StringArray encoder{"contentvec*.onnx", "content_vec*.onnx", "vec-*-layer-*.onnx",
                                    "hubert*.onnx"};
    struct Case
    {
        const char* label;
        std::vector<std::string> paths; // below the scratch root; Models is home/Documents/KESTA/Models
        std::string folder;
        juce::StringArray patterns;
        std::string expected;
    };
    const std::string models = "home/Documents/KESTA/Models/";
    // In the row on path order, plain byte order would put "B.onnx" before "a.onnx", so the
    // expected "a.onnx" shows that case is ignored. In the row for the vec- pattern,
    // "vec-768.onnx" lacks the "-layer-" part and does not match. The hidden ".b.onnx" comes
    // before "c.onnx" because a dot sorts before letters.
    const Case cases[] = {
        {"pattern order counts before names",
         {"voice/hubert_base.onnx", "voice/contentvec_768l12.onnx"},
         "voice",
         encoder,
         "voice/contentvec_768l12.onnx"},
        {"path order ignores case", {"voice/B.onnx", "voice/a.onnx"}, "voice", {"*.onnx"}, "voice/a.onnx"},
        {"patterns ignore case",
         {"voice/ContentVec_768L12.ONNX"},
         "voice",
         encoder,
         "voice/ContentVec_768L12.ONNX"},
        {"the vec- pattern",
         {"voice/vec-768-layer-12.onnx", "voice/vec-768.onnx"},
         "voice",
         encoder,
         "voice/vec-768-layer-12.onnx"},
        {"folders and a leading dot are no match",
         {"voice/.contentvec.onnx", "voice/contentvec_dir.onnx/"},
         "voice",
         encoder,
         ""},
        {"hidden files count like any other",
         {"voice/c.onnx", "voice/.b.onnx"},
         "voice",
         {"*.onnx"},
         "voice/.b.onnx"},
        {"no descent into subfolders", {"voice/sub/contentvec.onnx"}, "voice", encoder, ""},
        {"Models when the model folder has none",
         {"voice/x.txt", models + "hubert_base.onnx"},
         "voice",
         encoder,
         models + "hubert_base.onnx"},
        {"the model folder before Models",
         {"voice/hubert_base.onnx", models + "contentvec.onnx"},
         "voice",
         encoder,
         "voice/hubert_base.onnx"},
        {"a missing model folder is skipped",
         {models + "contentvec.onnx"},
         "gone",
         encoder,
         models + "contentvec.onnx"},
        {"a dotted folder name",
         {"my.voices/rmvpe.onnx"},
         "my.voices",
         {"rmvpe*.onnx"},
         "my.voices/rmvpe.onnx"},
        {"nothing anywhere", {}, "voice", encoder, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        testsupport::TempDir layout;
        // Moves the documents folder into this row's tree, so that the second place searched is
        // the row's own Models folder and not the one of the fixture.
        EnvVar documents("XDG_DOCUMENTS_DIR", (layout.path / "home/Documents").string());
        layOut(layout.path, c.paths);
        EXPECT_EQ(relative(talmira::findFirst(file(layout.path / c.folder), c.patterns), layout.path),
                  c.expected);
        // findContentEncoder takes no patterns, so it can be compared just for the rows that
        // search with the encoder list.
        if (c.patterns == encoder)
        {
            EXPECT_EQ(talmira::findContentEncoder(file(layout.path / c.folder)),
                      talmira::findFirst(file(layout.path / c.folder), c.patterns));
        }
    }
}

// An index whose name contains the checkpoint's stem, in either case, is preferred. Without such a
// name a single index is still taken, but two are ambiguous and give none.
TEST_F(ModelFiles, FindIndexPrefersTheOneNamedAfterTheCheckpoint)
{
    struct Case
    {
        std::vector<std::string> indexes;
        std::string expected;
    };
    // With two names that both contain "mymodel", the first in sorted order wins:
    // "aa_mymodel.index" before "zz_MYMODEL.index", and ".mymodel.index" before "MyModel.INDEX".
    // "MyModel.INDEX" also shows that the case of the extension does not matter.
    const Case cases[] = {
        {{"added_IVF256_Flat_nprobe_1_mymodel_v2.index", "other.index"},
         "added_IVF256_Flat_nprobe_1_mymodel_v2.index"},
        {{"zz_MYMODEL.index", "aa_mymodel.index"}, "aa_mymodel.index"},
        {{"x.index"}, "x.index"},
        {{"x.index", "y.index"}, ""},
        {{"MyModel.INDEX", "zz.index"}, "MyModel.INDEX"},
        {{"MyModel.INDEX", ".mymodel.index"}, ".mymodel.index"},
        {{}, ""},
    };
    for (const Case& c : cases)
    {
        testsupport::TempDir folder;
        for (const std::string& name : c.indexes)
            writeFile(folder.path / name);
        writeFile(folder.path / "MyModel.pth");
        EXPECT_EQ(relative(talmira::findIndex(file(folder.path / "MyModel.pth")), folder.path), c.expected)
            << c.indexes.size();
    }
    // A checkpoint in a folder that does not exist gives no index and no error.
    EXPECT_EQ(talmira::findIndex(file(root / "nowhere" / "MyModel.pth")), juce::File());
}

// The name of a converted model carries a hash of the checkpoint's path, size and modification
// time. A changed checkpoint therefore gets a new name, and the conversion of its earlier content
// is not taken for it.
TEST_F(ModelFiles, ConvertedNameHashesPathSizeAndTime)
{
    // The value fits a hash that multiplies by 101 and adds the next character: 97, then 97 * 101
    // + 98 = 9895, then 9895 * 101 + 99 = 999494, which is f4046 in hexadecimal. No leading zeros
    // are written, so the empty text gives "0". Names on disk depend on this result, and changing
    // it would orphan existing conversions.
    EXPECT_EQ(talmira::detail::keyHash("abc"), "f4046");
    EXPECT_EQ(talmira::detail::keyHash(""), "0");
    // Code points, not bytes; the value is unsigned 64-bit.
    EXPECT_EQ(talmira::detail::keyHash(juce::CharPointer_UTF8(
                  "/home/u/Documents/KESTA/Models/stimme_\xc3\xa9t\xc3\xa9.pth|123456|1700000000123")),
              "b881b923623fb357");

    // Both the folder and the stem contain a dot. Only the last extension may be removed, so the
    // converted name has to begin with "Voice.v2-".
    const fs::path checkpoint = root / "my.voices" / "Voice.v2.pth";
    writeFile(checkpoint, "12345");
    // 123999999 nanoseconds are just short of 124 milliseconds. The key below must end in 123,
    // which shows that the time is cut and not rounded.
    setModificationTime(checkpoint, 1700000000, 123999999);
    const juce::String key = talmira::detail::modelKeyText(file(checkpoint));
    EXPECT_EQ(key, juce::String(checkpoint.string()) + "|5|1700000000123");

    // Asking for the path also creates the Converted folder, as the check below expects; the model
    // file itself is not made.
    const juce::File converted = talmira::convertedModelPath(file(checkpoint));
    EXPECT_EQ(converted.getFullPathName().toStdString(),
              (scratch.dataFolder() / "Converted" /
               ("Voice.v2-" + talmira::detail::keyHash(key).toStdString() + ".onnx"))
                  .string());
    EXPECT_TRUE(fs::is_directory(scratch.dataFolder() / "Converted"));
    EXPECT_EQ(talmira::convertedModelPath(file(checkpoint)), converted);

    // One nanosecond later the time reaches millisecond 124. The size is still 5, so the time
    // alone changes the key and with it the name.
    setModificationTime(checkpoint, 1700000000, 124000000);
    EXPECT_NE(talmira::convertedModelPath(file(checkpoint)), converted);
    // A missing file counts as size 0 and time 0, so a key can be made without an error.
    EXPECT_EQ(talmira::detail::modelKeyText(file(root / "missing.pth")),
              juce::String((root / "missing.pth").string()) + "|0|0");
}

// Replacing the bytes behind a cached entry shows whether an answer comes from the cache or from
// the file: a good answer for junk on disk can come only from the cache.
TEST_F(ModelFiles, InspectionsAreCachedBySizeAndTimeAndFlushedPast64)
{
    const fs::path checkpoint = root / "voice.pth";
    writeFile(checkpoint, checkpointBytes("v2", "40k", 1, 768));
    setModificationTime(checkpoint, 1700000000, 0);
    ASSERT_TRUE(talmira::checkpointInfo(file(checkpoint)).ok);

    // Same size and time, other bytes: the cached inspection still answers.
    const std::string size = readFile(checkpoint);
    // The junk has the length of the real checkpoint, so the size part of the key stays the same.
    writeFile(checkpoint, std::string(size.size(), 'x'));
    // Writing the file gave it a new time. It has to be put back, or the changed key alone would
    // cause a new inspection.
    setModificationTime(checkpoint, 1700000000, 0);
    EXPECT_TRUE(talmira::checkpointInfo(file(checkpoint)).ok);
    // One second more makes a new key, so the file is read again and the junk is noticed.
    setModificationTime(checkpoint, 1700000001, 0);
    const talmira::CheckpointInfo reread = talmira::checkpointInfo(file(checkpoint));
    EXPECT_FALSE(reread.ok);
    EXPECT_FALSE(reread.error.empty());

    // Fill with missing files (distinct keys) until the map has just been emptied.
    int fresh = 0;
    // The counter is never reset, so each call asks for a new path. Failed inspections take up an
    // entry as well, which makes missing files a cheap way to fill the map.
    auto addEntry = [&]
    { talmira::checkpointInfo(file(root / ("missing" + std::to_string(fresh++) + ".pth"))); };
    // The number of entries held before this point does not matter: the loop adds until the count
    // is 1, which means the map was emptied and holds just the newest entry.
    do
        addEntry();
    while (talmira::detail::inspectionCacheSize() != 1);

    // The new time keeps this key apart from the two used above.
    writeFile(checkpoint, checkpointBytes("v2", "40k", 1, 768));
    setModificationTime(checkpoint, 1700000002, 0);
    ASSERT_TRUE(talmira::checkpointInfo(file(checkpoint)).ok); // two entries now
    const std::string good = readFile(checkpoint);
    // From here a good answer can come only from the entry stored two lines earlier.
    writeFile(checkpoint, std::string(good.size(), 'x'));
    setModificationTime(checkpoint, 1700000002, 0);
    // One entry left by the loop, one for the checkpoint and these 63 make 65.
    for (int i = 0; i < 63; ++i)
        addEntry();
    EXPECT_EQ(talmira::detail::inspectionCacheSize(), 65u);
    EXPECT_TRUE(talmira::checkpointInfo(file(checkpoint)).ok) << "65 entries are kept";
    // This addition finds more than 64 entries, so the map is cleared before the new one is stored
    // and the count falls from 65 to 1.
    addEntry();
    EXPECT_EQ(talmira::detail::inspectionCacheSize(), 1u);
    EXPECT_FALSE(talmira::checkpointInfo(file(checkpoint)).ok) << "the 66th empties the map";
}

// The label joins the version, the rate and a note when pitch guidance is absent; a part that is
// not known is left out, except for the version, which becomes "V?".
TEST_F(ModelFiles, LabelsNameGenerationRateAndPitchGuidance)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* label;
    };
    // A written version wins over the width: f.pth is 768 wide but says v1. Without a version the
    // width decides, 768 giving V2 and 256 giving V1, while 100 fits neither. h.onnx and i.pth.bak
    // hold a good checkpoint but get no label, so the last extension decides before the content is
    // looked at.
    const Case cases[] = {
        {"a.pth", checkpointBytes("v2", "40k", 1, 768), "V2 40K"},
        {"b.pth", checkpointBytes("", "40k", 1, 768), "V2 40K"},
        {"c.pth", checkpointBytes("", "48k", 0, 768), "V2 48K NO-F0"},
        {"d.PTH", checkpointBytes("", "", 1, 256), "V1"},
        {"e.pth", checkpointBytes("", "", 1, 100), "V?"},
        {"f.pth", checkpointBytes("v1", "32k", 0, 768), "V1 32K NO-F0"},
        {"g.pth", "not a zip", "UNREADABLE"},
        {"h.onnx", checkpointBytes("v2", "40k", 1, 768), ""},
        {"i.pth.bak", checkpointBytes("v2", "40k", 1, 768), ""},
    };
    for (const Case& c : cases)
    {
        writeFile(root / c.name, c.bytes);
        EXPECT_EQ(talmira::modelLabel(file(root / c.name)), c.label) << c.name;
    }
    // The extension alone makes this a checkpoint, so a missing file is labelled like a damaged
    // one and not left blank.
    EXPECT_EQ(talmira::modelLabel(file(root / "missing.pth")), "UNREADABLE");
}

TEST_F(ModelFiles, SkeletonsAreSearchedBesideThePluginThenTheUserFolders)
{
    const juce::Array<juce::File> folders = talmira::detail::skeletonFolders();
    // An ASSERT, because the checks below index into the list and mean nothing if its length
    // differs.
    ASSERT_EQ(folders.size(), 6);
    EXPECT_EQ(folders[0].getFullPathName().toStdString(), talmira::getOwnModuleFolder() + "/skeletons");
    const std::vector<fs::path> expected = {
        scratch.appData / "KESTA/skeletons", scratch.commonConfig / "KESTA/skeletons",
        scratch.dataFolder() / "Skeletons", scratch.appData / "Talmira/skeletons",
        scratch.commonConfig / "Talmira/skeletons"};
    // Entry 0 is the folder beside the plug-in, so the expected list starts at entry 1.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(folders[int(i) + 1].getFullPathName().toStdString(), expected[i].string());
}

// The files are spread over the first, third and fifth of the user folders, so a result shows both
// that unfit files are passed over and that the search goes on to later folders.
TEST_F(ModelFiles, FindSkeletonTakesTheFirstThatFitsTheCheckpointAndTheFrames)
{
    const fs::path userSkeletons = scratch.dataFolder() / "Skeletons";
    const fs::path perUser = scratch.appData / "KESTA/skeletons";
    const fs::path oldCommon = scratch.commonConfig / "Talmira/skeletons";
    writeFile(perUser / "B_dynamic.ktsk", skeletonBytes(skeletonHeader("v2", 40000, 0, true)));
    // The length bytes say 0x7FFFFFFF, about two thousand million, while a single byte follows.
    // The name sorts before "B_dynamic.ktsk", so the search meets this file first and has to skip
    // it without trusting the length.
    writeFile(perUser / "a_broken.ktsk", "KTSK1\n\xff\xff\xff\x7f{");
    // Its block would fit 600 frames but its rate is not that of the checkpoint, so the search for
    // 600 frames must pass it over and reach the Skeletons folder.
    writeFile(perUser / "c_other_rate.KTSK", skeletonBytes(skeletonHeader("v2", 48000, 600, false)));
    writeFile(userSkeletons / "fixed_600.ktsk", skeletonBytes(skeletonHeader("v2", 40000, 600, false)));
    // Its header has no block at all. The table expects it for 1200 frames and not for 900, so a
    // missing block stands for 1200.
    writeFile(userSkeletons / "fixed_unset.ktsk", skeletonBytes(skeletonHeader("v2", 40000, -1, false)));
    writeFile(oldCommon / "fixed_300.ktsk", skeletonBytes(skeletonHeader("v2", 40000, 300, false)));
    writeFile(oldCommon / "v1_dynamic.ktsk", skeletonBytes(skeletonHeader("v1", 40000, 0, true)));

    writeFile(root / "v2.pth", checkpointBytes("v2", "40k", 1, 768));
    writeFile(root / "v1.pth", checkpointBytes("v1", "40k", 1, 256));
    writeFile(root / "noF0.pth", checkpointBytes("v2", "40k", 0, 768));
    const talmira::CheckpointInfo v2 = talmira::checkpointInfo(file(root / "v2.pth"));
    const talmira::CheckpointInfo v1 = talmira::checkpointInfo(file(root / "v1.pth"));
    ASSERT_TRUE(v2.ok && v1.ok);

    struct Case
    {
        const talmira::CheckpointInfo* info;
        // 0 asks for a dynamic skeleton; any other number asks for a fixed one of exactly that
        // many frames.
        int frames;
        fs::path expected;
    };
    // For v2 and 900 frames nothing is found although a dynamic skeleton exists, so a dynamic one
    // does not stand in for a fixed one. The same holds for v1 and 600 frames, where the one v1
    // skeleton is dynamic.
    const Case cases[] = {
        {&v2, 0, perUser / "B_dynamic.ktsk"},
        {&v2, 600, userSkeletons / "fixed_600.ktsk"},
        {&v2, 1200, userSkeletons / "fixed_unset.ktsk"},
        {&v2, 300, oldCommon / "fixed_300.ktsk"},
        {&v2, 900, {}},
        {&v1, 0, oldCommon / "v1_dynamic.ktsk"},
        {&v1, 600, {}},
    };
    for (const Case& c : cases)
    {
        const juce::File found = talmira::findSkeleton(*c.info, c.frames);
        EXPECT_EQ(found.getFullPathName().toStdString(), c.expected.string())
            << c.info->version << " " << c.frames;
    }
    // Version, rate and frames equal those of the first row, which does find a skeleton, so the
    // missing pitch guidance alone rules it out.
    EXPECT_EQ(talmira::findSkeleton(talmira::checkpointInfo(file(root / "noF0.pth")), 0), juce::File());
    // A default CheckpointInfo, which describes no checkpoint, gets no skeleton either.
    EXPECT_EQ(talmira::findSkeleton(talmira::CheckpointInfo{}, 0), juce::File());
}

TEST_F(ModelFiles, ConverterScriptAndInterpreterFollowTheirSearchOrders)
{
    // Listed in the order of the search, which the loop below relies on.
    const std::vector<fs::path> converterFolders = {
        scratch.appData / "KESTA/converter", scratch.commonConfig / "KESTA/converter",
        scratch.dataFolder() / "Converter", scratch.appData / "Talmira/converter",
        scratch.commonConfig / "Talmira/converter"};
    EXPECT_EQ(talmira::findConverterScript(), juce::File());
    for (const fs::path& folder : converterFolders)
        writeFile(folder / "export_rvc_onnx.py");
    // The last script gets a name in another case, so on a file system that tells case apart the
    // final round shows that the search ignores it.
    fs::remove(converterFolders[4] / "export_rvc_onnx.py");
    writeFile(converterFolders[4] / "Export_RVC_ONNX.py");
    // Each round finds the script of the highest folder left and deletes it, which uncovers the
    // next one. Five rounds thus check the whole order.
    for (const fs::path& folder : converterFolders)
    {
        const juce::File found = talmira::findConverterScript();
        EXPECT_EQ(found.getParentDirectory().getFullPathName().toStdString(), folder.string());
        // If the script stayed, each later round would find it again and fail for the wrong
        // reason, so the test stops here.
        ASSERT_TRUE(found.deleteFile());
    }
    fs::create_directories(converterFolders[0] / "export_rvc_onnx.py");
    EXPECT_EQ(talmira::findConverterScript(), juce::File()) << "a folder is not a script";

    // Neither candidate is an existing absolute path, so the result falls back to the bare command
    // name, left to the system's own lookup.
    const juce::StringArray none{"/nonexistent/bin/python3", "relative/python3"};
    EXPECT_EQ(talmira::detail::findPython(none), "python3");
    const fs::path system = root / "usr/bin/python3";
    writeFile(system);
    EXPECT_EQ(talmira::detail::findPython({"/nonexistent/bin/python3", juce::String(system.string())}),
              juce::String(system.string()));
    {
        // The configured interpreter comes before the system one even though the test creates no
        // file at that path.
        EnvVar configured("TALMIRA_PYTHON", "/opt/custom/python");
        EXPECT_EQ(talmira::detail::findPython({juce::String(system.string())}), "/opt/custom/python");
        // From here each new file outranks the answer before it: the interpreter in the Talmira
        // folder beats the variable, and the one in the KESTA folder beats both.
        writeFile(scratch.appData / "Talmira/python/bin/python3");
        EXPECT_EQ(talmira::detail::findPython(none).toStdString(),
                  (scratch.appData / "Talmira/python/bin/python3").string());
        writeFile(scratch.appData / "KESTA/python/bin/python3");
        EXPECT_EQ(talmira::findPython().toStdString(),
                  (scratch.appData / "KESTA/python/bin/python3").string());
    }
    {
        // An empty variable counts as not set; otherwise the result would be an empty command.
        EnvVar empty("TALMIRA_PYTHON", "");
        // Removes the interpreters made in the block above, which would otherwise be found first.
        fs::remove_all(scratch.appData);
        EXPECT_EQ(talmira::detail::findPython(none), "python3");
    }
}

TEST_F(ModelFiles, VoiceModelsLeaveOutBaseModelsAndComeSorted)
{
    // This call comes before the check below because it is what creates the folder.
    EXPECT_TRUE(talmira::listVoiceModels().isEmpty());
    EXPECT_TRUE(fs::is_directory(scratch.modelsFolder())) << "Models is created";
    // Left out are the five base models, the text file, the folder with a model's extension and
    // the file in a subfolder. A hidden file is listed like any other.
    layOut(scratch.modelsFolder(), {"rmvpe.onnx", "ContentVec_768l12.onnx", "hubert_base.onnx",
                                    "content_vec.onnx", "vec-768-layer-12.onnx", "my_voice.pth", "Alto.ONNX",
                                    "beta.onnx", ".hidden.pth", "notes.txt", "folder.onnx/", "sub/deep.pth"});
    std::vector<std::string> names;
    for (const juce::File& model : talmira::listVoiceModels())
        names.push_back(model.getFileName().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.pth", "Alto.ONNX", "beta.onnx", "my_voice.pth"}));

    struct Case
    {
        const char* name;
        bool base;
    };
    // The name alone decides, as none of these files exists. It has to begin with a base model's
    // prefix, in either case and with either extension: "my_rmvpe.onnx" merely contains one, and
    // "vector.onnx" lacks the dash of "vec-".
    const Case cases[] = {{"contentvec_768l12.onnx", true},
                          {"CONTENT_VEC.onnx", true},
                          {"Vec-x.onnx", true},
                          {"HuBERT.pth", true},
                          {"rmvpe_fp16.onnx", true},
                          {"my_rmvpe.onnx", false},
                          {"vector.onnx", false},
                          {"voice.pth", false}};
    for (const Case& c : cases)
        EXPECT_EQ(talmira::isBaseModel(file(root / c.name)), c.base) << c.name;
}

TEST_F(ModelFiles, FoldersComeFromTheShellFoldersAndNeverFromNowhere)
{
    EXPECT_EQ(talmira::getDataFolder().getFullPathName().toStdString(), scratch.dataFolder().string());
    EXPECT_EQ(talmira::getAppDataFolder("KESTA").getFullPathName().toStdString(),
              (scratch.appData / "KESTA").string());
    EXPECT_EQ(talmira::getProgramDataFolder("KESTA").getFullPathName().toStdString(),
              (scratch.commonConfig / "KESTA").string());
    EXPECT_FALSE(fs::exists(scratch.dataFolder())) << "the data folder itself is not created";

    // With all four variables unset there is no place to derive a folder from. Each lookup then
    // has to give an empty File, which callers can test, and not a path built on nothing.
    EnvVar noHome("HOME", std::nullopt), noDocuments("XDG_DOCUMENTS_DIR", std::nullopt),
        noAppData("APPDATA", std::nullopt), noConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(talmira::getDataFolder(), juce::File());
    EXPECT_EQ(talmira::getAppDataFolder("KESTA"), juce::File());
    EXPECT_EQ(talmira::getConvertedFolder(), juce::File());
    EXPECT_EQ(talmira::convertedModelPath(file(root / "v.pth")), juce::File());
    EXPECT_TRUE(talmira::listVoiceModels().isEmpty());
    EXPECT_EQ(talmira::findContentEncoder(juce::File()), juce::File());
}

// A HOME that names no folder (a service account's /nonexistent) is no home: nothing of ours is
// made, neither the home nor anything below it, and the log goes nowhere (not to the root).
TEST_F(ModelFiles, AHomeThatDoesNotExistIsNeverMade)
{
    const fs::path gone = scratch.root.path / "gone";
    // The machine may already have such a file, so its state is noted first and compared at the
    // end.
    const bool logInRoot = fs::exists("/engine.log");
    {
        EnvVar missingHome("HOME", (gone / "home").string()), noDocuments("XDG_DOCUMENTS_DIR", std::nullopt),
            noAppData("APPDATA", std::nullopt), noConfig("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(talmira::getDataFolder(), juce::File());
        EXPECT_EQ(talmira::newSessionFolder(), juce::File());
        EXPECT_EQ(talmira::getAppDataFolder("KESTA"), juce::File());
        EXPECT_EQ(talmira::getConvertedFolder(), juce::File());
        EXPECT_TRUE(talmira::listVoiceModels().isEmpty());
        EXPECT_EQ(talmira::getEngineLogFile(), juce::File());
        // Has to return quietly, as there is no log file to write to.
        talmira::appendToEngineLog("nowhere to go");
        EXPECT_EQ(talmira::ortCacheFolder(), "");
    }
    {
        // Documents named where its own folder is missing: none either.
        EnvVar documents("XDG_DOCUMENTS_DIR", (gone / "Documents").string());
        EXPECT_EQ(talmira::getDataFolder(), juce::File());
        EXPECT_TRUE(talmira::listVoiceModels().isEmpty());
    }
    // Checked after all the calls above, any of which could have made the folder as a side effect.
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(fs::exists("/engine.log"), logInRoot);
}

// The first call moves the whole folder with its content. The second meets both folders and must
// leave each file as it was, which the different texts "old" and "older" make visible.
TEST_F(ModelFiles, AnOldTalmiraFolderMovesToKestaOnlyWhenKestaIsAbsent)
{
    const fs::path oldFolder = scratch.documents / "Talmira";
    writeFile(oldFolder / "Models/voice.pth", "old");
    talmira::detail::moveOldDataFolder();
    EXPECT_FALSE(fs::exists(oldFolder));
    EXPECT_EQ(readFile(scratch.dataFolder() / "Models/voice.pth"), "old");

    writeFile(oldFolder / "Models/voice.pth", "older");
    talmira::detail::moveOldDataFolder();
    EXPECT_EQ(readFile(oldFolder / "Models/voice.pth"), "older") << "nothing is replaced";
    EXPECT_EQ(readFile(scratch.dataFolder() / "Models/voice.pth"), "old");
}
} // namespace
