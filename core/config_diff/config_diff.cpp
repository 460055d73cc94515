/*
 * Compares, copies and diffs JSON values using explicit work stacks instead of recursion.
 * json_values_equal pops node pairs, checks each with shallow_equal and pushes their children;
 * deep_copy_json pushes source/destination pairs whose destinations already sit inside the copy
 * being built; diff_configs walks pairs of objects, writes entries into the changes object each
 * frame points at, then makes a backwards pass that drops nested entries left empty. All three
 * hold raw pointers to nodes on their stacks, so nothing may move those nodes while a pointer to
 * them is still waiting.
 */
#include "core/config_diff/config_diff.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vondrik {
namespace {

using Type = JsonValue::value_t;

// Signed and unsigned integer storage both count as integers, so 5 and 5u are compared by value
// rather than by type tag.
bool is_integer(const JsonValue& v) {
    return v.type() == Type::number_integer || v.type() == Type::number_unsigned;
}

bool integers_equal(const JsonValue& a, const JsonValue& b) {
    const bool a_signed = a.type() == Type::number_integer;
    const bool b_signed = b.type() == Type::number_integer;
    if (a_signed == b_signed) {
        return a_signed ? a.get<std::int64_t>() == b.get<std::int64_t>()
                        : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // With mixed signs, a negative signed value never equals an unsigned one, so -1 against
    // 18446744073709551615 is false, while 5 against 5u converts the non-negative side and is
    // true.
    const std::int64_t s = a_signed ? a.get<std::int64_t>() : b.get<std::int64_t>();
    const std::uint64_t u = a_signed ? b.get<std::uint64_t>() : a.get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

// Equality of the two values themselves; members and elements are left to the caller.
bool shallow_equal(const JsonValue& a, const JsonValue& b) {
    // Integers are tested before the type tag because signed and unsigned carry different tags; an
    // integer against a float, such as 1 against 1.0, is always false.
    if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        // Containers only match on size here; that equal size is what lets the caller walk both in
        // step without running past the end of the second one.
        case Type::object: return a.size() == b.size();
        case Type::array: return a.size() == b.size();
        case Type::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case Type::boolean: return a.get<bool>() == b.get<bool>();
        case Type::number_float: return a.get<double>() == b.get<double>();
        case Type::binary: return a.get_binary() == b.get_binary();
        default: return true;  // null, discarded
    }
}

JsonValue entry(const char* op) {
    JsonValue e = JsonValue::object();
    e["op"] = op;
    return e;
}

}  // namespace

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
    // The stack holds pointers into a and b, which outlive the loop; pairs are popped from the
    // back, so the walk is depth first.
    std::vector<std::pair<const JsonValue*, const JsonValue*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (!shallow_equal(*x, *y)) return false;
        if (x->is_object()) {
            // Both maps iterate in ascending key order, so equal key sets line up.
            for (auto xi = x->begin(), yi = y->begin(); xi != x->end(); ++xi, ++yi) {
                // The sizes already match, so the first differing key proves that the key sets
                // differ.
                if (xi.key() != yi.key()) return false;
                pending.emplace_back(&*xi, &*yi);
            }
        } else if (x->is_array()) {
            // Elements are paired by index, so two arrays holding the same values in a different
            // order are unequal.
            for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        }
    }
    return true;
}

JsonValue deep_copy_json(const JsonValue& value) {
    if (!value.is_structured()) return value;
    JsonValue root = value.is_object() ? JsonValue::object() : JsonValue::array();
    std::vector<std::pair<const JsonValue*, JsonValue*>> pending{{&value, &root}};
    // A container gets an empty shell at dst that is queued for filling later; a scalar is copied
    // in place.
    const auto place = [&](const JsonValue& src, JsonValue& dst) {
        if (src.is_object()) {
            dst = JsonValue::object();
            pending.emplace_back(&src, &dst);
        } else if (src.is_array()) {
            dst = JsonValue::array();
            pending.emplace_back(&src, &dst);
        } else {
            dst = src;
        }
    };
    while (!pending.empty()) {
        const auto [src, dst] = pending.back();
        pending.pop_back();
        if (src->is_object()) {
            // Map nodes never move, so pointers to members stay valid.
            for (auto it = src->begin(); it != src->end(); ++it) place(*it, (*dst)[it.key()]);
        } else {
            // Sized once up front: later pushes would move elements already handed out.
            auto& items = dst->get_ref<JsonValue::array_t&>();
            items.resize(src->size());
            for (std::size_t i = 0; i < src->size(); ++i) place((*src)[i], items[i]);
        }
    }
    return root;
}

JsonValue diff_configs(const JsonValue& a, const JsonValue& b) {
    JsonValue result = JsonValue::object();
    // Unless both sides are objects, the result is either empty or a single "_root" entry with
    // full copies, e.g. [1] against [1,2] gives {"_root":{"op":"modified","old":[1],"new":[1,2]}}.
    if (!a.is_object() || !b.is_object()) {
        if (!json_values_equal(a, b)) {
            JsonValue e = entry("modified");
            e["old"] = deep_copy_json(a);
            e["new"] = deep_copy_json(b);
            result["_root"] = std::move(e);
        }
        return result;
    }

    // One pair of objects still to compare, with out pointing at the object that receives their
    // entries.
    struct Frame {
        const JsonValue* a;
        const JsonValue* b;
        JsonValue* out;
    };
    // Every "modified" entry with changes, in creation order (a parent before its children).
    struct Nested {
        JsonValue* parent;
        std::string key;
        JsonValue* changes;
    };
    std::vector<Frame> pending{{&a, &b, &result}};
    std::vector<Nested> nested;
    while (!pending.empty()) {
        const Frame f = pending.back();
        pending.pop_back();
        JsonValue& out = *f.out;
        for (auto it = f.a->begin(); it != f.a->end(); ++it) {
            if (f.b->contains(it.key())) continue;
            JsonValue e = entry("removed");
            e["old"] = deep_copy_json(*it);
            out[it.key()] = std::move(e);
        }
        for (auto it = f.b->begin(); it != f.b->end(); ++it) {
            const auto old = f.a->find(it.key());
            if (old == f.a->end()) {
                JsonValue e = entry("added");
                e["new"] = deep_copy_json(*it);
                out[it.key()] = std::move(e);
            } else if (old->is_object() && it->is_object()) {
                // Two objects are equal exactly when their diff is empty; empty ones are
                // dropped below once every level is done.
                JsonValue e = entry("modified");
                e["changes"] = JsonValue::object();
                // The changes pointer is taken from the stored entry after it is placed in out,
                // not from the moved-from local e.
                JsonValue& placed = out[it.key()] = std::move(e);
                JsonValue* changes = &placed["changes"];
                nested.push_back({&out, it.key(), changes});
                pending.push_back({&*old, &*it, changes});
            } else if (!json_values_equal(*old, *it)) {
                JsonValue e = entry("modified");
                e["old"] = deep_copy_json(*old);
                e["new"] = deep_copy_json(*it);
                out[it.key()] = std::move(e);
            }
        }
    }
    // Children were created after their parents, so walking backwards settles every level
    // before the one above it looks at its changes.
    for (auto it = nested.rbegin(); it != nested.rend(); ++it) {
        // Example: with a = b = {"x":{"y":{}}}, the entry for y is erased first, which leaves the
        // changes of x empty, so x is then erased too and the result is {}.
        if (it->changes->empty()) it->parent->erase(it->key);
    }
    return result;
}

}  // namespace vondrik
