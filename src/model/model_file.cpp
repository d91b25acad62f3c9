/*
 * Writes a model as versioned JSON text and rebuilds it from such text, refusing what does not
 * hold together with a one-line message that names the place. On the way out the to_json overloads
 * build an ordered tree and put_value lays it out. On the way in the library's event parser drives
 * DocumentBuilder, which makes the tree and stops at faults the parser lets pass; the from_json
 * overloads then walk the tree through Field, a value paired with its path. The data section is
 * read first, then the settings, then the iterations and the resampling, because the earlier
 * sections supply the limits that the later ones are checked against.
 */
#include "model/model_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/knot_bins.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

// Object members keep the order they were written in.
using Json = nlohmann::ordered_json;

// Nesting deeper than this is not a model file (and would only cost stack).
constexpr std::size_t max_depth = 32;

// Callers depend on this not returning: Field::operator[], for one, dereferences its pointer right
// after the null test that leads here.
[[noreturn]] void refuse(const std::string& file_name, const std::string& what) {
    raise_stderr("model file " + file_name + ": " + what);
}

// s as it may stand in a one-line message: a control character escaped as in JSON, and at most
// `longest` bytes.
std::string shown(const std::string& s, std::size_t longest = 40) {
    // The cut comes before the escaping, so `longest` counts bytes of s itself: a word of 41 bytes
    // shows its first 40 and "...", and escapes can make the result longer than that.
    std::string out = escape_control_characters(std::string_view(s).substr(0, longest), EscapeStyle::json);
    if (s.size() > longest) out += "...";
    return out;
}

// ---- writing: the JSON text of a value, in ORVEN's layout and number text

// The length of the well-formed UTF-8 sequence at s[k], or 0 when the bytes there are not one.
std::size_t utf8_sequence(const std::string& s, std::size_t k) {
    // Past the end of the string this gives 0, which is not a continuation byte. A sequence cut
    // short by the end, such as a final E2 82, therefore fails cont(k + 2) and counts as malformed
    // without a read out of bounds.
    const auto byte = [&](std::size_t j) { return j < s.size() ? static_cast<unsigned char>(s[j]) : 0u; };
    const unsigned b0 = byte(k);
    const auto cont = [&](std::size_t j) { return (byte(j) & 0xC0u) == 0x80u; };
    if (b0 < 0x80) return 1;
    // Starts at C2 because C0 and C1 could only spell ASCII in two bytes. Those two, stray
    // continuation bytes 80..BF and everything from F5 up match no branch and reach the final
    // return 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(k + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(k + 1);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;  // overlong; surrogate
        return cont(k + 1) && cont(k + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(k + 1);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;  // overlong; above U+10FFFF
        return cont(k + 1) && cont(k + 2) && cont(k + 3) ? 4 : 0;
    }
    return 0;
}

// A string in quotes: '"', '\' and control characters escaped; UTF-8 as it is. A byte that
// starts no well-formed UTF-8 sequence (a file name in another encoding) is written as the
// character of its value (\u00XX), so that the file stays JSON.
void put_string(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // The loop header does not advance k. The branches for single bytes share the ++k at the
    // bottom; the branch for bytes from 0x80 moves k by the whole sequence itself and must skip
    // that ++k with continue.
    for (std::size_t k = 0; k < s.size();) {
        const char c = s[k];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else if (u >= 0x80) {
            const std::size_t length = utf8_sequence(s, k);
            if (length == 0) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
                ++k;
            } else {
                out.append(s, k, length);
                k += length;
            }
            continue;
        } else {
            out += c;
        }
        ++k;
    }
    out += '"';
}

// A container holding no container is written on one line; others one member per line,
// indented by two blanks per level. Reals in fmt_full (%.17g), whole numbers in plain decimal.
void put_value(std::string& out, const Json& v, int depth) {
    // Recursive over the tree, with depth the level of v itself. The to_json functions make no
    // discarded or binary values; those cases write null so that the result is JSON whatever comes
    // in.
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_float:
            // Seventeen significant digits give back the same double when read. A whole value
            // loses its point, though: 2.0 is written as 2 and -0.0 as -0, and the reading side
            // has to accept both spellings for a real.
            out += fmt_full(v.get<double>());
            return;
        case Json::value_t::number_integer:
            out += fmt_int(v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Json::value_t::string:
            put_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::binary:
            out += "null";
            return;
        case Json::value_t::array:
        case Json::value_t::object:
            break;
    }
    const bool is_object = v.is_object();
    // One list or object among the members is enough to break the container over lines. An empty
    // container stays flat and comes out as [] or {}.
    bool flat = true;
    for (const Json& member : v)
        if (member.is_structured()) flat = false;
    out += is_object ? '{' : '[';
    // Members stand one level deeper than their container: at depth 0 they get two blanks, at
    // depth 1 four, and the closing bracket below goes back to 2 * depth.
    const std::string indent(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += flat ? ", " : ",";
        first = false;
        if (!flat) out += "\n" + indent;
        if (is_object) {
            put_string(out, it.key());
            out += ": ";
        }
        put_value(out, it.value(), depth + 1);
    }
    if (!flat && !v.empty()) {
        out += '\n';
        out.append(static_cast<std::size_t>(2 * depth), ' ');
    }
    out += is_object ? '}' : ']';
}

// A real: a JSON number, or the word of fmt_word ("inf", "-inf", "nan") as a string when it is
// not finite. The reader takes the words only in the fields that a fit may leave non-finite
// (real_or_special); a non-finite value elsewhere (which no fit produces) is written all the
// same, so that the file stays JSON, and refused when read.
Json real_json(double x) {
    if (!std::isfinite(x)) return Json(fmt_word(x));
    return Json(x);
}

// ---- reading: a parsed value with its place in the file, for the error messages

// A value of the file and its path (data.columns, iterations[2].model[1].coefficient); lists
// are numbered from 1.
class Field {
public:
    // The value and the file name are held by reference, only the path is a copy. The parsed tree
    // and the name must therefore outlive the Field and those derived from it.
    Field(const Json& value, std::string path, const std::string& file) : value_(value), path_(std::move(path)), file_(file) {}

    const Json& json() const { return value_; }
    const std::string& path() const { return path_; }
    const std::string& file() const { return file_; }

    [[noreturn]] void fail(const std::string& what) const { refuse(file_, (path_.empty() ? "the text" : path_) + " " + what); }

    // Null means that the field is absent, which lets callers test for optional sections. A value
    // that is no object is refused here, so each access by name checks its parent on the way.
    const Json* find(const char* name) const {
        if (!value_.is_object()) fail("is not an object");
        const auto it = value_.find(name);
        return it == value_.end() ? nullptr : &*it;
    }
    // The member name, which must be there.
    Field operator[](const char* name) const {
        const Json* v = find(name);
        if (v == nullptr) refuse(file_, "missing field " + join(name));
        return Field(*v, join(name), file_);
    }
    // The items share the tree and own just their paths; index k = 1 of iterations becomes
    // iterations[2] in messages.
    std::vector<Field> items() const {
        if (!value_.is_array()) fail("is not a list");
        std::vector<Field> out;
        out.reserve(value_.size());
        for (std::size_t k = 0; k < value_.size(); ++k)
            out.emplace_back(value_[k], path_ + "[" + fmt_int(static_cast<long long>(k) + 1) + "]", file_);
        return out;
    }
    std::string join(const char* name) const { return path_.empty() ? std::string(name) : path_ + "." + name; }

private:
    const Json& value_;
    std::string path_;
    const std::string& file_;
};

double real(const Field& f) {
    // Whole numbers are accepted too, since the writer drops the point of a real such as 2.0.
    if (!f.json().is_number()) f.fail("is not a number");
    const double x = f.json().get<double>();
    if (!std::isfinite(x)) f.fail("is not a number in double range");
    return x;
}

// A number, or "inf", "-inf" or "nan".
double real_or_special(const Field& f) {
    if (f.json().is_string()) {
        const std::string& word = f.json().get_ref<const std::string&>();
        // Compares with fmt_word's own output, the function the writer used, so that the spelling
        // of the three words is settled in one place.
        for (const double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()})
            if (word == fmt_word(x)) return x;
        f.fail("is not a number (nor \"inf\", \"-inf\" or \"nan\")");
    }
    return real(f);
}

// A whole number within low..high, checked before any arithmetic on it.
long long integer(const Field& f, long long low, long long high) {
    const Json& v = f.json();
    if (!v.is_number()) f.fail("is not a number");
    long long n = 0;
    // Asked first because the library's is_number_integer() is also true for unsigned values. The
    // comparison is made in 64 unsigned bits before narrowing: 18446744073709551615 cast to long
    // long would turn into -1. The callers pass a high that is not negative, so casting it keeps
    // its value.
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high)) f.fail("is " + std::to_string(u) + ", outside " + fmt_int(low) + ".." + fmt_int(high));
        n = static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else if (v.get<double>() == 0.0) {
        n = 0;  // -0
    } else {
        f.fail("is not a whole number");
    }
    if (n < low || n > high) f.fail("is " + fmt_int(n) + ", outside " + fmt_int(low) + ".." + fmt_int(high));
    return n;
}

// Both limits are int, so the cast back from long long cannot lose anything.
int count(const Field& f, int low = 0, int high = std::numeric_limits<int>::max()) {
    return static_cast<int>(integer(f, low, high));
}

std::string text(const Field& f) {
    if (!f.json().is_string()) f.fail("is not a string");
    return f.json().get<std::string>();
}

bool truth(const Field& f) {
    if (!f.json().is_boolean()) f.fail("is not true or false");
    return f.json().get<bool>();
}

// ---- the records: one to_json and one from_json each

// A covariance record: sigma2 and the three constants.
void to_json(Json& j, const CovarianceParams& p) {
    j = Json::object();
    j["sigma2"] = real_json(p.sigma2);
    j["const1"] = real_json(p.const1);
    j["const2"] = real_json(p.const2);
    j["const3"] = real_json(p.const3);
}
// Variances: finite and not negative.
void from_json(const Field& f, CovarianceParams& p) {
    // real() has already refused the words for infinities and NaN, which leaves the sign to check.
    // Failing on v rather than f makes the message name the constant itself.
    const auto variance = [&](const char* name) {
        const Field v = f[name];
        const double x = real(v);
        if (x < 0.0) v.fail("is negative: a variance is never below 0");
        return x;
    };
    p.sigma2 = variance("sigma2");
    p.const1 = variance("const1");
    p.const2 = variance("const2");
    p.const3 = variance("const3");
}

// Moment estimates may be negative or, with too few subjects, not finite.
void to_json(Json& j, const MomentEstimates& m) {
    j = Json::object();
    j["sigma2"] = real_json(m.sigma2);
    j["const1"] = real_json(m.const1);
    j["const2"] = real_json(m.const2);
    j["const3"] = real_json(m.const3);
}
void from_json(const Field& f, MomentEstimates& m) {
    m.sigma2 = real_or_special(f["sigma2"]);
    m.const1 = real_or_special(f["const1"]);
    m.const2 = real_or_special(f["const2"]);
    m.const3 = real_or_special(f["const3"]);
}

// What a factor may name: the model's predictors.
struct FactorLimits {
    int predictors = 0;
};

void to_json(Json& j, const ModelFactor& factor) {
    j = Json::object();
    j["predictor"] = factor.predictor;
    j["type"] = factor.hinge ? "hinge" : "linear";
    j["knot"] = real_json(factor.knot);
}
void from_json(const Field& f, ModelFactor& factor, const FactorLimits& limits) {
    factor.predictor = count(f["predictor"], 1, limits.predictors);
    const Field type = f["type"];
    const std::string word = text(type);
    if (word != "linear" && word != "hinge") type.fail("is \"" + shown(word) + "\", not \"linear\" or \"hinge\"");
    factor.hinge = word == "hinge";
    const Field knot = f["knot"];
    factor.knot = real(knot);
    // model_term_factors puts 0 in place of a linear factor's knot, so another value here would be
    // dropped without a word; it is refused instead.
    if (!factor.hinge && factor.knot != 0.0) knot.fail("is not 0 for a linear factor");
}

// A chosen term as the file lists it: its number in the grown basis, its factors, its
// coefficient and standard error.
struct ChosenTerm {
    int number = 0;
    ModelTerm term;
    double coefficient = 0.0;
    double standard_error = 0.0;
};

struct TermLimits {
    int grown = 0;  // term numbers 1..grown
    FactorLimits factor;
};

void to_json(Json& j, const ChosenTerm& t) {
    j = Json::object();
    j["term"] = t.number;
    // The reference into j is good only until the next member is added to j, because an ordered
    // object keeps its members in a vector that may move. The list is therefore filled before
    // "coefficient" is set; the other writers that hold such a reference keep the same order.
    Json& factors = j["factors"] = Json::array();
    for (const ModelFactor& factor : t.term.factors) to_json(factors.emplace_back(), factor);
    j["coefficient"] = real_json(t.coefficient);
    j["standard_error"] = real_json(t.standard_error);
}
void from_json(const Field& f, ChosenTerm& t, const TermLimits& limits) {
    t.number = count(f["term"], 1, limits.grown);
    // An empty list is valid: a term without factors is the constant.
    for (const Field& item : f["factors"].items()) from_json(item, t.term.factors.emplace_back(), limits.factor);
    t.coefficient = real(f["coefficient"]);
    const Field se = f["standard_error"];
    t.standard_error = real_or_special(se);
    // A NaN compares false and passes, as the format intends for a standard error; -inf is caught
    // here.
    if (t.standard_error < 0.0) se.fail("is negative");
}

void to_json(Json& j, const BackwardModel& m) {
    j = Json::object();
    j["size"] = m.size;
    j["rss"] = real_json(m.rss);
    j["gcv"] = real_json(m.gcv);
}
void from_json(const Field& f, BackwardModel& m, int grown) {
    m.size = count(f["size"], 1, grown);
    m.rss = real(f["rss"]);
    m.gcv = real_or_special(f["gcv"]);
}

void to_json(Json& j, const ModelIteration& it) {
    j = Json::object();
    j["iteration"] = it.iteration;
    to_json(j["covariance_used"], it.covariance_used);
    j["grown_terms"] = it.grown_count;
    j["forward_stop"] = forward_stop_text(it.forward_stop);
    // The model keeps the chosen terms as four parallel lists, the file as one object per term;
    // ChosenTerm joins the entries of index k for writing and carries them back when reading.
    Json& model = j["model"] = Json::array();
    for (std::size_t k = 0; k < it.terms.size(); ++k)
        to_json(model.emplace_back(), ChosenTerm{it.term_numbers[k], it.terms[k], it.coefficients[k], it.standard_errors[k]});
    Json& path = j["backward_path"] = Json::array();
    for (const BackwardModel& m : it.path) to_json(path.emplace_back(), m);
    j["best_rss"] = real_json(it.best_rss);
    j["best_gcv"] = real_json(it.best_gcv);
    to_json(j["likelihood_estimates"], it.likelihood_estimates);
    j["minus_two_log_likelihood"] = real_json(it.minus_two_log_likelihood);
    to_json(j["moment_estimates"], it.moment_estimates);
}
void from_json(const Field& f, ModelIteration& it, const TermLimits& limits_in) {
    it.iteration = count(f["iteration"], 1);
    from_json(f["covariance_used"], it.covariance_used);
    // Read ahead of the terms and the path, whose numbers and sizes it bounds.
    it.grown_count = count(f["grown_terms"], 1);
    const Field stop = f["forward_stop"];
    // Compared with the texts of forward_stop_text, the same function the writer calls, so an
    // unknown word cannot slip in as one of the two reasons.
    const std::string word = text(stop);
    if (word == forward_stop_text(ForwardStop::max_terms_reached))
        it.forward_stop = ForwardStop::max_terms_reached;
    else if (word == forward_stop_text(ForwardStop::gain_too_small))
        it.forward_stop = ForwardStop::gain_too_small;
    else
        stop.fail("is \"" + shown(word) + "\", not \"" + forward_stop_text(ForwardStop::max_terms_reached) + "\" or \"" +
                  forward_stop_text(ForwardStop::gain_too_small) + "\"");

    // The caller's limits bring the number of predictors; the bound on term numbers differs from
    // iteration to iteration and is set on a copy.
    TermLimits limits = limits_in;
    limits.grown = it.grown_count;
    const Field model = f["model"];
    const std::vector<Field> terms = model.items();
    if (terms.empty()) model.fail("holds no term");
    if (static_cast<long long>(terms.size()) > it.grown_count) model.fail("holds more terms than grown_terms");
    std::unordered_set<int> seen;
    for (const Field& item : terms) {
        ChosenTerm t;
        from_json(item, t, limits);
        // Two terms with the same number would be one basis term counted twice. If the first two
        // entries both say 3, the message names model[2].term as the repeat.
        if (!seen.insert(t.number).second) item["term"].fail("is " + fmt_int(t.number) + " a second time");
        // The four lists grow together, one entry per term, so index k means the same term in each
        // of them.
        it.term_numbers.push_back(t.number);
        it.terms.push_back(std::move(t.term));
        it.coefficients.push_back(t.coefficient);
        it.standard_errors.push_back(t.standard_error);
    }
    for (const Field& item : f["backward_path"].items()) from_json(item, it.path.emplace_back(), it.grown_count);
    it.best_rss = real(f["best_rss"]);
    it.best_gcv = real_or_special(f["best_gcv"]);
    from_json(f["likelihood_estimates"], it.likelihood_estimates);
    it.minus_two_log_likelihood = real_or_special(f["minus_two_log_likelihood"]);
    from_json(f["moment_estimates"], it.moment_estimates);
}

void to_json(Json& j, const ReturningIdentifiers& r) {
    j = Json::object();
    j["count"] = r.count;
    j["first_identifier"] = r.first_id;
    j["first_block_rows"] = Json::array({r.first_block_begin, r.first_block_end});
    j["second_block_rows"] = Json::array({r.second_block_begin, r.second_block_end});
}
void from_json(const Field& f, ReturningIdentifiers& r, const ModelData& d) {
    // The limits -big - 1 and big span the whole of long long: an identifier may have any value,
    // and only its being a whole number is checked.
    const long long big = std::numeric_limits<long long>::max();
    r.count = count(f["count"], 1, d.subject_count);
    r.first_id = integer(f["first_identifier"], -big - 1, big);
    // Rows of the file, from 1: the two blocks in order.
    const auto block = [&](const char* name, long long& begin, long long& end, long long after) {
        // `after` is the last row already taken, so the blocks cannot overlap. With 20
        // observations and a first block of rows 3 to 5, the second must begin within 6..20. A
        // first block that ends at row 20 leaves the empty range 21..20, and the second is
        // refused.
        const Field rows = f[name];
        const std::vector<Field> items = rows.items();
        if (items.size() != 2) rows.fail("does not hold two rows");
        begin = integer(items[0], after + 1, d.total_obs);
        end = integer(items[1], begin, d.total_obs);
    };
    block("first_block_rows", r.first_block_begin, r.first_block_end, 0);
    block("second_block_rows", r.second_block_begin, r.second_block_end, r.first_block_end);
}

void to_json(Json& j, const ModelData& d) {
    j = Json::object();
    j["file"] = d.data_file;
    j["columns"] = d.column_count;
    j["observations"] = d.total_obs;
    j["subjects"] = d.subject_count;
    j["predictors"] = d.predictor_count;
    j["time_min"] = real_json(d.time_min);
    j["time_max"] = real_json(d.time_max);
    // Written only when identifiers did return, and the reader takes the field's absence for a
    // count of 0. When the field is there, its count must be at least 1.
    if (d.returning.count > 0) to_json(j["returning_identifiers"], d.returning);
}
void from_json(const Field& f, ModelData& d) {
    d.data_file = text(f["file"]);
    // The predictors come before the columns because the sum is checked against them: 3 predictors
    // need exactly 5 columns, the identifier and the response being the other two.
    d.predictor_count = count(f["predictors"], 1, max_model_predictors);
    d.column_count = count(f["columns"], 3, max_model_predictors + 2);
    if (d.column_count != d.predictor_count + 2) f["columns"].fail("is not data.predictors + 2");
    d.total_obs = count(f["observations"], 1);
    // The bound is the number of observations just read, since a subject has at least one.
    // total_obs and subject_count together later decide whether every subject is single.
    d.subject_count = count(f["subjects"], 1, d.total_obs);
    d.time_min = real(f["time_min"]);
    d.time_max = real(f["time_max"]);
    if (d.time_min > d.time_max) f["time_min"].fail("is above data.time_max");
    if (f.find("returning_identifiers") != nullptr) from_json(f["returning_identifiers"], d.returning, d);
}

void to_json(Json& j, const CovarianceTermFlags& c) {
    j = Json::object();
    // The comparison makes a JSON boolean of the flag; truth() would refuse a 0 or 1.
    j["const1"] = c.use_const1 != 0;
    j["const2"] = c.use_const2 != 0;
    j["const3"] = c.use_const3 != 0;
}
void from_json(const Field& f, CovarianceTermFlags& c) {
    c.use_const1 = truth(f["const1"]);
    c.use_const2 = truth(f["const2"]);
    c.use_const3 = truth(f["const3"]);
}

void to_json(Json& j, const MethodConstants& c) {
    j = Json::object();
    j["linear_gain_share"] = real_json(c.linear_gain_share);
    j["collinearity_share"] = real_json(c.collinearity_share);
    j["hinge_gain_share"] = real_json(c.hinge_gain_share);
    j["gcv_cost_per_term"] = real_json(c.gcv_cost_per_term);
    j["outer_iterations"] = c.outer_iterations;
}
void from_json(const Field& f, MethodConstants& c) {
    c.linear_gain_share = real(f["linear_gain_share"]);
    c.collinearity_share = real(f["collinearity_share"]);
    c.hinge_gain_share = real(f["hinge_gain_share"]);
    c.gcv_cost_per_term = real(f["gcv_cost_per_term"]);
    // Kept as more than a record: for data with repeated observations the length of the iterations
    // list must equal it.
    c.outer_iterations = count(f["outer_iterations"], 1);
}

// The settings: the answers of the fit (the worker threads are not kept).
void to_json(Json& j, const FitOptions& o) {
    // structured_min_obs is not among the members, so a model read from a file predicts with the
    // default of 32. The folds, the replicates and the seed are not written here either; they
    // stand in the resampling section.
    j = Json::object();
    j["max_terms"] = o.max_terms;
    j["max_interactions"] = o.max_interactions;
    to_json(j["covariance_terms"], o.covariance);
    Json& forced = j["forced_predictors"] = Json::array();
    for (const int v : o.forced_predictors) forced.push_back(v);
    to_json(j["constants"], o.constants);
    // A binned knot search is recorded by its number of bins; the exact search writes nothing.
    if (o.knot_bins > 0) j["knot_bins"] = o.knot_bins;
}
void from_json(const Field& f, FitOptions& o, const ModelData& d) {
    o.max_terms = count(f["max_terms"], 1);
    o.max_interactions = count(f["max_interactions"], 0);
    const Field covariance = f["covariance_terms"];
    from_json(covariance, o.covariance);
    // There are at least 1 and at most total_obs subjects, so equality means one observation each:
    // 30 subjects with 30 observations are single, 30 with 120 are not.
    const bool every_subject_single = d.subject_count == d.total_obs;
    if (every_subject_single && (o.covariance.use_const1 || o.covariance.use_const2 || o.covariance.use_const3))
        covariance.fail("switches a term on, but every subject has one observation");
    const Field forced = f["forced_predictors"];
    const std::vector<Field> items = forced.items();
    // Taken after max_terms, which it depends on: max_terms 5 allows at most 4 forced predictors.
    if (static_cast<long long>(items.size()) > static_cast<long long>(o.max_terms) - 1)
        forced.fail("names more predictors than settings.max_terms - 1");
    for (const Field& item : items) {
        const int v = count(item, 1, d.predictor_count);
        if (std::find(o.forced_predictors.begin(), o.forced_predictors.end(), v) != o.forced_predictors.end())
            item.fail("names predictor " + fmt_int(v) + " a second time");
        o.forced_predictors.push_back(v);
    }
    from_json(f["constants"], o.constants);
    // Absence leaves the default in place, as the writer omits the field for the exact search.
    if (f.find("knot_bins") != nullptr) o.knot_bins = count(f["knot_bins"], 2, max_knot_bins);
    o.worker_threads = 1;
}

// The covariance the predictions use must be one that a fit can produce: not all 0 (no
// covariance at all) and not so large that its entries over the model's time range overflow
// when multiplied together (as the inversion does).
void check_prediction_covariance(const Field& f, const CovarianceParams& p, const FitOptions& o, const ModelData& d) {
    // A term that is switched off counts as 0 whatever its constant says: sigma2 = 0 with const1 =
    // 2 and use_const1 off is still no covariance, because predict would not use that 2.
    const bool all_zero = p.sigma2 == 0.0 && (!o.covariance.use_const1 || p.const1 == 0.0) &&
                          (!o.covariance.use_const2 || p.const2 == 0.0) && (!o.covariance.use_const3 || p.const3 == 0.0);
    if (all_zero) f.fail("are all 0: no covariance, no prediction");
    // Times may be negative, so the end farther from 0 is taken. The sum below is the variance at
    // that time: sigma2 1, const1 2, const2 0.5 and const3 0.1 at t = 10 make 1 + 2 + 5 + 10 = 18.
    const double t = std::max(std::fabs(d.time_min), std::fabs(d.time_max));
    double largest = p.sigma2;
    if (o.covariance.use_const1) largest += p.const1;
    if (o.covariance.use_const2) largest += p.const2 * t;
    if (o.covariance.use_const3) largest += p.const3 * t * t;
    // Tests the square, not the value: 1e155 is finite but its square overflows and is refused,
    // while 1e150 squares to 1e300 and passes. The time range is that of the fitted data; for
    // later times predict checks its own results.
    if (!std::isfinite(largest * largest))
        f.fail("are too large: a variance of " + fmt_g(largest) + " over the model's times cannot be inverted");
}

// ---- the resampling's record: written only for a fit with cross-validation or a bootstrap

void to_json(Json& j, const CvSize& row) {
    j = Json::object();
    j["size"] = row.size;
    j["cv_error"] = real_json(row.error);
    j["standard_error"] = real_json(row.standard_error);
    j["gcv"] = real_json(row.gcv);
}
void from_json(const Field& f, CvSize& row) {
    row.size = count(f["size"], 1);
    row.error = real_or_special(f["cv_error"]);
    row.standard_error = real_or_special(f["standard_error"]);
    row.gcv = real_or_special(f["gcv"]);
}
void to_json(Json& j, const CrossValidation& cv) {
    j = Json::object();
    j["folds"] = cv.folds;
    j["rule"] = cv.rule == CvRule::min ? "min" : "1se";
    j["chosen_size"] = cv.chosen_size;
    Json& table = j["table"] = Json::array();
    for (const CvSize& row : cv.table) to_json(table.emplace_back(), row);
    Json& folds = j["fold_of_subject"] = Json::array();
    // Entry 0 is unused and stays out of the file: {0, 2, 1, 2} is written as [2, 1, 2], one
    // number per subject. The reader puts the 0 back in front.
    for (std::size_t i = 1; i < cv.fold_of_subject.size(); ++i) folds.push_back(cv.fold_of_subject[i]);
}
void from_json(const Field& f, CrossValidation& cv, const ModelData& d) {
    // At most as many folds as subjects, as whole subjects are held out.
    cv.folds = count(f["folds"], 2, d.subject_count);
    const Field rule = f["rule"];
    const std::string word = text(rule);
    if (word != "min" && word != "1se") rule.fail("is \"" + shown(word) + "\", not \"min\" or \"1se\"");
    cv.rule = word == "min" ? CvRule::min : CvRule::one_se;
    cv.chosen_size = count(f["chosen_size"], 1);
    for (const Field& item : f["table"].items()) from_json(item, cv.table.emplace_back());
    const Field folds = f["fold_of_subject"];
    const std::vector<Field> items = folds.items();
    // The length is checked before the copy, so that the finished list has the entries 1..S which
    // its users index by subject.
    if (static_cast<long long>(items.size()) != d.subject_count) folds.fail("does not hold one fold per subject");
    cv.fold_of_subject.push_back(0);
    for (const Field& item : items) cv.fold_of_subject.push_back(count(item, 1, cv.folds));
}
// A replicate on a few lines: its terms as factor counts and flat (predictor, hinge 0/1, knot)
// triples, its coefficients and its likelihood estimates (sigma2, const1, const2, const3).
struct NumberedReplicate {
    int number = 0;
    BootstrapReplicate replicate;
};
void to_json(Json& j, const NumberedReplicate& n) {
    const BootstrapReplicate& r = n.replicate;
    j = Json::object();
    j["replicate"] = n.number;
    // Filled apart and then added: a member added to an ordered object may move the others.
    Json counts = Json::array();
    Json factors = Json::array();
    Json coefficients = Json::array();
    // The constant followed by a hinge on predictor 2 at knot 1.5 gives factor_counts [0, 1] and
    // factors [2, 1, 1.5]. The counts are what cuts the flat list into terms again.
    for (std::size_t k = 0; k < r.terms.size(); ++k) {
        counts.push_back(static_cast<int>(r.terms[k].factors.size()));
        for (const ModelFactor& factor : r.terms[k].factors) {
            factors.push_back(factor.predictor);
            factors.push_back(factor.hinge ? 1 : 0);
            factors.push_back(real_json(factor.knot));
        }
        coefficients.push_back(real_json(r.coefficients[k]));
    }
    j["factor_counts"] = std::move(counts);
    j["factors"] = std::move(factors);
    j["coefficients"] = std::move(coefficients);
    const CovarianceParams& e = r.likelihood_estimates;
    // Here the four values are told apart by position alone, so this order must match the one in
    // which the reader fills CovarianceParams.
    j["likelihood_estimates"] = Json::array({real_json(e.sigma2), real_json(e.const1), real_json(e.const2), real_json(e.const3)});
}
void from_json(const Field& f, NumberedReplicate& n, int replicates, const FactorLimits& limits) {
    BootstrapReplicate& r = n.replicate;
    n.number = count(f["replicate"], 1, replicates);
    const Field counts = f["factor_counts"];
    const std::vector<Field> count_items = counts.items();
    const Field factors = f["factors"];
    const std::vector<Field> factor_items = factors.items();
    const Field coefficients = f["coefficients"];
    const std::vector<Field> coefficient_items = coefficients.items();
    if (count_items.empty()) counts.fail("holds no term");
    if (coefficient_items.size() != count_items.size()) coefficients.fail("does not hold one coefficient per term");
    // The cursor into the flat list, moved by 3 per factor. Counts [0, 1, 2] take it from 0 to 0,
    // 3 and 9; a list that ends earlier is caught before a triple is read, and one with numbers
    // left over by the comparison after the loop.
    std::size_t at = 0;
    for (std::size_t k = 0; k < count_items.size(); ++k) {
        ModelTerm& term = r.terms.emplace_back();
        const int n_factors = count(count_items[k], 0, limits.predictors);
        for (int q = 0; q < n_factors; ++q) {
            if (at + 3 > factor_items.size()) factors.fail("holds fewer factors than factor_counts says");
            ModelFactor& factor = term.factors.emplace_back();
            factor.predictor = count(factor_items[at], 1, limits.predictors);
            factor.hinge = integer(factor_items[at + 1], 0, 1) == 1;
            factor.knot = real(factor_items[at + 2]);
            at += 3;
        }
        r.coefficients.push_back(real(coefficient_items[k]));
    }
    if (at != factor_items.size()) factors.fail("holds more factors than factor_counts says");
    const Field estimates = f["likelihood_estimates"];
    const std::vector<Field> e = estimates.items();
    if (e.size() != 4) estimates.fail("does not hold sigma2, const1, const2 and const3");
    r.likelihood_estimates = CovarianceParams{real(e[0]), real(e[1]), real(e[2]), real(e[3])};
}
void to_json(Json& j, const Bootstrap& b) {
    j = Json::object();
    j["replicates"] = b.replicates;
    j["failed"] = b.failed;
    j["first_failure"] = b.first_failure;
    Json& fitted = j["fitted"] = Json::array();
    for (std::size_t k = 0; k < b.fitted.size(); ++k) to_json(fitted.emplace_back(), NumberedReplicate{b.fitted_numbers[k], b.fitted[k]});
}
void from_json(const Field& f, Bootstrap& b, const FactorLimits& limits) {
    b.replicates = count(f["replicates"], 1);
    b.failed = count(f["failed"], 0, b.replicates);
    b.first_failure = text(f["first_failure"]);
    const Field fitted = f["fitted"];
    const std::vector<Field> items = fitted.items();
    // Each replicate asked for either was fitted or failed: 20 with 3 failed must list 17. The
    // message continues the path, so it reads "... fitted and failed do not add up to replicates".
    if (static_cast<long long>(items.size()) + b.failed != b.replicates) fitted.fail("and failed do not add up to replicates");
    for (const Field& item : items) {
        NumberedReplicate n;
        from_json(item, n, b.replicates, limits);
        b.fitted_numbers.push_back(n.number);
        b.fitted.push_back(std::move(n.replicate));
    }
}
void to_json(Json& j, const PredictorImportance& row) {
    j = Json::object();
    j["predictor"] = row.predictor;
    j["subsets"] = row.subsets;
    j["gcv"] = real_json(row.gcv);
    j["rss"] = real_json(row.rss);
    j["inclusion"] = real_json(row.inclusion);
}
void from_json(const Field& f, PredictorImportance& row, const FactorLimits& limits) {
    row.predictor = count(f["predictor"], 1, limits.predictors);
    row.subsets = count(f["subsets"], 0);
    row.gcv = real_or_special(f["gcv"]);
    row.rss = real_or_special(f["rss"]);
    // Not held to 0..1, since -1 is a regular value that stands for no bootstrap.
    row.inclusion = real_or_special(f["inclusion"]);
}
void to_json(Json& j, const Resampling& r) {
    j = Json::object();
    j["seed"] = static_cast<std::uint64_t>(r.seed);
    // A part that was not computed leaves no field, and the reader then keeps its default of 0
    // folds or 0 replicates.
    if (r.cv.folds > 0) to_json(j["cross_validation"], r.cv);
    if (r.bootstrap.replicates > 0) to_json(j["bootstrap"], r.bootstrap);
    Json& importance = j["importance"] = Json::array();
    for (const PredictorImportance& row : r.importance) to_json(importance.emplace_back(), row);
}
void from_json(const Field& f, Resampling& r, const ModelData& d) {
    const Field seed = f["seed"];
    // integer() cannot serve here: its limits are long long and end at 9223372036854775807, while
    // a seed may use all 64 bits. A non-negative signed value is accepted alongside the unsigned
    // ones; a negative number or a real is refused.
    if (!seed.json().is_number_unsigned() && !(seed.json().is_number_integer() && seed.json().get<std::int64_t>() >= 0))
        seed.fail("is not a whole number from 0 to 18446744073709551615");
    r.seed = seed.json().get<std::uint64_t>();
    FactorLimits limits;
    limits.predictors = d.predictor_count;
    if (f.find("cross_validation") != nullptr) from_json(f["cross_validation"], r.cv, d);
    if (f.find("bootstrap") != nullptr) from_json(f["bootstrap"], r.bootstrap, limits);
    for (const Field& item : f["importance"].items()) from_json(item, r.importance.emplace_back(), limits);
}

void to_json(Json& j, const Model& model) {
    j = Json::object();
    j["format"] = "orven-model";
    j["version"] = model_file_version;
    // For people who open the file; the reader does not look at this member. It is filled before
    // "data" is added, which may move it.
    Json& meanings = j["meanings"] = Json::object();
    meanings["sigma2"] = "error variance";
    meanings["const1"] = "random intercept variance";
    meanings["const2"] = "variance of the sqrt(time) coefficient";
    meanings["const3"] = "variance of the time coefficient";
    to_json(j["data"], model.data);
    to_json(j["settings"], model.options);
    Json& iterations = j["iterations"] = Json::array();
    for (const ModelIteration& it : model.iterations) to_json(iterations.emplace_back(), it);
    // Without cross-validation or a bootstrap the whole section is left out, the seed and the
    // importance table with it.
    if (model.resampling.any()) to_json(j["resampling"], model.resampling);
}
void from_json(const Field& f, Model& model) {
    if (!f.json().is_object()) f.fail("is not a JSON object");
    // Tested ahead of all else, so that some other JSON file is told it is no model file instead
    // of being faulted for a missing field.
    const Json* format = f.find("format");
    if (format == nullptr || !format->is_string() || format->get_ref<const std::string&>() != "orven-model")
        f.fail("is not an ORVEN model file (no \"format\": \"orven-model\")");
    const Field version = f["version"];
    const Json& v = version.json();
    // Only the version as a plain whole number is accepted; the same value written with a decimal
    // point is a real to the parser and is refused.
    if (!(v.is_number_unsigned() && v.get<std::uint64_t>() == static_cast<std::uint64_t>(model_file_version))) {
        std::string shown_version = "(not a number)";
        if (v.is_number_integer() || v.is_number_unsigned())
            shown_version = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : fmt_int(v.get<std::int64_t>());
        else if (v.is_number()) {
            shown_version = fmt_full(v.get<double>());
            // fmt_full drops the point of a whole real, and the message would then call a version
            // unsupported that looks just like the supported one. Adding ".0" shows the
            // difference; texts like 1.5 or 1e+300 already have a '.' or an 'e'.
            if (shown_version.find_first_of(".e") == std::string::npos) shown_version += ".0";
        }
        version.fail(shown_version + " is not supported: this program reads version " + fmt_int(model_file_version));
    }
    from_json(f["data"], model.data);
    // d and o refer to parts of model that are complete by the time they are used as limits below.
    const ModelData& d = model.data;
    from_json(f["settings"], model.options, d);
    const FitOptions& o = model.options;

    const Field iterations = f["iterations"];
    const std::vector<Field> items = iterations.items();
    if (items.empty()) iterations.fail("holds no iteration");
    // When every subject is single one iteration is expected, whatever the constants say;
    // otherwise it is the number of outer iterations in the settings.
    const int expected = d.subject_count == d.total_obs ? 1 : o.constants.outer_iterations;
    if (static_cast<long long>(items.size()) != expected)
        iterations.fail("holds " + fmt_int(static_cast<long long>(items.size())) + " iterations, not " + fmt_int(expected) +
                        (d.subject_count == d.total_obs ? " (every subject has one observation)"
                                                        : " (settings.constants.outer_iterations)"));
    TermLimits limits;
    limits.factor.predictors = d.predictor_count;
    for (std::size_t k = 0; k < items.size(); ++k) {
        ModelIteration& it = model.iterations.emplace_back();
        from_json(items[k], it, limits);
        // The numbers must run 1, 2, 3 and so on in the order of the list, as predict takes the
        // last entry for the final model.
        if (it.iteration != static_cast<int>(k) + 1)
            items[k]["iteration"].fail("is " + fmt_int(it.iteration) + ", not " + fmt_int(static_cast<long long>(k) + 1));
        // Done here and not in the iteration's own reader, because it needs the settings' flags
        // and the data's time range as well.
        check_prediction_covariance(items[k]["likelihood_estimates"], it.likelihood_estimates, o, d);
    }
    if (f.find("resampling") != nullptr) {
        from_json(f["resampling"], model.resampling, d);
        // The settings section does not hold these four, so the options get them from the
        // resampling record. Without that record they keep FitOptions' defaults.
        model.options.cv_folds = model.resampling.cv.folds;
        model.options.cv_rule = model.resampling.cv.rule;
        model.options.bootstrap = model.resampling.bootstrap.replicates;
        model.options.seed = model.resampling.seed;
    }
}

// ---- parsing: the JSON library's reader, building the document with the checks JSON leaves to
// the reader (a field named twice, a NUL character, nesting depth)

class DocumentBuilder : public nlohmann::json_sax<Json> {
public:
    Json root;
    // Tells text after a finished value from an error inside one, which need different messages.
    bool complete = false;    // the top-level value has ended
    std::string fault;        // set when a check stopped the reading
    // The library's account of a syntax error.
    std::size_t error_position = 0;  // bytes read, the failing one included
    std::string error_text;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    // Only a number with a minus sign arrives here; 0 is the -0 of the text.
    bool number_integer(number_integer_t value) override { return put(value == 0 ? Json(-0.0) : Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override {
        if (value.find('\0') != std::string::npos) return stop(place() + " holds the character \\u0000");
        return put(Json(std::move(value)));
    }
    bool binary(binary_t&) override { return stop("binary data (not JSON)"); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& name) override {
        Level& top = stack_.back();
        if (name.find('\0') != std::string::npos) return stop(place() + " names a field with the character \\u0000");
        // insert copies the name, which is therefore still whole for the move. On a repeat the key
        // is stored before stop(), since place() builds the path from it and would otherwise name
        // the field before.
        if (!top.keys.insert(name).second) {
            top.key = std::move(name);
            return stop("field " + place() + " appears twice");
        }
        top.key = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // A number beyond double range (the library's out_of_range 406) is a fault of the field
        // it stands in.
        if (ex.id == 406) return stop(place() + " is not a number in double range");
        // Just noted down: turning the position into a line needs the text, which syntax_fault has
        // and the builder does not. Returning false ends the parsing.
        error_position = position;
        error_text = ex.what();
        return false;
    }

private:
    struct Level {
        // Points into the tree under root. Only the innermost container gets new members, so when
        // its storage moves, the members moved are finished ones, which no Level points to any
        // more.
        Json* container;
        std::string key;                      // of the member being read (objects)
        std::size_t index = 0;                // of the item being read (lists)
        std::unordered_set<std::string> keys; // the members so far (objects)
    };
    std::vector<Level> stack_;

    bool stop(std::string what) {
        fault = std::move(what);
        return false;
    }

    // The path of the value being read, as the field errors name it.
    std::string place() const {
        // Walks from the outermost container inwards. add() counts an item before its container is
        // opened, so an outer list's index already names the item being read, whereas a value
        // directly in the innermost list is not yet counted and needs the + 1. A bad coefficient
        // in the third term of the second iteration reads iterations[2].model[3].coefficient.
        std::string path;
        for (const Level& level : stack_) {
            if (level.container->is_object()) {
                if (!path.empty()) path += '.';
                path += shown(level.key);
            } else {
                // The item being read: the last one added, or the next one at the top.
                const std::size_t item = &level == &stack_.back() ? level.index + 1 : level.index;
                path += '[';
                path += fmt_int(static_cast<long long>(item));
                path += ']';
            }
        }
        return path.empty() ? "the text" : path;
    }

    // Adds value where the reading stands; the added value.
    Json* add(Json value) {
        // With nothing open the value is the document itself.
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Level& top = stack_.back();
        if (top.container->is_object()) {
            // The key was checked to be new: appended without a search.
            auto& members = top.container->get_ref<Json::object_t&>();
            // The ordered map's own emplace would first compare the name with the members already
            // there, making a large object quadratic. The cast reaches the vector it derives from
            // and relies on the element type being pair<const std::string, Json>.
            static_cast<std::vector<std::pair<const std::string, Json>>&>(members).emplace_back(top.key, std::move(value));
            return &members.back().second;
        }
        ++top.index;
        top.container->push_back(std::move(value));
        return &top.container->back();
    }
    bool put(Json value) {
        add(std::move(value));
        if (stack_.empty()) complete = true;
        return true;
    }
    bool open(Json container) {
        // Tested before the container is added: 32 may be open at once, and the opening of a 33rd
        // stops the reading. This also bounds the recursion of later walks over the tree.
        if (stack_.size() >= max_depth) return stop(place() + " is nested more than " + fmt_int(max_depth) + " levels deep");
        Json* added = add(std::move(container));
        stack_.push_back(Level{added, {}, 0, {}});
        return true;
    }
    bool close() {
        // The container is already in its parent, so closing it means no more than dropping its
        // level. When the last level goes, the document is complete.
        stack_.pop_back();
        if (stack_.empty()) complete = true;
        return true;
    }
};

// The letters, digits, signs and dots from text[at]: a bare word.
std::string word_at(const std::string& text, std::size_t at) {
    // at must not lie beyond the end of text, where substr would throw; at a character that
    // belongs to no word the result is empty.
    std::size_t end = at;
    while (end < text.size()) {
        const char c = text[end];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
              c == '.' || c == '_'))
            break;
        ++end;
    }
    return text.substr(at, end - at);
}

int line_at(const std::string& text, std::size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

// What is wrong with a text the reading stopped in, as one line.
std::string syntax_fault(const std::string& text, const DocumentBuilder& b) {
    // A fault found by the builder already has its path and wording and goes first; the rest deals
    // with errors of the parser.
    if (!b.fault.empty()) return b.fault;
    const std::size_t size = text.size();
    // The parser counts its attempt to read past the end as a byte, so a text of 10 bytes that
    // breaks off inside a value gives position 11.
    if (b.error_position > size) return "ends at line " + fmt_int(line_at(text, size)) + " inside a value (truncated?)";
    // The byte the reading stopped at, and the start of the word it stands in.
    const auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
               c == '.' || c == '_';
    };
    // The position counts from 1 and includes the failing byte, so its index is one less. If the
    // reading stopped at the second letter of nan, stepping back over word characters finds the
    // first, and the message can quote the whole word.
    std::size_t start = b.error_position > 0 ? b.error_position - 1 : 0;
    while (start > 0 && is_word(text[start]) && is_word(text[start - 1])) --start;
    const std::string line = "line " + fmt_int(line_at(text, start)) + ": ";
    // Must precede the tests of the word: whatever follows a finished value is reported as
    // trailing text, even if it is a nan.
    if (b.complete) return line + "text after the end of the JSON value";
    std::string word = word_at(text, start);
    std::string lower;
    for (const char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // With the sign gone, -Infinity and +inf match the same three words; the message still quotes
    // the word as it was written.
    if (!lower.empty() && (lower[0] == '-' || lower[0] == '+')) lower.erase(0, 1);
    if (lower == "nan" || lower == "inf" || lower == "infinity") return line + shown(word) + " is not a number (not JSON)";
    // Depends on the wording of the library's message. If that changed, the text would still be
    // refused, but with the library's own words from the end of this function.
    if (b.error_text.find("invalid literal") != std::string::npos) {
        if (word.empty()) return line + "unexpected '" + shown(text.substr(start, 1)) + "', not JSON";
        return line + "unexpected '" + shown(word) + "', not JSON";
    }
    // The library's words after its position: "unexpected ']'; expected '}'", "invalid string: ...".
    std::string what = b.error_text;
    // What stands before the first " - " is the library's own heading and position; the line
    // number replaces it. Without a dash the message is kept whole.
    const std::size_t dash = what.find(" - ");
    if (dash != std::string::npos) what = what.substr(dash + 3);
    return line + shown(what, 160) + ", not JSON";
}

Json parse_document(const std::string& text, const std::string& file_name) {
    // Besides its clearer message, this guarantees syntax_fault a text with at least one character
    // to index.
    if (text.find_first_not_of(" \t\n\r") == std::string::npos) refuse(file_name, "empty, not JSON");
    DocumentBuilder builder;
    // The last two arguments make the parser refuse text after the value and treat comments as
    // errors.
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) refuse(file_name, syntax_fault(text, builder));
    return std::move(builder.root);
}

}  // namespace

std::string forward_stop_text(ForwardStop stop) {
    // These words are part of the file format: the reader compares with them, so changing one
    // makes files written before unreadable.
    return stop == ForwardStop::max_terms_reached ? "maximum terms reached" : "the best candidate gained too little";
}

std::string model_file_text(const Model& model) {
    Json j;
    to_json(j, model);
    std::string out;
    put_value(out, j, 0);
    out += '\n';
    return out;
}

Model model_from_text(const std::string& text, const std::string& file_name) {
    // Kept in a variable for the whole reading because the Fields refer into it; the finished
    // Model holds copies and does not need it.
    const Json root = parse_document(text, file_name);
    Model model;
    from_json(Field(root, "", file_name), model);
    return model;
}

void write_model_file(const std::string& file_name, const Model& model) {
    // The text is complete before the file is opened, as opening truncates it: an error while
    // building the text leaves an existing file as it was. Binary mode keeps the newlines the same
    // on every platform.
    const std::string text = model_file_text(model);
    std::ofstream file(file_name, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot write model file " + file_name);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    // Tested after close(), which writes out what is still buffered; a full disk may show no
    // sooner than that. The stream keeps an earlier failure of write(), so one test covers both.
    if (!file) raise_stderr("cannot write model file " + file_name);
}

Model read_model_file(const std::string& file_name) {
    std::error_code ec;
    // Some systems let a directory be opened as a stream and fail only at the read, hence the
    // separate test. With an error code the call does not throw: a missing path gives false and is
    // reported by the open below.
    if (std::filesystem::is_directory(file_name, ec)) raise_stderr("cannot open model file " + file_name + " (a directory)");
    std::ifstream file(file_name, std::ios::in | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot open model file " + file_name);
    std::ostringstream content;
    content << file.rdbuf();
    // For an empty file the copy sets the fail bit of content, not of file, so it gets past this
    // test and is refused as empty by parse_document.
    if (file.bad()) raise_stderr("cannot read model file " + file_name);
    return model_from_text(content.str(), file_name);
}
