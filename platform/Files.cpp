#include "platform/Files.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talmira
{
namespace
{
// "out/a.bin" gives "out", "/a.bin" gives "/" and "a.bin" gives ".". The pending file is opened in
// this folder because a hard link or rename cannot cross file systems.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process id separates processes and the atomic counter separates threads and calls: process
// 41 gets ".tmp41.0", then ".tmp41.1".
std::string uniqueSuffix()
{
    static std::atomic<std::uint64_t> counter{0};
    return ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// An exclusive, never-followed name beside path; -1 when none could be made.
int openExclusive(const std::string& path, std::string& name)
{
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        std::string candidate = path + uniqueSuffix();
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            name = std::move(candidate);
            return fd;
        }
        // Only a taken name is worth another try; other errors would repeat.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Gives the unnamed file at fd the name to; fails with EEXIST when to exists.
bool linkUnnamed(int fd, const std::string& to)
{
    // The /proc entry is a symbolic link to the open file, so AT_SYMLINK_FOLLOW is needed to link
    // the file itself rather than that entry.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
}
} // namespace

bool moveWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, an existing target among them, are final; these three lead to the hard link.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // File systems without the flag: a hard link fails on an existing target just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

bool createNewFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    return ::close(fd) == 0;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since looping on it might never end.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int openRegularFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw std::runtime_error("cannot open: " + path);
    struct stat status
    {
    };
    // fstat asks about the descriptor already open, so the answer holds for this file even if the
    // path is changed meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        ::close(fd);
        throw std::runtime_error("not a regular file: " + path);
    }
    // Reads of a regular file never block anyway; the flag is dropped so callers see a plain descriptor.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::vector<std::uint8_t> readWholeFile(const std::string& path, std::uint64_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw std::runtime_error("cannot open: " + path);
    // Closes the descriptor on every way out, including a failed allocation of the buffer.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
        throw std::runtime_error("cannot read: " + path);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > maxBytes)
        throw std::runtime_error("file too large: " + path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // The size is fixed by fstat: bytes appended later are not read, and a file that shrinks
    // meanwhile gives a read of 0, which throws.
    while (done < bytes.size())
    {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("cannot read: " + path);
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool isExecutableFile(const std::string& path)
{
    struct stat status
    {
    };
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<FileStamp> fileStamp(const std::string& path)
{
    struct stat status
    {
    };
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileStamp{std::int64_t(status.st_size),
                     std::int64_t(status.st_mtim.tv_sec) * 10000000 + status.st_mtim.tv_nsec / 100};
}

std::string createPrivateFolder(const std::string& parent, const std::string& prefix)
{
    if (parent.empty())
        return {};
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void refuseNonRegularFile(const std::string& path, const std::string& what)
{
    struct stat status
    {
    };
    // stat follows links, so a link to a regular file passes.
    if (!path.empty() && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw std::runtime_error(what + " is not a regular file: " + path);
}

PendingFile::PendingFile(std::string path) : path_(std::move(path))
{
    // An unnamed file is linked in through /proc; without it only the named stand-in works.
    static const bool procMounted = ::access("/proc/self/fd", X_OK) == 0;
    if (procMounted)
        fd_ = ::open(folderOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // fd_ is still -1 when /proc is absent or the unnamed open failed. If this attempt fails as
    // well, nothing is open or named, so the throw leaves nothing to clean up.
    if (fd_ < 0)
        fd_ = openExclusive(path_, name_);
    if (fd_ < 0)
        throw std::runtime_error("cannot write: " + path_);
}

PendingFile::~PendingFile()
{
    discard();
}

// Resetting both fields makes repeated calls harmless: publish ends with one and the destructor
// makes another.
void PendingFile::discard() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!name_.empty())
        ::unlink(name_.c_str());
    name_.clear();
}

// Works once: afterwards fd_ is -1 and another call returns false. The sync comes before the
// naming, so the path does not show a file whose data failed to reach the disk.
bool PendingFile::publish(bool replace)
{
    if (fd_ < 0 || ::fsync(fd_) != 0)
    {
        discard();
        return false;
    }
    bool placed = false;
    if (name_.empty())
    {
        if (!replace)
            placed = linkUnnamed(fd_, path_);
        else
        {
            // A link cannot replace: give the file an exclusive name first, then rename it over.
            for (int attempt = 0; attempt < 64 && !placed; ++attempt)
            {
                const std::string candidate = path_ + uniqueSuffix();
                if (linkUnnamed(fd_, candidate))
                {
                    // Recorded before the rename, so that discard removes this name if the rename
                    // fails.
                    name_ = candidate;
                    placed = true;
                }
                else if (errno != EEXIST)
                    break;
            }
            placed = placed && std::rename(name_.c_str(), path_.c_str()) == 0;
            if (placed)
                name_.clear();
        }
    }
    else
    {
        placed =
            replace ? std::rename(name_.c_str(), path_.c_str()) == 0 : moveWithoutReplacing(name_, path_);
        if (placed)
            name_.clear();
    }
    // The data is on disk (fsync above), so a failing close cannot lose it.
    ::close(fd_);
    fd_ = -1;
    discard();
    return placed;
}
} // namespace talmira
