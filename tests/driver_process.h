// Running the built program as a user would: in a fresh scratch directory, with the answers
// piped to standard input from a file, capturing standard output, standard error and the exit
// status. Shared by the driver's end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace driver_test {

namespace fs = std::filesystem;

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status, or 1000 + signal number when killed by a signal
};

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

inline fs::path fixture(const std::string& name) { return fs::path(ORVEN_TEST_DIR) / "fixtures" / "driver" / name; }

// A fresh directory under the system's temporary directory, removed with everything in it.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "orven-driver-XXXXXX").string();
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

// Runs ORVEN_BINARY with args in dir, input on standard input. The captured streams live in a
// directory of their own so that dir holds only what the program wrote. The child is killed
// after two minutes so that a hang fails the test instead of stalling it. memory_limit_bytes,
// when positive, caps the child's address space (not under AddressSanitizer, whose shadow
// memory needs a huge address space).
inline RunResult run_program(const std::vector<std::string>& args, const std::string& input, const fs::path& dir,
                             long long memory_limit_bytes = 0) {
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

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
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

// The console texts of the dialogue.
inline const std::string prompt_data = "Enter data file name: ";
inline const std::string prompt_output = "Enter output file name: ";
inline const std::string prompt_terms = "Choose the maximally allowed number of terms: ";
inline const std::string prompt_interactions = "Choose the maximally allowed number of interactions: ";
inline const std::string prompt_columns = "Enter the number of columns in your data: ";
inline const std::string covariance_block =
    "*********************************************************************\n"
    "[The covariance is allowed to be a function of time as follows:\n"
    "           \tconst1 + const2*time + const3*time^2.\n"
    "You can choose to use one to three terms in the following selection.]\n"
    "*********************************************************************\n";
inline const std::string prompt_const1 = "Include constant term for covariance [const1]? (0 for no, 1 for yes) ";
inline const std::string prompt_const2 = "Include linear time term for covariance [const2]? (0 for no, 1 for yes) ";
inline const std::string prompt_const3 = "Include square term for covariance [const3]? (0 for no, 1 for yes) ";
inline const std::string prompt_forcing = "Do you want to enforce certain terms into the model? (0 for no, 1 for yes) ";
inline const std::string forcing_count_line = "How many terms?\n";
inline const std::string forcing_numbers_line = "Please enter the corresponding covariate numbers\n";
inline const std::string iteration_1 = "*********** Iteration 1 ***********\n";
inline const std::string iteration_2 = "*********** Iteration 2 ***********\n";
inline const std::string forward_done = "!!!!!!forward step completed!!!!!!\n";
inline const std::string backward_named = "..............backward step began ...............\n";
inline const std::string backward_typed = "backward deletion\n";
inline const std::string backward_done = "backward step completed, estimates and residuals saved.\n";

// Everything after the 20 banner lines.
inline std::string after_banner(const std::string& out) {
    std::size_t at = 0;
    for (int line = 0; line < 20 && at != std::string::npos; ++line) {
        at = out.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? std::string() : out.substr(at);
}

}  // namespace driver_test
