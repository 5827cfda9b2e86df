#pragma once

// File operations whose guarantees differ by platform: Windows moves a file without replacing the
// target (MoveFileEx without the replace flag); Linux needs renameat2 or a hard link for the same.
// Creating a file exclusively is CreateFile with CREATE_NEW there, O_EXCL here.

// Outputs are written unnamed (O_TMPFILE) and appear at their path only when complete, so a killed
// writer leaves nothing behind and no temporary name can be squatted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talmira
{
// Renames from to to only when to does not exist; false (and from kept) otherwise.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

// Creates an empty file only when nothing of that name exists (CREATE_NEW on Windows), so that two
// writers choosing the same name never share or truncate one file.
bool createNewFile(const std::string& path);

// Writes the whole buffer to fd, retrying short writes; false on any failure.
bool writeAll(int fd, const void* data, std::size_t size);

// Opens path for reading only when it is a regular file. It is opened without blocking first, so
// a FIFO or a device never stalls the caller. Returns the descriptor (close-on-exec, blocking);
// throws std::runtime_error "cannot open: " + path, or "not a regular file: " + path.
int openRegularFile(const std::string& path);

// The whole of a regular file, read without blocking on a FIFO or a device. Throws
// std::runtime_error "cannot open: " + path, "cannot read: " + path (not a regular file, or a short
// read), or "file too large: " + path when it holds more than maxBytes.
std::vector<std::uint8_t> readWholeFile(const std::string& path, std::uint64_t maxBytes = UINT64_MAX);

// True when path (a link followed) is a regular file that this process may run.
bool isExecutableFile(const std::string& path);

// A file's size and last-write time, a link followed; none when it cannot be asked.
struct FileStamp
{
    std::int64_t size = 0;
    // In 100-ns units since 1970, the resolution Windows keeps.
    std::int64_t modifiedTicks = 0;
};
std::optional<FileStamp> fileStamp(const std::string& path);

// Creates a new folder in parent, named prefix followed by six random characters, that only this
// user can open (mode 0700; Windows gives it a private ACL). Its path, or "" when none was made.
std::string createPrivateFolder(const std::string& parent, const std::string& prefix);

// For paths handed to a library that opens them itself: throws "<what> is not a regular file: "
// + path when something other than a regular file is there. A missing path passes, so the opener
// reports it in its own words. Looks with stat only, which has no effect on a device or a FIFO.
void refuseNonRegularFile(const std::string& path, const std::string& what);

// An output file being written: unnamed until publish, then linked in at its path. Where the file
// system refuses unnamed files, an exclusive name beside the target stands in (never following a
// link) and is removed again on every failure.
class PendingFile
{
  public:
    // Opens the pending file in the target's folder; throws std::runtime_error "cannot write: " + path.
    explicit PendingFile(std::string path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    bool write(const void* data, std::size_t size) { return writeAll(fd_, data, size); }

    // Flushes the file to disk and puts it at the path. Without replace, an existing file there is
    // kept and false returned; with replace, whatever is at the path (a link included) is replaced
    // as a whole, never written through. False on any failure, and the pending file is dropped.
    bool publish(bool replace);

  private:
    void discard() noexcept;

    std::string path_;
    std::string name_; // the stand-in name when unnamed files are refused
    int fd_ = -1;
};
} // namespace talmira
