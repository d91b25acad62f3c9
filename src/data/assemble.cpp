#include "data/assemble.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "data/reader.h"
#include "support/errors.h"
#include "support/format.h"
#include "support/workers.h"

namespace {

// Subjects per claim when the rows are rearranged on several workers.
constexpr int assembly_subjects_per_claim = 8192;

// The identifiers that come back after another one, and the first such identifier's first two
// blocks (blocks are the subjects in row order; begin[k] is block k's first row, from 1).
ReturningIdentifiers find_returning_identifiers(const std::vector<long long>& ids, const std::vector<long long>& begin,
                                                long long rows) {
    ReturningIdentifiers found;
    // Identifiers in ascending (or descending) order, the usual file, are all different.
    const auto ascending = [&] {
        for (std::size_t k = 1; k < ids.size(); ++k)
            if (!(ids[k - 1] < ids[k])) return false;
        return true;
    };
    const auto descending = [&] {
        for (std::size_t k = 1; k < ids.size(); ++k)
            if (!(ids[k - 1] > ids[k])) return false;
        return true;
    };
    if (ascending() || descending()) return found;
    std::unordered_map<long long, std::size_t> first_block;  // identifier -> its first block
    std::unordered_map<long long, bool> counted;
    std::size_t first_return = ids.size();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto [place, inserted] = first_block.emplace(ids[k], k);
        if (inserted) continue;
        if (!counted[ids[k]]) {
            counted[ids[k]] = true;
            ++found.count;
        }
        if (first_return == ids.size()) first_return = k;
    }
    if (found.count == 0) return found;
    const long long id = ids[first_return];
    const std::size_t first = first_block[id];
    const auto block_end = [&](std::size_t k) { return k + 1 < begin.size() ? begin[k + 1] - 1 : rows; };
    found.first_id = id;
    found.first_block_begin = begin[first];
    found.first_block_end = block_end(first);
    found.second_block_begin = begin[first_return];
    found.second_block_end = block_end(first_return);
    return found;
}

// Values in double precision (given in memory, not read from a file) are taken only where the
// single precision of the data file could hold them: finite, and at most its largest value in
// magnitude (a response may be NaN, missing: the rows to forecast). Beyond, the fit's sums of squares and products overflow, and its failures would
// speak of matrices, not of the data.
template <class Value>
void check_magnitudes(const std::vector<long long>& row_ids, const Value* values, ValueLayout layout, int p) {
    if constexpr (sizeof(Value) > sizeof(float)) {
        constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
        for (std::size_t row = 0; row < row_ids.size(); ++row)
            for (int k = 1; k <= p + 1; ++k) {
                const double x = values[row * layout.row_stride + static_cast<std::size_t>(k - 1) * layout.variable_stride];
                // A response not a number is a missing one, the rows a forecast is asked for.
                if (std::fabs(x) <= largest || (k == p + 1 && std::isnan(x))) continue;
                const std::string variable =
                    k == p + 1 ? "the response" : k == p ? "the time" : "predictor " + fmt_int(k);
                raise_error("row " + fmt_int(static_cast<long long>(row) + 1) + " of the data: " + variable + " is " +
                            fmt_g(x) + (std::isfinite(x) ? ", too large for the fit" : ", not a finite number") +
                            " (the values must be finite and at most " + fmt_g(largest) +
                            " in magnitude: rescale the variable)");
            }
    }
}

template <class Value>
DataSet assemble(const std::vector<long long>& row_ids, const Value* values, ValueLayout layout, int p, int workers) {
    if (row_ids.empty()) raise_error("the data hold no rows");
    if (p < 1) raise_error("the data need at least one predictor (the time), not " + fmt_int(p));
    const auto value = [&](std::size_t row, int k) {
        return static_cast<double>(values[row * layout.row_stride + static_cast<std::size_t>(k - 1) * layout.variable_stride]);
    };
    check_magnitudes(row_ids, values, layout, p);
    const int N = static_cast<int>(row_ids.size());
    if (N < shared_assembly_min_rows) workers = 1;

    DataSet data;
    data.predictor_count = p;
    data.total_obs = N;
    // The columns' zero-filled block, the largest allocation, is made by one worker while
    // another forms the subjects and their tables.
    run_tasks(workers, 2, [&](int task) {
        if (task == 0) {
            data.columns = OneBasedMatrix(p + 1, N);
            return;
        }
        // Subjects: blocks of consecutive rows with one identifier, counted first so that their
        // lists are made at their size.
        std::size_t blocks = 1;
        for (std::size_t r = 1; r < row_ids.size(); ++r)
            if (row_ids[r] != row_ids[r - 1]) ++blocks;
        std::vector<int> counts;
        std::vector<long long> ids;
        std::vector<long long> block_begin;
        counts.reserve(blocks);
        ids.reserve(blocks);
        block_begin.reserve(blocks);
        for (std::size_t r = 0; r < row_ids.size(); ++r) {
            if (r == 0 || row_ids[r] != row_ids[r - 1]) {
                counts.push_back(1);
                ids.push_back(row_ids[r]);
                block_begin.push_back(static_cast<long long>(r) + 1);
            } else {
                ++counts.back();
            }
        }

        const int nsubj = static_cast<int>(counts.size());
        data.subjects.subject_count = nsubj;
        data.subjects.obs_count = OneBasedIntVector(nsubj);
        data.max_obs = 0;
        for (int i = 1; i <= nsubj; ++i) {
            data.subjects.obs_count[i] = counts[static_cast<std::size_t>(i) - 1];
            if (data.subjects.obs_count[i] > data.max_obs) data.max_obs = data.subjects.obs_count[i];
        }
        data.every_subject_single = data.max_obs == 1 ? 1 : 0;
        data.subject_ids.assign(static_cast<std::size_t>(nsubj) + 1, 0);
        for (int i = 1; i <= nsubj; ++i) data.subject_ids[static_cast<std::size_t>(i)] = ids[static_cast<std::size_t>(i) - 1];
        data.returning = find_returning_identifiers(ids, block_begin, N);
        data.subjects.row_map = SubjectIntVectors(nsubj, data.subjects.obs_count);
        data.row_table.assign(static_cast<std::size_t>(N) + 1, RowPosition{});
    });

    // Each subject's block s_i + 1 .. s_i + n_i, rearranged into ascending time: position j
    // takes the row perm[j] of the block, all variables together. Subjects in blocks of
    // consecutive subjects per claim; each subject is rearranged alone.
    const int nsubj = data.subjects.subject_count;
    const int subjects_per_claim = workers <= 1 ? nsubj : assembly_subjects_per_claim;
    parallel_for(workers, IndexRange{1, nsubj + 1}, subjects_per_claim, [&](int first_subject, int end, int) {
        OneBasedVector times(data.max_obs);
        OneBasedIntVector perm(data.max_obs);
        const int last_subject = end - 1;
        int offset = data.subjects.row_map.first_row(first_subject) - 1;  // s_i
        for (int i = first_subject; i <= last_subject; ++i) {
            const int n = data.subjects.obs_count[i];
            for (int j = 1; j <= n; ++j) {
                times[j] = value(static_cast<std::size_t>(offset) + j - 1, p);
                perm[j] = j;
            }
            if (n > 1) sort_by_time(n, times, perm);
            for (int j = 1; j <= n; ++j) {
                const int row = offset + j;
                const std::size_t source = static_cast<std::size_t>(offset) + perm[j] - 1;
                for (int k = 1; k <= p + 1; ++k) data.columns[k][row] = value(source, k);
                data.row_table[static_cast<std::size_t>(row)] = RowPosition{i, j};
                data.subjects.row_map[i][j] = row;
            }
            offset += n;
        }
    });
    return data;
}

}  // namespace

DataSet assemble_dataset(const std::vector<long long>& row_ids, const float* values, ValueLayout layout,
                         int predictor_count, int workers) {
    return assemble(row_ids, values, layout, predictor_count, workers);
}

DataSet assemble_dataset(const std::vector<long long>& row_ids, const double* values, ValueLayout layout,
                         int predictor_count, int workers) {
    return assemble(row_ids, values, layout, predictor_count, workers);
}
