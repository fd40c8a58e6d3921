// The read position against real files: the positions the follower gives
// for each line it hands over (offsets and fingerprints of the file's real
// bytes), going on from a saved position or a rotated copy, and the plan a
// start makes from the position file.
#include "src/model/position.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "src/services/follower.h"
#include "src/services/resume.h"
#include "tests/processor/test_support.h"

namespace twk::services {
namespace {

using model::FilePosition;
using model::Fingerprint;
using model::kFingerprintBytes;
using testing::TempDir;
using testing::WaitUntil;

// What one file held, as the test wrote it.
struct Image {
  uint64_t dev = 0, ino = 0;
  std::string content;
};

Image Identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
}

// `p` is `offset` bytes into `img`, with the fingerprints of its real bytes.
void ExpectAt(const FilePosition& p, const Image& img, uint64_t offset, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_LE(offset, img.content.size());
  const size_t n = std::min<size_t>(kFingerprintBytes, offset);
  EXPECT_EQ(p.Device, img.dev);
  EXPECT_EQ(p.Inode, img.ino);
  EXPECT_EQ(p.Offset, offset);
  EXPECT_EQ(p.HeadLength, n);
  EXPECT_EQ(p.TailLength, n);
  EXPECT_EQ(p.HeadFingerprint, Fingerprint(std::string_view(img.content).substr(0, n)));
  EXPECT_EQ(p.TailFingerprint, Fingerprint(std::string_view(img.content).substr(offset - n, n)));
}

// A line as the follower hands it over, with where it says the line lies.
struct Got {
  std::string text;
  FilePosition start, end, handed;
};

// Takes lines on its own thread, as the processing task does, and asks for
// each line's positions right after it.
class Recorder {
 public:
  explicit Recorder(Follower& f) : f_(f), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] {
      const int wake[] = {stop_.get()};
      for (;;) {
        std::string_view line;
        const Follower::Next next = f_.Wait(line, wake);
        if (next == Follower::Next::kWoken) return;
        std::lock_guard lk(mu_);
        if (next == Follower::Next::kFailed) {
          ++failures_;
          continue;
        }
        got_.push_back({std::string(line), f_.LineStart(), f_.LineEnd(), f_.Handed()});
      }
    });
  }
  ~Recorder() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::vector<Got> Lines() {
    std::lock_guard lk(mu_);
    return got_;
  }
  int Failures() {
    std::lock_guard lk(mu_);
    return failures_;
  }

 private:
  Follower& f_;
  sync::UniqueFd stop_;
  std::mutex mu_;
  std::vector<Got> got_;
  int failures_ = 0;
  std::thread thread_;
};

// A line the follower must hand over: image `img` holds it from `start` to
// `end` (past its line feed, or the end of a held-back partial line).
struct Want {
  std::string text;
  size_t img;
  uint64_t start, end;
  bool partial = false;  // handed over without its line feed
};

// The expected lines and the files they come from, kept as the test writes.
class Model {
 public:
  Model(size_t max_line) : max_line_(max_line) {}
  // A file starts, `from` bytes of it already done.
  void NewImage(Image img, uint64_t from = 0) {
    images_.push_back(std::move(img));
    done_ = from;
    Scan();
  }
  void Append(const std::string& data) {
    images_.back().content += data;
    Scan();
  }
  // The file is left (truncated or replaced): a line without its feed is
  // handed over as it is.
  void Leave() {
    const Image& img = images_.back();
    if (done_ < img.content.size()) {
      want_.push_back({img.content.substr(done_, max_line_), images_.size() - 1, done_, img.content.size(), true});
      done_ = img.content.size();
    }
  }
  const Image& Last() const { return images_.back(); }
  const std::vector<Want>& Wanted() const { return want_; }

  void Check(const std::vector<Got>& got) const {
    ASSERT_EQ(got.size(), want_.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Want& w = want_[i];
      const std::string what = "line " + std::to_string(i) + " (" + std::to_string(w.text.size()) + " bytes)";
      ASSERT_EQ(got[i].text, w.text) << what;
      ExpectAt(got[i].start, images_[w.img], w.start, what + " start");
      ExpectAt(got[i].end, images_[w.img], w.end, what + " end");
      // Files are ordered as they were read.
      EXPECT_EQ(got[i].start.Generation, got[i].end.Generation) << what;
      if (i > 0) {
        const bool same_file = want_[i - 1].img == w.img;
        EXPECT_EQ(got[i].start.Generation == got[i - 1].start.Generation, same_file) << what;
        EXPECT_LE(got[i - 1].start.Generation, got[i].start.Generation) << what;
        // Where the lines handed over end: where this one starts, or, when
        // the file before ended with a whole line, that file's end (the
        // follower had not seen the next file yet).
        const Want& prev = want_[i - 1];
        if (same_file || prev.partial) {
          ExpectAt(got[i - 1].handed, images_[w.img], w.start, what + ": handed before it");
        } else {
          ExpectAt(got[i - 1].handed, images_[prev.img], prev.end, what + ": handed before it");
        }
      }
    }
    if (!got.empty() && want_.back().end == images_[want_.back().img].content.size() &&
        want_.back().img + 1 == images_.size())
      ExpectAt(got.back().handed, images_[want_.back().img], want_.back().end, "handed after the last line");
  }

 private:
  void Scan() {
    const std::string& c = images_.back().content;
    for (size_t nl; (nl = c.find('\n', done_)) != std::string::npos;) {
      want_.push_back({c.substr(done_, std::min(nl - done_, max_line_)), images_.size() - 1, done_, nl + 1});
      done_ = nl + 1;
    }
  }

  size_t max_line_;
  std::vector<Image> images_;
  std::vector<Want> want_;
  uint64_t done_ = 0;
};

// Distinct lines of a given length (without the feed), of bytes that do
// not repeat, so that any two places in a file have different bytes before
// them.
std::string Line(size_t len) {
  static int k = 0;
  static uint32_t seed = 12345;
  std::string s = std::to_string(++k) + ":";
  while (s.size() < len) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  return s.substr(0, len);
}
std::string Lines(std::initializer_list<size_t> lens) {
  std::string s;
  for (size_t n : lens) s += Line(n) + "\n";
  return s;
}

constexpr size_t kMaxLine = 100;

enum class Op { kAppend, kTruncate, kReplace };
struct Step {
  Op op;
  std::string data;  // kAppend: appended; kReplace: the new file's content
};
struct PosCase {
  std::string name;
  std::string pre;
  std::vector<Step> steps;
};

std::vector<PosCase> PosCases() {
  // Around the fingerprint's 64 bytes and the 100-byte cut, and far past it.
  const std::string mixed = Lines({0, 1, 5, 62, 63, 64, 65, 2, 99, 100, 101, 7, 130, 1000, 3, 40, 64});
  const std::string partial = Line(40);
  const std::string long_partial = Line(300);
  // Many lengths, so that lines start and end at every place of a read and
  // of a buffer that is moved, grown and given back.
  std::string many;
  uint32_t r = 7;
  for (int i = 0; i < 400; ++i) {
    r = r * 1103515245u + 12345u;
    const size_t len = (r >> 16) % 4 == 0 ? (r >> 8) % 400 : (r >> 8) % 90;
    many += Line(len) + "\n";
  }
  std::vector<Step> pieces;
  for (size_t at = many.size() / 2; at < many.size(); at += 997) pieces.push_back({Op::kAppend, many.substr(at, 997)});
  return {
      {"ManyLengths", many.substr(0, many.size() / 2), pieces},
      {"ShortAndLongLines",
       mixed,
       {{Op::kAppend, "ab"},
        {Op::kAppend, "cd\n" + Line(20)},
        {Op::kAppend, "\n" + Lines({70, 0, 500})},
        {Op::kAppend, Line(250)},
        {Op::kAppend, Line(10) + "\nend\n"}}},
      {"TruncatedWithAHeldBackPartialLine",
       mixed,
       {{Op::kAppend, partial}, {Op::kTruncate, ""}, {Op::kAppend, Lines({10, 80, 3})}}},
      {"TruncatedWithACutPartialLine",
       Lines({20, 30}),
       {{Op::kAppend, long_partial}, {Op::kTruncate, ""}, {Op::kAppend, Lines({120, 5})}}},
      {"TruncatedAtALineEnd", mixed, {{Op::kTruncate, ""}, {Op::kAppend, Lines({10, 70})}}},
      {"ReplacedWithAHeldBackPartialLine",
       mixed,
       {{Op::kAppend, partial}, {Op::kReplace, Lines({10, 80})}, {Op::kAppend, Lines({3, 66})}}},
      {"ReplacedWithACutPartialLine",
       Lines({70, 2}),
       {{Op::kAppend, long_partial}, {Op::kReplace, Lines({1})}, {Op::kAppend, Lines({200, 9})}}},
      {"ReplacedTwice", Lines({10}), {{Op::kReplace, Lines({65, 3})}, {Op::kReplace, Lines({4})}}},
  };
}

void PrintTo(const PosCase& c, std::ostream* os) { *os << c.name; }
using PosParam = std::tuple<PosCase, size_t>;
class FollowerPositions : public ::testing::TestWithParam<PosParam> {};

// Waits until the follower has handed over everything the model expects and
// read the open file to its end.
void AwaitAll(Recorder& rec, const Model& m, model::Counters& stats) {
  EXPECT_TRUE(WaitUntil([&] {
    return rec.Lines().size() >= m.Wanted().size() && stats.Reading.Inode.load() == m.Last().ino &&
           stats.Reading.Offset.load() == m.Last().content.size();
  })) << "got "
      << rec.Lines().size() << " of " << m.Wanted().size() << " lines, read " << stats.Reading.Offset.load() << " of "
      << m.Last().content.size() << " bytes";
}

TEST_P(FollowerPositions, EveryLineNamesItsRealPlace) {
  const auto& [c, chunk] = GetParam();
  TempDir tmp;
  const std::string path = tmp / "f.log";
  testing::WriteFile(path, c.pre);
  Model m(kMaxLine);
  {
    Image img = Identity(path);
    img.content = c.pre;
    m.NewImage(img);
  }
  model::Counters stats;
  FollowerOptions opts;
  opts.ChunkSize = chunk;
  opts.MaxLineBytes = kMaxLine;
  opts.Diag = [](std::string_view) {};
  auto f = Follower::Start(path, stats, opts);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  int moves = 0;
  {
    Recorder rec(**f);
    AwaitAll(rec, m, stats);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::kAppend:
          testing::WriteFile(path, s.data, std::ios::app);
          m.Append(s.data);
          break;
        case Op::kTruncate: {
          const uint64_t truncations = stats.Reading.Truncations.Get();
          ASSERT_EQ(::truncate(path.c_str(), 0), 0);
          m.Leave();
          Image img = m.Last();
          img.content.clear();
          m.NewImage(img);
          // Noticed before anything else is written, so that what comes
          // next is read as the new file's.
          ASSERT_TRUE(WaitUntil([&] { return stats.Reading.Truncations.Get() > truncations; }));
          break;
        }
        case Op::kReplace: {
          const std::string away = path + "." + std::to_string(++moves);
          ASSERT_EQ(::rename(path.c_str(), away.c_str()), 0);
          testing::WriteFile(path, s.data);
          m.Leave();
          Image img = Identity(path);
          img.content = s.data;
          m.NewImage(img);
          break;
        }
      }
      AwaitAll(rec, m, stats);
      ASSERT_NO_FATAL_FAILURE(m.Check(rec.Lines()));
    }
    EXPECT_EQ(rec.Failures(), 0);
  }
  EXPECT_FALSE((*f)->Stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowerPositions,
                         ::testing::Combine(::testing::ValuesIn(PosCases()),
                                            ::testing::Values(size_t{2}, size_t{7}, size_t{64}, size_t{1} << 16)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_Chunk" + std::to_string(std::get<1>(info.param));
                         });

sync::UniqueFd OpenRead(const std::string& path) { return sync::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// The offset just past the first `lines` lines of `content`.
uint64_t AfterLines(const std::string& content, size_t lines) {
  size_t at = 0;
  for (size_t i = 0; i < lines; ++i) at = content.find('\n', at) + 1;
  return at;
}

// Going on at an offset: exactly the lines after it, with their places,
// then what is appended.
TEST(FollowerResume, FromAnOffsetHandsOverExactlyTheLinesAfterIt) {
  const std::string content = Lines({10, 20, 30, 0, 70, 2, 150, 64, 5});
  for (size_t skip : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{6}, size_t{9}}) {
    for (size_t chunk : {size_t{7}, size_t{1} << 16}) {
      SCOPED_TRACE("after " + std::to_string(skip) + " lines, chunk " + std::to_string(chunk));
      TempDir tmp;
      const std::string path = tmp / "f.log";
      testing::WriteFile(path, content);
      const uint64_t offset = AfterLines(content, skip);
      Model m(kMaxLine);
      Image img = Identity(path);
      img.content = content;
      m.NewImage(img, offset);
      model::Counters stats;
      FollowerOptions opts;
      opts.ChunkSize = chunk;
      opts.MaxLineBytes = kMaxLine;
      opts.Diag = [](std::string_view) {};
      auto f = Follower::Start(path, stats, opts, Follower::ResumeAt{OpenRead(path), offset});
      ASSERT_TRUE(f.ok()) << f.error().Text();
      // Before any line: the position is the offset itself.
      ExpectAt((*f)->Handed(), m.Last(), offset, "handed at the start");
      {
        Recorder rec(**f);
        AwaitAll(rec, m, stats);
        ASSERT_NO_FATAL_FAILURE(m.Check(rec.Lines()));
        const std::string more = Lines({3, 90});
        testing::WriteFile(path, more, std::ios::app);
        m.Append(more);
        AwaitAll(rec, m, stats);
        ASSERT_NO_FATAL_FAILURE(m.Check(rec.Lines()));
        EXPECT_EQ(rec.Failures(), 0);
      }
      EXPECT_EQ(stats.Reading.Truncations.Get(), 0u);
    }
  }
}

// The file was moved to PATH.1 and a new one took its name: the copy is
// read from the offset to its end, then the new file from its start.
TEST(FollowerResume, FromARotatedCopyThenTheFileAtThePath) {
  for (size_t chunk : {size_t{7}, size_t{1} << 16}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    TempDir tmp;
    const std::string path = tmp / "f.log";
    const std::string old_content = Lines({10, 80, 30, 120, 4}) + Line(12);  // ends without a feed
    const std::string new_content = Lines({15, 66});
    testing::WriteFile(path, old_content);
    const uint64_t offset = AfterLines(old_content, 2);
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    testing::WriteFile(path, new_content);

    Model m(kMaxLine);
    Image copy = Identity(path + ".1");
    copy.content = old_content;
    m.NewImage(copy, offset);
    m.Leave();
    Image now = Identity(path);
    now.content = new_content;
    m.NewImage(now);

    model::Counters stats;
    FollowerOptions opts;
    opts.ChunkSize = chunk;
    opts.MaxLineBytes = kMaxLine;
    opts.Diag = [](std::string_view) {};
    auto f = Follower::Start(path, stats, opts, Follower::ResumeAt{OpenRead(path + ".1"), offset});
    ASSERT_TRUE(f.ok()) << f.error().Text();
    Recorder rec(**f);
    AwaitAll(rec, m, stats);
    ASSERT_NO_FATAL_FAILURE(m.Check(rec.Lines()));
    const std::string more = Lines({1, 200});
    testing::WriteFile(path, more, std::ios::app);
    m.Append(more);
    AwaitAll(rec, m, stats);
    ASSERT_NO_FATAL_FAILURE(m.Check(rec.Lines()));
    EXPECT_EQ(stats.Reading.Replacements.Get(), 1u);
  }
}

TEST(FollowerResume, RefusesAFileShorterThanTheOffset) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  testing::WriteFile(path, "abc\n");
  model::Counters stats;
  EXPECT_FALSE(Follower::Start(path, stats, {}, Follower::ResumeAt{OpenRead(path), 5}).ok());
  EXPECT_FALSE(Follower::Start(path, stats, {}, Follower::ResumeAt{sync::UniqueFd(), 0}).ok());
  EXPECT_FALSE(Follower::Start(path, stats, {}, Follower::ResumeAt{OpenRead(tmp.Path()), 0}).ok());
}

// What a start makes of the position file. Each case sets up the followed
// file (always "f.log", first written with kContent) and saves a position
// `offset` bytes into it, then changes the files as the case says.
const std::string kContent = Lines({20, 30, 15, 40, 25, 33, 12, 60, 8, 44});

struct PlanCase {
  const char* name;
  uint64_t offset;  // where the saved position lies in kContent
  void (*change)(const std::string& path, const std::string& position_file);
  ResumePlan::Kind how;
  std::string kase;
  bool problem;
  // kResume, kCatchUp: the plan's offset is the saved one. A position not
  // found: the bytes read past it that are lost (length - offset).
  uint64_t caught_up = 0;
  bool lost = false;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

void Rewrite(const std::string& path, uint64_t at, const std::string& bytes) {
  sync::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
}

constexpr uint64_t kMid = 150;   // past the fingerprints' 64 bytes
constexpr uint64_t kShort = 21;  // the first line: under 64 bytes

const PlanCase kPlanCases[] = {
    {"NoPositionFile", kMid, [](const std::string&, const std::string& pf) { std::filesystem::remove(pf); },
     ResumePlan::Kind::kFresh, "no position file", false},
    {"Garbage", kMid, [](const std::string&, const std::string& pf) { testing::WriteFile(pf, "{\"path\": 3"); },
     ResumePlan::Kind::kFresh, "position file unreadable", true},
    {"PositionIsADirectory", kMid,
     [](const std::string&, const std::string& pf) {
       std::filesystem::remove(pf);
       std::filesystem::create_directory(pf);
     },
     ResumePlan::Kind::kFresh, "position file unreadable", true},
    {"AnotherPath", kMid,
     [](const std::string& path, const std::string& pf) {
       std::string text = testing::ReadFile(pf);
       const std::string quoted = "\"" + path + "\"";
       text.replace(text.find(quoted), quoted.size(), "\"" + path + ".other\"");
       testing::WriteFile(pf, text);
     },
     ResumePlan::Kind::kFresh, "position for another file", true},
    {"Resumes", kMid, [](const std::string&, const std::string&) {}, ResumePlan::Kind::kResume, "resumed", false},
    {"ResumesAfterMoreWasWritten", kMid,
     [](const std::string& path, const std::string&) { testing::WriteFile(path, "more\n", std::ios::app); },
     ResumePlan::Kind::kResume, "resumed", false},
    {"ResumesAtTheEnd", kContent.size(), [](const std::string&, const std::string&) {}, ResumePlan::Kind::kResume,
     "resumed", false},
    {"ResumesUnder64Bytes", kShort, [](const std::string&, const std::string&) {}, ResumePlan::Kind::kResume, "resumed",
     false},
    {"ShorterThanTheOffset", kMid,
     [](const std::string& path, const std::string&) { ASSERT_EQ(::truncate(path.c_str(), kMid - 1), 0); },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
    {"BytesBeforeTheOffsetDiffer", kMid,
     [](const std::string& path, const std::string&) { Rewrite(path, kMid - 2, "#"); }, ResumePlan::Kind::kFresh,
     "position not found", true, 0, true},
    {"FirstBytesDiffer", kMid, [](const std::string& path, const std::string&) { Rewrite(path, 0, "#"); },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
    {"EmptiedAndRefilledPastTheOffset", kMid,
     [](const std::string& path, const std::string&) { testing::WriteFile(path, Lines({300})); },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
    {"MovedToPath1", kMid,
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
       testing::WriteFile(path, Lines({10}));
     },
     ResumePlan::Kind::kCatchUp, "caught up from rotated copy", false, kContent.size() - kMid},
    {"MovedToPath1AndNoNewFile", kMid,
     [](const std::string& path, const std::string&) { ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0); },
     ResumePlan::Kind::kCatchUp, "caught up from rotated copy", false, kContent.size() - kMid},
    // Its identity finds the moved copy however few bytes were done.
    {"MovedToPath1Under64Bytes", kShort,
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
       testing::WriteFile(path, Lines({10}));
     },
     ResumePlan::Kind::kCatchUp, "caught up from rotated copy", false, kContent.size() - kShort},
    {"CopiedToPath1AndTruncated", kMid,
     [](const std::string& path, const std::string&) {
       testing::WriteFile(path + ".1", testing::ReadFile(path));
       ASSERT_EQ(::truncate(path.c_str(), 0), 0);
       testing::WriteFile(path, Lines({10}), std::ios::app);
     },
     ResumePlan::Kind::kCatchUp, "caught up from rotated copy", false, kContent.size() - kMid},
    // Written past the offset again while the plugin was down: the size
    // no longer shows the truncation, the bytes do.
    {"CopiedToPath1TruncatedAndRefilledPastTheOffset", kMid,
     [](const std::string& path, const std::string&) {
       testing::WriteFile(path + ".1", testing::ReadFile(path));
       ASSERT_EQ(::truncate(path.c_str(), 0), 0);
       testing::WriteFile(path, Lines({200, 90}), std::ios::app);
     },
     ResumePlan::Kind::kCatchUp, "caught up from rotated copy", false, kContent.size() - kMid},
    {"RotatedAwayTwice", kMid,
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::unlink(path.c_str()), 0);
       testing::WriteFile(path + ".1", Lines({200, 10}));
       testing::WriteFile(path, Lines({10}));
     },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
    {"BothGone", kMid, [](const std::string& path, const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
    // Fewer than 64 bytes done: any copy that starts with the same line
    // would match, so a copy found by its bytes alone is refused.
    {"CopyMatchedOnlyByBytesUnder64IsRefused", kShort,
     [](const std::string& path, const std::string&) {
       testing::WriteFile(path + ".1", testing::ReadFile(path));
       ASSERT_EQ(::truncate(path.c_str(), 0), 0);
     },
     ResumePlan::Kind::kFresh, "position not found", true, 0, true},
};

class ResumePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ResumePlans, SayWhichCaseAStartIs) {
  const PlanCase& c = GetParam();
  ASSERT_EQ(kContent.find('\n') + 1, kShort);
  TempDir tmp;
  const std::string path = tmp / "f.log";
  const std::string pf = tmp / "tarnwick_position.json";
  testing::WriteFile(path, kContent);
  const Image img = Identity(path);
  model::SavedPosition saved;
  saved.Path = path;
  saved.At.Generation = 3;
  saved.At.Device = img.dev;
  saved.At.Inode = img.ino;
  saved.At.Offset = c.offset;
  const size_t n = std::min<size_t>(kFingerprintBytes, c.offset);
  saved.At.HeadLength = saved.At.TailLength = static_cast<uint32_t>(n);
  saved.At.HeadFingerprint = Fingerprint(kContent.substr(0, n));
  saved.At.TailFingerprint = Fingerprint(kContent.substr(c.offset - n, n));
  saved.Length = kContent.size();
  saved.StartTime = utils::Time{1709625600, 250000000, 3600};
  saved.SavedAt = utils::Time{1709629200, 0, 0};
  ASSERT_FALSE(model::WritePositionFile(pf, saved));
  c.change(path, pf);

  ResumePlan plan = PlanResume(pf, path);
  EXPECT_EQ(plan.How, c.how);
  EXPECT_EQ(plan.Case, c.kase);
  EXPECT_EQ(plan.Problem, c.problem);
  EXPECT_FALSE(plan.Line.empty());
  EXPECT_EQ(plan.Line.find('\n'), std::string::npos) << plan.Line;
  EXPECT_EQ(plan.CaughtUpBytes, c.caught_up);
  EXPECT_EQ(plan.BytesNotFound, c.lost ? kContent.size() - c.offset : 0);
  if (c.how == ResumePlan::Kind::kFresh) {
    EXPECT_EQ(plan.Offset, 0u);
    EXPECT_FALSE(plan.File);
    EXPECT_FALSE(plan.StartTime.has_value());
    return;
  }
  EXPECT_EQ(plan.Offset, c.offset);
  ASSERT_TRUE(plan.StartTime.has_value());
  EXPECT_EQ(*plan.StartTime, saved.StartTime);
  ASSERT_TRUE(plan.File);
  EXPECT_TRUE(HoldsPosition(plan.File.get(), saved.At));
  // The plan's file is the one to read from: the followed file, or the copy.
  struct stat st {};
  ASSERT_EQ(::fstat(plan.File.get(), &st), 0);
  const Image want = Identity(c.how == ResumePlan::Kind::kResume ? path : path + ".1");
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), want.ino);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumePlans, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plan and the follower together: a copy found by its bytes is read from
// the saved offset, then the file at the path from its start.
TEST(ResumePlans, ACatchUpPlanFeedsTheFollower) {
  TempDir tmp;
  const std::string path = tmp / "f.log";
  const std::string pf = tmp / "tarnwick_position.json";
  testing::WriteFile(path, kContent);
  Image copy = Identity(path);
  model::SavedPosition saved;
  saved.Path = path;
  saved.At.Device = copy.dev;
  saved.At.Inode = copy.ino;
  saved.At.Offset = AfterLines(kContent, 4);
  saved.At.HeadLength = saved.At.TailLength = kFingerprintBytes;
  saved.At.HeadFingerprint = Fingerprint(kContent.substr(0, kFingerprintBytes));
  saved.At.TailFingerprint = Fingerprint(kContent.substr(saved.At.Offset - kFingerprintBytes, kFingerprintBytes));
  saved.Length = saved.At.Offset;
  saved.StartTime = saved.SavedAt = utils::Time{1709625600, 0, 0};
  ASSERT_FALSE(model::WritePositionFile(pf, saved));
  // copytruncate by hand, then rsyslog goes on writing.
  testing::WriteFile(path + ".1", kContent);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  const std::string after = Lines({5, 70});
  testing::WriteFile(path, after, std::ios::app);

  ResumePlan plan = PlanResume(pf, path);
  ASSERT_EQ(plan.How, ResumePlan::Kind::kCatchUp) << plan.Line;
  Model m(kMaxLine);
  copy = Identity(path + ".1");
  copy.content = kContent;
  m.NewImage(copy, plan.Offset);
  Image now = Identity(path);
  now.content = after;
  m.NewImage(now);
  model::Counters stats;
  FollowerOptions opts;
  opts.MaxLineBytes = kMaxLine;
  opts.Diag = [](std::string_view) {};
  auto f = Follower::Start(path, stats, opts, Follower::ResumeAt{std::move(plan.File), plan.Offset});
  ASSERT_TRUE(f.ok()) << f.error().Text();
  Recorder rec(**f);
  AwaitAll(rec, m, stats);
  m.Check(rec.Lines());
}

}  // namespace
}  // namespace twk::services
