// The TLS tests' certificates, made with openssl by make_test_certs.sh
// (its header lists them) in a directory of their own.
#pragma once

#include <stdlib.h>
#include <string>

// Makes /tmp/PREFIX-XXXXXX with the certificates in it; its path, or ""
// when it could not be made.  The caller removes it.
inline std::string MakeTestCerts(const char *prefix)
{
    std::string dir = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return "";
    std::string cmd = std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + dir;
    if (system(cmd.c_str()) != 0) {
        (void)system(("rm -rf '" + dir + "'").c_str());
        return "";
    }
    return dir;
}
