// Scratch space for tests that touch files: fresh temporary directories removed with everything
// in them (optionally the current directory while they live), whole-file reading and writing,
// and text split into lines.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, named from `prefix`, removed with
// everything in it.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const std::string& prefix = "orven-test") {
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) std::abort();
        path = buffer.data();
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(const std::string& name) const { return path / name; }
};

// A fresh scratch directory made the current one for its lifetime; the previous current
// directory is restored before the scratch one is removed.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& prefix = "orven-test") : previous_(fs::current_path()), dir_(prefix) {
        fs::current_path(dir_.path);
    }
    ~ScratchDirectory() { fs::current_path(previous_); }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& path() const { return dir_.path; }

private:
    fs::path previous_;
    ScratchDir dir_;
};

// The whole file, byte for byte ("" when it cannot be read).
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The lines of text without their line ends; a last line without one counts.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace test_support
