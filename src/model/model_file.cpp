#include "model/model_file.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "data/knot_bins.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

// ---- a JSON value: what the writer builds and the reader parses

struct Json {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool truth = false;
    std::string text;  // a number's token as written, or a string's value
    std::vector<Json> items;
    std::vector<std::string> member_names;               // an object's members, in file order
    std::vector<Json> member_values;
    int line = 0;                                        // where the value starts (reading)

    static Json number(std::string token) {
        Json v;
        v.kind = Kind::number;
        v.text = std::move(token);
        return v;
    }
    static Json string_value(std::string s) {
        Json v;
        v.kind = Kind::string;
        v.text = std::move(s);
        return v;
    }
    static Json boolean(bool b) {
        Json v;
        v.kind = Kind::boolean;
        v.truth = b;
        return v;
    }
    static Json array() {
        Json v;
        v.kind = Kind::array;
        return v;
    }
    static Json object() {
        Json v;
        v.kind = Kind::object;
        return v;
    }
    Json& add(std::string name, Json value) {
        member_names.push_back(std::move(name));
        member_values.push_back(std::move(value));
        return member_values.back();
    }
    void push(Json value) { items.push_back(std::move(value)); }
};

// ---- writing

Json integer_value(long long n) { return Json::number(fmt_int(n)); }

// A real: a JSON number, or the string "inf", "-inf" or "nan" when it is not finite. The reader
// takes the strings only in the fields that a fit may leave non-finite (real_or_special); a
// non-finite value elsewhere (which no fit produces) is written all the same, so that the file
// stays JSON, and refused when read.
Json real_or_special(double x) {
    if (std::isnan(x)) return Json::string_value("nan");
    if (std::isinf(x)) return Json::string_value(x > 0 ? "inf" : "-inf");
    return Json::number(fmt_full(x));
}
Json real_value(double x) { return real_or_special(x); }

void put_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char c : s) {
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
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

bool is_container(const Json& v) { return v.kind == Json::Kind::array || v.kind == Json::Kind::object; }

// A container holding no container is written on one line; others one member per line,
// indented by two blanks per level.
void put_value(std::string& out, const Json& v, int depth) {
    switch (v.kind) {
        case Json::Kind::null:
            out += "null";
            return;
        case Json::Kind::boolean:
            out += v.truth ? "true" : "false";
            return;
        case Json::Kind::number:
            out += v.text;
            return;
        case Json::Kind::string:
            put_string(out, v.text);
            return;
        case Json::Kind::array:
        case Json::Kind::object:
            break;
    }
    const bool is_object = v.kind == Json::Kind::object;
    const std::size_t count = is_object ? v.member_names.size() : v.items.size();
    bool flat = true;
    for (std::size_t k = 0; k < count; ++k)
        if (is_container(is_object ? v.member_values[k] : v.items[k])) flat = false;
    out += is_object ? '{' : '[';
    const std::string indent(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) out += flat ? ", " : ",";
        if (!flat) out += "\n" + indent;
        if (is_object) {
            put_string(out, v.member_names[k]);
            out += ": ";
            put_value(out, v.member_values[k], depth + 1);
        } else {
            put_value(out, v.items[k], depth + 1);
        }
    }
    if (!flat && count > 0) {
        out += '\n';
        out.append(static_cast<std::size_t>(2 * depth), ' ');
    }
    out += is_object ? '}' : ']';
}

Json covariance_value(double sigma2, double const1, double const2, double const3, bool special) {
    Json v = Json::object();
    const auto real = special ? real_or_special : real_value;
    v.add("sigma2", real(sigma2));
    v.add("const1", real(const1));
    v.add("const2", real(const2));
    v.add("const3", real(const3));
    return v;
}

Json params_value(const CovarianceParams& p) { return covariance_value(p.sigma2, p.const1, p.const2, p.const3, false); }

Json iteration_value(const ModelIteration& it) {
    Json v = Json::object();
    v.add("iteration", integer_value(it.iteration));
    v.add("covariance_used", params_value(it.covariance_used));
    v.add("grown_terms", integer_value(it.grown_count));
    v.add("forward_stop", Json::string_value(forward_stop_text(it.forward_stop)));
    Json& model = v.add("model", Json::array());
    for (std::size_t k = 0; k < it.terms.size(); ++k) {
        Json term = Json::object();
        term.add("term", integer_value(it.term_numbers[k]));
        Json& factors = term.add("factors", Json::array());
        for (const ModelFactor& f : it.terms[k].factors) {
            Json factor = Json::object();
            factor.add("predictor", integer_value(f.predictor));
            factor.add("type", Json::string_value(f.hinge ? "hinge" : "linear"));
            factor.add("knot", real_value(f.knot));
            factors.push(std::move(factor));
        }
        term.add("coefficient", real_value(it.coefficients[k]));
        term.add("standard_error", real_or_special(it.standard_errors[k]));
        model.push(std::move(term));
    }
    Json& path = v.add("backward_path", Json::array());
    for (const BackwardModel& m : it.path) {
        Json step = Json::object();
        step.add("size", integer_value(m.size));
        step.add("rss", real_value(m.rss));
        step.add("gcv", real_or_special(m.gcv));
        path.push(std::move(step));
    }
    v.add("best_rss", real_value(it.best_rss));
    v.add("best_gcv", real_or_special(it.best_gcv));
    v.add("likelihood_estimates", params_value(it.likelihood_estimates));
    v.add("minus_two_log_likelihood", real_or_special(it.minus_two_log_likelihood));
    const MomentEstimates& m = it.moment_estimates;
    v.add("moment_estimates", covariance_value(m.sigma2, m.const1, m.const2, m.const3, true));
    return v;
}

Json model_value(const Model& model) {
    Json root = Json::object();
    root.add("format", Json::string_value("orven-model"));
    root.add("version", integer_value(model_file_version));
    Json meanings = Json::object();
    meanings.add("sigma2", Json::string_value("error variance"));
    meanings.add("const1", Json::string_value("random intercept variance"));
    meanings.add("const2", Json::string_value("variance of the sqrt(time) coefficient"));
    meanings.add("const3", Json::string_value("variance of the time coefficient"));
    root.add("meanings", std::move(meanings));

    const ModelData& d = model.data;
    Json& data = root.add("data", Json::object());
    data.add("file", Json::string_value(d.data_file));
    data.add("columns", integer_value(d.column_count));
    data.add("observations", integer_value(d.total_obs));
    data.add("subjects", integer_value(d.subject_count));
    data.add("predictors", integer_value(d.predictor_count));
    data.add("time_min", real_value(d.time_min));
    data.add("time_max", real_value(d.time_max));
    if (d.returning.count > 0) {
        Json& r = data.add("returning_identifiers", Json::object());
        r.add("count", integer_value(d.returning.count));
        r.add("first_identifier", integer_value(d.returning.first_id));
        r.add("first_block_rows", Json::array());
        r.member_values.back().push(integer_value(d.returning.first_block_begin));
        r.member_values.back().push(integer_value(d.returning.first_block_end));
        r.add("second_block_rows", Json::array());
        r.member_values.back().push(integer_value(d.returning.second_block_begin));
        r.member_values.back().push(integer_value(d.returning.second_block_end));
    }

    const FitOptions& o = model.options;
    Json& settings = root.add("settings", Json::object());
    settings.add("max_terms", integer_value(o.max_terms));
    settings.add("max_interactions", integer_value(o.max_interactions));
    Json& cov = settings.add("covariance_terms", Json::object());
    cov.add("const1", Json::boolean(o.covariance.use_const1 != 0));
    cov.add("const2", Json::boolean(o.covariance.use_const2 != 0));
    cov.add("const3", Json::boolean(o.covariance.use_const3 != 0));
    Json& forced = settings.add("forced_predictors", Json::array());
    for (const int v : o.forced_predictors) forced.push(integer_value(v));
    const MethodConstants& c = o.constants;
    Json& constants = settings.add("constants", Json::object());
    constants.add("linear_gain_share", real_value(c.linear_gain_share));
    constants.add("collinearity_share", real_value(c.collinearity_share));
    constants.add("hinge_gain_share", real_value(c.hinge_gain_share));
    constants.add("gcv_cost_per_term", real_value(c.gcv_cost_per_term));
    constants.add("outer_iterations", integer_value(c.outer_iterations));
    // A binned knot search is recorded by its number of bins; the exact search writes nothing.
    if (o.knot_bins > 0) settings.add("knot_bins", integer_value(o.knot_bins));

    Json& iterations = root.add("iterations", Json::array());
    for (const ModelIteration& it : model.iterations) iterations.push(iteration_value(it));
    return root;
}

// ---- parsing

[[noreturn]] void refuse(const std::string& file_name, const std::string& what) {
    raise_stderr("model file " + file_name + ": " + what);
}

// Nesting deeper than this is not a model file (and would only cost stack).
constexpr int max_depth = 32;

class Parser {
public:
    Parser(const std::string& text, const std::string& file_name) : text_(text), file_(file_name) {}

    Json parse_document() {
        skip_blanks();
        if (at_end()) refuse(file_, "empty, not JSON");
        Json root = parse_value(0);
        skip_blanks();
        if (!at_end()) fail("text after the end of the JSON value");
        return root;
    }

private:
    const std::string& text_;
    const std::string& file_;
    std::size_t pos_ = 0;
    int line_ = 1;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    [[noreturn]] void fail(const std::string& what) const { refuse(file_, "line " + fmt_int(line_) + ": " + what); }
    [[noreturn]] void truncated() const { refuse(file_, "ends at line " + fmt_int(line_) + " inside a value (truncated?)"); }

    void skip_blanks() {
        while (!at_end()) {
            const char c = peek();
            if (c == '\n') ++line_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++pos_;
        }
    }

    void expect(char c) {
        skip_blanks();
        if (at_end()) truncated();
        if (peek() != c) fail(std::string("expected '") + c + "', not JSON");
        ++pos_;
    }

    Json parse_value(int depth) {
        skip_blanks();
        if (at_end()) truncated();
        if (depth > max_depth) fail("nested too deeply");
        const int start_line = line_;
        Json v;
        const char c = peek();
        if (c == '{') {
            v = parse_object(depth);
        } else if (c == '[') {
            v = parse_array(depth);
        } else if (c == '"') {
            v = Json::string_value(parse_string());
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v = Json::number(parse_number());
        } else {
            v = parse_word();
        }
        v.line = start_line;
        return v;
    }

    Json parse_object(int depth) {
        ++pos_;
        Json v = Json::object();
        skip_blanks();
        if (at_end()) truncated();
        if (peek() == '}') {
            ++pos_;
            return v;
        }
        while (true) {
            skip_blanks();
            if (at_end()) truncated();
            if (peek() != '"') fail("expected a field name in quotes, not JSON");
            std::string name = parse_string();
            expect(':');
            Json value = parse_value(depth + 1);
            v.member_names.push_back(std::move(name));
            v.member_values.push_back(std::move(value));
            skip_blanks();
            if (at_end()) truncated();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            fail("expected ',' or '}', not JSON");
        }
    }

    Json parse_array(int depth) {
        ++pos_;
        Json v = Json::array();
        skip_blanks();
        if (at_end()) truncated();
        if (peek() == ']') {
            ++pos_;
            return v;
        }
        while (true) {
            v.items.push_back(parse_value(depth + 1));
            skip_blanks();
            if (at_end()) truncated();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            fail("expected ',' or ']', not JSON");
        }
    }

    static void put_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    unsigned parse_hex4() {
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) truncated();
            const char h = peek();
            ++pos_;
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= static_cast<unsigned>(h - 'A' + 10);
            else
                fail("a \\u escape needs four hexadecimal digits, not JSON");
        }
        return code;
    }

    std::string parse_string() {
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) truncated();
            const char c = peek();
            ++pos_;
            if (c == '"') return out;
            if (c == '\n') fail("a line end inside a string, not JSON");
            if (static_cast<unsigned char>(c) < 0x20) fail("a control character inside a string, not JSON");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) truncated();
            const char e = peek();
            ++pos_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned code = parse_hex4();
                    if (code >= 0xD800 && code < 0xDC00 && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                        text_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        const unsigned low = parse_hex4();
                        if (low >= 0xDC00 && low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else fail("an unpaired surrogate in a \\u escape, not JSON");
                    }
                    put_utf8(out, code);
                    break;
                }
                default: fail(std::string("unknown escape \\") + e + ", not JSON");
            }
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::string parse_number() {
        const std::size_t begin = pos_;
        auto digits = [&]() {
            std::size_t count = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                ++pos_;
                ++count;
            }
            return count;
        };
        if (peek() == '-') ++pos_;
        if (at_end()) truncated();
        if (peek() == '0')
            ++pos_;
        else if (digits() == 0) {
            pos_ = begin;
            refuse_word();
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (digits() == 0) fail("a number with no digits after its '.', not JSON");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (digits() == 0) fail("a number with no digits in its exponent, not JSON");
        }
        if (!at_end()) {
            const char c = peek();
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.') {
                pos_ = begin;
                refuse_word();
            }
        }
        return text_.substr(begin, pos_ - begin);
    }

    // The letters (and signs, digits, dots) from pos_: a bare word.
    std::string word_at() const {
        std::size_t end = pos_;
        while (end < text_.size()) {
            const char c = text_[end];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '+' || c == '.' || c == '_'))
                break;
            ++end;
        }
        return text_.substr(pos_, end - pos_);
    }

    [[noreturn]] void refuse_word() const {
        std::string word = word_at();
        if (word.empty()) fail(std::string("unexpected '") + peek() + "', not JSON");
        std::string lower;
        for (const char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower.size() > 0 && (lower[0] == '-' || lower[0] == '+')) lower.erase(0, 1);
        if (lower == "nan" || lower == "inf" || lower == "infinity")
            fail(word + " is not a number (not JSON)");
        if (word.size() > 40) word = word.substr(0, 40) + "...";
        fail("unexpected '" + word + "', not JSON");
    }

    Json parse_word() {
        const std::string word = word_at();
        if (word == "true" || word == "false") {
            pos_ += word.size();
            return Json::boolean(word == "true");
        }
        if (word == "null") {
            pos_ += word.size();
            return Json{};
        }
        // A file cut inside true, false or null.
        const std::string rest = text_.substr(pos_);
        for (const char* whole : {"true", "false", "null"})
            if (!rest.empty() && rest.size() < std::string(whole).size() && std::string(whole).compare(0, rest.size(), rest) == 0)
                truncated();
        refuse_word();
    }
};

// ---- reading the fields, each named by its path in the error

class FieldReader {
public:
    explicit FieldReader(const std::string& file_name) : file_(file_name) {}

    [[noreturn]] void fail(const std::string& path, const std::string& what) const { refuse(file_, path + " " + what); }

    const Json& field(const Json& object, const std::string& name, const std::string& path) const {
        if (object.kind != Json::Kind::object) fail(path, "is not an object");
        for (std::size_t k = 0; k < object.member_names.size(); ++k)
            if (object.member_names[k] == name) return object.member_values[k];
        refuse(file_, "missing field " + join(path, name));
    }
    const Json* optional_field(const Json& object, const std::string& name) const {
        for (std::size_t k = 0; k < object.member_names.size(); ++k)
            if (object.member_names[k] == name) return &object.member_values[k];
        return nullptr;
    }
    static std::string join(const std::string& path, const std::string& name) {
        return path.empty() ? name : path + "." + name;
    }
    static std::string item(const std::string& path, std::size_t k) { return path + "[" + fmt_int(static_cast<long long>(k) + 1) + "]"; }

    const std::vector<Json>& array(const Json& v, const std::string& path) const {
        if (v.kind != Json::Kind::array) fail(path, "is not a list");
        return v.items;
    }
    std::string text(const Json& v, const std::string& path) const {
        if (v.kind != Json::Kind::string) fail(path, "is not a string");
        return v.text;
    }
    bool truth(const Json& v, const std::string& path) const {
        if (v.kind != Json::Kind::boolean) fail(path, "is not true or false");
        return v.truth;
    }
    double real(const Json& v, const std::string& path) const {
        if (v.kind != Json::Kind::number) fail(path, "is not a number");
        double x = 0.0;
        const char* begin = v.text.data();
        const char* end = begin + v.text.size();
        const auto [stop, ec] = std::from_chars(begin, end, x);
        if (ec != std::errc() || stop != end || !std::isfinite(x)) fail(path, "is not a number in double range");
        return x;
    }
    // A number, or "inf", "-inf" or "nan".
    double real_or_special(const Json& v, const std::string& path) const {
        if (v.kind == Json::Kind::string) {
            if (v.text == "inf") return std::numeric_limits<double>::infinity();
            if (v.text == "-inf") return -std::numeric_limits<double>::infinity();
            if (v.text == "nan") return std::numeric_limits<double>::quiet_NaN();
            fail(path, "is not a number (nor \"inf\", \"-inf\" or \"nan\")");
        }
        return real(v, path);
    }
    long long integer(const Json& v, const std::string& path, long long low, long long high) const {
        if (v.kind != Json::Kind::number) fail(path, "is not a number");
        long long n = 0;
        const char* begin = v.text.data();
        const char* end = begin + v.text.size();
        const auto [stop, ec] = std::from_chars(begin, end, n);
        if (ec != std::errc() || stop != end) fail(path, "is not a whole number");
        if (n < low || n > high) fail(path, "is " + v.text + ", outside " + fmt_int(low) + ".." + fmt_int(high));
        return n;
    }
    int count(const Json& v, const std::string& path, int low = 0) const {
        return static_cast<int>(integer(v, path, low, std::numeric_limits<int>::max()));
    }

private:
    const std::string& file_;
};

CovarianceParams read_params(const FieldReader& r, const Json& v, const std::string& path) {
    CovarianceParams p;
    p.sigma2 = r.real(r.field(v, "sigma2", path), FieldReader::join(path, "sigma2"));
    p.const1 = r.real(r.field(v, "const1", path), FieldReader::join(path, "const1"));
    p.const2 = r.real(r.field(v, "const2", path), FieldReader::join(path, "const2"));
    p.const3 = r.real(r.field(v, "const3", path), FieldReader::join(path, "const3"));
    return p;
}

MomentEstimates read_moments(const FieldReader& r, const Json& v, const std::string& path) {
    MomentEstimates m;
    m.sigma2 = r.real_or_special(r.field(v, "sigma2", path), FieldReader::join(path, "sigma2"));
    m.const1 = r.real_or_special(r.field(v, "const1", path), FieldReader::join(path, "const1"));
    m.const2 = r.real_or_special(r.field(v, "const2", path), FieldReader::join(path, "const2"));
    m.const3 = r.real_or_special(r.field(v, "const3", path), FieldReader::join(path, "const3"));
    return m;
}

ModelIteration read_iteration(const FieldReader& r, const Json& v, const std::string& path, int predictors) {
    using F = FieldReader;
    ModelIteration it;
    it.iteration = r.count(r.field(v, "iteration", path), F::join(path, "iteration"), 1);
    it.covariance_used = read_params(r, r.field(v, "covariance_used", path), F::join(path, "covariance_used"));
    it.grown_count = r.count(r.field(v, "grown_terms", path), F::join(path, "grown_terms"), 1);
    const std::string stop_path = F::join(path, "forward_stop");
    const std::string stop = r.text(r.field(v, "forward_stop", path), stop_path);
    if (stop == forward_stop_text(ForwardStop::max_terms_reached))
        it.forward_stop = ForwardStop::max_terms_reached;
    else if (stop == forward_stop_text(ForwardStop::gain_too_small))
        it.forward_stop = ForwardStop::gain_too_small;
    else
        r.fail(stop_path, "is \"" + stop + "\", not \"" + forward_stop_text(ForwardStop::max_terms_reached) +
                              "\" or \"" + forward_stop_text(ForwardStop::gain_too_small) + "\"");

    const std::string model_path = F::join(path, "model");
    const std::vector<Json>& terms = r.array(r.field(v, "model", path), model_path);
    if (terms.empty()) r.fail(model_path, "holds no term");
    for (std::size_t k = 0; k < terms.size(); ++k) {
        const std::string term_path = F::item(model_path, k);
        const Json& t = terms[k];
        it.term_numbers.push_back(r.count(r.field(t, "term", term_path), F::join(term_path, "term"), 1));
        const std::string factors_path = F::join(term_path, "factors");
        ModelTerm term;
        const std::vector<Json>& factors = r.array(r.field(t, "factors", term_path), factors_path);
        for (std::size_t f = 0; f < factors.size(); ++f) {
            const std::string factor_path = F::item(factors_path, f);
            ModelFactor factor;
            factor.predictor = static_cast<int>(r.integer(r.field(factors[f], "predictor", factor_path),
                                                          F::join(factor_path, "predictor"), 1, predictors));
            const std::string type_path = F::join(factor_path, "type");
            const std::string type = r.text(r.field(factors[f], "type", factor_path), type_path);
            if (type != "linear" && type != "hinge") r.fail(type_path, "is \"" + type + "\", not \"linear\" or \"hinge\"");
            factor.hinge = type == "hinge";
            factor.knot = r.real(r.field(factors[f], "knot", factor_path), F::join(factor_path, "knot"));
            term.factors.push_back(factor);
        }
        it.terms.push_back(std::move(term));
        it.coefficients.push_back(r.real(r.field(t, "coefficient", term_path), F::join(term_path, "coefficient")));
        it.standard_errors.push_back(
            r.real_or_special(r.field(t, "standard_error", term_path), F::join(term_path, "standard_error")));
    }

    const std::string path_path = F::join(path, "backward_path");
    const std::vector<Json>& steps = r.array(r.field(v, "backward_path", path), path_path);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string step_path = F::item(path_path, k);
        BackwardModel m;
        m.size = r.count(r.field(steps[k], "size", step_path), F::join(step_path, "size"), 1);
        m.rss = r.real(r.field(steps[k], "rss", step_path), F::join(step_path, "rss"));
        m.gcv = r.real_or_special(r.field(steps[k], "gcv", step_path), F::join(step_path, "gcv"));
        it.path.push_back(m);
    }
    it.best_rss = r.real(r.field(v, "best_rss", path), F::join(path, "best_rss"));
    it.best_gcv = r.real_or_special(r.field(v, "best_gcv", path), F::join(path, "best_gcv"));
    it.likelihood_estimates =
        read_params(r, r.field(v, "likelihood_estimates", path), F::join(path, "likelihood_estimates"));
    it.minus_two_log_likelihood =
        r.real_or_special(r.field(v, "minus_two_log_likelihood", path), F::join(path, "minus_two_log_likelihood"));
    it.moment_estimates = read_moments(r, r.field(v, "moment_estimates", path), F::join(path, "moment_estimates"));
    return it;
}

Model read_model(const FieldReader& r, const Json& root) {
    using F = FieldReader;
    if (root.kind != Json::Kind::object) r.fail("the text", "is not a JSON object");
    const Json* format = r.optional_field(root, "format");
    if (format == nullptr || format->kind != Json::Kind::string || format->text != "orven-model")
        r.fail("the text", "is not an ORVEN model file (no \"format\": \"orven-model\")");
    const Json& version = r.field(root, "version", "");
    if (version.kind != Json::Kind::number || version.text != fmt_int(model_file_version))
        r.fail("version", (version.kind == Json::Kind::number ? version.text : std::string("(not a number)")) +
                              " is not supported: this program reads version " + fmt_int(model_file_version));

    Model model;
    const Json& data = r.field(root, "data", "");
    ModelData& d = model.data;
    d.data_file = r.text(r.field(data, "file", "data"), "data.file");
    d.column_count = r.count(r.field(data, "columns", "data"), "data.columns", 3);
    d.total_obs = r.count(r.field(data, "observations", "data"), "data.observations", 1);
    d.subject_count = r.count(r.field(data, "subjects", "data"), "data.subjects", 1);
    d.predictor_count = r.count(r.field(data, "predictors", "data"), "data.predictors", 1);
    if (d.column_count != d.predictor_count + 2) r.fail("data.columns", "is not data.predictors + 2");
    d.time_min = r.real(r.field(data, "time_min", "data"), "data.time_min");
    d.time_max = r.real(r.field(data, "time_max", "data"), "data.time_max");
    if (const Json* back = r.optional_field(data, "returning_identifiers")) {
        const std::string p = "data.returning_identifiers";
        const long long big = std::numeric_limits<long long>::max();
        d.returning.count = r.count(r.field(*back, "count", p), F::join(p, "count"), 1);
        d.returning.first_id =
            r.integer(r.field(*back, "first_identifier", p), F::join(p, "first_identifier"), -big - 1, big);
        const auto block = [&](const char* name, long long& begin, long long& end) {
            const std::string bp = F::join(p, name);
            const std::vector<Json>& rows = r.array(r.field(*back, name, p), bp);
            if (rows.size() != 2) r.fail(bp, "does not hold two rows");
            begin = r.integer(rows[0], F::item(bp, 0), 1, big);
            end = r.integer(rows[1], F::item(bp, 1), 1, big);
        };
        block("first_block_rows", d.returning.first_block_begin, d.returning.first_block_end);
        block("second_block_rows", d.returning.second_block_begin, d.returning.second_block_end);
    }

    const Json& settings = r.field(root, "settings", "");
    FitOptions& o = model.options;
    o.max_terms = r.count(r.field(settings, "max_terms", "settings"), "settings.max_terms", 1);
    o.max_interactions = r.count(r.field(settings, "max_interactions", "settings"), "settings.max_interactions", 0);
    const Json& cov = r.field(settings, "covariance_terms", "settings");
    o.covariance.use_const1 = r.truth(r.field(cov, "const1", "settings.covariance_terms"), "settings.covariance_terms.const1");
    o.covariance.use_const2 = r.truth(r.field(cov, "const2", "settings.covariance_terms"), "settings.covariance_terms.const2");
    o.covariance.use_const3 = r.truth(r.field(cov, "const3", "settings.covariance_terms"), "settings.covariance_terms.const3");
    const std::vector<Json>& forced = r.array(r.field(settings, "forced_predictors", "settings"), "settings.forced_predictors");
    for (std::size_t k = 0; k < forced.size(); ++k)
        o.forced_predictors.push_back(static_cast<int>(
            r.integer(forced[k], F::item("settings.forced_predictors", k), 1, d.predictor_count)));
    const Json& c = r.field(settings, "constants", "settings");
    const std::string cp = "settings.constants";
    o.constants.linear_gain_share = r.real(r.field(c, "linear_gain_share", cp), F::join(cp, "linear_gain_share"));
    o.constants.collinearity_share = r.real(r.field(c, "collinearity_share", cp), F::join(cp, "collinearity_share"));
    o.constants.hinge_gain_share = r.real(r.field(c, "hinge_gain_share", cp), F::join(cp, "hinge_gain_share"));
    o.constants.gcv_cost_per_term = r.real(r.field(c, "gcv_cost_per_term", cp), F::join(cp, "gcv_cost_per_term"));
    o.constants.outer_iterations = r.count(r.field(c, "outer_iterations", cp), F::join(cp, "outer_iterations"), 1);
    if (const Json* bins = r.optional_field(settings, "knot_bins"))
        o.knot_bins = static_cast<int>(r.integer(*bins, "settings.knot_bins", 2, max_knot_bins));
    o.worker_threads = 1;

    const std::vector<Json>& iterations = r.array(r.field(root, "iterations", ""), "iterations");
    if (iterations.empty()) r.fail("iterations", "holds no iteration");
    for (std::size_t k = 0; k < iterations.size(); ++k)
        model.iterations.push_back(read_iteration(r, iterations[k], F::item("iterations", k), d.predictor_count));
    return model;
}

}  // namespace

std::string forward_stop_text(ForwardStop stop) {
    return stop == ForwardStop::max_terms_reached ? "maximum terms reached" : "the best candidate gained too little";
}

std::string model_file_text(const Model& model) {
    std::string out;
    put_value(out, model_value(model), 0);
    out += '\n';
    return out;
}

Model model_from_text(const std::string& text, const std::string& file_name) {
    Parser parser(text, file_name);
    const Json root = parser.parse_document();
    const FieldReader reader(file_name);
    return read_model(reader, root);
}

void write_model_file(const std::string& file_name, const Model& model) {
    const std::string text = model_file_text(model);
    std::ofstream file(file_name, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot write model file " + file_name);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file) raise_stderr("cannot write model file " + file_name);
}

Model read_model_file(const std::string& file_name) {
    std::error_code ec;
    if (std::filesystem::is_directory(file_name, ec)) raise_stderr("cannot open model file " + file_name + " (a directory)");
    std::ifstream file(file_name, std::ios::in | std::ios::binary);
    if (!file.is_open()) raise_stderr("cannot open model file " + file_name);
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) raise_stderr("cannot read model file " + file_name);
    return model_from_text(content.str(), file_name);
}
