// GG over TLS in the running program: its certificate made once and kept, the user's used
// instead, and a certificate or a port that cannot be used.
#include "app/Program.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "app/Hints.h"
#include "net/Descriptor.h"
#include "tests/app/ProgramRunner.h"

namespace ordwin {
namespace {

namespace fs = std::filesystem;
using test::Output;
using test::ProgramTest;
using test::TProgram;

std::string Read(const fs::path& file) {
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

// The SHA-256 fingerprint of the certificate in a file, or of the one port 443 serves, as the
// openssl tool prints it.
std::string FingerprintOf(const fs::path& file) {
  return Output("openssl x509 -noout -fingerprint -sha256 -in " + file.string());
}
std::string ServedFingerprint() {
  return Output(
      "timeout 10 openssl s_client -connect 127.0.0.1:443 </dev/null 2>/dev/null | "
      "openssl x509 -noout -fingerprint -sha256 2>/dev/null");
}

class TlsProgramTest : public ProgramTest {
protected:
  // Starts the program until GG over TLS runs or is told not to; leaves the fingerprint port 443
  // serves, when it runs, in Served and the server-address answer to a client asking for TLS in
  // HubAnswer; stops it and returns its output.
  std::string StartAndStop() {
    TProgram program(Home, {"--headless"});
    EXPECT_TRUE(program.ReadUntil([](const std::string& out, const std::string&) {
      return out.find("(TLS)") != std::string::npos;
    })) << program.Out
        << program.Err;
    Served = program.Out.find("na porcie 443") != std::string::npos ? ServedFingerprint() : "";
    HubAnswer = Output("curl -s --max-time 10 'http://127.0.0.1/appsvc/appmsg_ver11.asp?tls=1&fmnumber=1'");
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_EQ(program.Err, "");
    return program.Out;
  }

  const fs::path File() const { return Home / ".config" / "Malvory" / "certyfikat.pem"; }
  std::string Served, HubAnswer;
};

TEST_F(TlsProgramTest, TheCertificateIsMadeOnceAndKeptAndTheUsersIsUsedInstead) {
  if (!PrivateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  const std::string first = StartAndStop();
  const std::string made = Read(File());
  const std::string fingerprint = FingerprintOf(File());
  ASSERT_EQ(fingerprint.rfind("sha256 Fingerprint=", 0), 0u) << fingerprint;
  const std::string logged =
      "<połączenia szyfrowane (TLS) na porcie 443, certyfikat dla localhost, appmsg.gadu-gadu.pl, "
      "odcisk SHA-256 " +
      fingerprint.substr(19);
  EXPECT_NE(first.find("<utworzono certyfikat „" + File().string() + "”\n" + logged), std::string::npos) << first;
  EXPECT_EQ(Served, fingerprint);
  EXPECT_EQ(fs::status(File()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string second = StartAndStop();
  EXPECT_EQ(second.find("utworzono"), std::string::npos) << second;
  EXPECT_NE(second.find(logged), std::string::npos) << second;
  EXPECT_EQ(Served, fingerprint);
  EXPECT_EQ(Read(File()), made);

  // The user's own, an RSA one for another name, in place of the one made.
  const fs::path own = Home / "own";
  Output(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=gg.lan -addext subjectAltName=DNS:gg.lan -keyout " +
      own.string() + ".key -out " + own.string() + ".crt 2>/dev/null && cat " + own.string() + ".crt " + own.string() +
      ".key > " + File().string());
  const std::string users = FingerprintOf(File());
  const std::string third = StartAndStop();
  EXPECT_NE(third.find("certyfikat dla gg.lan, odcisk SHA-256 " + users.substr(19)), std::string::npos) << third;
  EXPECT_EQ(Served, users);
  EXPECT_EQ(HubAnswer, "0 0 localhost:443 localhost");
}

// A certificate that cannot be used, or port 443 held by another server, is told in the log and
// the hints; the GG server runs without TLS, and clients asking for it are sent to 8074.
TEST_F(TlsProgramTest, ACertificateOrAPortThatCannotBeUsedIsToldAndGgRunsWithoutTls) {
  if (!PrivateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  StartAndStop();
  const std::string whole = Read(File());
  const std::string reason = "cannot read the private key: there is none";
  struct TCase {
    const char* Name;
    std::string Certificate;
    bool HoldPort;
    std::string Logged, Hint;
  };
  for (const TCase& c :
       {TCase{"a certificate without its key", whole.substr(0, whole.find("-----BEGIN PRIVATE KEY")), false,
              "<nie udało się użyć certyfikatu „" + File().string() + "” (" + reason +
                  "); połączenia szyfrowane (TLS) nie działają",
              TlsCertificateHint(File().string(), reason)},
        TCase{"port 443 held", whole, true,
              "<nie udało się otworzyć portu 443 (Error 10048 in function Bind: Address already in use); połączenia "
              "szyfrowane (TLS) nie działają",
              TlsPortHint(443)}}) {
    SCOPED_TRACE(c.Name);
    std::ofstream(File()) << c.Certificate;
    TDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    if (c.HoldPort) {
      ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) + ::listen(holder.Get(), 1), 0);
    }
    const std::string out = StartAndStop();
    EXPECT_NE(out.find(c.Hint + "\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.Logged + "\n"), std::string::npos) << out;
    EXPECT_EQ(HubAnswer, "0 0 localhost:8074 localhost");
    EXPECT_EQ(Read(File()), c.Certificate);
  }
}

}  // namespace
}  // namespace ordwin
