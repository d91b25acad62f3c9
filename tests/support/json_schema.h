// A validator for the subset of JSON Schema (draft 2020-12) that the model file's schema uses:
// type, const, enum, anyOf, $ref to "#/$defs/NAME", properties, required, additionalProperties
// (false), items, minItems, maxItems, minimum, maximum, and the annotations $schema, title,
// description. Any other keyword is reported as an error of the schema, so that the schema cannot
// come to rely on a keyword this validator ignores.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace test_support {

// errors() starts an empty list and hands the root schema to check(), which calls itself for
// nested schemas and values. Each violation is appended through fail(), and checking goes on after
// it, so one run reports them all.
class SchemaValidator {
public:
    using Json = nlohmann::ordered_json;

    // Only a reference is kept, so the schema has to outlive the validator.
    explicit SchemaValidator(const Json& root) : root_(root) {}

    // Every violation, each "path: what" (an empty list: value is valid).
    std::vector<std::string> errors(const Json& value) {
        errors_.clear();
        check(root_, value, "$");
        return errors_;
    }

private:
    // $ref names are looked up here, in the whole schema, however deep the schema that contains
    // the reference lies.
    const Json& root_;
    std::vector<std::string> errors_;

    void fail(const std::string& path, const std::string& what) { errors_.push_back(path + ": " + what); }

    // A number counts as an integer by its value, not its spelling: 3.0 passes and 3.5 does not.
    // The finiteness test is needed because the floor of infinity equals infinity.
    static bool is_integer(const Json& v) {
        if (v.is_number_integer() || v.is_number_unsigned()) return true;
        return v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>();
    }

    static bool has_type(const Json& v, const std::string& type) {
        if (type == "object") return v.is_object();
        if (type == "array") return v.is_array();
        if (type == "string") return v.is_string();
        if (type == "boolean") return v.is_boolean();
        if (type == "null") return v.is_null();
        if (type == "number") return v.is_number();
        if (type == "integer") return is_integer(v);
        // An unknown type name matches no value, so it comes out as a violation at the value's
        // path.
        return false;
    }

    // A number compared with a bound without losing the bits of either (large whole numbers).
    static int compare(const Json& a, const Json& b) {
        // Whole numbers are compared as integers because a double is exact only up to 2^53:
        // 9007199254740993 would turn into 9007199254740992 and seem equal to that bound.
        if ((a.is_number_integer() || a.is_number_unsigned()) && (b.is_number_integer() || b.is_number_unsigned())) {
            // is_number_integer() holds for unsigned numbers too: above 2^63 - 1 they are not negative.
            const bool a_negative = !a.is_number_unsigned() && a.get<long long>() < 0;
            const bool b_negative = !b.is_number_unsigned() && b.get<long long>() < 0;
            // Different signs settle the order before any conversion; a negative number read as
            // unsigned would become a huge one.
            if (a_negative != b_negative) return a_negative ? -1 : 1;
            if (a_negative) {
                const long long x = a.get<long long>(), y = b.get<long long>();
                return x < y ? -1 : x > y ? 1 : 0;
            }
            // Neither number is negative here, so the unsigned type holds both, including those
            // above 2^63 - 1.
            const unsigned long long x = a.get<unsigned long long>(), y = b.get<unsigned long long>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        const double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : x > y ? 1 : 0;
    }

    // "#/$defs/term" looks up "term". The name must be known to exist before the const operator[]
    // may be used on it. On failure the violation is already recorded, and the null pointer tells
    // the caller to skip the check.
    const Json* resolve(const std::string& ref, const std::string& path) {
        const std::string prefix = "#/$defs/";
        if (ref.rfind(prefix, 0) != 0 || !root_.contains("$defs") || !root_["$defs"].contains(ref.substr(prefix.size()))) {
            fail(path, "schema: unresolved $ref " + ref);
            return nullptr;
        }
        return &root_["$defs"][ref.substr(prefix.size())];
    }

    // Tries a schema without leaving a trace. The violations found so far are set aside, so an
    // empty list afterwards speaks for this schema alone, and then they are put back. For 5
    // against anyOf null or number, the complaint of the null option is dropped.
    bool valid(const Json& schema, const Json& value, const std::string& path) {
        std::vector<std::string> kept;
        kept.swap(errors_);
        check(schema, value, path);
        const bool ok = errors_.empty();
        errors_.swap(kept);
        return ok;
    }

    void check(const Json& schema, const Json& value, const std::string& path) {
        if (!schema.is_object()) {
            fail(path, "schema: not an object");
            return;
        }
        // Each keyword is tested on its own, whatever the others found. One that does not fit the
        // kind of value is passed over: minimum says nothing about a string, and refusing the
        // string is left to type.
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const std::string& key = it.key();
            const Json& s = it.value();
            // These put no condition on the value; the entries of $defs take effect only where a
            // $ref names them.
            if (key == "$schema" || key == "title" || key == "description" || key == "$defs") {
            } else if (key == "$ref") {
                if (const Json* target = resolve(s.get<std::string>(), path)) check(*target, value, path);
            } else if (key == "type") {
                if (!has_type(value, s.get<std::string>())) fail(path, "is not of type " + s.get<std::string>());
            } else if (key == "const") {
                if (!(value == s)) fail(path, "is not " + s.dump());
            } else if (key == "enum") {
                bool found = false;
                for (const Json& option : s) found = found || value == option;
                if (!found) fail(path, "is none of " + s.dump());
            } else if (key == "anyOf") {
                bool any = false;
                // Once an option has matched, the remaining ones are not tried.
                for (const Json& option : s) any = any || valid(option, value, path);
                if (!any) fail(path, "matches none of anyOf");
            } else if (key == "minimum") {
                if (value.is_number() && compare(value, s) < 0) fail(path, "is below " + s.dump());
            } else if (key == "maximum") {
                if (value.is_number() && compare(value, s) > 0) fail(path, "is above " + s.dump());
            } else if (key == "required") {
                if (value.is_object())
                    for (const Json& name : s)
                        if (!value.contains(name.get<std::string>())) fail(path, "lacks " + name.get<std::string>());
            } else if (key == "properties") {
                // Only fields that are present are checked here; a missing one is a matter for
                // required.
                if (value.is_object())
                    for (auto p = s.begin(); p != s.end(); ++p)
                        if (value.contains(p.key())) check(p.value(), value[p.key()], path + "." + p.key());
            } else if (key == "additionalProperties") {
                // true allows further fields, so there is nothing to test, while a schema in this
                // place is reported as unsupported.
                if (!s.is_boolean() || s.get<bool>()) {
                    if (!s.is_boolean()) fail(path, "schema: additionalProperties other than false or true");
                } else if (value.is_object()) {
                    const Json empty = Json::object();
                    // The known names come from properties in the same schema object, wherever it
                    // stands among the keywords. Without properties, each field of the value is
                    // reported.
                    const Json& known = schema.contains("properties") ? schema["properties"] : empty;
                    for (auto m = value.begin(); m != value.end(); ++m)
                        if (!known.contains(m.key())) fail(path, "has the field " + m.key() + " that the schema does not name");
                }
            } else if (key == "items") {
                // Items are numbered from 1 in the path, so the first item of the root array is
                // "$[1]".
                if (value.is_array())
                    for (std::size_t k = 0; k < value.size(); ++k) check(s, value[k], path + "[" + std::to_string(k + 1) + "]");
            } else if (key == "minItems") {
                if (value.is_array() && value.size() < s.get<std::size_t>()) fail(path, "has fewer than " + s.dump() + " items");
            } else if (key == "maxItems") {
                if (value.is_array() && value.size() > s.get<std::size_t>()) fail(path, "has more than " + s.dump() + " items");
            } else {
                fail(path, "schema: keyword " + key + " is not supported by this validator");
            }
        }
    }
};

}  // namespace test_support
