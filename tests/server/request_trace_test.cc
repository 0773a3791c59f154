// The trace line of a request: what the library sent, decoded, and what became of it.

#include "daemon/request_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "platform/testing/platform_test.h"
#include "server/request_builder.h"

namespace morva::server {
namespace {

using test::kClientLink;
using test::Message;

// Checks the text of trace lines, first as strings from format_trace_fields and then as lines that
// RequestTrace appends to a real file. The check result is made by hand here instead of by
// check_request, so decoding is tested apart from the rules for accepting a request, and a message
// may be traced as accepted though its body is all zeros. The header is copied whole, so the
// message must be at least as long as the header.
CheckedRequest accepted_with_header(const Message& m) {
  CheckedRequest r;
  r.accepted = true;
  r.have_header = true;
  std::memcpy(&r.hdr, m.data(), sizeof r.hdr);
  return r;
}

struct TraceCase {
  const char* name;
  // A plain function pointer is enough because the table's lambdas capture nothing.
  Message (*build)();
  const char* fragment;
};

class TraceFieldsTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceFieldsTest, DecodesTheBodysFixedFields) {
  Message m = GetParam().build();
  std::string line = format_trace_fields(test::received(m), m.data(), accepted_with_header(m));
  EXPECT_NE(line.find(GetParam().fragment), std::string::npos) << line;
  // The verdict must come last, after all decoded fields.
  EXPECT_TRUE(line.ends_with(" accepted")) << line;
}

// Fragments stop before or start after sender_epid, whose value changes from run to run; that is
// why some types have two cases. In add_routes_count, records_bytes is 2 * 136 = 272, the length
// without the 48-byte batch header.
const TraceCase kTraceCases[] = {
    {"register",
     [] {
       return test::registration({"ospf", "isis"});
     },
     "num_clients=2 client=\"ospf\"[type=3 opts=0000 arg=0] client=\"isis\""},
    {"deregister", [] { return test::deregistration("bgp"); }, " client=\"bgp\""},
    {"add_routes",
     [] {
       // Offset 24 holds buf_addr, and 0xBEEF must come out padded to eight hex digits.
       return test::batch(MORVA_REQ_ADD_ROUTES, 2, 136)
           .put<uint32_t>(24, 0xBEEF)
           .put<uint32_t>(44, 9);
     },
     "client=0x40001200 buf_addr=0x0000beef sender_epid="},
    {"add_routes_count", [] { return test::batch(MORVA_REQ_ADD_ROUTES, 2, 136); },
     " count=2 aux=0 records_bytes=272"},
    {"delete_all", [] { return test::delete_all(MORVA_REQ_DELETE_ALL_ROUTES); }, " aux=7"},
    {"notify",
     [] { return test::notify(MORVA_REQ_NOTIFY).put<uint8_t>(40, 5).put<uint32_t>(24, 11); },
     "key=11 sender_epid="},
    {"notify_name", [] { return test::notify(MORVA_REQ_NOTIFY).put<uint8_t>(40, 5); },
     "kinds=0x5 name=\"watch\" param=0"},
    {"convergence", [] { return test::convergence(MORVA_REQ_CONVERGED); },
     "table=0x80000001 name=\"bgp\" client=0x40001200"},
    {"stale_time", [] { return test::stale_time(); }, "name=\"bgp\" client=0x40001200"},
    {"stale_time_value", [] { return test::stale_time(); }, " stale_time=30"},
    {"aged_interval", [] { return test::aged_interval(1800); }, " interval=1800"},
    {"header", [] { return test::aged_interval(1800); }, "minor=29(aged-route-interval) major=38"},
};

INSTANTIATE_TEST_SUITE_P(Requests, TraceFieldsTest, ::testing::ValuesIn(kTraceCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TraceFields, NamesAreEscapedAndEndAtTheirField) {
  // The name field starts at offset 41 and is filled to its last byte, with no terminator, so the
  // decoder must stop at the field's end.
  Message m = test::notify(MORVA_REQ_NOTIFY).put_name(41, std::string(33, 'a'));
  // Offsets 42 and 43 are the second and third characters. The expected name is thus one a, two
  // escapes and 30 more a's, 33 characters in all.
  m.put<uint8_t>(42, '"').put<uint8_t>(43, 0x07);
  std::string line = format_trace_fields(test::received(m), m.data(), accepted_with_header(m));
  EXPECT_NE(line.find("name=\"a\\x22\\x07" + std::string(30, 'a') + "\" param="), std::string::npos)
      << line;
}

TEST(TraceFields, ATruncatedRequestShowsItsHeaderAndWhyItWasRefused) {
  // Thirty bytes hold the whole header but fall short of the 80 a notify needs, so no body field
  // such as key may be shown.
  Message m(MORVA_REQ_NOTIFY, 30);
  CheckedRequest r = accepted_with_header(m);
  r.accepted = false;
  r.reason = "shorter than its request type";
  std::string line = format_trace_fields(test::received(m), m.data(), r);
  EXPECT_NE(line.find("len=30 minor=17(notify)"), std::string::npos) << line;
  EXPECT_EQ(line.find("key="), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" refused: shorter than its request type")) << line;
}

// Every type's body is decoded from its full fixed part and not from a byte less.
TEST(TraceFields, EachTypesBodyNeedsItsWholeFixedPart) {
  // The fixed part is what comes before any records; for types without records it is the whole
  // request.
  const struct {
    uint16_t minor;
    size_t fixed;
  } kFixed[] = {
      {MORVA_REQ_REGISTER, 40},
      {MORVA_REQ_DEREGISTER, 100},
      {MORVA_REQ_ADD_ROUTES, 48},
      {MORVA_REQ_DELETE_ROUTES, 48},
      {MORVA_REQ_NOTIFY_ACK, 48},
      {MORVA_REQ_ADD_RNHS, 48},
      {MORVA_REQ_DELETE_RNHS, 48},
      {MORVA_REQ_DELETE_ALL_RNHS, 40},
      {MORVA_REQ_DELETE_ALL_ROUTES, 40},
      {MORVA_REQ_NOTIFY_ACK_OTHER, 48},
      {MORVA_REQ_NOTIFY, 80},
      {MORVA_REQ_DENOTIFY, 80},
      {MORVA_REQ_CONVERGENCE_NFY, 72},
      {MORVA_REQ_CONVERGED, 72},
      {MORVA_REQ_MODIFY_ROUTES, 48},
      {MORVA_REQ_CONVERGED_ALL, 72},
      {MORVA_REQ_STALE_TIME, 80},
      {MORVA_REQ_AGED_RT_INTERVAL, 24},
  };
  // Matches when nothing stands between the header's stamp and the verdict, that is, when no body
  // field was decoded.
  const std::regex header_only(R"( stamp=[0-9]+ accepted$)");
  for (const auto& c : kFixed) {
    // The buffer really ends one byte early, so decoding the full fixed part would read past it.
    Message shorter(c.minor, c.fixed - 1);
    std::string line =
        format_trace_fields(test::received(shorter), shorter.data(), accepted_with_header(shorter));
    EXPECT_TRUE(std::regex_search(line, header_only)) << line;
    Message whole(c.minor, c.fixed);
    line = format_trace_fields(test::received(whole), whole.data(), accepted_with_header(whole));
    EXPECT_FALSE(std::regex_search(line, header_only)) << line;
  }
}

TEST(TraceFields, WithoutAHeaderOnlyTheTransportsView) {
  Message m(0, 4);
  // have_header and accepted keep their defaults, so the line may give just the peer's pid, uid
  // and gid, the opcode and the length, and is compared whole.
  CheckedRequest r;
  r.reason = "shorter than a request header";
  std::string line = format_trace_fields(test::received(m, 0xD002), m.data(), r);
  EXPECT_EQ(line, "sender=" + std::to_string(getpid()) + "/" + std::to_string(getuid()) + "/" +
                      std::to_string(getgid()) +
                      " opcode=0xd002 len=4 refused: shorter than a request header");
}

TEST(TraceFile, OneTimeStampedLinePerRequestAppended) {
  char dir[] = "/tmp/morva-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/trace";
  {
    // This trace is not closed by hand; its two lines must be in the file once it goes out of
    // scope.
    RequestTrace trace;
    ASSERT_TRUE(trace.open(path));
    Message m = test::aged_interval(900);
    trace.write(test::received(m), m.data(), accepted_with_header(m));
    trace.write(test::received(m), m.data(), accepted_with_header(m));
  }
  RequestTrace again;
  ASSERT_TRUE(again.open(path));  // appends, never truncates
  Message m = test::deregistration("bgp");
  again.write(test::received(m), m.data(), accepted_with_header(m));
  again.close();

  std::ifstream in(path);
  std::string line;
  int lines = 0;
  // The stamp is UTC with six digits of fraction, and the match covers the whole line.
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z sender=.* accepted$)");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  // Two lines from the first trace and one from the second; truncating on open would leave one.
  EXPECT_EQ(lines, 3);
  // rmdir removes empty directories only, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(TraceFile, AnUnwritablePathIsReported) {
  RequestTrace trace;
  // The parent directory is missing, so the file cannot be created, and the trace must not count
  // as open afterwards.
  EXPECT_FALSE(trace.open("/nonexistent-dir/trace"));
  EXPECT_FALSE(trace.is_open());
}

}  // namespace
}  // namespace morva::server
