/*
 * Exercises the BitLocker query against a simulated Windows host whose facts decide whether the
 * support library is present and what status it reports, and whose fault list makes the export
 * fail. SetUp and TearDown reset the per-process load outcome, so each test starts with nothing
 * cached. The tests cover the status mapping, the keeping of a first failure, result codes turned
 * into errors, a single load per process, the code table and the search path.
 */
#include "kxtshared/kxtshared.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/winsim/codes.h"
#include "lib/winsim/facts.h"
#include "lib/winsim/faults.h"
#include "lib/winsim/testing.h"

namespace kx::kxtshared {
namespace {

class KxtSharedTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  // Rewrites the simulated facts: present decides whether the library is found, status is what the
  // export writes. A failed ASSERT here returns from this helper only, not from the calling test.
  void Install(bool present, uint32_t status) {
    winsim::Facts facts;
    auto f = facts.Get();
    ASSERT_TRUE(f);
    f->support_library_present = present;
    f->bitlocker_status = status;
    ASSERT_TRUE(facts.Set(*f));
  }

  winsim::ScopedHost host_;
};

TEST_F(KxtSharedTest, StatusOfTheInstalledLibrary) {
  Install(true, 1);
  auto r = GetBitLockerProtectionStatus();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // No reset between the two queries: the cached library is asked again, so the changed status
  // shows at once.
  Install(true, 0);
  r = GetBitLockerProtectionStatus();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(KxtSharedTest, AMissingLibraryIsNotSearchedForAgain) {
  // Before any Install the lookup fails, and that failure becomes the cached outcome.
  auto r = GetBitLockerProtectionStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Unable to find shared dll");
  // Installed later in the same process: the first outcome stays.
  Install(true, 1);
  r = GetBitLockerProtectionStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Unable to find shared dll");
  // Only a reset clears the cached failure; the library installed above is then found.
  ResetForTesting();
  EXPECT_TRUE(GetBitLockerProtectionStatus());
}

TEST_F(KxtSharedTest, TheExportsResultCodeBecomesTheError) {
  Install(true, 1);
  // Result code 4 maps to its fixed message from the table.
  ASSERT_TRUE(winsim::Faults().Add({"GetWindowsBitLockerProtectionStatus", "", 4, 1, 0}));
  auto r = GetBitLockerProtectionStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Error getting the value from the propertystore");
  // A failure past the table reports the system error of the call.
  ASSERT_TRUE(winsim::Faults().Add({"GetWindowsBitLockerProtectionStatus", "", winsim::ERROR_GEN_FAILURE, 1, 0}));
  r = GetBitLockerProtectionStatus();
  ASSERT_FALSE(r);
  // The code is outside 1 to 6, so the error comes from the last-error branch and carries
  // ERROR_GEN_FAILURE.
  EXPECT_EQ(winsim::CodeOf(r.error()), winsim::ERROR_GEN_FAILURE);
  // The test expects this call to succeed and read status 1 as true, so the faults added above
  // affect only the earlier calls.
  EXPECT_TRUE(*GetBitLockerProtectionStatus());
}

TEST_F(KxtSharedTest, ALibraryWithoutTheExportIsLoadedOnce) {
  // Every path exists and each load yields a library lacking the export, so failure comes after
  // Load and loads counts how often loading runs.
  struct CountingLoader final : Loader {
    bool Exists(const std::string&) override { return true; }
    Result<std::shared_ptr<Library>> Load(const std::string&) override {
      ++loads;
      struct NoExport final : Library {
        Result<BitLockerExport> Proc(const std::string& name) override {
          return Error("Failed to find " + name + " procedure in KxtShared.dll");
        }
      };
      return std::shared_ptr<Library>(std::make_shared<NoExport>());
    }
    std::atomic<int> loads{0};
  };
  auto loader = std::make_shared<CountingLoader>();
  ResetForTesting(loader);
  for (int i = 0; i < 3; ++i) {
    auto r = GetBitLockerProtectionStatus();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Failed to find GetWindowsBitLockerProtectionStatus procedure in KxtShared.dll");
  }
  // Three failing queries but one load: the failed lookup is cached together with the rest of the
  // outcome.
  EXPECT_EQ(loader->loads, 1);
}

TEST(KxtSharedCodes, ResultCodeTable) {
  struct Case {
    CallResult r;
    const char* want;  // nullptr: no error
  };
  const Case cases[] = {
      {{0, 0}, nullptr},
      {{0, 5}, nullptr},  // success ignores the last error
      {{1, 0}, "Null pointer passed as input"},
      {{2, 0}, "Initializing COM failed"},
      {{3, 0}, "Unexpected value for value type"},
      {{4, 0}, "Error getting the value from the propertystore"},
      {{5, 0}, "Error getting the propertystore for the item"},
      {{6, 0}, "Invalid property specified"},
      {{7, 0}, "invalid argument"},
      {{99, 5}, "Access is denied."},
  };
  for (const auto& c : cases) {
    auto e = resultCodeError(c.r);
    if (!c.want) {
      EXPECT_FALSE(e) << c.r.code;
      continue;
    }
    ASSERT_TRUE(e) << c.r.code;
    EXPECT_EQ(e->Message(), c.want);
  }
  // A code outside the table with the pending error must yield the shared error object, checked by
  // identity rather than by message.
  auto pending = resultCodeError({0xFFFFFFFF, winsim::ERROR_IO_PENDING});
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->SameAs(errERROR_IO_PENDING));
}

TEST(KxtSharedPath, WhereTheLibraryIsLookedFor) {
  // With LOCALAPPDATA set, the library is looked for under Apps/Kestrix there, whatever directory
  // the program is in.
  EXPECT_EQ(sharedDLLPath("C:/Program Files/Kestrix/kxt.exe", "C:/Users/ann/AppData/Local"),
            "C:/Users/ann/AppData/Local/Apps/Kestrix/KxtShared.dll");
  EXPECT_EQ(sharedDLLPath("kxt.exe", std::nullopt), "Apps/Kestrix/KxtShared.dll");
  EXPECT_EQ(sharedDLLPath("/build/devtasks_test", "/home/ann"), "/build/KxtShared.dll");
}

}  // namespace
}  // namespace kx::kxtshared
