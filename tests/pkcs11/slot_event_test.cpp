// C_WaitForSlotEvent through the exported ABI, with no PC/SC daemon behind it.
#include "tests/pkcs11/module_under_test.h"

#include <chrono>
#include <future>
#include <thread>

namespace halvesta::pkcs11::test {
namespace {

TEST_F(ModuleTest, WaitForSlotEventChecksItsArguments) {
    CK_SLOT_ID slot = 99;
    EXPECT_EQ(p11().C_WaitForSlotEvent(0, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_WaitForSlotEvent(2, &slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11().C_WaitForSlotEvent(CKF_DONT_BLOCK | 2, &slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11().C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(p11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(slot, 99u) << "no slot stored without an event";
}

// A blocking wait in one thread ends when another thread finalizes (about 300 ms expected; the
// bound here is generous). It also ends for a finalize followed at once by a new initialize.
TEST_F(ModuleTest, BlockingWaitEndsWithFinalize) {
    for (bool reinitialize : {false, true}) {
        SCOPED_TRACE(reinitialize ? "finalize then initialize" : "finalize");
        ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
        auto wait = std::async(std::launch::async, [&] {
            CK_SLOT_ID slot = 0;
            return p11().C_WaitForSlotEvent(0, &slot, nullptr);
        });
        // Give the wait time to block before pulling the library from under it.
        EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
        ASSERT_EQ(p11().C_Finalize(nullptr), CKR_OK);
        if (reinitialize) {
            ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
        }
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(wait.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
        p11().C_Finalize(nullptr);
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
