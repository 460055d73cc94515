/*
 * Test helpers for the server config loader. TempDir makes a fresh directory under /tmp, writes
 * named files into it and removes the whole tree when destroyed. run puts the program name before
 * the given arguments, builds a C-style argv from them and calls parse_server_config with a lookup
 * that sees only the given variables.
 */
#pragma once

#include "server/config/server_config.hpp"

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vondrik::server::test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vondrik-config-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const auto p = path_ / name;
        // Binary mode writes the bytes unchanged, so "\r\n" stays as given. The temporary stream
        // closes at the end of the statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs the loader on "vondrik-server <args>" with exactly the given variables set.
inline std::expected<ServerConfig, ConfigExit> run(std::vector<std::string> args,
                                                   std::map<std::string, std::string> env = {},
                                                   std::vector<ConfigWarning>* warnings = nullptr) {
    args.insert(args.begin(), "vondrik-server");
    std::vector<const char*> argv;
    // These pointers point into the strings held by args, which stays alive until
    // parse_server_config returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_server_config(static_cast<int>(argv.size()), argv.data(),
                               [env](std::string_view name) -> std::optional<std::string> {
                                   const auto it = env.find(std::string(name));
                                   // A name missing from the map reads as unset, so the process's
                                   // own environment never reaches the loader.
                                   if (it == env.end()) return std::nullopt;
                                   return it->second;
                               },
                               warnings);
}

}  // namespace vondrik::server::test
