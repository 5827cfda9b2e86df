#pragma once

// File operations whose guarantees differ by platform: Windows moves a file without replacing the
// target (MoveFileEx without the replace flag); Linux needs renameat2 or a hard link for the same.
// Creating a file exclusively is CreateFile with CREATE_NEW there, O_EXCL here.
#include <string>

namespace talmira
{
// Renames from to to only when to does not exist; false (and from kept) otherwise.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

// Creates an empty file only when nothing of that name exists (CREATE_NEW on Windows), so that two
// writers choosing the same name never share or truncate one file.
bool createNewFile(const std::string& path);
} // namespace talmira
