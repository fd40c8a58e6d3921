// The read position's file (its JSON form, what is refused, the three
// states of reading it), its fingerprint and its place beside the
// configuration, and the tracker that keeps the holds of records on their
// way and saves the position as it moves.
#include "src/model/position.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "src/model/counters.h"
#include "tests/support/files.h"

namespace twk::model {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

SavedPosition Sample() {
  SavedPosition p;
  p.Path = "/var/log/tarnwick/messages.log";
  p.At.Device = 2049;
  p.At.Inode = 131074;
  p.At.Offset = 4096;
  p.At.HeadLength = 64;
  p.At.HeadFingerprint = 0x0123456789abcdefULL;
  p.At.TailLength = 64;
  p.At.TailFingerprint = 0xfedcba9876543210ULL;
  p.Length = 5000;
  p.StartTime = utils::Time{1709625600, 123456789, 7200};  // 2024-03-05T10:00:00.123456789+02:00
  p.SavedAt = utils::Time{1709625661, 500000000, 0};
  return p;
}

constexpr std::string_view kSampleJSON = R"({
   "path": "/var/log/tarnwick/messages.log",
   "device": 2049,
   "inode": 131074,
   "offset": 4096,
   "length": 5000,
   "headLength": 64,
   "headFingerprint": "0123456789abcdef",
   "tailLength": 64,
   "tailFingerprint": "fedcba9876543210",
   "startTime": "2024-03-05T10:00:00.123456789+02:00",
   "savedAt": "2024-03-05T08:01:01.5Z"
})";

void ExpectSame(const SavedPosition& got, const SavedPosition& want) {
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.At.Device, want.At.Device);
  EXPECT_EQ(got.At.Inode, want.At.Inode);
  EXPECT_EQ(got.At.Offset, want.At.Offset);
  EXPECT_EQ(got.At.HeadLength, want.At.HeadLength);
  EXPECT_EQ(got.At.HeadFingerprint, want.At.HeadFingerprint);
  EXPECT_EQ(got.At.TailLength, want.At.TailLength);
  EXPECT_EQ(got.At.TailFingerprint, want.At.TailFingerprint);
  EXPECT_EQ(got.Length, want.Length);
  EXPECT_EQ(got.StartTime, want.StartTime);
  EXPECT_EQ(got.StartTime.offset, want.StartTime.offset);
  EXPECT_EQ(got.SavedAt, want.SavedAt);
}

TEST(PositionFile, JSONFormIsExactAndParsesBack) {
  Result<std::string> text = PositionJSON(Sample());
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // Trailing white space is the serializer's, not part of the form.
  std::string trimmed = *text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  EXPECT_EQ(trimmed, kSampleJSON);
  Result<SavedPosition> back = ParsePosition(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ExpectSame(*back, Sample());
}

TEST(PositionFile, OffsetBelowTheFingerprintBytesHasShortFingerprints) {
  SavedPosition p = Sample();
  p.At.Offset = 10;
  p.At.HeadLength = p.At.TailLength = 10;
  Result<SavedPosition> back = ParsePosition(*PositionJSON(p));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ExpectSame(*back, p);
}

TEST(PositionFile, TimeWithoutJSONFormIsNotWritten) {
  SavedPosition p = Sample();
  p.StartTime = utils::Time{253402300800, 0, 0};  // year 10000
  EXPECT_FALSE(PositionJSON(p).ok());
}

// The sample document with some members changed (a raw JSON value) or
// left out (nullopt), in the file's order.
std::string Doc(const std::map<std::string, std::optional<std::string>>& change) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"path", R"("/var/log/f.log")"},
      {"device", "2049"},
      {"inode", "131074"},
      {"offset", "100"},
      {"length", "150"},
      {"headLength", "64"},
      {"headFingerprint", R"("0123456789abcdef")"},
      {"tailLength", "64"},
      {"tailFingerprint", R"("fedcba9876543210")"},
      {"startTime", R"("2024-03-05T10:00:00.5+02:00")"},
      {"savedAt", R"("2024-03-05T08:01:01Z")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    std::optional<std::string> v = value;
    if (auto it = change.find(key); it != change.end()) v = it->second;
    if (!v) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + *v;
  }
  return out + "}";
}

TEST(PositionFile, TheBaseOfTheRefusedTextsIsAccepted) {
  Result<SavedPosition> p = ParsePosition(Doc({}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->At.Offset, 100u);
  EXPECT_EQ(p->Length, 150u);
  EXPECT_EQ(p->StartTime.nsec, 500000000);
  EXPECT_EQ(p->StartTime.offset, 7200);
  EXPECT_EQ(p->StartTime, (utils::Time{1709625600, 500000000, 0}));
  EXPECT_TRUE(ParsePosition(Doc({{"savedAt", R"("2024-02-29T23:59:60.999999999-00:30")"}})).ok());
}

struct Refused {
  std::string name;
  std::string text;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

std::vector<Refused> RefusedTexts() {
  using C = std::map<std::string, std::optional<std::string>>;
  std::vector<Refused> v = {
      {"Empty", ""},
      {"NotJSON", "offset=100"},
      {"CutShort", Doc({}).substr(0, 40)},
      {"AnArray", "[" + Doc({}) + "]"},
      {"AText", R"("tarnwick")"},
      {"PathNotText", Doc(C{{"path", "5"}})},
      {"DeviceAsText", Doc(C{{"device", R"("2049")"}})},
      {"InodeNegative", Doc(C{{"inode", "-1"}})},
      {"OffsetFraction", Doc(C{{"offset", "100.5"}})},
      {"OffsetNull", Doc(C{{"offset", "null"}})},
      {"LengthAsBool", Doc(C{{"length", "true"}})},
      {"FingerprintAsNumber", Doc(C{{"headFingerprint", "81985529216486895"}})},
      {"TimeAsNumber", Doc(C{{"startTime", "1709625600"}})},
      // Each fingerprint covers min(64, offset) bytes.
      {"HeadLengthOverTheOffset", Doc(C{{"offset", "10"}, {"length", "10"}})},
      {"HeadLengthUnderTheOffset", Doc(C{{"headLength", "10"}})},
      {"TailLengthUnderTheOffset", Doc(C{{"tailLength", "63"}})},
      {"TailLengthOverTheBytes", Doc(C{{"tailLength", "65"}})},
      {"LengthBelowOffset", Doc(C{{"length", "99"}})},
      {"FingerprintShort", Doc(C{{"headFingerprint", R"("0123456789abcde")"}})},
      {"FingerprintLong", Doc(C{{"tailFingerprint", R"("0123456789abcdef0")"}})},
      {"FingerprintNotHex", Doc(C{{"tailFingerprint", R"("0123456789abcdeg")"}})},
      {"FingerprintSigned", Doc(C{{"headFingerprint", R"("-123456789abcdef")"}})},
      {"TimeInWords", Doc(C{{"startTime", R"("yesterday")"}})},
      {"TimeEmpty", Doc(C{{"savedAt", R"("")"}})},
      {"TimeWithoutZone", Doc(C{{"startTime", R"("2024-03-05T10:00:00")"}})},
      {"TimeWithSpace", Doc(C{{"startTime", R"("2024-03-05 10:00:00Z")"}})},
      {"TimeMonth13", Doc(C{{"startTime", R"("2024-13-05T10:00:00Z")"}})},
      {"TimeDay0", Doc(C{{"startTime", R"("2024-03-00T10:00:00Z")"}})},
      {"TimeFebruary30", Doc(C{{"startTime", R"("2024-02-30T10:00:00Z")"}})},
      {"TimeApril31", Doc(C{{"savedAt", R"("2023-04-31T10:00:00Z")"}})},
      {"TimeFebruary29OfACommonYear", Doc(C{{"savedAt", R"("2023-02-29T10:00:00Z")"}})},
      {"TimeHour24", Doc(C{{"startTime", R"("2024-03-05T24:00:00Z")"}})},
      {"TimeDotWithoutDigits", Doc(C{{"startTime", R"("2024-03-05T10:00:00.Z")"}})},
      {"TimeTenFractionDigits", Doc(C{{"startTime", R"("2024-03-05T10:00:00.1234567890Z")"}})},
      {"TimeShortOffset", Doc(C{{"startTime", R"("2024-03-05T10:00:00+2:00")"}})},
      {"TimeOffsetWithoutColon", Doc(C{{"startTime", R"("2024-03-05T10:00:00+0200")"}})},
      {"TimeTrailingText", Doc(C{{"savedAt", R"("2024-03-05T08:01:01Zx")"}})},
  };
  for (const char* key : {"path", "device", "inode", "offset", "length", "headLength", "headFingerprint", "tailLength",
                          "tailFingerprint", "startTime", "savedAt"}) {
    v.push_back({std::string("Missing_") + key, Doc(C{{key, std::nullopt}})});
  }
  return v;
}

class PositionRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(PositionRefused, ParsingFailsWithAReason) {
  Result<SavedPosition> p = ParsePosition(GetParam().text);
  ASSERT_FALSE(p.ok()) << GetParam().text;
  EXPECT_FALSE(p.error().Text().empty());
}

TEST_P(PositionRefused, TheFileIsUnreadable) {
  TempDir tmp;
  const std::string path = tmp / "tarnwick_position.json";
  testing::WriteFile(path, GetParam().text);
  PositionFileRead r = ReadPositionFile(path);
  EXPECT_EQ(r.State, PositionFileState::kUnreadable);
  EXPECT_FALSE(r.Why.empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, PositionRefused, ::testing::ValuesIn(RefusedTexts()),
                         [](const auto& info) { return info.param.name; });

TEST(PositionFile, ReadingGivesOneOfThreeStates) {
  TempDir tmp;
  const std::string path = tmp / "tarnwick_position.json";

  PositionFileRead missing = ReadPositionFile(path);
  EXPECT_EQ(missing.State, PositionFileState::kMissing);
  // A folder on the way that is a file: there is no position there either.
  testing::WriteFile(tmp / "plain", "x");
  EXPECT_EQ(ReadPositionFile(tmp / "plain/tarnwick_position.json").State, PositionFileState::kMissing);

  ASSERT_FALSE(WritePositionFile(path, Sample()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  PositionFileRead read = ReadPositionFile(path);
  ASSERT_EQ(read.State, PositionFileState::kRead) << read.Why;
  ExpectSame(read.Position, Sample());

  // At most 64 KiB: a document padded to exactly that is read, one byte
  // more and it is not one of ours.
  constexpr size_t kLimit = 64 << 10;
  std::string doc = *PositionJSON(Sample());
  testing::WriteFile(path, doc + std::string(kLimit - doc.size(), ' '));
  EXPECT_EQ(ReadPositionFile(path).State, PositionFileState::kRead);
  testing::WriteFile(path, doc + std::string(kLimit + 1 - doc.size(), ' '));
  PositionFileRead large = ReadPositionFile(path);
  EXPECT_EQ(large.State, PositionFileState::kUnreadable);
  EXPECT_NE(large.Why.find("larger than"), std::string::npos) << large.Why;

  const std::string dir = tmp.Dir("adir");
  EXPECT_EQ(ReadPositionFile(dir).State, PositionFileState::kUnreadable);

  // A fifo at the name neither holds the start (nobody writes it) nor passes.
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PositionFileRead from_fifo = ReadPositionFile(fifo);
  EXPECT_EQ(from_fifo.State, PositionFileState::kUnreadable);
  EXPECT_EQ(from_fifo.Why, "not a regular file");
}

// Saved positions stay valid only while the function does: a change to it
// must be deliberate (every saved position then looks foreign).
TEST(PositionFingerprint, IsPinned) {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>('!' + i));
  EXPECT_EQ(Fingerprint("<13>1 2024-03-05T10:00:00.000001+02:00 host app - - - line 1\n"), 0x61c6ba098714caaeULL);
  EXPECT_EQ(Fingerprint(bytes), 0x5e2087210b4b85cdULL);
  EXPECT_NE(Fingerprint(bytes), Fingerprint(bytes.substr(0, 63)));
  EXPECT_NE(Fingerprint(""), Fingerprint(std::string(1, '\0')));
}

TEST(PositionFilePath, SitsBesideTheConfiguration) {
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/tarnwick/tarnwick_cfg.json", "/etc/tarnwick/tarnwick_position.json"},
      {"/etc/tarnwick/prod-tarnwick_cfg.json", "/etc/tarnwick/prod-tarnwick_position.json"},
      {"/etc/tarnwick/other.json", "/etc/tarnwick/tarnwick_position.json"},
      {"tarnwick_cfg.json", "tarnwick_position.json"},
      {"/srv/tarnwick_cfg.json.d/cfg", "/srv/tarnwick_cfg.json.d/tarnwick_position.json"},
  };
  for (const auto& [cfg, want] : cases) EXPECT_EQ(PositionFilePath(cfg), want) << cfg;
}

// Positions in files of one run: generation g is file g (inode 100 + g).
FilePosition At(uint64_t gen, uint64_t offset) {
  FilePosition p;
  p.Generation = gen;
  p.Device = 1;
  p.Inode = 100 + gen;
  p.Offset = offset;
  p.HeadLength = p.TailLength = static_cast<uint32_t>(std::min<uint64_t>(kFingerprintBytes, offset));
  p.HeadFingerprint = gen;
  p.TailFingerprint = offset;
  return p;
}

enum class TrackOp { kTake, kRelease, kAdvance, kExpect };
struct TrackStep {
  TrackOp op;
  uint64_t a = 0;    // kTake: start offset; kRelease: the n-th hold taken (1-based, 0: none); kAdvance, kExpect: offset
  uint64_t b = 0;    // kTake: end offset
  uint64_t gen = 1;  // the file of the offsets
};
struct TrackCase {
  const char* name;
  std::vector<TrackStep> steps;
  size_t holding = 0;  // holds left at the end
};
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

TrackStep Take(uint64_t start, uint64_t end, uint64_t gen = 1) { return {TrackOp::kTake, start, end, gen}; }
TrackStep Release(uint64_t nth) { return {TrackOp::kRelease, nth}; }
TrackStep Advance(uint64_t offset, uint64_t gen = 1) { return {TrackOp::kAdvance, offset, 0, gen}; }
TrackStep Expect(uint64_t offset, uint64_t gen = 1) { return {TrackOp::kExpect, offset, 0, gen}; }

const TrackCase kTrackCases[] = {
    {"StartsWhereReadingStarts", {Expect(40)}},
    {"NothingHeldFollowsReading", {Advance(60), Expect(60), Advance(50), Expect(60)}},
    {"OldestHeldLineStartHoldsBack",
     {Take(40, 50), Take(50, 60), Advance(70), Expect(40), Release(1), Expect(50), Release(2), Expect(70)}},
    {"ReleasedOutOfOrder",
     {Take(40, 50), Take(50, 60), Take(60, 70), Advance(70), Release(2), Expect(40), Release(3), Expect(40), Release(1),
      Expect(70)}},
    // Answered before reading went on past it: the released end counts.
    {"ReleasedEndBeyondReading", {Take(40, 50), Take(50, 60), Release(1), Release(2), Expect(60)}},
    {"ReleasedEndBehindReading", {Take(40, 50), Advance(90), Release(1), Expect(90)}},
    {"ReleaseOfNoneAndTwiceDoNothing",
     {Take(40, 50), Take(50, 60), Advance(60), Release(0), Expect(40), Release(1), Expect(50), Release(1), Expect(50)},
     1},
    // A later file comes after every offset of an earlier one.
    {"LaterFileOrdersAfterEarlierOffsets",
     {Take(900, 1000), Advance(10, 2), Expect(900), Release(1), Expect(10, 2), Advance(2000, 1), Expect(10, 2)}},
    {"ReleasedEndInAnEarlierFileDoesNotGoBack",
     {Take(900, 1000), Take(0, 10, 2), Advance(10, 2), Release(2), Expect(900), Release(1), Expect(10, 2)}},
};

class PositionTracking : public ::testing::TestWithParam<TrackCase> {};

TEST_P(PositionTracking, PositionIsTheOldestHeldLineElseTheFurthestDone) {
  TempDir tmp;
  PositionTracker::Options o;
  o.FilePath = tmp / "tarnwick_position.json";
  o.FollowedPath = "/f.log";
  o.Every = std::chrono::hours(1);
  Counters stats;
  PositionTracker t(o, At(1, 40), stats);
  std::vector<PositionTracker::Hold> holds;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const TrackStep& s = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case TrackOp::kTake:
        holds.push_back(t.Take(At(s.gen, s.a), At(s.gen, s.b)));
        EXPECT_NE(holds.back(), 0u);
        break;
      case TrackOp::kRelease:
        t.Release(s.a == 0 ? 0 : holds.at(s.a - 1));
        break;
      case TrackOp::kAdvance:
        t.Advance(At(s.gen, s.a));
        break;
      case TrackOp::kExpect: {
        const FilePosition now = t.Current();
        EXPECT_EQ(now.Generation, s.gen);
        EXPECT_EQ(now.Offset, s.a);
        EXPECT_EQ(now.Inode, 100 + s.gen);
        EXPECT_EQ(now.TailFingerprint, s.a);  // the position itself, not one made up from it
        break;
      }
    }
  }
  EXPECT_EQ(t.Holding(), GetParam().holding);
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionTracking, ::testing::ValuesIn(kTrackCases),
                         [](const auto& info) { return std::string(info.param.name); });

uint64_t SavedOffset(const std::string& path);

// Against a plain model: many holds, released one at a time and in
// batches (with zeros, repeats and holds long gone among them), in any
// order, while reading goes on, across enough holds that released ones in
// the middle are dropped in bulk.
TEST(PositionTracking, AgreesWithAPlainModelOverManyHolds) {
  TempDir tmp;
  PositionTracker::Options o;
  o.FilePath = tmp / "tarnwick_position.json";
  o.Every = std::chrono::hours(1);
  Counters stats;
  PositionTracker t(o, At(1, 0), stats);
  std::map<PositionTracker::Hold, std::pair<FilePosition, FilePosition>> live;
  std::vector<PositionTracker::Hold> all;
  FilePosition read = At(1, 0), released = At(1, 0);
  uint64_t gen = 1, offset = 0;
  uint32_t r = 99;
  auto next = [&] {
    r = r * 1103515245u + 12345u;
    return r >> 16;
  };
  auto release = [&](PositionTracker::Hold h) {
    auto it = live.find(h);
    if (it == live.end()) return;
    if (released < it->second.second) released = it->second.second;
    live.erase(it);
  };
  for (int i = 0; i < 60000; ++i) {
    const uint32_t op = next() % 10;
    if (op < 5) {
      if (next() % 500 == 0) {
        ++gen;
        offset = 0;
      }
      const uint64_t len = 1 + next() % 200;
      const FilePosition start = At(gen, offset), end = At(gen, offset + len);
      offset += len;
      const PositionTracker::Hold h = t.Take(start, end);
      ASSERT_TRUE(all.empty() || h > all.back());
      all.push_back(h);
      live[h] = {start, end};
      // A few records stay on their way for long.
      if (next() % 100 != 0) continue;
    } else if (op < 7 && !all.empty()) {
      const PositionTracker::Hold h =
          next() % 20 == 0 ? 0 : all[all.size() - 1 - next() % std::min<size_t>(all.size(), 300)];
      t.Release(h);
      release(h);
    } else if (op < 9 && !all.empty()) {
      std::vector<PositionTracker::Hold> batch;
      for (uint32_t k = next() % 40; k > 0; --k) {
        batch.push_back(next() % 30 == 0 ? 0 : all[all.size() - 1 - next() % std::min<size_t>(all.size(), 500)]);
        release(batch.back());
      }
      t.Release(batch);
    } else {
      read = At(gen, offset);
      t.Advance(read);
    }
    const FilePosition want = !live.empty() ? live.begin()->second.first : (read < released ? released : read);
    const FilePosition now = t.Current();
    ASSERT_EQ(now.Generation, want.Generation) << "op " << i;
    ASSERT_EQ(now.Offset, want.Offset) << "op " << i;
    ASSERT_EQ(t.Holding(), live.size()) << "op " << i;
  }
  std::vector<PositionTracker::Hold> rest;
  for (const auto& [h, _] : live) rest.push_back(h);
  for (PositionTracker::Hold h : rest) release(h);
  t.Release(rest);
  t.Release(rest);
  EXPECT_EQ(t.Holding(), 0u);
  const FilePosition end = read < released ? released : read;
  EXPECT_EQ(t.Current().Generation, end.Generation);
  EXPECT_EQ(t.Current().Offset, end.Offset);
}

// The reading task takes holds and advances while delivery threads release
// them and the writer saves: every hold released, the position ends at the
// end of what was read, and the file says so.
TEST(PositionTracking, HoldsReleasedFromManyThreads) {
  TempDir tmp;
  PositionTracker::Options o;
  o.FilePath = tmp / "tarnwick_position.json";
  o.FollowedPath = "/f.log";
  o.Every = std::chrono::milliseconds(1);
  Counters stats;
  auto t = std::make_unique<PositionTracker>(o, At(1, 0), stats);
  constexpr int kThreads = 4, kHolds = 20000;
  std::vector<std::vector<PositionTracker::Hold>> queues(kThreads);
  std::vector<std::mutex> mus(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::thread> releasers;
  for (int k = 0; k < kThreads; ++k) {
    releasers.emplace_back([&, k] {
      for (;;) {
        const bool last = done.load();
        std::vector<PositionTracker::Hold> mine;
        {
          std::lock_guard lk(mus[k]);
          mine.swap(queues[k]);
        }
        if (k % 2 == 0) {
          t->Release(mine);
        } else {
          for (PositionTracker::Hold h : mine) t->Release(h);
        }
        if (last && mine.empty()) return;
      }
    });
  }
  for (int i = 0; i < kHolds; ++i) {
    const PositionTracker::Hold h = t->Take(At(1, 10 * i), At(1, 10 * i + 10));
    {
      std::lock_guard lk(mus[i % kThreads]);
      queues[i % kThreads].push_back(h);
    }
    if (i % 16 == 0) t->Advance(At(1, 10 * i + 10));
    if (i % 1000 == 0) (void)t->Current();
  }
  t->Advance(At(1, 10 * kHolds));
  done = true;
  for (auto& th : releasers) th.join();
  EXPECT_EQ(t->Holding(), 0u);
  EXPECT_EQ(t->Current().Offset, 10u * kHolds);
  t.reset();
  EXPECT_EQ(SavedOffset(tmp / "tarnwick_position.json"), 10u * kHolds);
}

// Counts the saves (each asks the time once) and hands out times one
// second apart.
struct SaveClock {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::function<utils::Time()> Now() {
    return [this] {
      std::lock_guard lk(mu);
      at.push_back(std::chrono::steady_clock::now());
      return utils::Time{1709625600 + static_cast<int64_t>(at.size()), 0, 0};
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return at.size();
  }
};

uint64_t SavedOffset(const std::string& path) {
  PositionFileRead r = ReadPositionFile(path);
  return r.State == PositionFileState::kRead ? r.Position.At.Offset : UINT64_MAX;
}

TEST(PositionSaving, NothingIsSavedBeforeAFilePosition) {
  TempDir tmp;
  const std::string path = tmp / "tarnwick_position.json";
  // A position an earlier run saved stays as it is: a start that found no
  // file yet must not forget it.
  ASSERT_FALSE(WritePositionFile(path, Sample()));
  const std::string before = ReadFile(path);
  SaveClock clock;
  {
    PositionTracker::Options o;
    o.FilePath = path;
    o.FollowedPath = "/f.log";
    o.Every = std::chrono::milliseconds(1);
    o.Now = clock.Now();
    Counters stats;
    PositionTracker t(o, FilePosition{}, stats);
    t.Advance(FilePosition{});
    t.Finish();
  }
  EXPECT_EQ(clock.Count(), 0u);
  EXPECT_EQ(ReadFile(path), before);
}

TEST(PositionSaving, SavesAtMostOncePerIntervalWhileMovingAndFinishAlwaysSaves) {
  TempDir tmp;
  const std::string path = tmp / "tarnwick_position.json";
  constexpr auto kEvery = std::chrono::milliseconds(20);
  SaveClock clock;
  PositionTracker::Options o;
  o.FilePath = path;
  o.FollowedPath = "/var/log/f.log";
  o.StartTime = utils::Time{1700000000, 0, 3600};
  o.Every = kEvery;
  o.Now = clock.Now();
  Counters stats;
  auto t = std::make_unique<PositionTracker>(o, At(1, 0), stats);
  uint64_t offset = 0;
  // Moves as fast as it can until a few saves have been made.
  while (clock.Count() < 6) t->Advance(At(1, ++offset));
  const size_t moves = offset;
  EXPECT_GT(moves, clock.Count());
  {
    std::lock_guard lk(clock.mu);
    for (size_t i = 1; i < clock.at.size(); ++i) EXPECT_GE(clock.at[i] - clock.at[i - 1], kEvery) << "save " << i;
  }
  // The last place is saved once the interval has passed.
  ASSERT_TRUE(WaitUntil([&] { return SavedOffset(path) == offset; }));

  // A held line: the saved position is its start, and the length is how far
  // the file was read.
  const PositionTracker::Hold h = t->Take(At(1, offset), At(1, offset + 10));
  t->Advance(At(1, offset + 500));
  const size_t before = clock.Count();
  t->Finish();
  t->Finish();
  EXPECT_GE(clock.Count(), before + 2);
  PositionFileRead r = ReadPositionFile(path);
  ASSERT_EQ(r.State, PositionFileState::kRead) << r.Why;
  EXPECT_EQ(r.Position.Path, "/var/log/f.log");
  EXPECT_EQ(r.Position.At.Offset, offset);
  EXPECT_EQ(r.Position.At.Inode, 101u);
  EXPECT_EQ(r.Position.At.TailFingerprint, offset);
  EXPECT_EQ(r.Position.Length, offset + 500);
  EXPECT_EQ(r.Position.StartTime, o.StartTime);
  EXPECT_EQ(r.Position.StartTime.offset, 3600);
  EXPECT_EQ(r.Position.SavedAt.sec, 1709625600 + static_cast<int64_t>(clock.Count()));

  // The end of the run saves the last place.
  t->Release(h);
  t.reset();
  EXPECT_EQ(SavedOffset(path), offset + 500);
}

// Each save costs the writer one wake-up: moves that come after a quiet
// spell (an answer a second, flush mode's batches) wake it and are saved at
// once, with no timer's wake-up after them; a steady stream of moves wakes
// nobody while the writer sleeps out its interval, and is saved at the end of
// each one.
TEST(PositionSaving, OneWakeUpPerSave) {
  struct Case {
    const char* name;
    bool stream;  // the next move as soon as the writer sleeps; else once it has saved and the interval is over
  };
  constexpr auto kEvery = std::chrono::milliseconds(40);
  for (const Case c : {Case{"lone moves", false}, Case{"a steady stream", true}}) {
    TempDir tmp;
    SaveClock clock;
    PositionTracker::Options o;
    o.FilePath = tmp / "tarnwick_position.json";
    o.FollowedPath = "/f.log";
    o.Every = kEvery;
    o.Now = clock.Now();
    Counters stats;
    constexpr size_t kSaves = 12;
    uint64_t sleeps = 0;
    size_t saves = 0;
    {
      PositionTracker t(o, At(1, 0), stats);
      uint64_t offset = 0;
      while (clock.Count() < kSaves) {
        const size_t before = clock.Count();
        const PositionTracker::Hold h = t.Take(At(1, offset), At(1, offset + 10));
        offset += 10;
        t.Advance(At(1, offset));
        t.Release(h);
        if (!c.stream) {
          // Saved, and back to sleep: the save's writes are done too.
          ASSERT_TRUE(WaitUntil([&] { return clock.Count() > before && t.WriterAsleep(); })) << c.name;
        }
        const auto saved = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil(
            [&] {
              return t.WriterAsleep() && (c.stream || std::chrono::steady_clock::now() - saved > kEvery + kEvery / 4);
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1)))
            << c.name;
      }
      sleeps = t.WriterSleeps();
      saves = clock.Count();
    }
    // One sleep per save, and a few more: the wait for the first move, the
    // interval a stream starts with, the sleep after the last, and a spare
    // two for a test thread that did not get a core for a whole interval
    // (the old writer slept twice per lone save).
    EXPECT_LE(sleeps, saves + 5) << c.name << ": " << sleeps << " sleeps for " << saves << " saves";
  }
}

TEST(PositionSaving, AFailedSaveIsReportedOnceNotPerAttempt) {
  TempDir tmp;
  const std::string path = tmp / "tarnwick_position.json";
  ASSERT_TRUE(std::filesystem::create_directory(path));
  SaveClock clock;
  std::mutex mu;
  std::vector<std::string> errors;
  PositionTracker::Options o;
  o.FilePath = path;
  o.FollowedPath = "/f.log";
  o.Every = std::chrono::milliseconds(2);
  o.Now = clock.Now();
  o.OnSaveError = [&](const std::string& e) {
    std::lock_guard lk(mu);
    errors.push_back(e);
  };
  auto error_count = [&] {
    std::lock_guard lk(mu);
    return errors.size();
  };
  Counters stats;
  PositionTracker t(o, At(1, 0), stats);
  uint64_t offset = 0;
  while (clock.Count() < 5) t.Advance(At(1, ++offset));
  t.Finish();
  EXPECT_EQ(error_count(), 1u);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
  }

  // Once a save works, the next failure is a new one and is reported.
  std::filesystem::remove(path);
  t.Advance(At(1, ++offset));
  ASSERT_TRUE(WaitUntil([&] { return SavedOffset(path) == offset; }));
  std::filesystem::remove(path);
  ASSERT_TRUE(std::filesystem::create_directory(path));
  const size_t attempts = clock.Count();
  while (clock.Count() < attempts + 3) t.Advance(At(1, ++offset));
  EXPECT_EQ(error_count(), 2u);
}

}  // namespace
}  // namespace twk::model
