// Progress sinks: where the core writes its progress lines and reports its warnings. The caller
// gives the sink; the console program gives the console, a test or a worker thread a text
// buffer, the R package its message stream. Text arrives in pieces; a piece that holds a line
// end ends a line. A warning arrives whole, as a Diagnostic; a sink that does not tell kinds
// apart writes its text as a line. The fit's phase banners arrive as events, which a sink may
// show as it likes; by default as their console text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/format.h"

// The moments of a fit that its progress marks with a banner.
enum class FitPhase { iteration_started, forward_step_completed, backward_step_completed };

struct ProgressEvent {
    FitPhase phase = FitPhase::iteration_started;
    int iteration = 0;  // the outer iteration, from 1
};

// The console's text of an event, with its line end.
inline std::string event_text(const ProgressEvent& e) {
    switch (e.phase) {
    case FitPhase::iteration_started: return "*********** Iteration " + fmt_int(e.iteration) + " ***********\n";
    case FitPhase::forward_step_completed: return "!!!!!!forward step completed!!!!!!\n";
    case FitPhase::backward_step_completed: return "backward step completed, estimates and residuals saved.\n";
    }
    return "";
}

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void write(std::string_view text) = 0;
    // A diagnostic of its own line (a warning); by default its text and a line end.
    virtual void report(const Diagnostic& d) {
        write(d.text);
        write("\n");
    }
    // A phase banner; by default its console text.
    virtual void event(const ProgressEvent& e) { write(event_text(e)); }
};

// Reports a warning of the given kind to progress.
inline void report_warning(ProgressSink& progress, DiagnosticCode code, std::string text) {
    progress.report(Diagnostic{Severity::warning, code, std::move(text)});
}

// Keeps everything written, in order: the text, and each diagnostic where it came, so that a
// worker's buffered output can be handed on whole (replay).
class TextSink : public ProgressSink {
public:
    void write(std::string_view text) override {
        text_.append(text);
        if (!entries_.empty() && !entries_.back().is_diagnostic)
            entries_.back().piece.append(text);
        else {
            Entry entry;
            entry.piece.assign(text);
            entries_.push_back(std::move(entry));
        }
    }
    void report(const Diagnostic& d) override {
        text_ += d.text;
        text_ += '\n';
        Entry entry;
        entry.is_diagnostic = true;
        entry.diagnostic = d;
        entries_.push_back(std::move(entry));
    }
    const std::string& text() const { return text_; }
    std::string take() {
        std::string out = std::move(text_);
        clear();
        return out;
    }
    void clear() {
        text_.clear();
        entries_.clear();
    }
    // Writes and reports to `to` what this sink was given, in order.
    void replay(ProgressSink& to) const {
        for (const Entry& e : entries_) {
            if (e.is_diagnostic)
                to.report(e.diagnostic);
            else if (!e.piece.empty())
                to.write(e.piece);
        }
    }

private:
    struct Entry {
        bool is_diagnostic = false;
        Diagnostic diagnostic;
        std::string piece;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

// Drops everything.
class DiscardSink : public ProgressSink {
public:
    void write(std::string_view) override {}
    void report(const Diagnostic&) override {}
};
