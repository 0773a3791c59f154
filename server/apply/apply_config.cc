// Reading the server's configuration file.
#include "apply/apply_config.h"

#include <morva/layout.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace morva::apply {
namespace {

// The star counts only as the whole pattern, so "ab*" matches just a client literally named "ab*".
// Comparison is exact and case-sensitive.
bool matches(const std::string& pattern, const std::string& name) {
  return pattern == "*" || pattern == name;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. The minus sign is
// refused by hand because strtoull accepts it and wraps, turning "-1" into the largest value. *out
// is written only on success.
bool parse_number(const std::string& word, uint64_t max, uint64_t* out) {
  if (word.empty() || word[0] == '-') return false;
  // strtoull sets errno on overflow but never clears it, so a value left by an earlier call would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 0);
  // The end test refuses trailing characters, as in "12x"; the max test is what makes the callers'
  // narrowing casts lossless.
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// Length is counted in bytes and must stay below MORVA_NAME_LEN. "*" passes too, which is how
// wildcard rules get through this check.
bool valid_name(const std::string& name) {
  return !name.empty() && name.size() < MORVA_NAME_LEN;
}

// One statement; false with *why on a fault.
bool parse_statement(const std::vector<std::string>& w, ApplyConfig* c, std::string* why) {
  // The caller skips blank lines, so w[0] exists. Each branch tests w.size() first, and
  // short-circuiting keeps the later indexes in range.
  uint64_t n = 0;
  if (w[0] == "ecmp-max") {
    if (w.size() != 2 || !parse_number(w[1], 255, &n) || n == 0) {
      *why = "ecmp-max takes a number from 1 to 255";
      return false;
    }
    c->ecmp_max = static_cast<uint32_t>(n);
    return true;
  }
  if (w[0] == "recursion-depth") {
    if (w.size() != 2 || !parse_number(w[1], kMaxRecursionDepth, &n) || n == 0) {
      *why = "recursion-depth takes a number from 1 to " + std::to_string(kMaxRecursionDepth);
      return false;
    }
    c->recursion_depth = static_cast<uint32_t>(n);
    return true;
  }
  if (w[0] == "table") {
    if (w.size() != 6 || w[2] != "vrf" || w[4] != "name" || !parse_number(w[1], 0xFFFFFFFFu, &n) ||
        n == 0) {
      *why = "table takes <id> vrf <vrf-name> name <table-name>";
      return false;
    }
    if (!valid_name(w[3]) || !valid_name(w[5])) {
      *why = "table and vrf names are 1 to 32 characters";
      return false;
    }
    // Ids are compared as numbers, so 16 and 0x10 are duplicates.
    for (const TableConfig& t : c->tables) {
      if (t.table_id == n) {
        *why = "table " + w[1] + " is configured twice";
        return false;
      }
    }
    c->tables.push_back({static_cast<uint32_t>(n), w[3], w[5]});
    return true;
  }
  if (w[0] == "redistribute") {
    // The default may stand anywhere in the file, as it is consulted before the rules whatever its
    // position; a repeated one replaces the earlier.
    if (w.size() == 3 && w[1] == "default" && (w[2] == "allow" || w[2] == "deny")) {
      c->redist_default_allow = w[2] == "allow";
      return true;
    }
    if (w.size() == 6 && w[1] == "from" && w[3] == "to" && (w[5] == "allow" || w[5] == "deny") &&
        valid_name(w[2]) && valid_name(w[4])) {
      // File order is kept, because the lookup lets later rules override earlier ones.
      c->redist_rules.push_back({w[2], w[4], w[5] == "allow"});
      return true;
    }
    *why = "redistribute takes default allow|deny, or from <owner> to <taker> allow|deny";
    return false;
  }
  if (w[0] == "client-byte") {
    if (w.size() == 6 && w[1] == "from" && w[3] == "to" && valid_name(w[2]) && valid_name(w[4]) &&
        parse_number(w[5], 255, &n)) {
      c->client_bytes.push_back({w[2], w[4], static_cast<uint8_t>(n)});
      return true;
    }
    *why = "client-byte takes from <owner> to <taker> <0..255>";
    return false;
  }
  if (w[0] == "multicast-client") {
    if (w.size() == 2 && valid_name(w[1])) {
      c->multicast_clients.push_back(w[1]);
      return true;
    }
    *why = "multicast-client takes one client name";
    return false;
  }
  *why = "unknown statement \"" + w[0] + "\"";
  return false;
}

}  // namespace

// Runs through every rule without stopping, so the last match decides. With "from * to b deny"
// followed by "from a to b allow", a to b is allowed while c to b stays denied.
bool ApplyConfig::may_redistribute(const std::string& owner, const std::string& taker) const {
  bool allow = redist_default_allow;
  for (const RedistRule& rule : redist_rules) {
    if (matches(rule.owner, owner) && matches(rule.taker, taker)) allow = rule.allow;
  }
  return allow;
}

uint8_t ApplyConfig::client_byte(const std::string& owner, const std::string& taker) const {
  uint8_t value = 0;
  for (const ClientByteRule& rule : client_bytes) {
    if (matches(rule.owner, owner) && matches(rule.taker, taker)) value = rule.value;
  }
  return value;
}

// Names are compared directly, without matches(), so "*" is no wildcard here.
bool ApplyConfig::is_multicast(const std::string& client) const {
  for (const std::string& name : multicast_clients) {
    if (name == client) return true;
  }
  return false;
}

// Works on a local copy that replaces *config only after the last line, and stops at the first
// fault. Settings the text leaves out therefore return to their defaults rather than keeping what
// *config held.
bool parse_config(const std::string& text, ApplyConfig* config, std::string* error) {
  ApplyConfig parsed;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // The cut is made before splitting into words, so a '#' inside a word ends it as well: "red#1"
    // reads as "red".
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    std::string why;
    if (!parse_statement(w, &parsed, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  *config = std::move(parsed);
  return true;
}

bool load_config(const std::string& path, ApplyConfig* config, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  // An empty file inserts nothing and leaves text empty, which parses successfully to the
  // defaults.
  text << in.rdbuf();
  if (!parse_config(text.str(), config, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace morva::apply
