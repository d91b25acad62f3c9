/*
 * Joins what one part has read with what the parts must know in common. Both readers load the
 * part's own subjects and hand them to combine_parts, which turns local counts and ranges into
 * totals, offsets and extremes. Its collective calls need every part to arrive in the same order
 * with the same lengths, so no branch on local data may skip one. Errors travel as text and are
 * rebuilt by agree_on_error, so the parts throw together.
 */
#include "mpi/part_data.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/reader.h"
#include "support/errors.h"
#include "support/format.h"

void agree_on_error(Collective& parts, const OrvenError* error) {
    std::string mine;
    // A line "bad" on the error stream travels as "ebad" plus a newline; with no error the text
    // stays empty, which the loop below takes as success.
    if (error != nullptr)
        for (const ErrorLine& line : error->lines()) mine += (line.stream == Stream::err ? "e" : "o") + line.text + '\n';
    if (parts.part_count() == 1) {
        if (error != nullptr) throw *error;
        return;
    }
    for (const std::string& text : parts.gather_all(mine)) {
        if (text.empty()) continue;
        std::vector<ErrorLine> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            // For "ebad" and its newline, at is 0 and end is 4, so substr(1, 3) gives "bad",
            // without mark or newline.
            lines.push_back(ErrorLine{text[at] == 'e' ? Stream::err : Stream::out, text.substr(at + 1, end - at - 1)});
            at = end + 1;
        }
        throw OrvenError(lines);
    }
}

void combine_parts(PartData& part, Collective& parts) {
    const int R = parts.part_count();
    const int r = parts.part_index();
    const DataSet& data = part.data;
    // Every part's counts on every part: each part fills its own entry, the others add 0.
    std::vector<long long> counts(static_cast<std::size_t>(2 * R) + 1, 0);
    // With R = 3, part 1 fills slots 1 and 4; slot 6 counts the parts holding a subject with
    // several observations, and a part without subjects adds 0 there.
    counts[static_cast<std::size_t>(r)] = data.subjects.subject_count;
    counts[static_cast<std::size_t>(R + r)] = data.total_obs;
    counts[static_cast<std::size_t>(2 * R)] = data.every_subject_single || data.subjects.subject_count == 0 ? 0 : 1;
    parts.sum(counts.data(), counts.size());
    part.subject_counts.assign(static_cast<std::size_t>(R), 0);
    part.row_counts.assign(static_cast<std::size_t>(R), 0);
    part.subjects_before = 0;
    part.rows_before = 0;
    part.subject_count = 0;
    part.total_obs = 0;
    // Subject counts 3, 2, 4 give part 2 subjects_before = 5 and give every part subject_count =
    // 9.
    for (int p = 0; p < R; ++p) {
        part.subject_counts[static_cast<std::size_t>(p)] = static_cast<int>(counts[static_cast<std::size_t>(p)]);
        part.row_counts[static_cast<std::size_t>(p)] = counts[static_cast<std::size_t>(R + p)];
        if (p < r) {
            part.subjects_before += part.subject_counts[static_cast<std::size_t>(p)];
            part.rows_before += part.row_counts[static_cast<std::size_t>(p)];
        }
        part.subject_count += part.subject_counts[static_cast<std::size_t>(p)];
        part.total_obs += part.row_counts[static_cast<std::size_t>(p)];
    }
    part.every_subject_single = counts[static_cast<std::size_t>(2 * R)] == 0;

    // The infinities are neutral, so a part without rows leaves the other parts' time range
    // unchanged.
    double low[1] = {std::numeric_limits<double>::infinity()};
    double high[2] = {-std::numeric_limits<double>::infinity(), static_cast<double>(data.max_obs)};
    const double* time = data.total_obs > 0 ? data.time_column() : nullptr;
    for (int g = 1; g <= data.total_obs; ++g) {
        low[0] = std::min(low[0], time[g]);
        high[0] = std::max(high[0], time[g]);
    }
    parts.min(low, 1);
    parts.max(high, 2);
    part.time_min = low[0];
    part.time_max = high[0];
    part.max_obs = static_cast<int>(high[1]);

    // The record of identifiers that come back is the whole data's on every part (the reader's).
    part.returning = data.returning;
    long long first_line[1] = {r == 0 ? data.first_line_values : 0};
    parts.broadcast(first_line, sizeof first_line, 0);
    part.first_line_values = first_line[0];
}

PartData read_part_of_file(const std::string& file_name, int column_count, Collective& parts, int workers) {
    PartData part;
    part.data = read_data_file_part(file_name, column_count, parts, workers);
    combine_parts(part, parts);
    return part;
}

PartData read_part_of_shards(const std::vector<std::string>& file_names, int column_count, Collective& parts, int workers) {
    PartData part;
    part.data = read_data_shards(file_names, column_count, parts, workers);
    combine_parts(part, parts);
    return part;
}
