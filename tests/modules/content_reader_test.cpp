// The content stream as the daemon reads it: split anywhere into chunks, the
// same entries and digest; every rule broken, refused with its reason.
#include "modules/content_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_stream.h"
#include "support/text.h"
#include "support/thrown.h"

namespace {

using orv_test::contains;
using orv_test::MemorySink;
using orv_test::stream_of;
using orv_test::StreamEntry;
using vesk::content::ContentReader;
using vesk::content::Refused;

const std::vector<StreamEntry> kModule = {
    {'f', 0644, "README.md", "# web\n"},
    {'d', 0755, "bin", ""},
    {'f', 0755, "bin/tool", std::string(3000, 'x')},
    {'f', 0644, "empty", ""},
    {'d', 0700, "lib", ""},
    {'f', 0600, "lib-notes", "n"},
    {'f', 0644, "lib/a", "a"},
    {'f', 0755, "_run.sh", "#!/bin/bash\necho hi\n"},
};

std::vector<StreamEntry> sorted(std::vector<StreamEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const StreamEntry& a, const StreamEntry& b) { return a.path < b.path; });
  return entries;
}

struct Read {
  std::vector<std::string> events;
  ContentReader::Summary summary;
};

Read read_in_pieces(const std::string& stream, std::size_t entries, std::size_t piece) {
  MemorySink sink;
  ContentReader reader(sink, stream.size(), entries);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.feed(std::string_view(stream).substr(at, piece));
  }
  return {sink.events, reader.finish()};
}

TEST(ContentReader, ReadsTheSameEntriesAndDigestHoweverTheStreamIsCut) {
  const auto entries = sorted(kModule);
  const std::string stream = stream_of(entries);
  const Read whole = read_in_pieces(stream, entries.size(), stream.size());
  EXPECT_EQ(whole.summary.files, 6u);
  EXPECT_EQ(whole.summary.file_bytes, 3000u + 6 + 1 + 1 + 20);
  EXPECT_TRUE(whole.summary.has_readme);
  ASSERT_EQ(whole.events.size(), 14u);
  EXPECT_EQ(whole.events.front(), "f 420 README.md 6");
  for (const std::size_t piece : {1u, 2u, 7u, 13u, 14u, 1000u}) {
    SCOPED_TRACE(piece);
    const Read cut = read_in_pieces(stream, entries.size(), piece);
    EXPECT_EQ(cut.events, whole.events);
    EXPECT_EQ(cut.summary.digest.digest(), whole.summary.digest.digest());
  }
}

TEST(ContentReader, TheDigestChangesWithEveryModeNameAndByte) {
  const auto digest = [](std::vector<StreamEntry> entries) {
    entries = sorted(entries);
    return read_in_pieces(stream_of(entries), entries.size(), 100).summary.digest.digest();
  };
  const auto base = digest(kModule);
  auto changed = kModule;
  changed[2].data[10] = 'y';
  EXPECT_NE(digest(changed), base);
  changed = kModule;
  changed[2].mode = 0700;
  EXPECT_NE(digest(changed), base);
  changed = kModule;
  changed[5].path = "lib-notez";
  EXPECT_NE(digest(changed), base);
  changed = kModule;
  changed[4].mode = 0755;
  EXPECT_NE(digest(changed), base);
}

TEST(ContentReader, NotesWhereAReadmeWouldGo) {
  const auto entries =
      sorted({{'d', 0755, "A", ""}, {'f', 0644, "_run.sh", "x"}, {'f', 0644, "Z", ""}});
  const Read read = read_in_pieces(stream_of(entries), entries.size(), 100);
  EXPECT_FALSE(read.summary.has_readme);
  // "A" < "README.md" < "Z" < "_run.sh".
  EXPECT_EQ(read.summary.readme_index, 1u);
}

struct Refusal {
  const char* name;
  std::vector<StreamEntry> entries;
  std::string reason;
  Refused::Reason kind = Refused::Reason::kInvalid;
};

TEST(ContentReader, RefusesEachBrokenRule) {
  const StreamEntry run{'f', 0755, "_run.sh", "x"};
  const std::vector<Refusal> cases = {
      {"absolute", {{'f', 0644, "/etc/passwd", "x"}, run}, "an absolute path"},
      {"dot dot", {{'f', 0644, "../x", "x"}, run}, "a \"..\" in the path"},
      {"dot dot below", {{'d', 0755, "a", ""}, {'f', 0644, "a/../../x", "x"}, run}, "\"..\""},
      {"dot", {{'f', 0644, "./x", "x"}, run}, "a \".\" in the path"},
      {"empty component",
       {{'d', 0755, "a", ""}, {'f', 0644, "a//b", "x"}, run},
       "an empty component"},
      {"trailing slash", {{'d', 0755, "a/", ""}, run}, "an empty component"},
      {"control character", {{'f', 0644, "a\nb", "x"}, run}, "a control character"},
      {"long name", {{'f', 0644, std::string(256, 'n'), "x"}, run}, "longer than 255 bytes"},
      {"long path",
       {{'f', 0644, std::string(1025, 'n'), "x"}, run},
       "refused an entry: a path longer than 1024 bytes"},
      {"symlink", {{'l', 0777, "link", "/etc"}, run}, "symlinks are not deployed"},
      {"fifo", {{'p', 0644, "fifo", ""}, run}, "a FIFO"},
      {"device", {{'c', 0644, "null", ""}, run}, "a device file"},
      {"unknown type", {{'x', 0644, "what", ""}, run}, "unknown type"},
      {"setuid", {{'f', 04755, "_run.sh", "x"}}, "set-user-ID"},
      {"setgid directory", {{'d', 02755, "d", ""}, run}, "set-group-ID"},
      {"group write", {{'f', 0664, "_run.sh", "x"}}, "the group and others never write"},
      {"owner cannot write", {{'f', 0444, "_run.sh", "x"}}, "the owner must be able"},
      {"type bits in the mode", {{'f', 020755, "_run.sh", "x"}}, "more than permission bits"},
      {"out of order", {run, {'f', 0644, "README.md", "x"}}, "byte order"},
      {"twice", {{'f', 0644, "a", "x"}, {'f', 0644, "a", "x"}, run}, "byte order"},
      {"sized directory", {{'d', 0755, "d", "", 5}, run}, "a directory with a size"},
      {"no run script", {{'f', 0644, "README.md", "x"}}, "no _run.sh file at its top"},
      {"run script directory", {{'d', 0755, "_run.sh", ""}}, "no _run.sh file at its top"},
      {"run script below", {{'d', 0755, "a", ""}, {'f', 0755, "a/_run.sh", "x"}}, "no _run.sh"},
      {"file as directory", {{'f', 0644, "a", "x"}, {'f', 0644, "a/b", "x"}, run}, "no parent"},
      {"missing parent", {{'f', 0644, "a/b", "x"}, run}, "no parent"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = stream_of(c.entries);
    MemorySink sink;
    ContentReader reader(sink, stream.size(), c.entries.size());
    try {
      reader.feed(stream);
      reader.finish();
      ADD_FAILURE() << "not refused";
    } catch (const Refused& e) {
      EXPECT_TRUE(contains(e.what(), c.reason)) << e.what();
      EXPECT_EQ(e.reason(), c.kind);
    }
  }
}

TEST(ContentReader, HoldsTheStreamToWhatItsDeployAnnounced) {
  const std::vector<StreamEntry> entries = {{'f', 0755, "_run.sh", "echo"}};
  const std::string stream = stream_of(entries);
  MemorySink sink;
  {
    ContentReader longer(sink, stream.size() - 1, 1);
    EXPECT_THROW(longer.feed(stream), Refused);
  }
  {
    ContentReader shorter(sink, stream.size() + 1, 1);
    shorter.feed(stream);
    EXPECT_TRUE(contains(orv_test::message_of<Refused>([&] { shorter.finish(); }), "not the"));
  }
  {
    ContentReader cut(sink, stream.size(), 1);
    cut.feed(std::string_view(stream).substr(0, stream.size() - 1));
    EXPECT_TRUE(
        contains(orv_test::message_of<Refused>([&] { cut.finish(); }), "ends inside an entry"));
  }
  {
    const auto two = stream_of({{'f', 0644, "README.md", ""}, {'f', 0755, "_run.sh", "x"}});
    ContentReader more(sink, two.size(), 1);
    EXPECT_TRUE(contains(orv_test::message_of<Refused>([&] { more.feed(two); }), "more entries"));
  }
}

TEST(ContentReader, RefusesMoreFileBytesThanTheLimitBeforeReadingThem) {
  const std::vector<StreamEntry> entries = {
      {'f', 0755, "_run.sh", "", static_cast<long long>(vesk::content::kMaxContentBytes) + 1}};
  const std::string header = stream_of(entries);
  MemorySink sink;
  ContentReader reader(sink, vesk::content::kMaxStreamBytes, 1);
  try {
    reader.feed(header);
    ADD_FAILURE() << "not refused";
  } catch (const Refused& e) {
    EXPECT_EQ(e.reason(), Refused::Reason::kTooLarge);
    EXPECT_TRUE(contains(e.what(), "128 MiB")) << e.what();
  }
}

}  // namespace
