// fuzz_round_trip: the delta engine on fuzzer-chosen (old, new) pairs, once
// with exactly the memory its exact method needs and once with a byte less,
// which sends it to the bounded-memory matcher.  Each delta must rebuild new
// exactly, hold no empty op and no two inserts in a row, and cost no more
// than one insert of the whole new file; the exact one, minimal by
// construction, can cost no more than the bounded one.
#include <algorithm>
#include <string>
#include <variant>

#include "fuzz/fuzz_targets.h"
#include "maker/archive_writer.h"
#include "maker/delta.h"

namespace {

using vorn::fuzz::check;
using vorn::maker::Bytes;
using vorn::maker::Delta;
using vorn::maker::PatchOp;

void check_sound(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
                 const Delta& delta, std::string_view method)
{
    const std::string where = " (" + std::string(method) + ")";
    check(vorn::maker::rebuild(old_data, delta.ops) == Bytes(new_data.begin(), new_data.end()),
          "the ops do not rebuild the new file" + where);
    bool after_insert = false;
    for (const PatchOp& op : delta.ops) {
        const auto* copy = std::get_if<PatchOp::Copy>(&op.step);
        const bool insert = copy == nullptr;
        check((insert ? std::get<Bytes>(op.step).size() : copy->length) != 0,
              "an empty op" + where);
        check(!(insert && after_insert), "two inserts in a row" + where);
        after_insert = insert;
    }
    // The body's header and end, then one insert of everything.
    const std::uint64_t single_insert = 12 + 6 + 6 + new_data.size();
    check(vorn::maker::patch_body_size(delta.ops) <= single_insert,
          "a body of " + std::to_string(vorn::maker::patch_body_size(delta.ops)) +
              " bytes, more than one insert's " + std::to_string(single_insert) + where);
}

}  // namespace

int fuzz_round_trip_one(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    const std::size_t old_size = std::min<std::size_t>(data[0] | data[1] << 8, rest.size());
    const auto old_data = rest.first(old_size);
    const auto new_data = rest.subspan(old_size);

    const std::size_t exact_memory = vorn::maker::exact_delta_memory(old_size, new_data.size());
    const Delta exact = vorn::maker::make_delta(old_data, new_data, exact_memory);
    check(!exact.bounded(), "the exact method's own memory figure was not enough for it");
    check_sound(old_data, new_data, exact, "exact");

    const Delta bounded = vorn::maker::make_delta(old_data, new_data, exact_memory - 1);
    check(bounded.bounded(), "a byte less than the exact method's memory did not bound it");
    check_sound(old_data, new_data, bounded, "bounded");

    check(vorn::maker::patch_body_size(exact.ops) <= vorn::maker::patch_body_size(bounded.ops),
          "the exact body (" + std::to_string(vorn::maker::patch_body_size(exact.ops)) +
              " bytes) is larger than the bounded one (" +
              std::to_string(vorn::maker::patch_body_size(bounded.ops)) + ")");
    return 0;
}
