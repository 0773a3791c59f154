// A route tree whose leaf list is torn into a circle, as a reader whose hold was evicted may find
// it while the writer relinks leaves: one leaf's link to the next leaf is pointed back at an
// earlier leaf.  The link is put right again when the tear ends, so the tree can be freed.
#pragma once

#include <gtest/gtest.h>
#include <morva/layout.h>

#include <cstring>
#include <vector>

#include "platform/tree/patricia.h"

namespace morva::test {

class TornLeafList {
 public:
  // Points the link from leaf `from` (in key order) to its successor back at leaf `to`.
  TornLeafList(morva_link root, size_t from, size_t to) {
    std::vector<pt_leaf*> leaves;
    pt_walk(root, collect, &leaves);
    if (from + 1 >= leaves.size() || to >= from) {
      ADD_FAILURE() << "the tree has too few leaves to tear";
      return;
    }
    // The successor link is one of the words before the route link the library reads.
    const morva_link successor = morva_ptr_link(leaves[from + 1]);
    auto* words = reinterpret_cast<unsigned char*>(leaves[from]);
    for (size_t offset = 0; offset < MORVA_LEAF_ROUTE_OFFSET; offset += sizeof(morva_link)) {
      morva_link word;
      std::memcpy(&word, words + offset, sizeof word);
      if (word != successor) continue;
      link_ = words + offset;
      saved_ = word;
      const morva_link back = morva_ptr_link(leaves[to]);
      std::memcpy(link_, &back, sizeof back);
      return;
    }
    ADD_FAILURE() << "no link to the next leaf found in the leaf";
  }
  ~TornLeafList() {
    if (link_ != nullptr) std::memcpy(link_, &saved_, sizeof saved_);
  }
  TornLeafList(const TornLeafList&) = delete;
  TornLeafList& operator=(const TornLeafList&) = delete;

  bool torn() const { return link_ != nullptr; }

 private:
  static int collect(pt_leaf* leaf, void* out) {
    static_cast<std::vector<pt_leaf*>*>(out)->push_back(leaf);
    return 0;
  }
  unsigned char* link_ = nullptr;
  morva_link saved_ = 0;
};

}  // namespace morva::test
