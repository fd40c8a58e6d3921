/*
 * Pins down the text a coded error gives in its several forms: the bare code, the short form, the
 * value form with a single frame, and the detailed form with the whole recorded stack. The errors
 * come from New or NewWithData, some of them through helpers kept as real stack frames, and
 * AsException gives the view whose callers and forms are compared. A frame takes two lines of
 * text, so many checks split the output with lines() and count or index the pieces.
 */
#include "lib/exception/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twk::exception {
namespace {

// Kept out of line so that it is a frame of its own in the recorded stack.
[[gnu::noinline]] Error makeListenerError(Error inner) {
  // The stack is recorded during New, so the function that calls New is the one expected first in
  // Callers().
  Error e = New("ErrEventLogMsgListener", std::move(inner));
  asm volatile("" ::: "memory");  // no tail call: this frame must stay on the stack
  return e;
}

// makeDeep(n) puts n + 1 frames of itself on the stack before New runs, so a depth of 60 gives 61.
// The asm after the inner call keeps the recursion from being turned into tail calls or a loop.
[[gnu::noinline]] Error makeDeep(int depth) {
  if (depth == 0) return New("ErrDeep");
  Error e = makeDeep(depth - 1);
  asm volatile("" ::: "memory");
  return e;
}

// A line feed ends a line rather than separating two, so "a\n" gives one element and "a\n\nb"
// gives three, the middle one empty. A last line without a line feed is still returned.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(CodedError, TextIsTheCodeAlone) {
  Error e = New("ErrJSONFileCreateError", MakeError("open /x: permission denied"));
  EXPECT_EQ(e.Text(), "ErrJSONFileCreateError");
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->GetErrorCode(), "ErrJSONFileCreateError");
  EXPECT_EQ(x->GetInnerError().Text(), "open /x: permission denied");
  EXPECT_FALSE(x->GetData().has_value());
  EXPECT_EQ(x->ShortForm(), "ErrJSONFileCreateError\n");
  EXPECT_TRUE(HasCode(e, "ErrJSONFileCreateError"));
  // A plain error whose text equals the code has no code, so matching must not fall back to
  // comparing text.
  EXPECT_FALSE(HasCode(MakeError("ErrJSONFileCreateError"), "ErrJSONFileCreateError"));
}

TEST(CodedError, FirstFrameIsTheMakerWithFileAndLine) {
  Error e = makeListenerError(MakeError("unexpected EOF"));
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  ASSERT_FALSE(x->Callers().empty());
  auto v = lines(x->ValueForm());
  // code, one frame (two lines), the wrapped error.
  ASSERT_EQ(v.size(), 4u) << x->ValueForm();
  EXPECT_EQ(v[0], "ErrEventLogMsgListener");
  EXPECT_EQ(v[1].rfind("\t\t", 0), 0u);
  EXPECT_NE(v[1].find("twk::exception::(anonymous namespace)::makeListenerError"), std::string::npos) << v[1];
  EXPECT_EQ(v[2].rfind("\t", 0), 0u);
  EXPECT_NE(v[2].find("exception_test.cpp:"), std::string::npos) << v[2];
  EXPECT_EQ(v[3], "unexpected EOF");
}

TEST(CodedError, DetailedFormShowsEveryFrameThenTheInnerError) {
  Error e = makeListenerError(MakeError("unexpected EOF"));
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  std::string d = e.Detailed();
  EXPECT_EQ(d, x->DetailedForm());
  auto v = lines(d);
  // One line for the code, two for a frame, one for the inner error: with three callers that makes
  // eight.
  ASSERT_EQ(v.size(), 1 + 2 * x->Callers().size() + 1) << d;
  EXPECT_GE(x->Callers().size(), 2u);  // the maker and the test body at least
  EXPECT_EQ(v.front(), "ErrEventLogMsgListener");
  for (size_t i = 0; i < x->Callers().size(); ++i) {
    EXPECT_EQ(v[1 + 2 * i].rfind("\t\t", 0), 0u) << d;
    EXPECT_EQ(v[2 + 2 * i].rfind("\t", 0), 0u) << d;
    EXPECT_NE(v[2 + 2 * i].rfind(':'), std::string::npos) << d;
  }
  EXPECT_EQ(v.back(), "unexpected EOF");
  EXPECT_EQ(d.back(), '\n');
}

TEST(CodedError, WithoutInnerEndsAfterTheLastStackLine) {
  Error e = New("JSONEmptyFilePath");
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  std::string d = e.Detailed();
  std::string last = FormatFrame(x->Callers().back());
  ASSERT_GE(d.size(), last.size());
  EXPECT_EQ(d.substr(d.size() - last.size()), last);
}

TEST(CodedError, StackIsCappedAt32Frames) {
  Error e = makeDeep(60);
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Callers().size(), kMaxCallers);
  // With 32 frames kept this is 65 lines. The value form does not grow with the stack: the code
  // and the two lines of one frame make three.
  EXPECT_EQ(lines(e.Detailed()).size(), 1 + 2 * kMaxCallers);
  EXPECT_EQ(lines(x->ValueForm()).size(), 3u);
}

TEST(CodedError, NestedCodedErrorsUseTheSameForm) {
  Error inner = New("ErrJSONFailedToSerialize", MakeError("bad value"));
  Error outer = New("ErrEventLogMsgListener", inner);
  const Exception* o = AsException(outer);
  const Exception* i = AsException(inner);
  ASSERT_TRUE(o && i);
  // Value form: the inner error in value form, then a line feed.
  EXPECT_EQ(o->ValueForm(), "ErrEventLogMsgListener\n" + FormatFrame(o->Callers()[0]) + i->ValueForm() + "\n");
  // The inner form already ends in a line feed and the outer adds one more, hence the extra
  // character in the offset.
  EXPECT_EQ(o->DetailedForm().substr(o->DetailedForm().size() - i->DetailedForm().size() - 1),
            i->DetailedForm() + "\n");
}

TEST(CodedError, DataIsShownOnItsOwnLine) {
  Error e = NewWithData("ErrX", {}, {{"a", "1"}, {"b", "two"}});
  const Exception* x = AsException(e);
  ASSERT_NE(x, nullptr);
  auto v = lines(x->ValueForm());
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(v[1], "\tdata-map[a:1 b:two]");
}

TEST(CodedError, UnresolvableFrameIsUnknown) { EXPECT_EQ(FormatFrame(nullptr), "\t\tunknown\n\tunknown:0\n"); }

}  // namespace
}  // namespace twk::exception
