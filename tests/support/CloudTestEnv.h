#pragma once
// Process-wide set-up of the tests against the cloud API stand-in: a temporary settings
// folder and a test CA that the TLS client trusts, made before the first TLS use.
#include "tests/support/TestCA.h"

namespace cloudtest {

struct Environment {
    testsupport::TestTempDir dir;
    testsupport::TestCA ca{dir.path(), "cloud-test-ca"};
    testsupport::TestCertFiles leaf;  // for 127.0.0.1 and localhost
};

Environment& Env();

}  // namespace cloudtest
