// The server's configuration file, named by --config: tables, redistribution rules, the ECMP
// maximum.  One statement per line, words separated by blanks, '#' starts a comment:
//
//   ecmp-max 16
//   recursion-depth 8
//   table 0x80000002 vrf red name base
//   redistribute default allow|deny
//   redistribute from <owner> to <taker> allow|deny
//   client-byte from <owner> to <taker> <0..255>
//   multicast-client <name>
//
// Owners and takers are client names; "*" stands for every client.  The last matching rule wins;
// without a rule the default applies, and the default default is allow: every client may take
// every other client's paths.  A multicast client's paths feed the routes' multicast lists; only
// this file makes a client one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morva::apply {

inline constexpr uint32_t kDefaultEcmpMax = 64;
// Recursive routes one next hop may be resolved through before it counts as unresolvable.
inline constexpr uint32_t kDefaultRecursionDepth = 8;
inline constexpr uint32_t kMaxRecursionDepth = 64;

struct TableConfig {
  uint32_t table_id;
  std::string vrf_name;
  std::string table_name;
};

struct RedistRule {
  std::string owner;  // "*": any
  std::string taker;  // "*": any
  bool allow;
};

struct ClientByteRule {
  std::string owner;
  std::string taker;
  uint8_t value;
};

struct ApplyConfig {
  uint32_t ecmp_max = kDefaultEcmpMax;
  uint32_t recursion_depth = kDefaultRecursionDepth;
  std::vector<TableConfig> tables;
  bool redist_default_allow = true;
  std::vector<RedistRule> redist_rules;
  std::vector<ClientByteRule> client_bytes;
  std::vector<std::string> multicast_clients;

  // Whether `taker` may take `owner`'s paths, and the byte `owner`'s blocks carry for `taker`.
  bool may_redistribute(const std::string& owner, const std::string& taker) const;
  uint8_t client_byte(const std::string& owner, const std::string& taker) const;
  bool is_multicast(const std::string& client) const;
};

// Parses configuration text.  False with *error naming the line and the fault; *config is then
// unchanged.
bool parse_config(const std::string& text, ApplyConfig* config, std::string* error);
// Reads and parses a file.  False with *error on a read or parse failure.
bool load_config(const std::string& path, ApplyConfig* config, std::string* error);

}  // namespace morva::apply
