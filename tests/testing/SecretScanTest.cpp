#include "testing/LogCapture.h"
#include "testing/SecretScan.h"

#include <platform/Logger.h>

#include <gtest/gtest.h>

using testing_support::holdsSecret;

namespace {

constexpr char TOKEN[] = "eyJhbGciOiJSUzI1NiJ9.eyJqdGkiOiIxIn0.c2lnbmF0dXJl";

}  // namespace

TEST(SecretScanTest, FindsATokenAnywhereInALine) {
    EXPECT_TRUE(holdsSecret(TOKEN));
    EXPECT_TRUE(holdsSecret("refused: \"" + std::string(TOKEN) + "\", error=8002"));
    EXPECT_TRUE(holdsSecret(std::string("a\0b\n", 4) + TOKEN));
}

TEST(SecretScanTest, FindsATokenThatIsCutOff) {
    EXPECT_TRUE(holdsSecret("refused: eyJhbGciOiJSUzI1NiJ9.eyJqd"));
    EXPECT_TRUE(holdsSecret("claims eyJqdGkiOiIxIn0.c2ln"));
}

TEST(SecretScanTest, FindsPrivateKeys) {
    for (const char* kind : {"", "RSA ", "EC ", "ENCRYPTED "}) {
        EXPECT_TRUE(holdsSecret("key: -----BEGIN " + std::string(kind) + "PRIVATE KEY-----\nMII"));
    }
}

TEST(SecretScanTest, FindsTheCredentialsOfAConnection) {
    EXPECT_TRUE(holdsSecret("cannot connect to Driver=x;UID=me;PWD=secret;"));
    EXPECT_TRUE(holdsSecret("cannot connect to Driver=x;pwd={a;b}"));
    EXPECT_TRUE(holdsSecret("cannot connect to Driver=x;Password=secret"));
}

TEST(SecretScanTest, LooksThroughALongLine) {
    std::string filler;
    filler.resize(10'000'000, 'x');
    EXPECT_FALSE(holdsSecret(filler));
    EXPECT_TRUE(holdsSecret(filler + " " + TOKEN));
}

TEST(SecretScanTest, FindsNothingInOrdinaryLines) {
    for (const char* line :
         {"", "Verification of JWT failed", "Failed to get role IDS, error=8002", "-----BEGIN PUBLIC KEY-----",
          "-----BEGIN CERTIFICATE-----", "Received JSON: {\"data\":{}}", "password authentication failed", "eyJ."}) {
        EXPECT_FALSE(holdsSecret(line)) << line;
    }
}

TEST(SecretScanTest, EndsAProgramThatLogsASecretWithoutShowingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const testing_support::LogCapture log;
            logmsgf(16, "SomeClass::method", "refused %s", TOKEN);
        },
        testing::KilledBySignal(SIGABRT), "^A secret is in the log, in a line of SomeClass::method\n$");
}

// Run by a test of its own, which passes when ctest takes the output for a failure.
TEST(SecretScanTest, DISABLED_LogsATokenToTheStandardErrorStream) {
    logmsgf(16, "SomeClass::method", "refused %s", TOKEN);
}
