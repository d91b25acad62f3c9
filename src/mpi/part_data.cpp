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

namespace {

// Subjects first..last of each data set, one after another, as one data set (no re-sorting).
DataSet join_subjects(const std::vector<const DataSet*>& sets, const std::vector<std::pair<int, int>>& ranges,
                      int predictor_count) {
    DataSet out;
    out.predictor_count = predictor_count;
    long long rows = 0;
    int subjects = 0;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const auto [first, last] = ranges[k];
        for (int i = first; i <= last; ++i) rows += sets[k]->subjects.obs_count[i];
        subjects += std::max(0, last - first + 1);
    }
    if (rows > std::numeric_limits<int>::max()) raise_error("a part of the data holds more than 2147483647 observations");
    const int N = static_cast<int>(rows);
    out.total_obs = N;
    out.columns = OneBasedMatrix(predictor_count + 1, N);
    out.subjects.subject_count = subjects;
    out.subjects.obs_count = OneBasedIntVector(subjects);
    out.subject_ids.assign(static_cast<std::size_t>(subjects) + 1, 0);
    out.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    out.every_subject_single = 1;
    int s = 0;
    for (std::size_t k = 0; k < sets.size(); ++k)
        for (int i = ranges[k].first; i <= ranges[k].second; ++i) {
            ++s;
            const int n = sets[k]->subjects.obs_count[i];
            out.subjects.obs_count[s] = n;
            out.subject_ids[static_cast<std::size_t>(s)] = sets[k]->subject_ids[static_cast<std::size_t>(i)];
            out.max_obs = std::max(out.max_obs, n);
            if (n != 1) out.every_subject_single = 0;
        }
    out.subjects.row_map = SubjectIntVectors(subjects, out.subjects.obs_count);
    int g = 0;
    s = 0;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const DataSet& from = *sets[k];
        for (int i = ranges[k].first; i <= ranges[k].second; ++i) {
            ++s;
            for (int j = 1; j <= from.subjects.obs_count[i]; ++j) {
                ++g;
                const int row = from.subjects.row_map[i][j];
                for (int v = 1; v <= predictor_count + 1; ++v) out.columns[v][g] = from.columns[v][row];
                out.subjects.row_map[s][j] = g;
                out.row_table[static_cast<std::size_t>(g)] = RowPosition{s, j};
            }
        }
    }
    return out;
}

// The subjects of part r of R when S subjects are shared by count (the stand-in's cut).
std::pair<int, int> subject_share(int S, int r, int R) {
    const long long first = static_cast<long long>(S) * r / R + 1;
    const long long last = static_cast<long long>(S) * (r + 1) / R;
    return {static_cast<int>(first), static_cast<int>(last)};
}

}  // namespace

void agree_on_error(Collective& parts, const OrvenError* error) {
    std::string mine;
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
            lines.push_back(ErrorLine{text[at] == 'e' ? Stream::err : Stream::out, text.substr(at + 1, end - at - 1)});
            at = end + 1;
        }
        throw OrvenError(lines);
    }
}

DataSet subjects_of(const DataSet& data, int first, int last) {
    return join_subjects({&data}, {{first, last}}, data.predictor_count);
}

void combine_parts(PartData& part, Collective& parts) {
    const int R = parts.part_count();
    const int r = parts.part_index();
    const DataSet& data = part.data;
    // Every part's counts on every part: each part fills its own entry, the others add 0.
    std::vector<long long> counts(static_cast<std::size_t>(2 * R) + 3, 0);
    counts[static_cast<std::size_t>(r)] = data.subjects.subject_count;
    counts[static_cast<std::size_t>(R + r)] = data.total_obs;
    counts[static_cast<std::size_t>(2 * R)] = data.every_subject_single || data.subjects.subject_count == 0 ? 0 : 1;
    counts[static_cast<std::size_t>(2 * R) + 1] = data.returning.count;
    parts.sum(counts.data(), counts.size());
    part.subject_counts.assign(static_cast<std::size_t>(R), 0);
    part.row_counts.assign(static_cast<std::size_t>(R), 0);
    part.subjects_before = 0;
    part.rows_before = 0;
    part.subject_count = 0;
    part.total_obs = 0;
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

    // The record of returning identifiers: the count over the parts, the first one from the lowest
    // part that has one; and the first line's values from part 0.
    std::string mine;
    if (data.returning.count > 0) {
        const ReturningIdentifiers& w = data.returning;
        for (const long long v : {w.first_id, w.first_block_begin, w.first_block_end, w.second_block_begin, w.second_block_end})
            mine += fmt_int(v) + " ";
    }
    const std::vector<std::string> records = parts.gather_all(mine);
    part.returning = ReturningIdentifiers{};
    part.returning.count = static_cast<int>(counts[static_cast<std::size_t>(2 * R) + 1]);
    for (const std::string& record : records) {
        if (record.empty()) continue;
        std::vector<long long> v;
        std::size_t at = 0;
        while (at < record.size()) {
            const std::size_t blank = record.find(' ', at);
            v.push_back(std::stoll(record.substr(at, blank - at)));
            at = blank + 1;
        }
        part.returning.first_id = v[0];
        part.returning.first_block_begin = v[1];
        part.returning.first_block_end = v[2];
        part.returning.second_block_begin = v[3];
        part.returning.second_block_end = v[4];
        break;
    }
    long long first_line[1] = {r == 0 ? data.first_line_values : 0};
    parts.broadcast(first_line, sizeof first_line, 0);
    part.first_line_values = first_line[0];
}

// STAND-IN until the data layer's part reader is on main (read_data_file_part): every part reads
// the whole file and keeps its share of the subjects by count (the part reader cuts the file's
// bytes at subject boundaries instead and reads only its own).
PartData read_part_of_file(const std::string& file_name, int column_count, Collective& parts, int workers) {
    PartData part;
    std::optional<OrvenError> error;
    try {
        const DataSet whole = read_data_file(file_name, column_count, workers);
        const auto [first, last] = subject_share(whole.subjects.subject_count, parts.part_index(), parts.part_count());
        part.data = subjects_of(whole, first, last);
        if (parts.part_index() == 0) {
            part.data.first_line_values = whole.first_line_values;
            part.data.returning = whole.returning;
        }
    } catch (const OrvenError& failure) {
        error = failure;
    }
    agree_on_error(parts, error ? &*error : nullptr);
    combine_parts(part, parts);
    return part;
}

// STAND-IN until the data layer's shard reader is on main: every part reads every shard file
// (the shard reader reads only the part's own files); the parts keep their files' subjects.
PartData read_part_of_shards(const std::vector<std::string>& file_names, int column_count, Collective& parts, int workers) {
    PartData part;
    std::optional<OrvenError> error;
    try {
        const int F = static_cast<int>(file_names.size());
        std::vector<DataSet> shards;
        shards.reserve(file_names.size());
        for (const std::string& name : file_names) shards.push_back(read_data_file(name, column_count, workers));
        for (int k = 0; k + 1 < F; ++k) {
            const DataSet& a = shards[static_cast<std::size_t>(k)];
            const DataSet& b = shards[static_cast<std::size_t>(k) + 1];
            const long long last_id = a.subject_ids[static_cast<std::size_t>(a.subjects.subject_count)];
            if (last_id == b.subject_ids[1])
                raise_error("subject " + fmt_int(last_id) + " is split between data files " +
                            file_names[static_cast<std::size_t>(k)] + " and " + file_names[static_cast<std::size_t>(k) + 1] +
                            ": the rows of one subject must all be in one file");
        }
        std::vector<const DataSet*> mine;
        std::vector<std::pair<int, int>> my_ranges;
        const int R = parts.part_count(), r = parts.part_index();
        for (int k = 0; k < F; ++k) {
            const DataSet* shard = &shards[static_cast<std::size_t>(k)];
            if (static_cast<long long>(k) * R / F == r) {
                mine.push_back(shard);
                my_ranges.push_back({1, shard->subjects.subject_count});
            }
        }
        const int p = shards.front().predictor_count;
        part.data = join_subjects(mine, my_ranges, p);
        if (r == 0) part.data.first_line_values = shards.front().first_line_values;
        for (const DataSet* shard : mine)
            if (shard->returning.count > 0 && part.data.returning.count == 0) part.data.returning = shard->returning;
    } catch (const OrvenError& failure) {
        error = failure;
    }
    agree_on_error(parts, error ? &*error : nullptr);
    combine_parts(part, parts);
    return part;
}
