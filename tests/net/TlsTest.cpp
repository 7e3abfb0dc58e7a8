#include "net/TlsWSocket.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/Exception.h"
#include "net/TlsCertificate.h"
#include "net/TlsContext.h"
#include "net/WSocketS.h"
#include "tests/net/TestLoop.h"
#include "tests/net/TlsTestClient.h"

namespace ordwin {
namespace {

using test::PumpUntil;
using test::TTlsTestClient;

const TTlsCertificatePem& Certificate() {
  static const TTlsCertificatePem made =
      MakeSelfSignedCertificate({"192.168.1.10", "appmsg.gadu-gadu.pl", "zła nazwa"}, 3650);
  return made;
}

// What the openssl tool says of a PEM certificate.
std::string OpensslSays(const std::string& pem, const std::string& arguments) {
  const std::string file = ::testing::TempDir() + "/certificate.pem";
  std::ofstream(file) << pem;
  std::string said;
  if (FILE* out = ::popen(("openssl x509 -noout " + arguments + " -in " + file + " 2>&1").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof(line), out) != nullptr) said += line;
    ::pclose(out);
  }
  return said;
}

TEST(TlsCertificateTest, MadeForItsNamesForTenYearsAndReadAsTheToolReadsIt) {
  const TTlsCertificatePem& made = Certificate();
  auto context = TTlsContext::FromPem(made.Certificate, made.Key);
  EXPECT_EQ(context->Names(), (std::vector<std::string>{"192.168.1.10", "appmsg.gadu-gadu.pl"}));
  EXPECT_EQ(OpensslSays(made.Certificate, "-fingerprint -sha256"),
            "sha256 Fingerprint=" + context->Fingerprint() + "\n");
  EXPECT_EQ(OpensslSays(made.Certificate, "-subject -ext subjectAltName,basicConstraints"),
            "subject=O = Ordwin, CN = 192.168.1.10\nX509v3 Basic Constraints: critical\n    CA:FALSE\n"
            "X509v3 Subject Alternative Name: \n    IP Address:192.168.1.10, DNS:appmsg.gadu-gadu.pl\n");
  EXPECT_EQ(OpensslSays(made.Certificate, "-checkend " + std::to_string(3649 * 86400)),
            "Certificate will not expire\n");
  EXPECT_EQ(OpensslSays(made.Certificate, "-checkend " + std::to_string(3650 * 86400 + 60)),
            "Certificate will expire\n");

  const TTlsCertificatePem other = MakeSelfSignedCertificate({"localhost"}, 1);
  for (const auto& [certificate, key, error] :
       {std::tuple{std::string("garbage"), made.Key, "cannot read the certificate"},
        std::tuple{made.Certificate, made.Certificate, "cannot read the private key: there is none"},
        std::tuple{made.Certificate,
                   std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMA==\n"
                               "-----END ENCRYPTED PRIVATE KEY-----\n"),
                   "cannot read the private key: it is protected by a password"},
        std::tuple{made.Certificate, other.Key, "the private key does not belong"}}) {
    try {
      TTlsContext::FromPem(certificate, key);
      ADD_FAILURE() << error;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message().rfind(error, 0), 0u) << e.Message();
    }
  }
}

// A server with a plain port and a TLS port on 127.0.0.1 that echoes what its clients send;
// Log has each client's close, its error and TlsError.
class TlsTest : public test::LoopTest {
protected:
  void SetUp() override {
    LoopTest::SetUp();
    Server = std::make_unique<TWSocketServer>(nullptr);
    Server->Banner = "hello";
    Server->OnClientConnect = [this](TObject*, TWSocketClient* c, uint16_t) {
      c->OnDataAvailable = [c](TObject*, uint16_t) { c->SendString(c->ReceiveString()); };
      c->OnSessionClosed = [this, c](TObject*, uint16_t error) {
        Log.push_back(std::to_string(error) + " " + c->TlsError());
      };
    };
    Server->SetAddr("127.0.0.1");
    Server->SetPort("0");
    Server->Listen();
    Server->ListenTls("0", TTlsContext::FromPem(Certificate().Certificate, Certificate().Key), 2000);
    Port = std::stoi(Server->GetBoundPort());
    TlsPort = std::stoi(Server->TlsListener()->GetBoundPort());
  }
  void TearDown() override {
    Server.reset();
    LoopTest::TearDown();
  }

  std::unique_ptr<TWSocketServer> Server;
  std::vector<std::string> Log;
  int Port = 0, TlsPort = 0;
};

TEST_F(TlsTest, TheBannerWaitsForTheHandshakeAndEveryByteCrossesBothWays) {
  TTlsTestClient client(TlsPort);
  TDescriptor plain = test::ConnectTo(Port);
  ASSERT_TRUE(PumpUntil([&] { return Server->CountClients() == 2; }));
  // A banner sent in the clear would fail the client's handshake.
  ASSERT_TRUE(client.Handshake());
  EXPECT_EQ(client.Read(7), "hello\r\n");
  std::string plainGot;
  EXPECT_TRUE(PumpUntil([&] { return test::DrainPeer(plain.Get(), plainGot) || plainGot.size() >= 7; }));
  EXPECT_EQ(plainGot, "hello\r\n");

  // More than the platform holds at once, both ways: records go out as room comes.
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  client.Send(big);
  EXPECT_TRUE(client.Read(big.size()) == big);

  // The TLS port closes with the server.
  Server->Close();
  EXPECT_EQ(Server->TlsListener(), nullptr);
  EXPECT_FALSE(test::ConnectTo(TlsPort).Valid());
}

// Garbage, a reset in the middle of the handshake, and silence each end their own connection
// only; another client is served all the same.
TEST_F(TlsTest, BadInputEndsOnlyItsOwnConnection) {
  struct TCase {
    const char* Name;
    std::string Sent;
    bool Reset;
    std::string Logged;
  };
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (const TCase& c : {TCase{"an HTTP request", "GET / HTTP/1.0\r\n\r\n", false, "10053 http request"},
                         TCase{"a record too long", std::string("\x17\x03\x03\xff\xff", 5) + std::string(70000, 'x'),
                               false, "10053 packet length too long"},
                         TCase{"a reset mid-handshake", helloStart, true, "10054 "},
                         TCase{"silence", "", false, "10060 handshake time limit"}}) {
    SCOPED_TRACE(c.Name);
    Log.clear();
    TDescriptor bad = test::ConnectTo(TlsPort);
    test::SendAll(bad.Get(), c.Sent);
    auto good = std::make_unique<TTlsTestClient>(TlsPort);
    ASSERT_TRUE(good->Handshake());
    if (c.Reset) {
      PumpUntil([&] { return Server->CountClients() == 2; });
      test::ResetAndClose(bad);
    }
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 1; }));
    EXPECT_EQ(Log, std::vector<std::string>{c.Logged});
    EXPECT_EQ(good->Read(7), "hello\r\n");
    good->Send("still here");
    EXPECT_EQ(good->Read(10), "still here");
    good.reset();
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 2; }));
  }
}

}  // namespace
}  // namespace ordwin
