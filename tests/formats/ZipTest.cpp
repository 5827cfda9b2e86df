// The zip reader: real torch archives, and hand-made archives torn one structure at a time.
#include "formats/Zip.h"

#include "tests/formats/CheckpointTestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>

namespace
{
using namespace checkpointtest;
using talmira::pth::readCentralDirectory;
using talmira::pth::ZipArchive;

// Parses an archive held in memory, so torn bytes can be tested without a file. The bytes must be
// in the archive before readCentralDirectory runs, since it fills the entries from them; if it
// refuses them, the exception passes through to the caller.
ZipArchive parse(Bytes bytes)
{
    ZipArchive archive;
    archive.data = std::move(bytes);
    readCentralDirectory(archive);
    return archive;
}

// Gives back the text of the error that parsing raises. The lambda moves from this function's own
// by-value copy, so a caller's lvalue stays intact and can be torn again.
std::string parseError(Bytes bytes)
{
    return testsupport::errorOf([&] { parse(std::move(bytes)); });
}

// Needles should stay within ASCII: where char is signed, a needle byte from 0x80 up is negative
// and never equals an unsigned file byte.
bool contains(const Bytes& haystack, std::string_view needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(Zip, ReadsTorchArchiveWithDescriptorsPaddingAndZip64Records)
{
    const std::string path = fixture("voice_v2_40k.pth");
    const Bytes file = readFile(path);
    // What torch writes and the reader must take as it comes.
    ASSERT_TRUE(contains(file, std::string_view("PK\x06\x06", 4))) << "zip64 end record";
    ASSERT_TRUE(contains(file, std::string_view("PK\x06\x07", 4))) << "zip64 locator";
    // Byte 6 is the low byte of the first local header's flags. Bit 3 means that the CRC and sizes
    // follow the data, so the local header cannot be relied on for them.
    ASSERT_TRUE(file[6] & 0x08) << "data-descriptor flag";
    // Reads the 16-bit little-endian extra-field length; the shift binds before the or, so bytes
    // 0x22 0x01 give 0x0122, or 290.
    ASSERT_GT(file[28] | file[29] << 8, 0) << "alignment padding in the local header";

    const ZipArchive archive = talmira::pth::readZip(path);
    EXPECT_EQ(archive.data, file);
    ASSERT_TRUE(archive.entries.contains("voice_v2_40k/data.pkl"));
    EXPECT_EQ(archive.entries.size(), 7u); // data.pkl, five storages, version
    const Bytes version = talmira::pth::findZipEntry(archive, "voice_v2_40k/version");
    EXPECT_EQ(std::string(version.begin(), version.end()), "3\n");
    // The alignment holds for entry.offset only because it points at the member's data, past the
    // local header, name and padding, and not at the header itself.
    for (const auto& [name, entry] : archive.entries)
        if (name.find("/data/") != std::string::npos)
        {
            EXPECT_EQ(entry.offset % 64, 0u) << name << ": torch aligns storages to 64 bytes";
        }
    // The emb_phone storage is the first and the largest: [192, 768] halves.
    EXPECT_EQ(archive.entries.at("voice_v2_40k/data/0").size, 192u * 768u * 2u);
    // A pickle of protocol 2 or later opens with 0x80 and ends with the STOP opcode, 0x2e.
    // Checking both ends shows that the data window is neither shifted nor cut.
    const Bytes pickle = talmira::pth::findZipEntry(archive, "voice_v2_40k/data.pkl");
    EXPECT_EQ(pickle.front(), 0x80);
    EXPECT_EQ(pickle.back(), 0x2e);
}

TEST(Zip, FileLevelFailuresNameThePath)
{
    TempFolder folder;
    // An end record takes 22 bytes without a comment, so 21 is one too few to hold any archive,
    // while the empty archive below is exactly the smallest valid one.
    const std::string shortFile = folder.write("short.pth", Bytes(21, 0));
    Bytes emptyArchive = makeZip({});
    ASSERT_EQ(emptyArchive.size(), 22u);
    const std::string empty = folder.write("empty.pth", emptyArchive);
    const std::string fifo = (folder.path / "fifo.pth").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (folder.path / "missing.pth").string();

    EXPECT_TRUE(talmira::pth::readZip(empty).entries.empty());
    const struct
    {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "cannot open: " + missing},
        {shortFile, "cannot read: " + shortFile},
        {folder.path.string(), "cannot read: " + folder.path.string()},
        {fifo, "cannot read: " + fifo}, // refused at once, never waits for a writer
    };
    for (const auto& c : cases)
    {
        try
        {
            talmira::pth::readZip(c.path);
            ADD_FAILURE() << c.path << " read";
        }
        catch (const std::runtime_error& error)
        {
            // One operand is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(Zip, EndRecordSearch)
{
    const Bytes one = makeZip({{"a/x", textBytes("abc")}});
    // The longest comment still lets the record be found.
    EXPECT_EQ(parse(makeZip({{"a/x", textBytes("abc")}}, Bytes(65'535, 'c'))).entries.size(), 1u);
    // Trailing bytes: the record may start at most 65,558 bytes before the end.
    Bytes atLimit = one;
    // The 22-byte record plus 65,536 trailing bytes puts its start exactly 65,558 bytes before the
    // end. Its comment length still says 0, so this also shows that the comment need not reach the
    // end of the file.
    atLimit.insert(atLimit.end(), 65'536, 'j');
    EXPECT_EQ(parse(atLimit).entries.size(), 1u);
    Bytes beyond = one;
    // One more byte puts the start at 65,559, just outside the search range.
    beyond.insert(beyond.end(), 65'537, 'j');
    EXPECT_EQ(parseError(beyond), "not a zip (no end-of-central-directory)");
    // Of several signatures the one nearest the end wins: here an empty end record inside the comment.
    Bytes decoy = makeZip({});
    // The last 22 bytes are the decoy, which declares no records. A search that went on to the
    // outer record, 44 bytes before the end, would list a/x.
    const Bytes shadowed = makeZip({{"a/x", textBytes("abc")}}, decoy);
    EXPECT_TRUE(parse(shadowed).entries.empty());
    EXPECT_EQ(parseError(Bytes(100, 0)), "not a zip (no end-of-central-directory)");
}

TEST(Zip, TornStructuresAreRefused)
{
    ZipLayout at;
    const Bytes good = makeZip({{"ck/data.pkl", textBytes("pickle")}, {"ck/data/0", Bytes(8, 1)}}, {}, &at);
    ASSERT_EQ(parse(good).entries.size(), 2u);
    // makeZip has filled these offsets. The tears below add the field positions of the zip format
    // to them, and the first member's records are used where the message must name ck/data.pkl.
    const std::size_t end = at.endRecord;
    const std::size_t central = at.centralRecords[0];
    const std::size_t local = at.localHeaders[0];
    // Several values sit one step past a limit. A central record has 46 fixed bytes and a local
    // header 30, so starting 45 or 29 bytes before the end leaves one byte too few. The offset
    // 0xFFFFFFF0 plus 30 would wrap to 14 in 32-bit arithmetic and look like a place inside the
    // file.
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> tear;
        std::string message;
    } cases[] = {
        {"zip64 total", [&](Bytes& b) { putLittleAt(b, end + 10, 0xFFFF, 2); },
         "zip64 checkpoints not supported yet"},
        {"zip64 offset", [&](Bytes& b) { putLittleAt(b, end + 16, 0xFFFFFFFF, 4); },
         "zip64 checkpoints not supported yet"},
        {"directory beyond the file", [&](Bytes& b) { putLittleAt(b, end + 16, b.size(), 4); },
         "corrupt central directory"},
        {"directory in the last 45 bytes", [&](Bytes& b) { putLittleAt(b, end + 16, b.size() - 45, 4); },
         "corrupt central directory"},
        {"more records than there are", [&](Bytes& b) { putLittleAt(b, end + 10, 3, 2); },
         "corrupt central directory"},
        {"bad record signature", [&](Bytes& b) { b[central] = 'X'; }, "corrupt central directory"},
        {"name past the end", [&](Bytes& b) { putLittleAt(b, at.centralRecords[1] + 28, 0xFFFF, 2); },
         "corrupt central directory"},
        {"comment past the end", [&](Bytes& b) { putLittleAt(b, at.centralRecords[1] + 32, 0xFFFF, 2); },
         "corrupt central directory"},
        {"deflated", [&](Bytes& b) { putLittleAt(b, central + 10, 8, 2); },
         "compressed zip entry (torch stores uncompressed): ck/data.pkl"},
        {"sizes differ", [&](Bytes& b) { putLittleAt(b, central + 20, 5, 4); },
         "stored entry size mismatch: ck/data.pkl"},
        {"local header beyond the file", [&](Bytes& b) { putLittleAt(b, central + 42, b.size() - 29, 4); },
         "corrupt local header: ck/data.pkl"},
        {"local header offset that would wrap",
         [&](Bytes& b) { putLittleAt(b, central + 42, 0xFFFFFFF0, 4); }, "corrupt local header: ck/data.pkl"},
        {"bad local signature", [&](Bytes& b) { b[local + 1] = 'X'; }, "corrupt local header: ck/data.pkl"},
        {"local extra runs the data past the end", [&](Bytes& b) { putLittleAt(b, local + 28, 0xFFFF, 2); },
         "entry past end of file: ck/data.pkl"},
        {"size runs past the end",
         [&](Bytes& b)
         {
             // Both sizes change together, because unequal sizes would stop at the size mismatch
             // error and never reach the bounds check.
             putLittleAt(b, central + 20, 0xFFFFFFFF, 4);
             putLittleAt(b, central + 24, 0xFFFFFFFF, 4);
         },
         "entry past end of file: ck/data.pkl"},
    };
    for (const auto& c : cases)
    {
        // Each case tears a fresh copy, so damage never adds up and the message belongs to that
        // one change.
        Bytes torn = good;
        c.tear(torn);
        EXPECT_EQ(parseError(torn), c.message) << c.what;
    }
}

TEST(Zip, DeflatedMemberIsRefusedEvenUnread)
{
    // The 8 is the compression method, deflate. The data is not really compressed: the method
    // number alone must cause the refusal, and already while parsing, before anyone asks for
    // ck/extra.
    EXPECT_EQ(parseError(makeZip({{"ck/data.pkl", textBytes("p")}, {"ck/extra", textBytes("zz"), 8}})),
              "compressed zip entry (torch stores uncompressed): ck/extra");
}

TEST(Zip, LookupsDuplicatesAndSuffixOrder)
{
    const ZipArchive archive = parse(makeZip({
        {"b/data.pkl", textBytes("second")},
        {"a/data.pkl", textBytes("first")},
        {"dup", textBytes("old")},
        {"dup", textBytes("new")},
        {"data.pkl", textBytes("bare")},
    }));
    // The archive stores b/data.pkl first, so this result follows name order and not file order.
    // The bare data.pkl cannot match, as it lacks the slash in the suffix.
    EXPECT_EQ(talmira::pth::findZipEntryBySuffix(archive, "/data.pkl"), "a/data.pkl");
    EXPECT_EQ(talmira::pth::findZipEntryBySuffix(archive, "/nothing"), "");
    EXPECT_EQ(
        talmira::pth::findZipEntryBySuffix(parse(makeZip({{"data.pkl", textBytes("bare")}})), "/data.pkl"),
        "");
    // When a name occurs twice, the later record wins.
    EXPECT_EQ(talmira::pth::findZipEntry(archive, "dup"), textBytes("new"));

    char buffer[8] = {};
    talmira::pth::readZipEntry(archive, "a/data.pkl", 2, buffer, 3); // up to the last byte
    EXPECT_EQ(std::string(buffer, 3), "rst");
    // An empty read exactly at the end, offset 5 of the 5 bytes in "first", is allowed; offset 6
    // below is not, even for no bytes.
    talmira::pth::readZipEntry(archive, "a/data.pkl", 5, buffer, 0);
    // The two huge values guard against a check of the plain sum: the largest 64-bit offset plus 2
    // wraps to 1, and 1 plus the largest length wraps to 0, both of which would seem to fit in 5
    // bytes.
    const struct
    {
        std::string name;
        std::uint64_t offset;
        std::uint64_t length;
        std::string message;
    } cases[] = {
        {"a/data.pkl", 2, 4, "read past end of entry: a/data.pkl"},
        {"a/data.pkl", 6, 0, "read past end of entry: a/data.pkl"},
        {"a/data.pkl", ~std::uint64_t(0), 2, "read past end of entry: a/data.pkl"}, // offset + length wraps
        {"a/data.pkl", 1, ~std::uint64_t(0), "read past end of entry: a/data.pkl"},
        {"missing", 0, 0, "no such zip entry: missing"},
    };
    for (const auto& c : cases)
    {
        try
        {
            // The refusal must come before any copying, since the largest length here would run
            // far beyond the 8-byte buffer.
            talmira::pth::readZipEntry(archive, c.name, c.offset, buffer, c.length);
            ADD_FAILURE() << c.message;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(talmira::pth::findZipEntry(archive, "missing"), std::runtime_error);
}

TEST(Zip, MembersAreCheckedAgainstTheirCrcWhenRead)
{
    ZipLayout at;
    const Bytes pickle = textBytes("pickle");
    const Bytes storage(64, 7);
    const Bytes good =
        makeZip({{"ck/data.pkl", pickle}, {"ck/data/0", storage, 0, -1, Bytes(4, 0)}}, {}, &at);
    // The data follows 30 fixed header bytes, the 9 characters of "ck/data/0" and the 4 bytes of
    // extra field given above. A change to the name or the padding must be repeated here.
    const std::size_t storageData = at.localHeaders[1] + 30 + 9 + 4;
    // In the last case the window starts 2 bytes early and holds 2 zero bytes and 62 sevens. Its
    // size is still 64 and it lies inside the file, so only the CRC can tell.
    const struct
    {
        const char* what;
        std::function<void(Bytes&)> tear;
    } cases[] = {
        {"a data byte changed", [&](Bytes& b) { b[storageData + 10] ^= 0x40; }},
        {"the last data byte changed", [&](Bytes& b) { b[storageData + 63] ^= 1; }},
        {"the recorded crc changed", [&](Bytes& b) { b[at.centralRecords[1] + 16] ^= 1; }},
        // The local extra field is two bytes shorter: the data window starts inside the padding.
        {"the local extra field shifts the window",
         [&](Bytes& b) { putLittleAt(b, at.localHeaders[1] + 28, 2, 2); }},
    };
    for (const auto& c : cases)
    {
        Bytes torn = good;
        c.tear(torn);
        // Parsing has to succeed on the damaged bytes, because the CRC is compared only when a
        // member is read.
        const ZipArchive archive = parse(torn);
        // The undamaged member still reads; the damaged one is refused by every kind of read.
        EXPECT_EQ(talmira::pth::findZipEntry(archive, "ck/data.pkl"), pickle) << c.what;
        // The whole read fails first, and the range read must then fail too, so a failed check may
        // not leave the member marked as good.
        for (int kind = 0; kind < 2; ++kind)
        {
            // This text stays if nothing is thrown, and the comparison below then fails with a
            // readable value.
            std::string message = "no error";
            try
            {
                // The range covers bytes 8 to 11 only. The case that changes byte 63 is still
                // refused, so the CRC has to be taken over the whole member and not over the part
                // asked for.
                std::uint8_t buffer[4];
                if (kind == 0)
                    talmira::pth::findZipEntry(archive, "ck/data/0");
                else
                    talmira::pth::readZipEntry(archive, "ck/data/0", 8, buffer, sizeof buffer);
            }
            catch (const std::runtime_error& e)
            {
                message = e.what();
            }
            EXPECT_EQ(message, "checkpoint damaged: ck/data/0")
                << c.what << (kind == 0 ? ", whole" : ", range");
        }
    }
    const ZipArchive archive = parse(good);
    EXPECT_EQ(talmira::pth::findZipEntry(archive, "ck/data/0"), storage);
    // The flag is set on the entry although the archive is const, so a read that passes changes
    // state inside the archive.
    EXPECT_TRUE(archive.entries.at("ck/data/0").checked);
    EXPECT_EQ(talmira::pth::crc32(pickle.data(), pickle.size()), 0xB743740Eu); // zlib.crc32(b"pickle")
}

} // namespace
