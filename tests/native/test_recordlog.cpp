/*
 * Tests RecordLog, a file of records tied to an owner name. Opening a log replays every stored
 * record, with its Place, to a callback. append returns Places that read turns back into bytes,
 * and rewrite keeps only the listed records. Damage raises LogDamaged carrying the path and
 * offset, while a cut or zero-filled tail is silently dropped. Each test works in its own
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "qm/native/recordlog.hpp"

using qm::native::LogDamaged;
using qm::native::RecordLog;

namespace {

// A folder of its own for each test, removed after it.
struct TempLog {
  std::string dir;
  TempLog() {
    char tmpl[] = "/tmp/qm-recordlog-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, and dir copies the result.
    dir = ::mkdtemp(tmpl);
  }
  ~TempLog() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/log"; }
};

std::vector<std::string> records_of(const std::string& path, const char* owner = "owner") {
  std::vector<std::string> out;
  // Opening the log only to replay it collects every record in file order; a wrong owner makes the
  // constructor throw.
  RecordLog log(path, owner, [&](std::string_view p, RecordLog::Place) { out.emplace_back(p); });
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

TEST(RecordLog, KeepsRecordsInOrderAcrossOpensAndReadsThemBack) {
  TempLog tmp;
  const std::string path = tmp.path();
  std::vector<RecordLog::Place> places;
  {
    RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) { FAIL() << "a new log holds nothing"; });
    // A 70000-byte record and an empty one check that large and zero-length records survive both
    // reading and reopening.
    places = log.append({"one", std::string(70000, 'x'), ""}, true);
    auto more = log.append({"four"}, false);
    places.insert(places.end(), more.begin(), more.end());
    EXPECT_EQ(log.read(places[1]), std::string(70000, 'x'));
    EXPECT_EQ(log.read(places[3]), "four");
  }
  EXPECT_EQ(records_of(path), (std::vector<std::string>{"one", std::string(70000, 'x'), "", "four"}));
}

TEST(RecordLog, CutTailsAreDroppedAndDamageIsReported) {
  TempLog tmp;
  const std::string path = tmp.path();
  std::uint64_t second = 0;
  {
    RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) {});
    // The second record's offset is kept to check the offset that damage reports.
    second = log.append({"first", "second record", "third"}, true)[1].offset;
  }
  const std::string whole = file_bytes(path);
  // A crash while appending leaves a short record, or zeros, at the end: the intact ones stay.
  for (std::size_t cut : {whole.size() - 1, whole.size() - 8, whole.size() - 20}) {
    // Each cut shortens only the last record, so the first two must still be read and a new append
    // must follow them.
    put_bytes(path, whole.substr(0, cut));
    EXPECT_EQ(records_of(path), (std::vector<std::string>{"first", "second record"})) << cut;
    // and the log goes on after them
    { RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) {}); log.append({"again"}, true); }
    EXPECT_EQ(records_of(path), (std::vector<std::string>{"first", "second record", "again"})) << cut;
  }
  // A tail of 4096 zero bytes after a whole log reads as just the three records.
  put_bytes(path, whole + std::string(4096, '\0'));
  EXPECT_EQ(records_of(path).size(), 3u);
  // A changed byte anywhere else is damage, with its place; so is another owner's file.
  for (std::uint64_t at : {second + 2, second + 9, second + 17, std::uint64_t(3)}) {
    // Flipping bit 0x40 inside the second record must report that record's offset; a flip at byte
    // 3 lies in the first 8 bytes and is reported at offset 0.
    std::string bad = whole;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    put_bytes(path, bad);
    try {
      records_of(path);
      ADD_FAILURE() << "damage at " << at << " passed";
    } catch (const LogDamaged& e) {
      EXPECT_EQ(e.path, path);
      EXPECT_EQ(e.offset, at < 8 ? 0 : second) << e.what();
    }
  }
  put_bytes(path, whole);
  try {
    records_of(path, "someone else");
    ADD_FAILURE() << "another owner's log opened";
  } catch (const LogDamaged& e) {
    EXPECT_NE(std::string(e.what()).find("is the log of owner"), std::string::npos) << e.what();
  }
}

TEST(RecordLog, ClearAndRewriteKeepOnlyWhatIsAskedFor) {
  TempLog tmp;
  const std::string path = tmp.path();
  {
    RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) {});
    auto p = log.append({"a", "b", "c", "d"}, true);
    // rewrite returns the new Places in the order asked for, d then b, and a later append goes
    // after them.
    auto kept = log.rewrite({p[3], p[1]});
    EXPECT_EQ(log.read(kept[0]), "d");
    EXPECT_EQ(log.read(kept[1]), "b");
    log.append({"e"}, true);
  }
  EXPECT_EQ(records_of(path), (std::vector<std::string>{"d", "b", "e"}));
  {
    RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) {});
    log.clear();
    // After clear, only the header remains.
    EXPECT_EQ(log.size(), log.header_size());
    log.append({"f"}, false);
  }
  EXPECT_EQ(records_of(path), (std::vector<std::string>{"f"}));
}

TEST(RecordLog, AFailedAppendLeavesTheFileAsItWas) {
  TempLog tmp;
  const std::string path = tmp.path();
  RecordLog log(path, "owner", [](std::string_view, RecordLog::Place) {});
  log.append({"kept"}, true);
  const auto before = log.size();
  // A file-size limit: the write fails part way, as on a full disk.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so that crossing the size limit makes the write fail with an error instead
  // of killing the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // The limit sits 100 bytes past the current size, so the 1000-byte record fails part way
  // through.
  lim.rlim_cur = before + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  EXPECT_THROW(log.append({std::string(1000, 'y')}, true), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // Both the in-memory size and the file length must be back at their earlier value, and the next
  // append must still land right after "kept".
  EXPECT_EQ(log.size(), before);
  EXPECT_EQ(file_bytes(path).size(), before);
  log.append({"after"}, true);
  EXPECT_EQ(records_of(path), (std::vector<std::string>{"kept", "after"}));
}
