#pragma once

// The shell folders the system keeps its files in, as Linux desktops name them: Documents, per-user
// and common application data, and the temporary folder. Windows asks the shell; here the XDG rules
// stand in, and APPDATA stays the switch for per-user application data everywhere. Every folder is
// an absolute path, or "" when the environment names none (no home folder, or a HOME that does not
// exist): never a relative path.
#include <string>

namespace talmira
{
// $XDG_DOCUMENTS_DIR, else the user-dirs file's XDG_DOCUMENTS_DIR, else $HOME/Documents; "" when
// the one chosen neither exists nor has an existing folder to be made in.
std::string documentsFolder();

// $APPDATA when set and not empty, else $XDG_CONFIG_HOME, else $HOME/.config.
std::string userAppDataBase();

// The first entry of $XDG_CONFIG_DIRS, else /etc/xdg.
std::string commonAppDataBase();

// $TMPDIR, else /tmp.
std::string temporaryFolder();

// The product's per-user application-data folder (userAppDataBase() + "/KESTA"), shared by the
// plug-in and the engine program so that both keep their files in one place.
std::string appDataFolder();

// a + "/" + b, without doubling a trailing separator of a; b alone when a is empty.
std::string joinPath(const std::string& a, const std::string& b);

namespace detail
{
// XDG_DOCUMENTS_DIR from the text of a user-dirs.dirs file, with $HOME expanded; "" when absent.
std::string documentsFromUserDirs(const std::string& text, const std::string& home);
} // namespace detail
} // namespace talmira
