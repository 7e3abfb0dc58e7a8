// GG over TLS in the running program: its certificate made once (for ten years) and kept, the
// user's used instead, and a certificate or a port that cannot be used.
#include "app/Program.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "app/Hints.h"
#include "net/Descriptor.h"
#include "tests/app/ProgramRunner.h"

namespace ordwin {
namespace {

using test::Output;

// The SHA-256 fingerprint the openssl tool reads from the PEM certificate in source ("-in FILE"),
// or from what port 443 serves (empty), without the end of its line.
std::string Fingerprint(const std::string& source = "") {
  std::string line =
      Output(source.empty() ? "timeout 10 openssl s_client -connect 127.0.0.1:443 </dev/null 2>/dev/null "
                              "| openssl x509 -noout -fingerprint -sha256 2>&1"
                            : "openssl x509 -noout -fingerprint -sha256 " + source);
  const size_t at = line.find('=');
  return at == std::string::npos ? line : line.substr(at + 1, line.size() - at - 2);
}

class TlsProgramTest : public test::ProgramTest {
protected:
  // Runs the program until GG over TLS runs or is told not to, and returns its output; leaves
  // what port 443 serves while it runs in Served and the server-address answer to a client that
  // asks for TLS in HubAnswer.
  std::string StartAndStop() {
    test::TProgram program(Home, {"--headless"});
    EXPECT_TRUE(
        program.ReadUntil([](const std::string& out, const std::string&) { return out.find("(TLS)") != out.npos; }));
    Served = program.Out.find("na porcie 443") != std::string::npos ? Fingerprint() : "";
    HubAnswer = Output("curl -s --max-time 10 'http://127.0.0.1/appsvc/appmsg_ver11.asp?tls=1&fmnumber=1'");
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_EQ(program.Err, "");
    return program.Out;
  }
  std::string Pem() { return Output("cat " + File()); }
  std::string File() const { return (Home / ".config" / "Malvory" / "certyfikat.pem").string(); }

  std::string Served, HubAnswer;
};

TEST_F(TlsProgramTest, TheCertificateIsMadeOnceAndKeptTheUsersIsUsedInsteadAndOneThatCannotBeIsTold) {
  if (!PrivateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  const std::string first = StartAndStop(), made = Pem(), fingerprint = Fingerprint("-in " + File());
  EXPECT_NE(
      first.find("<utworzono certyfikat „" + File() + "”\n<połączenia szyfrowane (TLS) na porcie 443, certyfikat " +
                 "dla localhost, appmsg.gadu-gadu.pl, odcisk SHA-256 " + fingerprint + "\n"),
      std::string::npos)
      << first;
  EXPECT_EQ(Served, fingerprint);
  EXPECT_EQ(HubAnswer, "0 0 localhost:443 localhost");
  EXPECT_EQ(Output("openssl x509 -checkend 315446400 -in " + File()), "Certificate will not expire\n");  // 3651 days
  EXPECT_EQ(Output("openssl x509 -checkend 315619200 -in " + File()), "Certificate will expire\n");      // 3653 days
  EXPECT_EQ(std::filesystem::status(File()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const std::string second = StartAndStop();
  EXPECT_EQ(second.find("utworzono"), std::string::npos) << second;
  EXPECT_EQ(Served, fingerprint);
  EXPECT_EQ(Pem(), made);

  // The user's own, an RSA one for another name, in its place.
  const std::string own = (Home / "own").string();
  Output(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=gg.lan -addext subjectAltName=DNS:gg.lan " +
      ("-keyout " + own + ".key -out " + own + ".crt 2>/dev/null && cat " + own + ".crt " + own + ".key >" + File()));
  const std::string users = Fingerprint("-in " + File());
  EXPECT_NE(StartAndStop().find("certyfikat dla gg.lan, odcisk SHA-256 " + users + "\n"), std::string::npos);
  EXPECT_EQ(Served, users);

  // A certificate that cannot be used, or port 443 held by another server, is told in the log and
  // the hints; the GG server runs without TLS, clients asking for it are sent to 8074, and the
  // file is left as it was.
  const std::string whole = Pem(), reason = "cannot read the private key: there is none";
  for (const auto& [holdPort, logged, hint] :
       {std::tuple{false, "<nie udało się użyć certyfikatu „" + File() + "” (" + reason,
                   TlsCertificateHint(File(), reason)},
        std::tuple{
            true,
            std::string("<nie udało się otworzyć portu 443 (Error 10048 in function Bind: Address already in use"),
            TlsPortHint(443)}}) {
    const std::string pem = holdPort ? whole : whole.substr(0, whole.find("-----BEGIN PRIVATE KEY"));
    std::ofstream(File()) << pem;
    TDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{AF_INET, htons(443), {}, {}};
    ASSERT_TRUE(!holdPort || (::bind(holder.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                              ::listen(holder.Get(), 1) == 0));
    const std::string out = StartAndStop();
    EXPECT_NE(out.find(hint + "\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(logged + "); połączenia szyfrowane (TLS) nie działają\n"), std::string::npos) << out;
    EXPECT_EQ(HubAnswer, "0 0 localhost:8074 localhost");
    EXPECT_EQ(Pem(), pem);
  }
}

}  // namespace
}  // namespace ordwin
