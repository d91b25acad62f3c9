// Diagnostics by kind: the numeric routines' warnings reach the caller's sink as diagnostics of
// severity warning with their code (a client never needs their words), a sink that does not
// tell kinds apart writes them as the lines the console always showed, a worker's buffered
// diagnostics keep their kind when handed on, and an error's diagnostics carry the stream the
// console writes them to.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "numeric/arrays.h"
#include "numeric/svd.h"
#include "support/errors.h"
#include "support/progress.h"

namespace {

// Keeps every call: text pieces as "text:...", diagnostics as "warning/CODE:...".
class RecordingSink : public ProgressSink {
public:
    void write(std::string_view text) override { calls.push_back("text:" + std::string(text)); }
    void report(const Diagnostic& d) override {
        calls.push_back(std::string(d.severity == Severity::warning ? "warning" : "other") + "/" +
                        std::to_string(static_cast<int>(d.code)) + ":" + d.text);
    }
    std::vector<std::string> calls;
};

std::string warning(DiagnosticCode code, const std::string& text) {
    return "warning/" + std::to_string(static_cast<int>(code)) + ":" + text;
}

TEST(Diagnostics, ASingularMatrixIsReportedAsWarningsOfItsKind) {
    // [[1, 1], [1, 1]]: singular; invMat without ending the fit reports it.
    OneBasedMatrix a = alloc_matrix(2, 2);
    OneBasedMatrix inverse = alloc_matrix(2, 2);
    a[1][1] = a[1][2] = a[2][1] = a[2][2] = 1.0;
    RecordingSink sink;
    invMat(a, inverse, 2, 0, sink);
    ASSERT_FALSE(sink.calls.empty());
    for (const std::string& call : sink.calls)
        EXPECT_EQ(call.rfind(warning(DiagnosticCode::nearly_singular, ""), 0), 0u) << call;
    EXPECT_EQ(sink.calls[0], warning(DiagnosticCode::nearly_singular, "Inverse nearly singular matrix: invMat"));

    // The same through a plain text sink: the console's lines, byte for byte.
    TextSink text;
    invMat(a, inverse, 2, 0, text);
    EXPECT_EQ(text.text().rfind("Inverse nearly singular matrix: invMat\ndelta: ", 0), 0u) << text.text();

    // Ending the fit instead: an error whose two lines go to standard output.
    try {
        invMat(a, inverse, 2, 1, text);
        FAIL() << "no error";
    } catch (const OrvenError& error) {
        ASSERT_EQ(error.diagnostics().size(), 2u);
        for (const Diagnostic& d : error.diagnostics()) {
            EXPECT_EQ(d.severity, Severity::error);
            EXPECT_EQ(d.code, DiagnosticCode::nearly_singular);
            EXPECT_EQ(console_stream(d), Stream::out);
        }
        EXPECT_EQ(error.lines()[0].text, "Inverse nearly singular matrix: invMat");
    }
}

TEST(Diagnostics, ABufferedSinkHandsOnTextAndDiagnosticsInOrder) {
    TextSink buffer;
    buffer.write("    2 terms in: ");
    report_warning(buffer, DiagnosticCode::svd_not_converged, "Warning: reached 30 iterations in svdcmp");
    buffer.write("largest h 1");
    buffer.write("\n");
    EXPECT_EQ(buffer.text(), "    2 terms in: Warning: reached 30 iterations in svdcmp\nlargest h 1\n");
    RecordingSink sink;
    buffer.replay(sink);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"text:    2 terms in: ",
                                                    warning(DiagnosticCode::svd_not_converged,
                                                            "Warning: reached 30 iterations in svdcmp"),
                                                    "text:largest h 1\n"}));
    // Moved on (as a worker's buffer is), it keeps them; cleared, it holds nothing.
    TextSink moved = std::move(buffer);
    RecordingSink again;
    moved.replay(again);
    EXPECT_EQ(again.calls, sink.calls);
    moved.clear();
    RecordingSink none;
    moved.replay(none);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_TRUE(moved.text().empty());
}

TEST(Diagnostics, AnErrorsKindDecidesItsConsoleStream) {
    struct Case {
        const char* what;
        OrvenError error;
        DiagnosticCode code;
        Stream stream;
    };
    const auto raised = [](auto raise) -> OrvenError {
        try {
            raise();
        } catch (const OrvenError& e) {
            return e;
        }
        return OrvenError(Diagnostic{});
    };
    const Case cases[] = {
        {"a failure", raised([] { raise_error("no such data"); }), DiagnosticCode::failed, Stream::out},
        {"a refusal", raised([] { raise_stderr("cannot open data file x"); }), DiagnosticCode::refused, Stream::err},
        {"a console line on standard error", OrvenError(Stream::err, "must be positive"), DiagnosticCode::refused, Stream::err},
        {"a console line on standard output", OrvenError(Stream::out, "nP 0"), DiagnosticCode::failed, Stream::out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.error.diagnostics().size(), 1u);
        EXPECT_EQ(c.error.diagnostics()[0].severity, Severity::error);
        EXPECT_EQ(c.error.diagnostics()[0].code, c.code);
        EXPECT_EQ(c.error.lines()[0].stream, c.stream);
        EXPECT_EQ(c.error.lines()[0].text, c.error.diagnostics()[0].text);
    }
}

}  // namespace
