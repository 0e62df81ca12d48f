// C_Initialize / C_Finalize: repeated calls, mutex arguments, and which lock is used.
#include "tests/pkcs11/module_under_test.h"

#include "platform/named_mutex.h"

#include <bit>
#include <chrono>
#include <future>

namespace halvesta::pkcs11::test {
namespace {

TEST_F(ModuleTest, InitializeTwiceThenFinalizeAndInitializeAgain) {
    EXPECT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(p11().C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_Finalize(nullptr), CKR_OK);
}

// A non-null reserved pointer is refused both before and after initialization. The refused
// C_Initialize leaves the library uninitialized, which is why the plain C_Initialize after it can
// succeed.
TEST_F(ModuleTest, ReservedPointersAreRefused) {
    int dummy = 0;
    EXPECT_EQ(p11().C_Finalize(&dummy), CKR_ARGUMENTS_BAD) << "not initialized";
    // Value-initialised, so only pReserved is set and the flags and all four mutex functions stay
    // zero; the refusal therefore comes from the reserved pointer alone.
    CK_C_INITIALIZE_ARGS args{};
    args.pReserved = &dummy;
    EXPECT_EQ(p11().C_Initialize(&args), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11().C_Finalize(&dummy), CKR_ARGUMENTS_BAD) << "initialized";
    EXPECT_EQ(p11().C_Finalize(nullptr), CKR_OK);
}

// Application mutex functions that count their calls and check the handle they get back.
struct app_mutex {
    // Static state shared by every callback and every test in the process; reset() must run before
    // each scenario, or counts from an earlier initialization leak into the checks.
    static inline int created, destroyed, locked, unlocked, bad_handle;
    // What create and lock return, so a test can make mutex creation or locking fail on demand.
    static inline CK_RV create_result = CKR_OK, lock_result = CKR_OK;
    // The address of token, not its value, is the handle: create hands out &token and check counts
    // any other pointer it receives as a bad handle.
    static inline int token;  // the handle handed out

    static void reset(CK_RV create_rv = CKR_OK, CK_RV lock_rv = CKR_OK) {
        created = destroyed = locked = unlocked = bad_handle = 0;
        create_result = create_rv;
        lock_result = lock_rv;
    }
    // The attempt is counted even when it fails; on failure *m is left as the caller had it.
    static CK_RV create(CK_VOID_PTR_PTR m) {
        ++created;
        if (create_result != CKR_OK) return create_result;
        *m = &token;
        return CKR_OK;
    }
    // Shared body of destroy, lock and unlock: records a wrong handle, bumps the given counter and
    // returns rv. Only lock passes a configurable result; the other two always report CKR_OK.
    static CK_RV check(CK_VOID_PTR m, int& counter, CK_RV rv = CKR_OK) {
        if (m != &token) ++bad_handle;
        ++counter;
        return rv;
    }
    static CK_RV destroy(CK_VOID_PTR m) { return check(m, destroyed); }
    static CK_RV lock(CK_VOID_PTR m) { return check(m, locked, lock_result); }
    static CK_RV unlock(CK_VOID_PTR m) { return check(m, unlocked); }
};

// Every subset of the four functions, with and without CKF_OS_LOCKING_OK: none or all four
// are accepted, one to three are refused and leave the library uninitialized.
TEST_F(ModuleTest, MutexFunctionCountsDecideAcceptance) {
    // 2 flag values times 16 masks gives 32 initializations. Bit 1 gives CreateMutex, 2
    // DestroyMutex, 4 LockMutex and 8 UnlockMutex; e.g. mask 5 sets CreateMutex and LockMutex,
    // popcount 2, so CKR_ARGUMENTS_BAD is expected.
    for (CK_FLAGS flags : {CK_FLAGS{0}, CK_FLAGS{CKF_OS_LOCKING_OK}}) {
        for (unsigned mask = 0; mask < 16; ++mask) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", functions mask " +
                         std::to_string(mask));
            app_mutex::reset();
            CK_C_INITIALIZE_ARGS args{};
            args.flags = flags;
            if (mask & 1u) args.CreateMutex = app_mutex::create;
            if (mask & 2u) args.DestroyMutex = app_mutex::destroy;
            if (mask & 4u) args.LockMutex = app_mutex::lock;
            if (mask & 8u) args.UnlockMutex = app_mutex::unlock;
            const int given = std::popcount(mask);
            const CK_RV expected = (given == 0 || given == 4) ? CKR_OK : CKR_ARGUMENTS_BAD;
            ASSERT_EQ(p11().C_Initialize(&args), expected);
            CK_INFO info{};
            // C_GetInfo shows whether the initialization took effect: after a refused C_Initialize
            // it must report CKR_CRYPTOKI_NOT_INITIALIZED.
            EXPECT_EQ(p11().C_GetInfo(&info),
                      expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED);
            // Called whatever the outcome; after a refused initialization it returns
            // CKR_CRYPTOKI_NOT_INITIALIZED, which is deliberately not checked.
            p11().C_Finalize(nullptr);
            // Only a full set of four functions makes the module create a mutex, and exactly one;
            // with CKF_OS_LOCKING_OK also set, the application functions are still the ones used.
            EXPECT_EQ(app_mutex::created, given == 4 ? 1 : 0);
        }
    }
}

TEST_F(ModuleTest, ApplicationMutexFunctionsGuardEveryCall) {
    app_mutex::reset();
    // Positional aggregate in CK_C_INITIALIZE_ARGS order: CreateMutex, DestroyMutex, LockMutex,
    // UnlockMutex, flags, pReserved.
    CK_C_INITIALIZE_ARGS args{
        app_mutex::create, app_mutex::destroy, app_mutex::lock, app_mutex::unlock, 0, nullptr};
    ASSERT_EQ(p11().C_Initialize(&args), CKR_OK);
    EXPECT_EQ(app_mutex::created, 1);
    CK_INFO info{};
    ASSERT_EQ(p11().C_GetInfo(&info), CKR_OK);
    CK_SLOT_ID slot = 0;
    // CKF_DONT_BLOCK makes the call return at once; with no slot event pending the answer is
    // CKR_NO_EVENT.
    EXPECT_EQ(p11().C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    // At least one lock for each of the two calls. Equal lock and unlock counts show every lock is
    // released, including on the CKR_NO_EVENT path.
    EXPECT_GE(app_mutex::locked, 2);
    EXPECT_EQ(app_mutex::locked, app_mutex::unlocked);
    ASSERT_EQ(p11().C_Finalize(nullptr), CKR_OK);
    // C_Finalize destroys the single mutex; a zero bad_handle shows every callback got back the
    // pointer that create handed out.
    EXPECT_EQ(app_mutex::destroyed, 1);
    EXPECT_EQ(app_mutex::bad_handle, 0);
}

// A lock that cannot be created or taken never lets a call run unprotected.
TEST_F(ModuleTest, LockFailuresAreNotIgnored) {
    CK_C_INITIALIZE_ARGS args{
        app_mutex::create, app_mutex::destroy, app_mutex::lock, app_mutex::unlock, 0, nullptr};
    // Creation fails: C_Initialize reports CKR_CANT_LOCK instead of passing on the callback's
    // CKR_HOST_MEMORY, and leaves the library uninitialized.
    app_mutex::reset(CKR_HOST_MEMORY);
    EXPECT_EQ(p11().C_Initialize(&args), CKR_CANT_LOCK);
    CK_INFO info{};
    EXPECT_EQ(p11().C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

    // The mutex is created, but every lock attempt fails with CKR_GENERAL_ERROR.
    app_mutex::reset(CKR_OK, CKR_GENERAL_ERROR);
    ASSERT_EQ(p11().C_Initialize(&args), CKR_OK);
    EXPECT_NE(p11().C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(app_mutex::unlocked, 0) << "released a lock it never held";
}

// With no mutex functions the calls serialise on the machine-wide named mutex: while another
// holder has it, a call waits; once it is released, the call completes.
TEST_F(ModuleTest, DefaultLockIsTheMachineWideNamedMutex) {
    // Both a null argument and CKF_OS_LOCKING_OK without functions must lead to the same named
    // mutex.
    for (bool os_locking : {false, true}) {
        SCOPED_TRACE(os_locking ? "CKF_OS_LOCKING_OK" : "no arguments");
        CK_C_INITIALIZE_ARGS args{};
        // The flag is always set, but args is only passed on the os_locking run; the other run
        // passes null.
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(p11().C_Initialize(os_locking ? &args : nullptr), CKR_OK);

        platform::named_mutex_record rec;
        // Takes the module's named mutex under the same name before the call starts, so the module
        // cannot get it.
        ASSERT_EQ(platform::create_named_mutex(&rec, "Global\\halvesta_pkcs11_mutex"), 0);
        ASSERT_GE(platform::wait_named_mutex(&rec, platform::wait_forever), 1);
        // The call runs on another thread while this thread keeps holding the mutex.
        auto call = std::async(std::launch::async, [&] {
            CK_INFO info{};
            return p11().C_GetInfo(&info);
        });
        // No result within 200 ms means the call is blocked on the lock instead of running
        // alongside the holder.
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the call did not wait for the lock";
        // Closing the record gives up the hold; get() then waits until the blocked call has
        // finished and returns its result.
        platform::close_named_mutex(&rec);
        EXPECT_EQ(call.get(), CKR_OK);
        EXPECT_EQ(p11().C_Finalize(nullptr), CKR_OK);
    }
}

}  // namespace
}  // namespace halvesta::pkcs11::test
