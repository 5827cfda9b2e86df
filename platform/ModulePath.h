#pragma once

// The file that holds the running code: on Windows the module path of the plug-in's DLL; on Linux
// the shared object (or executable) that dladdr finds for an address inside this library.
#include <string>

namespace talmira
{
// Absolute path of the module that contains this function, "" when the platform cannot tell.
std::string getOwnModuleFile();

// The folder of getOwnModuleFile(), "" when unknown.
std::string getOwnModuleFolder();
} // namespace talmira
