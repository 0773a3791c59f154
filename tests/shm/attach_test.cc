// Attaching segments as a client: what the owner wrote is seen at the same address, the mapping is
// read-only, growth shows after a reopen, and every unfit segment is refused cleanly.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "platform/testing/platform_test.h"
#include "shm/shm_fixture.h"

namespace morva::shm_test {
namespace {

namespace pt = platform_test;

// Checks the client side of shared segments that live at fixed addresses. A separate owner process
// creates, grows and writes segments on command, while this process opens them, reads through raw
// addresses and asks the range checks what lies inside. The owner's growth reaches a handle's
// recorded size only when the client reopens, and several tests look at the state between those
// two steps. Accesses that may fault or that need a lowered limit go through run_expecting_fault,
// whose result tells how they ended. Counters and log lines show what an open or reopen did.
uint32_t page() {
  return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

// Copies the word out with memcpy, so the address needs no alignment. It does have to be mapped,
// as nothing here catches a fault.
uint32_t word_at(uintptr_t address) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

// Probes a window by mapping one page at its start and removing it again. MAP_FIXED_NOREPLACE
// makes the kernel refuse an occupied address instead of replacing what is there, so the probe
// cannot damage a live mapping. Only the first page is examined; a mapping further in does not
// show.
bool window_free(uintptr_t start) {
  void* probe = mmap(reinterpret_cast<void*>(start), page(), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, page());
  // A kernel that does not know the flag treats the address as a hint and may place the page
  // elsewhere, which counts as not free.
  return probe == reinterpret_cast<void*>(start);
}

// Holds the shared openings of the growth tests. A failed ASSERT leaves only the helper it stands
// in, so callers wrap these helpers in ASSERT_NO_FATAL_FAILURE to stop as well.
class AttachTest : public ScratchRuntime {
 protected:
  // The owner makes a main segment of one page, which this process attaches as a client does.
  static void attach_one_page_main(OwnerProcess& owner, morva_shm_handle* handle, uint32_t* ctx) {
    // The size given to create leaves out the header, so subtracting it makes header and data fill
    // exactly one page.
    ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, page() - MORVA_SEG_HEADER_SIZE).result, 0u);
    ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, handle, ctx, 0, 1, 17), 0u);
  }

  // The same with a page of the process's own in the window past the file's end, as a static
  // program's heap may be, so that the client maps the file's bytes and maps growth as it comes.
  static void attach_with_window_tail_taken(OwnerProcess& owner, morva_shm_handle* handle,
                                            uint32_t* ctx, void** squatter) {
    ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, page() - MORVA_SEG_HEADER_SIZE).result, 0u);
    // Sixteen pages in is past the one-page file and past the four pages its callers grow to, yet
    // inside the window, so the window cannot be mapped as a whole.
    const uintptr_t taken = kMainStart + 16 * page();
    *squatter = mmap(reinterpret_cast<void*>(taken), page(), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(*squatter, reinterpret_cast<void*>(taken));
    // Lets a caller check that the open that follows logs nothing.
    pt::clear_log_lines();
    ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, handle, ctx, 0, 1, 17), 0u);
  }
};

TEST_F(AttachTest, MissingSegmentFailsCleanly) {
  morva_shm_handle handle = nullptr;
  // Distinct starting values here and in size reveal a failed call that still writes to its
  // outputs.
  uint32_t ctx = 7;
  uint32_t size = 5;
  errno = 0;
  uint32_t r = sm_open(MORVA_SHM_MAIN_NAME, &handle, 0, 1, 17);
  EXPECT_TRUE(MORVA_SM_FAILED(r));
  EXPECT_EQ(errno, ENOENT);
  r = sm_open_dynamic(MORVA_SHM_MAIN_NAME, &handle, &ctx, 0, 1, 17);
  EXPECT_TRUE(MORVA_SM_FAILED(r));
  r = sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size);
  EXPECT_TRUE(MORVA_SM_FAILED(r));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ctx, 7u);
  EXPECT_EQ(size, 5u);
  // Both opens count although they failed; sm_get_info does not count as one.
  EXPECT_EQ(pt::shm_open_count(), 2u);
}

TEST_F(AttachTest, NamesOutsideTheKnownSegmentsAreRefused) {
  // Covers an empty name, an unknown one, one that climbs out with dots, one without its directory
  // and one with a trailing slash. For each of them sm_open must report EINVAL and not ENOENT: the
  // name itself is refused, not looked up and missed.
  const char* names[] = {"", "/rsw/shm/other", "/rsw/shm/../../etc/passwd", "morva",
                         "/rsw/shm/morva/"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    morva_shm_handle handle = nullptr;
    errno = 0;
    EXPECT_TRUE(MORVA_SM_FAILED(sm_open(name, &handle, 0, 1, 17)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(MORVA_SM_FAILED(sm_create(name, 100, &handle)));
    EXPECT_EQ(handle, nullptr);
  }
  morva_shm_handle handle = nullptr;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_open(nullptr, &handle, 0, 1, 17)));
}

TEST_F(AttachTest, ClientSeesTheOwnersRecordsAtTheFixedAddress) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, 10000).result, 0u);
  // Offsets given to poke count from the start of the segment, so this one hits the first data
  // word, just after the header.
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, MORVA_SEG_HEADER_SIZE, 0xA5A5F00Du).result, 0u);

  uint32_t size = 0;
  ASSERT_EQ(sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size), 0u);
  // Header and data are rounded up to whole pages. With 4096-byte pages, 10000 bytes of data and a
  // header of up to 2288 bytes come to 12288.
  EXPECT_EQ(size, (MORVA_SEG_HEADER_SIZE + 10000 + page() - 1) / page() * page());

  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  ASSERT_EQ(sm_open_dynamic(MORVA_SHM_MAIN_NAME, &handle, &ctx, 0, 1, 17), 0u);
  ASSERT_NE(handle, nullptr);
  // The base is the first data byte, not the start of the window, where the header lies.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(morva_shm_base(handle)),
            kMainStart + MORVA_SEG_HEADER_SIZE);
  EXPECT_EQ(word_at(kMainStart + MORVA_SEG_HEADER_SIZE), 0xA5A5F00Du);
  const morva_seg_header* header = morva_shm_header(handle);
  EXPECT_EQ(header->magic, MORVA_SEG_MAGIC);
  EXPECT_EQ(header->layout_version, MORVA_LAYOUT_VERSION);
  EXPECT_EQ(header->size, size);
  EXPECT_EQ(sm_close(handle), 0u);
  // The first close ended the handle's life, so a second one must report failure.
  EXPECT_TRUE(MORVA_SM_FAILED(sm_close(handle)));
}

// Carries the address through the untyped argument that run_expecting_fault hands to its callback.
struct WriteTarget {
  uintptr_t address;
};

// Stores one word at the target. The volatile access keeps the compiler from dropping a write
// whose value is not read again.
void write_through(void* arg) {
  auto* target = static_cast<WriteTarget*>(arg);
  *reinterpret_cast<volatile uint32_t*>(target->address) = 1;
}

TEST_F(AttachTest, ClientMappingIsReadOnly) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_PIB_NAME, 4096).result, 0u);
  morva_shm_handle handle = nullptr;
  ASSERT_EQ(sm_open(MORVA_SHM_PIB_NAME, &handle, 0, 1, 17), 0u);
  // Sixteen bytes into the data is well inside the mapping, so a fault there comes from the page
  // protection and not from a missing page.
  WriteTarget target{reinterpret_cast<uintptr_t>(morva_shm_base(handle)) + 16};
  EXPECT_EQ(run_expecting_fault(write_through, &target, reinterpret_cast<void*>(target.address)),
            42);
  // Nor can the client make it writable: the file was opened for reading only.
  EXPECT_NE(mprotect(reinterpret_cast<void*>(kPibStart), page(), PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(sm_close(handle), 0u);
}

TEST_F(AttachTest, GrownPartOfADynamicMappingIsReadOnlyToo) {
  OwnerProcess owner;
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  ASSERT_NO_FATAL_FAILURE(attach_one_page_main(owner, &handle, &ctx));
  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 4 * page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  // The client takes the new pages in first, so the writes below test the protection that they
  // have after a reopen.
  ASSERT_EQ(sm_reopen_dynamic(handle, ctx), 0u);
  struct Case {
    const char* what;
    uintptr_t address;
  };
  // The first two addresses lie in the page attached at the start, the other two in pages added by
  // the growth. The last one, 4 * page() - 4, is the final whole word of the segment.
  const Case cases[] = {
      {"the segment header", kMainStart + 4},
      {"the first page after the base", kMainStart + MORVA_SEG_HEADER_SIZE + 8},
      {"the first grown page", kMainStart + page()},
      {"the last grown word", kMainStart + 4 * page() - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTarget target{c.address};
    EXPECT_EQ(run_expecting_fault(write_through, &target, reinterpret_cast<void*>(c.address)), 42);
  }
  EXPECT_NE(mprotect(reinterpret_cast<void*>(kMainStart + page()), page(), PROT_READ | PROT_WRITE),
            0);
  EXPECT_EQ(sm_close(handle), 0u);
}

TEST_F(AttachTest, GrowthIsSeenAfterReopen) {
  OwnerProcess owner;
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  ASSERT_NO_FATAL_FAILURE(attach_one_page_main(owner, &handle, &ctx));
  // Lies in the third page, past the single page attached at first, so it is out of range until
  // the growth has been taken in.
  const uintptr_t far = kMainStart + 2 * page() + 8;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_in_range(handle, reinterpret_cast<void*>(far), 4)));

  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 3 * page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, 2 * page() + 8, 0x600D600Du).result, 0u);
  // The file has already grown, but the handle still answers for the size it last took in.
  EXPECT_TRUE(MORVA_SM_FAILED(sm_in_range(handle, reinterpret_cast<void*>(far), 4)));
  EXPECT_EQ(sm_reopen_dynamic(handle, ctx), 0u);
  EXPECT_EQ(pt::shm_remap_count(), 1u);
  EXPECT_EQ(sm_in_range(handle, reinterpret_cast<void*>(far), 4), 0u);
  EXPECT_EQ(word_at(far), 0x600D600Du);
  uint32_t size = 0;
  ASSERT_EQ(sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size), 0u);
  EXPECT_EQ(size, 3 * page());

  // Unchanged: nothing is mapped again.
  EXPECT_EQ(sm_reopen_dynamic(handle, ctx), 0u);
  // Each valid reopen call is counted, but a remap only when there was growth to take in: two
  // calls, one of them with news, give 2 and 1.
  EXPECT_EQ(pt::shm_reopen_count(), 2u);
  EXPECT_EQ(pt::shm_remap_count(), 1u);
  // The context must be the one that sm_open_dynamic gave out for this handle.
  EXPECT_TRUE(MORVA_SM_FAILED(sm_reopen_dynamic(handle, ctx + 1)));
  EXPECT_TRUE(MORVA_SM_FAILED(sm_reopen_dynamic(nullptr, ctx)));
  EXPECT_EQ(sm_close(handle), 0u);
}

// Pairs an address with the word it must hold, so that the callback can judge the value where it
// reads it.
struct ReadTarget {
  uintptr_t address;
  uint32_t expected;
};

// Keeps a wrong value apart from a fault: a mismatch exits with 44, while a match returns
// normally, for which the caller expects 0.
void read_and_check(void* arg) {
  auto* target = static_cast<ReadTarget*>(arg);
  const uint32_t seen = *reinterpret_cast<const volatile uint32_t*>(target->address);
  if (seen != target->expected) _exit(44);
}

// A reader that follows a link into what the owner added after its last look (an evicted hold
// reads on without acquiring again) finds the bytes mapped and holding what the owner wrote.
TEST_F(AttachTest, GrowthIsReadableBeforeAnyReopen) {
  OwnerProcess owner;
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  ASSERT_NO_FATAL_FAILURE(attach_one_page_main(owner, &handle, &ctx));
  uintptr_t end = 0;
  ASSERT_EQ(sm_get_end(handle, &end), 0u);
  ASSERT_EQ(end, kMainStart + page());

  // Grows from one page to 64 without any call on the client's side. The pokes mark a word in the
  // first new page and the last word of the last one, so both ends of the new stretch are read.
  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 64 * page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, page() + 16, 0x0DDBA11u).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, 64 * page() - 4, 0xB16B00B5u).result, 0u);
  const ReadTarget targets[] = {{kMainStart + page() + 16, 0x0DDBA11u},
                                {kMainStart + 64 * page() - 4, 0xB16B00B5u}};
  for (const ReadTarget& t : targets) {
    ReadTarget target = t;
    EXPECT_EQ(run_expecting_fault(read_and_check, &target, nullptr), 0);
  }
  // Nothing was taken in yet: the range checks still answer for the size last seen.
  ASSERT_EQ(sm_get_end(handle, &end), 0u);
  EXPECT_EQ(end, kMainStart + page());
  EXPECT_EQ(sm_reopen_dynamic(handle, ctx), 0u);
  ASSERT_EQ(sm_get_end(handle, &end), 0u);
  EXPECT_EQ(end, kMainStart + 64 * page());
  EXPECT_EQ(sm_close(handle), 0u);
  // Closing the handle must also release the part of the window that lies past the end of the
  // segment.
  EXPECT_TRUE(window_free(kMainStart + 64 * page()));
}

// The process's address space in bytes, as the limit counts it.
uint64_t address_space_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // VmSize is given in units of 1024 bytes, hence the multiplication on return. The result stays
    // 0 if the line is not found, and the caller takes 0 as a failure.
    if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return uint64_t{kib} * 1024;
}

// Under an address-space limit with room for the segment but not its whole window, the client
// still attaches and reads, as it did before it mapped whole windows.
void attach_under_a_tight_limit(void*) {
  const uint64_t used = address_space_bytes();
  // Each step has its own exit status, 45 to 48, so the number in a failed test tells which one
  // stopped; 0 means attached and read.
  if (used == 0) _exit(45);
  // Leaves 64 MiB above the present use. The one-page segment fits easily, but the main window
  // from 0x08000000 to 0x58000000 spans 1280 MiB. The hard limit drops too and an unprivileged
  // process cannot raise it again, so this must not run in the test process itself.
  const rlimit limit{used + (64u << 20), used + (64u << 20)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(46);
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  if (sm_open_dynamic(MORVA_SHM_MAIN_NAME, &handle, &ctx, 0, 1, 17) != 0) _exit(47);
  if (word_at(kMainStart + MORVA_SEG_HEADER_SIZE) != 0x7E57u) _exit(48);
  _exit(0);
}

TEST_F(AttachTest, AnAddressSpaceLimitBelowTheWindowStillAttaches) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, MORVA_SEG_HEADER_SIZE, 0x7E57u).result, 0u);
  EXPECT_EQ(run_expecting_fault(attach_under_a_tight_limit, nullptr, nullptr), 0);
}

TEST_F(AttachTest, RangeChecksHoldAtTheEdges) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_PIB_NAME, page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  morva_shm_handle handle = nullptr;
  ASSERT_EQ(sm_open(MORVA_SHM_PIB_NAME, &handle, 0, 1, 17), 0u);
  // The accepted range is half-open: it begins after the header and stops before end, which is the
  // first address outside.
  const uintptr_t base = kPibStart + MORVA_SEG_HEADER_SIZE;
  const uintptr_t end = kPibStart + page();
  struct Case {
    const char* what;
    uintptr_t address;
    uint32_t length;
    bool inside;
  };
  // From end - 28, 28 bytes finish exactly at the end and fit; from end - 27 they need one byte
  // more. A length of 0 still needs an address inside, so it passes at base + 100 and fails at
  // end. Added in 32 bits, base and 0xFFFFFFFF would wrap round to base - 1, so the huge lengths
  // catch a check that does its sum in too narrow a type.
  const Case cases[] = {
      {"a PIB at the base", base, MORVA_PIB_SIZE, true},
      {"the last byte", end - 1, 1, true},
      {"ending exactly at the end", end - 28, 28, true},
      {"straddling the end", end - 27, 28, false},
      {"inside the header", kPibStart + 8, 28, false},
      {"just before the base", base - 1, 1, false},
      {"length 0 inside", base + 100, 0, true},
      {"length 0 at the end", end, 0, false},
      {"huge length", base, 0xFFFFFFFFu, false},
      {"huge length near the end", end - 1, 0xFFFFFFFFu, false},
      {"far above the window", ~uintptr_t{0} - 16, 8, false},
      {"null", 0, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t r = sm_in_range(handle, reinterpret_cast<void*>(c.address), c.length);
    // The call returns a status where 0 is success, so inside corresponds to not failed.
    EXPECT_EQ(!MORVA_SM_FAILED(r), c.inside);
  }
  EXPECT_TRUE(MORVA_SM_FAILED(sm_in_range(nullptr, reinterpret_cast<void*>(base), 4)));
  EXPECT_EQ(sm_close(handle), 0u);
}

TEST_F(AttachTest, ForeignLayoutIsRefused) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t value;
    const char* logged;
  };
  // Each row spoils one header field. Flipping the lowest bit gives a different layout version
  // whatever the current one is. A window of 0x800 is 2048 bytes, less than a single page, and a
  // size of 0x00100000 is 1 MiB, far more than a file made for 1000 bytes of data holds.
  const Case cases[] = {
      {"layout version", offsetof(morva_seg_header, layout_version), MORVA_LAYOUT_VERSION ^ 1u,
       "layout version"},
      {"magic", offsetof(morva_seg_header, magic), 0x12345678u, "not a segment"},
      {"window beyond the largest", offsetof(morva_seg_header, window), 0x02000000u,
       "window size"},
      {"window below the size", offsetof(morva_seg_header, window), 0x800u, "window size"},
      {"size beyond the file", offsetof(morva_seg_header, size), 0x00100000u, "size"},
  };
  OwnerProcess owner;
  // Gives the first round of the loop a segment to remove.
  ASSERT_EQ(owner.create(MORVA_SHM_NOTIFY_NAME, 1000).result, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t size = 0;
    // A fresh segment for each row clears the damage of the row before, so one field at a time is
    // wrong.
    ASSERT_EQ(owner.remove(MORVA_SHM_NOTIFY_NAME).result, 0u);
    ASSERT_EQ(owner.create(MORVA_SHM_NOTIFY_NAME, 1000).result, 0u);
    ASSERT_EQ(owner.poke(MORVA_SHM_NOTIFY_NAME, c.offset, c.value).result, 0u);
    morva_shm_handle handle = nullptr;
    pt::clear_log_lines();
    errno = 0;
    const uint32_t r = sm_open(MORVA_SHM_NOTIFY_NAME, &handle, 0, 1, 17);
    EXPECT_TRUE(MORVA_SM_FAILED(r));
    EXPECT_EQ(errno, EPROTO);
    const auto lines = pt::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("\"/rsw/shm/morva-notify\" refused"), std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.logged), std::string::npos) << lines[0].text;
    // The returned status carries the errno value in its low 16 bits.
    EXPECT_EQ(r & 0xFFFFu, static_cast<uint32_t>(EPROTO));
    EXPECT_EQ(handle, nullptr);
    // The size query reads the same header and must refuse it with the same error, not report a
    // size from it.
    EXPECT_TRUE(MORVA_SM_FAILED(sm_get_info(MORVA_SHM_NOTIFY_NAME, nullptr, &size)));
    EXPECT_EQ(errno, EPROTO);
  }
}

TEST_F(AttachTest, TakenWindowIsAClearError) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_MAIN_NAME, 1000).result, 0u);
  // Occupies just the first page of the window, which is enough to block a mapping that has to
  // start there.
  void* squatter = mmap(reinterpret_cast<void*>(kMainStart), page(), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(squatter, reinterpret_cast<void*>(kMainStart));
  uint32_t size = 0;
  // The size query still succeeds with the window taken, so it does not depend on the fixed
  // address.
  ASSERT_EQ(sm_get_info(MORVA_SHM_MAIN_NAME, nullptr, &size), 0u);
  // The one line each refusal logs names the segment and the range it wanted.
  auto expect_logged = [](const std::string& range) {
    const auto lines = pt::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 3);
    EXPECT_EQ(lines[0].text, "shared memory \"/rsw/shm/morva\": its address window " + range +
                                 " is taken by another mapping");
  };
  morva_shm_handle handle = nullptr;
  pt::clear_log_lines();
  errno = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_open(MORVA_SHM_MAIN_NAME, &handle, 0, 1, 17)));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(handle, nullptr);
  char range[64];
  // The open names only the range that the file's bytes need: a size of 0x1000 gives
  // 0x08000000-0x08001000. The create below names the whole window, up to 0x58000000.
  std::snprintf(range, sizeof range, "0x08000000-0x%08x", 0x08000000u + size);
  expect_logged(range);
  // Needed again because expect_logged demands exactly one line.
  pt::clear_log_lines();
  errno = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_create(MORVA_SHM_MAIN_NAME, 1000, &handle)));
  EXPECT_EQ(errno, EEXIST);
  expect_logged("0x08000000-0x58000000");
  munmap(squatter, page());
  // The same open works once the page is gone, so the refused calls left nothing behind that
  // blocks the window.
  EXPECT_EQ(sm_open(MORVA_SHM_MAIN_NAME, &handle, 0, 1, 17), 0u);
  EXPECT_EQ(sm_close(handle), 0u);
}

// Something of the process's own in the window past the file's end (a static program's heap may
// lie there) leaves the client the file's bytes, and growth mapped as it is seen.
TEST_F(AttachTest, TakenWindowPastTheFileStillAttaches) {
  OwnerProcess owner;
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  void* squatter = nullptr;
  ASSERT_NO_FATAL_FAILURE(attach_with_window_tail_taken(owner, &handle, &ctx, &squatter));
  // Mapping only the file's bytes is a normal outcome here, so it must not log a refusal.
  EXPECT_TRUE(pt::log_lines().empty());
  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 4 * page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  // This is the first word of the fourth page, which exists only after the growth and lies well
  // below the squatter in page 16.
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, 3 * page(), 0x5EE1u).result, 0u);
  ASSERT_EQ(sm_reopen_dynamic(handle, ctx), 0u);
  EXPECT_EQ(word_at(kMainStart + 3 * page()), 0x5EE1u);
  EXPECT_EQ(sm_close(handle), 0u);
  // The squatter is still mapped at this point, but the probe looks only at the first page, which
  // the client has given back.
  EXPECT_TRUE(window_free(kMainStart));
  munmap(squatter, page());
}

// The lock hook's inline check: a watch says "current" only for a size the mapping has taken in.
// With the window's tail taken, growth needs a real mmap, so a watch that answered from the
// segment's header alone would leave the new bytes unmapped.
TEST_F(AttachTest, AWatchOfTheMappingAnswersCurrentOnlyForWhatItMapped) {
  OwnerProcess owner;
  morva_shm_handle handle = nullptr;
  uint32_t ctx = 0;
  void* squatter = nullptr;
  ASSERT_NO_FATAL_FAILURE(attach_with_window_tail_taken(owner, &handle, &ctx, &squatter));
  sm_growth_watch watch;
  EXPECT_FALSE(sm_growth_watched(watch));  // an empty watch knows nothing
  EXPECT_TRUE(MORVA_SM_FAILED(sm_watch_growth(handle, ctx + 1, &watch)));
  // A refused watch must stay empty, or it could later answer for a mapping that it was not set up
  // for.
  EXPECT_EQ(watch.published.load(), nullptr);
  ASSERT_EQ(sm_watch_growth(handle, ctx, &watch), 0u);
  // Read after the watch is set, so the difference below comes from the inline check alone.
  const uint64_t reopens = pt::shm_reopen_count();
  EXPECT_TRUE(sm_growth_watched(watch));
  EXPECT_EQ(pt::shm_reopen_count(), reopens + 1);  // counted as the call it stands for

  ASSERT_EQ(owner.grow(MORVA_SHM_MAIN_NAME, 4 * page() - MORVA_SEG_HEADER_SIZE).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_MAIN_NAME, 3 * page(), 0x5EE1u).result, 0u);
  // The owner has published a larger size than this mapping has taken in, so the watch must say no
  // and leave the work to the full reopen.
  EXPECT_FALSE(sm_growth_watched(watch));
  // Maps the new pages and brings the watch up to date in one call, after which the cheap check
  // can answer again.
  EXPECT_EQ(sm_reopen_dynamic_and_watch(handle, ctx, &watch), 0u);
  EXPECT_EQ(pt::shm_remap_count(), 1u);
  EXPECT_EQ(word_at(kMainStart + 3 * page()), 0x5EE1u);
  EXPECT_TRUE(sm_growth_watched(watch));  // the growth taken in, the watch agrees again
  EXPECT_EQ(pt::shm_remap_count(), 1u);
  EXPECT_EQ(sm_close(handle), 0u);
  munmap(squatter, page());
}

TEST_F(AttachTest, InjectedAttachFaultHitsOnce) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_PIB_NAME, 1000).result, 0u);
  ASSERT_EQ(owner.create(MORVA_SHM_NOTIFY_NAME, 1000).result, 0u);
  // Arms the fault for one segment. Opening the other one first shows that a different name
  // neither triggers the fault nor uses it up.
  ASSERT_TRUE(pt::fail_shm_attach(MORVA_SHM_PIB_NAME, EACCES));
  morva_shm_handle notify = nullptr;
  morva_shm_handle pib = nullptr;
  EXPECT_EQ(sm_open(MORVA_SHM_NOTIFY_NAME, &notify, 0, 1, 17), 0u);
  errno = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_open(MORVA_SHM_PIB_NAME, &pib, 0, 1, 17)));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(pib, nullptr);
  EXPECT_EQ(sm_open(MORVA_SHM_PIB_NAME, &pib, 0, 1, 17), 0u);
  // The failed attempt counts as well: one open of notify and two of pib.
  EXPECT_EQ(pt::shm_open_count(), 3u);
  EXPECT_EQ(sm_close(pib), 0u);
  EXPECT_EQ(sm_close(notify), 0u);
}

TEST_F(AttachTest, SecondOpenSharesTheOneMapping) {
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_PIB_NAME, 1000).result, 0u);
  ASSERT_EQ(owner.poke(MORVA_SHM_PIB_NAME, MORVA_SEG_HEADER_SIZE, 77).result, 0u);
  morva_shm_handle first = nullptr;
  morva_shm_handle second = nullptr;
  ASSERT_EQ(sm_open(MORVA_SHM_PIB_NAME, &first, 0, 1, 17), 0u);
  ASSERT_EQ(sm_open(MORVA_SHM_PIB_NAME, &second, 0, 1, 17), 0u);
  // Each open gives its own handle, but both share one base. Closing a handle gives up only its
  // own claim, and the mapping goes with the last one.
  EXPECT_NE(first, second);
  EXPECT_EQ(morva_shm_base(first), morva_shm_base(second));
  EXPECT_EQ(sm_close(first), 0u);
  // The other handle still holds the mapping.
  EXPECT_EQ(word_at(kPibStart + MORVA_SEG_HEADER_SIZE), 77u);
  EXPECT_EQ(sm_close(second), 0u);
  // With the last handle gone the window is free again.
  void* probe = mmap(reinterpret_cast<void*>(kPibStart), page(), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(probe, reinterpret_cast<void*>(kPibStart));
  if (probe != MAP_FAILED) munmap(probe, page());
}

// With every handle taken, an open or create that had to map a new segment leaves nothing behind.
TEST_F(AttachTest, FullHandlePoolUndoesTheNewMapping) {
  // These must match the addresses at which the two segments are mapped, or window_free would
  // probe the wrong place.
  constexpr uintptr_t kNotifyStart = 0x60000000u;
  constexpr uintptr_t kLockStart = 0x62000000u;
  OwnerProcess owner;
  ASSERT_EQ(owner.create(MORVA_SHM_PIB_NAME, 1000).result, 0u);
  ASSERT_EQ(owner.create(MORVA_SHM_NOTIFY_NAME, 1000).result, 0u);
  std::vector<morva_shm_handle> held;
  // The 100 is only a ceiling on the tries; the pool has to run out sooner. Since errno is cleared
  // in every round, a loop that never failed would leave it at 0 and stop the test at the EMFILE
  // check.
  for (int i = 0; i < 100; ++i) {
    morva_shm_handle h = nullptr;
    errno = 0;
    if (MORVA_SM_FAILED(sm_open(MORVA_SHM_PIB_NAME, &h, 0, 1, 17))) break;
    held.push_back(h);
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(held.empty());

  morva_shm_handle notify = nullptr;
  errno = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_open(MORVA_SHM_NOTIFY_NAME, &notify, 0, 1, 17)));
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(notify, nullptr);
  // The segment file is there and fit to open, so only the lack of a handle stops the call, and
  // its window must be free again.
  EXPECT_TRUE(window_free(kNotifyStart));

  morva_shm_handle created = nullptr;
  errno = 0;
  EXPECT_TRUE(MORVA_SM_FAILED(sm_create(MORVA_LOCK_SEGMENT_NAME, 100, &created)));
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(created, nullptr);
  EXPECT_TRUE(window_free(kLockStart));
  // ENOENT shows that the failed create also took away the segment's name, and not just its
  // mapping.
  EXPECT_EQ(sm_unlink(MORVA_LOCK_SEGMENT_NAME), static_cast<uint32_t>(ENOENT));

  // The shared mapping kept its handles; one freed handle lets the open through.
  EXPECT_EQ(word_at(kPibStart), static_cast<uint32_t>(MORVA_SEG_MAGIC));
  EXPECT_EQ(sm_close(held.back()), 0u);
  // Takes the closed handle off the list, so the final loop closes each remaining one exactly
  // once.
  held.pop_back();
  ASSERT_EQ(sm_open(MORVA_SHM_NOTIFY_NAME, &notify, 0, 1, 17), 0u);
  EXPECT_EQ(sm_close(notify), 0u);
  for (morva_shm_handle h : held) EXPECT_EQ(sm_close(h), 0u);
  EXPECT_TRUE(window_free(kPibStart));
}

}  // namespace
}  // namespace morva::shm_test
