#include "certificates/pem.h"

#include <gtest/gtest.h>

#include "certificates/der.h"

namespace vivodareze::certificates {
namespace {

std::vector<PEMBlock> DecodeAll(std::string_view text) {
  std::vector<PEMBlock> out;
  while (auto b = DecodePEM(text)) out.push_back(std::move(*b));
  return out;
}

TEST(PEM, EncodeDecodeRoundTripWithHeadersAndLongContent) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 7);
  PEMBlock block{"EC PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00"}}, bytes};
  std::string text = EncodePEM(block);
  EXPECT_TRUE(text.starts_with("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"));
  EXPECT_TRUE(text.ends_with("\n-----END EC PRIVATE KEY-----\n"));

  std::string_view rest = text;
  auto decoded = DecodePEM(rest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Type, block.Type);
  EXPECT_EQ(decoded->Headers, block.Headers);
  EXPECT_EQ(decoded->Bytes, bytes);
  EXPECT_TRUE(rest.empty());
}

TEST(PEM, WalksBlocksAndSkipsMalformedOnes) {
  std::string good1 = EncodePEM(PEMBlock{"CERTIFICATE", {}, "one"});
  std::string good2 = EncodePEM(PEMBlock{"RSA PRIVATE KEY", {}, "two"});
  std::string text = "leading text\n" + good1 +
                     "-----BEGIN BROKEN-----\n!!!not base64!!!\n-----END BROKEN-----\n"
                     "-----BEGIN MISMATCH-----\nAAAA\n-----END OTHER-----\n"
                     "\r\n" + good2 + "trailing text";
  auto blocks = DecodeAll(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].Bytes, "one");
  EXPECT_EQ(blocks[1].Type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[1].Bytes, "two");

  std::string_view none = "no blocks at all";
  EXPECT_FALSE(DecodePEM(none).has_value());
  EXPECT_EQ(none, "no blocks at all");
  // Carriage returns and blanks inside the body are tolerated; a block cut
  // off before its END line is not.
  auto crlf = DecodeAll("-----BEGIN X-----\r\nb25l\r\n-----END X-----\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].Bytes, "one");
  EXPECT_TRUE(DecodeAll("-----BEGIN X-----\nb25l\n").empty());
  EXPECT_TRUE(DecodeAll("-----BEGIN X-----").empty());
}

TEST(PEM, PrivateKeyBlockTypes) {
  for (auto t : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}) {
    EXPECT_TRUE(IsPrivateKeyBlockType(t)) << t;
  }
  for (auto t : {"CERTIFICATE", "PUBLIC KEY", "XPRIVATE KEY", "PRIVATE KEY INFO", ""}) {
    EXPECT_FALSE(IsPrivateKeyBlockType(t)) << t;
  }
}

TEST(Base64, Table) {
  struct Case {
    std::string plain, encoded;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{std::string("\xff\xfe", 2), "//4="}}) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain);
  }
  for (auto bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy\r\n"), "foobar");
}

TEST(DER, Encodings) {
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(hex(der::Integer(0)), "020100");
  EXPECT_EQ(hex(der::Integer(127)), "02017f");
  EXPECT_EQ(hex(der::Integer(128)), "02020080");
  EXPECT_EQ(hex(der::Integer(-1)), "0201ff");
  EXPECT_EQ(hex(der::Integer(-129)), "0202ff7f");
  EXPECT_EQ(hex(der::Null()), "0500");
  EXPECT_EQ(hex(*der::ObjectIdentifier("1.2.840.113549.1.1.1")), "06092a864886f70d010101");
  EXPECT_EQ(hex(*der::ObjectIdentifier("1.3.6.1.4.1.42.2.17.1.1")), "060a2b060104012a02110101");
  EXPECT_EQ(hex(der::OctetString(std::string(200, 'a'))).substr(0, 6), "0481c8");
  EXPECT_EQ(hex(der::OctetString(std::string(300, 'a'))).substr(0, 8), "0482012c");
  for (auto bad : {"", "1", "1.", "3.1", "1.40", "1.a.3"}) EXPECT_FALSE(der::ObjectIdentifier(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vivodareze::certificates
