#pragma once
// Certificates made by the openssl command in a scratch folder, for the TLS tests: CAs,
// certificates they issue, and the files of `openssl ca` (which can make certificates of a past
// period).
#include "TestSupport.h"

#include <string>

namespace VykTest {

// Runs a shell command in folder dir; its standard output (standard error dropped).
inline std::string ShellIn(const std::string& dir, const std::string& cmd)
{
    return CommandOutput("cd '" + dir + "' && " + cmd + " 2>/dev/null");
}

// openssl req's options for a new key without a pass phrase.
inline std::string EcKeyOption() { return " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"; }
inline std::string RsaKeyOption() { return " -newkey rsa:2048 -nodes"; }

// The extensions of a CA certificate that another CA issues (an -extfile for MakeIssuedCert).
inline const char* CaExtensions()
{
    return "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
}

// A self-signed CA certificate <name>.pem with its new key <name>.key in dir, valid 30 days.
inline void MakeCaCert(const std::string& dir, const std::string& name, const std::string& subject,
                       const std::string& keyOption = EcKeyOption())
{
    ShellIn(dir, "openssl req -x509" + keyOption + " -keyout " + name + ".key -out " + name + ".pem -days 30 -subj '" +
                     subject + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
}

// A certificate <name>.pem for subject with its new key <name>.key, issued by <ca>.pem / <ca>.key
// with the extensions of the file extFile (in dir), valid 30 days.
inline void MakeIssuedCert(const std::string& dir, const std::string& name, const std::string& subject,
                           const std::string& ca, const std::string& extFile,
                           const std::string& keyOption = EcKeyOption())
{
    ShellIn(dir, "openssl req -new" + keyOption + " -keyout " + name + ".key -out " + name + ".csr -subj '" + subject +
                     "'");
    ShellIn(dir, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
                     name + ".pem -days 30 -extfile " + extFile);
}

// The files of `openssl ca -config ca.cnf` in dir: the configuration (copying the request's
// extensions when asked), an empty database and serial 01.
inline void WriteOpensslCaConfig(const std::string& dir, bool copyExtensions)
{
    WriteFile(dir + "/ca.cnf", std::string("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                                           "serial=serial\ndefault_md=sha256\npolicy=p\n") +
                                   (copyExtensions ? "copy_extensions=copy\n" : "") + "[p]\ncommonName=supplied\n");
    WriteFile(dir + "/index.txt", "");
    WriteFile(dir + "/serial", "01\n");
}

} // namespace VykTest
