#pragma once

// Shared by the model-file and download tests: a scratch home that every folder of the user points
// into, small file helpers, and the loopback HTTPS server (tests/plugin/support/https_server.py).
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace modeltest
{
namespace fs = std::filesystem;

// Sets or unsets one environment variable for the object's lifetime.
class EnvVar
{
  public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name(name)
    {
        if (const char* old = std::getenv(name))
            previous = old;
        set(value);
    }
    ~EnvVar() { set(previous); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    void set(const std::optional<std::string>& value) const
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

  private:
    const char* name;
    std::optional<std::string> previous;
};

// A home of the test's own: HOME, the XDG folders and APPDATA all point below root.
struct ScratchHome
{
    testsupport::TempDir root{"kesta_models"};
    fs::path home = root.path / "home";
    fs::path documents = home / "Documents";
    fs::path config = home / ".config";
    fs::path commonConfig = root.path / "etc-xdg";
    fs::path appData = root.path / "appdata";
    EnvVar homeVar{"HOME", home.string()};
    EnvVar configVar{"XDG_CONFIG_HOME", config.string()};
    EnvVar configDirsVar{"XDG_CONFIG_DIRS", commonConfig.string()};
    EnvVar documentsVar{"XDG_DOCUMENTS_DIR", documents.string()};
    EnvVar dataVar{"XDG_DATA_HOME", (home / ".local/share").string()};
    EnvVar cacheVar{"XDG_CACHE_HOME", (home / ".cache").string()};
    EnvVar appDataVar{"APPDATA", appData.string()};
    EnvVar pythonVar{"TALMIRA_PYTHON", std::nullopt};

    ScratchHome() { fs::create_directories(home); }

    fs::path dataFolder() const { return documents / "KESTA"; }
    fs::path modelsFolder() const { return dataFolder() / "Models"; }
};

inline void writeFile(const fs::path& path, const std::string& bytes = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entry names of a folder, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the file holds exactly the bytes the server sends: i % 251 at offset i.
inline bool hasServedPattern(const fs::path& path, std::uintmax_t size)
{
    std::error_code ec;
    if (fs::file_size(path, ec) != size || ec)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uintmax_t offset = 0;
    while (in && offset < size)
    {
        in.read(block.data(), std::streamsize(block.size()));
        for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset)
            if (static_cast<unsigned char>(block[size_t(i)]) != offset % 251)
                return false;
    }
    return offset == size;
}

// The loopback HTTPS server with its own certificate authority, started for one test and stopped
// (bounded) when the object goes.
class HttpsServer
{
  public:
    HttpsServer()
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        const std::string script = std::string(TALMIRA_SOURCE_DIR) + "/tests/plugin/support/https_server.py";
        const std::string dir = folder.path.string();
        pid = ::fork();
        if (pid == 0)
        {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(TALMIRA_PYTHON, TALMIRA_PYTHON, script.c_str(), dir.c_str(), "--lifetime", "180",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        port = readPort(out[0]);
        ::close(out[0]);
        if (port == 0)
            throw std::runtime_error("the HTTPS test server did not start");
    }

    ~HttpsServer()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i)
        {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // The base address for a behaviour of the server, such as "whole/1000".
    std::string base(const std::string& behaviour) const
    {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + behaviour + "/";
    }
    fs::path authorities() const { return folder.path / "ca.pem"; }

    // Every request path so far, in arrival order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream text(readFile(folder.path / "requests.log"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    static int readPort(int fd)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 200) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, size_t(got));
        }
        int port = 0;
        std::sscanf(text.c_str(), "PORT %d", &port);
        return port;
    }

    testsupport::TempDir folder{"kesta_https"};
    pid_t pid = -1;
    int port = 0;
};
} // namespace modeltest
