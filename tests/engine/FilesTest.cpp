// The platform's output files: unnamed until published, never written through a link, nothing left
// by a writer that is killed; and the regular-file checks of what is read.
#include "platform/Files.h"
#include "tests/ErrorText.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace talmira
{
namespace
{
namespace fs = std::filesystem;
using testsupport::errorOf;
using testsupport::TempDir;

// A file that is missing or can't be opened reads as an empty string, so comparing the result with
// non-empty text also proves that the file exists.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PendingFile, AppearsWholeAtPublishAndOnlyThen)
{
    TempDir dir;
    const std::string path = dir.file("out.bin");
    {
        // The inner block ends the writer's life before the folder is checked again, so the later
        // checks also cover what its destructor does.
        PendingFile file(path);
        ASSERT_TRUE(file.write("abc", 3));
        EXPECT_EQ(dir.names(), std::vector<std::string>{}); // nothing named while it is written
        // The argument says whether an existing file may be replaced. The name is free here, so
        // publishing succeeds even with false.
        ASSERT_TRUE(file.publish(false));
    }
    EXPECT_EQ(contents(path), "abc");
    {
        // Dropped unpublished: no trace.
        PendingFile file(dir.file("dropped.bin"));
        ASSERT_TRUE(file.write("x", 1));
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.bin"});
}

TEST(PendingFile, ReplacingOrNotAndLinksNeverWrittenThrough)
{
    TempDir dir;
    const std::string victim = dir.file("victim");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the text is on disk before the next line runs.
    std::ofstream(victim) << "keep";
    const std::string existing = dir.file("existing");
    std::ofstream(existing) << "old";
    const std::string link = dir.file("link");
    fs::create_symlink(victim, link);

    // This writer stays alive to the end of the test, beside a second one for the same path. Its
    // refused data must neither disturb that one nor show up in the folder listing below.
    PendingFile kept(existing);
    ASSERT_TRUE(kept.write("new", 3));
    EXPECT_FALSE(kept.publish(false));
    EXPECT_EQ(contents(existing), "old");

    PendingFile replaced(existing);
    ASSERT_TRUE(replaced.write("new", 3));
    EXPECT_TRUE(replaced.publish(true));
    EXPECT_EQ(contents(existing), "new");

    // The order matters: false must come first, while the link still exists. Once publishing with
    // true has put a regular file in its place, a refusal would no longer say anything about
    // links. The expected result is the flag itself.
    for (const bool replace : {false, true})
    {
        PendingFile overLink(link);
        ASSERT_TRUE(overLink.write("bad", 3));
        EXPECT_EQ(overLink.publish(replace), replace);
    }
    // Taken together, the next three checks show that the link itself was replaced: its target
    // keeps the old text, and the name now holds a regular file with the new text.
    EXPECT_EQ(contents(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contents(link), "bad");

    // Sorting makes the comparison independent of the listing order. The exact list also catches
    // any leftover temporary name.
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing", "link", "victim"}));
    EXPECT_EQ(errorOf([&] { PendingFile file(dir.file("no/such/folder")); }),
              "cannot write: " + dir.file("no/such/folder"));
}

TEST(PendingFile, AWriterKilledWhileWritingLeavesNothing)
{
    TempDir dir;
    // The child works in the parent's folder. It must never return from this block, or it would
    // carry on running the test program as a second copy.
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Eight blocks of 1 MiB are written before the signal. SIGKILL can't be caught, so no
        // destructor runs in the child, neither the writer's nor the folder's, and any cleaning up
        // is left to the system.
        PendingFile file(dir.file("big.bin"));
        const std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
            file.write(block.data(), block.size());
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Shows that the child died by a signal and did not reach its ordinary exit, without which the
    // empty folder would prove little.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(RegularFiles, OnlyRegularFilesAreOpened)
{
    TempDir dir;
    const std::string plain = dir.file("plain");
    std::ofstream(plain) << "data";
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The caller owns the returned descriptor and has to close it.
    const int fd = openRegularFile(plain);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
    // A pipe without a writer, a folder and a character device: three kinds of path that exist but
    // aren't regular files. Opening the pipe for reading in the ordinary blocking way would hang
    // the test.
    for (const std::string& path : {fifo, dir.path.string(), std::string("/dev/null")})
    {
        // Neither call may wait for a writer.
        EXPECT_EQ(errorOf([&] { ::close(openRegularFile(path)); }), "not a regular file: " + path);
        EXPECT_EQ(errorOf([&] { refuseNonRegularFile(path, "model"); }),
                  "model is not a regular file: " + path);
    }
    EXPECT_EQ(errorOf([&] { ::close(openRegularFile(dir.file("missing"))); }),
              "cannot open: " + dir.file("missing"));
    // A missing path passes this check, unlike the open above: it refuses only what exists and is
    // of the wrong kind.
    EXPECT_EQ(errorOf([&] { refuseNonRegularFile(dir.file("missing"), "model"); }), "no error");
    EXPECT_EQ(errorOf([&] { refuseNonRegularFile(plain, "model"); }), "no error");
}

TEST(FileQueries, ExecutableFilesAndStamps)
{
    TempDir dir;
    const std::string program = dir.file("program");
    const std::string data = dir.file("data");
    const std::string link = dir.file("link");
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(data) << "12345";
    // Modes are set explicitly because those of newly created files depend on the umask.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
    fs::create_symlink(program, link);
    // Links are followed to their target, and a folder is refused although its execute bits
    // normally are set, so testing permission alone would not be enough.
    const struct
    {
        std::string path;
        bool executable;
    } cases[] = {
        {program, true},
        {link, true},
        {data, false},
        {dir.path.string(), false},
        {dir.file("missing"), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isExecutableFile(c.path), c.executable) << c.path;

    // Nanoseconds are kept to the 100 ns Windows keeps, before 1970 as after.
    for (const std::int64_t seconds : {std::int64_t(1700000000), std::int64_t(-1)})
    {
        // The first entry leaves the access time alone and the second sets the modification time.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
        const auto stamp = fileStamp(data);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(stamp->size, 5);
        // 123456789 ns is 1234567.89 ticks, of which 1234567 are kept. For second -1 the exact
        // value is -8765432.11 and the expected one -8765433, so rounding goes down, not towards
        // zero.
        EXPECT_EQ(stamp->modifiedTicks, seconds * 10000000 + 1234567);
    }
    EXPECT_FALSE(fileStamp(dir.file("missing")).has_value());
    EXPECT_FALSE(fileStamp("").has_value());
}

TEST(FileQueries, PrivateFoldersAreNewAndOnlyOurs)
{
    TempDir dir;
    // The same prefix is used twice, so the two names can differ only in the six characters added
    // to it.
    const std::string first = createPrivateFolder(dir.path.string(), "kesta-warm-");
    const std::string second = createPrivateFolder(dir.path.string(), "kesta-warm-");
    for (const std::string& made : {first, second})
    {
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(fs::path(made).parent_path(), dir.path);
        EXPECT_EQ(fs::path(made).filename().string().rfind("kesta-warm-", 0), 0u) << made;
        EXPECT_EQ(fs::path(made).filename().string().size(), std::string("kesta-warm-").size() + 6);
        struct stat status
        {
        };
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // The mask drops the file type bits, leaving the permissions: full access for the owner
        // and none for others.
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    EXPECT_NE(first, second);
    // Failure is reported as an empty string, not as an exception.
    EXPECT_EQ(createPrivateFolder(dir.file("missing"), "kesta-warm-"), "");
    EXPECT_EQ(createPrivateFolder("", "kesta-warm-"), "");
}
} // namespace
} // namespace talmira
