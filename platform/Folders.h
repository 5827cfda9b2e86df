#pragma once

// Where the platform keeps per-user application data. Windows names it in APPDATA; that variable
// stays the switch everywhere, and on Linux an unset or empty APPDATA falls back to the XDG config
// folder ($XDG_CONFIG_HOME when absolute, else $HOME/.config).
#include <string>

namespace talmira
{
// The base folder (without the product's name), "" when the environment names none.
std::string userAppDataBase();

// a + "/" + b, without doubling a trailing separator of a; b alone when a is empty.
std::string joinPath(const std::string& a, const std::string& b);
} // namespace talmira
