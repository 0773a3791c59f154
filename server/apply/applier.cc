// The applier's frame: one write-lock hold per message, the bookkeeping that closes every message,
// decoding of whole requests, tables created on first use, refusals.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apply/apply.h"
#include "core/logging.h"
#include "daemon/field_at.h"
#include "daemon/server_log.h"

namespace morva::apply {

// Whole seconds and the truncated nanosecond part are summed, so 12 s and 345,678,901 ns give
// 12,345. CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two
// readings stay usable as intervals.
uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

Applier::Applier(store::Store& store, ApplyConfig config, Notifier* notifier, Clock clock)
    : store_(store), config_(std::move(config)), notifier_(notifier), clock_(std::move(clock)) {
  // Zero means "not configured" and takes the default. The store's limit is one byte, so a larger
  // setting is capped first: 300 is passed as 255, where a bare cast would give 44.
  if (config_.ecmp_max == 0) config_.ecmp_max = kDefaultEcmpMax;
  // Every re-order the store makes, also those inside its own removals, keeps to the maximum.
  store_.set_max_best_paths(static_cast<uint8_t>(config_.ecmp_max > 255 ? 255 : config_.ecmp_max));
}

// guard_ is built before the body runs, so the depth and watching_ are touched only once the guard
// is held. Scopes may nest: only the outermost one works out watching_, which then holds for the
// whole message.
Applier::MessageScope::MessageScope(Applier& applier) : applier_(applier), guard_(applier.store_) {
  if (applier_.scope_depth_++ == 0) {
    // Route changes are remembered for notifications only while someone subscribes.
    applier_.watching_ = false;
    for (const auto& [client, state] : applier_.notify_) {
      if (!state.subscriptions.empty()) applier_.watching_ = true;
    }
  }
}

// Closing a message, still under the lock: resolutions follow the changed routes, new blocks get
// their redistribution bits, and the notifications of the changes are built.  They leave once the
// lock is released (the flush runs after this destructor's guard member is gone, in the caller).
Applier::MessageScope::~MessageScope() {
  // An inner scope only lowers the depth, so the changes of one message are resolved and reported
  // together when the outermost scope ends.
  if (--applier_.scope_depth_ == 0) {
    // Re-resolving comes before the nibs_changed_ test, so blocks it changes are still refreshed
    // here, and notifications are built last, from the settled state.
    applier_.reresolve_touched_tables();
    if (applier_.nibs_changed_) applier_.refresh_redistribution();
    applier_.collect_route_notifications();
  }
}

namespace {

// The load and the store are separate steps, not one atomic increment, so only one thread at a
// time may write a given word. The atomic store is for readers elsewhere, who never see a
// half-written value.
void add_to(uint64_t* word, uint64_t n) {
  __atomic_store_n(word, *word + n, __ATOMIC_RELAXED);
}

}  // namespace

// The applier's statistics and the running batch are counted for every refusal. The client's own
// counters and the server-wide one are reached only when the client is known.
void Applier::count_refused(const morva_pib* client, uint8_t code) {
  ++stats_.records_refused;
  // An out-of-range code is folded into the bad-record reason before it indexes the per-reason
  // arrays below.
  if (code >= MORVA_REFUSED_REASONS) code = MORVA_REFUSED_BAD_RECORD;
  ++batch_.total;
  ++batch_.by[code];
  if (client == nullptr) return;
  // The server owns the PIB; the const is the caller's promise not to change the client itself.
  auto& counters = const_cast<morva_pib*>(client)->counters;
  add_to(&counters.refused_by[code], 1);
  __atomic_store_n(&counters.last_refused, code, __ATOMIC_RELAXED);
  add_to(&counters.refused, 1);
  if (morva_server_counters* server = store_.server_counters()) add_to(&server->records_refused, 1);
}

// A negative change works through unsigned wraparound: 5 plus uint32_t(-1) is 4. A count of zero
// is left alone, as it would otherwise wrap to 4294967295. Only zero is tested, so a decrease must
// not exceed the current count; client must not be null.
void Applier::count_tracked(const morva_pib* client, int change) {
  uint32_t* n = &const_cast<morva_pib*>(client)->counters.rnh_entries;
  if (change < 0 && *n == 0) return;
  __atomic_store_n(n, *n + uint32_t(change), __ATOMIC_RELAXED);
}

// count_refused adds to batch_ even outside a batch, so the tally has to be cleared here or
// earlier refusals would show up in this batch's summary.
void Applier::begin_batch() {
  batch_ = {};
}

// Lost records are never only in the per-record lines, which the rate limiter may drop: every
// batch that lost some says so once, with the count per reason.
void Applier::end_batch(const morva_pib* client, const char* what, uint32_t count) {
  if (batch_.total == 0) return;
  char head[160];
  std::snprintf(head, sizeof head, "Refused %u of %u %s from client \"%.32s\"", batch_.total,
                count, what, client ? client->name : "?");
  std::string why;
  // Reasons with no refusals are skipped and the rest joined by commas, so two of one reason and
  // one of another read as "2 first, 1 second". The numbers add up to batch_.total.
  for (uint8_t i = 0; i < MORVA_REFUSED_REASONS; ++i) {
    if (batch_.by[i] == 0) continue;
    if (!why.empty()) why += ", ";
    why += std::to_string(batch_.by[i]) + " " + morva_refused_reason_name(i);
  }
  morva_log_msg(&msg_error_MORVA_MORE_INFO_ERROR, head, why.c_str());
  batch_ = {};
}

void Applier::refuse(const morva_pib* client, uint8_t code, const char* what,
                     const char* reason) {
  // Counting comes before logging and does not depend on it, so the counters and the batch summary
  // stay complete when the log line is dropped.
  count_refused(client, code);
  char head[160];
  std::snprintf(head, sizeof head, "Refused %s from client \"%.32s\"", what,
                client ? client->name : "?");
  morvad_log(MORE_INFO_ERROR, head, reason);
}

// Tables that already exist are kept as they are, so a repeated call adds only what is absent. A
// failed table is logged and the loop goes on; the result is false if any of them failed.
bool Applier::install_tables() {
  MessageScope scope(*this);
  bool ok = true;
  for (const TableConfig& t : config_.tables) {
    morva_tib* tib = store_.find_table(t.table_id);
    if (tib == nullptr) {
      tib = store_.add_table(t.table_id, t.vrf_name.c_str(), t.table_name.c_str());
    }
    if (tib == nullptr) {
      morvad_log(TABLE_CREATE_ERROR, t.table_name.c_str(), "out of memory");
      ok = false;
    }
  }
  return ok;
}

// Null means that the table is absent and was not to be created, or that creating it failed. Id 0
// is never created, whatever the caller asks for.
morva_tib* Applier::table_for(uint32_t table_id, bool create) {
  if (morva_tib* tib = store_.find_table(table_id)) return tib;
  if (!create || table_id == 0) return nullptr;
  // A table first named by a route gets a name that says which it is, in the default context.
  char name[MORVA_NAME_LEN];
  // The id is padded to eight hex digits, so id 0x1e becomes "table-0x0000001e": always 16
  // characters and a terminator.
  std::snprintf(name, sizeof name, "table-0x%08x", table_id);
  morva_tib* tib = store_.add_table(table_id, store::kDefaultVrfName, name);
  if (tib == nullptr) morvad_log(TABLE_CREATE_ERROR, name, "out of memory");
  return tib;
}

namespace {

// Records lie back to back, so index 3 of the 136-byte route additions starts at byte 408. The
// index is not checked here; callers must bound it by the bytes they hold.
template <class T>
T read_record(const void* records, uint32_t index) {
  return server::field_at<T>(records, size_t{index} * sizeof(T));
}

// Records a batch may hold: the count the header gives, cut to what the message carries.
uint32_t records_present(const morva_pib* client, const char* what, uint32_t count, size_t bytes,
                         size_t record_size) {
  // Integer division drops a partial record at the end: 300 bytes hold two 136-byte records, with
  // 28 bytes left over.
  const size_t fit = bytes / record_size;
  // A mismatch in either direction is logged but does not reject the batch. With a count of 3 and
  // 300 bytes, two records are applied; with a count of 1 and 272 bytes, only the first is.
  if (count > fit || bytes % record_size != 0 || fit > count) {
    char head[160];
    std::snprintf(head, sizeof head, "Batch of %s from client \"%.32s\"", what,
                  client ? client->name : "?");
    char why[96];
    std::snprintf(why, sizeof why, "count %u does not fit %zu bytes of records", count, bytes);
    morvad_log(MORE_INFO_ERROR, head, why);
  }
  return static_cast<uint32_t>(count < fit ? count : fit);
}

}  // namespace

// The count is trusted to match the buffer, as apply_message has already cut it to size. The inner
// block ends the scope, and with it the lock hold, before flush_outgoing sends what the scope's
// destructor built.
void Applier::add_routes(morva_pib* client, const void* records, uint32_t count) {
  {
    MessageScope scope(*this);
    begin_batch();
    for (uint32_t i = 0; i < count; ++i) {
      add_route_record(client, read_record<morva_route_add_rec>(records, i), i);
    }
    // The summary is written inside the scope because batch_ is shared by all requests of this
    // applier and must be finished before another one starts its own.
    end_batch(client, "route additions", count);
  }
  flush_outgoing();
}

void Applier::delete_routes(morva_pib* client, const void* records, uint32_t count) {
  {
    MessageScope scope(*this);
    begin_batch();
    for (uint32_t i = 0; i < count; ++i) {
      delete_route_record(client, read_record<morva_route_del_rec>(records, i), i);
    }
    end_batch(client, "route deletions", count);
  }
  flush_outgoing();
}

// Unlike the other batch calls, this one gets the byte length and cuts the count itself. With a
// count of 3 and 70 bytes, two 32-byte records are applied, and the summary then speaks of "of 2",
// not of 3.
void Applier::modify_routes(morva_pib* client, const void* records, uint32_t count,
                            uint32_t length) {
  const uint32_t n =
      records_present(client, "route modifications", count, length, sizeof(morva_route_mod_rec));
  {
    MessageScope scope(*this);
    begin_batch();
    for (uint32_t i = 0; i < n; ++i) {
      modify_route_record(client, read_record<morva_route_mod_rec>(records, i));
    }
    end_batch(client, "route modifications", n);
  }
  flush_outgoing();
}

void Applier::add_rnhs(morva_pib* client, const void* records, uint32_t count) {
  {
    MessageScope scope(*this);
    begin_batch();
    for (uint32_t i = 0; i < count; ++i) {
      add_rnh_record(client, read_record<morva_rnh_rec>(records, i), i);
    }
    end_batch(client, "RNH additions", count);
  }
  flush_outgoing();
}

void Applier::delete_rnhs(morva_pib* client, const void* records, uint32_t count) {
  {
    MessageScope scope(*this);
    begin_batch();
    for (uint32_t i = 0; i < count; ++i) {
      delete_rnh_record(client, read_record<morva_rnh_rec>(records, i), i);
    }
    end_batch(client, "RNH deletions", count);
  }
  flush_outgoing();
}

// True means the request was recognised and long enough to be handed on, not that its records were
// accepted; refused records show only in the counters and the log. False means a null or short
// message or an unknown minor, and nothing has been applied. Structures are copied out with
// memcpy, so the buffer needs no particular alignment.
bool Applier::apply_message(morva_pib* sender, const void* message, size_t length) {
  if (message == nullptr || length < sizeof(morva_msg_hdr)) return false;
  morva_msg_hdr hdr;
  std::memcpy(&hdr, message, sizeof hdr);
  const auto* bytes = static_cast<const uint8_t*>(message);

  // Shared path of the four batch kinds whose handlers do not check the count. The records are
  // what follows the batch header, and the handler gets the count already cut to those bytes.
  auto batch = [&](const char* what, size_t record_size, auto apply) {
    if (length < MORVA_BATCH_HDR_SIZE) return false;
    morva_batch_hdr b;
    std::memcpy(&b, message, sizeof b);
    const uint32_t n =
        records_present(sender, what, b.count, length - MORVA_BATCH_HDR_SIZE, record_size);
    apply(bytes + MORVA_BATCH_HDR_SIZE, n, b);
    return true;
  };
  switch (hdr.minor) {
    case MORVA_REQ_ADD_ROUTES:
      return batch(
          "route additions", sizeof(morva_route_add_rec),
          [&](const void* r, uint32_t n, const morva_batch_hdr&) { add_routes(sender, r, n); });
    case MORVA_REQ_DELETE_ROUTES:
      return batch(
          "route deletions", sizeof(morva_route_del_rec),
          [&](const void* r, uint32_t n, const morva_batch_hdr&) { delete_routes(sender, r, n); });
    case MORVA_REQ_ADD_RNHS:
      return batch(
          "RNH additions", sizeof(morva_rnh_rec),
          [&](const void* r, uint32_t n, const morva_batch_hdr&) { add_rnhs(sender, r, n); });
    case MORVA_REQ_DELETE_RNHS:
      return batch(
          "RNH deletions", sizeof(morva_rnh_rec),
          [&](const void* r, uint32_t n, const morva_batch_hdr&) { delete_rnhs(sender, r, n); });
    // This case bypasses the batch helper because modify_routes does the same check; going through
    // both would log one mismatch twice.
    case MORVA_REQ_MODIFY_ROUTES: {
      if (length < MORVA_BATCH_HDR_SIZE) return false;
      morva_batch_hdr b;
      std::memcpy(&b, message, sizeof b);
      modify_routes(sender, bytes + MORVA_BATCH_HDR_SIZE, b.count,
                    static_cast<uint32_t>(length - MORVA_BATCH_HDR_SIZE));
      return true;
    }
    case MORVA_REQ_DELETE_ALL_ROUTES:
      delete_all_routes(sender);
      return true;
    case MORVA_REQ_DELETE_ALL_RNHS:
      delete_all_rnhs(sender);
      return true;
    case MORVA_REQ_NOTIFY:
    case MORVA_REQ_DENOTIFY: {
      if (length < sizeof(morva_notify_req)) return false;
      morva_notify_req r;
      std::memcpy(&r, message, sizeof r);
      // The name comes from the sender and may fill the field without a terminator, so the last
      // byte of the local copy is forced to zero before it is used as a string.
      r.name[MORVA_NAME_LEN - 1] = '\0';
      if (hdr.minor == MORVA_REQ_NOTIFY) {
        notify_request(sender, r.key, r.name, r.kinds, r.param);
      } else {
        denotify_request(sender, r.key, r.name);
      }
      return true;
    }
    case MORVA_REQ_NOTIFY_ACK:
    case MORVA_REQ_NOTIFY_ACK_OTHER: {
      if (length < sizeof(morva_batch_hdr)) return false;
      morva_batch_hdr b;
      std::memcpy(&b, message, sizeof b);
      acknowledge(sender, b, hdr.minor == MORVA_REQ_NOTIFY_ACK);
      return true;
    }
    case MORVA_REQ_CONVERGENCE_NFY:
    case MORVA_REQ_CONVERGED:
    case MORVA_REQ_CONVERGED_ALL: {
      // All three kinds must carry the full structure, even the converge-everywhere request, which
      // uses none of its fields.
      if (length < sizeof(morva_convergence_req)) return false;
      morva_convergence_req r;
      std::memcpy(&r, message, sizeof r);
      r.name[MORVA_NAME_LEN - 1] = '\0';
      if (hdr.minor == MORVA_REQ_CONVERGENCE_NFY) {
        request_convergence_notify(sender, r.table_id, r.name);
      } else if (hdr.minor == MORVA_REQ_CONVERGED) {
        set_converged(sender, r.table_id);
      } else {
        set_converged_all(sender);
      }
      return true;
    }
    case MORVA_REQ_STALE_TIME: {
      if (length < sizeof(morva_stale_time_req)) return false;
      morva_stale_time_req r;
      std::memcpy(&r, message, sizeof r);
      set_stale_time(sender, r.stale_time);
      return true;
    }
    case MORVA_REQ_AGED_RT_INTERVAL: {
      if (length < sizeof(morva_aged_rt_interval_req)) return false;
      morva_aged_rt_interval_req r;
      std::memcpy(&r, message, sizeof r);
      // No sender is passed, so unlike the stale time above, the interval is not tied to the
      // client that sent it.
      set_aged_route_interval(r.interval);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace morva::apply
