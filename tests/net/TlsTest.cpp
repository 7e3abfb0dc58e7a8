#include "net/TlsWSocket.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "net/Exception.h"
#include "net/TlsCertificate.h"
#include "net/TlsContext.h"
#include "net/WSocketS.h"
#include "tests/net/SocketLog.h"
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

// Its fingerprint and validity are read by the openssl tool in the program's tests.
TEST(TlsCertificateTest, MadeForTheNamesThatCanBeOnesAndReadBackOnlyWhole) {
  const TTlsCertificatePem& made = Certificate();
  auto context = TTlsContext::FromPem(made.Certificate, made.Key);
  EXPECT_EQ(context->Names(), (std::vector<std::string>{"192.168.1.10", "appmsg.gadu-gadu.pl"}));

  const TTlsCertificatePem other = MakeSelfSignedCertificate({"localhost"}, 1);
  for (const auto& [certificate, key, error] :
       {std::tuple{std::string("garbage"), made.Key, "cannot read the certificate"},
        std::tuple{made.Certificate, made.Certificate, "cannot read the private key: there is none"},
        std::tuple{made.Certificate,
                   std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMA==\n"
                               "-----END ENCRYPTED PRIVATE KEY-----\n"),
                   "cannot read the private key: it is protected by a password"},
        std::tuple{made.Certificate, other.Key, "the private key does not belong"}}) {
    const std::string thrown = test::ThrownText([&] { TTlsContext::FromPem(certificate, key); });
    EXPECT_EQ(thrown.rfind(error, 0), 0u) << thrown;
  }
}

// A server with a TLS port on 127.0.0.1 that echoes what its clients send;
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
    TlsPort = std::stoi(Server->TlsListener()->GetBoundPort());
  }
  void TearDown() override {
    Server.reset();
    LoopTest::TearDown();
  }

  std::unique_ptr<TWSocketServer> Server;
  std::vector<std::string> Log;
  int TlsPort = 0;
};

// Garbage, a reset in the middle of the handshake, and a stop there each end their own
// connection only; beside each, a client gets the banner once its handshake is done (in the clear it would
// fail the handshake), and more bytes both ways than the platform holds at once.
TEST_F(TlsTest, BadInputEndsOnlyItsOwnConnectionAndTheOthersAreServed) {
  const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::string big(1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (const auto& [sent, reset, logged] :
       {std::tuple{std::string("GET / HTTP/1.0\r\n\r\n"), false, "10053 http request"},
        std::tuple{helloStart, true, "10054 "}, std::tuple{helloStart, false, "10060 handshake time limit"}}) {
    SCOPED_TRACE(logged);
    Log.clear();
    TDescriptor bad = test::ConnectTo(TlsPort);
    test::SendAll(bad.Get(), sent);
    auto good = std::make_unique<TTlsTestClient>(TlsPort);
    ASSERT_TRUE(good->Handshake());
    if (reset) test::ResetAndClose(bad);
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 1; }));
    EXPECT_EQ(Log, std::vector<std::string>{logged});
    EXPECT_EQ(good->Read(7), "hello\r\n");
    good->Send(big);
    EXPECT_TRUE(good->Read(big.size()) == big);
    good.reset();
    EXPECT_TRUE(PumpUntil([&] { return Log.size() == 2; }));
  }
  // The TLS port closes with the server.
  Server->Close();
  EXPECT_EQ(Server->TlsListener(), nullptr);
  EXPECT_FALSE(test::ConnectTo(TlsPort).Valid());
}

}  // namespace
}  // namespace ordwin
