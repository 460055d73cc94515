/*
 * Combines a later summary row with a stored one, in place, so that repeated upserts from several
 * writers keep a single consistent summary. When neither row has a direction, each member the
 * later row holds replaces the stored one, or the whole row is replaced when absent members clear.
 * Otherwise last and user_val follow the absent-member rule, min and max only widen, and best
 * moves only on a strict improvement.
 */
#include "core/domain/summary_merge.hpp"

#include <cmath>

namespace vondrik {

namespace {

// Storage keeps a NaN as no value, so both count alike here.
bool has_number(const std::optional<double>& v) { return v && !std::isnan(*v); }

// An absent value leaves the stored member as it is.
template <typename T>
void take_present(std::optional<T>& into, const std::optional<T>& value) {
    if (value) into = value;
}

}  // namespace

void merge_summary(SummaryRow& stored, const SummaryRow& later, AbsentMember absent) {
    const bool clears = absent == AbsentMember::Clears;
    if (!stored.direction && !later.direction) {
        if (clears) {
            stored = later;
            return;
        }
        take_present(stored.last, later.last);
        take_present(stored.user_val, later.user_val);
        take_present(stored.best, later.best);
        take_present(stored.best_step, later.best_step);
        take_present(stored.min_val, later.min_val);
        take_present(stored.max_val, later.max_val);
        return;
    }
    if (clears) {
        stored.last = later.last;
        stored.user_val = later.user_val;
    } else {
        take_present(stored.last, later.last);
        take_present(stored.user_val, later.user_val);
    }
    // This branch is reached only when at least one side has a direction, so after this line
    // stored.direction is always set, which the dereference below relies on.
    if (!stored.direction) stored.direction = later.direction;
    if (has_number(later.min_val) && (!has_number(stored.min_val) || *later.min_val < *stored.min_val))
        stored.min_val = later.min_val;
    if (has_number(later.max_val) && (!has_number(stored.max_val) || *later.max_val > *stored.max_val))
        stored.max_val = later.max_val;
    const bool maximize = *stored.direction == kSummaryMaximize;
    const bool better = has_number(stored.best) && has_number(later.best) &&
                        (maximize ? *later.best > *stored.best : *later.best < *stored.best);
    // A stored row without best_step takes the later best whatever it holds. Example under "min":
    // stored best 0.5 at step 3, later best 0.5 at step 7, so 0.5 < 0.5 is false and step 3 stays.
    // A NaN stored best makes better false, so it stays too.
    if (!stored.best_step || better) {
        stored.best = later.best;
        stored.best_step = later.best_step;
    }
}

}  // namespace vondrik
