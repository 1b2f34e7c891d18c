// Reading bundles' Info.plist files, XML and binary, into the fields the simulated Mac uses and
// into a JSON-shaped dictionary.
#include <string>

#include <gtest/gtest.h>

#include "platform/macsim/info_plist.h"

namespace {

// The tests feed property lists to the parser as byte strings in memory, so no bundle or process
// is needed. parseInfoPlist picks out the few fields of BundleInfo, plistToJson converts the whole
// dictionary, and infoPlistXml is the way back from fields to text. XML input is wrapped by this
// function, so each test spells out only the body; binary input comes from the byte table below.
std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// {"CFBundleIdentifier": "com.example.bin", "CFBundleURLTypes": [{"CFBundleURLSchemes": ["https"]}]}
// in the binary format.
const unsigned char kBinary[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x03, 0x02, 0x04, 0x5f, 0x10, 0x12, 0x43, 0x46, 0x42,
    0x75, 0x6e, 0x64, 0x6c, 0x65, 0x49, 0x64, 0x65, 0x6e, 0x74, 0x69, 0x66, 0x69, 0x65, 0x72, 0x5f, 0x10, 0x0f, 0x63,
    0x6f, 0x6d, 0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x62, 0x69, 0x6e, 0x5f, 0x10, 0x10, 0x43, 0x46,
    0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x55, 0x52, 0x4c, 0x54, 0x79, 0x70, 0x65, 0x73, 0xa1, 0x05, 0xd1, 0x06, 0x07,
    0x5f, 0x10, 0x12, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x55, 0x52, 0x4c, 0x53, 0x63, 0x68, 0x65, 0x6d,
    0x65, 0x73, 0xa1, 0x08, 0x55, 0x68, 0x74, 0x74, 0x70, 0x73, 0x08, 0x0d, 0x22, 0x34, 0x47, 0x49, 0x4c, 0x61, 0x63,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69};

TEST(InfoPlist, ReadsBinaryAndXmlAlike) {
  // The length is passed explicitly because the table contains zero bytes, at which a plain C
  // string would end.
  const std::string binary(reinterpret_cast<const char*>(kBinary), sizeof kBinary);
  const std::string xml = xmlPlist(
      "<dict><key>CFBundleIdentifier</key><string>com.example.bin</string>"
      "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
      "<array><string>https</string></array></dict></array></dict>");
  for (const auto& bytes : {binary, xml}) {
    auto info = macsim::parseInfoPlist(bytes);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->identifier, "com.example.bin");
    EXPECT_EQ(info->urlSchemes, std::vector<std::string>{"https"});
    // Neither form has a name key, and that is reported as no value, not as an empty string or an
    // error.
    EXPECT_EQ(info->name, std::nullopt);
  }
}

// A value of the wrong type drops only itself: the integer identifier is lost, but the name beside
// it is still read and parsing succeeds.
TEST(InfoPlist, ValuesOfTheWrongKindCountAsAbsent) {
  auto info = macsim::parseInfoPlist(xmlPlist(
      "<dict><key>CFBundleIdentifier</key><integer>7</integer>"
      "<key>CFBundleName</key><string>Viewer</string>"
      "<key>CFBundleURLTypes</key><array>"
      "<string>http</string>"
      "<dict><key>CFBundleURLSchemes</key><string>ftp</string></dict>"
      "<dict><key>CFBundleURLSchemes</key><array><string>HTTPS</string><true/><string>viewer</string></array></dict>"
      "</array></dict>"));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->identifier, std::nullopt);
  EXPECT_EQ(info->name, "Viewer");
  // Of the three URL types, the bare string and the one whose schemes are not an array add
  // nothing. The third loses only its boolean. The schemes keep their order and their case, so
  // HTTPS is not lowered.
  EXPECT_EQ(info->urlSchemes, (std::vector<std::string>{"HTTPS", "viewer"}));
}

TEST(InfoPlist, RefusesWhatIsNoDictionary) {
  // Empty input, plain text, a valid list whose root is an array, and the binary table cut to 40
  // bytes. The cut one still begins correctly, but the trailer that a binary list has at its very
  // end is gone.
  for (const std::string& bytes : {std::string(), std::string("not a plist at all"), xmlPlist("<array/>"),
                                   std::string(reinterpret_cast<const char*>(kBinary), 40)})
    EXPECT_FALSE(macsim::parseInfoPlist(bytes)) << bytes;
}

TEST(InfoPlist, ConvertsEveryKindToJson) {
  auto value = macsim::plistToJson(xmlPlist(
      "<dict><key>n</key><integer>-5</integer><key>big</key><integer>4000000000</integer>"
      "<key>r</key><real>1.5</real><key>b</key><false/>"
      "<key>d</key><date>2024-02-29T12:00:00Z</date><key>x</key><data>AAEC/w==</data>"
      "<key>nested</key><array><dict><key>k</key><string>v</string></dict></array></dict>"));
  ASSERT_TRUE(value) << value.error();
  // JSON has no date or data type, so the date stays as its text and the data as its base64 form.
  // 4000000000 does not fit a signed 32-bit integer, so it shows that large numbers are not cut.
  const json::Value expected = {{"n", -5},
                                {"big", 4000000000LL},
                                {"r", 1.5},
                                {"b", false},
                                {"d", "2024-02-29T12:00:00Z"},
                                {"x", "AAEC/w=="},
                                {"nested", json::Value::array({{{"k", "v"}}})}};
  EXPECT_EQ(*value, expected);
}

TEST(InfoPlist, WrittenXmlReadsBack) {
  macsim::BundleInfo info;
  info.identifier = "com.example.round";
  // These characters have a meaning in XML: the writer must escape < and &, and the reader must
  // turn them back.
  info.name = "Round <&> \"Trip\"";
  info.executable = "Round";
  info.shortVersion = "1.2.3";
  info.urlSchemes = {"http", "https"};
  auto back = macsim::parseInfoPlist(macsim::infoPlistXml(info));
  ASSERT_TRUE(back) << back.error();
  // Compares the whole struct, so a field that is written but not read back, or the other way
  // round, fails here.
  EXPECT_EQ(*back, info);
}

}  // namespace
