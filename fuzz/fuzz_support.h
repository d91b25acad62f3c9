// What the in-process fuzz targets share: output streams that discard everything written to
// them, and the private scratch directory a target works in (its current directory, removed
// when the fuzzer ends normally).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz_support {

// Discards everything written to it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline NullBuffer null_buffer;
inline std::ostream null_out(&null_buffer);
inline std::ostream null_err(&null_buffer);

inline std::filesystem::path scratch;

// A fresh directory named from `pattern` (ending in XXXXXX) in /dev/shm where there is one, in
// the system's temporary directory otherwise, made the current directory; it is removed when
// the process ends normally. Aborts when it cannot be made.
inline void enter_scratch_directory(const std::string& pattern) {
    std::string path = (std::filesystem::temp_directory_path() / pattern).string();
    if (std::filesystem::exists("/dev/shm")) path = "/dev/shm/" + pattern;
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    scratch = buffer.data();
    if (chdir(scratch.c_str()) != 0) std::abort();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    });
}

}  // namespace fuzz_support
