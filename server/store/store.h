// The RIB store: the writer side of the shared RIB, used by the server and by test fixtures.
//
// A Store creates one VDC's segments (main, notify, PIB) and its lock segment, and builds every
// record the library reads: tables in the TIB tree, clients in the PIB list with their per-table
// blocks, routes in each table's route tree, their paths, contributions, next-hop records and
// attributes.
//
// Two levels of building:
//  - the low level places records and sets fields exactly as told, so a fixture can build states
//    the policy never would (a best_count beyond the list, a path no contribution holds);
//  - the policy level (add_path / remove_path) adds or removes one client's path, keeps the
//    contribution and its client_next chain, and re-orders the route's list so the best paths lead
//    (lowest distance, then lowest metric; all paths equal to the best are best).
//
// Every change runs under the RIB's write lock.  Public calls take it themselves through a
// WriteGuard (re-entrant within the store), so a caller that wants several changes to appear to
// readers at once holds one guard around them.  Pointers into the segments stay valid until the
// record is removed; readers in other processes see them only while they hold the read lock.
//
// The store is not thread-safe: one thread of one process writes.  That thread must not hold the
// read lock: the platform refuses it the write lock (EDEADLK), and then every change under that
// guard is refused too (null or false), so nothing is ever written unguarded.
//
// How the server applies a client's message (one write-lock hold for all of it):
//   Store::WriteGuard guard(store);
//   add:     add_route(tib, prefix) then add_path(rte, pib, spec); a recursive spec names
//            rnh_entry_for(table, addr), which the path holds until it is removed;
//   delete:  client_paths(rte, pib) to find the path, then remove_path(rte, nh), or
//            remove_client_paths(rte, pib) for all of them; pass drop_empty_route = false to keep
//            a route with no paths (an aged route: set rte->flags yourself);
//   modify:  change distance or metric of the client's paths in place, then reorder_paths() for
//            the list they are on;
//   next hops: hold_rnh_entry / release_rnh_entry for tracked ones, resolve / clear_resolution
//            as covering routes change (rnh_entries() lists them all), prune_rnh_entries() to
//            free the unused;
//   ECMP:    set_max_best_paths() caps every best count ordered from then on;
//   a client's routes in a table: client_routes(find_nib(pib, table_id)), without a walk of the
//            table (collect first, then change: removing paths may remove routes).
// A failed add_path leaves the route's lists and contributions as they were (the client's block
// for the table may stay, empty); a route that add_route made for it stays, with no paths, until
// the caller removes it again with remove_route.
#pragma once

#include <morva/layout.h>
#include <morva/morva.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/segment_alloc.h"

typedef struct pt_leaf pt_leaf;

namespace morva::store {

// The default table of the default routing context.  IPv6 table ids carry the top bit, which is
// how a path's nh_table_id tells an IPv6 next hop from an IPv4 one.
inline constexpr uint32_t kDefaultTableId = 0x80000001u;
inline constexpr char kDefaultVrfName[] = "default";
inline constexpr char kDefaultTableName[] = "base";
inline constexpr uint32_t kTibStateUp = 1;
inline constexpr int32_t kNhTableIpv6 = -1;

struct StoreConfig {
  uint32_t main_initial_size = 1u << 20;  // bytes mapped at creation; grows on demand
  uint32_t pib_size = 1u << 20;
  uint32_t notify_size = 64u << 10;
  // A lock this process already holds a handle on (its lock segment outlives the store); null
  // makes the store create the lock segment and remove it again in destroy().
  morva_lock_handle lock = nullptr;
  // Most paths counted best on one list; equal-best paths beyond it stay on the list after them.
  uint8_t max_best_paths = 255;
};

// A 16-byte IPv6 prefix and its length.
struct Prefix {
  uint8_t addr[MORVA_IPV6_LEN] = {};
  uint8_t len = 0;
};

// Parses "2001:db8::/32" (or a bare address, length 128).  False on bad text.
bool parse_prefix(const char* text, Prefix* out);
// Parses an IPv6 address into 16 bytes.  False on bad text.
bool parse_address(const char* text, uint8_t out[MORVA_IPV6_LEN]);

// What a new path carries.  A direct path has no rnh_entry; a recursive one names its shared
// next-hop entry and the next hop as the client gave it.
struct PathSpec {
  uint8_t gateway[MORVA_IPV6_LEN] = {};
  uint32_t iod = 0;
  uint8_t distance = 1;
  uint32_t metric = 0;
  uint16_t flags = 0;
  uint32_t route_type = 0;
  int32_t nh_table_id = kNhTableIpv6;
  uint32_t tag = 0;
  uint32_t link_bw = 0;
  uint32_t nh_attr = 0;
  uint32_t rpf_attr = 0;
  uint32_t netflow_type = 0;  // 1: the two flow-export words are valid
  uint32_t netflow_word1 = 0;
  uint32_t netflow_word2 = 0;
  morva_rnh_entry* rnh_entry = nullptr;   // non-null: a recursive path
  uint8_t rnh_addr[MORVA_IPV6_LEN] = {};  // the recursive next hop as given (rnh record)
  uint8_t rnh_prefix_len = 128;
  uint8_t recursive_byte = 0;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Segments -------------------------------------------------------------------------------

  // Creates the current VDC's segments and lock segment (platform settings name the VDC and the
  // runtime directory) and lays down empty root blocks.  False with errno set on failure, after
  // removing whatever it had created.
  bool create(const StoreConfig& config = {});
  // Removes the segments and the lock segment.  Does nothing when nothing was created.
  void destroy();
  bool created() const { return main_ != nullptr; }

  morva_shm_root* main_root() const;
  morva_pib_root* pib_root() const;
  morva_shm_handle main_handle() const { return main_; }
  morva_shm_handle pib_handle() const { return pib_; }
  morva_lock_handle lock() const { return lock_; }

  // The write lock, held for the guard's life; nested guards of this store share one hold.
  class WriteGuard {
   public:
    explicit WriteGuard(Store& store);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    // False when the lock was refused (errno says why); a caller writing fields itself checks it.
    bool held() const { return store_.write_held_; }

   private:
    Store& store_;
  };
  bool write_locked() const { return write_depth_ > 0 && write_held_; }

  // Records of the main segment: zeroed, 8-aligned; null when the segment cannot grow further.
  void* alloc_main(uint32_t bytes);
  void free_main(void* block, uint32_t bytes);
  const SegmentAllocator::Stats& main_stats() const { return main_alloc_.stats(); }
  const SegmentAllocator::Stats& pib_stats() const { return pib_alloc_.stats(); }

  // Load-share hash parameters in the main root block.
  void set_loadshare(uint8_t mode, uint32_t param);

  // --- Counters -------------------------------------------------------------------------------

  // The server's counters record in the PIB segment, made and linked from the PIB root on first
  // call; null before create() or when the segment is full.  Write-lock holds are counted into it
  // from then on.
  morva_server_counters* server_counters();
  // The segments' mapped, window and in-use sizes into the counters record, when there is one.
  void publish_segment_counters();

  // --- Tables ---------------------------------------------------------------------------------

  // A new table with an empty route tree, in the TIB tree; null when the id exists or on failure.
  morva_tib* add_table(uint32_t table_id, const char* vrf_name, const char* table_name,
                       uint32_t state = kTibStateUp);
  morva_tib* find_table(uint32_t table_id) const;
  // Removes the table, its routes (with their paths and contributions) and every client's block
  // for it.
  bool remove_table(uint32_t table_id);
  // Frees the table's route tree and sets route_tree to 0 (routes in it are removed first).
  bool drop_route_tree(morva_tib* tib);

  // --- Clients --------------------------------------------------------------------------------

  // A new PIB at the head of the PIB list.  client_index 0 picks the lowest free index 1..32.
  // Null when the name is taken or too long, the index asked for is taken or beyond 32, no index
  // is free, or the segment is full.
  morva_pib* add_client(const char* name, uint32_t client_type, uint32_t flags,
                        uint8_t client_index = 0, uint64_t sender_epid = 0);
  morva_pib* find_client(const char* name) const;
  // Removes the client's paths from every route, its blocks and the PIB itself.
  bool remove_client(morva_pib* pib);

  // The client's block in a table, created when missing (flags copied from the PIB's multicast
  // bit when created).  Null when the table does not exist.
  morva_nib* nib_for(morva_pib* pib, uint32_t table_id);
  morva_nib* find_nib(const morva_pib* pib, uint32_t table_id) const;
  // The routes on which the block has a contribution, newest contribution first.
  std::vector<morva_rte*> client_routes(const morva_nib* nib) const;
  // Removes the client's contributions in that table and the block.
  bool remove_nib(morva_pib* pib, uint32_t table_id);

  // --- Routes ---------------------------------------------------------------------------------

  // The route of exactly that prefix, created (with no paths) when missing.
  morva_rte* add_route(morva_tib* tib, const Prefix& prefix);
  morva_rte* add_route(uint32_t table_id, const char* prefix_text);
  morva_rte* find_route(const morva_tib* tib, const Prefix& prefix) const;
  // Removes the route with every path, contribution and the tree's leaf.
  bool remove_route(morva_tib* tib, const Prefix& prefix);
  // A leaf for the prefix whose route link is 0 (readers must pass over it).
  pt_leaf* add_empty_leaf(morva_tib* tib, const Prefix& prefix);
  // The table and prefix a route was added under; false for an unknown route.
  bool route_home(const morva_rte* rte, morva_tib** tib, Prefix* prefix) const;

  // --- Paths, policy level --------------------------------------------------------------------

  // Adds one path of `pib` to the route: on mpaths when the client is a multicast one, else on
  // paths; into the client's contribution (created on the list its block's flags choose) at the
  // end of its chain; then re-orders the list and sets its best count.  Null on failure.
  morva_nh* add_path(morva_rte* rte, morva_pib* pib, const PathSpec& spec);
  // Removes a path added by either level: off its list and its contribution's chain (the
  // contribution goes when it has no path left), then re-orders.  With `drop_empty_route`, a
  // route left with no path and no contribution is removed from its table.
  bool remove_path(morva_rte* rte, morva_nh* nh, bool drop_empty_route = true);
  // Removes every path of the client on the route, and its contribution; false when it has none.
  bool remove_client_paths(morva_rte* rte, morva_pib* pib, bool drop_empty_route = true);
  // Re-orders one list of the route (stable within equal distance and metric) and recounts.
  // A caller that changes the distance or metric of listed paths in place calls this after.
  void reorder_paths(morva_rte* rte, bool multicast);
  // The client's paths on the route, in the order of its contribution's chain; empty when it has
  // none there.
  std::vector<morva_nh*> client_paths(const morva_rte* rte, const morva_pib* pib) const;
  // Caps the best count of lists ordered from now on (at least 1).
  void set_max_best_paths(uint8_t max) { max_best_ = max == 0 ? 1 : max; }
  uint8_t max_best_paths() const { return max_best_; }

  // --- Paths, low level -----------------------------------------------------------------------

  // A path record with its nh_info (and rnh record for a recursive spec), owned by `nib`, on no
  // list yet.
  morva_nh* new_path(morva_nib* nib, const PathSpec& spec);
  // Appends to the end of paths (or mpaths) without re-ordering or recounting.
  void append_to_list(morva_rte* rte, morva_nh* nh, bool multicast);
  // The contribution of `nib` on the route, created at the end of the chosen list when missing.
  morva_rte_nib* contribution_for(morva_rte* rte, morva_nib* nib, bool multicast);
  morva_rte_nib* find_contribution(const morva_rte* rte, const morva_nib* nib) const;
  // Appends the path to the contribution's nh_list chain (client_next).
  void chain_to_contribution(morva_rte_nib* contribution, morva_nh* nh);
  void set_best_counts(morva_rte* rte, uint8_t best_count, uint8_t mbest_count);

  // --- Next hops ------------------------------------------------------------------------------

  // The shared entry of a recursive next hop in a table, created unresolved when missing.  A
  // tracked prefix (length below 128) has an entry apart from the address's own.
  morva_rnh_entry* rnh_entry_for(uint32_t table_id, const uint8_t addr[MORVA_IPV6_LEN],
                                 uint8_t prefix_len = 128);
  uint8_t rnh_entry_prefix_len(const morva_rnh_entry* entry) const;
  // Sets (or replaces) the entry's resolution; clear_resolution leaves it unresolved.
  morva_resolution* resolve(morva_rnh_entry* entry, const uint8_t fwd_addr[MORVA_IPV6_LEN],
                            uint32_t iod);
  void clear_resolution(morva_rnh_entry* entry);
  // Removes an entry that no path uses any more; false while paths still refer to it.
  bool remove_rnh_entry(morva_rnh_entry* entry);
  // Paths that name the entry plus holds taken with hold_rnh_entry.
  uint32_t rnh_entry_users(const morva_rnh_entry* entry) const;
  // A use of the entry other than a path's (a next hop a client tracks); paths take and give back
  // their own.  release_rnh_entry returns the users left; an entry stays until removed.
  void hold_rnh_entry(morva_rnh_entry* entry);
  uint32_t release_rnh_entry(morva_rnh_entry* entry);
  // Every entry, ordered by table id, then address.
  std::vector<morva_rnh_entry*> rnh_entries() const;
  // Removes every entry without users, with its resolution; the count removed.
  size_t prune_rnh_entries();

  // --- Attributes -----------------------------------------------------------------------------

  // A TLV record (type, length, value) in the main segment.
  morva_tlv* new_tlv(uint8_t type, const void* value, uint8_t length);
  void free_tlv(morva_tlv* tlv);
  // Sets the contribution's extended-community and rdinfo TLVs (either may be null), its
  // attrs record and its attr_flags; both null removes them.
  bool set_route_attrs(morva_rte_nib* contribution, morva_tlv* extcom, morva_tlv* rdinfo);
  // Sets the path's attribute TLV and ext_flags bit (null removes it).
  void set_path_ext_attr(morva_nh* nh, morva_tlv* tlv);
  // Gives the path an NHLFE record carrying `bytes` (at most 32) 8 bytes into it; null removes.
  bool set_path_nhlfe(morva_nh* nh, const void* bytes, uint32_t length);

 private:
  friend class WriteGuard;
  bool create_segments(const StoreConfig& config);
  bool grow_main(uintptr_t needed_end, uintptr_t* new_end);
  static bool grow_main_thunk(void* self, uintptr_t needed_end, uintptr_t* new_end);
  void* alloc_pib_segment(uint32_t bytes);
  static uint64_t write_lock_clock();
  void note_write_acquired(uint64_t asked_ns);
  void note_write_released();
  // Tells the allocators whether freed records must wait for evicted readers.
  void hold_freed_blocks();
  // The client's count of routes it has paths on, kept as contributions come and go.
  static void count_client_route(const morva_nib* nib, int change);

  void free_path_records(morva_nh* nh);
  void unlink_from_list(morva_rte* rte, morva_nh* nh);
  morva_rte_nib* holder_of(const morva_rte* rte, const morva_nh* nh, bool* on_mclients) const;
  void remove_contribution(morva_rte* rte, morva_rte_nib* contribution);
  void free_contribution(morva_rte_nib* contribution);
  void free_route_records(morva_rte* rte);
  void remove_nib_contributions(morva_nib* nib);
  bool remove_owned_paths(morva_rte* rte, morva_nib* nib, bool drop_empty_route);
  void remove_route_if_empty(morva_rte* rte);  // no paths and no contributions left
  bool unlink_pib(morva_pib* pib);
  void rnh_entry_acquire(morva_rnh_entry* entry);
  void rnh_entry_release(morva_rnh_entry* entry);

  morva_shm_handle main_ = nullptr;
  morva_shm_handle notify_ = nullptr;
  morva_shm_handle pib_ = nullptr;
  morva_lock_handle lock_ = nullptr;
  bool lock_created_ = false;
  int write_depth_ = 0;
  bool write_held_ = false;
  bool unheld_paths_ = false;  // a path was listed without its owner's contribution
  uint64_t write_acquired_ns_ = 0;
  bool main_growth_refused_ = false;  // the main segment's last growth found no room
  // Longest time freed records wait for evicted readers before they are reused.
  uint32_t freed_hold_ms_ = 0;
  uint8_t max_best_ = 255;
  SegmentAllocator main_alloc_;
  SegmentAllocator pib_alloc_;
  uint32_t vdc_ = 0;
  std::string rundir_;

  // The writer's own index of next-hop entries; readers never see it.
  std::map<std::pair<uint32_t, std::string>, morva_rnh_entry*> rnh_entries_;
};

}  // namespace morva::store
