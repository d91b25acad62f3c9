// Progress sinks: where the core writes its progress lines and warnings. The caller gives the
// sink; the console program gives the console, a test or a worker thread a text buffer, the R
// package its message stream. Text arrives in pieces; a piece that holds a line end ends a line.
#pragma once

#include <string>
#include <string_view>

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void write(std::string_view text) = 0;
};

// Keeps everything written, in order.
class TextSink : public ProgressSink {
public:
    void write(std::string_view text) override { text_.append(text); }
    const std::string& text() const { return text_; }
    std::string take() {
        std::string out = std::move(text_);
        text_.clear();
        return out;
    }
    void clear() { text_.clear(); }

private:
    std::string text_;
};

// Drops everything.
class DiscardSink : public ProgressSink {
public:
    void write(std::string_view) override {}
};
