#include "core/storage/sqlite/metric_query.hpp"

#include <array>

namespace vondrik::sqlite {

namespace {

// The ranking reads only index columns (and the rowid); the other columns are fetched for the
// kept points alone. Points of equal step keep the index's order (insertion order).
std::string build(unsigned filters) {
    std::string where;
    auto add = [&](const char* clause) {
        if (!where.empty()) where += " AND ";
        where += clause;
    };
    if (filters & kFilterRun) add("run_id = ?1");
    if (filters & kFilterKey) add("key = ?2");
    if (filters & kFilterContext) add("context = ?3");
    if (filters & kFilterAfterStep) add("(step > ?4 OR key LIKE 'system/%')");
    if (where.empty()) where.push_back('1');
    return "SELECT m.run_id, m.step, m.wall_time, m.key, m.context, m.value FROM ("
           "SELECT rowid AS rid, ROW_NUMBER() OVER (PARTITION BY key, context ORDER BY step ASC) AS rn, "
           "COUNT(*) OVER (PARTITION BY key, context) AS total FROM metrics WHERE " +
           where +
           ") AS t JOIN metrics AS m ON m.rowid = t.rid "
           "WHERE t.total <= ?5 OR t.rn = t.total OR (t.rn - 1) % ((t.total + ?5 - 1) / ?5) = 0 "
           "ORDER BY m.step ASC";
}

}  // namespace

const std::string& metric_query_sql(unsigned filters) {
    static const std::array<std::string, 16> texts = [] {
        std::array<std::string, 16> out;
        for (unsigned i = 0; i < out.size(); ++i) out[i] = build(i);
        return out;
    }();
    return texts[filters & 15u];
}

}  // namespace vondrik::sqlite
