// Running the built program as a user would: with arguments, answers piped to standard input
// from a file, in a directory of the caller's choice, capturing standard output, standard error
// and the exit status; and matching what it wrote.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace test_support {

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status, or 1000 + signal number when killed by a signal
};

// Runs ORVEN_BINARY with args in dir, input on standard input. The captured streams live in a
// directory of their own so that dir holds only what the program wrote. The child is killed
// after two minutes so that a hang fails the test instead of stalling it. memory_limit_bytes,
// when positive, caps the child's address space (not under AddressSanitizer, whose shadow
// memory needs a huge address space). environment holds NAME=VALUE settings for the child.
inline RunResult run_program(const std::vector<std::string>& args, const std::string& input, const fs::path& dir,
                             long long memory_limit_bytes = 0, const std::vector<std::string>& environment = {}) {
    ScratchDir streams;
    const fs::path in_path = streams / "stdin";
    const fs::path out_path = streams / "stdout";
    const fs::path err_path = streams / "stderr";
    write_file(in_path, input);

    std::vector<std::string> argv_text;
    argv_text.push_back(ORVEN_BINARY);
    for (const std::string& a : args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(201);
        const int in_fd = open(in_path.c_str(), O_RDONLY);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(202);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
#if !defined(__SANITIZE_ADDRESS__)
        if (memory_limit_bytes > 0) {
            struct rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(memory_limit_bytes);
            limit.rlim_max = static_cast<rlim_t>(memory_limit_bytes);
            setrlimit(RLIMIT_AS, &limit);
        }
#else
        (void)memory_limit_bytes;
#endif
        for (const std::string& setting : environment) {
            const std::size_t equals = setting.find('=');
            if (equals == std::string::npos) _exit(204);
            setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
        }
        alarm(120);
        execv(argv[0], argv.data());
        _exit(203);
    }
    RunResult result;
    int wait_status = 0;
    if (pid > 0 && waitpid(pid, &wait_status, 0) == pid) {
        if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
        else if (WIFSIGNALED(wait_status)) result.status = 1000 + WTERMSIG(wait_status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

inline int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Glob-style match of the whole text: '*' stands for any run of characters, nothing else is
// special. (std::regex is avoided: it draws false warnings from the sanitizer build.)
inline bool matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : pattern) {
        if (c == '*') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    if (pieces.size() == 1) return text == pattern;
    if (text.compare(0, pieces.front().size(), pieces.front()) != 0) return false;
    std::size_t at = pieces.front().size();
    for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
        at = text.find(pieces[k], at);
        if (at == std::string::npos) return false;
        at += pieces[k].size();
    }
    const std::string& last = pieces.back();
    return text.size() >= at + last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0;
}

}  // namespace test_support
