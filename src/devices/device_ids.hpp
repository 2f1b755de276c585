#pragma once
// Device ids that tell apart two equal devices on one host. An id is
// "{host}:{vid}:{pid}", which two boards of one kind share; without more, the
// second could never be addressed and an action on one would mark both.

#include "devices/records.hpp"

#include <string_view>
#include <vector>

namespace tavrix::devices {

// Within each group of `devices` that share an id, the first by bus id keeps
// it and each other one gets "{id}@{bus_id}", or "@{serial}" without a bus id,
// or "@{n}" (its place in the group, from 2) with neither. Every id is unique
// afterwards; devices alone of their kind keep theirs. Order is unchanged.
void distinguish_ids(std::vector<Device>& devices);

// Bus-port paths in the order of their numbers ("1-2" before "1-10"); true
// when `a` comes first.
bool bus_id_before(std::string_view a, std::string_view b);

}  // namespace tavrix::devices
