// Redistribution masks and client bytes from the configured policy, and the configuration file.
#include <cstdio>
#include <fstream>

#include "apply_fixture.h"

namespace morva::testing {
namespace {

using Redistribution = ApplyTest;

// The route cases drive a fixture applier and then read the mask and bytes on the stored nib,
// while the parser cases call parse_config and load_config alone. mask_of and bit turn those reads
// into questions about one client at a time. A case with its own policy fills an ApplyConfig and
// hands it to make_applier before adding routes, because the masks come from the applier's
// configuration. A client that joins after a route exists reaches it through client_added.
uint64_t mask_of(const morva_nib* nib) {
  return morva_nib_redist_mask(nib);
}
// client_index counts from 1, so index 1 gives bit 0 and index 3 gives 1 << 2 = 4. The index must
// not be 0, since the shift would then be undefined.
uint64_t bit(const morva_pib* pib) {
  return uint64_t{1} << (pib->client_index - 1);
}

TEST_F(Redistribution, ByDefaultEveryOtherClientMayTakeThePaths) {
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  const morva_nib* nib = store().find_nib(ospf_, kDefaultTableId);
  ASSERT_NE(nib, nullptr);
  EXPECT_NE(mask_of(nib) & bit(bgp_), 0u);
  // A client is not offered its own paths, so its own bit stays clear even when the default
  // allows.
  EXPECT_EQ(mask_of(nib) & bit(ospf_), 0u);
  // Indices nobody holds yet follow the default, so later clients are admitted too.
  EXPECT_EQ(mask_of(nib) | bit(ospf_), 0xFFFFFFFFull);
}

TEST_F(Redistribution, RulesAndClientBytesComeFromTheConfiguration) {
  apply::ApplyConfig config;
  std::string error;
  ASSERT_TRUE(
      apply::parse_config("redistribute from ospf to bgp deny\n"
                          "client-byte from bgp to ospf 7\n",
                          &config, &error))
      << error;
  make_applier(config);
  // isis joins before any route is added, so this case needs no client_added call.
  morva_pib* isis = add_client("isis");
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  add(bgp_, {direct("2001:db8::/32", "fe80::1", 5, 20)});
  const morva_nib* ospf_nib = store().find_nib(ospf_, kDefaultTableId);
  const morva_nib* bgp_nib = store().find_nib(bgp_, kDefaultTableId);
  EXPECT_EQ(mask_of(ospf_nib) & bit(bgp_), 0u);
  // No rule names isis, so the allow default decides its bit.
  EXPECT_NE(mask_of(ospf_nib) & bit(isis), 0u);
  // A rule works in one direction: denying ospf to bgp leaves bgp's paths open to ospf.
  EXPECT_NE(mask_of(bgp_nib) & bit(ospf_), 0u);
  // The array is indexed from 0 and client_index from 1, hence the same minus one as in bit.
  EXPECT_EQ(bgp_nib->client_bytes[ospf_->client_index - 1], 7);
  // A pair that no client-byte statement matches reads 0.
  EXPECT_EQ(bgp_nib->client_bytes[isis->client_index - 1], 0);
}

TEST_F(Redistribution, ANewClientGetsItsBitsFromItsName) {
  apply::ApplyConfig config;
  config.redist_default_allow = false;
  config.redist_rules.push_back({"ospf", "rip", true});
  make_applier(config);
  add(ospf_, {direct("2001:db8::/32", "fe80::1", 5, 110)});
  const morva_nib* nib = store().find_nib(ospf_, kDefaultTableId);
  // The whole mask is zero, including the bits of indices nobody holds yet, so under a deny
  // default a later client has to earn its bit.
  EXPECT_EQ(mask_of(nib), 0u);
  morva_pib* rip = add_client("rip");
  applier().client_added(rip);
  // The nib pointer from before is read again: client_added changes the mask of the existing nib
  // in place, without the route being sent again.
  EXPECT_EQ(mask_of(nib), bit(rip));
}

// The error field is a fragment to be found in the message, not its full text, and is not looked
// at when ok is true.
struct ConfigCase {
  const char* text;
  bool ok;
  const char* error;
};

TEST(ConfigFile, StatementsAndTheirFaults) {
  const ConfigCase cases[] = {
      {"", true, ""},
      {"# nothing\n\n   \n", true, ""},
      {"ecmp-max 16\ntable 0x80000002 vrf red name base # comment\n", true, ""},
      {"ecmp-max 0\n", false, "line 1: ecmp-max"},
      {"ecmp-max 256\n", false, "line 1: ecmp-max"},
      {"\necmp-max many\n", false, "line 2: ecmp-max"},
      {"recursion-depth 3\n", true, ""},
      {"recursion-depth 0\n", false, "line 1: recursion-depth"},
      {"recursion-depth 65\n", false, "line 1: recursion-depth"},
      {"table 0x80000002 vrf red\n", false, "line 1: table takes"},
      {"table 0 vrf red name base\n", false, "line 1: table takes"},
      {"table 5 vrf red name base\ntable 5 vrf blue name base\n", false,
       "line 2: table 5 is configured twice"},
      {"table 5 vrf 0123456789012345678901234567890123 name base\n", false, "1 to 32 characters"},
      {"redistribute default deny\nredistribute from * to bgp allow\n", true, ""},
      {"redistribute from ospf bgp allow\n", false, "line 1: redistribute takes"},
      {"client-byte from ospf to bgp 300\n", false, "line 1: client-byte"},
      {"frobnicate\n", false, "line 1: unknown statement \"frobnicate\""},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.text);
    apply::ApplyConfig config;
    // No row sets 9, so finding it after a failed parse shows that nothing was written to the
    // config.
    config.ecmp_max = 9;
    std::string error;
    EXPECT_EQ(apply::parse_config(c.text, &config, &error), c.ok);
    if (c.ok) {
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(config.ecmp_max, 9u);  // untouched on failure
    }
  }
}

TEST(ConfigFile, ParsedValuesAndTheLastMatchingRule) {
  apply::ApplyConfig config;
  std::string error;
  ASSERT_TRUE(
      apply::parse_config("ecmp-max 8\n"
                          "table 0x80000002 vrf red name base\n"
                          "redistribute default deny\n"
                          "redistribute from * to bgp allow\n"
                          "redistribute from ospf to bgp deny\n"
                          "client-byte from * to bgp 3\n",
                          &config, &error));
  EXPECT_EQ(config.ecmp_max, 8u);
  ASSERT_EQ(config.tables.size(), 1u);
  EXPECT_EQ(config.tables[0].table_id, 0x80000002u);
  EXPECT_EQ(config.tables[0].vrf_name, "red");
  EXPECT_EQ(config.tables[0].table_name, "base");
  EXPECT_TRUE(config.may_redistribute("isis", "bgp"));
  // Both the wildcard allow and the later deny match this pair, and the later one wins. For isis
  // above only the wildcard matches.
  EXPECT_FALSE(config.may_redistribute("ospf", "bgp"));
  // No rule has isis as its target, so the deny default answers.
  EXPECT_FALSE(config.may_redistribute("bgp", "isis"));
  EXPECT_EQ(config.client_byte("isis", "bgp"), 3);
  EXPECT_EQ(config.client_byte("isis", "ospf"), 0);
}

TEST(ConfigFile, LoadReportsAMissingFileAndTheFileOfABadLine) {
  apply::ApplyConfig config;
  std::string error;
  EXPECT_FALSE(apply::load_config("/nonexistent/morvad.conf", &config, &error));
  EXPECT_NE(error.find("/nonexistent/morvad.conf"), std::string::npos);
  const std::string path = ::testing::TempDir() + "apply_config_test.conf";
  {
    // The inner block destroys the stream, which flushes and closes the file before load_config
    // opens it.
    std::ofstream out(path);
    out << "ecmp-max 4\nbogus\n";
  }
  EXPECT_FALSE(apply::load_config(path, &config, &error));
  EXPECT_NE(error.find(path + ": line 2"), std::string::npos) << error;
  {
    // Opening the stream again truncates the file, so the bogus line is gone and the same path now
    // loads.
    std::ofstream out(path);
    out << "ecmp-max 4\n";
  }
  EXPECT_TRUE(apply::load_config(path, &config, &error)) << error;
  EXPECT_EQ(config.ecmp_max, 4u);
  // The checks above are all EXPECT, which do not return on failure, so the file is removed either
  // way.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace morva::testing

namespace morva::testing {
namespace {

TEST_F(Redistribution, OnlyTheConfigurationMakesAClientAMulticastOne) {
  apply::ApplyConfig config;
  std::string error;
  ASSERT_TRUE(apply::parse_config("multicast-client mrib\n", &config, &error)) << error;
  // The failed parse leaves config as it was, so mrib is still listed when make_applier receives
  // it.
  EXPECT_FALSE(apply::parse_config("multicast-client\n", &config, &error));
  make_applier(config);
  morva_pib* mrib = add_client("mrib");
  // mrib was added without the multicast flag; client_added sets it by matching the client's name
  // against the configuration.
  applier().client_added(mrib);
  applier().client_added(ospf_);
  EXPECT_EQ(mrib->flags & MORVA_PIB_FLAG_MULTICAST, MORVA_PIB_FLAG_MULTICAST);
  EXPECT_EQ(ospf_->flags & MORVA_PIB_FLAG_MULTICAST, 0u);
  add(mrib, {direct("2001:db8::/32", "fe80::1", 5, 1)});
  morva_rte* rte = route("2001:db8::/32");
  EXPECT_EQ(list_paths(rte, true).size(), 1u);
  // The path is in the multicast list only, so the unicast list of the same route stays empty.
  EXPECT_EQ(list_paths(rte).size(), 0u);
  EXPECT_NE(store().find_nib(mrib, kDefaultTableId)->flags & MORVA_NIB_FLAG_MULTICAST, 0u);
}

}  // namespace
}  // namespace morva::testing
