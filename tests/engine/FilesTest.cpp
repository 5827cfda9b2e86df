// The platform's output files: unnamed until published, never written through a link, nothing left
// by a writer that is killed; and the regular-file checks of what is read.
#include "platform/Files.h"
#include "tests/ErrorText.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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

// A file that cannot be opened reads as an empty string, so the comparisons below expect non-empty
// text.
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
        PendingFile file(path);
        ASSERT_TRUE(file.write("abc", 3));
        EXPECT_EQ(dir.names(), std::vector<std::string>{}); // nothing named while it is written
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
    std::ofstream(victim) << "keep";
    const std::string existing = dir.file("existing");
    std::ofstream(existing) << "old";
    const std::string link = dir.file("link");
    fs::create_symlink(victim, link);

    // With publish(false) a name already taken makes the publish fail, and the old content has to
    // survive that.
    PendingFile kept(existing);
    ASSERT_TRUE(kept.write("new", 3));
    EXPECT_FALSE(kept.publish(false));
    EXPECT_EQ(contents(existing), "old");

    PendingFile replaced(existing);
    ASSERT_TRUE(replaced.write("new", 3));
    EXPECT_TRUE(replaced.publish(true));
    EXPECT_EQ(contents(existing), "new");

    // The link counts as a taken name, so publish(false) is refused. With true the link itself
    // gives way to a regular file and its target is left alone, which the checks on victim and
    // link confirm.
    for (const bool replace : {false, true})
    {
        PendingFile overLink(link);
        ASSERT_TRUE(overLink.write("bad", 3));
        EXPECT_EQ(overLink.publish(replace), replace);
    }
    EXPECT_EQ(contents(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contents(link), "bad");

    // Directory order is unspecified, hence the sort. The refused file is still open at this point
    // and must show no name of its own.
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing", "link", "victim"}));
    // The missing parent folder is already reported by the constructor, before anything is
    // written, and the message carries the target path.
    EXPECT_EQ(errorOf([&] { PendingFile file(dir.file("no/such/folder")); }),
              "cannot write: " + dir.file("no/such/folder"));
}

TEST(PendingFile, AWriterKilledWhileWritingLeavesNothing)
{
    TempDir dir;
    const pid_t child = ::fork();
    // SIGKILL runs no destructors, so neither PendingFile nor the child's copy of TempDir can tidy
    // up. The empty folder must therefore come from the way the file is held while it is written.
    if (child == 0)
    {
        PendingFile file(dir.file("big.bin"));
        const std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i)
            file.write(block.data(), block.size());
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells death by the signal from a normal exit through _exit(0), in which case the test would
    // prove nothing about a killed writer.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(RegularFiles, OnlyRegularFilesAreOpened)
{
    TempDir dir;
    const std::string plain = dir.file("plain");
    std::ofstream(plain) << "data";
    const std::string fifo = dir.file("fifo");
    // A plain blocking open of a FIFO for reading waits until some writer opens it, so a mistake
    // here would show as a hang rather than as a failed check.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = openRegularFile(plain);
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
    for (const std::string& path : {fifo, dir.path.string(), std::string("/dev/null")})
    {
        // Neither call may wait for a writer.
        EXPECT_EQ(errorOf([&] { ::close(openRegularFile(path)); }), "not a regular file: " + path);
        EXPECT_EQ(errorOf([&] { refuseNonRegularFile(path, "model"); }),
                  "model is not a regular file: " + path);
    }
    EXPECT_EQ(errorOf([&] { ::close(openRegularFile(dir.file("missing"))); }),
              "cannot open: " + dir.file("missing"));
    // A missing path passes this check without an error, unlike openRegularFile, so whoever opens
    // the path afterwards still has to handle its absence.
    EXPECT_EQ(errorOf([&] { refuseNonRegularFile(dir.file("missing"), "model"); }), "no error");
    EXPECT_EQ(errorOf([&] { refuseNonRegularFile(plain, "model"); }), "no error");
}
} // namespace
} // namespace talmira
