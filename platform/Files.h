#pragma once

// File operations whose guarantees differ by platform: Windows moves a file without replacing the
// target (MoveFileEx without the replace flag); Linux needs renameat2 or a hard link for the same.
#include <string>

namespace talmira
{
// Renames from to to only when to does not exist; false (and from kept) otherwise.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

// Creates an empty file at path only when nothing is there yet (CREATE_NEW on Windows); false when
// something exists or the file cannot be made.
bool createNewFile(const std::string& path);
} // namespace talmira
