// The updater's own steps: the minisign check against keys made by the real `minisign` tool at test
// time, the unpacking refusals, the install's single exchange, and the feed's reply.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "installation/update/archive.h"
#include "installation/update/minisign.h"
#include "installation/update/updater.h"
#include "shell/context.h"
#include "src/https_test_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using update::minisign::PublicKey;

// A path that cannot be opened reads as an empty string rather than throwing, so a missing file
// shows up as a failed comparison in the test that called this.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Missing parent folders are made first and an existing file is truncated. The stream is a
// temporary, so it is flushed and closed at the end of its statement, and the file can be signed
// or unpacked as soon as this returns.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// Whole groups of three bytes become four characters each, and a rest of one or two bytes is
// padded with '=' so that the length is a multiple of four. The single byte "x" (0x78) gives
// "eA==".
std::string base64_of(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char matter for bytes above 0x7F: a negative char would be
    // sign-extended and set the bits that belong to the bytes before it.
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top. "abc" is 0x616263, which the shifts 18, 12, 6
    // and 0 turn into "YWJj".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes are left here, or none. Two give three characters and one '=', one gives two
  // characters and two '='.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A key pair made by the real tool, without a password, in a folder of the test.
struct KeyPair {
  // All three paths come from the same folder, so two key pairs need two folders: in one folder
  // the second would replace the first one's files.
  fs::path dir, pub, sec;
  explicit KeyPair(const fs::path& d) : dir(d), pub(d / "key.pub"), sec(d / "key.sec") {
    fs::create_directories(dir);
    // -W leaves the secret key without a password, so neither this run nor the signing later stops
    // to ask for one. -f lets the tool overwrite key files that already exist.
    if (testsupport::runQuietly({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", sec.string()}) != 0)
      throw std::runtime_error("minisign -G failed");
  }
  // The key takes the way of a configured key: the whole public key file, base64 encoded, through
  // parse_config_key. Tests that verify with it therefore depend on that parser too, and a refusal
  // throws here with the parser's own message.
  PublicKey key() const {
    auto k = update::minisign::parse_config_key(base64_of(slurp(pub)));
    if (!k) throw std::runtime_error(k.error());
    return *k;
  }
  // The signature file's text; `legacy` signs the bytes themselves ("Ed").
  std::string sign(const fs::path& file, const std::string& comment, bool legacy = false) const {
    // Named after the file alone, so signing the same file again, or one of the same name from
    // another folder, overwrites the signature file. Callers keep the returned text, which stays
    // valid.
    const fs::path sig = dir / (file.filename().string() + ".minisig");
    std::vector<std::string> args{"minisign", "-S"};
    if (legacy) args.push_back("-l");
    // -t sets the trusted comment, the part of a signature file that the tool's second, global
    // signature covers together with the first signature.
    args.insert(args.end(), {"-s", sec.string(), "-m", file.string(), "-x", sig.string(), "-t", comment});
    if (testsupport::runQuietly(args) != 0) throw std::runtime_error("minisign -S failed");
    return slurp(sig);
  }
};

class MinisignTest : public testing::Test {
 protected:
  // Must be declared before the keys: members are initialised in order of declaration, and the key
  // folder lies inside this one. Each test gets a fresh fixture and so a key pair of its own.
  testsupport::TempDir tmp;
  KeyPair keys{tmp.path() / "keys"};
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesOfTheToolAreAccepted) {
  const fs::path file = tmp.path() / "payload.bin";
  spit(file, std::string(300'000, 'k') + "tail");
  for (bool legacy : {false, true}) {
    const std::string sig = keys.sign(file, "file:payload.bin", legacy);
    // The second line holds the base64 signature, which starts with a two-letter algorithm mark.
    // "Ed" (0x45 0x64) encodes to a start of "RW" and "ED" (0x45 0x44) to "RU", so two characters
    // tell the kinds apart.
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU") << "the tool made the wanted kind";
    auto verified = update::minisign::verify_file(file, sig, keys.key());
    ASSERT_TRUE(verified) << verified.error();
    // A successful check answers the trusted comment, not just a yes, so the text given to the
    // tool must come back unchanged.
    EXPECT_EQ(*verified, "file:payload.bin");
    EXPECT_TRUE(update::minisign::verify_bytes(slurp(file), sig, keys.key()));
  }
}

TEST_F(MinisignTest, TamperingOfAnyPartIsRefused) {
  const fs::path file = tmp.path() / "payload.bin";
  spit(file, "the archive bytes");
  const std::string good = keys.sign(file, "trusted");
  const std::string legacy = keys.sign(file, "trusted", true);
  // A second key pair in its own folder. Its signature over the very same bytes is valid in
  // itself, so the refusal expected below can come only from the key.
  KeyPair other(tmp.path() / "other");
  const std::string foreign = other.sign(file, "trusted");
  auto line = [](const std::string& sig, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = sig.find('\n', at) + 1;
    return std::pair(at, sig.find('\n', at));
  };
  std::string altered_comment = good;
  // The 24 characters are "trusted comment: " (17) and "trusted" (7), and just the last letter
  // changes. Searching with the comment's text included passes over the "untrusted comment:" line,
  // which holds the same words up to the colon.
  altered_comment.replace(good.find("trusted comment: trusted"), 24, "trusted comment: trustee");
  // The global signature signs the comment; swapping in the legacy signature line breaks it too.
  std::string mixed = good;
  {
    auto [a, b] = line(good, 1);
    auto [c, d] = line(legacy, 1);
    // The legacy signature is valid for the same bytes, so the check of the archive itself has
    // nothing to object to. What no longer fits is the global signature, which was made over the
    // other signature line.
    mixed.replace(a, b - a, legacy.substr(c, d - c));
  }
  std::string unknown_algorithm = good;
  {
    // "RUR" (ED) becomes "RXR" ("Ew" after decoding): an algorithm nobody knows.
    auto [a, b] = line(good, 1);
    // 'U' is 20 (010100) and 'X' is 23 (010111), so the second decoded byte turns from 0x44 into
    // 0x74. The first byte and the key id keep their bits.
    unknown_algorithm[a + 1] = 'X';
  }
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    // A part of the expected message, looked up with find. It pins which check refused the input,
    // as a refusal for another reason would not prove the case.
    std::string error;
  } cases[] = {
      {"a flipped byte", good, "the archive bytez", "the archive's signature does not match"},
      {"a legacy flipped byte", legacy, "the archive bytez", "the archive's signature does not match"},
      {"another key", foreign, "the archive bytes", "the archive was signed with another key"},
      {"an altered trusted comment", altered_comment, "the archive bytes", "the trusted comment's signature does not match"},
      {"a signature line from another signature", mixed, "the archive bytes", "the trusted comment's signature does not match"},
      {"an unknown algorithm", unknown_algorithm, "the archive bytes", "unsupported algorithm"},
      {"a trailing line", good + "junk\n", "the archive bytes", "not a minisign signature file"},
      {"no signature at all", "", "the archive bytes", "not a minisign signature file"},
  };
  for (const Case& c : cases) {
    auto verified = update::minisign::verify_bytes(c.data, c.signature, keys.key());
    ASSERT_FALSE(verified) << c.what;
    EXPECT_NE(verified.error().find(c.error), std::string::npos) << c.what << ": " << verified.error();
  }
}

TEST_F(MinisignTest, TheConfiguredKeyMustBeAWholePublicKeyFile) {
  const std::string file = slurp(keys.pub);
  // 152 characters are 38 groups of four, which is what a file of 112 to 114 bytes encodes to. The
  // test of the built-in key at the end expects the same length.
  EXPECT_EQ(base64_of(file).size(), 152u);
  auto key = update::minisign::parse_config_key(base64_of(file));
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(update::minisign::parse_config_key(""));
  EXPECT_FALSE(update::minisign::parse_config_key("not base64!"));
  // Dropping everything up to the first newline removes the comment line. The key line is still
  // intact, yet the parser wants both lines and no more, as the next case shows from the other
  // side.
  EXPECT_FALSE(update::minisign::parse_config_key(base64_of(file.substr(file.find('\n') + 1))));  // key line alone
  EXPECT_FALSE(update::minisign::parse_config_key(base64_of(file + "extra line\n")));
}

// ---- archives ----

struct Entry {
  // Used exactly as written, trailing slash and ".." included, as the tests depend on odd names
  // reaching the archive.
  std::string name;
  enum Kind { file, dir, link, hardlink, fifo, sparse } kind = file;
  std::string data;  // file content or link target; a sparse file's data, then a hole up to `size`
  // Applied to files, sparse files and folders; write_archive sets no mode for links, hard links
  // and fifos.
  int perm = 0755;
  la_int64_t size = 0;  // sparse files only
};

// Writes the entries in the given order and drops no duplicates or odd paths, so a list can
// describe an archive that the unpacking has to refuse. Order matters to some tests, such as a
// link whose target is made later.
void write_archive(const fs::path& out, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const Entry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, static_cast<__LA_MODE_T>(e.perm));
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::sparse:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, static_cast<__LA_MODE_T>(e.perm));
        archive_entry_set_size(entry, e.size);
        // Declares one data region at the start; the rest up to the entry's size is a hole. With
        // data "x" and a size of 1 << 20 the archive stores one byte for a file of 1 MiB.
        archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, static_cast<__LA_MODE_T>(e.perm));
        break;
      case Entry::link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The target names another entry of the archive. No size is set and no data follows, as
        // the content belongs to that entry.
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    // The other kinds have no body: for links the data field is the target, which already went
    // into the header.
    if (e.kind == Entry::file || e.kind == Entry::sparse) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The id and version are pasted into the XML without escaping, so they must hold no markup
// characters. Both version keys get the same text.
std::string info_plist(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + id + "</string>"
         "<key>CFBundleExecutable</key><string>kelvane</string>"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
         "<key>CFBundleVersion</key><string>" + version + "</string></dict></plist>\n";
}

// A small bundle that can be installed. The program's text contains the version, so a test can
// tell from the file on disk which build is there, and the default id is the one the installed
// bundle carries in InstallTest.
std::vector<Entry> bundle_entries(const std::string& version, const std::string& id = "in.kelvane.desktop") {
  return {{"Kelvane.app/", Entry::dir, ""},
          {"Kelvane.app/Contents/Info.plist", Entry::file, info_plist(id, version)},
          {"Kelvane.app/Contents/MacOS/kelvane", Entry::file, "#!/bin/sh\necho " + version + "\n"},
          {"Kelvane.app/Contents/Resources/current", Entry::link, "../MacOS/kelvane"}};
}

class ArchiveTest : public testing::Test {
 protected:
  // Two levels below the test's folder, so that entries climbing out still land where a test can
  // look: "Kelvane.app/../../escaped" would become out/escaped, and a link target of
  // "../../../escaped" leads to escaped in the test's folder.
  fs::path dest() {
    fs::path d = tmp.path() / "out" / "dest";
    fs::create_directories(d);
    return d;
  }
  testsupport::TempDir tmp;
};

TEST_F(ArchiveTest, ABundleUnpacksWithItsLinksInside) {
  const fs::path a = tmp.path() / "good.tar.gz";
  auto entries = bundle_entries("0.2.17");
  // Links through links, with ".." taken where the way has got to, all inside the bundle.
  entries.push_back({"Kelvane.app/Contents/lib", Entry::link, "Resources/.."});
  // Followed step by step: lib leads through Resources/.. to Contents, so this is
  // Contents/Resources/current, which in turn leads to Contents/MacOS/kelvane. That is why both
  // links read as the program's text below.
  entries.push_back({"Kelvane.app/Contents/Resources/again", Entry::link, "../lib/Resources/current"});
  write_archive(a, entries);
  auto unpacked = update::archive::extract_bundle(a, dest(), 1 << 20);
  ASSERT_TRUE(unpacked) << unpacked.error();
  const fs::path bundle = unpacked->bundle;
  EXPECT_EQ(bundle.filename(), "Kelvane.app");
  EXPECT_EQ(slurp(bundle / "Contents" / "Resources" / "current"), "#!/bin/sh\necho 0.2.17\n");
  EXPECT_EQ(slurp(bundle / "Contents" / "Resources" / "again"), "#!/bin/sh\necho 0.2.17\n");
  EXPECT_TRUE(fs::status(bundle / "Contents/MacOS/kelvane").permissions() != fs::perms::none);
  EXPECT_TRUE(update::archive::check_complete(*unpacked));
}

// The folders on the way are made by the unpacking (this archive has no entry for Contents/ or
// MacOS/), never again once the folder it was given is gone; and before a bundle is used every
// entry must still be there, of its kind and size.
TEST_F(ArchiveTest, NothingMissingIsMadeAgainOrTakenForComplete) {
  const fs::path a = tmp.path() / "good.tar.gz";
  write_archive(a, bundle_entries("0.2.17"));
  auto unpacked = update::archive::extract_bundle(a, dest(), 1 << 20);
  ASSERT_TRUE(unpacked) << unpacked.error();
  ASSERT_TRUE(update::archive::check_complete(*unpacked));
  const fs::path bundle = unpacked->bundle;
  // The harms capture the bundle path by reference, which holds for each round because the archive
  // is unpacked to the same place again. The cut file keeps its name and kind and shrinks from 22
  // bytes to 2, so the size alone gives it away.
  struct Case {
    const char* what;
    std::function<void()> harm;
  } cases[] = {
      {"a file gone", [&] { fs::remove(bundle / "Contents/MacOS/kelvane"); }},
      {"a file cut short", [&] { spit(bundle / "Contents/MacOS/kelvane", "#!"); }},
      {"a link gone", [&] { fs::remove(bundle / "Contents/Resources/current"); }},
      {"a file now a folder", [&] { fs::remove(bundle / "Contents/Info.plist"); fs::create_directory(bundle / "Contents/Info.plist"); }},
      {"everything gone", [&] { fs::remove_all(bundle); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, otherwise the harm of an earlier case would explain the refusal
    // of a later one.
    fs::remove_all(tmp.path() / "out");
    unpacked = update::archive::extract_bundle(a, dest(), 1 << 20);
    ASSERT_TRUE(unpacked) << unpacked.error();
    c.harm();
    auto complete = update::archive::check_complete(*unpacked);
    ASSERT_FALSE(complete) << c.what;
    // The word "incomplete" separates this refusal from an error of some other origin.
    EXPECT_NE(complete.error().find("incomplete"), std::string::npos) << complete.error();
  }

  // A stop asked for before the first entry: nothing is unpacked.
  fs::remove_all(tmp.path() / "out");
  std::stop_source stop;
  // Requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  EXPECT_FALSE(update::archive::extract_bundle(a, dest(), 1 << 20, stop.get_token()));
  EXPECT_TRUE(fs::is_empty(dest()));
}

TEST_F(ArchiveTest, EntriesLeavingTheFolderOrOfOtherKindsAreRefused) {
  // The extra entries follow a bundle that would unpack by itself, so a refusal is owed to them.
  // They come last, which also means that good entries may already be on disk when the bad one is
  // met.
  auto with = [](std::vector<Entry> extra) {
    auto e = bundle_entries("0.2.17");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // In the chain, no target looks wrong by its text: "s/.." reads as the bundle itself. Followed
  // on disk, s is the bundle, t the folder around it, u the one above, and so on up to the root.
  // The link to b is similar: b does not exist yet when a is made, and once b is "." the target
  // lies beside the bundle.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"a dot-dot path", with({{"Kelvane.app/../../escaped", Entry::file, "x"}})},
      {"an absolute path", with({{"/tmp/kelvane-escaped-absolute", Entry::file, "x"}})},
      {"a link leaving the bundle", with({{"Kelvane.app/out", Entry::link, "../../../escaped"}})},
      {"an absolute link", with({{"Kelvane.app/out", Entry::link, "/etc"}})},
      // Each link climbs one folder from where the one before it leads, until "etc" is /etc.
      {"a chain of links leading out",
       with({{"Kelvane.app/s", Entry::link, "."},
             {"Kelvane.app/t", Entry::link, "s/.."},
             {"Kelvane.app/u", Entry::link, "t/.."},
             {"Kelvane.app/v", Entry::link, "u/.."},
             {"Kelvane.app/w", Entry::link, "v/.."},
             {"Kelvane.app/x", Entry::link, "w/.."},
             {"Kelvane.app/y", Entry::link, "x/.."},
             {"Kelvane.app/z", Entry::link, "y/.."},
             {"Kelvane.app/etc", Entry::link, "z/etc"}})},
      {"a link led out by a link made after it",
       with({{"Kelvane.app/a", Entry::link, "b/../escaped"}, {"Kelvane.app/b", Entry::link, "."}})},
      {"links in a circle", with({{"Kelvane.app/p", Entry::link, "q"}, {"Kelvane.app/q", Entry::link, "p"}})},
      {"a write through a link", with({{"Kelvane.app/in", Entry::link, "Contents"}, {"Kelvane.app/in/x", Entry::file, "x"}})},
      {"a hard link", with({{"Kelvane.app/hard", Entry::hardlink, "Kelvane.app/Contents/Info.plist"}})},
      {"a special file", with({{"Kelvane.app/fifo", Entry::fifo, ""}})},
      {"a second top-level folder", with({{"Other.app/x", Entry::file, "x"}})},
      {"a top-level link", {{"Kelvane.app", Entry::link, "/etc"}}},
      {"no bundle", {{"README", Entry::file, "x"}}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    const fs::path a = tmp.path() / "bad.tar.gz";
    write_archive(a, c.entries);
    // Removes what the case before unpacked, so that an "escaped" file found below belongs to this
    // case.
    fs::remove_all(tmp.path() / "out");
    auto unpacked = update::archive::extract_bundle(a, dest(), 1 << 20);
    EXPECT_FALSE(unpacked) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "out" / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/kelvane-escaped-absolute")) << c.what;
  }
}

TEST_F(ArchiveTest, UnpackedSizeAndDamageAreRefused) {
  const fs::path a = tmp.path() / "big.tar.gz";
  write_archive(a, bundle_entries("0.2.17"));
  // Ten bytes are less than the property list alone, so the limit is passed although the archive
  // itself is sound.
  EXPECT_FALSE(update::archive::extract_bundle(a, dest(), 10));
  spit(tmp.path() / "junk.tar.gz", "this is no archive at all");
  // Clears what the first attempt may have left, so the second starts with an empty folder.
  fs::remove_all(tmp.path() / "out");
  EXPECT_FALSE(update::archive::extract_bundle(tmp.path() / "junk.tar.gz", dest(), 1 << 20));
}

// Runs `body` in a child process, after `prepare` there (which answers why it failed, or nothing),
// and answers the text the body answered.
std::string in_child(const std::function<std::string()>& prepare, const std::function<std::string()>& body) {
  // A resource limit or a change of user would stay with the test program for good, so such bodies
  // run in a fork. Its answer comes back through this pipe as text, because the parent does not
  // see the child's variables.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors or exit handlers. The child's copies
  // of the fixture would otherwise remove the temporary folder the parent still uses.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // A text from the preparation takes the place of the body's answer, so the body never runs
    // under conditions that were not set up.
    std::string text = prepare();
    if (text.empty()) text = body();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Ends when the last write end is closed, which is why the parent closes its own copy before
  // this loop: with it open, read would wait forever. Reading comes before waitpid, as a child
  // with more text than the pipe holds would wait for a reader while the parent waited for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// `body` in a child process with at most `max_file_bytes` per file written: a write past it fails
// with EFBIG instead of ending the process.
std::string with_file_size_limit(rlim_t max_file_bytes, const std::function<std::string()>& body) {
  return in_child(
      [max_file_bytes] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are the same. They apply to the child, so files the test itself
        // writes later are not cut off.
        const rlimit limit{max_file_bytes, max_file_bytes};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : std::string("cannot limit file sizes");
      },
      body);
}

// Every failure of a write names the entry it failed on, exactly as the archive names it (the
// name is kept apart from the entry, whose own copy changes on the way to the disk).
TEST_F(ArchiveTest, AFailedWriteNamesTheEntryItFailedOn) {
  auto with = [](std::vector<Entry> extra) {
    auto e = bundle_entries("0.2.17");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // 256 KiB, four times the limit of 64 KiB in its case, so the write is refused part of the way
  // through the file.
  const std::string big(256 * 1024, 'x');
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    // A limit sends the unpacking into a child process; without one it runs right here.
    rlim_t file_limit;  // 0: none
    std::string expected;
  } cases[] = {
      {"a file name given twice", with({{"Kelvane.app/Contents/MacOS/kelvane", Entry::file, "again"}}), 0,
       "cannot unpack Kelvane.app/Contents/MacOS/kelvane: "},
      {"a write the disk refuses", with({{"Kelvane.app/Contents/Resources/big.bin", Entry::file, big}}), 64 * 1024,
       "cannot unpack Kelvane.app/Contents/Resources/big.bin: "},
      {"a file that cannot reach its size", with({{"Kelvane.app/Contents/Resources/hole.bin", Entry::sparse, "x", 0644, 1 << 20}}),
       64 * 1024, "cannot unpack Kelvane.app/Contents/Resources/hole.bin: "},
  };
  for (const Case& c : cases) {
    const fs::path a = tmp.path() / "failing.tar.gz";
    write_archive(a, c.entries);
    fs::remove_all(tmp.path() / "out");
    // Made before the child starts, so the limited process has nothing to do but unpack.
    const fs::path into = dest();
    auto unpack = [&]() -> std::string {
      // 1 GiB is far above what these archives hold, the sparse file of 1 MiB included, so the
      // unpacker's own size limit cannot be the cause of the failure.
      auto unpacked = update::archive::extract_bundle(a, into, 1 << 30);
      return unpacked ? std::string("unpacked") : unpacked.error();
    };
    const std::string error = c.file_limit != 0 ? with_file_size_limit(c.file_limit, unpack) : unpack();
    // Compares the start alone, as the text after the colon depends on the reason for the failure.
    EXPECT_TRUE(error.starts_with(c.expected)) << c.what << ": " << error;
  }
}

// ---- the install ----

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder around the bundle belongs to the test, so anything left beside the bundle can be
    // listed and counted.
    installed = tmp.path() / "Applications" / "Kelvane.app";
    spit(installed / "Contents" / "Info.plist", info_plist("in.kelvane.desktop", "0.2.16"));
    spit(installed / "Contents" / "MacOS" / "kelvane", "old build");
    fs::permissions(installed / "Contents" / "MacOS" / "kelvane", fs::perms::owner_all);
  }
  // Every file of the installed bundle with its content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(installed)) {
      // A link to a file counts as a regular file here, but fs::relative resolves links.
      // Resources/current is therefore entered under Contents/MacOS/kelvane and adds no entry of
      // its own.
      if (e.is_regular_file()) out[fs::relative(e.path(), installed).string()] = slurp(e.path());
    }
    return out;
  }
  // Hidden names are listed too, and work folders have such names. The order is that of the file
  // system, so lists of more than one name must be sorted before they are compared.
  std::vector<std::string> applications() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::TempDir tmp;
  KeyPair keys{tmp.path() / "keys"};
  fs::path installed;
};

TEST_F(InstallTest, AVerifiedBundleOfTheOfferedVersionIsSwappedIn) {
  const fs::path a = tmp.path() / "update.tar.gz";
  write_archive(a, bundle_entries("0.2.17"));
  auto done = update::install_archive(a, keys.sign(a, "Kelvane 0.2.17"), keys.key(), installed, "0.2.17", 1 << 20);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(slurp(installed / "Contents" / "MacOS" / "kelvane"), "#!/bin/sh\necho 0.2.17\n");
  EXPECT_EQ(applications(), std::vector<std::string>{"Kelvane.app"}) << "the old copy and the work folder are gone";
}

TEST_F(InstallTest, AFailedInstallLeavesTheBundleByteForByte) {
  // Taken before anything is tried and compared after each case, so damage done by one case shows
  // up at that case.
  const auto before = tree();
  const fs::path a = tmp.path() / "update.tar.gz";
  write_archive(a, bundle_entries("0.2.17"));
  const std::string good = keys.sign(a, "Kelvane 0.2.17");
  const fs::path other = tmp.path() / "other.tar.gz";
  write_archive(other, bundle_entries("0.2.18"));
  const fs::path foreign_bundle = tmp.path() / "foreign.tar.gz";
  write_archive(foreign_bundle, bundle_entries("0.2.17", "com.example.other"));
  const fs::path escaping = tmp.path() / "escaping.tar.gz";
  auto bad_entries = bundle_entries("0.2.17");
  bad_entries.push_back({"Kelvane.app/../x", Entry::file, "x"});
  write_archive(escaping, bad_entries);
  std::string tampered = slurp(a);
  // Flips one bit in the middle: the length stays the same and the byte is certain to differ,
  // whatever it was.
  tampered[tampered.size() / 2] ^= 1;
  const fs::path tampered_file = tmp.path() / "tampered.tar.gz";
  spit(tampered_file, tampered);

  // Apart from the tampered archive, the signatures are genuine and made with the right key. These
  // cases get past the signature check and must be refused for their version, their program id or
  // their entries.
  struct Case {
    const char* what;
    fs::path archive;
    std::string signature;
    std::string version;
  } cases[] = {
      {"a tampered archive", tampered_file, good, "0.2.17"},
      {"another version than offered", other, keys.sign(other, "x"), "0.2.17"},
      {"another program", foreign_bundle, keys.sign(foreign_bundle, "x"), "0.2.17"},
      {"an escaping entry", escaping, keys.sign(escaping, "x"), "0.2.17"},
  };
  for (const Case& c : cases) {
    auto done = update::install_archive(c.archive, c.signature, keys.key(), installed, c.version, 1 << 20);
    EXPECT_FALSE(done) << c.what;
    EXPECT_EQ(tree(), before) << c.what;
    EXPECT_EQ(applications(), std::vector<std::string>{"Kelvane.app"}) << c.what;
  }
}

// ---- work folders ----

bool within_seconds(int seconds, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An update killed half-way (here while it waits for its archive, a pipe nobody writes) leaves its
// work folder beside the bundle; the start-up clean-up removes it, and nothing else: not a link
// that bears such a name, not what links inside it point at, not another user's folder, not
// names of another shape.
TEST_F(InstallTest, AWorkFolderLeftByAKilledUpdateIsGoneAfterAStart) {
  const fs::path pipe = tmp.path() / "update.pipe";
  // Opening a fifo for reading waits until somebody opens it for writing, which holds the child at
  // a known point without any timing.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path signed_file = tmp.path() / "signed";
  spit(signed_file, "x");
  // Made over an unrelated file: the child is killed before its archive has any bytes to check, so
  // the signature need not fit.
  const std::string signature = keys.sign(signed_file, "x");
  const PublicKey key = keys.key();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)update::install_archive(pipe, signature, key, installed, "0.2.17", 1 << 20);
    ::_exit(0);
  }
  // The second name beside the bundle is the work folder. The result is kept until the child has
  // been killed and reaped, so a failed assertion leaves no process behind.
  const bool started = within_seconds(10, [&] { return applications().size() == 2; });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(started) << "the update made no work folder";
  fs::path left;
  for (const auto& name : applications())
    if (name != "Kelvane.app") left = installed.parent_path() / name;
  // What a killed download and unpack leave in it, with a link out of it.
  spit(left / "update.tar.gz", "partial");
  spit(left / "unpacked" / "Kelvane.app" / "Contents" / "Info.plist", "partial");
  const fs::path outside = tmp.path() / "outside";
  spit(outside / "keep", "keep");
  // Points at a folder with a file in it. A clean-up that followed the link would delete that
  // file, which is read again after the removal.
  fs::create_directory_symlink(outside, left / "unpacked" / "Kelvane.app" / "Contents" / "Frameworks");

  const fs::path apps = installed.parent_path();
  fs::create_directory_symlink(outside, apps / ".Kelvane.app.update-Link01");
  // The names that must survive. File01 and Link01 have the right shape but are a file and a link,
  // "toolong" has seven characters where the others have six, and the abc123 name belongs to
  // another bundle.
  std::vector<std::string> kept{".Kelvane.app.update-File01", ".Kelvane.app.update-Link01",
                                 ".Kelvane.app.update-toolong", ".Other.app.update-abc123", "Kelvane.app"};
  if (::geteuid() == 0) {  // only root can make a folder that belongs to someone else
    fs::create_directories(apps / ".Kelvane.app.update-Other1");
    ASSERT_EQ(::chown((apps / ".Kelvane.app.update-Other1").c_str(), 65534, 65534), 0);
    kept.push_back(".Kelvane.app.update-Other1");
  }
  fs::create_directories(apps / ".Kelvane.app.update-toolong");
  fs::create_directories(apps / ".Other.app.update-abc123");
  spit(apps / ".Kelvane.app.update-File01", "not a folder");

  // The result counts the folders removed: the killed update's and no other. The second call
  // further down finds none left.
  EXPECT_EQ(update::remove_leftover_work(installed), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(slurp(outside / "keep"), "keep");
  auto names = applications();
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(tree().size(), 2u) << "the installed bundle is untouched";
  EXPECT_EQ(update::remove_leftover_work(installed), 0u);
}

// Quitting while a download runs: the exit removes the download's folder at once, whatever the
// download thread does after.
TEST_F(InstallTest, QuittingDuringADownloadRemovesItsWorkFolder) {
  testsupport::HttpsTestServer server(testsupport::shared_certificates());
  server.on([](const httplib::Request&, httplib::Response& res, testsupport::HttpsTestServer& self) {
    self.stall(std::chrono::seconds(20));
    res.status = 503;
  });
  update::FeedConfig config;
  config.feed_url = server.base_url() + "/feed";
  config.key = keys.key();
  // The test server's certificate comes from the tests' own authority, which no system store
  // knows, so the updater is given that root as well.
  config.extra_root = testsupport::shared_certificates().ca_pem;
  config.current_version = "0.2.16";
  config.bundle = installed;
  auto updater = update::make_feed_updater(config);
  std::expected<void, std::string> result;
  // The thread writes the result and the test reads it after the join, so no lock is needed.
  std::thread download([&] { result = updater->download_and_install({"0.2.17", server.base_url() + "/update.tar.gz", ""}); });
  const bool asked = within_seconds(10, [&] { return !server.seen().empty(); });
  // A plain if rather than an assertion, because an assertion would return from the test with the
  // thread still joinable, and destroying such a std::thread ends the program.
  if (asked) {
    EXPECT_EQ(applications().size(), 2u) << "the download has its work folder";
    update::remove_work_in_progress(std::chrono::seconds(10));
    EXPECT_EQ(applications(), std::vector<std::string>{"Kelvane.app"});
  }
  server.release();
  download.join();
  ASSERT_TRUE(asked) << "the download never reached the server";
  EXPECT_FALSE(result.has_value());
  // Looked at again once the thread has ended, as a download that carries on after the quit could
  // make its folder anew.
  EXPECT_EQ(applications(), std::vector<std::string>{"Kelvane.app"});
}

// Quitting while a large archive unpacks, at points from its start to near its end: the installed
// bundle is the old one or the whole new one, never a part of it, and no work folder is left
// beside it, neither after the quit nor after the next start's clean-up.
TEST_F(InstallTest, QuittingDuringAnUnpackNeverInstallsAPartOfTheBundle) {
  constexpr int kFiles = 6000;
  std::vector<Entry> entries{{"Kelvane.app/", Entry::dir, ""}};
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 60 folders with 100 in each: number 125 becomes d5/f125. The folders
    // have no entries of their own, so the unpacking has to make them on the way.
    entries.push_back({"Kelvane.app/Contents/Resources/d" + std::to_string(i % 60) + "/f" + std::to_string(i), Entry::file, "x"});
  }
  // What the install checks comes last, as a folder made again behind the quit would still hold it.
  for (const Entry& e : bundle_entries("0.2.17")) {
    if (e.kind != Entry::dir) entries.push_back(e);
  }
  const fs::path a = tmp.path() / "large.tar.gz";
  write_archive(a, entries);
  const std::string signature = keys.sign(a, "Kelvane 0.2.17");
  const auto before = tree();
  // Counts what lies under Resources in the work folder while the other thread is filling it.
  // Folders count as well, so the complete tree has a little over 6000 entries. A folder that is
  // missing or vanishes during the walk sets the error code and ends the count instead of
  // throwing.
  auto unpacked_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& name : applications()) {
      if (name == "Kelvane.app") continue;
      const fs::path resources = installed.parent_path() / name / "unpacked" / "Kelvane.app" / "Contents" / "Resources";
      for (fs::recursive_directory_iterator it(resources, ec), end; !ec && it != end; it.increment(ec)) ++n;
    }
    return n;
  };
  // Entry counts at which the quit comes: right after the start, about a third of the way, and
  // about three quarters.
  for (const std::size_t at : {std::size_t{1}, std::size_t{2000}, std::size_t{4500}}) {
    // An earlier round may have installed the new version, so each round starts again from the old
    // bundle, with the contents recorded in the snapshot.
    fs::remove_all(installed);
    spit(installed / "Contents" / "Info.plist", info_plist("in.kelvane.desktop", "0.2.16"));
    spit(installed / "Contents" / "MacOS" / "kelvane", "old build");
    std::atomic<bool> finished{false};
    std::expected<void, std::string> result;
    std::thread install([&] {
      result = update::install_archive(a, signature, keys.key(), installed, "0.2.17", 1 << 30);
      // Set after the result. It ends the wait when the install is over before the count is
      // reached, for instance when it failed early.
      finished = true;
    });
    (void)within_seconds(60, [&] { return finished || unpacked_files() >= at; });
    update::remove_work_in_progress(std::chrono::seconds(10));
    install.join();
    const auto after = tree();
    // Both outcomes are allowed, since the quit can come before or after the exchange. What must
    // hold is that the result and the bundle on disk agree.
    if (result) {
      // The two beyond the numbered files are the property list and the program. The link to the
      // program falls under the same key as its target in tree().
      EXPECT_EQ(after.size(), kFiles + 2u) << "stopped at " << at;
      EXPECT_EQ(slurp(installed / "Contents" / "MacOS" / "kelvane"), "#!/bin/sh\necho 0.2.17\n");
    } else {
      EXPECT_EQ(after, before) << "stopped at " << at << ": " << result.error();
    }
    EXPECT_EQ(applications(), std::vector<std::string>{"Kelvane.app"}) << "stopped at " << at;
    EXPECT_EQ(update::remove_leftover_work(installed), 0u);
  }
}

// `body` in a child process as a user who is not root (nobody, when the test runs as root).
std::string as_user_not_root(const std::function<std::string()>& body) {
  return in_child(
      [] {
        // Root is not held up by permission bits, so a folder of mode 000 would prove nothing for
        // it. Any other user can run the body as it is.
        if (::geteuid() != 0) return std::string();
        // The order is needed: once setuid has given up root, the process may no longer change its
        // groups. The supplementary groups go first so that none of root's remain.
        return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                   ? std::string()
                   : std::string("cannot become nobody");
      },
      body);
}

// An archive with a folder of mode 000 (and files in it): for a user who is not root, neither the
// install's own clean-up nor the next start's leaves a work folder behind.
TEST_F(InstallTest, AFolderWithoutRightsInTheArchiveLeavesNoWorkFolderForAUserWhoIsNotRoot) {
  std::vector<Entry> entries = bundle_entries("0.2.17");
  // A folder of mode 000 can be neither listed nor entered by its owner, so its content cannot be
  // deleted until the rights are changed. A second one inside it makes the clean-up do this at
  // more than one depth.
  entries.push_back({"Kelvane.app/Contents/Locked/", Entry::dir, "", 0});
  entries.push_back({"Kelvane.app/Contents/Locked/inner/", Entry::dir, "", 0});
  entries.push_back({"Kelvane.app/Contents/Locked/inner/file", Entry::file, "x", 0});
  const fs::path a = tmp.path() / "update.tar.gz";
  write_archive(a, entries);
  // Signature and key are made before the change of user, so the child needs to read nothing but
  // the archive.
  const std::string signature = keys.sign(a, "Kelvane 0.2.17");
  const PublicKey key = keys.key();
  // The test's folders, handed to that user.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // Hands over the bundle and, just below, the folder around it, since making and renaming things
  // beside the bundle needs rights on that folder. When the test does not run as root the chown
  // calls fail, and the files already belong to the right user.
  for (const auto& e : fs::recursive_directory_iterator(installed.parent_path())) (void)::chown(e.path().c_str(), 65534, 65534);
  (void)::chown(installed.parent_path().c_str(), 65534, 65534);
  (void)::chmod(a.c_str(), 0644);

  // The child collects text, as an assertion failing there would be lost to the parent. The lines
  // starting with "left:" show the folder after the install and those with "still:" after the
  // clean-up.
  const std::string seen = as_user_not_root([&] {
    std::string out;
    auto done = update::install_archive(a, signature, key, installed, "0.2.17", 1 << 20);
    out += done ? "installed\n" : "refused: " + done.error() + "\n";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(installed.parent_path(), ec)) out += "left: " + e.path().filename().string() + "\n";
    // A work folder an earlier update left with such a folder in it (the program was killed).
    auto left = update::make_work_dir(installed);
    if (!left) return out + "no work folder: " + left.error();
    // Unpacks into a real work folder and abandons it, which puts the folders without rights where
    // a killed update would have left them.
    auto unpacked = update::archive::extract_bundle(a, *left, 1 << 20);
    if (!unpacked) return out + "not unpacked: " + unpacked.error();
    out += "removed at start: " + std::to_string(update::remove_leftover_work(installed)) + "\n";
    for (const auto& e : fs::directory_iterator(installed.parent_path(), ec)) out += "still: " + e.path().filename().string() + "\n";
    return out;
  });
  // Whether such an archive installs or is refused is left open; the rest is about what remains on
  // disk.
  EXPECT_TRUE(seen.starts_with("installed\n") || seen.starts_with("refused: ")) << seen;
  // Shows that the listing worked. An empty listing would otherwise satisfy the next check, which
  // looks for the absence of a name.
  EXPECT_NE(seen.find("left: Kelvane.app\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("left: .Kelvane.app.update-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("removed at start: 1\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("still: .Kelvane.app.update-"), std::string::npos) << seen;
}

// ---- the feed ----

TEST(UpdateFeed, TheFeedUrlIsTheCloudOriginWithTheEndpointPath) {
  const std::string path = "/api/updates/{{target}}/{{arch}}/stable/{{current_version}}";
  // Scheme, host and port are kept, while the path of the cloud address is replaced and not
  // extended: "/v2/api" in the next case leaves no trace in the result.
  EXPECT_EQ(update::feed_url("https://127.0.0.1:8787/api", path, "0.2.16"),
            "https://127.0.0.1:8787/api/updates/linux/x86_64/stable/0.2.16");
  EXPECT_EQ(update::feed_url("https://cloud.example/v2/api", path, "1.0.0-beta.1"),
            "https://cloud.example/api/updates/linux/x86_64/stable/1.0.0-beta.1");
  // Plain http is refused, and so is an address without a host.
  EXPECT_FALSE(update::feed_url("http://cloud.example/api", path, "1.0.0"));
  EXPECT_FALSE(update::feed_url("https:///api", path, "1.0.0"));
}

TEST(UpdateFeed, OnlyAWellFormedNewerOfferIsAnUpdate) {
  // Not a signature that would verify. Reading the reply just decodes the base64 and hands the
  // text on, as the comparison below shows; the check against the key comes with the install.
  const std::string sig = base64_of("untrusted comment: x\nRUR\ntrusted comment: t\nabc\n");
  auto offer = [&](const std::string& version) {
    return R"({"version":")" + version + R"(","url":"https://127.0.0.1/a.tar.gz","signature":")" + sig +
           R"(","notes":"n","pub_date":"2027-01-01T00:00:00Z"})";
  };
  auto newer = update::read_feed_reply(200, offer("0.2.17"), "0.2.16");
  // Two levels: the outer value is missing when the reply is refused, the inner one when the reply
  // is fine but offers nothing newer.
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.2.17");
  EXPECT_EQ((*newer)->signature, "untrusted comment: x\nRUR\ntrusted comment: t\nabc\n");
  struct Case {
    int status;
    std::string body;
    // Whether the reply is accepted at all, while the field after it tells whether an update comes
    // out. A 204 is accepted without an offer, and so is an older version. 0.3.0-beta.1 is newer
    // than 0.2.16, but 0.2.16-rc.1 comes before it, because a pre-release ranks below its release.
    bool ok;
    bool offered;
  } cases[] = {
      {204, "", true, false},
      {200, offer("0.2.16"), true, false},
      {200, offer("0.2.15"), true, false},
      {200, offer("0.3.0-beta.1"), true, true},
      {200, offer("0.2.16-rc.1"), true, false},
      {200, offer("v0.2.17"), false, false},
      {200, R"({"version":"0.2.17"})", false, false},
      {200, R"({"version":"0.2.17","url":"http://x/a","signature":")" + sig + R"("})", false, false},
      {200, R"({"version":"0.2.17","url":"https://x/a","signature":"%%%"})", false, false},
      {200, R"({"version":"0.2.17","version":"0.2.18","url":"https://x/a","signature":")" + sig + R"("})", false, false},
      {200, "[1,2]", false, false},
      {200, "not json", false, false},
      {500, "{}", false, false},
      {404, "", false, false},
  };
  for (const Case& c : cases) {
    auto r = update::read_feed_reply(c.status, c.body, "0.2.16");
    EXPECT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
    // A refused reply has no inner value to look at, so the offer is compared just for accepted
    // ones.
    if (r) {
      EXPECT_EQ(r->has_value(), c.offered) << c.body;
    }
  }
}

}  // namespace

namespace {

TEST(UpdateKey, TheBuildCarriesItsDevelopmentPublicKey) {
  auto context = shell::build_context(shell::generated_context_data());
  ASSERT_TRUE(context) << context.error();
  const std::string& key = context->config.updater.public_key;
  // Checked with an assertion before parsing, so an empty or shortened key is reported by its
  // length.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_TRUE(update::minisign::parse_config_key(key));
  const fs::path dev = fs::path(KELVANE_BINARY_DIR) / "update-key" / "development.pub";
  // The comparison is skipped when the build folder has no such file; the length and the parsing
  // have been checked by then in either case.
  if (fs::exists(dev)) {
    EXPECT_EQ(key, base64_of(slurp(dev)));
  }
}

}  // namespace
