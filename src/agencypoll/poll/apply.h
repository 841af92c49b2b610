// Applies agency operations to a typed tree named by agency key paths.
//
// A tree is a record of the project's field tables (static Fields()); its
// members are found by their JSON names, exactly. Other nodes: tables from
// text to a node (std::map), lists (std::vector), optional nodes (as the last
// step of a path only), and leaves: bool, text, integers, any other value
// with a JSON form, and dynamic JSON values (record::RawJSON). Keys the tree
// does not model are walked over without error.
//
// The definitions live in apply_impl.h; a tree type's .cpp instantiates them
// with VZ_AGENCY_TREE_DEFINE(T).
#pragma once

#include <string_view>

#include "agencypoll/poll/item.h"
#include "platform/runtime/error.h"

namespace vivodareze::agencypoll::poll {

template <class T>
Result<void> ApplyItem(T& tree, std::string_view key_path, const Item& item);

// Every (key path, item) of the set; the first failure is returned.
template <class T>
Result<void> ApplyItemSet(T& tree, const ItemSet& items);

}  // namespace vivodareze::agencypoll::poll
