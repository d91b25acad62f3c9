// The cooperation of the parts of one fit. A distributed fit runs one part per process (an MPI
// rank; in the tests, a thread); each part holds whole subjects, forms its sums over its own
// observations and subjects, and combines them with the other parts' here. An ordinary fit is one
// part, and every operation is then the identity: nothing is copied, nothing is added, so its
// numbers are those of a fit that knows nothing of parts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Collective {
public:
    virtual ~Collective() = default;

    virtual int part_count() const = 0;  // 1 for an ordinary fit
    virtual int part_index() const = 0;  // 0..part_count() - 1

    // values[0..count - 1] replaced, on every part, by the sums over the parts, each formed in
    // part order, ((v_0 + v_1) + v_2) + ..., so that every part holds the same bits whatever the
    // transport. Every part calls it with the same count.
    virtual void sum(double* values, std::size_t count) = 0;
    virtual void sum(long long* values, std::size_t count) = 0;
    // The same sums, needed on part `to` alone: values there replaced by the sums in part order;
    // on the other parts values may be anything afterwards. A transport may send each part's
    // values to `to` only; by default every part gets the sums.
    virtual void sum_to(double* values, std::size_t count, int to) {
        (void)to;
        sum(values, count);
    }
    // The least and the largest over the parts, entry by entry.
    virtual void min(double* values, std::size_t count) = 0;
    virtual void max(double* values, std::size_t count) = 0;
    // bytes[0..count - 1] replaced on every part by those of part `from`.
    virtual void broadcast(void* bytes, std::size_t count, int from) = 0;
    // Every part's text, in part order, on every part (texts of any lengths).
    virtual std::vector<std::string> gather_all(const std::string& text) = 0;

    // Part `from`'s text handed to part `to`: every part calls it with the same from and to; part
    // `to` receives from's text, every other part an empty text. For streaming the parts' rows,
    // in turn, to the one part that writes them, none holding more than a piece at a time. The
    // transport may carry it between the two parts alone; by default it goes by gather_all.
    virtual std::string pass(const std::string& text, int from, int to);

    // Every part reports how it stands at the same point: an empty text when it may go on, or its
    // one-line error. When any part failed, every part raises an OrvenError carrying the error
    // of the lowest such part, so that all stop together with one message.
    void agree(const std::string& error);
};

// The one part of an ordinary fit.
class SinglePart final : public Collective {
public:
    int part_count() const override { return 1; }
    int part_index() const override { return 0; }
    void sum(double*, std::size_t) override {}
    void sum(long long*, std::size_t) override {}
    void min(double*, std::size_t) override {}
    void max(double*, std::size_t) override {}
    void broadcast(void*, std::size_t, int) override {}
    std::vector<std::string> gather_all(const std::string& text) override { return {text}; }
    std::string pass(const std::string& text, int, int) override { return text; }
};

// The single part shared by every ordinary fit (it holds no state).
Collective& single_part();
